// One Azure subnet, the spoke-gateway group that serves it and, once the route tables are
// replicated, the staged route table it is to be associated with.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/value.hpp"

namespace kelvo::arm::res {

class SubnetGwRecord {
public:
    // sid: the subnet's name in its VNet (not its resource id); gwIndex: the group index as text.
    SubnetGwRecord(std::string sid, std::string gwIndex) : subnetId(std::move(sid)), gw(std::move(gwIndex)) {}

    void setRtbName(std::string name) { rtbName = std::move(name); }

    // {"subnetId", "gw", "rtbName"}, the last only once setRtbName was called: the form
    // discovery.json keeps.
    base::Dict toDict() const;

    std::string subnetId;
    std::string gw;
    std::optional<std::string> rtbName;
};

}  // namespace kelvo::arm::res
