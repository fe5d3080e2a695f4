// Small facts that modules on several levels of the library share, kept below them all.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kelvo::core {

// (option key, type word) of the global switches, in check order.
const std::vector<std::pair<std::string, std::string>>& globalSwitches();

// The Terraform provider alias of a region's spoke resources: "spoke_us_east_1".
std::string regionAlias(const std::string& region);

}  // namespace kelvo::core
