// The pre-stage library: per VNet, the default route table with route propagation on, and the
// subnets without a route table associated with it; revert takes both back.
#pragma once

#include <string>

#include "base/value.hpp"
#include "cloud/azure/network.hpp"

namespace kelvo::arm {

class PreStage {
public:
    PreStage() = delete;

    // Set once by the command; there is no way back for the rest of the process.
    static inline bool DryRun = false;
    static void setDryRun();

    // Forward: finds the table "defaultRtbName" in the VNet's resource group, or creates it; one
    // that carries lib::kCreatedTag and reads Failed (its create ended so) is written again.
    // Revert: deletes it when it carries lib::kCreatedTag and no subnet is left on it; a table
    // someone else made, or that still serves a subnet, stays with a line saying why. Only a
    // 404 counts as no table: any other failure of the read is an error line, and both
    // operations leave the VNet alone.
    static void createRoutingTable(const base::Dict& yaml, bool revert,
                                   const cloud::azure::NetworkManagementClient& network_client,
                                   const cloud::azure::VirtualNetwork& vnet, const std::string& defaultRtbName);
    // Forward: every subnet without a route table (Azure's reserved ones aside) onto the
    // default table; without that table outside dry run, an error line and no change.
    // Revert: every subnet on the default table of the VNet's own resource group back to
    // none, spoke gateway subnets aside.
    // A subnet that reads Failed is written again where it reads what this walk writes (the
    // default table forward, none on revert); on another table it is left, with an alert.
    static void updateSubnetAssociation(const base::Dict& yaml, bool revert,
                                        const cloud::azure::NetworkManagementClient& network_client,
                                        const cloud::azure::VirtualNetwork& vnet, const std::string& defaultRtbName);

    static void resetForTest();
};

}  // namespace kelvo::arm
