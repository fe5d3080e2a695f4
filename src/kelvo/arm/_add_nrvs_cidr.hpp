// The VNet-prefix command kelvo.arm.add_nrvs_cidr: adds one address prefix to one named VNet
// (or, with --delete, removes it), taking the VNet's first peering down on both sides around
// the change and re-creating it, and syncing its other peerings after it. It prints its
// progress on standard output.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/cmdline.hpp"
#include "kelvo/arm/lib/arm_utils.hpp"
#include "kelvo/arm/vnetsteward.hpp"

namespace kelvo::arm::_add_nrvs_cidr {

// The command body. argv holds the program name first. Both ends of the peering, and the ends of
// the VNet's other peerings, are on disk before the first delete, in
// add_nrvs_cidr-pending.<subscription>.<vnet>.json of the user's state folder
// ($XDG_STATE_HOME/kelvo, else ~/.local/state/kelvo), until both are back and in sync and each
// other peering has taken up the changed address space (its owed sync kept under peeringsToSync);
// the VNet's write is there too (addressSpace: the prefixes and the change they make), with or
// without peerings, until it has ended Succeeded, and while it is the peering stays down. A run
// first makes the owed change again on the prefixes the VNet reads then and puts back what the
// records of its subscription hold (and the add_nrvs_cidr-pending.json an earlier version left in
// the working directory), drops each record whose VNet reads 404, and does the syncs its own VNet's
// record owes. Returns 0 after a change or a no-change line; 1 without a credential from
// ARM_TENANT_ID, ARM_CLIENT_ID and ARM_CLIENT_SECRET, without a state folder it can read or make,
// for a record it cannot read, an unknown VNet, a prefix to add that overlaps one of the VNet's or
// of a peered VNet's, a VNet with a virtual-hub connection, a peering whose far side is not found,
// an end or a peering that cannot be put back in sync, a VNet write that did not end Succeeded, or
// a cloud error (after the ends that may be gone were put back); base::Exit{130} after SIGINT or
// SIGTERM, which wait until the peering is back. Usage errors (a subscription id that is not a
// plain id, a VNet name Azure does not take, a cidr that is not a CIDR without host bits, or not
// IPv4 unless it is to be removed) end it with base::Exit{2}, -h with base::Exit{0}, both after the
// log files were opened in the working directory and before any request.
int main(const std::vector<std::string>& argv);

base::cmdline::Parser makeParser();

// The far side of the local peering, listed in the subscription that remotePeeringVnetId
// names; its lines are printed.
std::optional<PeeringFarEnd> getRemotePeering(const lib::Credential& cred, const std::string& remotePeeringVnetId,
                                              const std::string& localPeerId);

}  // namespace kelvo::arm::_add_nrvs_cidr
