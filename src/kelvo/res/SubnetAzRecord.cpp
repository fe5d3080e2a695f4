// Which availability zone a subnet lies in and whether its route-table association is explicit.
#include "kelvo/res/SubnetAzRecord.hpp"

#include <utility>

namespace kelvo::res {

SubnetAzRecord::SubnetAzRecord(std::string sid, std::string az_, bool explicitAssociation)
    : subnetId(std::move(sid)), az(std::move(az_)), explicit_association(explicitAssociation) {}

base::Dict SubnetAzRecord::toDict() const {
    base::Dict d = base::Dict::object();
    d["subnetId"] = subnetId;
    d["az"] = az;
    d["explicit_association"] = explicit_association;
    return d;
}

}  // namespace kelvo::res
