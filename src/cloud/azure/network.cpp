// The network management client: the operation groups of Microsoft.Network.
#include "cloud/azure/network.hpp"

namespace cloud::azure {
namespace {

// Opens the path of each resource that lives in a resource group. Its two placeholders are the
// subscription and the resource group, in that order, so a list of values for a path built on it
// starts with those two and then names the resource.
constexpr const char* kGroup = "/subscriptions/{}/resourceGroups/{}/providers/Microsoft.Network";

// Values go in by position: subscription s1, group rg1 and VNet v1 make
// /subscriptions/s1/resourceGroups/rg1/providers/Microsoft.Network/virtualNetworks/v1. Split on
// "/", that has the VNet's name at element 8, where ResourceId::kName looks for it.
std::string vnetPath(const Scope& s, const std::string& rg, const std::string& vnet) {
    return armPath(std::string(kGroup) + "/virtualNetworks/{}", {s.subscription, rg, vnet});
}

std::string routeTablePath(const Scope& s, const std::string& rg, const std::string& table) {
    return armPath(std::string(kGroup) + "/routeTables/{}", {s.subscription, rg, table});
}

// The status check comes before json(), so the body of an answer other than 200 is not taken for a
// resource document.
base::Dict read(const Scope& s, const std::string& path) {
    return s.client.send("GET", path, s.apiVersion).expect({200}).json();
}

// The body is the whole document less its read-only members, not just a change, so a caller
// altering one attribute starts from a document it has read. T only sets the poller's result type;
// parameters comes in as a plain Model, so nothing here checks that the two describe the same kind
// of resource.
template <typename T>
LROPoller<T> put(const Scope& s, const std::string& path, const Model& parameters) {
    return LROPoller<T>(Poller::begin(s.client, "PUT", path, s.apiVersion, parameters.serialize(), {200, 201},
                                      FinalState::AzureAsyncOperation));
}

// A delete has no body and no result document, hence nullopt and LROPoller<void>. 204 is among the
// accepted statuses because Resource Manager uses it when there is nothing to delete, so removing
// an absent resource counts as done.
LROPoller<void> remove(const Scope& s, const std::string& path) {
    return LROPoller<void>(
        Poller::begin(s.client, "DELETE", path, s.apiVersion, std::nullopt, {200, 202, 204}, FinalState::Location));
}

}  // namespace

// The braces fill Scope in the order its members are declared. subscription and apiVersion are
// both strings, so swapping them in Scope would still compile and send each in the other's place.
NetworkManagementClient::NetworkManagementClient(ClientSecretCredential credential, std::string subscriptionId)
    : scope_{ArmClient(std::move(credential)), std::move(subscriptionId), kNetworkApiVersion} {}

// The path has no resource group, so it cannot build on kGroup. The braces only construct the
// ItemPaged; requests start when the caller iterates it.
ItemPaged<VirtualNetwork> VirtualNetworksOperations::list_all() const {
    return {s_.client, armPath("/subscriptions/{}/providers/Microsoft.Network/virtualNetworks", {s_.subscription}),
            s_.apiVersion};
}

// The returned view still holds the read-only members, such as those Azure sets itself; they are
// dropped when the document is serialized for a write.
VirtualNetwork VirtualNetworksOperations::get(const std::string& rg, const std::string& vnet) const {
    return VirtualNetwork(read(s_, vnetPath(s_, rg, vnet)));
}

LROPoller<VirtualNetwork> VirtualNetworksOperations::begin_create_or_update(const std::string& rg,
                                                                            const std::string& vnet,
                                                                            const VirtualNetwork& parameters) const {
    return put<VirtualNetwork>(s_, vnetPath(s_, rg, vnet), parameters);
}

// The listing gets its own copy of the client, path and version, so it can still be iterated after
// this group object is gone.
ItemPaged<Subnet> SubnetsOperations::list(const std::string& rg, const std::string& vnet) const {
    return {s_.client, vnetPath(s_, rg, vnet) + "/subnets", s_.apiVersion};
}

// The subnet is written at its own path below the VNet, so the rest of the VNet's document is not
// part of the request.
LROPoller<Subnet> SubnetsOperations::begin_create_or_update(const std::string& rg, const std::string& vnet,
                                                            const std::string& subnet,
                                                            const Subnet& parameters) const {
    return put<Subnet>(s_, vnetPath(s_, rg, vnet) + armPath("/subnets/{}", {subnet}), parameters);
}

LROPoller<void> SubnetsOperations::begin_delete(const std::string& rg, const std::string& vnet,
                                                const std::string& subnet) const {
    return remove(s_, vnetPath(s_, rg, vnet) + armPath("/subnets/{}", {subnet}));
}

ItemPaged<RouteTable> RouteTablesOperations::list_all() const {
    return {s_.client, armPath("/subscriptions/{}/providers/Microsoft.Network/routeTables", {s_.subscription}),
            s_.apiVersion};
}

RouteTable RouteTablesOperations::get(const std::string& rg, const std::string& table) const {
    return RouteTable(read(s_, routeTablePath(s_, rg, table)));
}

LROPoller<RouteTable> RouteTablesOperations::begin_create_or_update(const std::string& rg, const std::string& table,
                                                                    const RouteTable& parameters) const {
    return put<RouteTable>(s_, routeTablePath(s_, rg, table), parameters);
}

LROPoller<void> RouteTablesOperations::begin_delete(const std::string& rg, const std::string& table) const {
    return remove(s_, routeTablePath(s_, rg, table));
}

// Addresses a single route below its table, so one route can go without sending the table's whole
// routes list again.
LROPoller<void> RoutesOperations::begin_delete(const std::string& rg, const std::string& table,
                                               const std::string& route) const {
    return remove(s_, routeTablePath(s_, rg, table) + armPath("/routes/{}", {route}));
}

ItemPaged<VirtualNetworkPeering> VirtualNetworkPeeringsOperations::list(const std::string& rg,
                                                                       const std::string& vnet) const {
    return {s_.client, vnetPath(s_, rg, vnet) + "/virtualNetworkPeerings", s_.apiVersion};
}

VirtualNetworkPeering VirtualNetworkPeeringsOperations::get(const std::string& rg, const std::string& vnet,
                                                            const std::string& peering) const {
    return VirtualNetworkPeering(read(s_, vnetPath(s_, rg, vnet) + armPath("/virtualNetworkPeerings/{}", {peering})));
}

// Calls Poller::begin itself because put has no room for a query. The accepted statuses and the
// final state repeat those in put, so a change to either belongs in both places.
LROPoller<VirtualNetworkPeering> VirtualNetworkPeeringsOperations::begin_create_or_update(
    const std::string& rg, const std::string& vnet, const std::string& peering,
    const VirtualNetworkPeering& parameters, const std::optional<std::string>& sync_remote_address_space) const {
    Query query;
    // Only nullopt leaves the parameter out; a string that is set is passed on as it stands,
    // whatever its text.
    if (sync_remote_address_space) query.emplace_back("syncRemoteAddressSpace", *sync_remote_address_space);
    const auto path = vnetPath(s_, rg, vnet) + armPath("/virtualNetworkPeerings/{}", {peering});
    return LROPoller<VirtualNetworkPeering>(Poller::begin(s_.client, "PUT", path, s_.apiVersion, parameters.serialize(),
                                                          {200, 201}, FinalState::AzureAsyncOperation, query));
}

LROPoller<void> VirtualNetworkPeeringsOperations::begin_delete(const std::string& rg, const std::string& vnet,
                                                               const std::string& peering) const {
    return remove(s_, vnetPath(s_, rg, vnet) + armPath("/virtualNetworkPeerings/{}", {peering}));
}

// Hub connections hang below a virtual hub rather than a VNet, so vnetPath does not fit. The hub
// path is spelled out in the list, write and delete methods of this group, and the three have to
// stay alike.
ItemPaged<HubVirtualNetworkConnection> HubVirtualNetworkConnectionsOperations::list(const std::string& rg,
                                                                                   const std::string& hub) const {
    return {s_.client, armPath(std::string(kGroup) + "/virtualHubs/{}/hubVirtualNetworkConnections",
                               {s_.subscription, rg, hub}),
            s_.apiVersion};
}

LROPoller<HubVirtualNetworkConnection> HubVirtualNetworkConnectionsOperations::begin_create_or_update(
    const std::string& rg, const std::string& hub, const std::string& connection,
    const HubVirtualNetworkConnection& parameters) const {
    return put<HubVirtualNetworkConnection>(
        s_, armPath(std::string(kGroup) + "/virtualHubs/{}/hubVirtualNetworkConnections/{}",
                    {s_.subscription, rg, hub, connection}),
        parameters);
}

// The four values follow the placeholders: subscription, resource group, hub, then connection. All
// are strings, so a wrong order would compile and address another resource.
LROPoller<void> HubVirtualNetworkConnectionsOperations::begin_delete(const std::string& rg, const std::string& hub,
                                                                     const std::string& connection) const {
    return remove(s_, armPath(std::string(kGroup) + "/virtualHubs/{}/hubVirtualNetworkConnections/{}",
                              {s_.subscription, rg, hub, connection}));
}

}  // namespace cloud::azure
