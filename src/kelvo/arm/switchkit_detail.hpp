// Shared by the switchkit files only.
#pragma once

#include <string>

#include "base/log/log.hpp"

namespace kelvo::arm::switchkit_detail {

base::log::Logger& logger();
// The resource group of a resource id; base::ValueError when the id has none.
std::string resourceGroupOf(const std::string& id);
// The text after the last "/" (the whole text when there is none): a table's name from its id.
std::string lastSegment(const std::string& id);

}  // namespace kelvo::arm::switchkit_detail
