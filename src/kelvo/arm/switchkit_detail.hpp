// Shared by the switchkit files only.
#pragma once

#include <string>

#include "base/log/log.hpp"

namespace kelvo::arm::switchkit_detail {

base::log::Logger& logger();
// The resource group of a resource id; base::ValueError when the id has none.
std::string resourceGroupOf(const std::string& id);
// The name the VNet's main route tables start with ("<prefix>-main-1", "-main-2"):
// Common::getMainTablePrefix, else the VNet's own name.
std::string mainTablePrefix(const std::string& vnetName);
// The text after the last "/" (the whole text when there is none): a table's name from its id.
std::string lastSegment(const std::string& id);

}  // namespace kelvo::arm::switchkit_detail
