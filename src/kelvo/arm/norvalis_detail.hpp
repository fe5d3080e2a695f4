// What the controller client's source files share; not part of its interface.
#pragma once

#include <string>

#include "base/log/log.hpp"

namespace kelvo::arm::norvalis_detail {

// What stands in a log line or error text where a credential would be.
inline const std::string kMask = "************";

inline constexpr const char* kLoggerName = "kelvo.arm.norvalis";
inline base::log::Logger& logger() { return base::log::getLogger(kLoggerName); }

}  // namespace kelvo::arm::norvalis_detail
