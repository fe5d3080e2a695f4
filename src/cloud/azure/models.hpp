// Resource documents as the SDK's models show them: JSON-backed views with the SDK's
// snake_case attribute names, and resource ids split at their fixed positions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.hpp"

namespace cloud::azure {

// One kind of resource: each SDK attribute with the JSON path it stands for, and the
// members (at any depth, "a.list[].b") that Azure sets and a write leaves out.
struct Kind {
    const char* name;
    std::vector<std::pair<const char*, const char*>> attributes;
    std::vector<const char*> readOnly;
};

extern const Kind kVirtualNetworkKind;
extern const Kind kSubnetKind;
extern const Kind kRouteTableKind;
extern const Kind kRouteKind;
extern const Kind kVirtualNetworkPeeringKind;
extern const Kind kHubVirtualNetworkConnectionKind;
extern const Kind kManagementLockKind;

// A document of one kind. Absent, null and false stay apart; members the kind does not know
// are kept, read and written back untouched.
class Model {
public:
    Model(const Kind& kind, base::Dict document);

    const base::Dict& document() const { return doc_; }
    const Kind& kind() const { return *kind_; }
    // The member the SDK calls `attribute`: nullopt when absent, null when null. An
    // attribute the kind does not have is a std::invalid_argument.
    std::optional<base::Dict> get(std::string_view attribute) const;
    // Sets it (creating the "properties" level as needed); nullopt removes it.
    void set(std::string_view attribute, std::optional<base::Dict> value);
    // The document to write back: without the kind's read-only members.
    base::Dict serialize() const;
    // Whether the last write of the resource ended Failed (properties.provisioningState, any
    // letter case): Azure may have carried out what it asked, and the resource still is not
    // as wanted until a write succeeds.
    bool provisioningFailed() const;

    // The JSON path of an attribute ("route_table" -> "properties.routeTable").
    static std::string pathOf(const Kind& kind, std::string_view attribute);

protected:
    std::optional<std::string> text(std::string_view attribute) const;
    std::optional<bool> flag(std::string_view attribute) const;
    // The "id" of a reference member ({"id": ...}); nullopt when absent, null or id-less.
    std::optional<std::string> referenceId(std::string_view attribute) const;

private:
    const Kind* kind_;
    base::Dict doc_;
};

class Subnet : public Model {
public:
    explicit Subnet(base::Dict document = base::Dict::object()) : Model(kSubnetKind, std::move(document)) {}
    std::optional<std::string> id() const { return text("id"); }
    std::optional<std::string> name() const { return text("name"); }
    // The associated route table's id; nullopt when the subnet has none.
    std::optional<std::string> route_table_id() const { return referenceId("route_table"); }
    // Associates the route table of that id; nullopt removes the association.
    void set_route_table(const std::optional<std::string>& id);
};

class VirtualNetworkPeering : public Model {
public:
    explicit VirtualNetworkPeering(base::Dict document = base::Dict::object())
        : Model(kVirtualNetworkPeeringKind, std::move(document)) {}
    std::optional<std::string> id() const { return text("id"); }
    std::optional<std::string> name() const { return text("name"); }
    std::optional<bool> allow_virtual_network_access() const { return flag("allow_virtual_network_access"); }
    std::optional<bool> allow_forwarded_traffic() const { return flag("allow_forwarded_traffic"); }
    std::optional<bool> allow_gateway_transit() const { return flag("allow_gateway_transit"); }
    std::optional<bool> use_remote_gateways() const { return flag("use_remote_gateways"); }
    std::optional<std::string> remote_virtual_network_id() const { return referenceId("remote_virtual_network"); }
};

class VirtualNetwork : public Model {
public:
    explicit VirtualNetwork(base::Dict document = base::Dict::object())
        : Model(kVirtualNetworkKind, std::move(document)) {}
    std::optional<std::string> id() const { return text("id"); }
    std::optional<std::string> name() const { return text("name"); }
    std::optional<std::string> location() const { return text("location"); }
    // The peerings inlined in the document (none when absent).
    std::vector<VirtualNetworkPeering> virtual_network_peerings() const;
    std::vector<Subnet> subnets() const;
};

// One route of a route table, as the table's routes list holds it.
class Route : public Model {
public:
    explicit Route(base::Dict document = base::Dict::object()) : Model(kRouteKind, std::move(document)) {}
    std::optional<std::string> id() const { return text("id"); }
    std::optional<std::string> name() const { return text("name"); }
    std::optional<std::string> address_prefix() const { return text("address_prefix"); }
    std::optional<std::string> next_hop_type() const { return text("next_hop_type"); }
    std::optional<std::string> next_hop_ip_address() const { return text("next_hop_ip_address"); }
};

class RouteTable : public Model {
public:
    explicit RouteTable(base::Dict document = base::Dict::object()) : Model(kRouteTableKind, std::move(document)) {}
    std::optional<std::string> id() const { return text("id"); }
    std::optional<std::string> name() const { return text("name"); }
    std::optional<std::string> location() const { return text("location"); }
    // The routes inlined in the document (none when absent).
    std::vector<Route> routes() const;
};

class HubVirtualNetworkConnection : public Model {
public:
    explicit HubVirtualNetworkConnection(base::Dict document = base::Dict::object())
        : Model(kHubVirtualNetworkConnectionKind, std::move(document)) {}
    std::optional<std::string> id() const { return text("id"); }
    std::optional<std::string> name() const { return text("name"); }
    std::optional<std::string> remote_virtual_network_id() const { return referenceId("remote_virtual_network"); }
};

class ManagementLock : public Model {
public:
    explicit ManagementLock(base::Dict document = base::Dict::object())
        : Model(kManagementLockKind, std::move(document)) {}
    std::optional<std::string> id() const { return text("id"); }
    std::optional<std::string> name() const { return text("name"); }
    std::optional<std::string> level() const { return text("level"); }
    std::optional<std::string> notes() const { return text("notes"); }
};

// A resource id split on "/": "/subscriptions/<sub>/resourceGroups/<rg>/providers/
// Microsoft.Network/virtualNetworks/<name>/<children>/<child>/...".
class ResourceId {
public:
    static constexpr std::size_t kSubscription = 2;
    static constexpr std::size_t kResourceGroup = 4;
    static constexpr std::size_t kName = 8;
    static constexpr std::size_t kChild = 10;

    explicit ResourceId(std::string id);
    const std::string& text() const { return id_; }
    // The element at that position; base::ValueError naming the id when it has none there.
    const std::string& at(std::size_t position) const;
    const std::string& subscription() const { return at(kSubscription); }
    const std::string& resourceGroup() const { return at(kResourceGroup); }
    const std::string& name() const { return at(kName); }
    const std::string& child() const { return at(kChild); }
    // The last element (a peering's name in a peering id).
    const std::string& last() const;

    // "/subscriptions/<sub>/resourceGroups/<rg>/providers/Microsoft.Network/virtualNetworks/<vnet>"
    static std::string virtualNetwork(const std::string& subscription, const std::string& resourceGroup,
                                      const std::string& vnet);

private:
    std::string id_;
    std::vector<std::string> parts_;
};

}  // namespace cloud::azure
