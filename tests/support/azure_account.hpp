// The Azure account folder as Azure discovery leaves it, made by the road of kelvo.arm.discovery
// reading a seeded Azure world directly: what unit tests of switch traffic start from.
#pragma once

#include <string>

#include "base/value.hpp"
#include "fakes/azure/arm_world.hpp"

namespace testsupport::azure_account {

// Writes the account folder <terraform_output>/<subscription id> of one subscription through
// kelvo::arm::_discovery::writeAccountFolder, with every VNet of the subscription (ordered by
// name): the folders (Globals), the YAML copy into the temporary folder (when options holds
// yaml_path), the common files, the module folder beside the account folders, fresh subnet
// scripts, per VNet its files, and at the end the discovery record.
//
// options: the option dictionary the templates read (alias, controller_ip, account_name,
// subscription_id, module_name, isMainTfRequired, tf_cloud, ...) and
//   terraform_output                 the folder of the account folders
//   configure_shared_route_table_replication   0 (tables as they are), 1 or 2 (copies)
//   spoke_gateways                   {VNet name: {spoke_gw_name, spoke_gw_size, spoke_cidr,
//                                     transit_gw_name, domain}}, each optional
//   subnet_gw                        {"<VNet>/<subnet>": group index text}, "0" otherwise
// Returns the discovery record it stored.
base::Dict writeAccountFolder(fakes::azure::ArmWorld& arm, const std::string& subscriptionId, const base::Dict& options);

}  // namespace testsupport::azure_account
