// The stage command kelvo.stage: in the subscription of the AZURE_* service principal, the route
// tables of the plan rt.json, a spoke subnet in every VNet and one spoke gateway per VNet
// through the controller; --revert deletes the plan's tables and the spoke subnets again.
#pragma once

#include <string>
#include <vector>

#include "base/cmdline.hpp"

namespace kelvo::arm::_stage {

// The command body. argv holds the program name first. Returns 0, or 40 once an error line
// was logged; the early stops (no YAML file, a forward run without --ctrl_user or with
// unusable gateway settings, a refused or failed login, an AZURE_* variable unset, a refused
// service principal) end it with base::Exit{1} after an error line, usage errors with
// base::Exit{2}, -h with base::Exit{0}. Logging is set up before the command line is read,
// so kelvo.log and kelvo.alert.log are in the working folder.
int main(const std::vector<std::string>& argv);

base::cmdline::Parser makeParser();

}  // namespace kelvo::arm::_stage
