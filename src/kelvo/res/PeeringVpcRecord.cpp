// One VPC peering with the routes removed through it on each side, for the peering revert file.
#include "kelvo/res/PeeringVpcRecord.hpp"

#include <utility>

namespace kelvo::res {

// Collects the identity of one peering and the route tables of its two sides, then renders them as
// a single keyed entry. The constructor takes the seven ids and regions and starts both tables as
// empty objects; the setters replace them later, and toDict reads whatever is held at that moment.
// All seven parameters are strings, grouped by side, while the members are declared in pairs, so
// the compiler cannot catch swapped arguments.
AccountPeeringInfo::AccountPeeringInfo(std::string pcxId_, std::string localAccountId_,
                                       std::string localVpcId_, std::string localRegion_,
                                       std::string remoteAccountId_, std::string remoteVpcId_,
                                       std::string remoteRegion_)
    : pcxId(std::move(pcxId_)),
      localAccountId(std::move(localAccountId_)),
      remoteAccountId(std::move(remoteAccountId_)),
      localVpcId(std::move(localVpcId_)),
      remoteVpcId(std::move(remoteVpcId_)),
      localRegion(std::move(localRegion_)),
      remoteRegion(std::move(remoteRegion_)),
      localRoutingTables(base::Dict::object()),
      remoteRoutingTables(base::Dict::object()) {}

const std::string& AccountPeeringInfo::getPcxId() const { return pcxId; }
const std::string& AccountPeeringInfo::getLocalAccountId() const { return localAccountId; }
const std::string& AccountPeeringInfo::getLocalVpcId() const { return localVpcId; }
const std::string& AccountPeeringInfo::getLocalRegion() const { return localRegion; }
const std::string& AccountPeeringInfo::getRemoteAccountId() const { return remoteAccountId; }
const std::string& AccountPeeringInfo::getRemoteVpcId() const { return remoteVpcId; }
const std::string& AccountPeeringInfo::getRemoteRegion() const { return remoteRegion; }

// Replaces the whole dictionary; a second call does not merge with the first.
void AccountPeeringInfo::setLocalPeeringRoutingTables(base::Dict rtb) { localRoutingTables = std::move(rtb); }

void AccountPeeringInfo::setRemotePeeringRoutingTables(base::Dict rtb) {
    remoteRoutingTables = std::move(rtb);
}

base::Dict AccountPeeringInfo::toDict() const {
    base::Dict entry = base::Dict::object();
    // Region comes before VPC id here, unlike in the constructor's parameters, so keep this
    // sequence when adding members.
    entry["pcxId"] = pcxId;
    entry["localAccountId"] = localAccountId;
    entry["localRegion"] = localRegion;
    entry["localVpcId"] = localVpcId;
    entry["remoteAccountId"] = remoteAccountId;
    entry["remoteRegion"] = remoteRegion;
    entry["remoteVpcId"] = remoteVpcId;
    // Copied, not moved, so the record stays intact and toDict can be called again. A side whose
    // setter was never called appears as an empty object.
    entry["localRoutingTables"] = localRoutingTables;
    entry["remoteRoutingTables"] = remoteRoutingTables;
    base::Dict result = base::Dict::object();
    // Local account "111" with peering "pcx-1" gives the key "111_pcx-1"; the remote account has
    // no part in it.
    result[localAccountId + "_" + pcxId] = std::move(entry);
    return result;
}

}  // namespace kelvo::res
