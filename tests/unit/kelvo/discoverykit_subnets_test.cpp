// The kit's subnet side on a scripted VPC: associations, zone checks, subnet discovery,
// attachment-subnet interfaces and spoke route tables.
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "base/error.hpp"
#include "discoverykit_fixture.hpp"
#include "kelvo/core/YamlSettings.hpp"

namespace kelvo::testing {
namespace {

using base::Dict;
using base::log::ERROR;
using base::log::INFO;
using base::log::WARNING;
using Records = std::vector<std::tuple<std::string, std::string, bool>>;

// Flattens each record into a tuple, so a whole list compares with one EXPECT_EQ. The listing
// order is kept, which means the expected records must also stand in the order the kit finds them.
Records recordsOf(const std::vector<res::SubnetAzRecord>& records) {
    Records out;
    for (const auto& r : records) out.emplace_back(r.subnetId, r.az, r.explicit_association);
    return out;
}

// A route table as the VPC's listing gives it; "main" stands for the main association, an
// "igw-" id for a gateway (edge) association.
cloud::aws::resources::Ec2Object routeTable(cloud::aws::Client& ec2, const std::string& id,
                                            const std::vector<std::string>& associations) {
    // Starts as an explicit array, so a table without associations still carries an empty
    // "Associations" list.
    Dict entries = Dict::array();
    for (const auto& a : associations) {
        // The main entry has no "SubnetId", unlike the entries built from plain ids below. Any
        // string that is neither "main" nor an "igw-" id is taken as a subnet id.
        if (a == "main") {
            entries.push_back({{"Main", true}, {"RouteTableId", id}});
        } else if (a.starts_with("igw-")) {
            entries.push_back({{"Main", false}, {"RouteTableId", id}, {"GatewayId", a}});
        } else {
            entries.push_back({{"Main", false}, {"RouteTableId", id}, {"SubnetId", a}});
        }
    }
    return {ec2, cloud::aws::resources::kRouteTable, id, {{"RouteTableId", id}, {"Associations", entries}}};
}

using SubnetSideTest = DiscoveryKitTest;

// Runs one table per case through discoverSubnetAssociations and checks what it leaves behind: the
// returned counts and records, the log, the entries made in rtbs and the DescribeSubnets calls it
// needed.
TEST_F(SubnetSideTest, AssociationsOfOneTable) {
    struct Case {
        std::string name;
        std::vector<std::string> associations;
        std::vector<std::string> attachmentSubnets;
        bool isMain;
        // total counts the explicit subnet associations, attachment subnets included, and filtered
        // leaves those out. With subnet-att and subnet-a associated and subnet-att as attachment
        // subnet, they are 2 and 1. The main association adds to neither.
        std::size_t total, filtered;
        // Can be shorter than filtered: a subnet that the lookup does not return still counts but
        // gives no record, so subnet-gone with subnet-a yields filtered 2 and one record.
        Records records;
        Lines log;
        // The subnet ids asked for, in call order. Attachment subnets are skipped before the
        // lookup and so must not appear here.
        std::vector<std::string> lookedUp;
    };
    const std::vector<Case> cases{
        {"main only",
         {"main"},
         {},
         true,
         0,
         0,
         {},
         {{INFO, "- Discover Subnet Associations (rtb-1)"}, {INFO, "  main table"}},
         {}},
        {"nothing",
         {},
         {},
         false,
         0,
         0,
         {},
         {{INFO, "- Discover Subnet Associations (rtb-1)"}, {INFO, "  rtb-1 has no associated subnet"}},
         {}},
        {"one of two is an attachment subnet",
         {"subnet-att", "subnet-a"},
         {"subnet-att"},
         false,
         2,
         1,
         {{"subnet-a", "us-east-1a", true}},
         {{INFO, "- Discover Subnet Associations (rtb-1)"},
          {INFO, "  subnet-att - tgw attachment subnet (skipped)"},
          {INFO, "  subnet-a"}},
         {"subnet-a"}},
        {"attachment subnets only",
         {"subnet-att"},
         {"subnet-att"},
         false,
         1,
         0,
         {},
         {{INFO, "- Discover Subnet Associations (rtb-1)"},
          {INFO, "  subnet-att - tgw attachment subnet (skipped)"}},
         {}},
        {"no attachment list: both counts equal",
         {"subnet-a", "subnet-b"},
         {},
         false,
         2,
         2,
         {{"subnet-a", "us-east-1a", true}, {"subnet-b", "us-east-1b", true}},
         {{INFO, "- Discover Subnet Associations (rtb-1)"}, {INFO, "  subnet-a"}, {INFO, "  subnet-b"}},
         {"subnet-a", "subnet-b"}},
        {"main with an explicit subnet: main line first",
         {"subnet-a", "main"},
         {},
         true,
         1,
         1,
         {{"subnet-a", "us-east-1a", true}},
         {{INFO, "- Discover Subnet Associations (rtb-1)"}, {INFO, "  main table"}, {INFO, "  subnet-a"}},
         {"subnet-a"}},
        {"a subnet the VPC does not list",
         {"subnet-gone", "subnet-a"},
         {},
         false,
         2,
         2,
         {{"subnet-a", "us-east-1a", true}},
         {{INFO, "- Discover Subnet Associations (rtb-1)"}, {INFO, "  subnet-gone"}, {INFO, "  subnet-a"}},
         {"subnet-gone", "subnet-a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The full log and the full list of calls are compared per case, so nothing from the case
        // before may remain. The subnets are scripted again afterwards for the same reason.
        startOver();
        scriptSubnets(
            Dict::array({subnetEntry("subnet-a", "us-east-1a"), subnetEntry("subnet-b", "us-east-1b"),
                         subnetEntry("subnet-att", "us-east-1c")}));
        RoutingTables rtbs("vpc-1");
        auto v = vpc("vpc-1");
        auto rtb = routeTable(*ec2, "rtb-1", c.associations);
        const auto found = DiscoveryKit::discoverSubnetAssociations(v, rtbs, rtb, c.attachmentSubnets);
        EXPECT_EQ(found.isMainRTB, c.isMain);
        EXPECT_EQ(found.orgAssociationAccount, c.total);
        EXPECT_EQ(found.subnetAssociationCount, c.filtered);
        EXPECT_EQ(recordsOf(found.subnetAzRecords), c.records);
        EXPECT_EQ(lines(), c.log);
        // Every explicit association is entered, attachment subnets too.
        for (const auto& a : c.associations) {
            // A "main" entry names no subnet, so there is no association to look for in rtbs.
            if (a.starts_with("subnet-")) {
                EXPECT_EQ(rtbs.getRtbIdFromAssociation(a), "rtb-1");
            }
        }
        std::vector<std::string> lookedUp;
        for (const auto& call : backend->callsTo("DescribeSubnets")) {
            // Each lookup must carry the VPC filter beside the subnet id. Reading only the first
            // id below relies on the kit asking for one subnet per call.
            EXPECT_EQ(call.params["Filters"], filters({{"vpc-id", "vpc-1"}}));
            lookedUp.push_back(call.params["SubnetIds"].at(0));
        }
        // Compares order and number as well, so a repeated lookup of the same subnet would fail
        // here.
        EXPECT_EQ(lookedUp, c.lookedUp);
    }
}

// A lookup that throws must not end the pass: the error is reported twice, on stderr and in the
// log, and the next subnet is still examined. Only the record of the failing subnet is missing.
TEST_F(SubnetSideTest, AFailedLookupIsAnErrorLineAndTheSubnetStillCounts) {
    scriptSubnets(Dict::array({subnetEntry("subnet-a", "us-east-1a")}));
    // Narrowed to the one id, so the lookup of subnet-a is still answered from the scripted
    // subnets.
    backend->on("DescribeSubnets")
        .where({{"SubnetIds", {"subnet-bad"}}})
        .fail("InvalidSubnetID.NotFound", "The subnet ID 'subnet-bad' does not exist");
    RoutingTables rtbs("vpc-1");
    auto v = vpc("vpc-1");
    auto rtb = routeTable(*ec2, "rtb-1", {"subnet-bad", "subnet-a"});
    ::testing::internal::CaptureStderr();
    const auto found = DiscoveryKit::discoverSubnetAssociations(v, rtbs, rtb, {});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "DiscoveryKit.discoverSubnetAzRecord(vpc-1, subnet-bad) failed: An error occurred "
              "(InvalidSubnetID.NotFound) when calling the DescribeSubnets operation: The subnet ID "
              "'subnet-bad' does not exist\n");
    EXPECT_EQ(found.orgAssociationAccount, 2u);
    EXPECT_EQ(found.subnetAssociationCount, 2u);
    EXPECT_EQ(recordsOf(found.subnetAzRecords), (Records{{"subnet-a", "us-east-1a", true}}));
    // The error line stands before the "  subnet-bad" line, so the lookup runs before the subnet's
    // own line is logged. A subnet that is merely not listed gives no error line, as the
    // subnet-gone case above shows.
    EXPECT_EQ(lines(), (Lines{{INFO, "- Discover Subnet Associations (rtb-1)"},
                              {ERROR,
                               "**Error** An error occurred (InvalidSubnetID.NotFound) when calling the "
                               "DescribeSubnets operation: The subnet ID 'subnet-bad' does not exist"},
                              {INFO, "  subnet-bad"},
                              {INFO, "  subnet-a"}}));
}

// The alert depends on the number of distinct zones, not of records: zones a, b and a are three
// records but "2 AZs". A table whose records share one zone, or that has none, logs nothing.
TEST_F(SubnetSideTest, ZoneCheckAlertsTablesAcrossZones) {
    struct Case {
        std::string name;
        std::vector<res::SubnetAzRecord> records;
        Lines log;
    };
    // a3 shares its zone with a1 and differs from the others in passing false as its last
    // argument. It is still listed in the alert like the rest.
    const res::SubnetAzRecord a1("subnet-1", "us-east-1a"), b2("subnet-2", "us-east-1b"),
        a3("subnet-3", "us-east-1a", false);
    // Once the alert is raised, the records are listed in the order given and without removing
    // repeats, so b2 given twice appears on two lines.
    const std::vector<Case> cases{
        {"no records", {}, {}},
        {"one zone", {a1, a3}, {}},
        {"a, b and a",
         {a1, b2, a3},
         {{WARNING, "  **Alert** rtb-1 is associated with subnets from 2 AZs"},
          {INFO, "  subnet-1 us-east-1a"},
          {INFO, "  subnet-2 us-east-1b"},
          {INFO, "  subnet-3 us-east-1a"}}},
        {"a record twice",
         {b2, a1, b2},
         {{WARNING, "  **Alert** rtb-1 is associated with subnets from 2 AZs"},
          {INFO, "  subnet-2 us-east-1b"},
          {INFO, "  subnet-1 us-east-1a"},
          {INFO, "  subnet-2 us-east-1b"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        DiscoveryKit::checkRoutingTableAzAssociation("rtb-1", c.records);
        EXPECT_EQ(lines(), c.log);
    }
}

TEST_F(SubnetSideTest, MainTableRecordsWithoutAMainTableAreEmpty) {
    // The VPC does have a subnet without any association, so the empty results below come from the
    // main table and not from an empty VPC.
    scriptSubnets(Dict::array({subnetEntry("subnet-a", "us-east-1a")}));
    RoutingTables rtbs("vpc-1");
    auto v = vpc("vpc-1");
    EXPECT_TRUE(DiscoveryKit::dicoverSubnetAssociationWithMainRtb(v, rtbs, {}).empty());
    // Sets only the id. No table with this id has been added to rtbs, and the call must cope with
    // that as quietly as with no main table at all.
    rtbs.setMainRoutingTable("rtb-main");  // named, but never examined
    EXPECT_TRUE(DiscoveryKit::dicoverSubnetAssociationWithMainRtb(v, rtbs, {}).empty());
    EXPECT_TRUE(lines().empty());
}

// The subnet-discovery checks read the VPC context of the YAML settings.
class SubnetDiscoveryTest : public SubnetSideTest {
protected:
    // The base fixture is set up first, then old settings are dropped before the global context is
    // written. The settings are shared between YamlSettings objects: the temporary used here is
    // gone at once, yet its context stays.
    void SetUp() override {
        SubnetSideTest::SetUp();
        core::YamlSettings::resetForTest();
        core::YamlSettings().setGlobalContext({{"config", Dict::object()}});
    }
    // Clears the shared settings again, so they do not reach later tests in the same process.
    void TearDown() override {
        core::YamlSettings::resetForTest();
        SubnetSideTest::TearDown();
    }
};

// Five of the six subnets get a name; the attachment subnet is logged as skipped and takes no
// number. The same data runs with and without discovery_only, which may change the log but not the
// names.
TEST_F(SubnetDiscoveryTest, SubnetsAreNamedAfterTheirTableAndCheckedAgainstTheGatewayRanges) {
    // Built by hand because it must lack a "CidrBlock". Only such a subnet raises the IPv6 alert;
    // subnet-dual below has both kinds of range and passes without one.
    Dict ipv6Only = {{"SubnetId", "subnet-v6"},
                     {"VpcId", "vpc-1"},
                     {"AvailabilityZone", "us-east-1b"},
                     {"Ipv6CidrBlockAssociationSet", {{{"Ipv6CidrBlock", "2600:1f18::/64"}}}}};
    Dict dual = subnetEntry("subnet-dual", "us-east-1a", "10.1.4.0/24");
    dual["Ipv6CidrBlockAssociationSet"] = {{{"Ipv6CidrBlock", "2600:1f18:0:1::/64"}}};
    // The order matters: log lines and name numbers follow it, so moving an entry changes the
    // expected results below.
    scriptSubnets(Dict::array({subnetEntry("subnet-p1", "us-east-1a", "10.1.1.0/24"),
                               subnetEntry("subnet-pub", "us-east-1a", "10.1.2.0/24"),
                               subnetEntry("subnet-att", "us-east-1b", "10.1.250.0/28"), ipv6Only, dual,
                               subnetEntry("subnet-stale", "us-east-1c", "10.1.3.0/24")}));
    RoutingTables rtbs("vpc-1");
    // Has no routes, which makes its subnets private. subnet-p1, subnet-v6 and subnet-dual have no
    // association of their own and fall back to this table.
    auto mainTable = std::make_shared<RoutingTable>("rtb-main", Dict::array());
    auto publicTable = std::make_shared<RoutingTable>("rtb-pub", Dict::array());
    // The default route to an internet gateway is what makes subnets of this table public.
    publicTable->add(Route(
        {{"DestinationCidrBlock", "0.0.0.0/0"}, {"State", "active"}, {"Origin", "CreateRoute"}}, "igw-1"));
    rtbs.add(mainTable);
    rtbs.add(publicTable);
    rtbs.setMainRoutingTable("rtb-main");
    rtbs.addSubnetRtbAssociation("subnet-pub", "rtb-pub");
    rtbs.addSubnetRtbAssociation("subnet-att", "rtb-pub");
    rtbs.addSubnetRtbAssociation("subnet-stale", "rtb-skipped");  // a table the pass did not keep

    core::YamlSettings().setVpcContext({{"nrvs_cidr", "10.1.250.0/24"}, {"add_vpc_cidr", false}});
    const Dict tags = Dict::array({{{"Key", "Migrated"}, {"Value", "yes"}}});
    const Dict yaml = {{"subnet_tags", tags}};
    const Dict region = {{"region", "us-east-1"}, {"alias", "spoke_us_east_1"}};

    for (bool discoveryOnly : {false, true}) {
        SCOPED_TRACE(discoveryOnly);
        // Only the lines are cleared, because the second pass reuses the scripted subnets and the
        // same rtbs.
        clearLines();
        testsupport::LogCapture all("kelvo");
        auto v = vpc("vpc-1");
        const Subnets subnets = DiscoveryKit::discoverSubnets(*ec2, v, rtbs, region, {"subnet-att"}, yaml,
                                                              {{"discovery_only", discoveryOnly}});
        Lines expected{
            {INFO, "- Subnet import summary for vpc-1"},
            {INFO, "  subnet-p1 us-east-1a (Private) rtb-main"},
            {INFO, "  subnet-pub us-east-1a (Public) rtb-pub"},
            {ERROR, "  **Error** existing subnet cidr 10.1.250.0/28 overlaps nrvs_cidr 10.1.250.0/24"},
            {INFO, "  subnet-att - tgw attachment subnet (skipped)"},
            {WARNING, "  **Alert** IPv6 subnet cidr 2600:1f18::/64 detected"},
            {INFO, "  subnet-v6 us-east-1b (Private) rtb-main"},
            {INFO, "  subnet-dual us-east-1a (Private) rtb-main"},
            {WARNING, "  **Alert** no route table rtb-skipped known for subnet-stale, taken as private"},
            {INFO, "  subnet-stale us-east-1c (Private) rtb-skipped"}};
        // discovery_only drops the overlap and IPv6 checks. The alert about the unknown table
        // stays, since it belongs to choosing public or private.
        if (discoveryOnly) {
            std::erase_if(expected, [](const auto& l) {
                return l.second.find("overlaps") != std::string::npos ||
                       l.second.find("IPv6") != std::string::npos;
            });
        }
        EXPECT_EQ(all.lines(), expected);
        // Public and private subnets are numbered separately, each from 1. subnet-pub, second in
        // the listing, is therefore public-1, and subnet-v6 after it is private-2.
        EXPECT_EQ(subnets.getResourceNames(), (Dict{{"subnet-p1", "vpc-1-private-1"},
                                                    {"subnet-pub", "vpc-1-public-1"},
                                                    {"subnet-v6", "vpc-1-private-2"},
                                                    {"subnet-dual", "vpc-1-private-3"},
                                                    {"subnet-stale", "vpc-1-private-4"}}));
        // Index 1 is subnet-pub and index 0 is subnet-p1, as the result keeps the listing order.
        EXPECT_TRUE(subnets.subnets[1].isPublic());
        EXPECT_EQ(subnets.subnets[0].tags, tags);
    }
}

TEST_F(SubnetDiscoveryTest, AVpcWithoutSubnetsGivesOnlyTheHeader) {
    scriptSubnets(Dict::array());
    RoutingTables rtbs("vpc-1");
    auto v = vpc("vpc-1");
    const Subnets subnets = DiscoveryKit::discoverSubnets(*ec2, v, rtbs, {{"region", "us-east-1"}}, {},
                                                          {{"subnet_tags", Dict::array()}}, Dict::object());
    EXPECT_TRUE(subnets.subnets.empty());
    EXPECT_EQ(lines(), (Lines{{INFO, "- Subnet import summary for vpc-1"}}));
}

TEST_F(SubnetSideTest, InterfacesInAttachmentSubnets) {
    struct Case {
        std::string name;
        std::vector<std::string> attachmentSubnets;
        // Interfaces by subnet id, as pairs of interface id and type. A subnet missing from the
        // map is answered with an empty list. Only types other than "transit_gateway" raise an
        // alert.
        std::map<std::string, std::vector<std::pair<std::string, std::string>>> interfaces;
        Lines log;
    };
    const std::string header =
        "- Discover non-TGW ENI in TGW attachment subnet(s) ['subnet-a', 'subnet-b'] for vpc-1";
    const std::vector<Case> cases{
        {"no attachment subnets", {}, {}, {}},
        {"only gateway interfaces or none",
         {"subnet-a", "subnet-b"},
         {{"subnet-a", {{"eni-1", "transit_gateway"}}}},
         {{INFO, header}, {INFO, "  No ENI found"}}},
        {"two foreign interfaces in one subnet",
         {"subnet-a", "subnet-b"},
         {{"subnet-a", {{"eni-1", "transit_gateway"}}},
          {"subnet-b", {{"eni-2", "interface"}, {"eni-3", "lambda"}}}},
         {{INFO, header},
          {WARNING, "  **Alert** non-TGW ENI found in subnet-b: eni-2 (interface)"},
          {WARNING, "  **Alert** non-TGW ENI found in subnet-b: eni-3 (lambda)"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        scriptSubnets(
            Dict::array({subnetEntry("subnet-a", "us-east-1a"), subnetEntry("subnet-b", "us-east-1b"),
                         subnetEntry("subnet-c", "us-east-1c")}));
        // The handler captures this by value, so the backend can keep it without referring back to
        // the case.
        const auto interfaces = c.interfaces;
        backend->on("DescribeNetworkInterfaces").reply([interfaces](const fakes::aws::Call& call) {
            Dict out = Dict::array();
            // Takes the first value of the first filter as the subnet id. The kit must therefore
            // put the subnet filter first and ask for one subnet per call; with two ids in one
            // call only the first would be answered.
            const std::string sid = call.params["Filters"][0]["Values"][0];
            if (auto it = interfaces.find(sid); it != interfaces.end()) {
                for (const auto& [id, type] : it->second)
                    out.push_back({{"NetworkInterfaceId", id}, {"InterfaceType", type}, {"SubnetId", sid}});
            }
            return Dict{{"NetworkInterfaces", out}};
        });
        auto v = vpc("vpc-1");
        DiscoveryKit::discoverEniInSubnets(v, c.attachmentSubnets);
        EXPECT_EQ(lines(), c.log);
        // Without attachment subnets the kit must return before it logs the header or calls AWS.
        if (c.attachmentSubnets.empty()) {
            EXPECT_TRUE(backend->calls().empty());
        }
    }
}

// Spoke tables are searched only with exactly two CIDRs in nrvs_cidr and fzm not on. Each case
// breaks one of these conditions and must give empty results without a log line.
TEST_F(SubnetSideTest, SpokeRouteTablesOutsideTheTwoCidrModeAreEmpty) {
    struct Case {
        std::string name;
        Dict yaml;
    };
    const std::vector<Case> cases{
        {"one CIDR", {{"nrvs_cidr", "10.1.250.0/28"}, {"fzm", "false"}}},
        {"three CIDRs", {{"nrvs_cidr", "10.1.250.0/28,10.1.250.16/28,10.1.250.32/28"}}},
        {"fzm on", {{"nrvs_cidr", "10.1.250.0/28,10.1.250.16/28"}, {"fzm", "true"}}},
        {"no nrvs_cidr", {{"fzm", "false"}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        // The scripted table has an explicit subnet, so the empty results come from the settings
        // and not from a VPC without route tables.
        backend->on("DescribeRouteTables")
            .reply({{"RouteTables",
                     {{{"RouteTableId", "rtb-1"},
                       {"Associations", {{{"RouteTableId", "rtb-1"}, {"SubnetId", "subnet-a"}}}}}}}});
        auto v = vpc("vpc-1");
        const auto found = DiscoveryKit::discoverSpokeSubnetRoutingtable(*ec2, v, c.yaml);
        EXPECT_TRUE(found.spoke_subnet.empty());
        EXPECT_TRUE(found.skipRtb.empty());
        EXPECT_TRUE(lines().empty());
        // The route tables are listed once even when the mode does not apply, but no subnet lookup
        // may follow.
        EXPECT_EQ(backend->operations(), std::vector<std::string>{"DescribeRouteTables"});
    }
}

// nrvs_cidr is split at the comma without trimming. The second CIDR keeps its leading blank, both
// in the request filter and in the error line, which therefore shows two spaces after "with".
TEST_F(SubnetSideTest, SpokeCidrsAreTakenAsWrittenBlanksIncluded) {
    // With no subnet found, both CIDRs get an error line, so the first miss does not stop the
    // second lookup.
    backend->on("DescribeSubnets").reply({{"Subnets", Dict::array()}});
    backend->on("DescribeRouteTables").reply({{"RouteTables", Dict::array()}});
    auto v = vpc("vpc-1");
    const auto found = DiscoveryKit::discoverSpokeSubnetRoutingtable(
        *ec2, v, {{"nrvs_cidr", "10.1.250.0/28, 10.1.250.16/28"}, {"fzm", "false"}});
    EXPECT_TRUE(found.spoke_subnet.empty());
    EXPECT_EQ(lines(), (Lines{{INFO, "- Spoke subnet -> routingtable identified"},
                              {ERROR, "   **Error subnet not found with 10.1.250.0/28"},
                              {ERROR, "   **Error subnet not found with  10.1.250.16/28"}}));
    const auto calls = backend->callsTo("DescribeSubnets");
    // An ASSERT, because calls[1] is read next and would be out of range with fewer calls.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].params,
              (Dict{{"Filters", filters({{"cidr-block", " 10.1.250.16/28"}, {"vpc-id", "vpc-1"}})}}));
}

}  // namespace
}  // namespace kelvo::testing
