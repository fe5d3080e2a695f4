// The management lock client at resource level.
#include "cloud/azure/locks.hpp"

namespace cloud::azure {
namespace {

// Parent path and resource type may hold several segments ("a/b"): each is encoded, the
// slashes kept, and an empty one leaves no empty segment behind.
std::string multiSegment(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    // Empty text still enters once, finds end equal to start, and adds nothing.
    while (start <= text.size()) {
        // For the last segment find gives npos, which is cut back to the end of the text.
        const auto end = std::min(text.find('/', start), text.size());
        // Each kept segment brings its own leading slash, so "a//b/" gives "/a/b" and the pieces
        // can be joined to a path directly.
        if (end > start) out += "/" + encodePathSegment(std::string_view(text).substr(start, end - start));
        // After the last segment this is one past the size, which ends the loop.
        start = end + 1;
    }
    return out;
}

}  // namespace

ManagementLockClient::ManagementLockClient(ClientSecretCredential credential, std::string subscriptionId)
    : scope_{ArmClient(std::move(credential)), std::move(subscriptionId), kLocksApiVersion} {}

// With an empty parent path, type "virtualNetworks" and name "v1", the part after the provider
// namespace is "/virtualNetworks/v1/providers/Microsoft.Authorization/locks". The type goes
// through multiSegment because it may hold slashes that must stay separators.
std::string ManagementLocksOperations::locksPath(const LockedResource& r) const {
    return armPath("/subscriptions/{}/resourceGroups/{}/providers/{}", {s_.subscription, r.resourceGroup,
                                                                       r.providerNamespace}) +
           multiSegment(r.parentPath) + multiSegment(r.resourceType) + armPath("/{}", {r.resourceName}) +
           "/providers/Microsoft.Authorization/locks";
}

ItemPaged<ManagementLock> ManagementLocksOperations::list_at_resource_level(const LockedResource& resource) const {
    return {s_.client, locksPath(resource), s_.apiVersion};
}

// An answer without content (204) counts as success just like 200.
void ManagementLocksOperations::delete_at_resource_level(const LockedResource& resource,
                                                         const std::string& lockName) const {
    (void)s_.client.send("DELETE", locksPath(resource) + armPath("/{}", {lockName}), s_.apiVersion).expect({200, 204});
}

ManagementLock ManagementLocksOperations::create_or_update_at_resource_level(const LockedResource& resource,
                                                                            const std::string& lockName,
                                                                            const ManagementLock& parameters) const {
    // serialize leaves out the read-only members. The returned lock is built from the service's
    // answer, not from parameters, so it shows what was stored.
    return ManagementLock(s_.client
                              .send("PUT", locksPath(resource) + armPath("/{}", {lockName}), s_.apiVersion,
                                    parameters.serialize())
                              .expect({200, 201})
                              .json());
}

}  // namespace cloud::azure
