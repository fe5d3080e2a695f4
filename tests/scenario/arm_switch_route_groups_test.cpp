// kelvo.arm.switch_traffic run in this process on VNets whose route tables lie in resource
// groups of their own, as central networking groups keep them: a table two VNets of two groups
// share, two tables of one name in two groups, a VNet whose only table lies elsewhere. The
// copies lie beside the tables they copy; forward and revert give the world and files back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "scenario/arm_switch_world.hpp"

namespace {

namespace fs = std::filesystem;
using base::Dict;
using scenario::readFile;

// rt-hub (rg-net) serves vnet-a and vnet-b, copied once for vnet-a; rt-own is the name of one
// table in rg-a (vnet-a's) and of another in rg-b (vnet-b's), each with its copy of one name;
// vnet-c's only table is rt-c of rg-net. Every copy propagates gateway routes, as the module
// makes it; vnet-a and vnet-b turn it off at the end of their steps.
const char* const kGroupsWorld = R"(
tenants:
  contoso:
    apps:
      migrator: {subscriptions: [prod, shared]}
subscriptions:
  prod:
    resourceGroups:
      rg-net:
        routeTables:
          rt-hub: {}
          norvalis-rt-hub: {tags: {vnet: vnet-a, Org_RT: org_rt-hub}}
          rt-c: {disableBgpRoutePropagation: true}
          norvalis-rt-c: {tags: {vnet: vnet-c, Org_RT: org_rt-c}}
      rg-a:
        routeTables:
          rt-own-a: {name: rt-own}
          copy-own-a: {name: norvalis-rt-own, tags: {vnet: vnet-a, Org_RT: org_rt-own}}
        vnets:
          vnet-a:
            addressSpace: [10.1.0.0/16]
            subnets:
              app: {prefix: 10.1.1.0/24, routeTable: rt-hub}
              db: {prefix: 10.1.2.0/24, routeTable: rt-own-a}
      rg-b:
        routeTables:
          rt-own-b: {name: rt-own}
          copy-own-b: {name: norvalis-rt-own, tags: {vnet: vnet-b, Org_RT: org_rt-own}}
        vnets:
          vnet-b:
            addressSpace: [10.2.0.0/16]
            subnets:
              web: {prefix: 10.2.1.0/24, routeTable: rt-hub}
              db-b: {prefix: 10.2.2.0/24, routeTable: rt-own-b}
      rg-c:
        vnets:
          vnet-c:
            addressSpace: [10.4.0.0/16]
            subnets:
              app-c: {prefix: 10.4.1.0/24, routeTable: rt-c}
  shared:
    resourceGroups:
      rg-shared:
        vnets:
          vnet-transit: {addressSpace: [10.10.0.0/16]}
)";

class ArmSwitchRouteGroups : public scenario::arm_world::ArmSwitchWorld {
protected:
    const char* worldText() const override { return kGroupsWorld; }
    std::vector<std::string> switchedSubscriptions() const override { return {"prod"}; }
    Dict accounts() const override {
        const Dict vnets = Dict::array({vnetEntry("vnet-a", "rg-a", "10.1.250.0/24"),
                                        vnetEntry("vnet-b", "rg-b", "10.2.250.0/24"),
                                        vnetEntry("vnet-c", "rg-c", "10.4.250.0/24")});
        return Dict::array({{{"subscription_id", sub("prod")}, {"alias", "prod"}, {"vnets", vnets}}});
    }
    void addSpokes() const override {
        model_->addSpoke({"spoke-vnet-a", "vnet-a:rg-a", "10.1.250.4", "", ""});
        model_->addSpoke({"spoke-vnet-b", "vnet-b:rg-b", "10.2.250.4", "", ""});
        model_->addSpoke({"spoke-vnet-c", "vnet-c:rg-c", "10.4.250.4", "", ""});
    }

    // The table a subnet uses now, as "<group>/<name>".
    std::string tableOf(const std::string& vnet, const std::string& subnet) const {
        const Dict doc = fake_->world().get(world_.id("subnet", vnet + "/" + subnet));
        const cloud::azure::ResourceId table(doc["properties"]["routeTable"]["id"].get<std::string>());
        return table.resourceGroup() + "/" + table.name();
    }
    bool switched(const std::string& vnet) const {
        return readFile(folder("prod") + "/" + vnet + ".tf").find("switch_traffic          = true") != std::string::npos;
    }
};

TEST_F(ArmSwitchRouteGroups, EachSubnetMovesToTheCopyInItsTablesGroupAndBack) {
    const nlohmann::json cloudBefore = cloudView();
    const auto filesBefore = accountFiles();

    const auto forward = run({});
    ASSERT_EQ(forward.status, 0) << printed(forward);
    for (const auto& [vnet, subnet, table] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"vnet-a", "app", "rg-net/norvalis-rt-hub"},
             {"vnet-b", "web", "rg-net/norvalis-rt-hub"},
             {"vnet-a", "db", "rg-a/norvalis-rt-own"},
             {"vnet-b", "db-b", "rg-b/norvalis-rt-own"},
             {"vnet-c", "app-c", "rg-net/norvalis-rt-c"}})
        EXPECT_EQ(tableOf(vnet, subnet), table) << vnet << "/" << subnet;
    // vnet-b's subnets on the copy vnet-a's module declares.
    const std::string vnetB = readFile(folder("prod") + "/vnet-b.tf");
    EXPECT_NE(vnetB.find("module.vnet-a.azurerm_route_table_norvalis_managed[\"norvalis-rt-hub\"].id"), std::string::npos)
        << vnetB;
    EXPECT_NE(vnetB.find("module.vnet-b.azurerm_route_table_norvalis_managed[\"norvalis-rt-own\"].id"), std::string::npos)
        << vnetB;

    // The shared copy gets its propagation back only with the last of its VNets, and as it was
    // before the switch, not as the first VNet's steps left it.
    const auto back = run({"--revert"});
    ASSERT_EQ(back.status, 0) << printed(back);
    EXPECT_EQ(nlohmann::json::diff(cloudBefore, cloudView()), nlohmann::json::array());
    EXPECT_EQ(accountFiles(), filesBefore);
    EXPECT_FALSE(fs::exists(record("prod")));
}

// A record of an earlier release holds no table's propagation: the revert leaves the copies'
// propagation on, as its first step turned it, and does not turn it off again.
TEST_F(ArmSwitchRouteGroups, ARecordWithoutPropagationLeavesTheCopiesPropagating) {
    const nlohmann::json cloudBefore = cloudView();
    ASSERT_EQ(run({}).status, 0);
    Dict stored = Dict::parse(readFile(record("prod")));
    ASSERT_TRUE(stored.contains("rtb_prop"));
    stored.erase("rtb_prop");
    scenario::writeFile(record("prod"), stored.dump(2));

    const auto back = run({"--revert"});
    ASSERT_EQ(back.status, 0) << printed(back);
    EXPECT_EQ(nlohmann::json::diff(cloudBefore, cloudView()), nlohmann::json::array());
}

// A copy the listing shows and Azure does not have any more: the check before the first change
// finds it, that VNet is left out whole with its error line, the others are switched; in a dry
// run the same. The revert then gives the world back.
TEST_F(ArmSwitchRouteGroups, AVnetWhoseCopyIsNotThereIsLeftOutWholeAndTheOthersGoOn) {
    for (const bool dryRun : {false, true}) {
        SCOPED_TRACE(dryRun ? "dry run" : "real run");
        SetUp();
        const nlohmann::json cloudBefore = cloudView();
        const auto filesBefore = accountFiles();
        auto gone = fakes::azure::Fault::refusal("GET", "/routeTables/norvalis-rt-c$", 404, "ResourceNotFound",
                                                 "The Resource norvalis-rt-c was not found.");
        gone.times = 100;
        fake_->addFault(gone);

        const auto forward = run(dryRun ? std::vector<std::string>{"--dry_run"} : std::vector<std::string>{});
        EXPECT_EQ(forward.status, 40) << printed(forward);
        EXPECT_TRUE(logs("**Error** vnet-c not switched: its route tables cannot be read - (ResourceNotFound) The "
                         "Resource norvalis-rt-c was not found."));
        EXPECT_FALSE(logs("    VNet Name :  vnet-c")) << "no step of vnet-c";
        EXPECT_FALSE(switched("vnet-c"));
        EXPECT_EQ(tableOf("vnet-c", "app-c"), "rg-net/rt-c");
        if (dryRun) {
            EXPECT_EQ(nlohmann::json::diff(cloudBefore, cloudView()), nlohmann::json::array());
            continue;
        }
        EXPECT_TRUE(switched("vnet-a") && switched("vnet-b"));
        EXPECT_EQ(tableOf("vnet-b", "db-b"), "rg-b/norvalis-rt-own");

        const auto back = run({"--revert"});
        ASSERT_EQ(back.status, 0) << printed(back);
        EXPECT_EQ(nlohmann::json::diff(cloudBefore, cloudView()), nlohmann::json::array());
        EXPECT_EQ(accountFiles(), filesBefore);
    }
}

}  // namespace
