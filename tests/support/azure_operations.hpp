// Runs one Azure operation by its SDK group and operation name with the SDK's keyword
// arguments as JSON: the front door of kelvo-arm and of the oracle test.
#pragma once

#include <string>

#include "base/value.hpp"
#include "cloud/azure/credentials.hpp"
#include "cloud/azure/errors.hpp"

namespace testsupport {

// Groups: virtual_networks, subnets, route_tables, routes, virtual_network_peerings,
// hub_virtual_network_connections, virtual_machines, management_locks, resource_graph
// (operation "resources").
// Listings give every element; begin_* operations wait for their result (null for deletes);
// models come as their JSON documents. Unknown groups, operations or missing arguments are a
// base::ValueError.
base::Dict runAzureOperation(const cloud::azure::ClientSecretCredential& credential, const std::string& subscription,
                             const std::string& group, const std::string& operation, const base::Dict& args);

// The SDK's name for the error's class: ResourceNotFoundError, ResourceExistsError,
// ClientAuthenticationError or HttpResponseError.
std::string sdkErrorType(const cloud::azure::HttpResponseError& error);

}  // namespace testsupport
