// The VNet CIDR command kelvo.arm.mgmt_vnet_cidr: adds (or, with --delete, removes) the
// CIDRs that a YAML file lists for each VNet, subscription by subscription, keeping the VNets'
// peerings and virtual-hub connections in step.
#pragma once

#include <string>
#include <vector>

#include "base/cmdline.hpp"

namespace kelvo::arm::_vnet_cidr_mgmt {

// The command body. argv holds the program name first. Returns 0, 40 when an error line was
// logged (a VNet not found or whose change failed: the others are still handled), 1 for a
// missing file or a file of another kind (a line on standard output, before any log is set
// up); a subscription without a credential ends it with base::Exit{1}, usage errors with
// base::Exit{2}, -h with base::Exit{0}.
int main(const std::vector<std::string>& argv);

base::cmdline::Parser makeParser();

}  // namespace kelvo::arm::_vnet_cidr_mgmt
