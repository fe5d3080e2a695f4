// The fake Azure against Microsoft's Python SDK: the SDK logs in at the fake and runs every
// operation the system makes against a seeded world; our client runs the same table against
// the same world, and both must get the same results and errors.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cloud/azure/arm.hpp"
#include "cloud/azure/errors.hpp"
#include "cloud/azure/paging.hpp"
#include "fakes/azure/fake_azure.hpp"
#include "support/azure_operations.hpp"
#include "support/env.hpp"
#include "support/python.hpp"
#include "support/tempdir.hpp"
#include "test_paths.hpp"

namespace fakes::azure {
namespace {

namespace fs = std::filesystem;
using base::Dict;

// Both seedings use this subscription and the tenant below, so ids that hold them come out the
// same in the two runs. The comparison does not strip ids, so a value generated per run would make
// the rows differ.
constexpr const char* kSub = "5f3c0000-0000-4000-8000-0000000000c1";
constexpr const char* kTenant = "7a1d0000-0000-4000-8000-0000000000d1";

// The result serves both as a resource id inside bodies and as a request path: ourPath takes it as
// is and trailOf compares logged paths with it. The rest starts at the resource type, with no
// leading slash.
std::string net(const std::string& rest) {
    return std::string("/subscriptions/") + kSub + "/resourceGroups/rg-net/providers/Microsoft.Network/" + rest;
}

std::string vmId(const std::string& name) {
    return std::string("/subscriptions/") + kSub + "/resourceGroups/rg-net/providers/Microsoft.Compute/virtualMachines/" +
           name;
}

// The body of a VNet with a single address prefix, used for seeding and for PUTs alike. The
// default for the subnets is an explicit empty array, so a VNet without subnets carries [] and not
// null.
Dict vnet(const std::string& prefix, Dict subnets = Dict::array()) {
    return {{"location", "westeurope"},
            {"tags", {{"env", "test"}}},
            {"properties", {{"addressSpace", {{"addressPrefixes", {prefix}}}}, {"subnets", subnets}}}};
}

// One end of a pair of peerings. The remote VNet is named by its short name and must be in rg-net,
// because net() builds its id; the other end is seeded on its own.
Dict peering(const std::string& remote) {
    return {{"properties",
             {{"remoteVirtualNetwork", {{"id", net("virtualNetworks/" + remote)}}},
              {"allowVirtualNetworkAccess", true},
              {"allowForwardedTraffic", false}}}};
}

// Five VNets (listings page at two), two pairs of peerings, a route table with two routes, an
// NSG, a NIC, a VPN gateway, a WAN hub with one connection, a lock on a VNet and one on a second
// resource group, and a stopped VM.
App seedWorld(FakeAzure& fake) {
    // The world is emptied first, so the second seeding starts from the same state as the first
    // and nothing the SDK's run changed reaches our client's run.
    fake.reset();
    ArmWorld& w = fake.world();
    w.addTenant(kTenant);
    // Each seeding registers the app anew, and the caller must log in with the App returned by the
    // latest call: its tenant, client id and secret.
    const App app = w.addApp(kTenant, "conformance", {kSub});
    w.addResourceGroup(kSub, "rg-net");
    // The two routes have different parts in the table: row 9 asks to delete "default", while
    // "onprem" is left for row 39 to read.
    w.seed(net("routeTables/rt-1"),
           {{"location", "westeurope"},
            {"properties",
             {{"disableBgpRoutePropagation", false},
              {"routes",
               {{{"name", "default"}, {"properties", {{"addressPrefix", "0.0.0.0/0"}, {"nextHopType", "Internet"}}}},
                {{"name", "onprem"},
                 {"properties", {{"addressPrefix", "192.168.0.0/16"}, {"nextHopType", "VirtualNetworkGateway"}}}}}}}}});
    w.seed(net("networkSecurityGroups/nsg-1"), {{"location", "westeurope"}, {"properties", Dict::object()}});
    // Each subnet has its own use: row 4 puts a route table on "front", "back" holds the NIC and
    // is the range that row 32 clashes with, and row 5 asks to delete "data".
    w.seed(net("virtualNetworks/vnet-a"),
           vnet("10.0.0.0/16", {{{"name", "front"}, {"properties", {{"addressPrefix", "10.0.1.0/24"}}}},
                                {{"name", "back"}, {"properties", {{"addressPrefix", "10.0.2.0/24"}}}},
                                {{"name", "data"}, {"properties", {{"addressPrefix", "10.0.3.0/24"}}}}}));
    w.seed(net("virtualNetworks/vnet-b"),
           vnet("10.1.0.0/16", {{{"name", "GatewaySubnet"}, {"properties", {{"addressPrefix", "10.1.255.0/27"}}}}}));
    for (const char* name : {"vnet-c", "vnet-d", "vnet-e"}) w.seed(net(std::string("virtualNetworks/") + name), vnet("10.9.0.0/16"));
    // The gateway is tied to vnet-b only through the subnet id in its IP configuration. The query
    // in row 21 finds it by that id, so both must name the same subnet.
    w.seed(net("virtualNetworkGateways/gw-b"),
           {{"location", "westeurope"},
            {"properties",
             {{"gatewayType", "Vpn"},
              {"ipConfigurations",
               {{{"name", "default"}, {"properties", {{"subnet", {{"id", net("virtualNetworks/vnet-b/subnets/GatewaySubnet")}}}}}}}}}}});
    w.seed(net("virtualNetworks/vnet-a/virtualNetworkPeerings/a-to-b"), peering("vnet-b"));
    w.seed(net("virtualNetworks/vnet-b/virtualNetworkPeerings/b-to-a"), peering("vnet-a"));
    w.seed(net("virtualNetworks/vnet-d/virtualNetworkPeerings/d-to-e"), peering("vnet-e"));
    w.seed(net("virtualNetworks/vnet-e/virtualNetworkPeerings/e-to-d"), peering("vnet-d"));
    w.seed(net("virtualWans/wan-1"), {{"location", "westeurope"}, {"properties", Dict::object()}});
    w.seed(net("virtualHubs/hub-1"),
           {{"location", "westeurope"},
            {"properties", {{"virtualWan", {{"id", net("virtualWans/wan-1")}}}, {"addressPrefix", "10.100.0.0/24"}}}});
    w.seed(net("virtualHubs/hub-1/hubVirtualNetworkConnections/conn-c"),
           {{"properties", {{"remoteVirtualNetwork", {{"id", net("virtualNetworks/vnet-c")}}}}}});
    // Row 18 lists this lock, row 19 deletes it and row 20 puts it back with the same level and
    // notes, so that it is there again when row 33 lists the whole subscription.
    w.seed(net("virtualNetworks/vnet-a/providers/Microsoft.Authorization/locks/keep"),
           {{"properties", {{"level", "CanNotDelete"}, {"notes", "do not delete"}}}});
    w.attachNic(net("virtualNetworks/vnet-a/subnets/back"), "nic-1");
    w.addResourceGroup(kSub, "rg-locks");
    w.seed(std::string("/subscriptions/") + kSub + "/resourceGroups/rg-locks/providers/Microsoft.Authorization/locks/rg-keep",
           {{"properties", {{"level", "CanNotDelete"}}}});
    w.seed(vmId("vm-1"), {{"location", "westeurope"}, {"properties", {{"hardwareProfile", {{"vmSize", "Standard_B1s"}}}}}});
    w.setPowerState(vmId("vm-1"), "stopped");
    // The peering delete is polled through Location; the route table read meets a 429 first.
    w.scriptOutcome("DELETE", "virtualNetworkPeerings/b-to-a$", {1, false, "", "", true});
    // The last deletes run on for longer than the table takes: both sides find them under way.
    w.scriptOutcome("DELETE", "virtualNetworkPeerings/d-to-e$", Outcome::lasting(600));
    // Two deletes of conn-c are scripted because the table makes two. Row 16 takes this default
    // outcome, and the long one on the next line is left for row 52. Without this entry row 16
    // would meet the long delete.
    w.scriptOutcome("DELETE", "hubVirtualNetworkConnections/conn-c$", {});
    w.scriptOutcome("DELETE", "hubVirtualNetworkConnections/conn-c$", Outcome::lasting(600));
    // The pattern ends in $, so it fits a read of the table itself and not of a route below it.
    // Row 7 is the first such read and meets the 429; row 38 reads the same path later and does
    // not.
    fake.addFault({"GET", "/routeTables/rt-1$", 1, 1, 429, "TooManyRequests", "slow down", "1", false, 0});
    // The request log is emptied last, so a trail read after a run holds that run's requests
    // alone. It also discards the previous run's log, which is why a trail must be read before the
    // next seeding.
    fake.clearRequests();
    return app;
}

// One row of the table. Rows are filled by position, so a new field belongs at the end with a
// default; placed elsewhere, it would shift the values of the rows that exist.
struct Case {
    const char* group;
    const char* operation;
    // The arguments under the SDK's own keyword names. The Python script gets them as JSON and
    // runAzureOperation gets the same object, so neither side has a list of its own.
    Dict args;
    const char* apiVersion = "2021-02-01";  // nullptr: the SDK's default, ours for our client
    Dict parametersFrom = nullptr;  // [case index, argument]: the first element that case listed
    // What our side sends for an operation our client does not have: a GET of this path at the
    // case's version (the network one when the case leaves it to the SDK), every page for a list.
    std::string ourPath = "";
    // A delete started and not waited for (the SDK without polling); ours a DELETE of ourPath.
    bool noWait = false;
};

// Keys in the argument win over the default group, since update() overwrites. Row 34 uses this: it
// passes resource_group_name "rg-locks" and gets that in place of "rg-net".
Dict rg(Dict more = Dict::object()) {
    Dict args = {{"resource_group_name", "rg-net"}};
    args.update(more);
    return args;
}

// The order of the rows is part of the test. Both sides run them from first to last on a world
// that earlier rows have changed, and parametersFrom and the checks in the test refer to rows by
// index. A row put in the middle shifts those indexes and may change what later rows see, so add
// rows at the end or renumber each reference.
const std::vector<Case>& cases() {
    static const std::string gatewaySubnet = net("virtualNetworks/vnet-b/subnets/GatewaySubnet");
    static const Dict lock = rg({{"resource_provider_namespace", "Microsoft.Network"},
                                 {"parent_resource_path", ""},
                                 {"resource_type", "virtualNetworks"},
                                 {"resource_name", "vnet-a"}});
    // The shared arguments are copied before the additions, so row 18 keeps the plain set. The
    // lambda needs no capture because lock is static.
    const auto withLock = [](Dict more) {
        Dict args = lock;
        args.update(more);
        return args;
    };
    // The objectArray format makes each result row an object keyed by column name, which is the
    // form the check on row 21 compares with.
    const auto graph = [](const std::string& query) {
        return Dict{{"query", {{"subscriptions", {kSub}}, {"query", query}, {"options", {{"result_format", "objectArray"}}}}}};
    };
    // Several rows undo or reuse earlier ones. Row 17 recreates the hub connection deleted in row
    // 16 from the element that row 15 listed. Row 49 reads the peering of row 12 again, now that
    // row 14 has deleted its far end. Rows 50 and 52 start deletes that are still running when
    // rows 51, 53 and 54 look at the same resources, so nothing that needs those two resources
    // intact can follow them.
    static const std::vector<Case> table{
        /* 0 */ {"virtual_networks", "list_all", Dict::object()},
        /* 1 */ {"virtual_networks", "get", rg({{"virtual_network_name", "vnet-a"}})},
        /* 2 */ {"virtual_networks", "begin_create_or_update",
                 rg({{"virtual_network_name", "vnet-d"}, {"parameters", vnet("10.4.0.0/16")}})},
        /* 3 */ {"subnets", "list", rg({{"virtual_network_name", "vnet-a"}})},
        /* 4 */ {"subnets", "begin_create_or_update",
                 rg({{"virtual_network_name", "vnet-a"},
                     {"subnet_name", "front"},
                     {"subnet_parameters",
                      {{"properties", {{"addressPrefix", "10.0.1.0/24"}, {"routeTable", {{"id", net("routeTables/rt-1")}}}}}}}})},
        /* 5 */ {"subnets", "begin_delete", rg({{"virtual_network_name", "vnet-a"}, {"subnet_name", "data"}})},
        /* 6 */ {"route_tables", "list_all", Dict::object()},
        /* 7 */ {"route_tables", "get", rg({{"route_table_name", "rt-1"}})},
        /* 8 */ {"route_tables", "begin_create_or_update",
                 rg({{"route_table_name", "rt-2"},
                     {"parameters", {{"location", "westeurope"}, {"properties", {{"disableBgpRoutePropagation", true}}}}}})},
        /* 9 */ {"routes", "begin_delete", rg({{"route_table_name", "rt-1"}, {"route_name", "default"}})},
        /* 10 */ {"route_tables", "begin_delete", rg({{"route_table_name", "rt-2"}})},
        /* 11 */ {"virtual_network_peerings", "list", rg({{"virtual_network_name", "vnet-a"}})},
        /* 12 */ {"virtual_network_peerings", "get",
                  rg({{"virtual_network_name", "vnet-a"}, {"virtual_network_peering_name", "a-to-b"}})},
        /* 13 */ {"virtual_network_peerings", "begin_create_or_update",
                  rg({{"virtual_network_name", "vnet-a"},
                      {"virtual_network_peering_name", "a-to-b"},
                      {"virtual_network_peering_parameters",
                       {{"properties",
                         {{"remoteVirtualNetwork", {{"id", net("virtualNetworks/vnet-b")}}},
                          {"allowVirtualNetworkAccess", true},
                          {"useRemoteGateways", true}}}}},
                      {"sync_remote_address_space", "true"}})},
        /* 14 */ {"virtual_network_peerings", "begin_delete",
                  rg({{"virtual_network_name", "vnet-b"}, {"virtual_network_peering_name", "b-to-a"}})},
        /* 15 */ {"hub_virtual_network_connections", "list", rg({{"virtual_hub_name", "hub-1"}})},
        /* 16 */ {"hub_virtual_network_connections", "begin_delete",
                  rg({{"virtual_hub_name", "hub-1"}, {"connection_name", "conn-c"}})},
        /* 17 */ {"hub_virtual_network_connections", "begin_create_or_update",
                  rg({{"virtual_hub_name", "hub-1"}, {"connection_name", "conn-c"}}), "2021-02-01",
                  Dict::array({15, "hub_virtual_network_connection_parameters"})},
        /* 18 */ {"management_locks", "list_at_resource_level", lock, "2016-09-01"},
        /* 19 */ {"management_locks", "delete_at_resource_level", withLock({{"lock_name", "keep"}}), "2016-09-01"},
        /* 20 */ {"management_locks", "create_or_update_at_resource_level",
                  withLock({{"lock_name", "keep"},
                            {"parameters", {{"properties", {{"level", "CanNotDelete"}, {"notes", "do not delete"}}}}}}),
                  "2016-09-01"},
        /* 21 */ {"resource_graph", "resources",
                  graph("Resources | where type =~ 'Microsoft.Network/virtualNetworkGateways' | mvexpand "
                        "nics=properties.networkProfile | mvexpand ipconfig=properties.ipConfigurations | where "
                        "ipconfig.properties.subnet.id =~ '" + gatewaySubnet + "' | project properties.gatewayType"),
                  "2021-03-01"},
        /* 22 */ {"resource_graph", "resources",
                  graph("Resources | where type =~ 'microsoft.network/virtualhubs' and name contains 'hub' | project "
                        "resourceGroup"),
                  "2021-03-01"},
        /* 23 */ {"virtual_networks", "get", rg({{"virtual_network_name", "no-such-vnet"}})},
        /* 24 */ {"virtual_networks", "get", rg({{"virtual_network_name", "vnet-a"}}), "2020-11-01", nullptr,
                  net("virtualNetworks/vnet-a")},
        /* 25 */ {"virtual_machines", "begin_start", rg({{"vm_name", "vm-1"}}), "2022-08-01"},
        /* 26 */ {"virtual_machines", "begin_power_off", rg({{"vm_name", "vm-1"}}), "2022-08-01"},
        /* 27 */ {"virtual_machines", "begin_start", rg({{"vm_name", "no-such-vm"}}), "2022-08-01"},
        /* 28 */ {"virtual_networks", "begin_create_or_update",
                  rg({{"virtual_network_name", "vnet-e"}, {"parameters", vnet("banana")}})},
        /* 29 */ {"virtual_networks", "begin_create_or_update",
                  rg({{"virtual_network_name", "vnet-e"}, {"parameters", vnet("10.9.0.1/16")}})},
        /* 30 */ {"virtual_networks", "begin_create_or_update",
                  rg({{"virtual_network_name", "vnet-e"},
                      {"parameters", {{"location", "westeurope"},
                                      {"properties", {{"addressSpace", {{"addressPrefixes", {"10.9.0.0/16", "10.9.4.0/24"}}}}}}}}})},
        /* 31 */ {"subnets", "begin_create_or_update",
                  rg({{"virtual_network_name", "vnet-a"},
                      {"subnet_name", "outside"},
                      {"subnet_parameters", {{"properties", {{"addressPrefix", "10.50.0.0/24"}}}}}})},
        /* 32 */ {"subnets", "begin_create_or_update",
                  rg({{"virtual_network_name", "vnet-a"},
                      {"subnet_name", "clash"},
                      {"subnet_parameters", {{"properties", {{"addressPrefix", "10.0.2.128/25"}}}}}})},
        // Locks listed at a subscription and at a resource group: at that scope and below.
        /* 33 */ {"management_locks", "list_at_subscription_level", Dict::object(), "2016-09-01", nullptr,
                  std::string("/subscriptions/") + kSub + "/providers/Microsoft.Authorization/locks"},
        /* 34 */ {"management_locks", "list_at_resource_group_level", rg({{"resource_group_name", "rg-locks"}}),
                  "2016-09-01", nullptr,
                  std::string("/subscriptions/") + kSub + "/resourceGroups/rg-locks/providers/Microsoft.Authorization/locks"},
        // Every network type the fake serves, at the version the SDK sends by default.
        /* 35 */ {"virtual_networks", "get", rg({{"virtual_network_name", "vnet-a"}}), nullptr},
        /* 36 */ {"subnets", "list", rg({{"virtual_network_name", "vnet-a"}}), nullptr},
        /* 37 */ {"virtual_network_peerings", "get",
                  rg({{"virtual_network_name", "vnet-a"}, {"virtual_network_peering_name", "a-to-b"}}), nullptr},
        /* 38 */ {"route_tables", "get", rg({{"route_table_name", "rt-1"}}), nullptr},
        /* 39 */ {"routes", "get", rg({{"route_table_name", "rt-1"}, {"route_name", "onprem"}}), nullptr, nullptr,
                  net("routeTables/rt-1/routes/onprem")},
        /* 40 */ {"network_security_groups", "get", rg({{"network_security_group_name", "nsg-1"}}), nullptr, nullptr,
                  net("networkSecurityGroups/nsg-1")},
        /* 41 */ {"network_interfaces", "get", rg({{"network_interface_name", "nic-1"}}), nullptr, nullptr,
                  net("networkInterfaces/nic-1")},
        /* 42 */ {"virtual_network_gateways", "get", rg({{"virtual_network_gateway_name", "gw-b"}}), nullptr, nullptr,
                  net("virtualNetworkGateways/gw-b")},
        /* 43 */ {"virtual_wans", "get", rg({{"virtual_wan_name", "wan-1"}}), nullptr, nullptr, net("virtualWans/wan-1")},
        /* 44 */ {"virtual_hubs", "get", rg({{"virtual_hub_name", "hub-1"}}), nullptr, nullptr, net("virtualHubs/hub-1")},
        /* 45 */ {"hub_virtual_network_connections", "list", rg({{"virtual_hub_name", "hub-1"}}), nullptr},
        // A table made without disableBgpRoutePropagation reads it as false.
        /* 46 */ {"route_tables", "begin_create_or_update",
                  rg({{"route_table_name", "rt-3"}, {"parameters", {{"location", "westeurope"}, {"properties", Dict::object()}}}}),
                  nullptr},
        // A PUT naming a table in another letter case keeps its stored name.
        /* 47 */ {"route_tables", "begin_create_or_update",
                  rg({{"route_table_name", "RT-1"}, {"parameters", {{"location", "westeurope"}, {"properties", Dict::object()}}}})},
        // A name over the type's limit: route tables take 80 characters.
        /* 48 */ {"route_tables", "begin_create_or_update",
                  rg({{"route_table_name", std::string(81, 'r')},
                      {"parameters", {{"location", "westeurope"}, {"properties", Dict::object()}}}})},
        // An end whose far end was deleted (row 14) reads Disconnected.
        /* 49 */ {"virtual_network_peerings", "get",
                  rg({{"virtual_network_name", "vnet-a"}, {"virtual_network_peering_name", "a-to-b"}})},
        // Deletes under way: their resources read Deleting, and a write to one is refused.
        /* 50 */ {"virtual_network_peerings", "begin_delete",
                  rg({{"virtual_network_name", "vnet-d"}, {"virtual_network_peering_name", "d-to-e"}}), "2021-02-01",
                  nullptr, net("virtualNetworks/vnet-d/virtualNetworkPeerings/d-to-e"), true},
        /* 51 */ {"virtual_network_peerings", "get",
                  rg({{"virtual_network_name", "vnet-d"}, {"virtual_network_peering_name", "d-to-e"}})},
        /* 52 */ {"hub_virtual_network_connections", "begin_delete",
                  rg({{"virtual_hub_name", "hub-1"}, {"connection_name", "conn-c"}}), "2021-02-01", nullptr,
                  net("virtualHubs/hub-1/hubVirtualNetworkConnections/conn-c"), true},
        /* 53 */ {"hub_virtual_network_connections", "list", rg({{"virtual_hub_name", "hub-1"}})},
        /* 54 */ {"hub_virtual_network_connections", "begin_create_or_update",
                  rg({{"virtual_hub_name", "hub-1"}, {"connection_name", "conn-c"}}), "2021-02-01",
                  Dict::array({53, "hub_virtual_network_connection_parameters"})},
    };
    return table;
}

// The table as the Python script reads it. Array positions equal row numbers, which keeps the
// indexes in parameters_from valid on that side. ourPath is left out because it concerns only our
// client, and a null version goes out as JSON null.
Dict casesJson() {
    Dict out = Dict::array();
    for (const auto& c : cases()) {
        Dict item = {{"group", c.group},
                     {"operation", c.operation},
                     {"args", c.args},
                     {"api_version", c.apiVersion ? Dict(c.apiVersion) : Dict()}};
        // Optional keys are written only when the row uses them, so their absence means that the
        // arguments are complete and that the operation is waited for.
        if (!c.parametersFrom.is_null()) item["parameters_from"] = c.parametersFrom;
        if (c.noWait) item["no_wait"] = true;
        out.push_back(item);
    }
    return out;
}

// An error has to take the same shape here as in the script's output, since the two are compared
// whole. The message is left out, so only the exception type, the status and the code have to
// agree.
Dict errorOf(const cloud::azure::HttpResponseError& e) {
    return {{"error", {{"type", testsupport::sdkErrorType(e)}, {"status", e.status()}, {"code", e.code()}}}};
}

// A case our client has no operation for, as a plain GET: a listing gives every page's elements.
Dict sentPlainly(const cloud::azure::ClientSecretCredential& credential, const Case& c) {
    // A null version must be replaced before the string is built, since a std::string cannot be
    // made from a null pointer. Rows 39 to 44 go out at 2021-02-01 this way while the SDK sends
    // its own default.
    const std::string version = c.apiVersion ? c.apiVersion : "2021-02-01";
    // The DELETE is sent once and its operation is not polled, so the next rows find it still
    // running. The null returned is the result the SDK's side has to report for such a row too.
    if (c.noWait) {
        (void)cloud::azure::ArmClient(credential).send("DELETE", c.ourPath, version).expect({200, 202, 204});
        return nullptr;
    }
    // The operation's name decides how the answer is read. Rows 33 and 34 start with "list" and
    // are paged; others, such as row 39, give the single document. Any status but 200 throws, as
    // row 24 expects, and runOurs records the error.
    if (!std::string(c.operation).starts_with("list"))
        return cloud::azure::ArmClient(credential).send("GET", c.ourPath, version).expect({200}).json();
    // Starting from an explicit array makes an empty listing [] and not null.
    Dict items = Dict::array();
    for (const Dict& item : cloud::azure::ItemPaged<Dict>(cloud::azure::ArmClient(credential), c.ourPath, version))
        items.push_back(item);
    return items;
}

// Our client through the same table: one version per provider, whatever the SDK sends.
Dict runOurs(const FakeAzure& fake, const App& app) {
    // The fake's URL is given twice, so login and management calls both go to it, while the scope
    // stays that of the public cloud. The fake's CA bundle lets the client verify its TLS
    // certificate.
    const cloud::azure::Cloud cloud{"public", fake.url(), fake.url(), "https://management.azure.com/.default",
                                    fake.caBundle()};
    // One credential serves all rows, including those sent plainly, so a single token is enough
    // for the run; the test checks that count.
    const cloud::azure::ClientSecretCredential credential(app.tenant, app.clientId, app.secret, cloud);
    Dict results = Dict::array();
    for (const auto& c : cases()) {
        // The table is shared and const, so the arguments are copied before a parameter taken from
        // an earlier result is added.
        Dict args = c.args;
        if (!c.parametersFrom.is_null()) {
            // For row 17 this puts results[15]["result"][0] under
            // hub_virtual_network_connection_parameters. The row referred to must come earlier,
            // must have succeeded and must have listed at least one element.
            args[c.parametersFrom[1].get<std::string>()] = results[c.parametersFrom[0].get<std::size_t>()]["result"][0];
        }
        // Either way exactly one entry is added per row, so results[i] always belongs to row i.
        // Only HTTP errors from the service count as results; any other exception leaves the
        // function and fails the test.
        try {
            if (!c.ourPath.empty()) {
                results.push_back({{"result", sentPlainly(credential, c)}});
                continue;
            }
            // The row's version is not passed on: runAzureOperation sends the client's own. A row
            // that needs a particular version on our side, such as row 24, therefore has to set
            // ourPath.
            results.push_back({{"result", testsupport::runAzureOperation(credential, kSub, c.group, c.operation, args)}});
        } catch (const cloud::azure::HttpResponseError& e) {
            results.push_back(errorOf(e));
        }
    }
    return results;
}

// What changes from one seeding to the next, and what is ours to pick.
void dropVolatile(Dict& doc) {
    if (doc.is_object()) {
        // The names are removed before the loop below walks the object, since erasing during the
        // walk could invalidate its iterators. Erasing a key that is not there does nothing.
        for (const char* name : {"etag", "resourceGuid"}) doc.erase(name);
        for (auto& [k, v] : doc.items()) dropVolatile(v);
    } else if (doc.is_array()) {
        for (auto& v : doc) dropVolatile(v);
    }
}

// The document is taken by value, so the caller's copy keeps its volatile fields for the failure
// message. Going through text turns it into nlohmann::json, which sorts object keys, so key order
// does not count in the comparison.
nlohmann::json comparable(Dict doc) {
    dropVolatile(doc);
    return nlohmann::json::parse(doc.dump());
}

// What each run must have sent, read from the fake's request log.
struct Trail {
    std::size_t vnetListPages = 0, asyncPolls = 0, locationPolls = 0, routeTableGets = 0, tokenRequests = 0;
    std::size_t openidReads = 0;
    std::size_t atSdkDefault = 0;  // network requests at api-version 2022-07-01
};

// Counts are taken from the log as it stands, whatever the method or status of a request, so a 429
// and its retry count as two.
Trail trailOf(const FakeAzure& fake) {
    Trail t;
    for (const auto& r : fake.requests()) {
        // The path must match exactly, so only the subscription-wide listing counts. The query is
        // not part of the path, so each further page of that listing counts as well.
        if (r.path == std::string("/subscriptions/") + kSub + "/providers/Microsoft.Network/virtualNetworks") ++t.vnetListPages;
        // The slashes keep the two kinds of polling apart: "/operations/" does not occur in a path
        // with "/operationResults/".
        if (r.path.find("/operations/") != std::string::npos) ++t.asyncPolls;
        if (r.path.find("/operationResults/") != std::string::npos) ++t.locationPolls;
        // The comparison respects letter case and takes the whole path, so neither the PUT to RT-1
        // in row 47 nor requests for single routes are counted.
        if (r.path == net("routeTables/rt-1")) ++t.routeTableGets;
        if (r.path.find("/oauth2/v2.0/token") != std::string::npos) ++t.tokenRequests;
        if (r.path.find("openid-configuration") != std::string::npos) ++t.openidReads;
        const bool atDefault = std::any_of(r.query.begin(), r.query.end(), [](const auto& q) {
            return q.first == "api-version" && q.second == "2022-07-01";
        });
        if (atDefault && r.path.find("/Microsoft.Network/") != std::string::npos) ++t.atSdkDefault;
    }
    return t;
}

// The two runs go one after the other against one fake, each on a fresh seeding, and only their
// recorded results and trails are compared. Whatever is needed from the first run must be read
// before the second seeding wipes it.
TEST(FakeAzureConformance, TheSdkAndOurClientGetTheSameAnswers) {
    const auto interpreter = testsupport::pythonImporting("azure.mgmt.network, azure.mgmt.compute");
    if (interpreter.empty()) GTEST_SKIP() << "no python3 here imports azure.mgmt.network and azure.mgmt.compute (scripts/setup installs it)";
    FakeAzure fake;

    const App sdkApp = seedWorld(fake);
    testsupport::TempDir dir;
    const std::string input = (fs::path(dir.path()) / "cases.json").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the script opens it.
    std::ofstream(input) << casesJson().dump();
    Dict theirs;
    {
        // The variables are set only within this block, so our client's run does not see them and
        // has to use the CA bundle from its Cloud.
        testsupport::ScopedEnv env;
        env.set("FAKE_AZURE_SECRET", sdkApp.secret).set("REQUESTS_CA_BUNDLE", fake.caBundle());
        const auto script = fs::path(KELVO_ORACLE_DIR) / "azure_fake_conformance.py";
        theirs = Dict::parse(testsupport::pythonOutput(
            script.string(), {input, fake.url(), sdkApp.tenant, sdkApp.clientId, kSub}, interpreter));
    }
    // The trail and the power state are saved now because seedWorld clears the log and stops the
    // VM again.
    const Trail sdkTrail = trailOf(fake);
    const std::string sdkPower = fake.world().powerState(vmId("vm-1"));

    // A token left in the process by an earlier test could spare our client its login and break
    // the count of one. The second reset, after the run, keeps this fake's token from later tests.
    cloud::azure::resetTokenCacheForTest();
    const App ourApp = seedWorld(fake);
    const Dict ours = runOurs(fake, ourApp);
    const Trail ourTrail = trailOf(fake);
    cloud::azure::resetTokenCacheForTest();

    // The loop and the spot checks index theirs by row, so a short answer from the script must
    // stop the test here.
    ASSERT_EQ(theirs.size(), cases().size());
    for (std::size_t i = 0; i < cases().size(); ++i) {
        // A failure names its row, for example "14 virtual_network_peerings.begin_delete".
        SCOPED_TRACE(std::to_string(i) + " " + cases()[i].group + "." + cases()[i].operation);
        EXPECT_EQ(comparable(ours[i]), comparable(theirs[i])) << "ours:   " << ours[i].dump() << "\ntheirs: " << theirs[i].dump();
    }
    // The SDK read the OpenID configuration and fetched one token; both paged, polled and retried alike.
    EXPECT_EQ(sdkTrail.openidReads, 1u);
    EXPECT_EQ(sdkTrail.tokenRequests, 1u);
    EXPECT_EQ(ourTrail.tokenRequests, 1u);
    // Five VNets at two to a page make pages of 2, 2 and 1. Row 0 is the only row that lists them
    // at the subscription.
    EXPECT_EQ(sdkTrail.vnetListPages, 3u);
    EXPECT_GE(sdkTrail.locationPolls, 2u);
    EXPECT_EQ(sdkTrail.routeTableGets, 3u);  // the 429 and its retry, and the read at the SDK's default
    EXPECT_GT(sdkTrail.asyncPolls, 0u);
    EXPECT_EQ(ourTrail.vnetListPages, sdkTrail.vnetListPages);
    EXPECT_EQ(ourTrail.asyncPolls, sdkTrail.asyncPolls);
    EXPECT_EQ(ourTrail.locationPolls, sdkTrail.locationPolls);
    EXPECT_EQ(ourTrail.routeTableGets, sdkTrail.routeTableGets);
    // Spot checks that the table exercised what it is meant to.
    EXPECT_EQ(theirs[0]["result"].size(), 5u);
    // The query projects properties.gatewayType, and Resource Graph names that column with an
    // underscore in place of the dot.
    EXPECT_EQ(theirs[21]["result"]["data"], Dict::array({{{"properties_gatewayType", "Vpn"}}}));
    EXPECT_EQ(theirs[23]["error"]["type"], "ResourceNotFoundError");
    EXPECT_EQ(theirs[23]["error"]["code"], "ResourceNotFound");
    EXPECT_EQ(theirs[24]["error"]["code"], "InvalidApiVersionParameter");
    // Rows 35 to 46 are the twelve with a null version, and at least one request from each gives
    // the floor of 12.
    EXPECT_GE(sdkTrail.atSdkDefault, 12u);  // rows 35 to 47 left the version to the SDK
    EXPECT_EQ(ourTrail.atSdkDefault, 0u);
    // The names keep the order of the listing, so the checks below also fix that order: the lock
    // on the resource group comes before the one on the VNet.
    const auto lockNames = [&](std::size_t row) {
        std::vector<std::string> names;
        for (const Dict& lock : theirs[row]["result"]) names.push_back(lock["name"].get<std::string>());
        return names;
    };
    EXPECT_EQ(lockNames(33), (std::vector<std::string>{"rg-keep", "keep"}));
    EXPECT_EQ(lockNames(34), (std::vector<std::string>{"rg-keep"}));
    EXPECT_EQ(theirs[46]["result"]["properties"]["disableBgpRoutePropagation"], false);
    // The request named RT-1; the answer has the stored spelling in the name and, on the next
    // line, in the id.
    EXPECT_EQ(theirs[47]["result"]["name"], "rt-1");
    EXPECT_TRUE(theirs[47]["result"]["id"].get<std::string>().ends_with("/routeTables/rt-1"));
    EXPECT_EQ(theirs[48]["error"]["code"], "InvalidResourceName");
    EXPECT_EQ(theirs[27]["error"]["code"], "ResourceNotFound");
    EXPECT_EQ(theirs[49]["result"]["properties"]["peeringState"], "Disconnected");
    EXPECT_EQ(theirs[51]["result"]["properties"]["provisioningState"], "Deleting");
    const Dict connections = theirs[53]["result"];
    // A const array must not be indexed past its end, so the size is asserted before the first
    // element is read.
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0]["properties"]["provisioningState"], "Deleting");
    EXPECT_EQ(theirs[54]["error"]["code"], "AnotherOperationInProgress");
    for (const auto& [index, code] : std::vector<std::pair<std::size_t, const char*>>{
             {28, "InvalidAddressPrefixFormat"}, {29, "InvalidCIDRNotation"}, {30, "VnetAddressSpacesOverlap"},
             {31, "NetcfgInvalidSubnet"}, {32, "NetcfgSubnetRangesOverlap"}}) {
        EXPECT_EQ(theirs[index]["error"]["code"], code) << index;
    }
    // Both waited for the start and the power-off to end.
    EXPECT_EQ(sdkPower, "stopped");
    // No seeding follows our run, so its power state can be read from the fake directly.
    EXPECT_EQ(fake.world().powerState(vmId("vm-1")), "stopped");
}

}  // namespace
}  // namespace fakes::azure
