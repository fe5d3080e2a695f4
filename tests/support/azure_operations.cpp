// Runs one Azure operation by its SDK group and operation name.
#include "support/azure_operations.hpp"

#include <functional>
#include <map>

#include <fmt/format.h>

#include "base/error.hpp"
#include "cloud/azure/compute.hpp"
#include "cloud/azure/locks.hpp"
#include "cloud/azure/network.hpp"
#include "cloud/azure/resourcegraph.hpp"

namespace testsupport {
namespace {

using namespace cloud::azure;

// Finds an Azure operation by the text "group operation", hands it the service clients and the
// JSON arguments in one Call, and gives its answer back as JSON. runAzureOperation looks the entry
// up before it builds the clients, so an unknown name fails early. The entries read named
// arguments through Call's checked readers, which turn a missing or mistyped one into a
// ValueError, and begin entries wait on result() so that the call covers the whole operation. Call
// holds references only and must not outlive the clients and arguments it was made from.
struct Call {
    const NetworkManagementClient& network;
    const ComputeManagementClient& compute;
    const ManagementLockClient& locks;
    const ResourceGraphClient& graph;
    const base::Dict& args;

    // Presence is tested first because operator[] on a const JSON value does not check for an
    // absent key. The type is strict: a number such as 5 is refused, not turned into text, while
    // empty text passes.
    std::string text(const char* name) const {
        if (!args.contains(name) || !args[name].is_string())
            throw base::ValueError(fmt::format("argument {} (text) is missing", name));
        return args[name].get<std::string>();
    }
    // Gives a reference into args, not a copy, so it is good only as long as the caller's
    // arguments live.
    const base::Dict& doc(const char* name) const {
        if (!args.contains(name) || !args[name].is_object())
            throw base::ValueError(fmt::format("argument {} (object) is missing", name));
        return args[name];
    }
    // The braces are evaluated from left to right, so the first missing part is the one reported.
    // Each part has to be given, even one that is empty for the resource: empty text passes the
    // check, an absent key does not.
    LockedResource lockedResource() const {
        return {text("resource_group_name"), text("resource_provider_namespace"), text("parent_resource_path"),
                text("resource_type"), text("resource_name")};
    }
};

// Flattens a listing into one JSON array of the models' documents. The result starts as an array,
// so an empty listing gives [] and not null.
template <typename Item>
base::Dict documents(const ItemPaged<Item>& paged) {
    base::Dict out = base::Dict::array();
    for (const auto& item : paged) out.push_back(item.document());
    return out;
}

// Turns the query document into the typed request. Option members are set only when their key is
// present, so the rest keep the defaults of QueryRequestOptions: options with just result_format
// touch that one member.
QueryRequest queryRequest(const base::Dict& doc) {
    QueryRequest q;
    q.subscriptions = doc.at("subscriptions").get<std::vector<std::string>>();
    q.query = doc.at("query").get<std::string>();
    // Options that are null or not an object count as not given, and q.options stays as
    // QueryRequest made it.
    if (doc.contains("options") && doc["options"].is_object()) {
        QueryRequestOptions o;
        const auto& given = doc["options"];
        if (given.contains("result_format")) o.result_format = given["result_format"].get<std::string>();
        if (given.contains("allow_partial_scopes")) o.allow_partial_scopes = given["allow_partial_scopes"].get<bool>();
        if (given.contains("authorization_scope_filter"))
            o.authorization_scope_filter = given["authorization_scope_filter"].get<std::string>();
        q.options = o;
    }
    return q;
}

using Operation = std::function<base::Dict(const Call&)>;

// The key is the group, one space and the operation, spelled as the caller gives them. The table
// is built on the first call and kept for the life of the process; a new operation needs an entry
// here, and a new member in Call only if it needs another client.
const std::map<std::string, Operation>& operations() {
    static const std::map<std::string, Operation> table{
        {"virtual_networks list_all", [](const Call& c) { return documents(c.network.virtual_networks().list_all()); }},
        {"virtual_networks get",
         [](const Call& c) {
             return c.network.virtual_networks().get(c.text("resource_group_name"), c.text("virtual_network_name")).document();
         }},
        {"virtual_networks begin_create_or_update",
         [](const Call& c) {
             // The document is passed on as the caller gave it: nothing is read first and merged
             // in, so it has to hold the state wanted for the VNet.
             return c.network.virtual_networks()
                 .begin_create_or_update(c.text("resource_group_name"), c.text("virtual_network_name"),
                                         VirtualNetwork(c.doc("parameters")))
                 .result()
                 .document();
         }},
        {"subnets list",
         [](const Call& c) {
             return documents(c.network.subnets().list(c.text("resource_group_name"), c.text("virtual_network_name")));
         }},
        {"subnets begin_create_or_update",
         [](const Call& c) {
             // The body's keyword is subnet_parameters here, not parameters as for VNets and route
             // tables: keywords differ from one operation to the next, and a wrong one is reported
             // as missing.
             return c.network.subnets()
                 .begin_create_or_update(c.text("resource_group_name"), c.text("virtual_network_name"),
                                         c.text("subnet_name"), Subnet(c.doc("subnet_parameters")))
                 .result()
                 .document();
         }},
        {"subnets begin_delete",
         [](const Call& c) {
             // There is no document to give back, but result() is still called so that the
             // deletion has ended before null is returned.
             c.network.subnets()
                 .begin_delete(c.text("resource_group_name"), c.text("virtual_network_name"), c.text("subnet_name"))
                 .result();
             return base::Dict();
         }},
        {"route_tables list_all", [](const Call& c) { return documents(c.network.route_tables().list_all()); }},
        {"route_tables get",
         [](const Call& c) {
             return c.network.route_tables().get(c.text("resource_group_name"), c.text("route_table_name")).document();
         }},
        {"route_tables begin_create_or_update",
         [](const Call& c) {
             return c.network.route_tables()
                 .begin_create_or_update(c.text("resource_group_name"), c.text("route_table_name"),
                                         RouteTable(c.doc("parameters")))
                 .result()
                 .document();
         }},
        {"route_tables begin_delete",
         [](const Call& c) {
             c.network.route_tables().begin_delete(c.text("resource_group_name"), c.text("route_table_name")).result();
             return base::Dict();
         }},
        {"routes begin_delete",
         [](const Call& c) {
             // Takes one route out by name, so the caller need not send the whole table back as
             // with route_tables begin_create_or_update.
             c.network.routes()
                 .begin_delete(c.text("resource_group_name"), c.text("route_table_name"), c.text("route_name"))
                 .result();
             return base::Dict();
         }},
        {"virtual_network_peerings list",
         [](const Call& c) {
             return documents(c.network.virtual_network_peerings().list(c.text("resource_group_name"),
                                                                        c.text("virtual_network_name")));
         }},
        {"virtual_network_peerings get",
         [](const Call& c) {
             return c.network.virtual_network_peerings()
                 .get(c.text("resource_group_name"), c.text("virtual_network_name"),
                      c.text("virtual_network_peering_name"))
                 .document();
         }},
        {"virtual_network_peerings begin_create_or_update",
         [](const Call& c) {
             // An absent key leaves sync empty, which the client can tell from a given value. A
             // key that is present but null or a boolean does not count as absent: text() refuses
             // it with a ValueError.
             std::optional<std::string> sync;
             if (c.args.contains("sync_remote_address_space")) sync = c.text("sync_remote_address_space");
             return c.network.virtual_network_peerings()
                 .begin_create_or_update(c.text("resource_group_name"), c.text("virtual_network_name"),
                                         c.text("virtual_network_peering_name"),
                                         VirtualNetworkPeering(c.doc("virtual_network_peering_parameters")), sync)
                 .result()
                 .document();
         }},
        {"virtual_network_peerings begin_delete",
         [](const Call& c) {
             // Deletes one end only. The peering on the remote VNet is a resource of its own and
             // takes a second call with that VNet's names.
             c.network.virtual_network_peerings()
                 .begin_delete(c.text("resource_group_name"), c.text("virtual_network_name"),
                               c.text("virtual_network_peering_name"))
                 .result();
             return base::Dict();
         }},
        {"hub_virtual_network_connections list",
         [](const Call& c) {
             return documents(c.network.hub_virtual_network_connections().list(c.text("resource_group_name"),
                                                                               c.text("virtual_hub_name")));
         }},
        {"hub_virtual_network_connections begin_create_or_update",
         [](const Call& c) {
             // The parent is the hub, named by virtual_hub_name; the VNet to connect is named
             // inside the document, not by an argument.
             return c.network.hub_virtual_network_connections()
                 .begin_create_or_update(c.text("resource_group_name"), c.text("virtual_hub_name"),
                                         c.text("connection_name"),
                                         HubVirtualNetworkConnection(c.doc("hub_virtual_network_connection_parameters")))
                 .result()
                 .document();
         }},
        {"hub_virtual_network_connections begin_delete",
         [](const Call& c) {
             c.network.hub_virtual_network_connections()
                 .begin_delete(c.text("resource_group_name"), c.text("virtual_hub_name"), c.text("connection_name"))
                 .result();
             return base::Dict();
         }},
        {"virtual_machines begin_start",
         [](const Call& c) {
             c.compute.virtual_machines().begin_start(c.text("resource_group_name"), c.text("vm_name")).result();
             return base::Dict();
         }},
        {"virtual_machines begin_power_off",
         [](const Call& c) {
             // Left out means false, which is Azure's default too: the guest is asked to shut down
             // before the power goes. The key is tested first since args is const and may lack it.
             const bool skip = c.args.contains("skip_shutdown") && base::isTrue(c.args["skip_shutdown"]);
             c.compute.virtual_machines().begin_power_off(c.text("resource_group_name"), c.text("vm_name"), skip).result();
             return base::Dict();
         }},
        {"management_locks list_at_resource_level",
         [](const Call& c) { return documents(c.locks.management_locks().list_at_resource_level(c.lockedResource())); }},
        {"management_locks delete_at_resource_level",
         [](const Call& c) {
             // Lock calls are not long-running operations, so there is no begin_ form and no
             // result() to wait for.
             c.locks.management_locks().delete_at_resource_level(c.lockedResource(), c.text("lock_name"));
             return base::Dict();
         }},
        {"management_locks create_or_update_at_resource_level",
         [](const Call& c) {
             return c.locks.management_locks()
                 .create_or_update_at_resource_level(c.lockedResource(), c.text("lock_name"),
                                                     ManagementLock(c.doc("parameters")))
                 .document();
         }},
        {"resource_graph resources",
         [](const Call& c) { return c.graph.resources(queryRequest(c.doc("query"))).document(); }},
    };
    return table;
}

}  // namespace

// Runs the entry while the clients and the Call live in this frame. What comes back is a JSON
// value of its own, so nothing refers to the clients afterwards.
base::Dict runAzureOperation(const ClientSecretCredential& credential, const std::string& subscription,
                             const std::string& group, const std::string& operation, const base::Dict& args) {
    // Group "subnets" with operation "list" looks up "subnets list"; the match is exact, letter
    // case included.
    const auto found = operations().find(group + " " + operation);
    if (found == operations().end())
        throw base::ValueError(fmt::format("no operation {} in group {}", operation, group));
    const NetworkManagementClient network(credential, subscription);
    const ComputeManagementClient compute(credential, subscription);
    const ManagementLockClient locks(credential, subscription);
    // Takes no subscription: a Resource Graph query names its subscriptions in its own document,
    // so the subscription argument has no effect on that group.
    const ResourceGraphClient graph(credential);
    return found->second(Call{network, compute, locks, graph, args});
}

// Goes by the error's dynamic type, so the error must arrive by reference; a copy sliced to the
// base class would read as HttpResponseError. That name is also the fallback, so a further
// subclass gets it until it has a line here.
std::string sdkErrorType(const HttpResponseError& error) {
    if (dynamic_cast<const ResourceNotFoundError*>(&error)) return "ResourceNotFoundError";
    if (dynamic_cast<const ResourceExistsError*>(&error)) return "ResourceExistsError";
    if (dynamic_cast<const ClientAuthenticationError*>(&error)) return "ClientAuthenticationError";
    return "HttpResponseError";
}

}  // namespace testsupport
