// The stand-in for `terraform apply` of an Azure account folder in tests and the demo, as far as
// switch traffic needs it: the route-table copies each <vnet>.auto.tfvars declares (read through
// the tfmodule tool), made in the subscription with their routes and tags. Spoke gateways,
// attachments and subnet groups are the controller's side and are not made here.
#pragma once

#include <string>
#include <vector>

#include "cloud/azure/network.hpp"

namespace testsupport::azure_apply {

// The names of the copies made, in the order of the files and of their maps. apply::ApplyError,
// before anything is made, for a folder that cannot be read, a copy declared twice (letter case
// aside) and a copy that exists already, as Terraform refuses to create what it does not manage.
std::vector<std::string> applyRouteTableCopies(const std::string& accountFolder,
                                               const cloud::azure::NetworkManagementClient& network);

}  // namespace testsupport::azure_apply
