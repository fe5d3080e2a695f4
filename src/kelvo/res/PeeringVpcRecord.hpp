// One VPC peering with the routes removed through it on each side, for the peering revert file.
#pragma once

#include <string>

#include "base/value.hpp"

namespace kelvo::res {

class AccountPeeringInfo {
public:
    AccountPeeringInfo(std::string pcxId, std::string localAccountId, std::string localVpcId,
                       std::string localRegion, std::string remoteAccountId, std::string remoteVpcId,
                       std::string remoteRegion);

    const std::string& getPcxId() const;
    const std::string& getLocalAccountId() const;
    const std::string& getLocalVpcId() const;
    const std::string& getLocalRegion() const;
    const std::string& getRemoteAccountId() const;
    const std::string& getRemoteVpcId() const;
    const std::string& getRemoteRegion() const;

    // rtb: the route dictionary of the side's route tables whose routes were removed.
    void setLocalPeeringRoutingTables(base::Dict rtb);
    void setRemotePeeringRoutingTables(base::Dict rtb);

    // {"<localAccountId>_<pcxId>": {...nine members...}}: the revert file's reader works on
    // these member names and this order.
    base::Dict toDict() const;

    std::string pcxId;
    std::string localAccountId;
    std::string remoteAccountId;
    std::string localVpcId;
    std::string remoteVpcId;
    std::string localRegion;
    std::string remoteRegion;
    base::Dict localRoutingTables;
    base::Dict remoteRoutingTables;
};

}  // namespace kelvo::res
