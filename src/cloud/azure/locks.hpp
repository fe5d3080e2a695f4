// The management lock client (Microsoft.Authorization locks, 2016-09-01) at resource level.
#pragma once

#include <string>

#include "cloud/azure/arm.hpp"
#include "cloud/azure/models.hpp"
#include "cloud/azure/network.hpp"
#include "cloud/azure/paging.hpp"

namespace cloud::azure {

inline constexpr const char* kLocksApiVersion = "2016-09-01";

// The resource a lock sits on, as the SDK's five arguments name it: resource group,
// provider namespace ("Microsoft.Network"), parent path (often empty), resource type
// ("virtualNetworks") and resource name.
struct LockedResource {
    std::string resourceGroup;
    std::string providerNamespace;
    std::string parentPath;
    std::string resourceType;
    std::string resourceName;
};

class ManagementLocksOperations {
public:
    explicit ManagementLocksOperations(Scope scope) : s_(std::move(scope)) {}
    ItemPaged<ManagementLock> list_at_resource_level(const LockedResource& resource) const;
    void delete_at_resource_level(const LockedResource& resource, const std::string& lockName) const;
    ManagementLock create_or_update_at_resource_level(const LockedResource& resource, const std::string& lockName,
                                                      const ManagementLock& parameters) const;

private:
    std::string locksPath(const LockedResource& resource) const;
    Scope s_;
};

class ManagementLockClient {
public:
    // Sends nothing until an operation is called.
    ManagementLockClient(ClientSecretCredential credential, std::string subscriptionId);
    ManagementLocksOperations management_locks() const { return ManagementLocksOperations(scope_); }

private:
    Scope scope_;
};

}  // namespace cloud::azure
