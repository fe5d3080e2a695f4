// The route-deletion command kelvo.delete_route: deletes the routes to the given CIDR blocks from
// every route table of one VPC, in an account reached through a role. Nothing is recorded: a
// deleted route is gone.
#pragma once

#include <string>
#include <vector>

#include "base/cmdline.hpp"

namespace kelvo::_route_delete {

// The command body. argv holds the program name first; returns 0, or 40 when an error line was
// logged (a VPC without route tables: no such VPC). A CIDR piece that is not an IPv4 network as
// route tables write it ends the run with base::Exit{1} before any call, after its error line.
// Any failure (of the role, of listing or deleting a route) propagates and ends the run.
// Usage errors end it with base::Exit{2}, -h with base::Exit{0}, both after the log files were
// opened in the working directory.
int main(const std::vector<std::string>& argv);

base::cmdline::Parser makeParser();

}  // namespace kelvo::_route_delete
