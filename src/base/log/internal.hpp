// What the logging facility's own source files share; not part of its interface.
#pragma once

#include <vector>

#include "base/log/log.hpp"

namespace base::log::detail {

// Every logger made so far but the root.
std::vector<Logger*> existingLoggers();

}  // namespace base::log::detail
