// The command kelvo.arm.switch_traffic: per subscription of an Azure YAML file and per VNet
// that the file names for it, moves the VNet's traffic onto its spoke gateway and records what
// it changed in the account's revert.json; with --revert it puts back what that record holds.
#pragma once

#include <string>
#include <vector>

#include "base/cmdline.hpp"

namespace kelvo::arm::_cutover_run {

// The command body. argv holds the program name first. Returns 0, or 40 once an error line
// was logged; the start-up stops (no YAML, a failed download, a refused login, a subscription
// without a credential) end it with base::Exit{1}, usage errors with base::Exit{2}, -h with
// base::Exit{0}.
int main(const std::vector<std::string>& argv);

base::cmdline::Parser makeParser();

}  // namespace kelvo::arm::_cutover_run
