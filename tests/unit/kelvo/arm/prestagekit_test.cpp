// PreStage on the fake Azure: the default route table made, found and deleted, and each
// subnet's decision in both directions, with the table found or not and in dry run.
#include "kelvo/arm/prestagekit.hpp"
#include "kelvo/arm/lib/arm_utils.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "unit/kelvo/arm/switchkit_fixture.hpp"

namespace kelvo::arm {
namespace {

using base::Dict;
using Lines = std::vector<std::string>;

// The VNet "app" and its default table "app-default-rt" in rg-net; rg-other holds a table of
// the same name and one whose name differs only in case.
const char* const kWorld = R"(
tenants:
  contoso:
    apps:
      migrator: {subscriptions: [prod]}
subscriptions:
  prod:
    resourceGroups:
      rg-net:
        location: westeurope
        routeTables:
          app-default-rt: {tags: {name: app-default-rt, Norvalis-Created-Resource: Do-Not-Delete-Norvalis-Created-Resource}}
          rt-custom: {}
        networkSecurityGroups: {nsg-1: {}}
        vnets:
          app:
            addressSpace: [10.0.0.0/16]
            subnets:
              GatewaySubnet: {prefix: 10.0.255.0/27}
              plain:
                prefix: 10.0.1.0/24
                nsg: nsg-1
                serviceEndpoints: [Microsoft.Storage]
                delegations: [Microsoft.Web/serverFarms]
              norvalis-spoke-new: {prefix: 10.0.2.0/24}
              ondefault: {prefix: 10.0.3.0/24, routeTable: app-default-rt}
              norvalis-spoke-gw: {prefix: 10.0.4.0/24, routeTable: app-default-rt}
              othercase: {prefix: 10.0.5.0/24, routeTable: App-Default-RT}
              custom: {prefix: 10.0.6.0/24, routeTable: rt-custom}
      rg-other:
        location: northeurope
        routeTables:
          App-Default-RT: {}
)";

class PreStageTest : public testing::SwitchKitWorldTest {
protected:
    void SetUp() override {
        SwitchKitWorldTest::SetUp();
        capture_ = std::make_unique<testsupport::LogCapture>("kelvo.arm.prestagekit");
    }
    void TearDown() override {
        PreStage::resetForTest();
        SwitchKitWorldTest::TearDown();
    }

    // The world, plus "otherrg": a subnet of app on rg-other's table named like the default.
    void seed() {
        seedWorld(kWorld);
        const std::string rgOther =
            "/subscriptions/" + world_.id("subscription", "prod") + "/resourceGroups/rg-other/providers/Microsoft.Network/";
        const Dict table = fake().world().seed(rgOther + "routeTables/app-default-rt", {{"location", "northeurope"}});
        fake().world().seed(world_.id("vnet", "app") + "/subnets/otherrg",
                            {{"properties", {{"addressPrefix", "10.0.7.0/24"}, {"routeTable", {{"id", table["id"]}}}}}});
        fake().clearRequests();
        clearLines();
    }

    // The resource written again as it reads, that write ending Failed: how Azure leaves an
    // update it carried out and then failed.
    static void markFailed(const std::string& id) {
        fakes::azure::Outcome failed;
        failed.failCode = "InternalServerError";
        failed.failMessage = "failed by the test";
        const std::string last = id.substr(id.rfind('/') + 1);
        fake().world().scriptOutcome("PUT", "/" + last + "$", failed);
        fake().world().put(id, fake().world().get(id));
        ASSERT_EQ(fake().world().get(id)["properties"]["provisioningState"], "Failed");
    }
    // Three subnets of app whose last update ended Failed: on the default table, on none, and
    // on a table of someone else.
    void seedFailedSubnets() {
        const std::string vnetId = world_.id("vnet", "app");
        const std::string rg = world_.id("resourceGroup", "rg-net") + "/providers/Microsoft.Network/routeTables/";
        for (const auto& [name, prefix, table] : std::vector<std::tuple<std::string, std::string, std::string>>{
                 {"failedelse", "10.0.8.0/24", "rt-custom"},
                 {"failednone", "10.0.9.0/24", ""},
                 {"failedon", "10.0.10.0/24", "app-default-rt"}}) {
            Dict properties = {{"addressPrefix", prefix}};
            if (!table.empty()) properties["routeTable"] = {{"id", rg + table}};
            fake().world().seed(vnetId + "/subnets/" + name, {{"properties", properties}});
            markFailed(vnetId + "/subnets/" + name);
        }
        fake().clearRequests();
    }

    void run(bool revert) {
        PreStage::updateSubnetAssociation(nullptr, revert, client(), vnet("app"), "app-default-rt");
    }

    // The next read of the table answers 404 (not there) or 403 (refused, so nothing is known).
    static void answerTableLookup(const std::string& table, int status) {
        fake().addFault(fakes::azure::Fault::refusal("GET", "/routeTables/" + table + "$", status,
                                                     status == 404 ? "ResourceNotFound" : "AuthorizationFailed",
                                                     "refused by the test"));
    }

    std::vector<std::string> subnetPuts() const {
        std::vector<std::string> out;
        const std::string marker = "/subnets/";
        for (const auto& w : writes())
            if (w.rfind("PUT ", 0) == 0) out.push_back(w.substr(w.rfind(marker) + marker.size()));
        return out;
    }
};

TEST_F(PreStageTest, EachSubnetIsDecidedByDirectionNameTableAndDryRun) {
    // Per subnet in listing order: its line going forward and on revert ("" for none), and
    // whether the change is sent (outside dry run, the default table found).
    struct Subnet {
        const char* name;
        const char* forward;
        const char* revert;
    };
    // In the order Azure lists them (by name, blind to case).
    const std::vector<Subnet> subnets = {
        {"custom", "", ""},
        // Written again where it reads what the walk writes; elsewhere left.
        {"failedelse",
         "  **Alert** subnet failedelse on rt-custom reads Failed, from an update this command does not make -- left "
         "as it is",
         "  **Alert** subnet failedelse on rt-custom reads Failed, from an update this command does not make -- left "
         "as it is"},
        {"failednone", "  Associate failednone to app-default-rt",
         "  Re-associate failednone to None again: its last update failed"},
        {"failedon", "  Associate failedon to app-default-rt again: its last update failed",
         "  Re-associate failedon from app-default-rt to None"},
        {"GatewaySubnet", "  Found Azure GatewaySubnet -- skipped", "  Found Azure GatewaySubnet -- skipped"},
        {"norvalis-spoke-gw", "", "  Spoke gw subnet norvalis-spoke-gw -- skipped"},
        // The spoke mark matters on revert only, and after the missing-table test.
        {"norvalis-spoke-new", "  Associate norvalis-spoke-new to app-default-rt",
         "  **Alert** Subnet norvalis-spoke-new without route table detected during revert -- skipped"},
        {"ondefault", "", "  Re-associate ondefault from app-default-rt to None"},
        {"othercase", "", ""},
        // Named like the default table but in another resource group: not the VNet's.
        {"otherrg", "", ""},
        {"plain", "  Associate plain to app-default-rt",
         "  **Alert** Subnet plain without route table detected during revert -- skipped"},
    };
    const std::map<std::string, Lines> changed = {
        {"forward", {"failednone", "failedon", "norvalis-spoke-new", "plain"}},
        {"revert", {"failednone", "failedon", "ondefault"}}};
    enum class Table { Found, Absent, Unreadable };
    struct Case {
        bool revert;
        Table table;
        bool dryRun;
    };
    std::vector<Case> cases;
    for (const bool revert : {false, true})
        for (const Table table : {Table::Found, Table::Absent, Table::Unreadable})
            for (const bool dryRun : {false, true}) cases.push_back({revert, table, dryRun});
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.revert ? "revert" : "forward") << " table " << static_cast<int>(c.table)
                                          << (c.dryRun ? " dry run" : ""));
        seed();
        seedFailedSubnets();
        if (c.dryRun) PreStage::setDryRun();
        if (c.table != Table::Found) answerTableLookup("app-default-rt", c.table == Table::Absent ? 404 : 403);
        run(c.revert);
        Lines expected = {c.revert ? "- Re-associate subnet without UDR to None"
                                   : "- Associate subnet without UDR to default route table app-default-rt"};
        // A table that cannot be read may be there: the VNet is left alone.
        const bool blocked = c.table == Table::Unreadable || (c.table == Table::Absent && !c.revert && !c.dryRun);
        if (c.table == Table::Absent)
            expected.push_back(std::string(blocked ? "  **Error**" : "  **Alert**") +
                               " failed to locate route table app-default-rt in rg-net");
        if (c.table == Table::Unreadable)
            expected.push_back("  **Error** cannot read route table app-default-rt in rg-net: (AuthorizationFailed) "
                               "refused by the test -- app left alone");
        if (!blocked) {
            for (const Subnet& s : subnets) {
                const std::string line = c.revert ? s.revert : s.forward;
                if (!line.empty()) expected.push_back(line);
            }
        }
        EXPECT_EQ(messages(), expected);
        // A revert needs only the ids, so it changes the same subnets with the table absent.
        const bool sends = !c.dryRun && !blocked;
        EXPECT_EQ(subnetPuts(), sends ? changed.at(c.revert ? "revert" : "forward") : Lines{});
        PreStage::resetForTest();
    }
}

TEST_F(PreStageTest, AnAssociationChangesTheRouteTableAndNothingElseOfTheSubnet) {
    seed();
    const auto withoutTable = [](Dict doc) {
        doc.erase("etag");
        doc["properties"].erase("routeTable");
        return doc;
    };
    const Dict before = subnetDoc("app", "plain");
    ASSERT_TRUE(before["properties"].contains("networkSecurityGroup"));
    run(false);
    const Dict after = subnetDoc("app", "plain");
    EXPECT_EQ(tableOf("app", "plain"), "app-default-rt");
    EXPECT_EQ(after["properties"]["routeTable"]["id"], routeTableDoc("app-default-rt")["id"]);
    EXPECT_EQ(withoutTable(after), withoutTable(before));
    run(true);
    EXPECT_EQ(tableOf("app", "ondefault"), "");
    EXPECT_EQ(tableOf("app", "othercase"), "App-Default-RT");
    const Dict otherrg = fake().world().get(world_.id("vnet", "app") + "/subnets/otherrg");
    EXPECT_NE(otherrg["properties"]["routeTable"]["id"].get<std::string>().find("/rg-other/"), std::string::npos)
        << "the other group's table keeps its subnet";
}

TEST_F(PreStageTest, TheDefaultTableIsMadeOnceAndDeletedOnlyWhenTheMigrationMadeItAndNothingUsesIt) {
    struct Case {
        const char* name;
        bool revert;
        bool dryRun;
        const char* table;  // the table the VNet's name leads to
        Lines lines;
        Lines writes;  // method and the table's name
        bool unreadable = false;  // its read refused
        bool failed = false;      // its last write ended Failed
    };
    for (const Case& c : std::vector<Case>{
             {"present", false, false, "rt-custom", {"- Found rt-custom"}, {}},
             {"absent", false, false, "rt-new", {"- Create rt-new"}, {"PUT rt-new"}},
             {"absent, dry run", false, true, "rt-new", {"- Create rt-new"}, {}},
             {"made by the migration, unused", true, false, "rt-tagged", {"- Delete rt-tagged"}, {"DELETE rt-tagged"}},
             {"dry run", true, true, "rt-tagged", {"- Delete rt-tagged"}, {}},
             {"made by someone else",
              true,
              false,
              "rt-custom",
              {"  **Alert** rt-custom carries no Norvalis-Created-Resource tag: not made by the migration -- kept"},
              {}},
             {"still in use",
              true,
              false,
              "app-default-rt",
              {"- Delete app-default-rt",
               "  **Error** app-default-rt still serves subnet norvalis-spoke-gw, ondefault -- kept"},
              {}},
             {"not there", true, false, "rt-new", {"- rt-new not found in rg-net -- nothing to delete"}, {}},
             // A create that ended Failed is made again; a table someone else made is theirs.
             {"made by the migration, Failed",
              false,
              false,
              "rt-tagged",
              {"- Create rt-tagged again: its last update failed"},
              {"PUT rt-tagged"},
              false,
              true},
             {"made by the migration, Failed, dry run",
              false,
              true,
              "rt-tagged",
              {"- Create rt-tagged again: its last update failed"},
              {},
              false,
              true},
             {"made by someone else, Failed",
              false,
              false,
              "rt-custom",
              {"- Found rt-custom",
               "  **Alert** rt-custom reads Failed and carries no Norvalis-Created-Resource tag: not made by the "
               "migration -- left as it is"},
              {},
              false,
              true},
             // Only a 404 is absence: a table that cannot be read is neither replaced nor deleted.
             {"present but unreadable",
              false,
              false,
              "rt-custom",
              {"  **Error** cannot read route table rt-custom in rg-net: (AuthorizationFailed) refused by the test "
               "-- app left alone"},
              {},
              true},
             {"unreadable on revert",
              true,
              false,
              "rt-tagged",
              {"  **Error** cannot read route table rt-tagged in rg-net: (AuthorizationFailed) refused by the test "
               "-- app left alone"},
              {},
              true},
         }) {
        SCOPED_TRACE(c.name);
        seed();
        const std::string tables = world_.id("resourceGroup", "rg-net") + "/providers/Microsoft.Network/routeTables/";
        fake().world().seed(tables + "rt-tagged", {{"location", "westeurope"}, {"tags", {{lib::kCreatedTag, "x"}}}});
        if (c.failed) markFailed(tables + c.table);
        fake().clearRequests();
        if (c.dryRun) PreStage::setDryRun();
        if (c.unreadable) answerTableLookup(c.table, 403);
        PreStage::createRoutingTable(nullptr, c.revert, client(), vnet("app"), c.table);
        EXPECT_EQ(messages(), c.lines);
        Lines sent;
        for (const auto& w : writes()) sent.push_back(w.substr(0, w.find(' ') + 1) + w.substr(w.rfind('/') + 1));
        EXPECT_EQ(sent, c.writes);
        if (!c.writes.empty() && c.writes.front().rfind("PUT ", 0) == 0) {
            EXPECT_EQ(fake().world().get(tables + c.table)["properties"]["provisioningState"], "Succeeded");
        }
        PreStage::resetForTest();
    }
}

TEST_F(PreStageTest, ACreatedTableHasTheVnetsLocationPropagationOnNoRoutesAndTwoTagsInOrder) {
    seed();
    PreStage::createRoutingTable(nullptr, false, client(), vnet("app"), "app-made-rt");
    const Dict made = fake().world().get(world_.id("resourceGroup", "rg-net") +
                                         "/providers/Microsoft.Network/routeTables/app-made-rt");
    EXPECT_EQ(made["location"], "westeurope");
    EXPECT_EQ(made["properties"]["disableBgpRoutePropagation"], false);
    EXPECT_EQ(base::get(made["properties"], "routes", Dict::array()), Dict::array());
    EXPECT_EQ(made["tags"].dump(),
              R"({"name":"app-made-rt","Norvalis-Created-Resource":"Do-Not-Delete-Norvalis-Created-Resource"})");
}

// Azure names are blind to case: the VNet's table spelled otherwise is the one the lookup finds,
// and a revert must take off what the forward run put on it.
TEST_F(PreStageTest, TheDefaultTableSpelledInAnotherCaseIsStillTheVnetsOwn) {
    seedWorld(R"(
tenants:
  contoso:
    apps:
      migrator: {subscriptions: [prod]}
subscriptions:
  prod:
    resourceGroups:
      rg-net:
        routeTables:
          APP-Default-RT: {}
        vnets:
          app:
            addressSpace: [10.0.0.0/16]
            subnets:
              plain: {prefix: 10.0.1.0/24}
)");
    PreStage::createRoutingTable(nullptr, false, client(), vnet("app"), "app-default-rt");
    run(false);
    EXPECT_EQ(tableOf("app", "plain"), "APP-Default-RT");
    clearLines();
    run(true);
    EXPECT_EQ(messages(), Lines({"- Re-associate subnet without UDR to None",
                                 "  Re-associate plain from APP-Default-RT to None"}));
    EXPECT_EQ(tableOf("app", "plain"), "");
}

}  // namespace
}  // namespace kelvo::arm
