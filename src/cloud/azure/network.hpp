// The network management client: the operation groups of Microsoft.Network under the SDK's
// names, all at one api-version for reads and writes, so a read-modify-write keeps every member.
#pragma once

#include <optional>
#include <string>

#include "cloud/azure/arm.hpp"
#include "cloud/azure/lro.hpp"
#include "cloud/azure/models.hpp"
#include "cloud/azure/paging.hpp"

namespace cloud::azure {

// The client's constructor puts this into the Scope that each group copies, so changing it moves
// reads and writes together. A version that knew fewer members on reads than on writes could make
// a read-modify-write lose some.
inline constexpr const char* kNetworkApiVersion = "2021-02-01";

// What every operation group of one client shares.
struct Scope {
    // Held by value, like the other members, so a copied Scope does not point back to the client
    // it came from.
    ArmClient client;
    std::string subscription;
    std::string apiVersion;
};

// Keeps no state but its Scope, and its methods are const, so one group object can serve many
// calls in any order.
class VirtualNetworksOperations {
public:
    explicit VirtualNetworksOperations(Scope scope) : s_(std::move(scope)) {}
    // The subscription's VNets, page by page as they are used.
    ItemPaged<VirtualNetwork> list_all() const;
    // Sends one GET and returns a view of its own; changing that view has no effect in Azure until
    // it is passed to begin_create_or_update.
    VirtualNetwork get(const std::string& resourceGroup, const std::string& vnet) const;
    LROPoller<VirtualNetwork> begin_create_or_update(const std::string& resourceGroup, const std::string& vnet,
                                                     const VirtualNetwork& parameters) const;

private:
    Scope s_;
};

// There is no get for a single subnet; list supplies the documents. To change a subnet's route
// table, take its view from the list, call set_route_table and pass it to begin_create_or_update,
// which keeps the other members in the body.
class SubnetsOperations {
public:
    explicit SubnetsOperations(Scope scope) : s_(std::move(scope)) {}
    ItemPaged<Subnet> list(const std::string& resourceGroup, const std::string& vnet) const;
    LROPoller<Subnet> begin_create_or_update(const std::string& resourceGroup, const std::string& vnet,
                                             const std::string& subnet, const Subnet& parameters) const;
    LROPoller<void> begin_delete(const std::string& resourceGroup, const std::string& vnet,
                                 const std::string& subnet) const;

private:
    Scope s_;
};

// A table's document carries its routes inline, so adding or changing a route goes through
// begin_create_or_update with the complete table.
class RouteTablesOperations {
public:
    explicit RouteTablesOperations(Scope scope) : s_(std::move(scope)) {}
    // Covers the whole subscription, so the tables may come from different resource groups. The
    // group that get and the writes ask for can be taken from a table's id with
    // ResourceId::resourceGroup().
    ItemPaged<RouteTable> list_all() const;
    RouteTable get(const std::string& resourceGroup, const std::string& routeTable) const;
    LROPoller<RouteTable> begin_create_or_update(const std::string& resourceGroup, const std::string& routeTable,
                                                 const RouteTable& parameters) const;
    LROPoller<void> begin_delete(const std::string& resourceGroup, const std::string& routeTable) const;

private:
    Scope s_;
};

// Offers deletion only; a route is added or altered through the document of its table, in
// RouteTablesOperations.
class RoutesOperations {
public:
    explicit RoutesOperations(Scope scope) : s_(std::move(scope)) {}
    LROPoller<void> begin_delete(const std::string& resourceGroup, const std::string& routeTable,
                                 const std::string& route) const;

private:
    Scope s_;
};

// A peering belongs to the VNet named in the call and describes that side alone. The remote VNet
// has a peering resource of its own, which these calls leave as it is.
class VirtualNetworkPeeringsOperations {
public:
    explicit VirtualNetworkPeeringsOperations(Scope scope) : s_(std::move(scope)) {}
    ItemPaged<VirtualNetworkPeering> list(const std::string& resourceGroup, const std::string& vnet) const;
    VirtualNetworkPeering get(const std::string& resourceGroup, const std::string& vnet,
                              const std::string& peering) const;
    // sync_remote_address_space ("true") asks Azure to take up the remote VNet's changed
    // address space.
    LROPoller<VirtualNetworkPeering> begin_create_or_update(
        const std::string& resourceGroup, const std::string& vnet, const std::string& peering,
        const VirtualNetworkPeering& parameters,
        const std::optional<std::string>& sync_remote_address_space = std::nullopt) const;
    // Removes only this VNet's side, so taking down both directions needs a second call with the
    // remote VNet's names.
    LROPoller<void> begin_delete(const std::string& resourceGroup, const std::string& vnet,
                                 const std::string& peering) const;

private:
    Scope s_;
};

// The parent is a virtual hub, so the second argument is the hub's name; the connected VNet
// appears only inside the document, as its remote virtual network.
class HubVirtualNetworkConnectionsOperations {
public:
    explicit HubVirtualNetworkConnectionsOperations(Scope scope) : s_(std::move(scope)) {}
    ItemPaged<HubVirtualNetworkConnection> list(const std::string& resourceGroup, const std::string& hub) const;
    LROPoller<HubVirtualNetworkConnection> begin_create_or_update(const std::string& resourceGroup,
                                                                  const std::string& hub,
                                                                  const std::string& connection,
                                                                  const HubVirtualNetworkConnection& parameters) const;
    LROPoller<void> begin_delete(const std::string& resourceGroup, const std::string& hub,
                                 const std::string& connection) const;

private:
    Scope s_;
};

// Acts as a factory: each accessor builds a new group from a copy of scope_. Chained calls on
// temporary groups therefore work, and a group may outlive the client.
class NetworkManagementClient {
public:
    // Sends nothing until an operation is called.
    NetworkManagementClient(ClientSecretCredential credential, std::string subscriptionId);

    VirtualNetworksOperations virtual_networks() const { return VirtualNetworksOperations(scope_); }
    SubnetsOperations subnets() const { return SubnetsOperations(scope_); }
    RouteTablesOperations route_tables() const { return RouteTablesOperations(scope_); }
    RoutesOperations routes() const { return RoutesOperations(scope_); }
    VirtualNetworkPeeringsOperations virtual_network_peerings() const {
        return VirtualNetworkPeeringsOperations(scope_);
    }
    HubVirtualNetworkConnectionsOperations hub_virtual_network_connections() const {
        return HubVirtualNetworkConnectionsOperations(scope_);
    }

private:
    // Set by the constructor and only copied afterwards, as the accessors are const.
    Scope scope_;
};

}  // namespace cloud::azure
