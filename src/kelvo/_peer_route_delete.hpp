// The command kelvo.delete_peer_route: takes the peerings of the migrated VPCs out of the routing
// on both ends, recording every removed route per account in the peering revert file, and with
// --revert puts the recorded routes back.
#pragma once

#include <string>
#include <vector>

#include "base/cmdline.hpp"

namespace kelvo::_peer_route_delete {

// The command body. argv holds the program name first; returns the exit status: 0, 40 when an
// error line was logged, 1 on an early stop (also through base::Exit{1}); usage errors end it
// with base::Exit{2}.
int main(const std::vector<std::string>& argv);

base::cmdline::Parser makeParser();

// Tests only: every process-wide state the command uses back to start-up.
void resetForTest();

}  // namespace kelvo::_peer_route_delete
