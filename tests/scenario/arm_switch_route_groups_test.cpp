// kelvo.arm.switch_traffic run in this process on VNets whose route tables lie in resource
// groups of their own, as central networking groups keep them: a table two VNets of two groups
// share, two tables of one name in two groups, a VNet whose only table lies elsewhere. The
// copies lie beside the tables they copy; forward and revert give the world and files back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/yaml.hpp"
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
    // The YAML names only these VNets of prod.
    void nameVnets(const std::vector<std::string>& names) const {
        writeYaml();
        Dict doc = base::yaml::loadFile(yaml());
        Dict& vnets = doc["account_info"][0]["vnets"];
        Dict kept = Dict::array();
        for (const Dict& entry : vnets)
            if (std::find(names.begin(), names.end(), entry["vnet_name"].get<std::string>()) != names.end())
                kept.push_back(entry);
        vnets = kept;
        scenario::writeFile(yaml(), doc.dump());
    }
    // The copy's disableBgpRoutePropagation in a view (null when unset).
    static nlohmann::json propagationOf(const nlohmann::json& view, const std::string& copy) {
        return resourcesWith(view, "/routeTables/" + copy).front()["properties"].value("disableBgpRoutePropagation",
                                                                                         nlohmann::json());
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

// The operator reverts one VNet, then the other. The first revert gives its VNet back and
// keeps revert.json for the other, with the propagation of the copy both use, which stays as
// the switched VNet has it; naming that VNet again costs nothing; the second revert gives the
// rest back and removes the record. Either way round: vnet-a recorded the shared copy.
TEST_F(ArmSwitchRouteGroups, ARevertOfOneVnetAtATimeKeepsTheRecordUntilTheLastIsBack) {
    for (const auto& [first, second] : std::vector<std::pair<std::string, std::string>>{{"vnet-a", "vnet-b"},
                                                                                       {"vnet-b", "vnet-a"}}) {
        SCOPED_TRACE(first + " first");
        SetUp();
        nameVnets({"vnet-a", "vnet-b"});
        const nlohmann::json cloudBefore = cloudView();
        const auto filesBefore = accountFiles();
        ASSERT_EQ(run({"--s3backup"}).status, 0);
        const nlohmann::json switchedView = cloudView();
        // The shared copy's flag from before the switch, which vnet-a's steps recorded.
        const std::string sharedCopy = world_.id("routeTable", "norvalis-rt-hub");
        const Dict before = Dict::parse(readFile(record("prod")))["rtb_prop"][world_.id("vnet", "vnet-a")][sharedCopy];
        ASSERT_FALSE(before.is_null());
        const std::string bucketRecord = "kelvo/" + sub("prod") + "/tmp/revert.json";

        nameVnets({first});
        const auto one = run({"--revert", "--s3backup"});
        ASSERT_EQ(one.status, 0) << printed(one);
        EXPECT_TRUE(logs("**Alert** revert.json of account " + sub("prod") + " kept for " + second +
                         ": their revert is still to come"));
        const std::string firstFile = sub("prod") + "/" + first + ".tf";
        EXPECT_EQ(accountFiles().at(firstFile), filesBefore.at(firstFile));
        EXPECT_TRUE(switched(second));
        EXPECT_EQ(tableOf(first, first == "vnet-a" ? "app" : "web"), "rg-net/rt-hub");
        EXPECT_EQ(tableOf(second, second == "vnet-a" ? "app" : "web"), "rg-net/norvalis-rt-hub");
        EXPECT_EQ(propagationOf(cloudView(), "norvalis-rt-hub"), propagationOf(switchedView, "norvalis-rt-hub"))
            << "as the switched VNet has it";
        const std::string kept = readFile(record("prod"));
        EXPECT_EQ(kept.find(first), std::string::npos) << kept;
        const Dict keptRecord = Dict::parse(kept);
        EXPECT_TRUE(keptRecord["vnetid-tf-size"].contains(folder("prod") + "/" + second + ".tf")) << kept;
        bool copyKept = false;
        for (const auto& [vnet, tables] : keptRecord["rtb_prop"].items())
            copyKept = copyKept || (tables.contains(sharedCopy) && tables[sharedCopy] == before);
        EXPECT_TRUE(copyKept) << "the copy's flag from before the switch: " << kept;
        EXPECT_TRUE(inBucket(bucketRecord));

        const auto writesBefore = writes();
        const auto again = run({"--revert"});
        ASSERT_EQ(again.status, 0) << printed(again);
        EXPECT_TRUE(logs("- " + first + " is not switched and revert.json holds nothing of it -- skipped"));
        EXPECT_EQ(writes(), writesBefore);
        EXPECT_EQ(readFile(record("prod")), kept);

        nameVnets({second});
        const auto last = run({"--revert", "--s3backup"});
        ASSERT_EQ(last.status, 0) << printed(last);
        EXPECT_EQ(nlohmann::json::diff(cloudBefore, cloudView()), nlohmann::json::array());
        EXPECT_EQ(accountFiles(), filesBefore);
        EXPECT_FALSE(fs::exists(record("prod")));
        EXPECT_FALSE(inBucket(bucketRecord));
    }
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
