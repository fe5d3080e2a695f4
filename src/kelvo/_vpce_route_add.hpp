// The endpoint-route command kelvo.add_vpce_route: adds one route table to one VPC endpoint, in
// a region reached through a role given by its ARN. A refused change asks the operator to add
// the entry by hand.
#pragma once

#include <string>
#include <vector>

#include "base/cmdline.hpp"

namespace kelvo::_vpce_route_add {

// The command body. argv holds the program name first; returns 0, or 40 when an error line was
// logged (a refused change). A failure other than an AWS error answer to the change (the role,
// the connection) propagates and ends the run. Usage errors end it with base::Exit{2}, -h with
// base::Exit{0}, both after the log files were opened in the working directory.
int main(const std::vector<std::string>& argv);

base::cmdline::Parser makeParser();

}  // namespace kelvo::_vpce_route_add
