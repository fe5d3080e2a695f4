// Our Azure client against Microsoft's Python SDK: the same operations with the same
// scripted answers must send the same requests and give the same results and errors.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "cloud/aws/wire.hpp"
#include "cloud/azure/errors.hpp"
#include "cloud/azure/models.hpp"
#include "support/azure_operations.hpp"
#include "support/azure_transport.hpp"
#include "support/python.hpp"
#include "test_paths.hpp"

namespace cloud::azure {
namespace {

namespace fs = std::filesystem;

// One scripted reply. The same values go to both sides: runOurs queues them on the transport, and
// answersOf turns them into JSON for the Python script. A field added here has to be passed on in
// both places, or the two clients would be answered differently.
struct Answer {
    long status;
    http::Headers headers;
    // Kept as text rather than parsed JSON, because some cases need bodies that are not JSON: an
    // empty string or an HTML page.
    const char* body;
};

// One operation together with everything needed to replay it on both sides. The group and
// operation strings select the call in our runner and in the Python script alike, so a misspelt
// one concerns both.
struct CallCase {
    // Used only in the failure trace. It is not sent to the script, so it may be any text and need
    // not be unique.
    const char* name;
    const char* group;
    const char* operation;
    // Goes to the SDK side only. runOurs does not pass it on, so the version our client puts in
    // its URLs is its own choice, and the query comparison is what checks it against this one.
    const char* apiVersion;
    // Either a whole JSON object or just its members without the outer braces. The bare form lets
    // a case append members to kVnetArgs by plain string concatenation, and argsOf adds the braces
    // afterwards.
    std::string args;
    // Queued in this order. The list may be longer than a correct run uses: the case where the
    // retries run out ends with a 200 after four 429s, so a client that tried once too often would
    // end with a result instead of an error.
    std::vector<Answer> answers;
};

// Names with blanks, dots, parentheses and non-ASCII letters travel in the paths.
const char* const kVnetArgs = R"j("resource_group_name": "rg (prod)", "virtual_network_name": "vnet.één")j";

// A complete object, unlike kVnetArgs, because it serves twice: as the value of subnet_parameters
// in a call, and as a whole document in kSerializeCases. The empty lists are there on purpose,
// since keeping or dropping an empty list is a visible difference between two serializers.
const char* const kRichSubnet = R"j({"name": "front end", "id": "/subscriptions/sub-1/x/subnets/front end",
    "properties": {"addressPrefix": "10.0.1.0/24", "addressPrefixes": [], "routeTable": {"id": "/rt/1"},
                   "networkSecurityGroup": {"id": "/nsg/1"}, "serviceEndpoints": [{"service": "Microsoft.Storage",
                   "locations": ["westeurope"]}], "delegations": [], "privateEndpointNetworkPolicies": "Enabled"}})j";

// Position matters: entry i here is answer i of the script's output, and the other groups are
// found by counting from the end of this list. The raw strings use the delimiter j because values
// such as "rg (prod)" contain a parenthesis followed by a quote, which would end a plain raw
// string early.
const std::vector<CallCase> kCalls{
    // ---- one request per operation
    {"virtual_networks.list_all", "virtual_networks", "list_all", "2021-02-01", "{}",
     {{200, {}, R"j({"value": [{"name": "v1", "location": "westeurope"}]})j"}}},
    {"virtual_networks.get", "virtual_networks", "get", "2021-02-01", kVnetArgs, {{200, {}, R"j({"name": "vnet.één"})j"}}},
    {"virtual_networks.begin_create_or_update", "virtual_networks", "begin_create_or_update", "2021-02-01",
     R"j("resource_group_name": "rg", "virtual_network_name": "v 1", "parameters": {"location": "westeurope",
        "tags": {}, "etag": "W/1", "properties": {"addressSpace": {"addressPrefixes": ["10.0.0.0/16", "10.1.0.0/16"]},
        "subnets": [{"name": "a", "etag": "W/2", "properties": {"addressPrefix": "10.0.0.0/24",
        "provisioningState": "Succeeded"}}], "enableDdosProtection": false, "resourceGuid": "g"}})j",
     {{200, {}, R"j({"name": "v 1", "properties": {"provisioningState": "Succeeded"}})j"}}},
    {"subnets.list", "subnets", "list", "2021-02-01", kVnetArgs, {{200, {}, R"j({"value": []})j"}}},
    {"subnets.begin_create_or_update", "subnets", "begin_create_or_update", "2021-02-01",
     (std::string(kVnetArgs) + R"j(, "subnet_name": "front end", "subnet_parameters": )j" + kRichSubnet),
     {{200, {}, "{}"}}},
    {"subnets.begin_delete", "subnets", "begin_delete", "2021-02-01",
     (std::string(kVnetArgs) + R"j(, "subnet_name": "a(1)")j"), {{200, {}, ""}}},
    {"route_tables.list_all", "route_tables", "list_all", "2021-02-01", "{}", {{200, {}, R"j({"value": [{"name": "rt"}]})j"}}},
    {"route_tables.get", "route_tables", "get", "2021-02-01",
     R"j("resource_group_name": "rg", "route_table_name": "norvalis-rt.1")j", {{200, {}, R"j({"name": "norvalis-rt.1"})j"}}},
    {"route_tables.begin_create_or_update", "route_tables", "begin_create_or_update", "2021-02-01",
     R"j("resource_group_name": "rg", "route_table_name": "rt copy", "parameters": {"location": "westeurope",
        "tags": {"vnet": "v", "Org_RT": "org_x"}, "properties": {"disableBgpRoutePropagation": true,
        "routes": [{"name": "r1", "properties": {"addressPrefix": "0.0.0.0/0", "nextHopType": "VirtualAppliance",
        "nextHopIpAddress": "10.0.0.4"}}]}})j",
     {{201, {}, R"j({"name": "rt copy", "properties": {"provisioningState": "Succeeded"}})j"}}},
    {"route_tables.begin_delete", "route_tables", "begin_delete", "2021-02-01",
     R"j("resource_group_name": "rg", "route_table_name": "rt")j", {{204, {}, ""}}},
    {"routes.begin_delete", "routes", "begin_delete", "2021-02-01",
     R"j("resource_group_name": "rg", "route_table_name": "rt", "route_name": "to spoke")j", {{200, {}, ""}}},
    {"virtual_network_peerings.list", "virtual_network_peerings", "list", "2021-02-01", kVnetArgs,
     {{200, {}, R"j({"value": [{"name": "p", "properties": {"useRemoteGateways": false}}]})j"}}},
    {"virtual_network_peerings.get", "virtual_network_peerings", "get", "2021-02-01",
     (std::string(kVnetArgs) + R"j(, "virtual_network_peering_name": "peer-ü")j"),
     {{200, {}, R"j({"name": "peer-ü", "properties": {"allowForwardedTraffic": true}})j"}}},
    {"virtual_network_peerings.begin_create_or_update with sync", "virtual_network_peerings", "begin_create_or_update",
     "2021-02-01",
     (std::string(kVnetArgs) + R"j(, "virtual_network_peering_name": "p", "sync_remote_address_space": "true",
        "virtual_network_peering_parameters": {"name": "p", "properties": {"allowVirtualNetworkAccess": true,
        "allowForwardedTraffic": false, "allowGatewayTransit": false, "useRemoteGateways": false,
        "remoteVirtualNetwork": {"id": "/subscriptions/s2/resourceGroups/r/providers/Microsoft.Network/virtualNetworks/w"},
        "peeringState": "Connected", "provisioningState": "Succeeded"}})j")
         ,
     {{200, {}, "{}"}}},
    {"virtual_network_peerings.begin_create_or_update without sync", "virtual_network_peerings",
     "begin_create_or_update", "2021-02-01",
     R"j("resource_group_name": "rg", "virtual_network_name": "v", "virtual_network_peering_name": "p",
        "virtual_network_peering_parameters": {"properties": {"remoteVirtualNetwork": {"id": "/w"}}})j",
     {{200, {}, "{}"}}},
    {"virtual_network_peerings.begin_delete", "virtual_network_peerings", "begin_delete", "2021-02-01",
     (std::string(kVnetArgs) + R"j(, "virtual_network_peering_name": "p q")j"), {{202, {}, ""}}},
    {"hub_virtual_network_connections.list", "hub_virtual_network_connections", "list", "2021-02-01",
     R"j("resource_group_name": "rg", "virtual_hub_name": "hub-1")j",
     {{200, {}, R"j({"value": [{"name": "c", "properties": {"remoteVirtualNetwork": {"id": "/v"}}}]})j"}}},
    {"hub_virtual_network_connections.begin_create_or_update", "hub_virtual_network_connections",
     "begin_create_or_update", "2021-02-01",
     R"j("resource_group_name": "rg", "virtual_hub_name": "hub-1", "connection_name": "conn 1",
        "hub_virtual_network_connection_parameters": {"name": "conn 1", "etag": "W/1", "properties": {
        "remoteVirtualNetwork": {"id": "/v"}, "allowHubToRemoteVnetTransit": true, "enableInternetSecurity": false,
        "routingConfiguration": {"associatedRouteTable": {"id": "/rt/default"},
        "propagatedRouteTables": {"labels": ["default"], "ids": [{"id": "/rt/default"}]}},
        "provisioningState": "Succeeded"}})j",
     {{200, {}, "{}"}}},
    {"hub_virtual_network_connections.begin_delete", "hub_virtual_network_connections", "begin_delete", "2021-02-01",
     R"j("resource_group_name": "rg", "virtual_hub_name": "hub-1", "connection_name": "conn 1")j", {{204, {}, ""}}},
    {"virtual_machines.begin_start", "virtual_machines", "begin_start", "2022-08-01",
     R"j("resource_group_name": "rg (prod)", "vm_name": "vm.één")j",
     {{202, {{"Azure-AsyncOperation", "https://arm.test/compute/op/1"}, {"Location", "https://arm.test/compute/loc/1"}}, ""},
      {200, {{"Retry-After", "4"}}, R"j({"status": "InProgress"})j"},
      {200, {}, R"j({"status": "Succeeded"})j"},
      {200, {}, ""}}},
    {"virtual_machines.begin_start answered at once", "virtual_machines", "begin_start", "2022-08-01",
     R"j("resource_group_name": "rg", "vm_name": "vm-1")j", {{200, {}, ""}}},
    {"virtual_machines.begin_start of a missing VM", "virtual_machines", "begin_start", "2022-08-01",
     R"j("resource_group_name": "rg", "vm_name": "gone")j",
     {{404, {}, R"j({"error": {"code": "ResourceNotFound", "message": "The Resource 'Microsoft.Compute/virtualMachines/gone' under resource group 'rg' was not found."}})j"}}},
    {"virtual_machines.begin_power_off", "virtual_machines", "begin_power_off", "2022-08-01",
     R"j("resource_group_name": "rg", "vm_name": "vm 1")j",
     {{202, {{"Location", "https://arm.test/compute/loc/2"}}, ""}, {202, {}, ""}, {200, {}, ""}}},
    {"virtual_machines.begin_power_off skipping the shutdown", "virtual_machines", "begin_power_off", "2022-08-01",
     R"j("resource_group_name": "rg", "vm_name": "vm-1", "skip_shutdown": true)j",
     {{202, {{"Azure-AsyncOperation", "https://arm.test/compute/op/3"}}, ""},
      {200, {}, R"j({"status": "Failed", "error": {"code": "OperationNotAllowed", "message": "The VM is being deallocated."}})j"}}},
    {"management_locks.list_at_resource_level", "management_locks", "list_at_resource_level", "2016-09-01",
     R"j("resource_group_name": "rg (prod)", "resource_provider_namespace": "Microsoft.Network",
        "parent_resource_path": "", "resource_type": "virtualNetworks", "resource_name": "vnet.één")j",
     {{200, {}, R"j({"value": [{"name": "lock", "properties": {"level": "CanNotDelete"}}]})j"}}},
    {"management_locks.delete_at_resource_level", "management_locks", "delete_at_resource_level", "2016-09-01",
     R"j("resource_group_name": "rg", "resource_provider_namespace": "Microsoft.Network", "parent_resource_path": "",
        "resource_type": "virtualNetworks", "resource_name": "v", "lock_name": "no delete")j",
     {{200, {}, ""}}},
    {"management_locks.create_or_update_at_resource_level", "management_locks", "create_or_update_at_resource_level",
     "2016-09-01",
     R"j("resource_group_name": "rg", "resource_provider_namespace": "Microsoft.Network", "parent_resource_path": "",
        "resource_type": "virtualNetworks", "resource_name": "v", "lock_name": "no delete",
        "parameters": {"id": "/locks/1", "name": "no delete", "properties": {"level": "CanNotDelete",
        "notes": "kept by kelvo", "owners": [{"applicationId": "app"}]}})j",
     {{201, {}, R"j({"name": "no delete", "properties": {"level": "CanNotDelete"}})j"}}},
    {"ResourceGraphClient.resources", "resource_graph", "resources", "2021-03-01",
     R"j("query": {"subscriptions": ["sub-1"], "query": "Resources | where type =~ 'microsoft.network/virtualnetworkgateways'",
        "options": {"result_format": "objectArray"}})j",
     {{200, {}, R"j({"totalRecords": 1, "count": 1, "resultTruncated": "false", "data": [{"name": "gw"}]})j"}}},
    {"ResourceGraphClient.resources without options", "resource_graph", "resources", "2021-03-01",
     R"j("query": {"subscriptions": ["sub-1"], "query": "Resources"})j",
     {{200, {}, R"j({"totalRecords": 0, "count": 0, "resultTruncated": "false", "data": []})j"}}},

    // ---- paging: the URL sequence
    {"paging follows nextLink", "virtual_networks", "list_all", "2021-02-01", "{}",
     {{200, {}, R"j({"value": [{"name": "a"}], "nextLink": "https://arm.test/subscriptions/sub-1/providers/Microsoft.Network/virtualNetworks?api-version=2021-02-01&$skipToken=abc%3D%3D"})j"},
      {200, {}, R"j({"value": [{"name": "b"}, {"name": "c"}], "nextLink": "https://arm.test/page/3?x=1"})j"},
      {200, {}, R"j({"value": [{"name": "d"}]})j"}}},

    // ---- long-running operations
    {"LRO 201 with Azure-AsyncOperation", "subnets", "begin_create_or_update", "2021-02-01",
     R"j("resource_group_name": "rg", "virtual_network_name": "v", "subnet_name": "s", "subnet_parameters": {"properties": {"addressPrefix": "10.0.0.0/24"}})j",
     {{201, {{"Azure-AsyncOperation", "https://arm.test/op/1?api-version=2021-02-01"}, {"Retry-After", "10"}},
       R"j({"name": "s", "properties": {"provisioningState": "Updating"}})j"},
      {200, {{"Retry-After", "2"}}, R"j({"status": "InProgress"})j"},
      {200, {}, R"j({"status": "Succeeded"})j"},
      {200, {}, R"j({"name": "s", "properties": {"addressPrefix": "10.0.0.0/24", "provisioningState": "Succeeded"}})j"}}},
    {"LRO 202 with Location", "subnets", "begin_delete", "2021-02-01",
     R"j("resource_group_name": "rg", "virtual_network_name": "v", "subnet_name": "s")j",
     {{202, {{"Location", "https://arm.test/loc/1"}}, ""},
      {202, {{"Location", "https://arm.test/loc/2"}, {"Retry-After", "5"}}, ""},
      {200, {}, ""}}},
    {"LRO provisioningState only", "subnets", "begin_create_or_update", "2021-02-01",
     R"j("resource_group_name": "rg", "virtual_network_name": "v", "subnet_name": "s", "subnet_parameters": {"properties": {"addressPrefix": "10.0.0.0/24"}})j",
     {{201, {}, R"j({"name": "s", "properties": {"provisioningState": "Creating"}})j"},
      {200, {}, R"j({"name": "s", "properties": {"provisioningState": "Updating"}})j"},
      {200, {}, R"j({"name": "s", "properties": {"provisioningState": "Succeeded"}})j"}}},
    {"LRO Failed with an error", "subnets", "begin_create_or_update", "2021-02-01",
     R"j("resource_group_name": "rg", "virtual_network_name": "v", "subnet_name": "s", "subnet_parameters": {"properties": {"addressPrefix": "10.0.0.0/24"}})j",
     {{201, {{"Azure-AsyncOperation", "https://arm.test/op/2"}}, "{}"},
      {200, {}, R"j({"status": "Failed", "error": {"code": "NetcfgInvalidSubnet", "message": "Subnet 's' is not valid.\nSecond line."}})j"}}},
    {"LRO Canceled", "subnets", "begin_delete", "2021-02-01",
     R"j("resource_group_name": "rg", "virtual_network_name": "v", "subnet_name": "s")j",
     {{202, {{"Azure-AsyncOperation", "https://arm.test/op/3"}, {"Location", "https://arm.test/loc/3"}}, ""},
      {200, {}, R"j({"status": "Canceled"})j"}}},
    {"LRO DELETE reads the Location at the end", "virtual_network_peerings", "begin_delete", "2021-02-01",
     R"j("resource_group_name": "rg", "virtual_network_name": "v", "virtual_network_peering_name": "p")j",
     {{202, {{"Azure-AsyncOperation", "https://arm.test/op/4"}, {"Location", "https://arm.test/loc/4"}}, ""},
      {200, {}, R"j({"status": "Succeeded"})j"},
      {204, {}, ""}}},

    // ---- errors
    {"error in an error member", "virtual_networks", "get", "2021-02-01", kVnetArgs,
     {{404, {}, R"j({"error": {"code": "ResourceNotFound", "message": "The Resource 'x' was not found.\nMore.", "target": "x"}})j"}}},
    {"error at top level", "virtual_networks", "get", "2021-02-01", kVnetArgs,
     {{400, {}, R"j({"code": "InvalidApiVersionParameter", "message": "The api-version '1' is invalid."})j"}}},
    {"error without a code", "virtual_networks", "get", "2021-02-01", kVnetArgs,
     {{409, {}, R"j({"error": {"message": "Another operation is in progress."}})j"}}},
    {"error body that is no JSON", "virtual_networks", "get", "2021-02-01", kVnetArgs,
     {{403, {{"Content-Type", "text/html"}}, "<html>Forbidden</html>"}}},
    {"error without a body", "route_tables", "get", "2021-02-01", R"j("resource_group_name": "rg", "route_table_name": "t")j",
     {{401, {}, ""}}},

    // ---- retries
    {"429 with Retry-After, then an answer", "virtual_networks", "get", "2021-02-01", kVnetArgs,
     {{429, {{"Retry-After", "7"}}, ""}, {429, {{"retry-after-ms", "1500"}}, ""}, {200, {}, R"j({"name": "v"})j"}}},
    {"429 until the retries run out", "virtual_networks", "get", "2021-02-01", kVnetArgs,
     {{429, {{"Retry-After", "3"}}, ""},
      {429, {{"Retry-After", "3"}}, ""},
      {429, {{"Retry-After", "3"}}, ""},
      {429, {{"Retry-After", "3"}}, R"j({"error": {"code": "TooManyRequests", "message": "slow down"}})j"},
      {200, {}, "{}"}}},
    {"503 backs off", "route_tables", "list_all", "2021-02-01", "{}",
     {{503, {}, ""}, {503, {}, ""}, {503, {}, ""}, {200, {}, R"j({"value": []})j"}}},
    {"POST 429 without Retry-After is final", "resource_graph", "resources", "2021-03-01",
     R"j("query": {"subscriptions": ["s"], "query": "Resources"})j", {{429, {}, ""}}},
};

// The kind is held by reference, so it must be an object that lives as long as the tests. Binding
// the reference does not read the object, which keeps this table independent of the order in which
// static objects in different source files are initialised.
struct ModelCase {
    const Kind& kind;
    const char* doc;
};

// Each document mixes members a caller would set with ones such as etag and provisioningState, at
// the top and in nested objects, so that a member dropped at one level but kept at another shows
// up. The expected output is not written here; it comes from the SDK at run time. The order fixes
// where each answer is found.
const std::vector<ModelCase> kSerializeCases{
    {kVirtualNetworkKind, R"j({"id": "/v", "name": "v", "type": "Microsoft.Network/virtualNetworks", "etag": "W/1",
        "location": "westeurope", "tags": {"env": "prod"}, "properties": {"addressSpace": {"addressPrefixes": ["10.0.0.0/16"]},
        "dhcpOptions": {"dnsServers": []}, "flowTimeoutInMinutes": 4, "enableDdosProtection": false,
        "resourceGuid": "g", "provisioningState": "Succeeded",
        "subnets": [{"id": "/v/subnets/a", "name": "a", "etag": "W/2", "properties": {"addressPrefix": "10.0.0.0/24",
            "routeTable": {"id": "/rt"}, "provisioningState": "Succeeded", "purpose": "x",
            "ipConfigurations": [{"id": "/nic/ip"}], "privateEndpointNetworkPolicies": "Enabled"}}],
        "virtualNetworkPeerings": [{"id": "/v/p", "name": "p", "etag": "W/3", "properties": {
            "allowVirtualNetworkAccess": true, "useRemoteGateways": false, "remoteVirtualNetwork": {"id": "/w"},
            "peeringState": "Connected", "provisioningState": "Succeeded", "resourceGuid": "h"}}]}})j"},
    {kSubnetKind, kRichSubnet},
    {kSubnetKind, R"j({"name": "s", "etag": "W/1", "type": "Microsoft.Network/virtualNetworks/subnets", "properties": {
        "addressPrefix": "10.0.0.0/24", "provisioningState": "Succeeded", "ipConfigurations": [{"id": "/ip"}],
        "networkSecurityGroup": {"id": "/nsg", "etag": "W/9", "properties": {"provisioningState": "Succeeded"}}}})j"},
    {kRouteTableKind, R"j({"id": "/rt", "name": "rt", "type": "Microsoft.Network/routeTables", "etag": "W/1",
        "location": "westeurope", "tags": {"vnet": "v"}, "properties": {"disableBgpRoutePropagation": false,
        "provisioningState": "Succeeded", "resourceGuid": "g", "subnets": [{"id": "/s"}],
        "routes": [{"id": "/rt/routes/r", "name": "r", "etag": "W/2", "properties": {"addressPrefix": "10.0.0.0/8",
            "nextHopType": "VnetLocal", "provisioningState": "Succeeded", "hasBgpOverride": false}}]}})j"},
    {kVirtualNetworkPeeringKind, R"j({"id": "/p", "name": "p", "etag": "W/1", "properties": {
        "allowVirtualNetworkAccess": true, "allowForwardedTraffic": false, "allowGatewayTransit": true,
        "useRemoteGateways": false, "remoteVirtualNetwork": {"id": "/w"},
        "remoteAddressSpace": {"addressPrefixes": ["10.9.0.0/16"]}, "peeringState": "Connected",
        "peeringSyncLevel": "FullyInSync", "provisioningState": "Succeeded", "resourceGuid": "g"}})j"},
    {kHubVirtualNetworkConnectionKind, R"j({"id": "/c", "name": "c", "etag": "W/1", "properties": {
        "remoteVirtualNetwork": {"id": "/v"}, "allowHubToRemoteVnetTransit": true,
        "allowRemoteVnetToUseHubVnetGateways": true, "enableInternetSecurity": false, "provisioningState": "Succeeded",
        "routingConfiguration": {"associatedRouteTable": {"id": "/rt"}, "propagatedRouteTables": {"labels": ["default"],
            "ids": [{"id": "/rt"}]}, "vnetRoutes": {"staticRoutes": [{"name": "r", "addressPrefixes": ["10.0.0.0/8"],
            "nextHopIpAddress": "10.1.0.4"}]}}}})j"},
    {kManagementLockKind, R"j({"id": "/l", "name": "l", "type": "Microsoft.Authorization/locks",
        "properties": {"level": "ReadOnly", "notes": "", "owners": [{"applicationId": "a"}]}})j"},
};

// Pointers, because a vector cannot hold references. Each entry becomes one request for the
// attribute map of that kind, and the order fixes its answer's index just as in the tables above.
const std::vector<const Kind*> kKinds{&kVirtualNetworkKind,         &kSubnetKind,
                                      &kRouteTableKind,             &kVirtualNetworkPeeringKind,
                                      &kHubVirtualNetworkConnectionKind, &kManagementLockKind};

// Raw, unescaped values. Both clients do their own escaping, and the test compares the fields
// after decoding.
struct TokenCase {
    const char* clientId;
    const char* secret;
};

// Client ids and secrets with the characters a form body must escape.
const std::vector<TokenCase> kTokenCases{
    {"11111111-2222-3333-4444-555555555555", "plain.Secret~1_-"},
    {"app 1", "s&cret=+/%é?"},
};

// Completes the bare member form: "a": 1 becomes {"a": 1}, while text that already starts with a
// brace is parsed as it is. The text must not be empty, since front() needs a first character; a
// call without arguments therefore writes {}. Both sides get their arguments through here, so they
// cannot drift apart.
base::Dict argsOf(const CallCase& c) {
    const std::string& text = c.args;
    return base::Dict::parse(text.front() == '{' ? text : "{" + text + "}");
}

// Builds the JSON form of the scripted answers for the Python side. Starting from an explicit
// array keeps an empty list as [] instead of null.
base::Dict answersOf(const CallCase& c) {
    base::Dict out = base::Dict::array();
    for (const auto& a : c.answers) {
        // An explicit object for the same reason: an answer without headers must reach the script
        // as {} and not as null.
        base::Dict headers = base::Dict::object();
        for (const auto& [k, v] : a.headers) headers[k] = v;
        out.push_back({{"status", a.status}, {"headers", headers}, {"body", a.body}});
    }
    return out;
}

// The SDK's lock client writes "resourcegroups" and an empty parent path as "//"; ARM takes
// both, and these are the only differences the comparison forgives.
std::string normalisedPath(std::string path) {
    for (std::size_t at; (at = path.find("//")) != std::string::npos;) path.erase(at, 1);
    // Runs after the slashes are collapsed, so the name is found even where it stood next to a
    // double slash. Only the first match is replaced; 16 is the length of "/resourcegroups/" with
    // both slashes.
    if (const auto at = path.find("/resourcegroups/"); at != std::string::npos) path.replace(at, 16, "/resourceGroups/");
    return path;
}

// A URL cut up for comparison. The multiset ignores the order of the parameters but still counts
// repeats, so a parameter sent twice does not equal one sent once. The pieces stay
// percent-encoded, so a difference in escaping is still a mismatch.
struct Split {
    std::string path;
    std::multiset<std::string> query;
};

// Separates the path, which is normalised, from the query, which is left exactly as sent. Without
// a question mark, q is npos, substr takes the whole URL as the path, and the query stays empty.
Split split(const std::string& url) {
    const auto q = url.find('?');
    Split s{normalisedPath(url.substr(0, q)), {}};
    if (q == std::string::npos) return s;
    std::string rest = url.substr(q + 1);
    // For a=1&b=2, of length 7, the passes take 0 to 3 and 4 to 7, then start is 8 and the loop
    // ends. The test is <= so that an empty last piece counts too: a URL ending in a bare question
    // mark yields one empty string and so differs from a URL without one.
    for (std::size_t start = 0; start <= rest.size();) {
        // find gives npos for the last piece; min turns that into the end of the text, which also
        // keeps end + 1 from wrapping round to 0 and looping for ever.
        const auto end = std::min(rest.find('&', start), rest.size());
        s.query.insert(rest.substr(start, end - start));
        start = end + 1;
    }
    return s;
}

// Writes all cases to one file and runs the script once, so Python and the SDK are loaded a single
// time for the whole suite. The script's output is parsed as one JSON document, which the tests
// index by the position of the case in the input.
base::Dict askSdk(const base::Dict& cases, const std::string& interpreter) {
    // The process id in the name keeps test processes running at the same time from overwriting or
    // removing each other's input.
    auto dir = fs::temp_directory_path() / ("kelvo-azure-oracle-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto input = dir / "cases.json";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the script opens it; a named stream would need closing first.
    std::ofstream(input) << cases.dump();
    auto script = fs::path(KELVO_TEST_FIXTURES) / ".." / "oracle" / "azure_oracle.py";
    auto out = testsupport::pythonOutput(script.string(), {input.string()}, interpreter);
    // Safe to remove only now: the script has finished and its output is already held in memory.
    fs::remove_all(dir);
    return base::Dict::parse(out);
}

// Asks the SDK everything once, before the first test, and lets the tests read the stored answers.
// With N calls, 7 serialize cases and 6 kinds, the answers lie at 0 to N-1, N to N+6, N+7 to N+12,
// and the token cases from N+13 on.
class AzureOracle : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto interpreter = testsupport::pythonImporting("azure.mgmt.network, azure.mgmt.compute");
        // Leaves answers_ null, which SetUp takes as the sign to skip. A machine without the SDK
        // thus reports skipped tests, not failed ones.
        if (interpreter.empty()) return;
        base::Dict cases = base::Dict::array();
        // The order of these four loops is a contract with the tests, which work out their offsets
        // from the sizes of the tables. A new group belongs at the end, or the offsets of the
        // groups after it must grow by its size.
        for (const auto& c : kCalls)
            cases.push_back({{"kind", "call"}, {"group", c.group}, {"operation", c.operation},
                             {"api_version", c.apiVersion}, {"args", argsOf(c)}, {"answers", answersOf(c)}});
        for (const auto& c : kSerializeCases)
            cases.push_back({{"kind", "serialize"}, {"kind_name", c.kind.name}, {"doc", base::Dict::parse(c.doc)}});
        for (const auto* kind : kKinds) cases.push_back({{"kind", "attributes"}, {"kind_name", kind->name}});
        // The tenant must be the one that TokenRequestCarriesWhatMsalSends gives our credential,
        // since the URLs of the two token requests are compared.
        for (const auto& c : kTokenCases)
            cases.push_back({{"kind", "token"}, {"authority", "https://login.test"}, {"tenant", "tenant-1"},
                             {"client_id", c.clientId}, {"secret", c.secret},
                             {"scope", "https://management.azure.com/.default"}});
        // Owned by the suite and freed in TearDownTestSuite. If askSdk throws, the pointer stays
        // null.
        answers_ = new base::Dict(askSdk(cases, interpreter));
    }
    // Deleting null is allowed, so this also works when no interpreter was found. Setting the
    // pointer back to null matters when the suite is run again in the same process: SetUp would
    // otherwise take a freed object for valid answers.
    static void TearDownTestSuite() {
        delete answers_;
        answers_ = nullptr;
    }
    // Runs before each test, and a skip here keeps the test body from running. That is why
    // answer() can use the pointer without checking it.
    void SetUp() override {
        if (!answers_) GTEST_SKIP() << "no python3 here imports azure.mgmt.network and azure.mgmt.compute (scripts/setup installs it)j";
    }
    // The index counts over all groups together, not within one, so every test but the first adds
    // the sizes of the tables before its own.
    static const base::Dict& answer(std::size_t i) { return answers_->at(i); }
    static inline base::Dict* answers_ = nullptr;
};

// Member order is no part of a JSON document's meaning.
nlohmann::json unordered(const base::Dict& d) { return nlohmann::json::parse(d.dump()); }

// Runs one call case through our client with the same answers.
base::Dict runOurs(const CallCase& c) {
    // A fresh transport for each case, so that answers left over from one case cannot serve the
    // next and the recorded requests belong to this case alone.
    auto transport = std::make_shared<testsupport::ScriptedTransport>();
    for (const auto& a : c.answers) transport->answer(a.status, a.body, a.headers);
    // Nothing below is handed this object, so it has to exist before the operation starts for its
    // list of sleeps to cover the waits between polls and retries.
    base::clock::FakeClock clock;
    // A token kept from an earlier case would change what this one does, so the cache is cleared
    // before the call, and again at the end so that nothing is left for the next test.
    resetTokenCacheForTest();
    base::Dict out = base::Dict::object();
    // Fills either result or error, never both. Only HttpResponseError counts as an outcome to
    // compare; any other exception leaves this function and fails the test.
    try {
        out["result"] = testsupport::runAzureOperation(testsupport::scriptedCredential(transport), "sub-1", c.group,
                                                      c.operation, argsOf(c));
    } catch (const HttpResponseError& e) {
        // These member names have to match the ones the script writes, since the whole object is
        // compared at once. An empty code becomes null, so that an error without a code is told
        // apart from one whose code is a string.
        out["error"] = {{"type", testsupport::sdkErrorType(e)},
                        {"status", e.status()},
                        {"code", e.code().empty() ? base::Dict() : base::Dict(e.code())},
                        {"message", e.message()},
                        {"text", e.what()}};
    }
    base::Dict requests = base::Dict::array();
    // Token requests are kept apart by the transport and do not appear here, so the count covers
    // the calls to ARM alone. An empty body is recorded as null; any other must be JSON, or the
    // parse throws.
    for (const auto& r : transport->armRequests())
        requests.push_back({{"method", r.method},
                            {"url", r.url},
                            {"content_type", testsupport::headerOf(r, "Content-Type")},
                            {"body", r.body.empty() ? base::Dict() : base::Dict::parse(r.body)}});
    out["requests"] = requests;
    out["sleeps"] = clock.sleeps();
    resetTokenCacheForTest();
    return out;
}

// Compares each case in full: the requests in order, the waits between them, and the result or
// error. The requests come first because a wrong one usually explains the differences that follow.
TEST_F(AzureOracle, CallsSendAndGiveWhatTheSdkDoes) {
    for (std::size_t i = 0; i < kCalls.size(); ++i) {
        const auto& c = kCalls[i];
        SCOPED_TRACE(c.name);
        const auto ours = runOurs(c);
        const auto& theirs = answer(i);
        // An ASSERT and not an EXPECT, because the loop below uses one index for both lists. It
        // ends the whole test, so after a mismatch in number the remaining cases are not run; the
        // dump shows both lists.
        ASSERT_EQ(ours["requests"].size(), theirs["requests"].size())
            << "ours:   " << ours["requests"].dump() << "\ntheirs: " << theirs["requests"].dump();
        for (std::size_t r = 0; r < ours["requests"].size(); ++r) {
            const auto& o = ours["requests"][r];
            const auto& t = theirs["requests"][r];
            SCOPED_TRACE("request " + std::to_string(r) + ": " + t["url"].get<std::string>());
            EXPECT_EQ(o["method"], t["method"]);
            // Comparing the URLs as whole strings would fail on parameter order and on the two
            // path differences that normalisedPath removes, so they are compared in parts.
            const auto os = split(o["url"]), ts = split(t["url"]);
            EXPECT_EQ(os.path, ts.path);
            EXPECT_EQ(os.query, ts.query);
            EXPECT_EQ(o["content_type"], t["content_type"]);
            EXPECT_EQ(unordered(o["body"]), unordered(t["body"])) << "ours:   " << o["body"].dump() << "\ntheirs: " << t["body"].dump();
        }
        // Compares the number, order and length of the waits, which catches a client that sends
        // the right requests but ignores a Retry-After header or backs off differently.
        EXPECT_EQ(ours["sleeps"], theirs["sleeps"]);
        // A missing member reads as null, so two failed calls agree here and are told apart by the
        // error line below. If only one side failed, its error meets a null there and the case
        // fails.
        EXPECT_EQ(unordered(ours.value("result", base::Dict())), unordered(theirs.value("result", base::Dict())));
        EXPECT_EQ(ours.value("error", base::Dict()), theirs.value("error", base::Dict()));
    }
}

// Builds our model from the full document and compares what it would send with what the SDK model
// sends for the same one. The answers start right after those of the calls, hence the offset.
TEST_F(AzureOracle, SerializeDropsWhatTheSdkModelDrops) {
    for (std::size_t i = 0; i < kSerializeCases.size(); ++i) {
        const auto& c = kSerializeCases[i];
        SCOPED_TRACE(c.kind.name);
        const Model ours(c.kind, base::Dict::parse(c.doc));
        EXPECT_EQ(unordered(ours.serialize()), unordered(answer(kCalls.size() + i)))
            << "ours:   " << ours.serialize().dump() << "\ntheirs: " << answer(kCalls.size() + i).dump();
    }
}

// Compares the whole map of each kind at once, so an attribute that is missing, extra or mapped to
// another path fails alike. The offset skips the calls and the serialize cases.
TEST_F(AzureOracle, AttributeNamesMapToTheSdkModelsPaths) {
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
        SCOPED_TRACE(kKinds[i]->name);
        base::Dict ours = base::Dict::object();
        for (const auto& [name, path] : kKinds[i]->attributes) ours[name] = path;
        EXPECT_EQ(unordered(ours), unordered(answer(kCalls.size() + kSerializeCases.size() + i)));
    }
}

// name=value pairs of a form body, decoded.
base::Dict formFields(const std::string& body) {
    base::Dict out = base::Dict::object();
    auto decode = [](std::string text) {
        // Pluses must become blanks before the percent decoding. For a+b%2Bc this gives "a b%2Bc"
        // and then "a b+c"; the other way round, the real plus from %2B would turn into a blank as
        // well.
        for (char& c : text)
            if (c == '+') c = ' ';
        return aws::wire::urlDecode(text);
    };
    // Walks the pieces between ampersands in the same way as split. An empty body still gives one
    // piece, so the result then holds an empty name with an empty value.
    for (std::size_t start = 0; start <= body.size();) {
        const auto end = std::min(body.find('&', start), body.size());
        const auto pair = body.substr(start, end - start);
        const auto eq = pair.find('=');
        // Only the first equals sign separates, so a value may contain more of them: x=a=b gives x
        // the value a=b. A piece without one becomes a name with an empty value, and a repeated
        // name keeps its last value.
        out[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
        start = end + 1;
    }
    return out;
}

// Compares the decoded fields rather than the raw body, so the order of the fields and the choice
// between + and %20 for a blank do not matter, while a value that was escaped wrongly still shows.
TEST_F(AzureOracle, TokenRequestCarriesWhatMsalSends) {
    // MSAL adds these for its own token cache and client capabilities; the grant needs neither.
    const std::set<std::string> msalExtras{"client_info", "claims"};
    for (std::size_t i = 0; i < kTokenCases.size(); ++i) {
        const auto& c = kTokenCases[i];
        SCOPED_TRACE(c.clientId);
        auto transport = std::make_shared<testsupport::ScriptedTransport>();
        // With a cached token, getToken might send no request at all, and there would be nothing
        // to compare.
        resetTokenCacheForTest();
        (void)ClientSecretCredential("tenant-1", c.clientId, c.secret, testsupport::testCloud(), transport).getToken();
        resetTokenCacheForTest();
        const auto& theirs = answer(kCalls.size() + kSerializeCases.size() + kKinds.size() + i);
        // at(0) throws when no token request was recorded, so a missing request fails the test
        // instead of reading past the end.
        const auto ours = transport->tokenRequests().at(0);
        EXPECT_EQ(ours.url, theirs["url"]);
        base::Dict expected = base::Dict::object();
        // The extras are taken out of the SDK's form only. If our client began to send one of
        // them, it would appear as an unexpected field and fail the comparison.
        for (const auto& [name, value] : theirs["form"].items())
            if (!msalExtras.count(name)) expected[name] = value;
        EXPECT_EQ(unordered(formFields(ours.body)), unordered(expected));
    }
}

}  // namespace
}  // namespace cloud::azure
