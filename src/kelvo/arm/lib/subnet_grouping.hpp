// Subnet groups of a VNet's spoke gateway: put on the gateway (with their Terraform import
// lines and the transit gateway's inspection) when traffic is switched, taken off on revert.
#pragma once

#include <string>

#include "base/value.hpp"
#include "cloud/azure/models.hpp"
#include "kelvo/arm/norvalis.hpp"

namespace kelvo::arm::lib {

class SubnetGrouping {
public:
    SubnetGrouping() = delete;

    // Both do nothing when configure_subnet_grouping (read without a default) equals false,
    // and nothing more when the VNet's groups do not pass the subnet check; the check fills
    // each group's cidr in vnetYaml. api_ep_url ends in "/v1/": the requests go to it + "api".
    // A refused request is an error line and the next one follows; a request that fails on
    // every attempt raises NorvalisException and ends the operation there.

    // Import lines for the groups and their inspection first (so they are kept even when a
    // request is refused), then the groups, then their inspection.
    static void configure(const cloud::azure::VirtualNetwork& vnet, base::Dict& vnetYaml, const std::string& gw_name,
                          const std::string& transit_name, const std::string& api_ep_url, const std::string& CID);
    // The inspection off, then the groups, as vnetYaml lists them now; with a removal log, what
    // it holds as removed is not asked for again (a revert run again after a stop).
    static void revert(const cloud::azure::VirtualNetwork& vnet, base::Dict& vnetYaml, const std::string& gw_name,
                       const std::string& transit_name, const std::string& api_ep_url, const std::string& CID,
                       Norvalis::RemovalLog* removals = nullptr);
};

}  // namespace kelvo::arm::lib
