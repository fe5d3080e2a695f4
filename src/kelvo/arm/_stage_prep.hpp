// The pre-stage command kelvo.arm.prestage: per subscription of an Azure YAML file and per VNet
// that the file names for it, the default route table "<vnet>-<default_route_table>" and the
// association of the VNet's subnets without a route table with it; --revert takes both back.
#pragma once

#include <string>
#include <vector>

#include "base/cmdline.hpp"

namespace kelvo::arm::_stage_prep {

// The command body. argv holds the program name first. Returns 0, or 40 once an error line
// was logged; the start-up stops (no YAML, a failed download, no such file, a file of another
// kind, a subscription without a credential) end it with base::Exit{1} after their line on
// standard output, usage errors with base::Exit{2}, -h with base::Exit{0}.
int main(const std::vector<std::string>& argv);

base::cmdline::Parser makeParser();

}  // namespace kelvo::arm::_stage_prep
