// The Azure discovery library on the fake Azure: the subnet map of a VNet, the subnet-group
// check against it, and whether a route table serves a VNet.
#include "kelvo/arm/discoverykit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/yaml.hpp"
#include "cloud/azure/credentials.hpp"
#include "fakes/azure/fake_azure.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"
#include "support/env.hpp"
#include "support/logcapture.hpp"

namespace {

using base::Dict;
using kelvo::arm::DiscoveryKit;

// Used for the app, the resource group and the ids that net() builds. The three must agree, or the
// app would be registered for a subscription other than the one holding the seeded resources.
constexpr const char* kSub = "00000000-0000-0000-0000-0000000000a1";
constexpr const char* kTenant = "11111111-0000-0000-0000-000000000001";

// Builds a full resource id in rg-1. For example, net("routeTables/rt-1") ends in
// "/resourceGroups/rg-1/providers/Microsoft.Network/routeTables/rt-1". Seeding, lookup and
// expected values go through it, so the ids match as text.
std::string net(const std::string& rest) {
    return std::string("/subscriptions/") + kSub + "/resourceGroups/rg-1/providers/Microsoft.Network/" + rest;
}

// One fake Azure serves the whole suite, and each test starts from a freshly seeded world. The
// tests take a VNet or route table straight from that world and hand it to DiscoveryKit, which
// finds the fake through the environment variables and its credentials through YamlSettings.
class AzureDiscoveryKitTest : public testing::Test {
protected:
    // Created once and emptied by reset() in SetUp, so a test must not rely on what an earlier one
    // seeded or on its page size.
    static void SetUpTestSuite() { fake_ = new fakes::azure::FakeAzure(); }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
    }
    void SetUp() override {
        // The token cache and the settings belong to the process, not to the fixture. They are
        // cleared before the world is rebuilt, so that a token or credential map from an earlier
        // test is not used with the new app.
        cloud::azure::resetTokenCacheForTest();
        kelvo::arm::res::YamlSettings::resetForTest();
        fake_->reset();
        auto& w = fake_->world();
        w.addTenant(kTenant);
        // The fake hands back the client id and the secret. Both are needed below, so the app has
        // to be added before the environment and the credential map are set.
        const auto app = w.addApp(kTenant, "app-1", {kSub});
        w.addResourceGroup(kSub, "rg-1");
        w.seed(net("routeTables/rt-1"), {{"location", "westeurope"}, {"properties", Dict::object()}});
        w.seed(net("routeTables/rt-2"), {{"location", "westeurope"}, {"properties", Dict::object()}});
        const Dict rt1 = {{"id", net("routeTables/rt-1")}};
        // Three subnets, of which just "app" refers to a route table. The count matters to the
        // paging test and the single reference to the route table test.
        w.seed(net("virtualNetworks/vnet-a"),
               {{"location", "westeurope"},
                {"properties",
                 {{"addressSpace", {{"addressPrefixes", {"10.0.0.0/16"}}}},
                  {"subnets",
                   {{{"name", "app"}, {"properties", {{"addressPrefix", "10.0.1.0/24"}, {"routeTable", rt1}}}},
                    {{"name", "db"}, {"properties", {{"addressPrefix", "10.0.2.0/24"}}}},
                    {{"name", "web"}, {"properties", {{"addressPrefix", "10.0.3.0/24"}}}}}}}}});
        // Lies in the same resource group and region as vnet-a, so the subnet's reference to rt-2
        // is what links that table to this VNet.
        w.seed(net("virtualNetworks/vnet-b"),
               {{"location", "westeurope"},
                {"properties",
                 {{"addressSpace", {{"addressPrefixes", {"10.1.0.0/16"}}}},
                  {"subnets", {{{"name", "x"}, {"properties", {{"addressPrefix", "10.1.1.0/24"}, {"routeTable", {{"id", net("routeTables/rt-2")}}}}}}}}}}});
        // Sign-in and resource requests both go to the fake. ARM_ENVIRONMENT is unset so that a
        // value from the shell running the tests has no influence.
        env_.set("AZURE_AUTHORITY_HOST", fake_->url()).set("KELVO_ARM_ENDPOINT", fake_->url());
        env_.set("KELVO_AZURE_CA_BUNDLE", fake_->caBundle()).unset("ARM_ENVIRONMENT");
        // The secret is passed by way of a variable: the credential map below holds the variable's
        // name, not the secret.
        env_.set("KELVO_TEST_DK_SECRET", app.secret);
        kelvo::arm::res::YamlSettings().setSubscriptionMap(
            {{"norvalis", {{"dir_id", kTenant}, {"app_id", app.clientId}, {"secret_env", "KELVO_TEST_DK_SECRET"}}}});
    }
    // Clears the process-wide state again, so that tests outside this suite do not meet these
    // credentials or tokens.
    void TearDown() override {
        kelvo::arm::res::YamlSettings::resetForTest();
        cloud::azure::resetTokenCacheForTest();
    }

    // Wraps the record as the fake stores it now, without a request. The name must have been
    // seeded before the call.
    static cloud::azure::VirtualNetwork vnet(const std::string& name) {
        return cloud::azure::VirtualNetwork(fake_->world().get(net("virtualNetworks/" + name)));
    }
    static cloud::azure::RouteTable routeTable(const std::string& name) {
        return cloud::azure::RouteTable(fake_->world().get(net("routeTables/" + name)));
    }

    static inline fakes::azure::FakeAzure* fake_ = nullptr;
    testsupport::ScopedEnv env_;
};

// With a page size of 2, the three subnets take two pages: app and db, then web. Reading just the
// first page would lose web.
TEST_F(AzureDiscoveryKitTest, TheSubnetMapHoldsEverySubnetOfTheVnetAcrossPages) {
    fake_->setPageSize(2);
    const Dict map = DiscoveryKit::discoverSubnets(vnet("vnet-a"), Dict::object(), true).getSubnetMap();
    std::vector<std::string> names;
    for (const auto& [name, subnet] : map.items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"app", "db", "web"}));
    EXPECT_EQ(map["db"]["cidr"], "10.0.2.0/24");
    EXPECT_EQ(map["db"]["id"], net("virtualNetworks/vnet-a/subnets/db"));
}

// The check reports through three channels that are tested together: its return value, the CIDRs
// it writes into the groups and the lines it logs.
TEST_F(AzureDiscoveryKitTest, TheSubnetGroupCheckFillsAbsentCidrsAndRefusesMissingSubnetsAndMismatches) {
    const Dict map = DiscoveryKit::discoverSubnets(vnet("vnet-a"), Dict::object(), true).getSubnetMap();
    struct Case {
        const char* name;
        std::string groups;
        bool valid;
        Dict cidrs;
        std::size_t errorLines;
    };
    for (const Case& c : std::vector<Case>{
             {"cidr filled", "[{group_name: g1, subnet_name: app}, {group_name: g2, subnet_name: db}]", true,
              {"10.0.1.0/24", "10.0.2.0/24"}, 0},
             {"cidr given and equal", "[{group_name: g1, subnet_name: web, cidr: 10.0.3.0/24}]", true,
              {"10.0.3.0/24"}, 0},
             {"cidr mismatch", "[{group_name: g1, subnet_name: web, cidr: 10.0.9.0/24}]", false, {"10.0.9.0/24"}, 1},
             {"missing subnet", "[{group_name: g1, subnet_name: gone}, {group_name: g2, subnet_name: app}]", false,
              {nullptr, "10.0.1.0/24"}, 1},
         }) {
        SCOPED_TRACE(c.name);
        // Not const, because the check fills the missing CIDRs into this very Dict.
        Dict vnetYaml = {{"vnet_name", "vnet-a"}, {"subnet_grouping", base::yaml::loadText(c.groups)}};
        // Opened before the call and anew for each case, so the count covers this case alone.
        testsupport::LogCapture capture("kelvo.arm.discoverykit");
        EXPECT_EQ(DiscoveryKit::validateSubnetGrouping(map, vnetYaml), c.valid);
        Dict cidrs = Dict::array();
        // Read with base::get because the group of a missing subnet still has no cidr, and that
        // has to show up as null in the list.
        for (const auto& group : vnetYaml["subnet_grouping"]) cidrs.push_back(base::get(group, "cidr"));
        EXPECT_EQ(cidrs, c.cidrs);
        EXPECT_EQ(capture.lines().size(), c.errorLines);
    }
}

// Lying in the same resource group is not enough: a table counts for a VNet when one of that
// VNet's subnets refers to it.
TEST_F(AzureDiscoveryKitTest, ARouteTableServesTheVnetOnlyThroughOneOfItsSubnets) {
    fake_->world().seed(net("routeTables/rt-3"), {{"location", "westeurope"}, {"properties", Dict::object()}});
    struct Case {
        const char* table;
        const char* vnet;
        bool used;
    };
    // rt-2 is asked about with both VNets. The answers differ, so a check that merely asked
    // whether the table has some subnet would fail.
    for (const Case& c : std::vector<Case>{{"rt-1", "vnet-a", true},
                                           {"rt-3", "vnet-a", false},   // no subnet
                                           {"rt-2", "vnet-a", false},   // another VNet's
                                           {"rt-2", "vnet-b", true}}) {
        SCOPED_TRACE(std::string(c.table) + " " + c.vnet);
        EXPECT_EQ(DiscoveryKit::isRoutingTableUsedInVnet(routeTable(c.table), vnet(c.vnet)), c.used);
    }
}

}  // namespace
