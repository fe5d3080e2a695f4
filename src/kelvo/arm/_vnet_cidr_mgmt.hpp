// The VNet CIDR command kelvo.arm.mgmt_vnet_cidr: adds (or, with --delete, removes) the
// CIDRs that a YAML file lists for each VNet, subscription by subscription, keeping the VNets'
// peerings and virtual-hub connections in step.
#pragma once

#include <string>
#include <vector>

#include "base/cmdline.hpp"

namespace kelvo::arm::_vnet_cidr_mgmt {

// The command body. argv holds the program name first. What earlier runs left for the file's
// subscriptions, in mgmt_vnet_cidr-pending.<subscription>.<vnet>.json of the user's state folder
// ($XDG_STATE_HOME/kelvo, else ~/.local/state/kelvo) and in the mgmt_vnet_cidr-pending.json an
// earlier version kept in the log folder, is finished first. Returns 0, 40 when an error line
// was logged (a VNet not found, whose change failed or whose record could not be finished: the
// others are still handled), 1 for a missing file or a file of another kind (a line on standard
// output, before any log is set up); a subscription without a credential, and a state folder
// or record that cannot be had (before any request), end it with base::Exit{1}, usage errors
// with base::Exit{2}, -h with base::Exit{0}.
int main(const std::vector<std::string>& argv);

base::cmdline::Parser makeParser();

}  // namespace kelvo::arm::_vnet_cidr_mgmt
