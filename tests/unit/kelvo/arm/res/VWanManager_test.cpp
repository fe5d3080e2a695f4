// Virtual-hub connections on the fake Azure: recognising hub peerings, finding the connection
// behind one, removing a VNet's connections under its hub settings, and putting them back.
#include "kelvo/arm/res/VWanManager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log/log.hpp"
#include "base/text.hpp"
#include "base/yaml.hpp"
#include "cloud/azure/credentials.hpp"
#include "fakes/azure/fake_azure.hpp"
#include "support/azure_world.hpp"
#include "support/env.hpp"
#include "support/logcapture.hpp"

namespace {

using base::Dict;
using cloud::azure::HubVirtualNetworkConnection;
using cloud::azure::VirtualNetwork;
using kelvo::arm::res::VWanManager;
using kelvo::arm::res::YamlSettings;

// The fixed end of a hub VNet's name, in groups of 8, 4, 4, 4 and 12 characters. Cases below
// shorten it, drop a hyphen or add a letter to show that the form is matched exactly.
constexpr const char* kGuid = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";

// The hub name is looked up in a full resource id, so the test names are wrapped in one.
std::string vnetId(const std::string& name) {
    return "/subscriptions/5f3c0000-0000-0000-0000-000000000001/resourceGroups/rg/providers/Microsoft.Network/"
           "virtualNetworks/" +
           name;
}

// Two outcomes are kept apart: a VNet whose name is not a hub's gives an empty optional, while an
// id that contains no VNet at all is an error.
TEST(VWanManagerHubName, OnlyAHubVnetNameGivesTheHub) {
    struct Case {
        std::string name;
        std::optional<std::string> hub;
    };
    for (const Case& c : std::vector<Case>{
             {std::string("HV_hub1_") + kGuid, "hub1"},
             {std::string("HV_east_hub_") + kGuid, "east_hub"},  // the capture runs up to the fixed end
             {"HV_hub1_0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5", std::nullopt},   // one character short
             {"HV_hub1_0a1b2c3d-4e5f-6a7b-8c9d0e1f2a3b4c5d", std::nullopt},   // a hyphen missing
             {std::string("hv_hub1_") + kGuid, std::nullopt},                 // letter case counts
             {std::string("HV__") + kGuid, std::nullopt},                     // no hub name at all
             {std::string("xHV_hub1_") + kGuid, std::nullopt},                // anchored at the start
             {std::string("HV_hub1_") + kGuid + "x", std::nullopt},           // and at the end
             {"vnet-app", std::nullopt},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VWanManager::getVHubNameFromPeering(vnetId(c.name)), c.hub);
    }
    // The name is taken from its place in the id, not from the id's end.
    EXPECT_EQ(VWanManager::getVHubNameFromPeering(vnetId(std::string("HV_hub1_") + kGuid) + "/subnets/x"), "hub1");
    EXPECT_THROW(VWanManager::getVHubNameFromPeering("/subscriptions/s/resourceGroups/rg"), base::ValueError);
}

TEST(VWanManagerSerialize, EachConnectionInOrderWithoutWhatAzureSets) {
    // No connections give an empty array, not null, which is the form restoring accepts as nothing
    // to do.
    EXPECT_EQ(VWanManager::getSerialize({}), Dict::array());
    std::vector<HubVirtualNetworkConnection> connections;
    for (const char* name : {"c1", "c2", "c3"}) {
        connections.emplace_back(Dict{{"id", std::string("/x/") + name},
                                      {"name", name},
                                      {"etag", "W/\"1\""},
                                      {"properties", {{"provisioningState", "Succeeded"}, {"enableInternetSecurity", true}}}});
    }
    const Dict out = VWanManager::getSerialize(connections);
    ASSERT_EQ(out.size(), 3u);
    // Compared as a whole, so the etag and the provisioning state must be gone and the setting
    // beside them in properties must have survived.
    EXPECT_EQ(out[1], (Dict{{"id", "/x/c2"}, {"name", "c2"}, {"properties", {{"enableInternetSecurity", true}}}}));
    EXPECT_EQ(out[2]["name"], "c3");
}

// Two subscriptions, each served by its own app (a wrong credential is refused):
// vnet-a is connected to hub_w of the other subscription, vnet-b to two hubs of its own,
// vnet-c has no peering.
const char* const kWorld = R"(
tenants:
  contoso:
    apps:
      prod-app: {subscriptions: [prod]}
      shared-app: {subscriptions: [shared]}
subscriptions:
  prod:
    resourceGroups:
      rg-app:
        vnets:
          vnet-a: {addressSpace: [10.0.0.0/16]}
          vnet-b: {addressSpace: [10.1.0.0/16]}
          vnet-c: {addressSpace: [10.2.0.0/16]}
        virtualWans:
          wan-e:
            hubs:
              hub-e: {addressPrefix: 10.100.0.0/24, connections: {conn-b-e: {vnet: vnet-b}}}
              hub-f: {addressPrefix: 10.101.0.0/24, connections: {conn-b-f: {vnet: vnet-b, enableInternetSecurity: true}}}
  shared:
    resourceGroups:
      rg-hub:
        virtualWans:
          wan-w:
            hubs:
              hub_w:
                addressPrefix: 10.102.0.0/24
                connections:
                  conn-a:
                    vnet: vnet-a
                    allowRemoteVnetToUseHubVnetGateways: true
                    routingConfiguration:
                      associatedRouteTable: {id: /subscriptions/x/resourceGroups/rg-hub/providers/Microsoft.Network/virtualHubs/hub_w/hubRouteTables/defaultRouteTable}
                      propagatedRouteTables: {labels: [default]}
)";

// All tests share one fake server, but each gets a freshly seeded world. Settings, cached tokens
// and environment variables are process-wide, so the fixture sets them up before a test and clears
// them around it.
class VWanManagerTest : public testing::Test {
protected:
    // Created once for the whole suite, so whatever a test changes in it must be undone by the
    // reset in startOver.
    static void SetUpTestSuite() { fake_ = new fakes::azure::FakeAzure(); }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
    }
    void SetUp() override {
        // Signing in and the resource manager both lead to the fake, so no test reaches the real
        // Azure.
        env_.set("AZURE_AUTHORITY_HOST", fake_->url()).set("KELVO_ARM_ENDPOINT", fake_->url());
        env_.set("KELVO_AZURE_CA_BUNDLE", fake_->caBundle()).unset("ARM_ENVIRONMENT");
        startOver(false);
    }
    void TearDown() override {
        YamlSettings::resetForTest();
        cloud::azure::resetTokenCacheForTest();
    }

    // A freshly seeded world and settings, in dry run or not.
    void startOver(bool dryRun) {
        // Tokens and settings of an earlier world go first, because the seeding below hands out
        // new app credentials.
        cloud::azure::resetTokenCacheForTest();
        YamlSettings::resetForTest();
        fake_->reset();
        world_ = testsupport::azure_world::seed(fake_->world(), base::yaml::loadText(kWorld));
        Dict map = Dict::object();
        // Each subscription is mapped to its own app. The map holds only the name of the
        // environment variable, and the secret itself is stored under that name.
        for (const auto& [sub, app] : {std::pair{"prod", "prod-app"}, std::pair{"shared", "shared-app"}}) {
            const auto a = world_.app(app);
            const std::string variable = std::string("KELVO_TEST_VWM_") + sub;
            env_.set(variable, a.secret);
            map[id("subscription", sub)] = {{"dir_id", a.tenant}, {"app_id", a.clientId}, {"secret_env", variable}};
        }
        YamlSettings().setSubscriptionMap(map);
        if (dryRun) YamlSettings().setDryRun();
        // Requests are counted from here, so nothing from the setup can enter a test's totals.
        fake_->clearRequests();
    }

    std::string id(const std::string& kind, const std::string& name) const { return world_.id(kind, name); }
    // Read straight from the fake's store and not over the network, so it adds nothing to the
    // recorded requests.
    VirtualNetwork vnet(const std::string& name) const { return VirtualNetwork(fake_->world().get(id("vnet", name))); }
    Dict hubSettings(const std::string& sub, const std::string& rg, const std::string& hub) const {
        return {{"subscription_id", id("subscription", sub)}, {"resource_group", rg}, {"vhub", hub}};
    }

    // The hub connections the fake holds, by name in alphabetical order.
    std::vector<std::string> connectionsLeft() const {
        std::vector<std::string> out;
        const Dict world = fake_->dump();
        for (const auto& r : world["resources"]) {
            if (r["id"].get<std::string>().find("/hubVirtualNetworkConnections/") != std::string::npos) {
                out.push_back(r["name"]);
            }
        }
        // Sorted so that expectations do not depend on the order in which the fake dumps its
        // resources.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::size_t requestsMatching(const std::string& method, const std::string& fragment) const {
        std::size_t n = 0;
        // The comparison adds 1 for a request with exactly this method whose path contains the
        // fragment, and 0 otherwise.
        for (const auto& r : fake_->requests()) n += r.method == method && r.path.find(fragment) != std::string::npos;
        return n;
    }

    static inline fakes::azure::FakeAzure* fake_ = nullptr;
    testsupport::ScopedEnv env_;
    testsupport::azure_world::AzureWorld world_;
};

std::vector<std::string> namesOf(const std::vector<HubVirtualNetworkConnection>& connections) {
    std::vector<std::string> out;
    // A connection without a name becomes an empty string, so it still shows up in a comparison
    // instead of vanishing.
    for (const auto& c : connections) out.push_back(c.name().value_or(""));
    return out;
}

// The first such request is refused with that status and code.
fakes::azure::Fault refusal(const std::string& method, const std::string& pathPattern, int status,
                            const std::string& code) {
    fakes::azure::Fault fault;
    fault.method = method;
    fault.pathPattern = pathPattern;
    fault.status = status;
    fault.code = code;
    // The code is repeated in the message, so a test can recognise its own refusal in a log line
    // or an exception text.
    fault.message = "refused by the test: " + code;
    return fault;
}

// Runs the delete; the exit status it ends the command with, or 0.
int deleteConnections(const VirtualNetwork& vnet, const Dict& context,
                      std::vector<HubVirtualNetworkConnection>& found) {
    // Only the exception that ends the command is turned into a number; other errors pass through
    // and fail the test. After such an exit found keeps its earlier content, which the callers
    // leave empty.
    try {
        found = VWanManager::deleteVHubConnection(vnet, context);
        return 0;
    } catch (const base::Exit& e) {
        return e.status;
    }
}

TEST_F(VWanManagerTest, HubSettingsDecideWhichConnectionsAreFoundAndDeleted) {
    const std::string all = "conn-a conn-b-e conn-b-f";
    struct Case {
        const char* name;
        const char* vnet;
        Dict vwan;
        int exit;
        std::vector<std::string> found;
        // Names are joined by spaces in alphabetical order, so one comparison shows both what was
        // deleted and what was spared.
        std::string leftAfterRealRun;  // dry run leaves every connection
        std::string lastLine;
        // One query goes out for each hub whose resource group is not given: vnet-b with null
        // settings needs 2 for its two hubs, while a named hub with its group needs none.
        std::size_t graphQueries;
    };
    const std::string prod = id("subscription", "prod");
    const std::string shared = id("subscription", "shared");
    // Null, false and an empty mapping must all mean that no hub settings were given. The other
    // cases vary one thing at a time: the hub's name, its letter case, the resource group or the
    // subscription searched.
    const std::vector<Case> cases = {
        {"no peering", "vnet-c", nullptr, 0, {}, all, "  no virtual HUB connection found", 0},
        {"null settings: the VNet's own subscription, hubs found through the graph", "vnet-b", nullptr, 0,
         {"conn-b-e", "conn-b-f"}, "conn-a", "  delete connection conn-b-f in hub-f (rg-app in " + prod + ")", 2},
        {"false settings", "vnet-b", false, 0, {"conn-b-e", "conn-b-f"}, "conn-a",
         "  delete connection conn-b-f in hub-f (rg-app in " + prod + ")", 2},
        {"empty settings", "vnet-b", Dict::object(), 0, {"conn-b-e", "conn-b-f"}, "conn-a",
         "  delete connection conn-b-f in hub-f (rg-app in " + prod + ")", 2},
        {"the right hub: its resource group, no graph", "vnet-a", hubSettings("shared", "rg-hub", "hub_w"), 0,
         {"conn-a"}, "conn-b-e conn-b-f", "  delete connection conn-a in hub_w (rg-hub in " + shared + ")", 0},
        {"an empty vhub: no hub check and the resource group unused", "vnet-a",
         hubSettings("shared", "rg-nowhere", ""), 0, {"conn-a"}, "conn-b-e conn-b-f",
         "  delete connection conn-a in hub_w (rg-hub in " + shared + ")", 1},
        {"a wrong hub", "vnet-a", hubSettings("shared", "rg-hub", "hub-x"), 1, {}, all,
         "  **Error** vnet vnet-a is connected to hub_w, not hub-x given in YAML", 0},
        {"a hub differing in letter case", "vnet-a", hubSettings("shared", "rg-hub", "HUB_W"), 1, {}, all,
         "  **Error** vnet vnet-a is connected to hub_w, not HUB_W given in YAML", 0},
        {"null settings for a hub of the other subscription", "vnet-a", nullptr, 1, {}, all,
         "  **Error** connected to hub_w, but cannot find the connection in " + prod, 1},
        // The first hub is the named one, the second is not: nothing is deleted before the stop.
        {"two hubs, the second not the named one", "vnet-b", hubSettings("prod", "rg-app", "hub-e"), 1, {}, all,
         "  **Error** vnet vnet-b is connected to hub-f, not hub-e given in YAML", 0},
    };
    // A dry run must give the same exit status, list, log lines and number of queries as a real
    // run. Only the connections left in the fake may differ.
    for (const bool dryRun : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (dryRun ? " (dry run)" : ""));
            // A real run deletes connections, so each case needs a new world.
            startOver(dryRun);
            testsupport::LogCapture capture("kelvo.arm.res.VWanManager");
            std::vector<HubVirtualNetworkConnection> found;
            EXPECT_EQ(deleteConnections(vnet(c.vnet), {{"vwan", c.vwan}}, found), c.exit);
            EXPECT_EQ(namesOf(found), c.found);
            const auto lines = capture.lines();
            // Front and back are read below, which an empty log would not allow.
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.front().second, std::string("- Lookup virtual HUB connection to vnet ") + c.vnet +
                                                " (rg-app in " + prod + ")");
            EXPECT_EQ(lines.back().second, c.lastLine);
            // A run that ends the command closes with an error line, and a completed one with an
            // information line, even when there was nothing to find.
            EXPECT_EQ(lines.back().first, c.exit == 0 ? base::log::INFO : base::log::ERROR);
            std::string left;
            for (const auto& name : connectionsLeft()) left += (left.empty() ? "" : " ") + name;
            EXPECT_EQ(left, dryRun ? all : c.leftAfterRealRun);
            EXPECT_EQ(requestsMatching("POST", "Microsoft.ResourceGraph"), c.graphQueries);
            if (dryRun || c.exit != 0) {
                // Counting the requests is stricter than looking at what is left, since it would
                // also catch a delete that was sent and then refused.
                EXPECT_EQ(requestsMatching("DELETE", "/"), 0u);
            }
        }
    }
}

TEST_F(VWanManagerTest, SettingsThatAreNeitherEmptyNorAMappingAreRefusedBeforeAnyRequest) {
    // Each call is wrong in a different way and has its own error: a string where a mapping
    // belongs, no vwan key at all, a mapping without its subscription, and a subscription that is
    // null.
    EXPECT_THROW(VWanManager::deleteVHubConnection(vnet("vnet-a"), {{"vwan", "hub_w"}}), base::TypeError);
    EXPECT_THROW(VWanManager::deleteVHubConnection(vnet("vnet-a"), Dict::object()), base::KeyError);
    EXPECT_THROW(VWanManager::deleteVHubConnection(vnet("vnet-a"), {{"vwan", {{"resource_group", "rg-hub"}, {"vhub", "hub_w"}}}}),
                 base::KeyError);
    EXPECT_THROW(VWanManager::deleteVHubConnection(
                     vnet("vnet-a"), {{"vwan", {{"subscription_id", nullptr}, {"resource_group", "rg-hub"}, {"vhub", "hub_w"}}}}),
                 base::ValueError);
    // Covers all the calls above: the settings are checked before a token is asked for or a hub is
    // looked up.
    EXPECT_TRUE(fake_->requests().empty());
}

// Each connection is handed to the hook while it still exists, just before its own delete; what
// the hook throws ends the walk before that delete.
TEST_F(VWanManagerTest, TheHookSeesEachConnectionJustBeforeItsDelete) {
    std::vector<std::string> handed;
    std::vector<std::string> leftWhenHanded;
    const auto found = VWanManager::deleteVHubConnection(vnet("vnet-b"), {{"vwan", nullptr}}, [&](const auto& c) {
        handed.push_back(c.name().value_or(""));
        std::string left;
        // Evaluated inside the hook, so it records the state of the hubs at that moment and not
        // after the walk.
        for (const auto& name : connectionsLeft()) left += (left.empty() ? "" : " ") + name;
        leftWhenHanded.push_back(left);
    });
    EXPECT_EQ(namesOf(found), handed);
    EXPECT_EQ(handed, (std::vector<std::string>{"conn-b-e", "conn-b-f"}));
    // Traced: when conn-b-e is handed over all three still exist, and when conn-b-f follows,
    // conn-b-e is already gone but conn-b-f is not. Handing over all of them before the first
    // delete would show three names twice.
    EXPECT_EQ(leftWhenHanded, (std::vector<std::string>{"conn-a conn-b-e conn-b-f", "conn-a conn-b-f"}));

    // The first half deleted both connections, so the throwing hook needs a new world.
    startOver(false);
    EXPECT_THROW(VWanManager::deleteVHubConnection(vnet("vnet-b"), {{"vwan", nullptr}},
                                                   [](const auto&) { throw std::runtime_error("disk full"); }),
                 std::runtime_error);
    // The hook threw at the first connection, so that one was not deleted and the second was not
    // reached.
    EXPECT_EQ(connectionsLeft(), (std::vector<std::string>{"conn-a", "conn-b-e", "conn-b-f"}));
}

// A hub connection that cannot be read stops the step before any delete (the others would
// otherwise go, and this one be left for nobody); the error reaches the caller, who reports it.
TEST_F(VWanManagerTest, AConnectionThatCannotBeReadStopsTheStepBeforeAnyDelete) {
    struct Case {
        const char* name;
        fakes::azure::Fault fault;
    };
    for (const Case& c : std::vector<Case>{
             {"first hub's listing refused", refusal("GET", "virtualHubs/hub-e/hubVirtualNetworkConnections$", 400, "BadRequest")},
             {"second hub's listing refused",
              refusal("GET", "virtualHubs/hub-f/hubVirtualNetworkConnections$", 403, "AuthorizationFailed")},
             {"the hub query refused", refusal("POST", "Microsoft.ResourceGraph", 400, "BadRequest")},
         }) {
        SCOPED_TRACE(c.name);
        startOver(false);
        // Added after the reset, because the fault belongs to the new world only.
        fake_->addFault(c.fault);
        testsupport::LogCapture capture("kelvo.arm.res.VWanManager");
        std::vector<std::string> handed;
        try {
            VWanManager::deleteVHubConnection(vnet("vnet-b"), {{"vwan", nullptr}},
                                              [&](const auto& connection) { handed.push_back(*connection.name()); });
            ADD_FAILURE() << "the step went on";
        } catch (const VWanManager::LookupFailed& e) {
            // The exception has to carry Azure's own message, since the caller has nothing else to
            // report the cause with.
            EXPECT_NE(std::string(e.what()).find(c.fault.message), std::string::npos) << e.what();
        }
        // This matters most for the second hub: the first hub's connection had been read by then,
        // yet it was not handed over. All lookups therefore come before the first hook and the
        // first delete.
        EXPECT_TRUE(handed.empty());
        EXPECT_EQ(connectionsLeft(), (std::vector<std::string>{"conn-a", "conn-b-e", "conn-b-f"}));
        // No error line may be written here, because the caller reports the exception and the
        // failure would appear twice.
        for (const auto& [level, text] : capture.lines()) EXPECT_LT(level, base::log::ERROR) << text;
    }
}

TEST_F(VWanManagerTest, AFailedDeleteIsAnErrorLineAndTheWalkGoesOn) {
    startOver(false);
    // Only conn-b-e is refused, the first of the two in the walk, so the fate of conn-b-f shows
    // whether the walk continued.
    fake_->addFault(refusal("DELETE", "hubVirtualNetworkConnections/conn-b-e$", 409, "Conflict"));
    testsupport::LogCapture capture("kelvo.arm.res.VWanManager");
    // The failed delete stays in the list, so that a revert re-creates it.
    EXPECT_EQ(namesOf(VWanManager::deleteVHubConnection(vnet("vnet-b"), {{"vwan", nullptr}})),
              (std::vector<std::string>{"conn-b-e", "conn-b-f"}));
    std::vector<std::string> errors;
    for (const auto& [level, text] : capture.lines()) {
        if (level == base::log::ERROR) errors.push_back(text);
    }
    ASSERT_EQ(errors.size(), 1u);
    // The line gives the error code in brackets and then the message, which here repeats the code
    // because the test's refusal is worded that way.
    EXPECT_EQ(errors[0], "  **Error** (Conflict) refused by the test: Conflict");
    // The refused connection is still there and the one after it is gone.
    EXPECT_EQ(connectionsLeft(), (std::vector<std::string>{"conn-a", "conn-b-e"}));
}

TEST_F(VWanManagerTest, DeleteSerialiseRestoreLeavesTheHubsAsTheyWere) {
    const Dict before = fake_->world().configuration();
    // Both VNets are read before any delete, because their peerings are what lead to the hubs, and
    // these disappear together with the connections.
    const Dict vnetA = fake_->world().get(id("vnet", "vnet-a"));
    const Dict vnetB = fake_->world().get(id("vnet", "vnet-b"));
    Dict saved = VWanManager::getSerialize(VWanManager::deleteVHubConnection(
        VirtualNetwork(vnetA), {{"vwan", hubSettings("shared", "rg-hub", "hub_w")}}));
    for (const auto& entry : VWanManager::getSerialize(
             VWanManager::deleteVHubConnection(VirtualNetwork(vnetB), {{"vwan", nullptr}}))) {
        // The results of two deletes with different settings become one list, so restoring has to
        // work out hub and subscription anew for each entry.
        saved.push_back(entry);
    }
    EXPECT_TRUE(connectionsLeft().empty());
    EXPECT_EQ(fake_->world().get(id("vnet", "vnet-b"))["properties"]["virtualNetworkPeerings"], Dict::array());
    ASSERT_EQ(saved.size(), 3u);
    // Only conn-a was seeded with routing. If serialising dropped it, the comparison with the
    // starting configuration further down would fail.
    EXPECT_TRUE(saved[0]["properties"].contains("routingConfiguration"));

    // One list over hubs of both subscriptions; a wrong credential would be refused.
    fake_->clearRequests();
    testsupport::LogCapture capture("kelvo.arm.res.VWanManager");
    // The VNet passed in appears only in the first log line. Hub, resource group and subscription
    // come from each entry's recorded id, which is why vnet-b's connections can be restored in the
    // same call.
    VWanManager::restoreVhcConnection(VirtualNetwork(vnetA), Dict::object(), saved);
    EXPECT_EQ(fake_->world().configuration(), before);
    std::vector<std::string> lines;
    for (const auto& [level, text] : capture.lines()) lines.push_back(text);
    const std::string prod = id("subscription", "prod");
    const std::string shared = id("subscription", "shared");
    // The lines follow the saved list's order, and each names the hub's own resource group and
    // subscription, not the VNet's.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "- Restore virtual HUB connection to vnet vnet-a (rg-app in " + prod + ")",
                         "  create connection conn-a to hub_w (rg-hub in " + shared + ")",
                         "  create connection conn-b-e to hub-e (rg-app in " + prod + ")",
                         "  create connection conn-b-f to hub-f (rg-app in " + prod + ")",
                     }));

}

// Run again, as a revert after a stop: a connection in place is left as it is (a hub that
// would refuse every write meets none), one Azure still deletes is not in place and is made
// again once the delete has ended.
TEST_F(VWanManagerTest, ARestoreRunAgainLeavesConnectionsInPlaceAndRemakesOneOnItsWayOut) {
    const Dict before = fake_->world().configuration();
    // Recorded without deleting anything, so both connections are still in place when the restore
    // starts.
    const Dict saved = VWanManager::getSerialize(
        {HubVirtualNetworkConnection(fake_->world().get(id("hubConnection", "hub-e/conn-b-e"))),
         HubVirtualNetworkConnection(fake_->world().get(id("hubConnection", "hub-f/conn-b-f")))});
    const auto errorLines = [](const testsupport::LogCapture& capture) {
        std::vector<std::string> errors;
        for (const auto& [level, text] : capture.lines())
            if (level >= base::log::ERROR) errors.push_back(text);
        return errors;
    };
    auto everyWrite = fakes::azure::Fault::refusal("PUT", "/hubVirtualNetworkConnections/", 409, "Conflict", "refused");
    // Enough refusals for any number of writes this test could cause, so even a single needless
    // write would leave an error line.
    everyWrite.times = 100;
    fake_->addFault(everyWrite);
    {
        testsupport::LogCapture capture("kelvo.arm.res.VWanManager");
        VWanManager::restoreVhcConnection(vnet("vnet-b"), Dict::object(), saved);
        EXPECT_EQ(errorLines(capture), std::vector<std::string>{});
        EXPECT_EQ(capture.lines().back(),
                  (std::pair<int, std::string>{base::log::INFO, "  connection conn-b-f already as recorded -- skipped"}));
    }
    EXPECT_EQ(fake_->world().configuration(), before);

    // The new world also drops the refusals, which would otherwise block the real creation further
    // down.
    startOver(false);
    // The fake clock decides when the scripted delete ends, so the minute passes without any
    // waiting.
    base::clock::FakeClock clock;
    // The outcome must be scripted before the delete is sent, since it applies to the next
    // matching request.
    fake_->world().scriptOutcome("DELETE", "hubVirtualNetworkConnections/conn-b-e$", fakes::azure::Outcome::lasting(60));
    (void)fake_->world().remove(id("hubConnection", "hub-e/conn-b-e"));  // sent, and not waited for
    {
        testsupport::LogCapture capture("kelvo.arm.res.VWanManager");
        VWanManager::restoreVhcConnection(vnet("vnet-b"), Dict::object(), saved);
        const auto errors = errorLines(capture);
        // Writing conn-b-e while its delete is running is refused, which gives one error line.
        // conn-b-f is in place and adds none.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("AnotherOperationInProgress"), std::string::npos) << errors[0];
    }
    // Exactly the length of the scripted delete, so conn-b-e is gone and can be created again.
    clock.advance(std::chrono::seconds(60));
    {
        testsupport::LogCapture capture("kelvo.arm.res.VWanManager");
        VWanManager::restoreVhcConnection(vnet("vnet-b"), Dict::object(), saved);
        EXPECT_EQ(errorLines(capture), std::vector<std::string>{});
    }
    EXPECT_EQ(fake_->world().configuration(), before);
}

TEST_F(VWanManagerTest, RestoreOfNothingOrInDryRunSendsNothing) {
    const Dict saved =
        VWanManager::getSerialize({HubVirtualNetworkConnection(fake_->world().get(id("hubConnection", "hub_w/conn-a")))});
    YamlSettings::resetForTest();  // no subscription map: asking for a credential would end the command
    testsupport::LogCapture capture("kelvo.arm.res.VWanManager");
    // An empty list returns before even the opening line is logged and before the missing settings
    // could matter.
    VWanManager::restoreVhcConnection(vnet("vnet-a"), Dict::object(), Dict::array());
    EXPECT_TRUE(capture.lines().empty());

    startOver(true);
    fake_->world().remove(id("hubConnection", "hub_w/conn-a"));
    // Lets the removal finish, so the connection is really absent and a real run would have to
    // create it.
    fake_->world().settle();
    VWanManager::restoreVhcConnection(vnet("vnet-a"), Dict::object(), saved);
    EXPECT_EQ(requestsMatching("PUT", "/"), 0u);
    // The capture has been open since before the first call, which logged nothing. The two lines
    // are the opening one and the one for conn-a.
    EXPECT_EQ(capture.lines().size(), 2u);  // the same lines as a real run
}

TEST_F(VWanManagerTest, WithoutAResourceGroupTheHubsComeFromOneGraphQuery) {
    const std::string prod = id("subscription", "prod");
    const auto cred = YamlSettings().generateAzureCredential(prod);
    const cloud::azure::NetworkManagementClient nc(*cred.getCSC(), cred.getSubId());
    // The hub name stands inside a quoted literal, so quotes and backslashes in it need a
    // backslash in front: it's\e must be sent as it\'s\\e, or the name would end the literal
    // early.
    const auto query = [](const std::string& literal) {
        return "Resources | where type =~ 'microsoft.network/virtualhubs' and name contains '" + literal +
               "' | project resourceGroup";
    };
    struct Case {
        const char* name;
        std::string hub;
        // An absent and an empty resource group are treated alike, and both cause the hub to be
        // looked up through the graph.
        std::optional<std::string> rg;
        const char* vnet;
        std::optional<std::string> found;
        std::optional<std::string> querySent;
        // A connection listing needs a known hub: when the query finds no row, as for hub-x, none
        // is requested.
        std::size_t listings;
    };
    for (const Case& c : std::vector<Case>{
             {"no resource group", "hub-e", std::nullopt, "vnet-b", "conn-b-e", query("hub-e"), 1},
             {"an empty resource group", "hub-e", "", "vnet-b", "conn-b-e", query("hub-e"), 1},
             {"a resource group", "hub-e", "rg-app", "vnet-b", "conn-b-e", std::nullopt, 1},
             {"a resource group and no match", "hub-e", "rg-app", "vnet-a", std::nullopt, std::nullopt, 1},
             {"no hub of that name", "hub-x", std::nullopt, "vnet-b", std::nullopt, query("hub-x"), 0},
             {"a quote and a backslash", "it's\\e", std::nullopt, "vnet-b", std::nullopt, query("it\\'s\\\\e"), 0},
         }) {
        SCOPED_TRACE(c.name);
        // Queries and listings are counted for each case alone.
        fake_->clearRequests();
        const auto connection = VWanManager::getVHubConnection(nc, cred, c.hub, c.rg, vnet(c.vnet));
        EXPECT_EQ(connection ? connection->name() : std::nullopt, c.found);
        std::vector<Dict> graph;
        for (const auto& r : fake_->requests()) {
            if (r.path.find("Microsoft.ResourceGraph") != std::string::npos) graph.push_back(Dict::parse(r.body));
        }
        // At most one query is sent, and the first element is read below only when one is
        // expected.
        ASSERT_EQ(graph.size(), c.querySent ? 1u : 0u);
        if (c.querySent) {
            EXPECT_EQ(graph[0]["query"], *c.querySent);
            // The search stays within the one subscription the credential belongs to.
            EXPECT_EQ(graph[0]["subscriptions"], Dict::array({prod}));
            EXPECT_EQ(graph[0]["options"]["resultFormat"], "objectArray");
        }
        EXPECT_EQ(requestsMatching("GET", "hubVirtualNetworkConnections"), c.listings);
    }
    // "hub" is contained in hub-e's name: that row's listing asks for a hub named "hub", which
    // does not exist, and the error reaches the caller.
    EXPECT_THROW(VWanManager::getVHubConnection(nc, cred, "hub", std::nullopt, vnet("vnet-b")), std::runtime_error);
}

// Three VNets share the name vn and differ in resource group or subscription. The order of their
// connections on hub-e shows which parts of the id are compared and where the search stops.
TEST_F(VWanManagerTest, AConnectionMatchesByTheRemoteVnetsNameAndResourceGroupOnly) {
    auto& w = fake_->world();
    const std::string prod = id("subscription", "prod");
    const std::string shared = id("subscription", "shared");
    const auto seedVnet = [&](const std::string& sub, const std::string& rg, const std::string& name,
                              const std::string& prefix) {
        w.addResourceGroup(sub, rg);
        const std::string vnetPath =
            "/subscriptions/" + sub + "/resourceGroups/" + rg + "/providers/Microsoft.Network/virtualNetworks/" + name;
        w.seed(vnetPath, {{"location", "westeurope"}, {"properties", {{"addressSpace", {{"addressPrefixes", {prefix}}}}}}});
        return vnetPath;
    };
    // The target is rg-x in prod. The second VNet differs from it only in its group, the third
    // only in its subscription.
    const std::string target = seedVnet(prod, "rg-x", "vn", "10.10.0.0/16");
    const std::string otherGroup = seedVnet(prod, "rg-y", "vn", "10.11.0.0/16");
    const std::string otherSubscription = seedVnet(shared, "rg-x", "vn", "10.12.0.0/16");
    const std::string hubPath = id("hub", "hub-e");
    const auto connect = [&](const std::string& name, const std::string& remote) {
        // Seeded directly into the store, so a connection may point to a VNet of another
        // subscription without any request or check along the way.
        w.seed(hubPath + "/hubVirtualNetworkConnections/" + name,
               {{"properties", {{"remoteVirtualNetwork", {{"id", remote}}}}}});
    };
    connect("m1", otherGroup);
    connect("m2", otherSubscription);  // the subscription is not compared: the first match
    connect("m3", target);
    const auto cred = YamlSettings().generateAzureCredential(prod);
    const cloud::azure::NetworkManagementClient nc(*cred.getCSC(), cred.getSubId());
    // With one connection per page each connection looked at costs one request, so the count
    // reveals how far the search went.
    fake_->setPageSize(1);
    fake_->clearRequests();
    const auto found = VWanManager::getVHubConnection(nc, cred, "hub-e", "rg-app", VirtualNetwork(w.get(target)));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name(), "m2");
    // conn-b-e, m1, m2: the page after the match is not asked for.
    EXPECT_EQ(requestsMatching("GET", "hubVirtualNetworkConnections"), 3u);

    // Resource groups are compared as text: one written in other letters does not match.
    Dict upper = w.get(target);
    // Only the letters of the resource group change, so a failed match can have no other cause.
    upper["id"] = "/subscriptions/" + prod + "/resourceGroups/RG-X/providers/Microsoft.Network/virtualNetworks/vn";
    EXPECT_FALSE(VWanManager::getVHubConnection(nc, cred, "hub-e", "rg-app", VirtualNetwork(upper)));
}

// The one rule of a hub connection in place: the recorded name in any letter case, to the same
// remote VNet (its id in any letter case), not being deleted, its last write not Failed. A hub
// that cannot be listed is not known, and never counts as in place.
TEST_F(VWanManagerTest, AConnectionIsInPlaceByNameAndRemoteVnetWhileNotBeingDeleted) {
    const std::string connection = id("hubConnection", "hub-e/conn-b-e");
    // Takes the record by value, so the edit stays within this case.
    const auto renamed = [](Dict d, const std::string& name) {
        d["name"] = name;
        return d;
    };
    const auto remoteVnet = [](Dict d, const std::string& vnetId) {
        d["properties"]["remoteVirtualNetwork"]["id"] = vnetId;
        return d;
    };
    struct Case {
        const char* name;
        // First turns the connection as it stands into the record to ask about; meanwhile then
        // changes the fake. Splitting the two lets a case vary the record, the world or neither.
        std::function<Dict(const Dict&)> recorded;
        std::function<void()> meanwhile;
        // Three answers: in place, not in place, and empty when the hub could not be asked.
        std::optional<bool> inPlace;
    };
    for (const Case& c : std::vector<Case>{
             {"as recorded", [](const Dict& d) { return d; }, [] {}, true},
             {"the name in other letters", [&](const Dict& d) { return renamed(d, "CONN-B-E"); }, [] {}, true},
             {"the remote VNet's id in other letters",
              [&](const Dict& d) { return remoteVnet(d, base::text::lower(id("vnet", "vnet-b"))); }, [] {}, true},
             {"another name", [&](const Dict& d) { return renamed(d, "conn-x"); }, [] {}, false},
             {"another remote VNet", [&](const Dict& d) { return remoteVnet(d, id("vnet", "vnet-c")); }, [] {}, false},
             {"being deleted", [](const Dict& d) { return d; },
              [&] {
                  // The delete lasts 600 seconds and no fake clock runs here, so it is still under
                  // way when the question is asked.
                  fake_->world().scriptOutcome("DELETE", "/conn-b-e$", fakes::azure::Outcome::lasting(600));
                  fake_->world().remove(connection);
              },
              false},
             // Azure made it as asked, but its write ended Failed: it is put again.
             {"its last write ended Failed", [](const Dict& d) { return d; },
              [&] {
                  fakes::azure::Outcome failed;
                  failed.failCode = "InternalServerError";
                  fake_->world().scriptOutcome("PUT", "/conn-b-e$", failed);
                  // The connection is written back with its own configuration, so the failed state
                  // is the only difference from the recorded one.
                  fake_->world().put(connection, HubVirtualNetworkConnection(fake_->world().get(connection)).serialize());
              },
              false},
             {"the hub cannot be listed", [](const Dict& d) { return d; },
              [&] { fake_->addFault(refusal("GET", "/hubVirtualNetworkConnections$", 403, "AuthorizationFailed")); },
              std::nullopt},
         }) {
        SCOPED_TRACE(c.name);
        startOver(false);
        // The record has to be taken before meanwhile runs, as it would be in use: saved first,
        // with the hub changing afterwards.
        const Dict recorded = c.recorded(HubVirtualNetworkConnection(fake_->world().get(connection)).serialize());
        c.meanwhile();
        const auto cred = YamlSettings().generateAzureCredential(id("subscription", "prod"));
        const cloud::azure::NetworkManagementClient nc(*cred.getCSC(), cred.getSubId());
        // Comparing optionals keeps false and unknown apart, so a hub that cannot be listed may
        // not pass as a missing connection.
        EXPECT_EQ(VWanManager::isConnectionInPlace(nc, recorded), c.inPlace);
    }
}

TEST_F(VWanManagerTest, AFailedCreateIsAnErrorLineAndTheNextEntryFollows) {
    // The real delete both supplies the record and empties the two hubs, so each entry needs a new
    // write.
    Dict saved = VWanManager::getSerialize(VWanManager::deleteVHubConnection(vnet("vnet-b"), {{"vwan", nullptr}}));
    // Refuses the first entry of the list, so that an abandoned restore would leave conn-b-f
    // missing.
    fake_->addFault(refusal("PUT", "hubVirtualNetworkConnections/conn-b-e$", 409, "Conflict"));
    testsupport::LogCapture capture("kelvo.arm.res.VWanManager");
    VWanManager::restoreVhcConnection(vnet("vnet-b"), Dict::object(), saved);
    // conn-b-f was created although the entry before it failed, and conn-a on the other hub was
    // not touched.
    EXPECT_EQ(connectionsLeft(), (std::vector<std::string>{"conn-a", "conn-b-f"}));
    std::size_t errors = 0;
    for (const auto& [level, text] : capture.lines()) errors += level == base::log::ERROR;
    EXPECT_EQ(errors, 1u);
}

}  // namespace
