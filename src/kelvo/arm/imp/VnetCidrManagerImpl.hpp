// The two sources of the VNet CIDR command: the "MGMT_VNET_CIDR" file, which lists per
// subscription its credentials, VNets and CIDRs, and the "AZURE" migration file, whose
// accounts are reshaped into that form.
#pragma once

#include "base/value.hpp"
#include "kelvo/arm/inf/VnetCidrManagerIface.hpp"

namespace kelvo::arm::imp {

// Reads a "MGMT_VNET_CIDR" file: which subscriptions hold which VNets, and which CIDR blocks
// belong to each VNet.
class ClusterVnetCidrMgmt : public inf::VnetCidrManagerIface {
public:
    // The file's vnet_cidr list as it stands.
    base::Dict getAccountList(const base::Dict& accounts_data) override;
    base::Dict& intLogLocation(const base::Dict& accounts_data) override;
    base::Dict getVnetCidrSubscriptionInfo(const base::Dict& accounts_data) override;
};

// Reads an "AZURE" file.
class MigrateVnetCidrMgmt : public inf::VnetCidrManagerIface {
public:
    // The file's credential map combined with each account's VNets into the "MGMT_VNET_CIDR"
    // list: one entry per account, in account_info order, each VNet under its name with
    // nrvs_cidr and vnet_rg (a later VNet of the same name wins).
    base::Dict getAccountList(const base::Dict& accounts_data) override;
    base::Dict& intLogLocation(const base::Dict& accounts_data) override;
    base::Dict getVnetCidrSubscriptionInfo(const base::Dict& accounts_data) override;
};

}  // namespace kelvo::arm::imp
