// The controller's part of a test world: the transit gateways it manages, each in a VPC of the
// world, created through the controller's API as they stand before a migration starts:
//
//   controller:
//     transitGateways:
//       demo-transit: {account: demo, region: us-east-1, vpc: transit}
#pragma once

#include <string>

#include "base/value.hpp"
#include "support/world/world.hpp"

namespace testsupport::world {

// Nothing when the world file has no controller section; a transit gateway the controller has
// already is left as it is. std::runtime_error naming the gateway
// the controller refused; KeyError for a VPC the world does not have.
void seedController(const World& world, const base::Dict& spec, const std::string& api_url,
                    const std::string& CID);

}  // namespace testsupport::world
