// Azure test worlds: what a world file describes is what the fake holds, and reading every
// resource through our client and writing it back leaves the world as it was.
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/text.hpp"
#include "base/yaml.hpp"
#include "cloud/azure/network.hpp"
#include "fakes/azure/fake_azure.hpp"
#include "support/azure_world.hpp"

namespace testsupport::azure_world {
namespace {

using base::Dict;

// Seeds a fake Azure from a YAML description and checks that names become linked resources, that a
// read and write-back through the client changes nothing, that reseeding repeats the result, and
// that a broken description throws. This text is the world most tests share. It refers to
// resources by bare name, and seed() returns a handle whose id() gives the full resource id for
// such a name, with children written as "vnet-a/front". The tests look either straight into the
// fake's world or through a client logged in as one of the described apps.
const char* const kWorld = R"(
tenants:
  contoso:
    apps:
      migrator: {subscriptions: [prod, shared]}
      reader: {subscriptions: [shared]}
subscriptions:
  prod:
    resourceGroups:
      rg-net:
        routeTables:
          rt-1:
            disableBgpRoutePropagation: true
            routes: {to-fw: {prefix: 0.0.0.0/0, nextHop: VirtualAppliance, ip: 10.0.0.4}}
        networkSecurityGroups: {nsg-1: {}}
        vnets:
          vnet-a:
            addressSpace: [10.0.0.0/16]
            dnsServers: [10.0.0.4]
            tags: {env: prod}
            subnets:
              front: {prefix: 10.0.1.0/24, routeTable: rt-1, nsg: nsg-1, serviceEndpoints: [Microsoft.Storage],
                      delegations: [Microsoft.Web/serverFarms], privateEndpointNetworkPolicies: Disabled}
              app: {prefixes: [10.0.2.0/24], nics: [nic-1]}
            locks: {keep: {level: CanNotDelete, notes: prod network}}
          vnet-c:
            addressSpace: [10.2.0.0/16]
        virtualWans:
          wan-1:
            hubs:
              hub-1: {addressPrefix: 10.100.0.0/24, connections: {conn-c: {vnet: vnet-c}}}
  shared:
    resourceGroups:
      rg-hub:
        location: northeurope
        vnets:
          vnet-hub:
            addressSpace: [10.1.0.0/16]
            subnets: {GatewaySubnet: {prefix: 10.1.255.0/27}}
            gateways: {gw-hub: {type: ExpressRoute}}
            locks: {frozen: {level: ReadOnly}}
peerings:
  - {from: vnet-a, to: vnet-hub, useRemoteGateways: true, allowGatewayTransit: true, allowForwardedTraffic: true}
)";

// One fake serves the whole suite and is reset before each test, so no test may count on what
// another seeded. The client's token cache is cleared on both sides of a test, because a token
// issued before a reset must not be reused after it.
class AzureWorldTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fake_ = new fakes::azure::FakeAzure(); }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
    }
    void SetUp() override {
        fake_->reset();
        cloud::azure::resetTokenCacheForTest();
    }
    void TearDown() override { cloud::azure::resetTokenCacheForTest(); }

    static AzureWorld seedText(const std::string& text) { return seed(fake_->world(), base::yaml::loadText(text)); }
    // Logs in as the migrator app, which the world file grants both prod and shared; the reader
    // app has shared alone. Both service addresses are the fake's, and its CA bundle lets the
    // client verify the HTTPS connection.
    cloud::azure::NetworkManagementClient network(const AzureWorld& w, const std::string& sub) const {
        const auto app = w.app("migrator");
        const cloud::azure::Cloud cloud{"public", fake_->url(), fake_->url(), "https://management.azure.com/.default",
                                        fake_->caBundle()};
        return {cloud::azure::ClientSecretCredential(app.tenant, app.clientId, app.secret, cloud), w.id("subscription", sub)};
    }

    static fakes::azure::FakeAzure* fake_;
};

fakes::azure::FakeAzure* AzureWorldTest::fake_ = nullptr;

TEST_F(AzureWorldTest, TheWorldIsWhatTheFileSays) {
    const AzureWorld w = seedText(kWorld);
    const Dict front = fake_->world().get(w.id("subnet", "vnet-a/front"));
    EXPECT_EQ(front["properties"]["routeTable"]["id"], w.id("routeTable", "rt-1"));
    EXPECT_EQ(front["properties"]["networkSecurityGroup"]["id"], w.id("nsg", "nsg-1"));
    EXPECT_EQ(front["properties"]["delegations"][0]["properties"]["serviceName"], "Microsoft.Web/serverFarms");
    // A NIC listed under a subnet is linked from both sides: the subnet names the NIC's ipconfig1,
    // and that configuration names the subnet.
    EXPECT_EQ(fake_->world().get(w.id("subnet", "vnet-a/app"))["properties"]["ipConfigurations"][0]["id"],
              w.id("nic", "nic-1") + "/ipConfigurations/ipconfig1");
    EXPECT_EQ(fake_->world().get(w.id("nic", "nic-1"))["properties"]["ipConfigurations"][0]["properties"]["subnet"]["id"],
              w.id("subnet", "vnet-a/app"));
    const Dict peering = fake_->world().get(w.id("peering", "vnet-a/vnet-a-to-vnet-hub"));
    // One entry under peerings makes both ends, each named after its direction. The gateway flags
    // are split: useRemoteGateways is checked on the "from" end and allowGatewayTransit on the
    // "to" end.
    EXPECT_EQ(peering["properties"]["peeringState"], "Connected");
    EXPECT_EQ(peering["properties"]["useRemoteGateways"], true);
    EXPECT_EQ(fake_->world().get(w.id("peering", "vnet-hub/vnet-hub-to-vnet-a"))["properties"]["allowGatewayTransit"], true);
    EXPECT_EQ(fake_->world().get(w.id("vnet", "vnet-hub"))["location"], "northeurope");
    // The hub connection shows on its VNet.
    const Dict vnetC = fake_->world().get(w.id("vnet", "vnet-c"));
    ASSERT_EQ(vnetC["properties"]["virtualNetworkPeerings"].size(), 1u);
    // A result of 0 from rfind with start 0 means "begins with"; the rest of the generated name is
    // left open.
    EXPECT_EQ(vnetC["properties"]["virtualNetworkPeerings"][0]["name"].get<std::string>().rfind("HV_hub-1_", 0), 0u);
    // The reader app sees the shared subscription only.
    EXPECT_EQ(w.app("reader").subscriptions, std::set<std::string>{base::text::lower(w.id("subscription", "shared"))});
}

TEST_F(AzureWorldTest, ReadingEverythingAndWritingItBackChangesNothing) {
    const AzureWorld w = seedText(kWorld);
    // The whole configuration is compared at the end, so a member lost or added in the round trip
    // shows even if no line here names it.
    const Dict before = fake_->world().configuration();
    // Locks are lifted for the write-back and put back after, as a careful caller would.
    fake_->world().remove(w.id("lock", "vnet-hub/frozen"));
    // A client is bound to one subscription, so each gets its own. vnet-a keeps its CanNotDelete
    // lock, which permits writes; the ReadOnly one on vnet-hub would refuse them.
    for (const char* sub : {"prod", "shared"}) {
        const auto client = network(w, sub);
        for (const auto& vnet : client.virtual_networks().list_all().all()) {
            const cloud::azure::ResourceId id(*vnet.id());
            // Waiting for the result ends the VNet's operation before its peerings are written, so
            // that they do not meet one still running.
            client.virtual_networks().begin_create_or_update(id.resourceGroup(), id.name(), vnet).result();
            for (const auto& peering : client.virtual_network_peerings().list(id.resourceGroup(), id.name()).all()) {
                if (peering.name()->rfind("HV_", 0) == 0) continue;  // owned by the hub connection
                client.virtual_network_peerings()
                    .begin_create_or_update(id.resourceGroup(), id.name(), *peering.name(), peering)
                    .result();
            }
        }
        for (const auto& table : client.route_tables().list_all().all()) {
            const cloud::azure::ResourceId id(*table.id());
            client.route_tables().begin_create_or_update(id.resourceGroup(), id.name(), table).result();
        }
    }
    // The lock goes back with the level alone, as the world file gives it no notes; otherwise the
    // comparison below would differ.
    fake_->world().seed(w.id("lock", "vnet-hub/frozen"), {{"properties", {{"level", "ReadOnly"}}}});
    EXPECT_EQ(fake_->world().configuration(), before);
}

TEST_F(AzureWorldTest, ReseedingAfterAResetGivesTheSameWorld) {
    seedText(kWorld);
    const Dict first = fake_->world().configuration();
    fake_->reset();
    // Shows that the second world comes from the second seeding and not from leftovers.
    EXPECT_EQ(fake_->world().dump()["resources"], Dict::array());
    seedText(kWorld);
    EXPECT_EQ(fake_->world().configuration(), first);
}

TEST_F(AzureWorldTest, AWorldThatNamesWhatItLacksIsRefused) {
    struct Case {
        const char* name;
        const char* text;
    };
    // Each text has one fault. The last puts two VNets named vn into different resource groups,
    // which Azure allows; here the bare name must identify one VNet, since id("vnet", name)
    // carries no group.
    for (const Case& c : std::vector<Case>{
             {"route table", "subscriptions: {s: {resourceGroups: {g: {vnets: {vn: {addressSpace: [10.0.0.0/16], "
                             "subnets: {a: {prefix: 10.0.0.0/24, routeTable: nope}}}}}}}}"},
             {"peering end", "subscriptions: {s: {resourceGroups: {g: {vnets: {vn: {addressSpace: [10.0.0.0/16]}}}}}}\n"
                             "peerings: [{from: vn, to: nope}]"},
             {"app subscription", "tenants: {t: {apps: {a: {subscriptions: [nope]}}}}"},
             {"two VNets of one name", "subscriptions: {s: {resourceGroups: {g: {vnets: {vn: {addressSpace: [10.0.0.0/16]}}}, "
                                       "h: {vnets: {vn: {addressSpace: [10.1.0.0/16]}}}}}}"},
         }) {
        SCOPED_TRACE(c.name);
        // Clears what an earlier case may have put into the world before it was refused.
        fake_->reset();
        EXPECT_THROW(seedText(c.text), base::ValueError);
    }
}

}  // namespace
}  // namespace testsupport::azure_world
