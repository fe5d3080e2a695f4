// Where the VNet CIDR command finds its work: the log location, the credentials of each
// subscription and the VNets with their CIDRs, whatever kind of YAML file holds them.
#pragma once

#include "base/value.hpp"

namespace kelvo::arm::inf {

class VnetCidrManagerIface {
public:
    virtual ~VnetCidrManagerIface();

    // The accounts in the form of the "MGMT_VNET_CIDR" file's entries, in file order: per
    // subscription arm_subscription_id, arm_directory_id, arm_application_id,
    // arm_application_secret_env, vwan and vnets.
    virtual base::Dict getAccountList(const base::Dict& accounts_data) = 0;
    // Places the two log files for this file; gives the logging table for the caller to apply.
    virtual base::Dict& intLogLocation(const base::Dict& accounts_data) = 0;
    // Subscription id (or "norvalis", the default) -> {dir_id, app_id, secret_env, ...}.
    virtual base::Dict getVnetCidrSubscriptionInfo(const base::Dict& accounts_data) = 0;
};

}  // namespace kelvo::arm::inf
