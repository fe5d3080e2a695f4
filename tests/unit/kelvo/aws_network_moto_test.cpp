// Round trips of the network operations against the moto test cloud: what a forward run
// changes, its revert puts back; a dry run changes nothing and sends only read calls.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "aws_associations_fixture.hpp"
#include "base/yaml.hpp"
#include "cloud/aws/resources.hpp"
#include "fakes/aws/pass_through.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "kelvo/aws.hpp"
#include "support/logcapture.hpp"
#include "support/moto/moto_pass_through.hpp"
#include "support/moto/moto_server.hpp"
#include "support/world/world.hpp"

namespace kelvo {
namespace {

using base::Dict;

using testsupport::moto::isRead;
using testsupport::moto::MotoPassThrough;

// spoke1's main table serves a2 and b2 implicitly and m1 explicitly; private holds a1, b1 and
// the attachment subnet tgw-a; the copies are what the migration's Terraform made.
// spoke1 and spoke2 hang off one transit gateway. rt1 routes to both and learns spoke1's
// routes; rt2 holds a route to spoke1's CIDR through spoke2's attachment and learns spoke2's.
const char* kWorld = R"(
accounts:
  main:
    regions:
      us-east-1:
        vpcs:
          spoke1:
            cidr: 10.1.0.0/16
            subnets:
              a1: {cidr: 10.1.1.0/24, az: us-east-1a}
              a2: {cidr: 10.1.2.0/24, az: us-east-1a}
              b1: {cidr: 10.1.3.0/24, az: us-east-1b}
              b2: {cidr: 10.1.4.0/24, az: us-east-1b}
              tgw-a: {cidr: 10.1.5.0/28, az: us-east-1a}
              m1: {cidr: 10.1.6.0/24, az: us-east-1a}
            routeTables:
              main: {main: true, subnets: [m1]}
              private: {subnets: [a1, b1, tgw-a]}
              private-copy-a: {}
              private-copy-b: {}
              private-copy: {}
              main-copy-a: {}
              main-copy-b: {}
              main-copy: {}
          spoke2:
            cidr: 10.2.0.0/16
            subnets: {c: {cidr: 10.2.1.0/24, az: us-east-1a}}
        transitGateways:
          hub:
            attachments:
              att1: {vpc: spoke1, subnets: [tgw-a]}
              att2: {vpc: spoke2, subnets: [c]}
            routeTables:
              rt1:
                propagations: [att1]
                routes:
                  - {destination: 10.1.0.0/16, attachment: att1}
                  - {destination: 10.11.0.0/16, attachment: att1}
                  - {destination: 10.2.0.0/16, attachment: att2}
              rt2:
                propagations: [att2]
                routes:
                  - {destination: 10.1.0.0/16, attachment: att2}
                  - {destination: 10.3.0.0/16, attachment: att2}
)";

// Seeds the world above into moto before each test and gives the tests readers that return its
// state as sets of names or ids. A test takes such a set, runs the switch and its revert, and
// compares. Sets are used because the order of AWS replies should not matter.
class AwsNetworkMoto : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        MotoTest::SetUp();
        Aws::resetForTest();
        world = testsupport::world::seed(base::yaml::loadText(kWorld));
        ec2 = std::make_unique<cloud::aws::Client>(world.client("main", "ec2", "us-east-1"));
        // Drops what was recorded during the setup, so that operations() starts with the calls of
        // the test itself and the creating calls of the seeding do not spoil the read-only checks.
        backend->clear();
    }
    void TearDown() override {
        Aws::resetForTest();
        MotoTest::TearDown();
    }

    std::string id(const std::string& kind, const std::string& name) const {
        return world.id("main", kind, name);
    }
    cloud::aws::resources::Vpc vpc(const std::string& name) const {
        return cloud::aws::resources::Ec2Resource(*ec2).vpc(id("vpc", name));
    }

    // The dump of the whole region, not of chosen tables, so a dry run that changed something
    // unexpected is noticed as well.
    Dict region() const { return testsupport::world::dump(world)["main"]["us-east-1"]; }

    // Routes and propagations of the two transit-gateway route tables, by table id.
    Dict tgwTables() const {
        Dict out = Dict::object();
        for (const char* name : {"rt1", "rt2"}) {
            const Dict table = {{"TransitGatewayRouteTableId", id("transitGatewayRouteTable", name)}};
            Dict search = table;
            // The search needs a filter, and naming both types asks for static and propagated
            // routes alike.
            search["Filters"] = Dict::array({{{"Name", "type"}, {"Values", {"static", "propagated"}}}});
            out[id("transitGatewayRouteTable", name)] = {
                {"Routes", ec2->call("SearchTransitGatewayRoutes", search)["Routes"]},
                {"Propagations", ec2->call("GetTransitGatewayRouteTablePropagations",
                                           table)["TransitGatewayRouteTablePropagations"]}};
        }
        return out;
    }

    // (table, destination, attachment, type) of every transit-gateway route, sorted.
    std::set<std::tuple<std::string, std::string, std::string, std::string>> tgwRoutes() const {
        std::set<std::tuple<std::string, std::string, std::string, std::string>> out;
        const Dict tables = tgwTables();
        for (const auto& [table, contents] : tables.items())
            for (const Dict& route : contents["Routes"]) {
                // Joins the ids of the route's attachments; a route without any gives an empty
                // target instead of an error.
                std::string target;
                for (const Dict& att : base::get(route, "TransitGatewayAttachments", Dict::array()))
                    target += att["TransitGatewayAttachmentId"].get<std::string>();
                out.emplace(table, route["DestinationCidrBlock"], target, route["Type"]);
            }
        return out;
    }

    // (table, attachment) of every enabled propagation.
    std::set<std::pair<std::string, std::string>> propagations() const {
        std::set<std::pair<std::string, std::string>> out;
        const Dict tables = tgwTables();
        for (const auto& [table, contents] : tables.items())
            for (const Dict& p : contents["Propagations"])
                if (p["State"] == "enabled") out.emplace(table, p["TransitGatewayAttachmentId"]);
        return out;
    }

    std::string rtb(const std::string& name) const { return id("routeTable", name); }

    // (route-table name, subnet name or "main") of each association of spoke1.
    std::set<std::pair<std::string, std::string>> associations() const {
        // Turns the world's name-to-id map around. A table created later by a test has no entry,
        // and the lookup below then yields an empty name, so such tables appear in the set without
        // a name.
        std::map<std::string, std::string> names;
        for (const auto& [kind, ids] : world.ids()["main"].items())
            if (kind == "routeTable" || kind == "subnet")
                for (const auto& [name, value] : ids.items()) names[value.get<std::string>()] = name;
        std::set<std::pair<std::string, std::string>> out;
        // Subnets without an association of their own, such as a2 and b2, do not appear in the
        // result; they follow the main table silently. An entry that pairs a table with "main"
        // says that this table is the main one of the VPC.
        const Dict tables = ec2->call("DescribeRouteTables", Dict::object())["RouteTables"];
        for (const Dict& table : tables)
            for (const Dict& a : base::get(table, "Associations", Dict::array()))
                if (table["VpcId"] == id("vpc", "spoke1"))
                    out.emplace(names[table["RouteTableId"]],
                                a.contains("SubnetId") ? names[a["SubnetId"]] : std::string("main"));
        return out;
    }

    // The association map of these tables, as the command builds it.
    Dict associationMap(const std::vector<std::string>& tables) const {
        Dict out = Dict::object();
        for (const auto& name : tables) {
            const Dict reply =
                ec2->call("DescribeRouteTables", {{"RouteTableIds", Dict::array({rtb(name)})}});
            out[rtb(name)] = base::get(reply["RouteTables"][0], "Associations", Dict::array());
        }
        return out;
    }

    // Translates names to ids and keeps the zone suffix. For "private_A" the underscore is at 7,
    // so "private" becomes its table id and "_A" is put back behind it. This works because the
    // names in the world use hyphens and no underscores.
    Dict switchMap(const std::vector<std::pair<std::string, std::string>>& keys) const {
        Dict out = Dict::object();
        for (const auto& [from, to] : keys) {
            const auto underscore = from.find('_');
            const std::string key = underscore == std::string::npos
                                        ? rtb(from)
                                        : rtb(from.substr(0, underscore)) + from.substr(underscore);
            out[key] = rtb(to);
        }
        return out;
    }

    void storeDiscovery() {
        const std::string vpcId = id("vpc", "spoke1");
        folder.startVpcFile(vpcId);
        Dict names = Dict::object();
        // tgw-a is left out of these names, and the forward switches are expected to leave it on
        // the private table.
        for (const char* subnet : {"a1", "a2", "b1", "b2", "m1"}) names[id("subnet", subnet)] = subnet;
        // The flag is true for m1, which is tied to the main table explicitly, and false for a2
        // and b2, which use it by default. The implicit switch needs the latter two, as no
        // association in AWS lists them.
        folder.storeDiscovery(
            {{"subnetResourceNames", {{vpcId, names}}},
             {"mainRtbSubnetAzRecords",
              {{vpcId, Dict::array({testing::azRecord(id("subnet", "m1"), "us-east-1a", true),
                                    testing::azRecord(id("subnet", "a2"), "us-east-1a", false),
                                    testing::azRecord(id("subnet", "b2"), "us-east-1b", false)})}}},
             {"hs_spoke_gw_infos", Dict::object()}});
    }

    // Runs the two halves of a zone switch with one map: first the subnets that have associations,
    // then those that use the main table by default. managed is the text "True" or "False", not a
    // bool.
    void switchZones(const Dict& map, const Dict& assocs, const std::string& managed) {
        auto spoke1 = vpc("spoke1");
        const Dict yaml = {{"import_resources", true}};
        const Dict mainRtb = {{"id", rtb("main")}, {"managed", managed}};
        Aws::updateSubnetAssociationWithAz(false, *ec2, "us-east-1", "spoke_us_east_1", spoke1, map, assocs,
                                           yaml, mainRtb);
        Aws::updateImplicitSubnetAssociation(false, *ec2, "us-east-1", "spoke_us_east_1", spoke1, map, yaml,
                                             mainRtb);
    }

    testing::AccountFolder folder;
    // Forwards the calls to moto and notes their names, so a test can check both the resulting
    // state and what was sent to reach it.
    std::shared_ptr<MotoPassThrough> backend = std::make_shared<MotoPassThrough>();
    fakes::aws::ScopedBackend scoped{backend};
    testsupport::world::World world;
    // Held by pointer because the client can be made only after the world has been seeded in
    // SetUp.
    std::unique_ptr<cloud::aws::Client> ec2;
    testsupport::LogCapture log{"kelvo.aws"};
};

TEST_F(AwsNetworkMoto, ExplicitSwitchAndItsRevertLeaveTheAssociationsAsTheyWere) {
    const auto before = associations();
    storeDiscovery();
    const std::string vpcId = id("vpc", "spoke1");
    const Dict yaml = {{"import_resources", true}};
    Aws::updateSubnetAssociation(false, *ec2, "us-east-1", "spoke_us_east_1", vpcId,
                                 switchMap({{"private", "private-copy"}, {"main", "main-copy"}}),
                                 associationMap({"private", "main"}), yaml);
    // a1, b1 and m1 move with their tables, and so does the main association, which makes
    // main-copy the main table. a2 and b2 follow it without an entry of their own. tgw-a stays on
    // private.
    EXPECT_EQ(associations(), (std::set<std::pair<std::string, std::string>>{{"private-copy", "a1"},
                                                                             {"private-copy", "b1"},
                                                                             {"private", "tgw-a"},
                                                                             {"main-copy", "m1"},
                                                                             {"main-copy", "main"}}));
    // One record for each association moved: a1, b1, m1 and the main one.
    EXPECT_EQ(folder.records().size(), 4u);

    // The revert is the same method with true and the pairs turned round, from copy to origin. The
    // association map is read again at this point, after the switch.
    Aws::updateSubnetAssociation(true, *ec2, "us-east-1", "spoke_us_east_1", vpcId,
                                 switchMap({{"private-copy", "private"}, {"main-copy", "main"}}),
                                 associationMap({"private-copy", "main-copy"}), yaml);
    EXPECT_EQ(associations(), before);
}

// A subnet moved by hand off its copy after the switch: the revert names it with the table it
// is on and leaves it there; one moved onto a table skip_rts leaves uncopied is no such move.
TEST_F(AwsNetworkMoto, ARevertLeavesASubnetMovedByHandOffItsCopyWithAnAlert) {
    storeDiscovery();
    const std::string vpcId = id("vpc", "spoke1");
    const Dict yaml = {{"import_resources", true}};
    Aws::updateSubnetAssociation(false, *ec2, "us-east-1", "spoke_us_east_1", vpcId,
                                 switchMap({{"private", "private-copy"}}), associationMap({"private"}), yaml);
    // Creates a table outside the seeded world, so it has no name there and is known by its id
    // alone.
    const auto newTable = [&] {
        return ec2->call("CreateRouteTable", {{"VpcId", vpcId}})["RouteTable"]["RouteTableId"].get<std::string>();
    };
    const std::string byHand = newTable(), skipped = newTable();
    const Dict onCopy = associationMap({"private-copy"});
    // Walks over the reply fetched before the loop, not over live state, so moving the
    // associations does not disturb it. a1 goes to byHand and b1 to skipped, which leaves
    // private-copy without subnets.
    for (const Dict& association : onCopy[rtb("private-copy")]) {
        const std::string subnet = association["SubnetId"];
        const std::string table = subnet == id("subnet", "a1") ? byHand : skipped;
        ec2->call("ReplaceRouteTableAssociation",
                  {{"AssociationId", association["RouteTableAssociationId"]}, {"RouteTableId", table}});
    }
    // The forward switch has logged its own lines; without this they would stand before the
    // expected three.
    log.clear();
    const Dict revertMap = switchMap({{"private-copy", "private"}});
    Aws::updateSubnetAssociation(true, *ec2, "us-east-1", "spoke_us_east_1", vpcId, revertMap,
                                 associationMap({"private-copy"}), yaml);
    // Every copy of the VPC with its origin, as the revert's route-table discovery gives them.
    auto tables = vpc("spoke1").routeTables();
    // Gets the full set of copies and origins, since a subnet on any of them is in order. b1
    // raises no alert because its table is listed in skip_rts, and tgw-a raises none because
    // private is an origin.
    Aws::alertSubnetsOffTheCopies(vpcId, tables, switchMap({{"private-copy", "private"}, {"main-copy", "main"}}),
                                  {{"skip_rts", Dict::array({skipped})}});
    EXPECT_EQ(log.lines(), (std::vector<std::pair<int, std::string>>{
                               {base::log::INFO, "- Switch subnet(s) from " + rtb("private-copy") + " to " + rtb("private")},
                               {base::log::WARNING, "  **Alert** no subnets associated with " + rtb("private-copy")},
                               {base::log::WARNING, "  **Alert** " + id("subnet", "a1") + " is on " + byHand +
                                                        ", which is neither a route-table copy nor the origin of "
                                                        "one: the revert leaves it there"}}));
    const auto left = associations();
    // byHand has no name in the set, so a1 is looked for by subnet alone: still one association,
    // and by the next line not the one with private.
    EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const auto& a) { return a.second == "a1"; }), 1);
    EXPECT_FALSE(left.contains({"private", "a1"}));
    EXPECT_TRUE(left.contains({"private", "tgw-a"}));
}

TEST_F(AwsNetworkMoto, ZoneSwitchAndItsRevertLeaveTheAssociationsAsTheyWere) {
    const auto before = associations();
    storeDiscovery();
    // The letter is matched with the zone of the subnet: a1 in us-east-1a goes to private-copy-a,
    // b1 in us-east-1b to private-copy-b. The plain "main" key moves the main association itself.
    switchZones(switchMap({{"private_A", "private-copy-a"},
                           {"private_B", "private-copy-b"},
                           {"main_A", "main-copy-a"},
                           {"main_B", "main-copy-b"},
                           {"main", "main-copy"}}),
                associationMap({"private", "main"}), "True");
    // a2 and b2 now have explicit associations, which they lacked before. Had they simply followed
    // the main table, both would have ended up on main-copy instead of the copy for their zone.
    EXPECT_EQ(associations(), (std::set<std::pair<std::string, std::string>>{{"private-copy-a", "a1"},
                                                                             {"private-copy-b", "b1"},
                                                                             {"private", "tgw-a"},
                                                                             {"main-copy-a", "m1"},
                                                                             {"main-copy-a", "a2"},
                                                                             {"main-copy-b", "b2"},
                                                                             {"main-copy", "main"}}));

    // Several copies lead back to one origin. For a2 and b2 a true revert means removing the
    // association, not pointing it at main: an added pair of main and a2 would make the set differ
    // from before.
    Aws::revertSubnetAssociationWithAz(
        *ec2, vpc("spoke1"),
        switchMap({{"private-copy-a", "private"},
                   {"private-copy-b", "private"},
                   {"main-copy-a", "main"},
                   {"main-copy-b", "main"},
                   {"main-copy", "main"}}),
        associationMap({"private-copy-a", "private-copy-b", "main-copy-a", "main-copy-b", "main-copy"}));
    EXPECT_EQ(associations(), before);
}

TEST_F(AwsNetworkMoto, UnmanagedMainTableMovesWholeAndComesBack) {
    const auto before = associations();
    storeDiscovery();
    // With an unmanaged main table there is one copy and no zone letters. m1 and the main
    // association move to it, while a2 and b2 get no association of their own, because they follow
    // the main table anyway.
    switchZones(switchMap({{"main", "main-copy"}}), associationMap({"main"}), "False");
    EXPECT_EQ(associations(), (std::set<std::pair<std::string, std::string>>{{"private", "a1"},
                                                                             {"private", "b1"},
                                                                             {"private", "tgw-a"},
                                                                             {"main-copy", "m1"},
                                                                             {"main-copy", "main"}}));
    Aws::revertSubnetAssociationWithAz(*ec2, vpc("spoke1"), switchMap({{"main-copy", "main"}}),
                                       associationMap({"main-copy"}));
    EXPECT_EQ(associations(), before);
}

TEST_F(AwsNetworkMoto, DryRunOfTheSwitchesChangesNothingYetLogsAndRecordsAsALiveRun) {
    storeDiscovery();
    // Deliberately partial: there is no private_B and no main_A, so b1 and m1 have to stay put.
    const Dict map =
        switchMap({{"private_A", "private-copy-a"}, {"main_B", "main-copy-b"}, {"main", "main-copy"}});
    // Read once and used for both runs. The ids still hold for the live one, because the dry run
    // has moved nothing.
    const Dict assocs = associationMap({"private", "main"});
    const Dict before = region();
    Aws::setDryRun();
    switchZones(map, assocs, "True");
    const auto dryLines = log.lines();
    const auto dryRecords = folder.records();

    log.clear();
    const std::string vpcId = id("vpc", "spoke1");
    // The remaining switching calls, which switchZones does not cover, are made under dry run too;
    // they have to log but leave the region as it was.
    Aws::updateSubnetAssociation(false, *ec2, "us-east-1", "spoke_us_east_1", vpcId,
                                 switchMap({{"private", "private-copy"}}), associationMap({"private"}),
                                 {{"import_resources", false}});
    Aws::revertSubnetAssociationWithAz(*ec2, vpc("spoke1"), switchMap({{"main", "main-copy"}}),
                                       associationMap({"main"}));
    res::RoutingTableAzGroup group("us-east-1a:" + rtb("private"));
    group.addSubnet(id("subnet", "a2"));
    Aws::updateMainRtbAssociation(*ec2, rtb("private-copy"), group);
    EXPECT_EQ(log.lines().size(), 5u);
    for (const auto& op : backend->operations()) EXPECT_TRUE(isRead(op)) << op;
    EXPECT_EQ(region(), before);

    // Ends the dry run. The record file and the log are then started afresh, so that the live run
    // is compared by itself and not on top of the dry one.
    Aws::resetForTest();
    folder.startVpcFile(id("vpc", "spoke1"));
    log.clear();
    switchZones(map, assocs, "True");
    // Shows that the same map really does change something when run live; otherwise the unchanged
    // region above would prove little.
    EXPECT_NE(region(), before);
    EXPECT_EQ(dryLines, log.lines());
    EXPECT_EQ(dryRecords, folder.records());
    EXPECT_EQ(dryRecords.size(), 3u);  // a1, main, b2
}

TEST_F(AwsNetworkMoto, StaticRoutesRemovedThenRestoredAreTheSameRoutes) {
    const auto before = tgwRoutes();
    const std::string key = "123456789012-us-east-1-" + id("vpc", "spoke1");
    Dict staticMap = Dict::object();
    Aws::mgmtTgwAttachmentStaticRoute(false, staticMap, key, *ec2, id("vpc", "spoke1"), std::nullopt);
    Aws::mgmtTgwAttachmentStaticRoute(false, staticMap, key, *ec2, id("vpc", "spoke2"), std::nullopt,
                                      {"10.1.0.0/16"});

    const std::string rt1 = id("transitGatewayRouteTable", "rt1"),
                      rt2 = id("transitGatewayRouteTable", "rt2");
    const std::string att1 = id("transitGatewayAttachment", "att1"),
                      att2 = id("transitGatewayAttachment", "att2");
    EXPECT_EQ(tgwRoutes(), (std::set<std::tuple<std::string, std::string, std::string, std::string>>{
                               {rt1, "10.2.0.0/16", att2, "static"}, {rt2, "10.3.0.0/16", att2, "static"}}));
    // The removed destinations are grouped by attachment and table under keys that start with the
    // caller's key. A restore has nothing else to go by, since the routes are gone from AWS.
    EXPECT_EQ(staticMap, (Dict{{key + "-" + att1 + "-" + rt1, {"10.1.0.0/16", "10.11.0.0/16"}},
                               {key + "-" + att2 + "-" + rt2, {"10.1.0.0/16"}}}));

    // One restore gives back all the record holds under the key, spoke2's route towards spoke1 too.
    Aws::mgmtTgwAttachmentStaticRoute(true, staticMap, key, *ec2, id("vpc", "spoke1"), std::nullopt);
    EXPECT_EQ(tgwRoutes(), before);
}

TEST_F(AwsNetworkMoto, PropagationsDisabledThenEnabledAreAsBefore) {
    const auto before = propagations();
    // rt1 learns from att1 and rt2 from att2. Checking the count first keeps a badly seeded world
    // from making the comparisons pass on empty sets.
    ASSERT_EQ(before.size(), 2u);
    Dict propagated = Dict::object();
    auto spoke1 = vpc("spoke1");
    Aws::mgmtTgwAttachementPropagatedRoute(false, propagated, "k", *ec2, spoke1, std::nullopt);
    // Only the attachment of spoke1 is affected; what rt2 learns from spoke2 stays enabled.
    EXPECT_EQ(propagations(),
              (std::set<std::pair<std::string, std::string>>{
                  {id("transitGatewayRouteTable", "rt2"), id("transitGatewayAttachment", "att2")}}));
    // The map gains one entry under the key, the table whose propagation was turned off. Enabling
    // works from this entry.
    ASSERT_EQ(propagated["k"].size(), 1u);
    EXPECT_EQ(propagated["k"][0]["TransitGatewayRouteTableId"], id("transitGatewayRouteTable", "rt1"));

    Aws::mgmtTgwAttachementPropagatedRoute(true, propagated, "k", *ec2, spoke1, std::nullopt);
    EXPECT_EQ(propagations(), before);
}

TEST_F(AwsNetworkMoto, DryRunOfTheTransitGatewayStepsChangesNothingAndOnlyReads) {
    const Dict before = region();
    Aws::setDryRun();
    Dict staticMap = Dict::object(), propagated = Dict::object();
    auto spoke1 = vpc("spoke1");
    // Drops the calls made by region() and vpc(), so the check below covers the steps under test.
    backend->clear();
    Aws::mgmtTgwAttachmentStaticRoute(false, staticMap, "k", *ec2, spoke1.id(), std::nullopt);
    Aws::mgmtTgwAttachementPropagatedRoute(false, propagated, "k", *ec2, spoke1, std::nullopt);
    // The dry run has not really disabled the propagation, so this call finds it still on. That is
    // why the expected lines say "already enabled" here.
    Aws::mgmtTgwAttachementPropagatedRoute(true, propagated, "k", *ec2, spoke1, std::nullopt);
    Aws::restoreTgwAttachementStaticRoute(
        Dict{{"k-" + id("transitGatewayAttachment", "att1") + "-" + id("transitGatewayRouteTable", "rt2"),
              {"10.9.0.0/16"}}},
        "k", *ec2);
    Aws::deleteSubnet(*ec2, id("subnet", "a1"));
    for (const auto& op : backend->operations()) EXPECT_TRUE(isRead(op)) << op;
    EXPECT_EQ(region(), before);
    // The two maps behave differently: a static route is recorded when it is really deleted, a
    // propagation even in a dry run. A caller must not expect a dry run to fill the static map.
    EXPECT_TRUE(staticMap.empty());
    EXPECT_EQ(propagated["k"].size(), 1u);  // recorded all the same
    const std::string att1 = id("transitGatewayAttachment", "att1"),
                      rt1 = id("transitGatewayRouteTable", "rt1"),
                      rt2 = id("transitGatewayRouteTable", "rt2"), hub = id("transitGateway", "hub");
    std::vector<std::string> lines;
    for (const auto& [level, text] : log.lines()) lines.push_back(text);
    EXPECT_EQ(
        lines,
        (std::vector<std::string>{
            "- Delete static route(s) for " + spoke1.id() + "/" + att1 + " from " + hub, "  - in " + rt1,
            "    delete route 10.1.0.0/16", "    delete route 10.11.0.0/16",
            "- Disable route table propogation for " + rt1, "  propogation for " + rt1 + " already enabled",
            "- Restore static route(s) for " + spoke1.id() + "/" + att1 + " into " + hub + "/" + rt2,
            "  add route 10.9.0.0/16", "- Delete " + id("subnet", "a1")}));
}

}  // namespace
}  // namespace kelvo
