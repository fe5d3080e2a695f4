/*
 * Checks how DiscoveryKit chooses availability zones: validating requested ones, listing those of
 * a region, and suggesting zones by their number of private subnets. Each test wires a scripted
 * backend into a real client, opens a LogCapture before the call and then compares result, log
 * and, in several tests, the recorded requests. The suggestion tests also need routing tables,
 * since whether a subnet counts as private follows from the table it uses. When too few zones
 * exist, the command is expected to end through base::Exit.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "kelvo/discoverykit.hpp"
#include "support/logcapture.hpp"

namespace kelvo {
namespace {

using base::Dict;
using base::log::DEBUG;
using base::log::ERROR;
using base::log::INFO;
using Lines = std::vector<std::pair<int, std::string>>;
using Names = std::vector<std::string>;

// Keeps the order of the names in the reply, so tests pass them unsorted to show whether the code
// under test sorts or follows its input.
std::shared_ptr<fakes::aws::ScriptedBackend> zonesBackend(const Names& names) {
    Dict zones = Dict::array();
    for (const auto& name : names) zones.push_back({{"ZoneName", name}});
    auto backend = std::make_shared<fakes::aws::ScriptedBackend>();
    backend->on("DescribeAvailabilityZones").reply({{"AvailabilityZones", zones}});
    return backend;
}

// A zone is looked up by joining region and suffix, so "a" in us-east-1 becomes "us-east-1a". A
// suffix that is not offered is logged as an error and left out, without stopping the rest.
TEST(DiscoveryKitZones, CheckAzKeepsTheOfferedZonesInTheGivenOrder) {
    struct Case {
        std::string name;
        Names zones;
        Names result;
        Lines log;
    };
    const std::vector<Case> cases{
        {"both offered",
         {"a", "b"},
         {"us-east-1a", "us-east-1b"},
         {{INFO, "- Check if az ['a', 'b'] exists in us-east-1"},
          {INFO, "  found us-east-1a"},
          {INFO, "  found us-east-1b"}}},
        {"given order, duplicates kept",
         {"b", "a", "b"},
         {"us-east-1b", "us-east-1a", "us-east-1b"},
         {{INFO, "- Check if az ['b', 'a', 'b'] exists in us-east-1"},
          {INFO, "  found us-east-1b"},
          {INFO, "  found us-east-1a"},
          {INFO, "  found us-east-1b"}}},
        {"one not offered",
         {"g", "a"},
         {"us-east-1a"},
         {{INFO, "- Check if az ['g', 'a'] exists in us-east-1"},
          {ERROR, "  **Alert** us-east-1g is not available in us-east-1"},
          {INFO, "  found us-east-1a"}}},
        {"case matters",
         {"A"},
         {},
         {{INFO, "- Check if az ['A'] exists in us-east-1"},
          {ERROR, "  **Alert** us-east-1A is not available in us-east-1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lists b before a on purpose: the result has to follow the requested order, not the order
        // of this reply.
        const auto backend = zonesBackend({"us-east-1b", "us-east-1a", "us-east-1c"});
        cloud::aws::Client ec2("ec2", "us-east-1", {}, backend);
        testsupport::LogCapture log("kelvo.discoverykit");
        EXPECT_EQ(DiscoveryKit::checkAz(ec2, "us-east-1", c.zones), c.result);
        EXPECT_EQ(log.lines(), c.log);
        ASSERT_EQ(backend->calls().size(), 1u);
        // The request names no zones, so the matching, including its case sensitivity, happens on
        // the returned list.
        EXPECT_EQ(backend->calls()[0].params, Dict::object());
    }
}

// Empty input ends the check early: the step line and a notice are logged, and no request is sent.
TEST(DiscoveryKitZones, CheckAzWithNoZonesAsksNothing) {
    const auto backend = zonesBackend({"us-east-1a"});
    cloud::aws::Client ec2("ec2", "us-east-1", {}, backend);
    testsupport::LogCapture log("kelvo.discoverykit");
    EXPECT_EQ(DiscoveryKit::checkAz(ec2, "us-east-1", {}), Names{});
    EXPECT_EQ(log.lines(),
              (Lines{{INFO, "- Check if az [] exists in us-east-1"}, {INFO, "  input gw_zones empty!"}}));
    EXPECT_TRUE(backend->calls().empty());
}

// Sorting and excluding come before the cut. Asking for 2 while excluding us-east-1a gives b and
// c; cutting first would leave only b.
TEST(DiscoveryKitZones, GetAnyAzListSortsExcludesAndCuts) {
    struct Case {
        std::string name;
        // nullopt means no limit, whereas 0 is a real limit and gives an empty list. A number
        // above the available count returns what there is.
        std::optional<std::size_t> number;
        // May name zones the region does not have, such as us-west-2a here; they have no effect on
        // the result.
        Names exclude;
        Names result;
    };
    const std::vector<Case> cases{
        {"all, sorted", std::nullopt, {}, {"us-east-1a", "us-east-1b", "us-east-1c"}},
        {"more than there are", 10, {}, {"us-east-1a", "us-east-1b", "us-east-1c"}},
        {"first two", 2, {}, {"us-east-1a", "us-east-1b"}},
        {"none", 0, {}, {}},
        {"excluded before the cut", 2, {"us-east-1a", "us-west-2a"}, {"us-east-1b", "us-east-1c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud::aws::Client ec2("ec2", "us-east-1", {},
                               zonesBackend({"us-east-1c", "us-east-1a", "us-east-1b"}));
        testsupport::LogCapture log("kelvo.discoverykit");
        EXPECT_EQ(DiscoveryKit::getAnyAzList(ec2, c.number, c.exclude), c.result);
        EXPECT_EQ(log.lines(), (Lines{{DEBUG, "- Get Availability Zones:"},
                                      {DEBUG, "  exclude - " + base::textForm(Dict(c.exclude))}}));
    }
}

// A VPC with a public table (rtb-pub), a private main table (rtb-main) and a private table.
struct Vpc {
    RoutingTables tables{"vpc-1"};
    std::shared_ptr<fakes::aws::ScriptedBackend> backend = std::make_shared<fakes::aws::ScriptedBackend>();

    explicit Vpc(const std::vector<std::pair<std::string, std::string>>& subnets) {
        auto pub = std::make_shared<RoutingTable>("rtb-pub", Dict::array());
        // The active default route to igw-1 is what makes this table public; the other two have no
        // routes and count as private.
        pub->add(Route({{"DestinationCidrBlock", "0.0.0.0/0"}, {"State", "active"}}, "igw-1"));
        tables.add(pub);
        tables.add(std::make_shared<RoutingTable>("rtb-main", Dict::array()));
        tables.add(std::make_shared<RoutingTable>("rtb-priv", Dict::array()));
        // Subnets without an association of their own fall back to this table, so they count as
        // private.
        tables.setMainRoutingTable("rtb-main");
        Dict records = Dict::array();
        for (const auto& [id, zone] : subnets)
            records.push_back({{"SubnetId", id}, {"AvailabilityZone", zone}});
        backend->on("DescribeSubnets").reply({{"Subnets", records}});
    }
    // The subnet need not be in the listing. The ranking test associates the same four ids in
    // every case, and they matter only where a case lists them.
    void associate(const std::string& subnet, const std::string& rtb) {
        tables.addSubnetRtbAssociation(subnet, rtb);
    }
};

// Counts private subnets per zone, ranks the zones by count and then by name, and returns only as
// many as are still lacking.
TEST(DiscoveryKitZones, DiscoverAzRanksZonesByPrivateSubnets) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> subnets;
        Names gw_zones;
        Names attachment;
        // The total including gw_zones, not the number to add: with 2 needed and us-east-1a
        // already chosen, one zone is suggested.
        int needed;
        Names result;
        Lines counts;  // the lines between the step line and the suggestion
    };
    // The first case gives three subnets to us-east-1b and one to us-east-1c, so b wins the single
    // open place; us-east-1a is absent even from the counts because it is already chosen. In the
    // tie case the log lists d before c, as the subnets arrive, while the result is sorted by
    // name.
    const std::vector<Case> cases{
        {"zones already chosen are not counted",
         {{"s1", "us-east-1b"},
          {"s2", "us-east-1a"},
          {"s3", "us-east-1b"},
          {"s4", "us-east-1c"},
          {"s5", "us-east-1b"}},
         {"us-east-1a"},
         {},
         2,
         {"us-east-1b"},
         {{INFO, "  Available zones with private subnet count:"},
          {INFO, "    us-east-1b: 3"},
          {INFO, "    us-east-1c: 1"}}},
        {"ties by name, counts in listing order",
         {{"s1", "us-east-1d"}, {"s2", "us-east-1c"}, {"s3", "us-east-1d"}, {"s4", "us-east-1c"}},
         {},
         {},
         2,
         {"us-east-1c", "us-east-1d"},
         {{INFO, "  Available zones with private subnet count:"},
          {INFO, "    us-east-1d: 2"},
          {INFO, "    us-east-1c: 2"}}},
        {"public, attachment and unheld tables are not counted",
         {{"pub", "us-east-1a"},
          {"att", "us-east-1b"},
          {"gone", "us-east-1c"},
          {"impl", "us-east-1d"},
          {"priv", "us-east-1e"}},
         {},
         {"att"},
         2,
         {"us-east-1d", "us-east-1e"},
         {{INFO, "  Available zones with private subnet count:"},
          {INFO, "    us-east-1d: 1"},
          {INFO, "    us-east-1e: 1"}}},
        {"enough zones already",
         {{"s1", "us-east-1b"}},
         {"us-east-1a", "us-east-1c"},
         {},
         2,
         {},
         {{INFO, "  Available zones with private subnet count:"}, {INFO, "    us-east-1b: 1"}}},
        {"demand met exactly",
         {{"s1", "us-east-1b"}, {"s2", "us-east-1c"}, {"s3", "us-east-1c"}},
         {"us-east-1a"},
         {},
         3,
         {"us-east-1c", "us-east-1b"},
         {{INFO, "  Available zones with private subnet count:"},
          {INFO, "    us-east-1b: 1"},
          {INFO, "    us-east-1c: 2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Vpc vpc(c.subnets);
        // These four set up the exclusion case: "pub" is on a public table, "att" is named as an
        // attachment subnet, and "gone" points to a table the VPC does not hold, so none of them
        // counts. "priv" does, and so does "impl", which is left unassociated to use the main
        // table.
        vpc.associate("pub", "rtb-pub");
        vpc.associate("att", "rtb-priv");
        vpc.associate("gone", "rtb-unknown");
        vpc.associate("priv", "rtb-priv");
        cloud::aws::Client ec2("ec2", "us-east-1", {}, vpc.backend);
        testsupport::LogCapture log("kelvo.discoverykit");
        EXPECT_EQ(DiscoveryKit::discoverAz(ec2, vpc.tables, "vpc-1", c.gw_zones, c.attachment, c.needed),
                  c.result);
        // The step line and the suggestion are the same for all cases, so a case spells out only
        // the counts between them. The suggestion line is logged even when the result is empty.
        Lines expected{{INFO, "- Suggest AZ with largest number of private subnets"}};
        expected.insert(expected.end(), c.counts.begin(), c.counts.end());
        expected.push_back({INFO, "  Suggested AZ: " + base::textForm(Dict(c.result))});
        EXPECT_EQ(log.lines(), expected);
        ASSERT_EQ(vpc.backend->calls().size(), 1u);
        EXPECT_EQ(
            vpc.backend->calls()[0].params,
            (Dict{{"Filters", Dict::array({{{"Name", "vpc-id"}, {"Values", Dict::array({"vpc-1"})}}})}}));
    }
}

// The command stops when needed exceeds the chosen zones plus the other zones found: 3 > 1 + 1
// fails, while 3 against 1 + 2 passes in the ranking test. Having no private subnet is only an
// INFO line; the shortage is what ends the command.
TEST(DiscoveryKitZones, DiscoverAzStopsTheCommandWhenTooFewZonesExist) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> subnets;
        Names gw_zones;
        int needed;
        Lines log;
    };
    const std::vector<Case> cases{
        {"no subnet",
         {},
         {},
         2,
         {{INFO, "- Suggest AZ with largest number of private subnets"},
          {INFO, "  no AZ has private subnet"},
          {ERROR,
           "  **Error** number of AZs needed 2 > SUM(suggested AZs in gw_zones 0, other AZs found with "
           "private subnet 0)"},
          {ERROR, "  **Error** vpc-1: gw_zones in its VPC entry can name the zones for its spoke gateways"}}},
        {"one short",
         {{"s1", "us-east-1b"}},
         {"us-east-1a"},
         3,
         {{INFO, "- Suggest AZ with largest number of private subnets"},
          {INFO, "  Available zones with private subnet count:"},
          {INFO, "    us-east-1b: 1"},
          {ERROR,
           "  **Error** number of AZs needed 3 > SUM(suggested AZs in gw_zones 1, other AZs found with "
           "private subnet 1)"},
          {ERROR, "  **Error** vpc-1: gw_zones in its VPC entry can name the zones for its spoke gateways"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No associations are made, so s1 counts as private through the main table.
        Vpc vpc(c.subnets);
        cloud::aws::Client ec2("ec2", "us-east-1", {}, vpc.backend);
        testsupport::LogCapture log("kelvo.discoverykit");
        // Written out instead of EXPECT_THROW because the exit status has to be checked too;
        // ADD_FAILURE covers the path where the call returns normally.
        try {
            DiscoveryKit::discoverAz(ec2, vpc.tables, "vpc-1", c.gw_zones, {}, c.needed);
            ADD_FAILURE() << "no exit";
        } catch (const base::Exit& e) {
            EXPECT_EQ(e.status, 1);
        }
        // Compared after the catch, so it also proves that no "Suggested AZ" line was written
        // before the exit.
        EXPECT_EQ(log.lines(), c.log);
    }
}

}  // namespace
}  // namespace kelvo
