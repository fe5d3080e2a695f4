// The process-wide logging table: where each log line of a command goes.
#pragma once

#include "base/value.hpp"

namespace kelvo::logsetup {

// The one table of the process, holding the defaults from first use on. Callers change
// entries by key path and then apply it with base::log::applyConfig; changes made after
// that do not alter logging.
base::Dict& logging_config();

// Tests only: the table back to its defaults.
void resetForTest();

}  // namespace kelvo::logsetup
