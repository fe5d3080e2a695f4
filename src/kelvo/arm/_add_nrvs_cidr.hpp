// The VNet-prefix command kelvo.arm.add_nrvs_cidr: adds one address prefix to one named VNet
// (or, with --delete, removes it), taking the VNet's first peering down on both sides around
// the change and re-creating it. It prints its progress on standard output.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/cmdline.hpp"
#include "kelvo/arm/lib/arm_utils.hpp"
#include "kelvo/arm/vnetsteward.hpp"

namespace kelvo::arm::_add_nrvs_cidr {

// The command body. argv holds the program name first. Returns 0 after a change or a
// no-change line; 1 without a credential from ARM_TENANT_ID, ARM_CLIENT_ID and
// ARM_CLIENT_SECRET, for an unknown VNet, a peering whose far side is not found, or a cloud
// error (after the deleted peering ends were re-created). Usage errors end it with
// base::Exit{2}, -h with base::Exit{0}, both after the log files were opened in the working
// directory.
int main(const std::vector<std::string>& argv);

base::cmdline::Parser makeParser();

// The far side of the local peering, listed in the subscription that remotePeeringVnetId
// names; its lines are printed.
std::optional<PeeringFarEnd> getRemotePeering(const lib::Credential& cred, const std::string& remotePeeringVnetId,
                                              const std::string& localPeerId);

}  // namespace kelvo::arm::_add_nrvs_cidr
