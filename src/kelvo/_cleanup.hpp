// The command kelvo.cleanup: after a migration deletes, per account, region and VPC of the YAML
// file, the origin route tables, load balancers, NAT gateways, transit-gateway attachments,
// VPC CIDRs, VPN gateways and peerings that the cleanup section asks for.
#pragma once

#include <string>
#include <vector>

#include "base/cmdline.hpp"

namespace kelvo::_cleanup {

// The command body. argv holds the program name first; returns the exit status: 0, 40 when an
// error line was logged, 1 on an early stop (through base::Exit{1}); usage errors end it with
// base::Exit{2}.
int main(const std::vector<std::string>& argv);

base::cmdline::Parser makeParser();

// Tests only: every process-wide state the command uses back to start-up.
void resetForTest();

}  // namespace kelvo::_cleanup
