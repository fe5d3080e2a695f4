// The route tables of a VNet's switch on the fake Azure: which tables are staged and how the
// copies pair with their pre-migration tables, and gateway-route propagation on them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelvo/arm/switchkit.hpp"
#include "switchkit_fixture.hpp"

namespace {

using base::Dict;
using kelvo::arm::PropagationGiveBack;
using kelvo::arm::RevertSink;
using kelvo::arm::RouteTableListing;
using kelvo::arm::RouteTableMap;
using kelvo::arm::RouteTablePair;
using kelvo::arm::RouteTablePlace;
using kelvo::arm::SwitchTraffic;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Line = std::pair<int, std::string>;

// Levels for Line, the pair of level and text in which the captured log is compared.
constexpr int INFO = base::log::INFO;
constexpr int WARNING = base::log::WARNING;
constexpr int ERROR = base::log::ERROR;

// A pairing of two tables of rg-net (or of the groups given).
RouteTablePair pair(const std::string& from, const std::string& to, const std::string& fromGroup = "rg-net",
                    const std::string& toGroup = "rg-net") {
    // RouteTablePlace puts the group before the name, the reverse of this helper's arguments:
    // pair("rt-1", "c1-copy") stands for rg-net/rt-1 mapped to rg-net/c1-copy.
    return {{fromGroup, from}, {toGroup, to}};
}

// vnet-a's subnets use rt-1 and rt-2 (pre-migration) and three copies; rt-old is used by no
// subnet. The copies' tags show every way a table can be (or fail to be) a copy for vnet-a.
const char* const kTables = R"(
tenants: {contoso: {apps: {migrator: {subscriptions: [prod]}}}}
subscriptions:
  prod:
    resourceGroups:
      rg-net:
        routeTables:
          rt-1: {}
          rt-2: {}
          rt-old: {}
          vnet-a-main-1: {}
          vnet-a-Main-2: {}
          c1-copy: {tags: {vnet: VNET-A, org_rt: ORG_rt-1}}
          c2-copy: {tags: {vnet: vnet-a, Org_RT: org_rt-2}}
          c3-dup: {tags: {vnet: vnet-a, Org_RT: org_rt-2}}
          c4-old: {tags: {vnet: vnet-a, Org_RT: org_rt-old}}
          c5-gone: {tags: {vnet: vnet-a, Org_RT: org_rt-gone}}
          x1-bad: {tags: {vnet: vnet-a, Org_RT: rt-1}}
          x2-other-vnet: {tags: {vnet: vnet-b, Org_RT: org_rt-1}}
          x3-key-case: {tags: {VNET: vnet-a, Org_RT: org_rt-1}}
          x4-no-org: {tags: {vnet: vnet-a}}
        vnets:
          vnet-a:
            addressSpace: [10.1.0.0/16]
            subnets:
              app: {prefix: 10.1.1.0/24, routeTable: rt-1}
              db: {prefix: 10.1.2.0/24, routeTable: rt-2}
              web: {prefix: 10.1.3.0/24, routeTable: c2-copy}
              cache: {prefix: 10.1.4.0/24, routeTable: c3-dup}
              legacy: {prefix: 10.1.5.0/24, routeTable: c5-gone}
      rg-other:
        routeTables:
          vnet-a-main-2: {}
          Keep-Me: {tags: {vnet: vnet-b, Org_RT: org_rt-1}}
)";

// Fixture for the route table tests. It adds to the shared world a place for the command's
// options, which the code under test reads through a global pointer and not as an argument.
class AzureSwitchTrafficRoutes : public kelvo::arm::testing::SwitchKitWorldTest {
protected:
    void useOptions(Dict options) {
        // The options are moved into the member first because Globals::yaml keeps just an address:
        // pointing it at the parameter would leave it dangling as soon as this call returns.
        options_ = std::move(options);
        kelvo::arm::res::Globals::yaml = &options_;
    }
    Dict options_;
};

TEST_F(AzureSwitchTrafficRoutes, StagedTablesAndTheMapInBothDirections) {
    seedWorld(kTables);
    useOptions({{"retain_rts", {"keep-me"}}});  // names match whatever their letter case
    const auto vnetA = vnet("vnet-a");

    // The map starts with a pair from elsewhere, which must still be there afterwards: discovery
    // adds to the map it is given and does not replace it.
    RouteTableMap forward;
    forward.set(pair("earlier", "kept"));
    RouteTableListing forwardTables(client());
    // Forward pairs run from the old table to its copy, for old tables the subnets use now. rt-old
    // is in no subnet, so c4-old is neither paired nor staged. A table in retain_rts is staged
    // whatever its tags and group, as Keep-Me of rg-other shows, and a main table by its name.
    const auto found = SwitchTraffic::discoverRoutingTable(forwardTables, false, vnetA, forward);
    EXPECT_THAT(found.stagedUdrLst,
                ElementsAre("c1-copy:rg-net", "c2-copy:rg-net", "c3-dup:rg-net", "vnet-a-main-1:rg-net",
                            "Keep-Me:rg-other"));
    // rt-2 has two copies, c2-copy and c3-dup. The one listed later wins the pair, yet both are
    // staged. c1-copy counts although its tag is written "org_rt" with the value "ORG_rt-1", while
    // x3-key-case does not: the "vnet" tag's own name is matched with case.
    EXPECT_THAT(forward.pairs(), ElementsAre(pair("earlier", "kept"), pair("rt-1", "c1-copy"), pair("rt-2", "c3-dup")));
    EXPECT_THAT(found.orgRoutingTableInfo.keys(), IsEmpty());
    // The alert is for x1-bad alone: it is tagged for this VNet, but its Org_RT value lacks the
    // "org_" prefix. Tables with no such tag, or tagged for another VNet, are passed over
    // silently.
    EXPECT_THAT(lines(), ElementsAre(Line{WARNING,
                                          "  **Alert** cannot find org_<routingTableId> in the Org_RT tag of new "
                                          "route table " +
                                              world_.id("routeTable", "x1-bad")}));

    clearLines();
    // In the revert the direction turns round: the keys are the copies the subnets are on now, the
    // values the old tables. c1-copy is in no subnet and drops out, while c2-copy and c3-dup can
    // both lead back to rt-2.
    RouteTableMap back;
    RouteTableListing revertTables(client());
    const auto reverted = SwitchTraffic::discoverRoutingTable(revertTables, true, vnetA, back);
    EXPECT_THAT(reverted.stagedUdrLst, ElementsAre("c2-copy:rg-net", "c3-dup:rg-net", "c5-gone:rg-net",
                                                   "vnet-a-main-1:rg-net", "Keep-Me:rg-other"));
    EXPECT_THAT(back.pairs(), ElementsAre(pair("c2-copy", "rt-2"), pair("c3-dup", "rt-2"), pair("c5-gone", "rt-gone")));
    // The record of each pre-migration table with a copy for vnet-a, in use or not (a subnet
    // may be back on it already), once; rt-gone is no longer listed and has none.
    EXPECT_THAT(reverted.orgRoutingTableInfo.keys(), ElementsAre("rg-net/rt-1", "rg-net/rt-2", "rg-net/rt-old"));
    // The records are found by "<group>/<table>" whatever the letter case, as Azure does not keep
    // to one spelling of an id.
    EXPECT_EQ(reverted.orgRoutingTableInfo["RG-NET/RT-2"].id(), world_.id("routeTable", "rt-2"));
}

// A table the subnets of two VNets share is copied once, tagged for the first VNet: the other
// takes that copy only for a table it has no copy of its own for.
TEST_F(AzureSwitchTrafficRoutes, ACopyTaggedForAnotherVnetServesWhereThisVnetHasNoneOfItsOwn) {
    seedWorld(R"(
tenants: {contoso: {apps: {migrator: {subscriptions: [prod]}}}}
subscriptions:
  prod:
    resourceGroups:
      rg-net:
        routeTables:
          rt-s: {}
          rt-own: {}
          s-copy: {tags: {vnet: vnet-a, Org_RT: org_rt-s}}
          b-own-copy: {tags: {vnet: vnet-b, Org_RT: org_rt-own}}
          a-own-copy: {tags: {vnet: vnet-a, Org_RT: org_rt-own}}
        vnets:
          vnet-a:
            addressSpace: [10.1.0.0/16]
            subnets: {front: {prefix: 10.1.1.0/24, routeTable: rt-s}}
          vnet-b:
            addressSpace: [10.2.0.0/16]
            subnets:
              app: {prefix: 10.2.1.0/24, routeTable: rt-s}
              db: {prefix: 10.2.2.0/24, routeTable: rt-own}
              web: {prefix: 10.2.3.0/24, routeTable: s-copy}
)");
    // An empty list retains nothing by name, so what is staged below comes from the tags alone.
    useOptions({{"retain_rts", Dict::array()}});
    RouteTableMap forward;
    RouteTableListing forwardTables(client());
    const auto found = SwitchTraffic::discoverRoutingTable(forwardTables, false, vnet("vnet-b"), forward);
    // rt-own has copies tagged for both VNets and takes vnet-b's own. rt-s has just the one tagged
    // for vnet-a and falls back to it. a-own-copy is therefore not staged for vnet-b.
    EXPECT_THAT(forward.pairs(), ElementsAre(pair("rt-own", "b-own-copy"), pair("rt-s", "s-copy")));
    EXPECT_THAT(found.stagedUdrLst, ElementsAre("b-own-copy:rg-net", "s-copy:rg-net"));

    RouteTableMap back;
    RouteTableListing revertTables(client());
    const auto reverted = SwitchTraffic::discoverRoutingTable(revertTables, true, vnet("vnet-b"), back);
    // web is the one subnet still on a copy, so the map has a single pair; app and db are on their
    // old tables already.
    EXPECT_THAT(back.pairs(), ElementsAre(pair("s-copy", "rt-s")));
    // rt-own too, though no subnet is on its copy: db is back on it already.
    EXPECT_THAT(reverted.orgRoutingTableInfo.keys(), ElementsAre("rg-net/rt-own", "rg-net/rt-s"));
    EXPECT_THAT(lines(), IsEmpty());
}

// A main table is told by its name, "<vnet>-main-1" or "<vnet>-main-2", and by lying in the VNet's
// own resource group. The world is seeded for vnet-a; the tables are made by hand so that name and
// group can be varied freely.
TEST_F(AzureSwitchTrafficRoutes, MainTables) {
    seedWorld(kTables);
    const auto vnetA = vnet("vnet-a");
    const auto table = [&](const std::string& name, const std::string& rg) {
        // There is no group member to set on a route table, so the group is given through the id.
        return cloud::azure::RouteTable(
            Dict{{"name", name},
                 {"id", "/subscriptions/s/resourceGroups/" + rg + "/providers/Microsoft.Network/routeTables/" + name}});
    };
    struct Case {
        std::string name, rg;
        bool main;
    };
    // Name and group are both compared with case: "vnet-a-Main-2" fails on one letter of the name,
    // "RG-NET" on the group. The number is part of the rule as well, since "-main-3" is no main
    // table.
    for (const Case& c : std::vector<Case>{{"vnet-a-main-1", "rg-net", true},
                                           {"vnet-a-main-2", "rg-net", true},
                                           {"vnet-a-main-2", "RG-NET", false},  // group compared with case
                                           {"vnet-a-Main-2", "rg-net", false},
                                           {"vnet-a-main-3", "rg-net", false},
                                           {"vnet-b-main-1", "rg-net", false}}) {
        SCOPED_TRACE(c.name + " " + c.rg);
        EXPECT_EQ(SwitchTraffic::isMainRtb(vnetA, table(c.name, c.rg)), c.main);
    }
}

// Propagation: main-1 has it off, main-2 on, c1-copy on, "unset" has no flag at all.
const char* const kPropagation = R"(
tenants: {contoso: {apps: {migrator: {subscriptions: [prod]}}}}
subscriptions:
  prod:
    resourceGroups:
      rg-net:
        routeTables:
          vnet-a-main-1: {disableBgpRoutePropagation: true}
          vnet-a-main-2: {}
          c1-copy: {}
        vnets:
          vnet-a: {addressSpace: [10.1.0.0/16]}
)";

// Adds the propagation world and two helpers to the route fixture. The Azure flag is a negative,
// disableBgpRoutePropagation, so true means that propagation is off.
class AzureSwitchTrafficPropagation : public AzureSwitchTrafficRoutes {
protected:
    // Called by the tests, at times more than once, to return to the same flags between steps.
    void seed() {
        seedWorld(kPropagation);
        const std::string id = world_.id("routeTable", "c1-copy");
        // The table "unset" is put into the fake directly, as the tables made from the YAML have a
        // value for the flag even when none is written there. Its id is that of c1-copy with the
        // last segment replaced.
        fake().world().seed(id.substr(0, id.rfind('/') + 1) + "unset",
                            {{"location", "westeurope"}, {"properties", Dict::object()}});
        // Seeding must not count as a write of the step under test.
        fake().clearRequests();
    }
    // Reads the flag from the fake's state and not through a request, so it can be used while a
    // step is running, as the save callback below does. The name is taken within the group of
    // c1-copy.
    Dict flagOf(const std::string& name) const {
        const std::string id = world_.id("routeTable", "c1-copy");
        return base::get(fake().world().get(id.substr(0, id.rfind('/') + 1) + name)["properties"],
                         "disableBgpRoutePropagation");
    }
    // The entry a changed table yields. Its value is the flag as it was before the change: turning
    // c1-copy from false to true gives a record of false.
    static Dict record(const std::string& table, bool value) {
        return {{"vnet", "vnet-a"},
                {"resource_group", "rg-net"},
                {"route_table_name", table},
                {"disable_bgp_route_propagation", value}};
    }
};

// One table at a time: a record comes back exactly when the flag asked for differs from the one in
// Azure, with one line logged for it. An equal flag gives no record, no line and no write.
TEST_F(AzureSwitchTrafficPropagation, OneTable) {
    struct Case {
        const char* name;
        std::string table;
        bool disable;
        bool dryRun;
        bool failUpdate;
        std::optional<Dict> result;
        std::vector<Line> lines;
        Dict flagAfter;
    };
    for (const Case& c : std::vector<Case>{
             {"equal flag: nothing", "vnet-a-main-1", true, false, false, std::nullopt, {}, true},
             {"equal flag in a dry run", "vnet-a-main-2", false, true, false, std::nullopt, {}, false},
             // Azure reads a table made without the flag as false.
             {"unset flag reads false", "unset", false, false, false, std::nullopt, {}, false},
             {"unset flag differs", "unset", true, false, false, record("unset", false),
              {{INFO, "  disable propagate-gateway-route in unset"}}, true},
             {"changed", "c1-copy", true, false, false, record("c1-copy", false),
              {{INFO, "  disable propagate-gateway-route in c1-copy"}}, true},
             {"dry run: the record, no update", "c1-copy", true, true, false, record("c1-copy", false),
              {{INFO, "  disable propagate-gateway-route in c1-copy"}}, false},
         }) {
        SCOPED_TRACE(c.name);
        seed();
        clearLines();
        if (c.dryRun) SwitchTraffic::setDryRun();
        EXPECT_EQ(SwitchTraffic::setDisableRoutingTablePropagation(client(), vnet("vnet-a"), {"rg-net", c.table}, c.disable),
                  c.result);
        EXPECT_EQ(lines(), c.lines);
        EXPECT_EQ(flagOf(c.table), c.flagAfter);
        // Writes are expected when there is a record and the run is not dry. In a dry run the
        // record and the line are the same, but the flag stays.
        EXPECT_EQ(writes().empty(), !c.result || c.dryRun);
    }
}

TEST_F(AzureSwitchTrafficPropagation, FailuresAreErrorLinesAndNoRecord) {
    seed();
    // A table that cannot be read gives one error line. The line announcing the change is missing
    // because it is logged after the read.
    EXPECT_EQ(SwitchTraffic::setDisableRoutingTablePropagation(client(), vnet("vnet-a"), {"rg-net", "gone"}, true), std::nullopt);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].first, ERROR);
    EXPECT_THAT(lines()[0].second, ::testing::StartsWith("  **Error** gone not found - "));

    clearLines();
    // Here the read succeeds and the update is refused, so the announcing line does appear,
    // followed by the error. No record is returned, as the flag is unchanged.
    const auto busy =
        fakes::azure::Fault::refusal("PUT", "routeTables/c1-copy", 409, "AnotherOperationInProgress", "busy");
    fake().addFault(busy);
    EXPECT_EQ(SwitchTraffic::setDisableRoutingTablePropagation(client(), vnet("vnet-a"), {"rg-net", "c1-copy"}, true),
              std::nullopt);
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_EQ(lines()[0], (Line{INFO, "  disable propagate-gateway-route in c1-copy"}));
    EXPECT_EQ(lines()[1].first, ERROR);
    EXPECT_THAT(lines()[1].second,
                ::testing::StartsWith("  **Error** Failed to update propagate-gateway-route in c1-copy - "));
    EXPECT_EQ(flagOf("c1-copy"), false);
}

TEST_F(AzureSwitchTrafficPropagation, VnetTablesInOrderAndTheRevertKeepsTheNamesAsListed) {
    seed();
    RouteTableMap map;
    map.set(pair("rt-1", "c1-copy"));
    map.set(pair("rt-x", "gone"));
    // The staged tables are taken first, in the order given, then the copies in the map.
    // vnet-a-main-1 has propagation off already and yields no record under either spelling of its
    // group; "gone" does not exist and yields none either, without stopping the rest.
    const std::vector<std::string> staged = {"vnet-a-main-2:rg-net", "vnet-a-main-1:rg-net", "vnet-a-main-1:RG-NET"};
    const auto records =
        SwitchTraffic::setDisableAllRoutingTablePropagationInVnet(false, client(), vnet("vnet-a"), staged, map, true);
    EXPECT_EQ(records, (std::vector<Dict>{record("vnet-a-main-2", false), record("c1-copy", false)}));
    EXPECT_EQ(messages()[0], "- Disable propagate-gateway-route in UDR route table");
    EXPECT_EQ(messages()[1], "  disable propagate-gateway-route in vnet-a-main-2");

    // Revert: the copies are the keys, passed on in the letter case they were stored in (as
    // Azure listed them), not lower-cased.
    seed();
    clearLines();
    RouteTableMap back;
    // For a revert the copy is the key of the pair, so the step has to take the other side of the
    // map than it does in the forward run.
    back.set(pair("C1-Copy", "rt-1"));
    const auto reverted =
        SwitchTraffic::setDisableAllRoutingTablePropagationInVnet(true, client(), vnet("vnet-a"), {}, back, true);
    EXPECT_EQ(reverted, (std::vector<Dict>{record("C1-Copy", false)}));
    EXPECT_THAT(messages(), ElementsAre("- Disable propagate-gateway-route in UDR route table",
                                        "  disable propagate-gateway-route in C1-Copy"));
    ASSERT_FALSE(writes().empty());
    // The path of the last write is checked too: the spelling must survive up to the request and
    // not just in the returned record.
    EXPECT_TRUE(writes().back().ends_with("/routeTables/C1-Copy")) << writes().back();

    clearLines();
    // With no tables the heading alone is logged, and it follows the direction asked for: "Enable"
    // when disable is false.
    EXPECT_THAT(SwitchTraffic::setDisableAllRoutingTablePropagationInVnet(false, client(), vnet("vnet-a"), {},
                                                                          RouteTableMap(), false),
                IsEmpty());
    EXPECT_THAT(messages(), ElementsAre("- Enable propagate-gateway-route in UDR route table"));
}

TEST_F(AzureSwitchTrafficPropagation, RestoreTurnsPropagationOnWhateverTheRecordSays) {
    seed();
    // The first record says true, which would mean leaving propagation off, yet it is turned on.
    // The missing table in the middle gives an error line and the one after it is still handled.
    SwitchTraffic::restoreRoutingTablePropagationInVnet(
        client(), {record("vnet-a-main-1", true), record("gone", false), record("vnet-a-main-2", false)});
    EXPECT_EQ(flagOf("vnet-a-main-1"), false);
    ASSERT_EQ(lines().size(), 4u);
    EXPECT_EQ(messages()[0], "- Restore propagate-gateway-route in UDR route table");
    EXPECT_EQ(messages()[1], "  enable propagate-gateway-route in vnet-a-main-1");
    EXPECT_EQ(lines()[2].first, ERROR);
    EXPECT_EQ(messages()[3], "  enable propagate-gateway-route in vnet-a-main-2");

    seed();
    clearLines();
    SwitchTraffic::setDryRun();
    // In a dry run the line is logged, but vnet-a-main-1 keeps its flag of true.
    SwitchTraffic::restoreRoutingTablePropagationInVnet(client(), {record("vnet-a-main-1", false)});
    EXPECT_THAT(messages(), ElementsAre("- Restore propagate-gateway-route in UDR route table",
                                        "  enable propagate-gateway-route in vnet-a-main-1"));
    EXPECT_EQ(flagOf("vnet-a-main-1"), true);
    EXPECT_THAT(writes(), IsEmpty());
}

// Stands in for the question whether a VNet of that name is still switched. Answering no for each
// name means that no other VNet holds a table back.
bool noneSwitched(const std::string&) { return false; }

// A forward run records each table's flag before its first change, the update awaited; the
// revert gives the recorded flags back.
TEST_F(AzureSwitchTrafficPropagation, TheFlagBeforeTheFirstChangeIsRecordedAndGivenBack) {
    struct Case {
        const char* name;
        bool failWait;  // the update is accepted, then its operation fails
    };
    for (const Case& c : std::vector<Case>{{"accepted", false}, {"the operation fails", true}}) {
        SCOPED_TRACE(c.name);
        seed();
        clearLines();
        if (c.failWait) {
            // The update itself is made and its operation then reports failure, so an error here
            // does not mean that the flag is unchanged. The old value must therefore be recorded
            // in this case too.
            fakes::azure::Outcome failed;
            failed.failCode = "InternalServerError";
            failed.failMessage = "failed by the test";
            fake().world().scriptOutcome("PUT", "routeTables/c1-copy$", failed);
        }
        Dict revertInfo = Dict::object();
        std::vector<Dict> flagsWhenSaved;  // c1-copy's flag in Azure at each save
        // Each save notes the flag the fake holds at that moment. A value of false shows that the
        // record was saved before the update to true was sent.
        RevertSink sink{revertInfo, [&](const Dict&) { flagsWhenSaved.push_back(flagOf("c1-copy")); }};
        RouteTableMap map;
        map.set(pair("rt-1", "c1-copy"));
        SwitchTraffic::setDisableAllRoutingTablePropagationInVnet(false, client(), vnet("vnet-a"), {}, map, true, &sink);
        // The second call turns the flag back and would, taken alone, record true. The entry from
        // the first call must stay, as it holds the value from before the whole run.
        SwitchTraffic::setDisableAllRoutingTablePropagationInVnet(false, client(), vnet("vnet-a"), {}, map, false, &sink);
        // Recorded by VNet id and, below that, by table id, with the old flag as the value.
        const Dict recorded = {{world_.id("vnet", "vnet-a"), {{world_.id("routeTable", "c1-copy"), false}}}};
        EXPECT_EQ(revertInfo["rtb_prop"], recorded) << "the first value, kept whatever the update's outcome";
        EXPECT_EQ(flagsWhenSaved, std::vector<Dict>{false}) << "saved once, before the update";
        const auto got = lines();
        const bool errorLine = std::any_of(got.begin(), got.end(), [](const Line& l) {
            return l.first == ERROR && l.second.starts_with("  **Error** Failed to update propagate-gateway-route in c1-copy");
        });
        EXPECT_EQ(errorLine, c.failWait) << "the update's end is waited for";

        // Sets the flag to true again without a sink, so the record is untouched and the give-back
        // has a difference to undo.
        SwitchTraffic::setDisableRoutingTablePropagation(client(), vnet("vnet-a"), {"rg-net", "c1-copy"}, true);
        clearLines();
        SwitchTraffic::giveBackRoutingTablePropagation(client(), vnet("vnet-a"), revertInfo, {}, noneSwitched);
        EXPECT_EQ(flagOf("c1-copy"), false);
        EXPECT_THAT(messages(), ElementsAre("- Give back propagate-gateway-route in UDR route table",
                                            "  enable propagate-gateway-route in c1-copy"));
    }
    clearLines();
    // Swaps the last letter of vnet-a's id to get the id of a vnet-b. A record that holds entries
    // for that VNet alone gives vnet-a nothing to do, so not even a heading is logged.
    const std::string vnetB = world_.id("vnet", "vnet-a").substr(0, world_.id("vnet", "vnet-a").size() - 1) + "b";
    const Dict otherVnet = {{"rtb_prop", {{vnetB, {{world_.id("routeTable", "c1-copy"), true}}}}}};
    SwitchTraffic::giveBackRoutingTablePropagation(client(), vnet("vnet-a"), otherVnet, {}, noneSwitched);
    EXPECT_THAT(messages(), IsEmpty());
}

// A copy two VNets share: recorded once, by the VNet that changed it first, and given back by
// the last of them, when no switched VNet's subnet uses it any more.
TEST_F(AzureSwitchTrafficPropagation, ACopyTwoVnetsShareIsRecordedOnceAndGivenBackByTheLastOfThem) {
    seedWorld(R"(
tenants: {contoso: {apps: {migrator: {subscriptions: [prod]}}}}
subscriptions:
  prod:
    resourceGroups:
      rg-net:
        routeTables: {rt-1: {}, c1-copy: {}}
        vnets:
          vnet-a:
            addressSpace: [10.1.0.0/16]
            subnets: {app: {prefix: 10.1.1.0/24, routeTable: c1-copy}}
          vnet-b:
            addressSpace: [10.2.0.0/16]
            subnets: {web: {prefix: 10.2.1.0/24, routeTable: c1-copy}}
)");
    Dict revertInfo = Dict::object();
    RevertSink sink{revertInfo, [](const Dict&) {}};
    RouteTableMap map;
    map.set(pair("rt-1", "c1-copy"));
    // vnet-a finds the flag at false, leaves it, then sets it to true and records false. vnet-b
    // finds true, turns it to false and back to true. Recording per VNet would store true for
    // vnet-b, which is the work of vnet-a and not the original value.
    for (const char* name : {"vnet-a", "vnet-b"})
        for (const bool disable : {false, true})
            SwitchTraffic::setDisableAllRoutingTablePropagationInVnet(false, client(), vnet(name), {}, map, disable, &sink);
    const std::string copy = world_.id("routeTable", "c1-copy");
    EXPECT_EQ(revertInfo["rtb_prop"], (Dict{{world_.id("vnet", "vnet-a"), {{copy, false}}}}))
        << "not as vnet-a's steps left it for vnet-b";
    ASSERT_EQ(flagOf("c1-copy"), true);

    // vnet-a back first: the copy stays, and its entry moves to vnet-b, which gives it back.
    const std::vector<RouteTablePlace> copies = {{"rg-net", "c1-copy"}};
    clearLines();
    // vnet-b counts as switched here, and its subnet web uses the copy, so giving the flag back
    // now would change routing for a VNet that has not been reverted.
    PropagationGiveBack done = SwitchTraffic::giveBackRoutingTablePropagation(
        client(), vnet("vnet-a"), revertInfo, copies, [](const std::string& name) { return name == "vnet-b"; });
    EXPECT_EQ(flagOf("c1-copy"), true);
    EXPECT_THAT(messages(), ElementsAre("- Give back propagate-gateway-route in UDR route table",
                                        "  c1-copy stays as it is while the switched vnet-b uses it"));
    // Giving back and tidying the record are separate calls: the first reports in its result what
    // became of each entry, the second applies that to the record. Here the entry changes its
    // owner instead of leaving, so the original false is not lost.
    SwitchTraffic::forgetGivenBackPropagation(revertInfo, done);
    EXPECT_EQ(revertInfo["rtb_prop"], (Dict{{world_.id("vnet", "vnet-b"), {{copy, false}}}}));
    // No copies are passed this time; the entry that moved to vnet-b is enough to find the table.
    done = SwitchTraffic::giveBackRoutingTablePropagation(client(), vnet("vnet-b"), revertInfo, {}, noneSwitched);
    EXPECT_EQ(flagOf("c1-copy"), false);
    SwitchTraffic::forgetGivenBackPropagation(revertInfo, done);
    EXPECT_EQ(revertInfo["rtb_prop"], Dict::object());

    // A record that holds the table twice (an earlier release recorded it per VNet): the value
    // of the VNet that recorded it first, and both entries leave once it is back.
    SwitchTraffic::setDisableRoutingTablePropagation(client(), vnet("vnet-a"), {"rg-net", "c1-copy"}, true);
    // The flag in Azure is true and vnet-b's own entry says true, so going by that entry would
    // change nothing. vnet-a's entry, which comes first, has the original false, and that value
    // must win.
    revertInfo["rtb_prop"] = {{world_.id("vnet", "vnet-a"), {{copy, false}}}, {world_.id("vnet", "vnet-b"), {{copy, true}}}};
    done = SwitchTraffic::giveBackRoutingTablePropagation(client(), vnet("vnet-b"), revertInfo, copies, noneSwitched);
    EXPECT_EQ(flagOf("c1-copy"), false);
    SwitchTraffic::forgetGivenBackPropagation(revertInfo, done);
    EXPECT_EQ(revertInfo["rtb_prop"], Dict::object());
}

}  // namespace
