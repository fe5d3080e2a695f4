// The command kelvo.switch_traffic: per account, region and VPC of the YAML file it runs the
// stages of switch traffic for the VPC through a director of its own memento file; with
// --revert it undoes them, last stage first.
#pragma once

#include <string>
#include <vector>

#include "base/cmdline.hpp"

namespace kelvo::_switch_traffic {

// The command body. argv holds the program name first; returns the exit status: 0, 40 when an
// error line was logged, 1 on an early stop or when a VPC's stages stopped on a failure (also
// through base::Exit{1}); usage errors end it with base::Exit{2}.
int main(const std::vector<std::string>& argv);

base::cmdline::Parser makeParser();

// The memento file of one VPC in the account's temporary folder.
std::string mementoFileName(const std::string& vpcId);

// Tests only: every process-wide state the command uses back to start-up.
void resetForTest();

}  // namespace kelvo::_switch_traffic
