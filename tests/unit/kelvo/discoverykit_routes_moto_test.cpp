// Route-table and subnet discovery against the moto test cloud, where EC2 itself reports the
// associations, the main table and the interfaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/yaml.hpp"
#include "cloud/aws/resources.hpp"
#include "kelvo/core/YamlSettings.hpp"
#include "kelvo/discoverykit.hpp"
#include "support/env.hpp"
#include "support/logcapture.hpp"
#include "support/moto/moto_server.hpp"
#include "support/world/world.hpp"

namespace kelvo {
namespace {

using base::Dict;
using base::log::ERROR;
using base::log::INFO;
using base::log::WARNING;
using Lines = std::vector<std::pair<int, std::string>>;
using Records = std::vector<std::tuple<std::string, std::string, bool>>;

// A is explicitly associated with the main table, B with the public table; C uses the main
// table implicitly, and so does D, the transit-gateway attachment subnet, which holds an
// instance. gw-a and gw-b are the spoke gateway subnets with their own table. The public
// table also routes to an S3 gateway endpoint.
const char* kWorld = R"(
accounts:
  main:
    regions:
      us-east-1:
        vpcs:
          spoke1:
            cidr: 10.1.0.0/16
            internetGateway: igw1
            subnets:
              A: {cidr: 10.1.1.0/24, az: us-east-1a}
              B: {cidr: 10.1.2.0/24, az: us-east-1b}
              C: {cidr: 10.1.3.0/24, az: us-east-1b}
              D: {cidr: 10.1.4.0/28, az: us-east-1a}
              gw-a: {cidr: 10.1.250.0/28, az: us-east-1a}
              gw-b: {cidr: 10.1.250.16/28, az: us-east-1b}
            instances: {probe: {subnet: D}}
            routeTables:
              main: {main: true, subnets: [A]}
              public:
                subnets: [B]
                routes: [{destination: 0.0.0.0/0, gateway: igw1}]
              spoke: {subnets: [gw-a, gw-b]}
            endpoints: {s3: {service: com.amazonaws.us-east-1.s3, type: Gateway, routeTables: [public]}}
)";

// Turns the records into tuples, which compare with == as a whole, including the flag that
// separates explicit from implicit association.
Records recordsOf(const std::vector<res::SubnetAzRecord>& records) {
    Records out;
    for (const auto& r : records) out.emplace_back(r.subnetId, r.az, r.explicit_association);
    return out;
}

// The world is seeded once for the suite (seeding is the costly part); a test that changes it
// puts it back.
class RouteDiscoveryMotoTest : public ::testing::Test {
protected:
    // The order matters: the server is emptied, the environment is pointed at it, and only then is
    // the world seeded, so that the seeding calls reach the test server.
    static void SetUpTestSuite() {
        auto& moto = testsupport::moto::MotoServer::shared();
        moto.reset();
        env_ = new testsupport::ScopedEnv;
        testsupport::moto::pointAwsAt(moto, *env_);
        world_ = new testsupport::world::World(testsupport::world::seed(base::yaml::loadText(kWorld)));
    }
    // The world is released before the environment that directs its calls, the reverse of the
    // set-up.
    static void TearDownTestSuite() {
        delete world_;
        delete env_;
        testsupport::moto::MotoServer::shared().reset();
    }
    // The settings and DiscoveryKit keep static state across tests, so each test begins by
    // resetting both and giving them an empty config and a region.
    void SetUp() override {
        ec2_ = std::make_unique<cloud::aws::Client>(world_->client("main", "ec2", "us-east-1"));
        core::YamlSettings::resetForTest();
        core::YamlSettings().setGlobalContext({{"config", Dict::object()}});
        DiscoveryKit::resetForTest();
        DiscoveryKit::setRegion("us-east-1");
    }
    // Leaves no region or settings behind for tests of other suites in the same process.
    void TearDown() override {
        core::YamlSettings::resetForTest();
        DiscoveryKit::resetForTest();
    }
    // EC2 assigns the ids while seeding, so tests name resources as kWorld does and look up the id
    // here.
    static std::string id(const std::string& kind, const std::string& name) {
        return world_->id("main", kind, name);
    }
    cloud::aws::resources::Vpc vpc() {
        return cloud::aws::resources::Ec2Resource(*ec2_).vpc(id("vpc", "spoke1"));
    }

    // The pass fails with KeyError when an option such as skip_rts or az_affinity is missing, so a
    // complete set is built. Zone checks are on here; tests that compare other log lines switch
    // them off.
    static Dict options() {
        return {{"skip_rts", Dict::array()},    {"route_table_tags", Dict::array()},
                {"enable_spoke_egress", false}, {"filter_vgw_routes", false},
                {"filter_tgw_routes", false},   {"configure_gw_lb_ep", false},
                {"az_affinity", true}};
    }

    // Plain pointers, because both objects must be created and destroyed at the suite's set-up and
    // tear-down and not at program start and exit.
    static inline testsupport::ScopedEnv* env_ = nullptr;
    static inline testsupport::world::World* world_ = nullptr;
    std::unique_ptr<cloud::aws::Client> ec2_;
};

// An extra association for the length of one test.
class ScopedAssociation {
public:
    // Keeps the association id from the reply, since that id, and not the table or subnet id, is
    // what undoes the association.
    ScopedAssociation(cloud::aws::Client& ec2, const std::string& rtbId, const std::string& subnetId)
        : ec2_(ec2),
          id_(ec2.call("AssociateRouteTable",
                       {{"RouteTableId", rtbId}, {"SubnetId", subnetId}})["AssociationId"]) {}
    // Runs on a failed assertion too, so the shared world is back in its seeded state for the
    // following tests.
    ~ScopedAssociation() { ec2_.call("DisassociateRouteTable", {{"AssociationId", id_}}); }
    // A copy would remove the same association a second time when it is destroyed.
    ScopedAssociation(const ScopedAssociation&) = delete;
    ScopedAssociation& operator=(const ScopedAssociation&) = delete;

private:
    // Held by reference, so the client has to outlive this object; the fixture's client does,
    // because it is a member and this object is a local of the test body.
    cloud::aws::Client& ec2_;
    std::string id_;
};

// The main table serves A explicitly and both C and D implicitly. D is passed as an attachment
// subnet and so must not be recorded, although EC2 would route it through the same table.
TEST_F(RouteDiscoveryMotoTest, TheMainTableKeepsItsExplicitSubnetsAndGainsTheImplicitOnes) {
    const std::string A = id("subnet", "A"), B = id("subnet", "B"), C = id("subnet", "C"),
                      D = id("subnet", "D");
    const std::string mainRtb = id("routeTable", "main"), publicRtb = id("routeTable", "public");
    auto v = vpc();
    RoutingTables rtbs(v.id());
    testsupport::LogCapture capture("kelvo.discoverykit");
    DiscoveryKit::discoverRoutingTables(*ec2_, v, {"10.1.0.0/16"}, rtbs, {D}, options());

    EXPECT_EQ(rtbs.getMainRoutingTable(), mainRtb);
    EXPECT_EQ(rtbs.getRtbIdFromAssociation(A), mainRtb);
    // Explicit associations are looked up by subnet id, and each leads to the table named in
    // kWorld.
    EXPECT_EQ(rtbs.getRtbIdFromAssociation(B), publicRtb);
    const auto mainTable = rtbs.get(mainRtb);
    ASSERT_NE(mainTable, nullptr);
    // The explicit record comes first, and the implicit one is appended with the flag false.
    // Losing A at this step would hide that the table spans two zones.
    const Records expected{{A, "us-east-1a", true}, {C, "us-east-1b", false}};
    EXPECT_EQ(recordsOf(mainTable->getSubnetAzRecords()), expected);
    // The default route to the internet gateway makes the table public; without a transit gateway
    // route it is not marked as managed by the controller.
    EXPECT_TRUE(rtbs.get(publicRtb)->isPublic());
    EXPECT_FALSE(rtbs.get(publicRtb)->ctrl_managed);

    // The zone check saw the main table twice: with A alone (no line), then with C as well.
    const Lines lines = capture.lines();
    // A alone covers one zone and raises nothing. With C added, the zones are us-east-1a and
    // us-east-1b, so the alert names 2 AZs and lists both subnets just before the copy summary.
    const Lines mainZones{{WARNING, "  **Alert** " + mainRtb + " is associated with subnets from 2 AZs"},
                          {INFO, "  " + A + " us-east-1a"},
                          {INFO, "  " + C + " us-east-1b"},
                          {INFO, "- Route table copy summary for " + v.id()}};
    auto zones = std::find(lines.begin(), lines.end(), mainZones.front());
    // Four lines are compared in order and three summary lines follow, one per table, so seven
    // must remain before the iterators are advanced.
    ASSERT_GE(lines.end() - zones, 7);
    EXPECT_EQ(Lines(zones, zones + 4), mainZones);
    // The summary follows the order in which EC2 lists the tables, which the test does not fix, so
    // both sides are sorted.
    Lines summary(zones + 4, lines.end());
    std::sort(summary.begin(), summary.end());
    Lines copied{{INFO, "  " + mainRtb + " copied"},
                 {INFO, "  " + publicRtb + " copied"},
                 {INFO, "  " + id("routeTable", "spoke") + " copied"}};
    std::sort(copied.begin(), copied.end());
    EXPECT_EQ(summary, copied);

    // A second pass over the same collection adds nothing, and the list set on itself stays.
    auto again = DiscoveryKit::dicoverSubnetAssociationWithMainRtb(v, rtbs, {D});
    // C is already recorded, so another pass must return the same two records and not a second C.
    EXPECT_EQ(recordsOf(again), expected);
    mainTable->setSubnetAzRecords(mainTable->getSubnetAzRecords());
    EXPECT_EQ(recordsOf(mainTable->getSubnetAzRecords()), expected);
}

// Follows the public table from its heading to its verdict. Its three routes cover the three
// treatments: local is printed but not copied, the default route is copied quietly, and the
// endpoint route is copied with an alert.
TEST_F(RouteDiscoveryMotoTest, OneTablePrintedAsEc2ListsIt) {
    const std::string publicRtb = id("routeTable", "public"), igw = id("internetGateway", "igw1");
    auto v = vpc();
    Dict yaml = options();
    // Without zone checks the log holds just the lines of the table pass.
    yaml["az_affinity"] = false;
    // With the other two tables skipped, the public table is the one examined, and its line must
    // be the last of the summary.
    yaml["skip_rts"] = Dict::array({id("routeTable", "main"), id("routeTable", "spoke")});
    RoutingTables rtbs(v.id());
    testsupport::LogCapture capture("kelvo.discoverykit");
    DiscoveryKit::discoverRoutingTables(*ec2_, v, {}, rtbs, {}, yaml);
    const Lines lines = capture.lines();
    auto from = std::find(lines.begin(), lines.end(),
                          Lines::value_type{INFO, "- Discover route(s) for " + publicRtb});
    ASSERT_NE(from, lines.end());
    ASSERT_GE(lines.end() - from, 9);
    // The endpoint's route names a prefix list, which is no network: an endpoint alert.
    const std::string prefixList =
        lines[static_cast<std::size_t>(from - lines.begin()) + 6].second.substr(2, 25);
    // The prefix list id is assigned by the server, so it is cut from the seventh line after the
    // heading: four heading lines, local, the default route, then this one. The cut keeps the
    // column's padding to 25 characters, which the expected line reuses; the alert takes the text
    // up to the first blank.
    ASSERT_TRUE(prefixList.starts_with("pl-"));
    const std::string vpce = id("vpcEndpoint", "s3");
    EXPECT_EQ(Lines(from, from + 9),
              (Lines{{INFO, "- Discover route(s) for " + publicRtb},
                     {INFO, "  ..............................................................."},
                     {INFO, "  Prefix                   Next-hop                      Origin"},
                     {INFO, "  ..............................................................."},
                     {INFO, "  10.1.0.0/16              local                         auto"},
                     {INFO, fmt::format("  0.0.0.0/0                {:<30}manual", igw)},
                     {INFO, fmt::format("  {}{:<30}manual", prefixList, vpce)},
                     {WARNING, fmt::format("  **Alert** unexpected route {} to {} in {}",
                                           prefixList.substr(0, prefixList.find(' ')), vpce, publicRtb)},
                     {INFO, "  " + publicRtb + " (Public) has 3 static routes"}}));
    // The verdict counts three static routes, but the local route is not copied, so the copy holds
    // two.
    EXPECT_EQ(rtbs.get(publicRtb)->routes.size(), 2u);  // the default route and the endpoint's
    // With the main table skipped nothing is marked main.
    EXPECT_FALSE(rtbs.getMainRoutingTable().has_value());
    EXPECT_EQ(lines.back(), (Lines::value_type{INFO, "  " + publicRtb + " copied"}));
}

// Subnet discovery relies on the table pass having run on the same collection: the public or
// private mark and the table id of each subnet come from there.
TEST_F(RouteDiscoveryMotoTest, SubnetsFollowTheirTablesAndAttachmentSubnetsAreLeftOut) {
    const std::string A = id("subnet", "A"), B = id("subnet", "B"), C = id("subnet", "C"),
                      D = id("subnet", "D");
    auto v = vpc();
    RoutingTables rtbs(v.id());
    Dict yaml = options();
    yaml["az_affinity"] = false;
    {
        // The scope ends this capture before the next one starts, so the lines checked below come
        // from subnet discovery alone.
        testsupport::LogCapture quiet("kelvo.discoverykit");
        DiscoveryKit::discoverRoutingTables(*ec2_, v, {}, rtbs, {D}, yaml);
    }
    testsupport::LogCapture capture("kelvo.discoverykit");
    const Subnets subnets =
        DiscoveryKit::discoverSubnets(*ec2_, v, rtbs, {{"region", "us-east-1"}, {"alias", "spoke_us_east_1"}},
                                      {D}, {{"subnet_tags", Dict::array()}}, {{"discovery_only", true}});
    const Dict names = subnets.getResourceNames();
    // B is the one subnet on the public table, so its number is certain. A and C share the private
    // numbering with the gateway subnets, and their numbers depend on listing order, so just the
    // prefix is checked.
    EXPECT_EQ(names[B], v.id() + "-public-1");
    EXPECT_TRUE(names[A].get<std::string>().starts_with(v.id() + "-private-"));
    EXPECT_TRUE(names[C].get<std::string>().starts_with(v.id() + "-private-"));
    // The world has six subnets; D is the attachment subnet and gets no name.
    EXPECT_EQ(names.size(), 5u);  // A, B, C and the two gateway subnets
    EXPECT_FALSE(names.contains(D));
    const Lines lines = capture.lines();
    const auto has = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), Lines::value_type{INFO, text}) != lines.end();
    };
    EXPECT_TRUE(has("  " + B + " us-east-1b (Public) " + id("routeTable", "public")));
    EXPECT_TRUE(has("  " + C + " us-east-1b (Private) " + id("routeTable", "main")));
    EXPECT_TRUE(has("  " + D + " - tgw attachment subnet (skipped)"));
}

// D holds the probe instance, whose interface does not belong to a transit gateway. A is examined
// as well but is empty and adds no line, which leaves the heading and one alert.
TEST_F(RouteDiscoveryMotoTest, AnInstanceInAnAttachmentSubnetIsAlerted) {
    const std::string D = id("subnet", "D"), A = id("subnet", "A");
    auto v = vpc();
    testsupport::LogCapture capture("kelvo.discoverykit");
    DiscoveryKit::discoverEniInSubnets(v, {A, D});
    const Lines lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              (Lines::value_type{INFO, fmt::format("- Discover non-TGW ENI in TGW attachment subnet(s) "
                                                   "['{}', '{}'] for {}",
                                                   A, D, v.id())}));
    EXPECT_EQ(lines[1].first, WARNING);
    // The interface id is assigned at seeding, so the text is checked on both sides of it.
    EXPECT_TRUE(lines[1].second.starts_with("  **Alert** non-TGW ENI found in " + D + ": eni-"));
    EXPECT_TRUE(lines[1].second.ends_with(" (interface)"));
}

// The spoke table may serve gateway subnets and nothing else. The test first runs the seeded
// state, then adds subnet C to the same table and expects the run to stop.
TEST_F(RouteDiscoveryMotoTest, SpokeSubnetsOnTheirOwnTablePassAndAForeignSubnetStopsTheRun) {
    const std::string gwA = id("subnet", "gw-a"), gwB = id("subnet", "gw-b"),
                      spoke = id("routeTable", "spoke");
    auto v = vpc();
    const Dict yaml = {{"nrvs_cidr", "10.1.250.0/28,10.1.250.16/28"}, {"fzm", "false"}};
    testsupport::LogCapture capture("kelvo.discoverykit");
    const auto found = DiscoveryKit::discoverSpokeSubnetRoutingtable(*ec2_, v, yaml);
    EXPECT_EQ(found.spoke_subnet, (std::vector<std::string>{gwA, gwB}));
    // Both subnets lead to the same table, yet it is listed once.
    EXPECT_EQ(found.skipRtb, std::vector<std::string>{spoke});
    EXPECT_EQ(capture.lines(), (Lines{{INFO, "- Spoke subnet -> routingtable identified"},
                                      {INFO, "  " + gwA + " -> " + spoke + " "},
                                      {INFO, "  " + gwB + " -> " + spoke + " "}}));

    // Added after the passing run has been checked; the destructor takes it away again at the end
    // of the test.
    const ScopedAssociation foreign(*ec2_, spoke, id("subnet", "C"));
    capture.clear();
    try {
        DiscoveryKit::discoverSpokeSubnetRoutingtable(*ec2_, v, yaml);
        FAIL() << "the run went on";
    } catch (const base::Exit& e) {
        EXPECT_EQ(e.status, 0);
    }
    EXPECT_EQ(capture.lines().back(),
              (Lines::value_type{ERROR, "  **Error non spoke gateway subnet " + id("subnet", "C") +
                                            " is associated with spoke routingtable " + spoke}));
}

// A range without a subnet and a subnet without its own table are treated differently: the first
// is logged and the search goes on, the second ends the run.
TEST_F(RouteDiscoveryMotoTest, ASpokeSubnetOnTheMainTableStopsTheRunAndAMissingCidrIsAnError) {
    auto v = vpc();
    testsupport::LogCapture capture("kelvo.discoverykit");
    try {
        DiscoveryKit::discoverSpokeSubnetRoutingtable(
            *ec2_, v, {{"nrvs_cidr", "10.1.99.0/28,10.1.3.0/24"}, {"fzm", "false"}});
        FAIL() << "the run went on";
    } catch (const base::Exit& e) {
        EXPECT_EQ(e.status, 0);
    }
    // Both error lines are present, which shows that the second range was still looked up after
    // the first one failed.
    EXPECT_EQ(capture.lines(), (Lines{{INFO, "- Spoke subnet -> routingtable identified"},
                                      {ERROR, "   **Error subnet not found with 10.1.99.0/28"},
                                      {ERROR, "  **Error " + id("subnet", "C") + " not associated with any " +
                                                  v.id() + " RoutingTable"}}));
}

}  // namespace
}  // namespace kelvo
