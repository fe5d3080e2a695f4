// The fake Azure through our own client over real HTTPS: each case guards a behaviour the
// Azure commands' tests rely on (a fake that let it pass would hide a fault in the caller).
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "cloud/azure/compute.hpp"
#include "cloud/azure/errors.hpp"
#include "cloud/azure/locks.hpp"
#include "cloud/azure/network.hpp"
#include "cloud/azure/resourcegraph.hpp"
#include "fakes/azure/fake_azure.hpp"
#include "support/azure_operations.hpp"
#include "support/loopback_server.hpp"

namespace fakes::azure {
namespace {

using base::Dict;
using namespace cloud::azure;

// Drives a fake Azure login service and Resource Manager over HTTPS and pins down its answers:
// tokens, paging, long-running operations, refusals, scripted faults, peerings, locks and timed
// deletes. Tests seed or script the fake through world(), act through the typed clients, the
// operation runner, ArmClient or a bare HTTPS client, and then check the reply, the stored world
// and the request log. The fake and the client's token cache outlive a single test, so SetUp has
// to reset both first. The subscription here is the one the main app may use.
constexpr const char* kSub = "00000000-0000-0000-0000-0000000000a1";
// The main app has no grant on this subscription, which is what makes a request to it come back as
// 403.
constexpr const char* kOtherSub = "00000000-0000-0000-0000-0000000000b2";
constexpr const char* kTenant = "11111111-0000-0000-0000-000000000001";

std::string rgId(const std::string& sub = kSub) { return "/subscriptions/" + sub + "/resourceGroups/rg-1"; }
// Builds the full id of a network resource in rg-1, a group that SetUp creates in both
// subscriptions. The same string serves as a seed key, a reference in a body and a request path.
std::string net(const std::string& rest, const std::string& sub = kSub) {
    return rgId(sub) + "/providers/Microsoft.Network/" + rest;
}

// A VNet body with one address prefix. Leaving out subnets sends an empty list, and a VNet write
// takes that as "no subnets": on a VNet that has some, it asks for their removal.
Dict vnetBody(const std::string& prefix, Dict subnets = Dict::array()) {
    return {{"location", "westeurope"},
            {"properties", {{"addressSpace", {{"addressPrefixes", {prefix}}}}, {"subnets", subnets}}}};
}

// Gives each test the same small world: vnet-a with the subnets front and GatewaySubnet, an empty
// vnet-b, the route table rt-1 that nothing uses yet, and nsg-1 attached to front. Tests with a
// table of cases call SetUp() again for a fresh world per case, so it must stay safe to repeat
// within one test.
class FakeAzureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fake_ = new FakeAzure(); }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
    }

    void SetUp() override {
        // A token cached before the reset belongs to an app that the reset removes, so the cache
        // goes too.
        resetTokenCacheForTest();
        fake_->reset();
        // A tiny page makes short listings span pages: five VNets need three requests.
        fake_->setPageSize(2);
        ArmWorld& w = fake_->world();
        w.addTenant(kTenant);
        // The app is granted kSub alone; the tests for forbidden access depend on that.
        app_ = w.addApp(kTenant, "app-1", {kSub});
        other_ = w.addApp(kTenant, "app-2", {kOtherSub});
        w.addResourceGroup(kSub, "rg-1");
        w.addResourceGroup(kOtherSub, "rg-1");
        w.seed(net("routeTables/rt-1"), {{"location", "westeurope"}, {"properties", Dict::object()}});
        w.seed(net("networkSecurityGroups/nsg-1"), {{"location", "westeurope"}, {"properties", Dict::object()}});
        // Subnet order matters: several tests take the first listed subnet and expect it to be
        // front.
        w.seed(net("virtualNetworks/vnet-a"),
               vnetBody("10.0.0.0/16",
                        {{{"name", "front"},
                          {"properties",
                           {{"addressPrefix", "10.0.1.0/24"},
                            {"networkSecurityGroup", {{"id", net("networkSecurityGroups/nsg-1")}}},
                            {"serviceEndpoints", {{{"service", "Microsoft.Storage"}}}}}}},
                         {{"name", "GatewaySubnet"}, {"properties", {{"addressPrefix", "10.0.255.0/27"}}}}}));
        w.seed(net("virtualNetworks/vnet-b"), vnetBody("10.1.0.0/16"));
        // Request counts in a test start from zero.
        fake_->clearRequests();
    }
    void TearDown() override { resetTokenCacheForTest(); }

    Cloud cloud() const {
        return {"public", fake_->url(), fake_->url(), "https://management.azure.com/.default", fake_->caBundle()};
    }
    ClientSecretCredential credential(const App& app) const {
        return ClientSecretCredential(app.tenant, app.clientId, app.secret, cloud());
    }
    NetworkManagementClient network(const std::string& sub = kSub) const { return {credential(app_), sub}; }
    // Runs an operation chosen by group and method name with its arguments as a Dict, so that
    // tables of cases can hold calls as data. It uses the main app's credential whichever
    // subscription is passed.
    Dict run(const std::string& group, const std::string& operation, const Dict& args,
             const std::string& sub = kSub) const {
        return testsupport::runAzureOperation(credential(app_), sub, group, operation, args);
    }
    // The error code an operation fails with; "" when it succeeds.
    std::string failure(const std::string& group, const std::string& operation, const Dict& args) const {
        // Service refusals become a code. Other exceptions pass through and fail the test, so a
        // broken connection is not mistaken for a refusal.
        try {
            run(group, operation, args);
        } catch (const HttpResponseError& e) {
            return e.code();
        }
        return "";
    }
    // Counts logged requests by method and by a plain substring of the path, not a pattern. A
    // short part therefore also matches child resources: "virtualNetworks/vnet-a" would count
    // requests for its subnets as well.
    std::size_t count(const std::string& method, const std::string& pathPart) const {
        std::size_t n = 0;
        for (const auto& r : fake_->requests()) {
            if (r.method == method && r.path.find(pathPart) != std::string::npos) ++n;
        }
        return n;
    }
    // Puts a gateway straight into the world, linked to its VNet through the GatewaySubnet id in
    // its IP configuration. Seeding in this way works even for vnet-b, which has no such subnet.
    void gatewayIn(const std::string& vnet, const std::string& type) const {
        fake_->world().seed(net("virtualNetworkGateways/gw-" + vnet),
                            {{"location", "westeurope"},
                             {"properties",
                              {{"gatewayType", type},
                               {"ipConfigurations",
                                {{{"name", "default"},
                                  {"properties",
                                   {{"subnet", {{"id", net("virtualNetworks/" + vnet + "/subnets/GatewaySubnet")}}}}}}}}}}});
    }
    // Arguments for a peering write. The members in extra are merged last, so they can add to the
    // two default properties or replace them.
    Dict peeringArgs(const std::string& vnet, const std::string& name, const std::string& remote,
                     Dict extra = Dict::object()) const {
        Dict properties = {{"remoteVirtualNetwork", {{"id", net("virtualNetworks/" + remote)}}},
                           {"allowVirtualNetworkAccess", true}};
        properties.update(extra);
        return {{"resource_group_name", "rg-1"},
                {"virtual_network_name", vnet},
                {"virtual_network_peering_name", name},
                {"virtual_network_peering_parameters", {{"properties", properties}}}};
    }

    static Dict vnetArgs(const std::string& vnet, const Dict& body) {
        return {{"resource_group_name", "rg-1"}, {"virtual_network_name", vnet}, {"parameters", body}};
    }
    // A subnet of vnet-a (10.0.0.0/16, with front 10.0.1.0/24).
    static Dict subnetArgs(const std::string& name, const std::string& prefix) {
        return {{"resource_group_name", "rg-1"},
                {"virtual_network_name", "vnet-a"},
                {"subnet_name", name},
                {"subnet_parameters", {{"properties", {{"addressPrefix", prefix}}}}}};
    }

    static FakeAzure* fake_;
    App app_, other_;
};

FakeAzure* FakeAzureTest::fake_ = nullptr;

// A login failure must start with the OAuth error name followed by the AADSTS code, since callers
// tell the causes apart by that text.
TEST_F(FakeAzureTest, LoginRefusalsComeInTheLoginServicesShape) {
    struct Case {
        const char* name;
        std::string tenant, clientId, secret;
        const char* expected;
    };
    // Each case spoils one of tenant, client id and secret and keeps the other two valid, so the
    // code can have but one cause.
    for (const Case& c : std::vector<Case>{
             {"wrong secret", kTenant, app_.clientId, "not-the-secret", "invalid_client: AADSTS7000215"},
             {"unknown app", kTenant, "22222222-0000-0000-0000-000000000009", app_.secret, "unauthorized_client: AADSTS700016"},
             {"unknown tenant", "33333333-0000-0000-0000-000000000003", app_.clientId, app_.secret,
              "invalid_request: AADSTS90002"},
         }) {
        SCOPED_TRACE(c.name);
        // Without this a token from an earlier login could be served from the cache and the login
        // service not be asked.
        resetTokenCacheForTest();
        try {
            ClientSecretCredential(c.tenant, c.clientId, c.secret, cloud()).getToken();
            // Reaching this line means a token was issued; without it a fake that accepts
            // everything would pass.
            ADD_FAILURE() << "no refusal";
        } catch (const ClientAuthenticationError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.expected, 0), 0u) << e.what();
        }
    }
    // The secret never reaches the request log.
    for (const auto& r : fake_->requests()) EXPECT_EQ(r.body.find(app_.secret), std::string::npos);
}

TEST_F(FakeAzureTest, TokenRequestsWithTheLibrariesExtraFieldsAreAnswered) {
    httplib::SSLClient client("127.0.0.1", fake_->port());
    client.set_ca_cert_path(fake_->caBundle().c_str());
    // Posts the form by hand to include client_info and claims, which must not upset the fake. The
    // secret is percent-encoded because a raw '&', '=' or '+' in it would change how the form is
    // split or read.
    const auto res = client.Post("/" + std::string(kTenant) + "/oauth2/v2.0/token",
                                 "grant_type=client_credentials&client_id=" + app_.clientId +
                                     "&client_secret=" + httplib::detail::encode_query_param(app_.secret) +
                                     "&scope=https%3A%2F%2Fmanagement.azure.com%2F.default&client_info=1&claims=%7B%7D",
                                 "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    const auto configuration = client.Get("/" + std::string(kTenant) + "/v2.0/.well-known/openid-configuration");
    ASSERT_TRUE(configuration);
    // The discovery document has to point back at the fake, or a library that follows it would
    // leave the test's server.
    EXPECT_EQ(Dict::parse(configuration->body)["token_endpoint"],
              fake_->url() + "/" + kTenant + "/oauth2/v2.0/token");
}

// The first cases use a bare HTTPS client, because the library's client would attach a valid token
// of its own. A missing token and an unknown one both give 401 but differ in their code.
TEST_F(FakeAzureTest, BearerTokensAreChecked) {
    httplib::SSLClient client("127.0.0.1", fake_->port());
    client.set_ca_cert_path(fake_->caBundle().c_str());
    const std::string path = net("virtualNetworks/vnet-a") + "?api-version=2021-02-01";
    struct Case {
        const char* name;
        httplib::Headers headers;
        const char* code;
    };
    for (const Case& c : std::vector<Case>{
             {"missing", {}, "AuthenticationFailed"},
             {"made up", {{"Authorization", "Bearer not-a-token"}}, "InvalidAuthenticationToken"},
         }) {
        SCOPED_TRACE(c.name);
        const auto res = client.Get(path, c.headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401);
        EXPECT_EQ(Dict::parse(res->body)["error"]["code"], c.code);
    }
    // A cached token that lapsed on the server's side.
    EXPECT_TRUE(network().virtual_networks().get("rg-1", "vnet-a").name());
    fake_->expireTokens();
    EXPECT_EQ(failure("virtual_networks", "get", {{"resource_group_name", "rg-1"}, {"virtual_network_name", "vnet-a"}}),
              "ExpiredAuthenticationToken");
}

TEST_F(FakeAzureTest, ListingsPageThroughNextLink) {
    // With vnet-a and vnet-b from SetUp this makes five. They may share a prefix, as overlap is
    // checked within a VNet and not between VNets.
    for (const char* name : {"vnet-c", "vnet-d", "vnet-e"}) fake_->world().seed(net(std::string("virtualNetworks/") + name), vnetBody("10.9.0.0/16"));
    std::vector<std::string> names;
    for (const auto& v : network().virtual_networks().list_all().all()) names.push_back(*v.name());
    EXPECT_EQ(names, (std::vector<std::string>{"vnet-a", "vnet-b", "vnet-c", "vnet-d", "vnet-e"}));
    // Pages of two, two and one: three GETs.
    EXPECT_EQ(count("GET", "/providers/Microsoft.Network/virtualNetworks"), 3u);
    // Stopping at the first element reads one page.
    fake_->clearRequests();
    // first() must not fetch further pages once it has an element.
    EXPECT_EQ(network().virtual_networks().list_all().first()->name(), "vnet-a");
    EXPECT_EQ(count("GET", "/providers/Microsoft.Network/virtualNetworks"), 1u);
}

TEST_F(FakeAzureTest, ASubnetWriteIsAwaitedThroughItsOperation) {
    // Starts from the subnet as read and changes one member, because a write replaces the whole
    // subnet and would drop what it leaves out.
    Subnet subnet = network().subnets().list("rg-1", "vnet-a").first().value();
    subnet.set_route_table(net("routeTables/rt-1"));
    // The script matches a PUT whose path ends in subnets/front. The leading 2 asks for two
    // unfinished polls before the one that reports success, which gives the three GETs counted
    // below.
    fake_->world().scriptOutcome("PUT", "subnets/front$", {2, false, "", "", false});
    const Subnet after = network().subnets().begin_create_or_update("rg-1", "vnet-a", "front", subnet).result();
    EXPECT_EQ(after.route_table_id(), net("routeTables/rt-1"));
    EXPECT_EQ(after.get("provisioning_state"), Dict("Succeeded"));
    EXPECT_EQ(count("GET", "/locations/westeurope/operations/"), 3u);
    // The route table shows the subnet it now serves.
    const RouteTable table = network().route_tables().get("rg-1", "rt-1");
    // The link is kept from both sides: writing the reference on the subnet makes it appear in the
    // route table's own list.
    EXPECT_EQ(table.document()["properties"]["subnets"], Dict::array({{{"id", net("virtualNetworks/vnet-a/subnets/front")}}}));
}

// Covers an operation that fails after its request was accepted, and one that can be followed by
// the Location address alone. Both are set by scripts that apply to the next matching request.
TEST_F(FakeAzureTest, OperationOutcomesAreScripted) {
    const Dict rtArgs = {{"resource_group_name", "rg-1"},
                         {"route_table_name", "rt-1"},
                         {"parameters", {{"location", "westeurope"}, {"properties", {{"disableBgpRoutePropagation", true}}}}}};
    fake_->world().scriptOutcome("PUT", "routeTables/rt-1$", {0, false, "InternalServerError", "it broke", false});
    EXPECT_EQ(failure("route_tables", "begin_create_or_update", rtArgs), "InternalServerError");
    // A failed operation leaves its trace: the route table is still there, but its provisioning
    // state reads Failed.
    EXPECT_EQ(network().route_tables().get("rg-1", "rt-1").get("provisioning_state"), Dict("Failed"));

    // A delete polled through Location alone.
    fake_->world().scriptOutcome("DELETE", "routeTables/rt-1$", {1, false, "", "", true});
    // Drops the requests of the first half, so that the two counts below cover the delete alone.
    fake_->clearRequests();
    run("route_tables", "begin_delete", {{"resource_group_name", "rg-1"}, {"route_table_name", "rt-1"}});
    // One unfinished answer and one final answer make two polls. The zero in the next check shows
    // that the client did not fall back on the operations address.
    EXPECT_EQ(count("GET", "/operationResults/"), 2u);
    EXPECT_EQ(count("GET", "/locations/westeurope/operations/"), 0u);
    EXPECT_THROW(network().route_tables().get("rg-1", "rt-1"), ResourceNotFoundError);
}

// Power actions are POSTs that answer at once and finish later. The power state passes through
// "stopping" while the operation runs and settles when it ends; a failed action leaves the earlier
// state. The table after that covers actions refused at the request itself.
TEST_F(FakeAzureTest, VirtualMachineActionsRunAsOperationsAndMoveThePowerState) {
    const std::string vm = rgId() + "/providers/Microsoft.Compute/virtualMachines/vm-1";
    fake_->world().seed(vm, {{"location", "westeurope"}, {"properties", {{"hardwareProfile", {{"vmSize", "Standard_B1s"}}}}}});
    // A VM seeded without a power state counts as running, so the power-off below has something to
    // do.
    EXPECT_EQ(fake_->world().powerState(vm), "running");
    const ComputeManagementClient compute(credential(app_), kSub);

    fake_->world().scriptOutcome("POST", "virtualMachines/vm-1$", {2, false, "", "", false});
    auto powerOff = compute.virtual_machines().begin_power_off("rg-1", "vm-1");
    // begin_power_off has returned but nobody has polled yet, so the VM is caught between the two
    // states.
    EXPECT_EQ(fake_->world().powerState(vm), "stopping");
    powerOff.result();
    EXPECT_EQ(fake_->world().powerState(vm), "stopped");
    // Two unfinished polls and the final one, then one GET on operationResults to fetch the
    // outcome.
    EXPECT_EQ(count("GET", "/providers/Microsoft.Compute/locations/westeurope/operations/"), 3u);
    EXPECT_EQ(count("GET", "/providers/Microsoft.Compute/locations/westeurope/operationResults/"), 1u);

    // A start that fails leaves the VM as it was.
    fake_->world().scriptOutcome("POST", "virtualMachines/vm-1$", {0, false, "AllocationFailed", "no capacity", false});
    try {
        compute.virtual_machines().begin_start("rg-1", "vm-1").result();
        ADD_FAILURE() << "the start did not fail";
    } catch (const HttpResponseError& e) {
        EXPECT_EQ(e.code(), "AllocationFailed");
    }
    EXPECT_EQ(fake_->world().powerState(vm), "stopped");
    // The failure script served one request and is spent, so the same call now succeeds.
    compute.virtual_machines().begin_start("rg-1", "vm-1").result();
    EXPECT_EQ(fake_->world().powerState(vm), "running");

    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::string path;
        const char* version;
        long status;
        const char* code;
    };
    // Each request is a POST with one obstacle: a lock, a running operation, an unknown action, a
    // wrong API version or a missing VM. The expected status separates conflicts (409) from a
    // malformed request (400), an unsupported action (405) and an absent target (404).
    for (const Case& c : std::vector<Case>{
             {"action on a ReadOnly VM",
              [&] { fake_->world().seed(vm + "/providers/Microsoft.Authorization/locks/ro", {{"properties", {{"level", "ReadOnly"}}}}); },
              vm + "/start", "2022-08-01", 409, "ScopeLocked"},
             {"action while another runs",
              [&] {
                  // The true in second place keeps the power-off from finishing. Its poller is
                  // thrown away, so the operation is still open when the start arrives.
                  fake_->world().scriptOutcome("POST", "virtualMachines/vm-1$", {0, true, "", "", false});
                  (void)ComputeManagementClient(credential(app_), kSub).virtual_machines().begin_power_off("rg-1", "vm-1");
              },
              vm + "/start", "2022-08-01", 409, "AnotherOperationInProgress"},
             {"action the type lacks", [] {}, vm + "/explode", "2022-08-01", 405, "MethodNotAllowed"},
             {"action at the network version", [] {}, vm + "/start", "2021-02-01", 400, "InvalidApiVersionParameter"},
             {"missing VM", [] {}, rgId() + "/providers/Microsoft.Compute/virtualMachines/vm-9/start", "2022-08-01", 404,
              "ResourceNotFound"},
         }) {
        SCOPED_TRACE(c.name);
        // Resetting drops the VM as well, so it is seeded again. The case's own setUp comes last,
        // because its lock or operation is attached to that VM.
        SetUp();
        fake_->world().seed(vm, {{"location", "westeurope"}, {"properties", {{"hardwareProfile", {{"vmSize", "Standard_B1s"}}}}}});
        c.setUp();
        // ArmClient hands back the raw exchange and does not throw on a refusal, so both status
        // and code can be checked.
        const Exchange e = ArmClient(credential(app_)).send("POST", c.path, c.version);
        EXPECT_EQ(e.response.status, c.status);
        EXPECT_EQ(e.json()["error"]["code"], c.code);
    }
}

// A table of requests that must fail, each with the exact error code. A case has a setUp that
// creates the obstacle and an operation run through failure(), which yields "" if the fake wrongly
// accepts it, and so a mismatch.
TEST_F(FakeAzureTest, TheFakeRefusesWhatAzureRefuses) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        const char* group;
        const char* operation;
        Dict args;
        const char* code;
    };
    // A valid body on its own, so that in the lock and running-operation cases the refusal comes
    // from the obstacle and not from the body.
    const Dict frontWithoutNsg = {{"resource_group_name", "rg-1"},
                                  {"virtual_network_name", "vnet-a"},
                                  {"subnet_name", "front"},
                                  {"subnet_parameters", {{"properties", {{"addressPrefix", "10.0.1.0/24"}}}}}};
    // Locks are seeded after whatever the case needs to write, since a ReadOnly lock would stop
    // those writes too.
    const auto lockVnet = [this](const std::string& level) {
        fake_->world().seed(net("virtualNetworks/vnet-a/providers/Microsoft.Authorization/locks/keep"),
                            {{"properties", {{"level", level}}}});
    };
    const auto peered = [this] {
        run("virtual_network_peerings", "begin_create_or_update", peeringArgs("vnet-a", "a-to-b", "vnet-b"));
    };
    for (const Case& c : std::vector<Case>{
             {"peering delete on a CanNotDelete VNet", [&] { peered(); lockVnet("CanNotDelete"); },
              "virtual_network_peerings", "begin_delete",
              {{"resource_group_name", "rg-1"}, {"virtual_network_name", "vnet-a"}, {"virtual_network_peering_name", "a-to-b"}},
              "ScopeLocked"},
             {"subnet write on a ReadOnly VNet", [&] { lockVnet("ReadOnly"); }, "subnets", "begin_create_or_update",
              frontWithoutNsg, "ScopeLocked"},
             {"write while an operation runs",
              [&] {
                  // This write is held open and its poller dropped, so the case's own write to the
                  // same subnet finds an operation in progress.
                  fake_->world().scriptOutcome("PUT", "subnets/front$", {0, true, "", "", false});
                  Subnet s = network().subnets().list("rg-1", "vnet-a").first().value();
                  (void)network().subnets().begin_create_or_update("rg-1", "vnet-a", "front", s);
              },
              "subnets", "begin_create_or_update", frontWithoutNsg, "AnotherOperationInProgress"},
             {"useRemoteGateways without a remote gateway", [] {}, "virtual_network_peerings", "begin_create_or_update",
              peeringArgs("vnet-a", "a-to-b", "vnet-b", {{"useRemoteGateways", true}}), "RemoteVnetHasNoGateways"},
             {"snake_case member", [] {}, "subnets", "begin_create_or_update",
              {{"resource_group_name", "rg-1"},
               {"virtual_network_name", "vnet-a"},
               {"subnet_name", "x"},
               {"subnet_parameters", {{"properties", {{"address_prefix", "10.0.7.0/24"}}}}}},
              "InvalidRequestFormat"},
             {"missing required member", [] {}, "route_tables", "begin_create_or_update",
              {{"resource_group_name", "rg-1"}, {"route_table_name", "rt-2"}, {"parameters", {{"properties", Dict::object()}}}},
              "MissingRequiredProperty"},
             {"reference that does not resolve", [] {}, "subnets", "begin_create_or_update",
              {{"resource_group_name", "rg-1"},
               {"virtual_network_name", "vnet-a"},
               {"subnet_name", "x"},
               {"subnet_parameters",
                {{"properties", {{"addressPrefix", "10.0.7.0/24"}, {"routeTable", {{"id", net("routeTables/nope")}}}}}}}},
              "InvalidResourceReference"},
             {"delete of a subnet a NIC sits in",
              [&] { fake_->world().attachNic(net("virtualNetworks/vnet-a/subnets/front"), "nic-1"); }, "subnets",
              "begin_delete", {{"resource_group_name", "rg-1"}, {"virtual_network_name", "vnet-a"}, {"subnet_name", "front"}},
              "InUseSubnetCannotBeDeleted"},
             {"delete of a route table in use",
              [&] {
                  Subnet s = network().subnets().list("rg-1", "vnet-a").first().value();
                  s.set_route_table(net("routeTables/rt-1"));
                  // The wait makes sure that the subnet really uses rt-1 by the time the delete is
                  // tried.
                  network().subnets().begin_create_or_update("rg-1", "vnet-a", "front", s).result();
              },
              "route_tables", "begin_delete", {{"resource_group_name", "rg-1"}, {"route_table_name", "rt-1"}},
              "InUseRouteTableCannotBeDeleted"},
             {"missing resource", [] {}, "virtual_networks", "get",
              {{"resource_group_name", "rg-1"}, {"virtual_network_name", "nope"}}, "ResourceNotFound"},
             {"missing resource group", [] {}, "virtual_networks", "get",
              {{"resource_group_name", "rg-9"}, {"virtual_network_name", "vnet-a"}}, "ResourceGroupNotFound"},
             {"VNet prefix that is no CIDR", [] {}, "virtual_networks", "begin_create_or_update",
              vnetArgs("vnet-c", vnetBody("banana")), "InvalidAddressPrefixFormat"},
             {"VNet prefix that is a bare address", [] {}, "virtual_networks", "begin_create_or_update",
              vnetArgs("vnet-c", vnetBody("10.5.0.0")), "InvalidAddressPrefixFormat"},
             {"VNet prefix with host bits", [] {}, "virtual_networks", "begin_create_or_update",
              vnetArgs("vnet-c", vnetBody("10.5.0.1/16")), "InvalidCIDRNotation"},
             {"overlapping VNet prefixes", [] {}, "virtual_networks", "begin_create_or_update",
              vnetArgs("vnet-c", {{"location", "westeurope"},
                                  {"properties", {{"addressSpace", {{"addressPrefixes", {"10.5.0.0/16", "10.5.9.0/24"}}}}}}}),
              "VnetAddressSpacesOverlap"},
             {"VNet prefix taken from under its subnets", [] {}, "virtual_networks", "begin_create_or_update",
              vnetArgs("vnet-a", vnetBody("10.3.0.0/16", {{{"name", "GatewaySubnet"},
                                                          {"properties", {{"addressPrefix", "10.0.255.0/27"}}}}})),
              "NetcfgInvalidSubnet"},
             {"subnet outside its VNet", [] {}, "subnets", "begin_create_or_update", subnetArgs("x", "10.9.0.0/24"),
              "NetcfgInvalidSubnet"},
             {"subnet prefix that is no CIDR", [] {}, "subnets", "begin_create_or_update", subnetArgs("x", "banana"),
              "InvalidAddressPrefixFormat"},
             {"subnet overlapping another", [] {}, "subnets", "begin_create_or_update", subnetArgs("x", "10.0.1.128/25"),
              "NetcfgSubnetRangesOverlap"},
         }) {
        SCOPED_TRACE(c.name);
        // Every case starts from a new world; a lock or an open operation left by the one before
        // would otherwise decide its result.
        SetUp();
        c.setUp();
        EXPECT_EQ(failure(c.group, c.operation, c.args), c.code);
    }
    // What the address checks take: a subnet beside the others, a VNet prefix added, one
    // dropped that no subnet uses.
    SetUp();
    EXPECT_EQ(failure("subnets", "begin_create_or_update", subnetArgs("x", "10.0.2.0/24")), "");
    EXPECT_EQ(failure("virtual_networks", "begin_create_or_update",
                      vnetArgs("vnet-b", {{"location", "westeurope"},
                                          {"properties", {{"addressSpace", {{"addressPrefixes", {"10.1.0.0/16", "10.2.0.0/16"}}}}}}})),
              "");
    EXPECT_EQ(failure("virtual_networks", "begin_create_or_update", vnetArgs("vnet-b", vnetBody("10.2.0.0/16"))), "");
}

// A NIC holds its subnet and its NSG in use until it goes: a caller that deletes or drops a
// subnet with machines in it is refused, as on Azure.
TEST_F(FakeAzureTest, NetworkInterfacesHoldTheirSubnetsInUse) {
    ArmClient client(credential(app_));
    const std::string front = net("virtualNetworks/vnet-a/subnets/front");
    // Reads through raw JSON, so the checks see the members exactly as the service sends them.
    const auto get = [&](const std::string& path) { return client.send("GET", path, "2021-02-01").json(); };
    fake_->world().seed(net("networkSecurityGroups/nsg-2"), {{"location", "westeurope"}, {"properties", Dict::object()}});
    // A NIC body with nsg-2 and one IP configuration in the given subnet. The configuration
    // carries no id; the fake has to supply it.
    const auto nicIn = [&](const std::string& subnet) {
        return Dict{{"location", "westeurope"},
                    {"properties",
                     {{"networkSecurityGroup", {{"id", net("networkSecurityGroups/nsg-2")}}},
                      {"ipConfigurations", {{{"name", "ipconfig1"}, {"properties", {{"subnet", {{"id", subnet}}}}}}}}}}};
    };
    // 201 marks a resource that did not exist before; writing over an existing one gives 200, as a
    // later test shows.
    EXPECT_EQ(client.send("PUT", net("networkInterfaces/nic-1"), "2021-02-01", nicIn(front)).response.status, 201);
    // These raw sends do not follow the operation they start, so settle() is called before the
    // result is read.
    fake_->world().settle();
    // The subnet lists the NIC's IP configuration, while the NSG lists the NIC itself; the two
    // back references have different depths.
    EXPECT_EQ(get(front)["properties"]["ipConfigurations"],
              Dict::array({{{"id", net("networkInterfaces/nic-1/ipConfigurations/ipconfig1")}}}));
    EXPECT_EQ(get(net("networkSecurityGroups/nsg-2"))["properties"]["networkInterfaces"],
              Dict::array({{{"id", net("networkInterfaces/nic-1")}}}));
    EXPECT_EQ(get(net("networkInterfaces/nic-1"))["properties"]["ipConfigurations"][0]["id"],
              net("networkInterfaces/nic-1/ipConfigurations/ipconfig1"));

    struct Refusal {
        const char* name;
        std::string method, path;
        std::optional<Dict> body;
        const char* code;
    };
    // Writes vnet-a with GatewaySubnet and without front. A VNet write carries the full list of
    // subnets, so this amounts to deleting front.
    const Dict vnetWithoutFront =
        vnetBody("10.0.0.0/16", {{{"name", "GatewaySubnet"}, {"properties", {{"addressPrefix", "10.0.255.0/27"}}}}});
    // The first four cases are blocked by nic-1, directly or through its subnet. The last two are
    // NIC bodies refused for their content: an unknown subnet, and no IP configurations. A case
    // without a body passes nullopt.
    for (const Refusal& c : std::vector<Refusal>{
             {"subnet delete", "DELETE", front, std::nullopt, "InUseSubnetCannotBeDeleted"},
             {"VNet written without the subnet", "PUT", net("virtualNetworks/vnet-a"), vnetWithoutFront,
              "InUseSubnetCannotBeDeleted"},
             {"VNet delete", "DELETE", net("virtualNetworks/vnet-a"), std::nullopt, "InUseSubnetCannotBeDeleted"},
             {"NSG delete", "DELETE", net("networkSecurityGroups/nsg-2"), std::nullopt,
              "InUseNetworkSecurityGroupCannotBeDeleted"},
             {"NIC in a subnet that is not there", "PUT", net("networkInterfaces/nic-2"),
              nicIn(net("virtualNetworks/vnet-a/subnets/nope")), "InvalidResourceReference"},
             {"NIC without IP configurations", "PUT", net("networkInterfaces/nic-2"),
              Dict{{"location", "westeurope"}, {"properties", Dict::object()}}, "MissingRequiredProperty"},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(client.send(c.method, c.path, "2021-02-01", c.body).json()["error"]["code"], c.code);
    }
    // The refused delete and the refused write must have left the VNet's subnets in place.
    EXPECT_FALSE(get(net("virtualNetworks/vnet-a"))["properties"]["subnets"].empty());

    // Once the NIC is gone the subnet is free.
    EXPECT_EQ(client.send("DELETE", net("networkInterfaces/nic-1"), "2021-02-01").response.status, 202);
    fake_->world().settle();
    // With the last NIC gone the member disappears altogether; an empty list would fail here.
    EXPECT_FALSE(get(front)["properties"].contains("ipConfigurations"));
    EXPECT_EQ(client.send("DELETE", front, "2021-02-01").response.status, 202);
}

TEST_F(FakeAzureTest, ASubnetPutKeepsExactlyWhatItCarries) {
    // The document as read, read-only members and all, goes back unchanged.
    ArmClient client(credential(app_));
    const std::string front = net("virtualNetworks/vnet-a/subnets/front");
    const Dict read = client.send("GET", front, "2021-02-01").json();
    // Makes sure that the document does carry a read-only member; without one the write-back below
    // would prove less.
    ASSERT_TRUE(read.contains("etag"));
    // 200 and not 201: the subnet existed. The PUT must accept the etag and other read-only
    // members it gave out.
    EXPECT_EQ(client.send("PUT", front, "2021-02-01", read).response.status, 200);
    fake_->world().settle();
    EXPECT_TRUE(client.send("GET", front, "2021-02-01").json()["properties"].contains("networkSecurityGroup"));
    // A caller that rebuilds a subnet and loses members must see them gone.
    run("subnets", "begin_create_or_update",
        {{"resource_group_name", "rg-1"},
         {"virtual_network_name", "vnet-a"},
         {"subnet_name", "front"},
         {"subnet_parameters", {{"properties", {{"addressPrefix", "10.0.1.0/24"}}}}}});
    const Dict after = client.send("GET", front, "2021-02-01").json();
    // The PUT above named the address prefix alone. A fake that merged old and new members would
    // hide a caller that loses some of them.
    EXPECT_FALSE(after["properties"].contains("networkSecurityGroup"));
    EXPECT_FALSE(after["properties"].contains("serviceEndpoints"));
}

TEST_F(FakeAzureTest, AnotherAppsSubscriptionIsForbidden) {
    // The VNet exists, so the refusal is about access: a 404 here would mean that the fake had
    // looked past the missing grant.
    fake_->world().seed(net("virtualNetworks/vnet-x", kOtherSub), vnetBody("10.5.0.0/16"));
    try {
        network(kOtherSub).virtual_networks().get("rg-1", "vnet-x");
        ADD_FAILURE() << "no refusal";
    } catch (const HttpResponseError& e) {
        EXPECT_EQ(e.status(), 403);
        EXPECT_EQ(e.code(), "AuthorizationFailed");
    }
    for (const auto& r : fake_->requests()) {
        if (r.path.find("vnet-x") != std::string::npos) {
            // The log records which app made a request even when that request was refused.
            EXPECT_EQ(r.app, app_.clientId);
        }
    }
}

// The accepted API versions depend on the resource type, not on the service as a whole: 2021-02-01
// suits a VNet but is refused for a lock on that same VNet.
TEST_F(FakeAzureTest, ApiVersionsAreCheckedPerResourceType) {
    ArmClient client(credential(app_));
    struct Case {
        const char* name;
        std::string path;
        const char* version;
        long status;
        const char* code;
    };
    for (const Case& c : std::vector<Case>{
             {"network type at the Python SDK's default", net("virtualNetworks/vnet-a"), "2022-07-01", 200, ""},
             {"network type at another version", net("virtualNetworks/vnet-a"), "2020-11-01", 400,
              "InvalidApiVersionParameter"},
             {"lock at the network version", net("virtualNetworks/vnet-a/providers/Microsoft.Authorization/locks"),
              "2021-02-01", 400, "InvalidApiVersionParameter"},
             {"lock at its own", net("virtualNetworks/vnet-a/providers/Microsoft.Authorization/locks"), "2016-09-01",
              200, ""},
         }) {
        SCOPED_TRACE(c.name);
        const Exchange e = client.send("GET", c.path, c.version);
        EXPECT_EQ(e.response.status, c.status);
        // An empty code marks a case that should succeed, where there is no error member to read.
        if (*c.code) {
            EXPECT_EQ(e.json()["error"]["code"], c.code);
        }
    }
    httplib::SSLClient raw("127.0.0.1", fake_->port());
    raw.set_ca_cert_path(fake_->caBundle().c_str());
    // The token comes from the library and is valid, so the missing api-version is the one thing
    // wrong with the bare request.
    const std::string token = credential(app_).getToken().token;
    const auto res = raw.Get(net("virtualNetworks/vnet-a"), {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(res);
    EXPECT_EQ(Dict::parse(res->body)["error"]["code"], "MissingApiVersionParameter");
}

// Tries names at the edges of each type's rule for length and for first, middle and last
// characters. Each PUT carries a valid body, so the name decides the result.
TEST_F(FakeAzureTest, NamesOutsideTheirTypesRulesAreRefused) {
    ArmClient client(credential(app_));
    const Dict table = {{"location", "westeurope"}, {"properties", Dict::object()}};
    const Dict vm = {{"location", "westeurope"}, {"properties", {{"hardwareProfile", {{"vmSize", "Standard_B1s"}}}}}};
    const std::string vmPath = std::string("/subscriptions/") + kSub +
                               "/resourceGroups/rg-1/providers/Microsoft.Compute/virtualMachines/";
    const std::string lockPath = net("virtualNetworks/vnet-a/providers/Microsoft.Authorization/locks/");
    const Dict lock = {{"properties", {{"level", "CanNotDelete"}}}};
    const std::string a80(80, 'a');
    std::string accented80;  // 80 characters in 160 bytes
    // Each turn adds one two-byte character. The name is accepted at a limit of 80, which shows
    // that the limit counts characters, not bytes.
    for (int i = 0; i < 80; ++i) accented80 += "\xc3\xa9";
    struct Case {
        std::string path;
        Dict body;
        const char* version;
        bool taken;
    };
    // Pairs sit on both sides of a limit: 80 and 81 for route tables, 64 and 65 for VNets and VMs,
    // 90 and 91 for locks. A VNet name of one character is too short. A name may end in '_' but
    // not in '-', and a '.' is accepted inside a route table name but refused at the end of a lock
    // name. The rules also reach child names: a route, and a subnet sent inside its VNet.
    for (const Case& c : std::vector<Case>{
             {net("routeTables/" + a80), table, "2021-02-01", true},
             {net("routeTables/" + a80 + "b"), table, "2021-02-01", false},
             {net("routeTables/" + accented80), table, "2021-02-01", true},
             {net("routeTables/rt_"), table, "2021-02-01", true},
             {net("routeTables/rt-"), table, "2021-02-01", false},
             {net("routeTables/-rt"), table, "2021-02-01", false},
             {net("routeTables/rt.1"), table, "2021-02-01", true},
             {net("routeTables/rt~1"), table, "2021-02-01", false},
             {net("routeTables/rt-1/routes/" + a80 + "b"), {{"properties", {{"addressPrefix", "0.0.0.0/0"}, {"nextHopType", "None"}}}},
              "2021-02-01", false},
             {net("virtualNetworks/v"), vnetBody("10.9.0.0/16"), "2021-02-01", false},
             {net("virtualNetworks/" + std::string(64, 'v')), vnetBody("10.9.0.0/16"), "2021-02-01", true},
             {net("virtualNetworks/" + std::string(65, 'v')), vnetBody("10.9.0.0/16"), "2021-02-01", false},
             {net("virtualNetworks/vnet-c"), vnetBody("10.9.0.0/16", {{{"name", a80 + "b"}, {"properties", {{"addressPrefix", "10.9.1.0/24"}}}}}),
              "2021-02-01", false},
             {vmPath + std::string(64, 'm'), vm, "2022-08-01", true},
             {vmPath + std::string(65, 'm'), vm, "2022-08-01", false},
             {vmPath + "vm-", vm, "2022-08-01", false},
             {lockPath + std::string(90, 'k'), lock, "2016-09-01", true},
             {lockPath + std::string(91, 'k'), lock, "2016-09-01", false},
             {lockPath + "keep.", lock, "2016-09-01", false},
         }) {
        SCOPED_TRACE(c.path);
        const Exchange e = client.send("PUT", c.path, c.version, c.body);
        if (c.taken) {
            // Any status below 300 counts as accepted, whether the write ended at once or started
            // an operation.
            EXPECT_LT(e.response.status, 300) << e.response.body;
            continue;
        }
        EXPECT_EQ(e.response.status, 400);
        EXPECT_EQ(e.json()["error"]["code"], "InvalidResourceName");
    }
    // A VNet refused for one subnet's name is not written at all.
    EXPECT_EQ(client.send("GET", net("virtualNetworks/vnet-c"), "2021-02-01").response.status, 404);
}

// A fault names a method, a path pattern, which match it starts at and how many it hits. The
// counts show how often the client asked, so they reveal its retries.
TEST_F(FakeAzureTest, FaultsHitTheNthMatchingRequest) {
    // The client retries a 429 after its Retry-After and a dropped connection at once.
    fake_->addFault({"GET", "/virtualNetworks/vnet-a$", 2, 1, 429, "TooManyRequests", "slow down", "1", false, 0});
    // Status 0 with the drop flag set closes the connection without an answer. One retry follows,
    // so a single call makes two GETs.
    fake_->addFault({"GET", "/virtualNetworks/vnet-b$", 1, 1, 0, "", "", "", true, 0});
    EXPECT_TRUE(network().virtual_networks().get("rg-1", "vnet-a").name());
    EXPECT_TRUE(network().virtual_networks().get("rg-1", "vnet-a").name());
    EXPECT_TRUE(network().virtual_networks().get("rg-1", "vnet-b").name());
    EXPECT_EQ(count("GET", "/virtualNetworks/vnet-a"), 3u);
    EXPECT_EQ(count("GET", "/virtualNetworks/vnet-b"), 2u);
    // A status without a retry reaches the caller with its code.
    fake_->addFault({"GET", "/routeTables/rt-1$", 1, 1, 400, "Conflict", "no", "", false, 0});
    EXPECT_EQ(failure("route_tables", "get", {{"resource_group_name", "rg-1"}, {"route_table_name", "rt-1"}}), "Conflict");
}

// A held answer comes late but comes: a caller that gives up on it must not take the write for
// undone, since the fake (as Resource Manager) carries it out all the same.
TEST_F(FakeAzureTest, HeldAnswersComeLateAndAWriteGivenUpOnStillLands) {
    using Clock = std::chrono::steady_clock;
    // Each call is a fresh GET of rt-1, so it sees the stored state of that moment and can itself
    // be the request that a fault holds.
    const auto rt1 = [this] {
        return run("route_tables", "get", {{"resource_group_name", "rg-1"}, {"route_table_name", "rt-1"}});
    };
    // Status 0 without a drop holds the request for 0.4 seconds and then answers normally.
    fake_->addFault({"GET", "/routeTables/rt-1$", 1, 1, 0, "", "", "", false, 0.4});
    auto start = Clock::now();
    EXPECT_EQ(rt1()["name"], "rt-1");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(400));
    // A held refusal: the status after the wait.
    fake_->addFault({"GET", "/routeTables/rt-1$", 1, 1, 400, "Conflict", "no", "", false, 0.3});
    start = Clock::now();
    EXPECT_EQ(failure("route_tables", "get", {{"resource_group_name", "rg-1"}, {"route_table_name", "rt-1"}}), "Conflict");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));

    // Holds the PUT for half a second, well past the 0.1 second read timeout set on the bare
    // client below. The client therefore gives up while the fake still has the request.
    fake_->addFault({"PUT", "/routeTables/rt-1$", 1, 1, 0, "", "", "", false, 0.5});
    httplib::SSLClient raw("127.0.0.1", fake_->port());
    raw.set_ca_cert_path(fake_->caBundle().c_str());
    raw.set_read_timeout(0, 100'000);
    const Dict body = {{"location", "westeurope"}, {"properties", {{"disableBgpRoutePropagation", true}}}};
    const auto res = raw.Put(net("routeTables/rt-1") + "?api-version=2021-02-01",
                             {{"Authorization", "Bearer " + credential(app_).getToken().token}}, body.dump(),
                             "application/json");
    EXPECT_FALSE(res) << "the answer was not held back";
    // Reads through a separate GET, which the fault on PUT does not touch.
    const auto written = [&] { return base::isTrue(base::get(rt1()["properties"], "disableBgpRoutePropagation")); };
    // This look must come inside the half second of the hold; it shows that the write happens at
    // the end of the hold, not at its start.
    EXPECT_FALSE(written()) << "the write came before the held answer";
    // Polls with a limit, so a slow machine gets time and a write that was lost fails the test
    // instead of hanging it.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!written() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(written());
}

// A fake that stops cuts its held answers short: a test that ends with a request held for
// minutes does not hang in its tear-down.
TEST(FakeAzureHold, StoppingTheFakeEndsAHeldAnswer) {
    auto fake = std::make_unique<FakeAzure>();
    // An empty method and the pattern "." match whatever request comes first, here held for two
    // minutes.
    fake->addFault({"", ".", 1, 1, 0, "", "", "", false, 120});
    httplib::SSLClient raw("127.0.0.1", fake->port());
    raw.set_ca_cert_path(fake->caBundle().c_str());
    // The request blocks, so it needs its own thread. raw is declared before the thread and
    // outlives it, which the captured reference requires.
    std::thread client([&raw] { (void)raw.Get("/subscriptions"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the request is in the hold by now
    const auto start = std::chrono::steady_clock::now();
    fake.reset();
    // Far below the 120 seconds of the hold, with room for a slow machine. EXPECT lets the test go
    // on to the join; destroying a thread that is still joinable would end the process.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    client.join();
}

TEST_F(FakeAzureTest, PeeringsKeepBothEndsAndTheirSync) {
    // Joins the peering state and the sync level into one string, so a single comparison checks
    // both.
    const auto state = [this](const std::string& vnet, const std::string& name) {
        const Dict doc = run("virtual_network_peerings", "get",
                             {{"resource_group_name", "rg-1"}, {"virtual_network_name", vnet}, {"virtual_network_peering_name", name}});
        return doc["properties"]["peeringState"].get<std::string>() + "/" +
               doc["properties"]["peeringSyncLevel"].get<std::string>();
    };
    run("virtual_network_peerings", "begin_create_or_update", peeringArgs("vnet-a", "a-to-b", "vnet-b"));
    // With one end written the peering waits for the other. It turns Connected as soon as vnet-b
    // gets its own end, without a second write to a-to-b.
    EXPECT_EQ(state("vnet-a", "a-to-b"), "Initiated/RemoteNotInSync");
    run("virtual_network_peerings", "begin_create_or_update", peeringArgs("vnet-b", "b-to-a", "vnet-a"));
    EXPECT_EQ(state("vnet-a", "a-to-b"), "Connected/FullyInSync");

    // vnet-b grows: a-to-b lags until it is synced.
    VirtualNetwork b = network().virtual_networks().get("rg-1", "vnet-b");
    // The new prefix leaves vnet-a's end with an outdated view of vnet-b. The two ends report it
    // from their own sides: LocalNotInSync on a-to-b, RemoteNotInSync on b-to-a.
    b.set("address_space", Dict{{"addressPrefixes", {"10.1.0.0/16", "10.2.0.0/16"}}});
    network().virtual_networks().begin_create_or_update("rg-1", "vnet-b", b).result();
    EXPECT_EQ(state("vnet-a", "a-to-b"), "Connected/LocalNotInSync");
    EXPECT_EQ(state("vnet-b", "b-to-a"), "Connected/RemoteNotInSync");
    VirtualNetworkPeering ab = network().virtual_network_peerings().get("rg-1", "vnet-a", "a-to-b");
    // The peering is written back as read; the trailing "true" asks for the sync that brings in
    // the remote VNet's new prefixes.
    network().virtual_network_peerings().begin_create_or_update("rg-1", "vnet-a", "a-to-b", ab, "true").result();
    EXPECT_EQ(state("vnet-a", "a-to-b"), "Connected/FullyInSync");
    // The VNet inlines its peerings; a VNet PUT keeps them.
    EXPECT_EQ(network().virtual_networks().get("rg-1", "vnet-b").virtual_network_peerings().size(), 1u);

    run("virtual_network_peerings", "begin_delete",
        {{"resource_group_name", "rg-1"}, {"virtual_network_name", "vnet-b"}, {"virtual_network_peering_name", "b-to-a"}});
    // "Disconnected" has 12 letters, so the cut leaves the sync level out of the check.
    EXPECT_EQ(state("vnet-a", "a-to-b").substr(0, 12), "Disconnected");

    // With a gateway on the remote side, useRemoteGateways is taken.
    gatewayIn("vnet-b", "Vpn");
    // The same request gives RemoteVnetHasNoGateways in the table of refusals; the gateway seeded
    // just above makes the difference.
    EXPECT_NO_THROW(run("virtual_network_peerings", "begin_create_or_update",
                        peeringArgs("vnet-a", "a-to-b", "vnet-b", {{"useRemoteGateways", true}})));
}

TEST_F(FakeAzureTest, LocksAreListedDeletedAndRecreated) {
    // The members that address vnet-a, kept apart and copied into the create call. The parent path
    // is empty because a VNet is not nested in another resource.
    const Dict where = {{"resource_group_name", "rg-1"},
                        {"resource_provider_namespace", "Microsoft.Network"},
                        {"parent_resource_path", ""},
                        {"resource_type", "virtualNetworks"},
                        {"resource_name", "vnet-a"}};
    Dict create = where;
    create["lock_name"] = "keep";
    create["parameters"] = {{"properties", {{"level", "CanNotDelete"}, {"notes", "prod"}}}};
    ManagementLockClient locks(credential(app_), kSub);
    testsupport::runAzureOperation(credential(app_), kSub, "management_locks", "create_or_update_at_resource_level", create);
    LockedResource resource{"rg-1", "Microsoft.Network", "", "virtualNetworks", "vnet-a"};
    const auto listed = locks.management_locks().list_at_resource_level(resource).all();
    // ASSERT stops the test here if the list is empty, since the next line reads its first
    // element.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].level(), "CanNotDelete");
    // Sent raw to see the status as well: a CanNotDelete lock turns the delete into a 409.
    const Exchange refused = ArmClient(credential(app_)).send("DELETE", net("virtualNetworks/vnet-a"), "2021-02-01");
    EXPECT_EQ(refused.response.status, 409);
    EXPECT_EQ(refused.json()["error"]["code"], "ScopeLocked");
    locks.management_locks().delete_at_resource_level(resource, "keep");
    EXPECT_TRUE(locks.management_locks().list_at_resource_level(resource).all().empty());
}

// The fake knows two query shapes, a gateway looked up by its subnet and hubs looked up by part of
// their name. Another query must be refused, because an empty answer would look like "nothing
// found" to the caller.
TEST_F(FakeAzureTest, ResourceGraphAnswersTheTwoQueriesAndNoOther) {
    gatewayIn("vnet-a", "ExpressRoute");
    fake_->world().seed(net("virtualWans/wan-1"), {{"location", "westeurope"}, {"properties", Dict::object()}});
    fake_->world().seed(net("virtualHubs/hub-east"),
                        {{"location", "westeurope"},
                         {"properties", {{"virtualWan", {{"id", net("virtualWans/wan-1")}}}, {"addressPrefix", "10.100.0.0/24"}}}});
    ResourceGraphClient graph(credential(app_));
    const auto ask = [&](const std::string& query) {
        // Asks for rows as objects keyed by column name, the form the comparisons below expect.
        QueryRequest q{{kSub}, query, QueryRequestOptions{"objectArray"}};
        return graph.resources(q);
    };
    // The subnet id is sent in lower case although the gateway was seeded with mixed case, so =~
    // has to ignore case.
    const auto gateways =
        ask("Resources | where type =~ 'Microsoft.Network/virtualNetworkGateways' | mvexpand nics=properties.networkProfile "
            "| mvexpand ipconfig=properties.ipConfigurations | where ipconfig.properties.subnet.id =~ '" +
            base::text::lower(net("virtualNetworks/vnet-a/subnets/GatewaySubnet")) + "' | project properties.gatewayType");
    EXPECT_EQ(gateways.total_records(), 1);
    // The projected path properties.gatewayType comes back as the column properties_gatewayType,
    // with an underscore for the dot.
    EXPECT_EQ(gateways.data(), Dict::array({{{"properties_gatewayType", "ExpressRoute"}}}));
    const auto hubs =
        ask("Resources | where type =~ 'microsoft.network/virtualhubs' and name contains 'EAST' | project resourceGroup");
    // 'EAST' finds hub-east, so "contains" ignores case as well.
    EXPECT_EQ(hubs.data(), Dict::array({{{"resourceGroup", "rg-1"}}}));
    try {
        ask("Resources | project name");
        ADD_FAILURE() << "no refusal";
    } catch (const HttpResponseError& e) {
        EXPECT_EQ(e.status(), 400);
    }
}

TEST_F(FakeAzureTest, HubConnectionsShowAsPeeringsOnTheVnet) {
    fake_->world().seed(net("virtualWans/wan-1"), {{"location", "westeurope"}, {"properties", Dict::object()}});
    fake_->world().seed(net("virtualHubs/hub-1"),
                        {{"location", "westeurope"},
                         {"properties", {{"virtualWan", {{"id", net("virtualWans/wan-1")}}}, {"addressPrefix", "10.100.0.0/24"}}}});
    const Dict args = {{"resource_group_name", "rg-1"},
                       {"virtual_hub_name", "hub-1"},
                       {"connection_name", "conn-a"},
                       {"hub_virtual_network_connection_parameters",
                        {{"properties", {{"remoteVirtualNetwork", {{"id", net("virtualNetworks/vnet-a")}}}}}}}};
    // The write goes to the hub, yet the peering it causes is read from vnet-a, which was not
    // written.
    run("hub_virtual_network_connections", "begin_create_or_update", args);
    const auto peerings = network().virtual_network_peerings().list("rg-1", "vnet-a").all();
    ASSERT_EQ(peerings.size(), 1u);
    EXPECT_EQ(peerings[0].name()->rfind("HV_hub-1_", 0), 0u);
    EXPECT_EQ(peerings[0].document()["properties"]["peeringState"], "Connected");

    // Read before the delete, since this same object is used afterwards to restore the connection.
    const auto connection = network().hub_virtual_network_connections().list("rg-1", "hub-1").first().value();
    run("hub_virtual_network_connections", "begin_delete",
        {{"resource_group_name", "rg-1"}, {"virtual_hub_name", "hub-1"}, {"connection_name", "conn-a"}});
    EXPECT_TRUE(network().virtual_network_peerings().list("rg-1", "vnet-a").all().empty());
    // A connection as it was read must be accepted as the body of a new one, and the peering on
    // the VNet comes back with it.
    network().hub_virtual_network_connections().begin_create_or_update("rg-1", "hub-1", "conn-a", connection).result();
    EXPECT_EQ(network().virtual_network_peerings().list("rg-1", "vnet-a").all().size(), 1u);
}

// A delete scripted to last: whoever looks before its time (a client that stopped waiting, a
// later run) finds the resource Deleting and a write to it refused; once the time is up the
// first look finds it gone, and its neighbour as Azure leaves it. A client that waits is asked
// to come back when the time is up, not polled a thousand times a second.
TEST_F(FakeAzureTest, ADeleteScriptedToLastKeepsItsResourceDeletingUntilItsTimeIsUp) {
    const Dict hub = {
        {"location", "westeurope"},
        {"properties", {{"virtualWan", {{"id", net("virtualWans/wan-1")}}}, {"addressPrefix", "10.100.0.0/24"}}}};
    const Dict connection = {{"properties", {{"remoteVirtualNetwork", {{"id", net("virtualNetworks/vnet-b")}}}}}};
    // Puts both peering ends and the hub connection in place. It runs again after each removal, so
    // every stage of a case starts from a complete set.
    const auto seedAll = [&] {
        run("virtual_network_peerings", "begin_create_or_update", peeringArgs("vnet-a", "a-to-b", "vnet-b"));
        run("virtual_network_peerings", "begin_create_or_update", peeringArgs("vnet-b", "b-to-a", "vnet-a"));
        fake_->world().seed(net("virtualWans/wan-1"), {{"location", "westeurope"}, {"properties", Dict::object()}});
        fake_->world().seed(net("virtualHubs/hub-1"), hub);
        fake_->world().seed(net("virtualHubs/hub-1/hubVirtualNetworkConnections/conn-b"), connection);
    };
    // Returns the provisioning state of a listed item, "" if it has none and "gone" if the list
    // lacks it. Looking in a list keeps an absent item from being an exception.
    const auto listedState = [](const auto& items, const std::string& name) -> std::string {
        for (const auto& item : items) {
            if (item.name() == name)
                return item.get("provisioning_state").value_or(Dict("")).template get<std::string>();
        }
        return "gone";
    };
    const auto endA = [&] {
        return listedState(network().virtual_network_peerings().list("rg-1", "vnet-a").all(), "a-to-b");
    };
    const auto farEndB = [&] {
        const auto end = network().virtual_network_peerings().get("rg-1", "vnet-b", "b-to-a");
        return end.document()["properties"]["peeringState"];
    };
    const auto conn = [&] {
        return listedState(network().hub_virtual_network_connections().list("rg-1", "hub-1").all(), "conn-b");
    };
    // Counts the peerings that the hub connection causes on vnet-b; the HV_hub-1_ prefix keeps out
    // b-to-a, which is there as well.
    const auto hubPeerings = [&] {
        std::size_t n = 0;
        for (const auto& p : network().virtual_network_peerings().list("rg-1", "vnet-b").all())
            if (p.name()->rfind("HV_hub-1_", 0) == 0) ++n;
        return n;
    };
    // What differs between the two kinds of delete: how to start it, how to read the state, how to
    // write the resource again, and what its neighbour shows during and after.
    struct Case {
        const char* name;
        const char* pattern;
        std::function<LROPoller<void>()> remove;
        std::function<std::string()> state;
        std::function<void()> rewrite;
        std::function<void()> neighbourWhileDeleting, neighbourAfter;
    };
    for (const Case& c : std::vector<Case>{
             {"peering end", "virtualNetworkPeerings/a-to-b$",
              [&] { return network().virtual_network_peerings().begin_delete("rg-1", "vnet-a", "a-to-b"); }, endA,
              [&] {
                  run("virtual_network_peerings", "begin_create_or_update", peeringArgs("vnet-a", "a-to-b", "vnet-b"));
              },
              [&] { EXPECT_EQ(farEndB(), "Connected"); }, [&] { EXPECT_EQ(farEndB(), "Disconnected"); }},
             {"hub connection", "hubVirtualNetworkConnections/conn-b$",
              [&] { return network().hub_virtual_network_connections().begin_delete("rg-1", "hub-1", "conn-b"); }, conn,
              [&] {
                  run("hub_virtual_network_connections", "begin_create_or_update",
                      {{"resource_group_name", "rg-1"},
                       {"virtual_hub_name", "hub-1"},
                       {"connection_name", "conn-b"},
                       {"hub_virtual_network_connection_parameters", connection}});
              },
              [&] { EXPECT_EQ(hubPeerings(), 1u); }, [&] { EXPECT_EQ(hubPeerings(), 0u); }},
         }) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Made anew for each case, so time and the record of sleeps do not carry over from the one
        // before.
        base::clock::FakeClock clock;
        seedAll();
        // Unscripted, a delete left to itself takes no time.
        (void)c.remove();
        EXPECT_EQ(c.state(), "gone");
        seedAll();

        fake_->world().scriptOutcome("DELETE", c.pattern, Outcome::lasting(30));
        (void)c.remove();  // not waited for
        // One second short of the scripted 30: the resource is still listed, as Deleting. The
        // further second below makes 30, and the next look finds it gone.
        clock.advance(std::chrono::seconds(29));
        EXPECT_EQ(c.state(), "Deleting");
        try {
            c.rewrite();
            // Reached when the write is accepted, which would mean that the delete in progress did
            // not guard the resource.
            ADD_FAILURE() << "a write while it is deleted was taken";
        } catch (const HttpResponseError& e) {
            EXPECT_EQ(e.code(), "AnotherOperationInProgress");
        }
        // The other side changes when the delete ends, not when it starts: the far peering end is
        // still Connected here and Disconnected after the last second.
        c.neighbourWhileDeleting();
        clock.advance(std::chrono::seconds(1));
        EXPECT_EQ(c.state(), "gone");
        c.neighbourAfter();

        seedAll();
        fake_->world().scriptOutcome("DELETE", c.pattern, Outcome::lasting(30));
        fake_->clearRequests();
        // Marks where the record of sleeps stands, so the sum below covers this waited delete
        // alone.
        const std::size_t sleptBefore = clock.sleeps().size();
        // Here the client does wait; nobody advances the clock by hand, so the client's own sleeps
        // have to cover the 30 seconds.
        c.remove().result();
        EXPECT_EQ(c.state(), "gone");
        double slept = 0;
        for (std::size_t i = sleptBefore; i < clock.sleeps().size(); ++i) slept += clock.sleeps()[i];
        EXPECT_GE(slept, 30.0);
        // Waiting 30 seconds in at most three polls means that the client slept for long stretches
        // between them.
        EXPECT_LE(count("GET", "/locations/westeurope/operations/"), 3u);
    }
}

TEST_F(FakeAzureTest, ResetLeavesNothingAndStopFreesThePort) {
    fake_->reset();
    // The dump of an empty world still has its three lists, each empty; SetUp had filled them
    // before the reset.
    const Dict empty = {{"subscriptions", Dict::array()}, {"resourceGroups", Dict::array()}, {"resources", Dict::array()}};
    EXPECT_EQ(fake_->dump(), empty);
    EXPECT_TRUE(fake_->requests().empty());
    int port = 0;
    {
        // The inner scope destroys this second fake at its closing brace, leaving just the port
        // number to try.
        FakeAzure another;
        port = another.port();
    }
    httplib::SSLClient client("127.0.0.1", port);
    // With certificate checks off, a failed request cannot be put down to the certificate: nothing
    // answers on the port.
    client.enable_server_certificate_verification(false);
    EXPECT_FALSE(client.Get("/"));
}

}  // namespace
}  // namespace fakes::azure
