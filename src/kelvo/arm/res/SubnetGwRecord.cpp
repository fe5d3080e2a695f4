// The subnet gateway record's stored form.
#include "kelvo/arm/res/SubnetGwRecord.hpp"

namespace kelvo::arm::res {

base::Dict SubnetGwRecord::toDict() const {
    base::Dict d = {{"subnetId", subnetId}, {"gw", gw}};
    if (rtbName) d["rtbName"] = *rtbName;
    return d;
}

}  // namespace kelvo::arm::res
