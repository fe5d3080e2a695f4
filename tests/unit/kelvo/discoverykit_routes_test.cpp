// The route-table pass on a scripted VPC: route classification, table verdicts, the pass frame.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/error.hpp"
#include "discoverykit_fixture.hpp"
#include "kelvo/res/Globals.hpp"

namespace kelvo::testing {
namespace {

using base::Dict;
using base::log::DEBUG;
using base::log::ERROR;
using base::log::INFO;
using base::log::WARNING;

// Two blanks and 63 dots, as wide as the column heading when its indent is left aside; the frame
// test checks the total of 65.
const std::string kRuler = "  ...............................................................";
// After the indent of two, the prefix takes 25 characters and the next hop 30, so "Next-hop"
// starts at offset 27 and "Origin" at 57. Route lines in the cases follow the same widths.
const std::string kColumns = "  Prefix                   Next-hop                      Origin";

// The caller names the next-hop field, since the field a route uses (GatewayId, NatGatewayId,
// TransitGatewayId and so on) is part of what is tested. Defaults give an active route added by
// hand, which is printed as "manual".
Dict route(const std::string& dest, const std::string& key, const std::string& hop,
           const std::string& origin = "CreateRoute", const std::string& state = "active") {
    return {{"DestinationCidrBlock", dest}, {key, hop}, {"Origin", origin}, {"State", state}};
}

// The route that comes with the table itself: its origin is printed as "auto", and the pass counts
// it as static but leaves it out of the copy.
Dict localRoute(const std::string& dest = "10.1.0.0/16") {
    return route(dest, "GatewayId", "local", "CreateRouteTable");
}

// A route table as DescribeRouteTables lists it. Associations: "main" for the main one, else
// subnet ids.
Dict table(const std::string& id, const std::vector<std::string>& associations, Dict routes,
           Dict tags = Dict::array()) {
    // An entry for the main table carries no SubnetId. This lets a table be main and have explicit
    // subnets at once, for example {"main", "subnet-a"}.
    Dict entries = Dict::array();
    for (const auto& a : associations) {
        if (a == "main") {
            entries.push_back({{"Main", true}, {"RouteTableId", id}});
        } else {
            entries.push_back({{"Main", false}, {"RouteTableId", id}, {"SubnetId", a}});
        }
    }
    return {{"RouteTableId", id},
            {"VpcId", "vpc-1"},
            {"Associations", entries},
            {"Routes", std::move(routes)},
            {"Tags", std::move(tags)}};
}

// What a VPC's discovery reads, as the pass sees it: the options the discovery command fills.
Dict options() {
    // Each flag is off, so a case states just the options it depends on. The keys must be there
    // all the same: the pass raises KeyError for a missing one and does not assume a default.
    return {{"skip_rts", Dict::array()},  {"route_table_tags", Dict::array()}, {"enable_spoke_egress", false},
            {"filter_vgw_routes", false}, {"filter_tgw_routes", false},        {"configure_gw_lb_ep", false},
            {"az_affinity", false}};
}

// Scripts a VPC's tables and subnets, runs the table pass on it and cuts the log into the sections
// that the tests compare.
class RouteTablePassTest : public DiscoveryKitTest {
protected:
    // The VPC's route tables and subnets; DescribeRouteTables by id answers from them too.
    void script(Dict tables, Dict subnets = Dict::array()) {
        // The tables are captured by value because the reply function is called later, after this
        // method and its parameters are gone.
        backend->on("DescribeRouteTables").reply([tables](const fakes::aws::Call& call) {
            // The pass uses the same operation in two ways, as a listing by VPC filter and as a
            // describe by id; the presence of RouteTableIds tells them apart.
            if (!base::has(call.params, "RouteTableIds")) return Dict{{"RouteTables", tables}};
            Dict found = Dict::array();
            // Only the first id is compared, which is enough because the pass describes one table
            // per call. An unknown id gives an empty list and not an error.
            for (const auto& t : tables)
                if (t["RouteTableId"] == call.params["RouteTableIds"][0]) found.push_back(t);
            return Dict{{"RouteTables", found}};
        });
        scriptSubnets(std::move(subnets));
    }

    // The collection is passed in by the caller, who can set transit gateways and expected ranges
    // before the pass and inspect the copies afterwards. Attachment subnets default to none.
    void run(RoutingTables& rtbs, const Dict& yaml, const std::vector<std::string>& attachmentSubnets = {}) {
        auto v = vpc("vpc-1");
        DiscoveryKit::discoverRoutingTables(*ec2, v, {"10.1.0.0/16"}, rtbs, attachmentSubnets, yaml);
    }

    // The lines between the table header and the table's verdict.
    Lines routeSection() const {
        const Lines all = lines();
        // The column heading is the fixed point from which the route lines are found; the table
        // under test is the only one scripted.
        auto begin = std::find(all.begin(), all.end(), Lines::value_type{INFO, kColumns});
        EXPECT_NE(begin, all.end());
        // Steps over the column heading and the ruler below it to the first route line.
        begin += 2;
        // The section ends at whichever verdict line comes first. The match on "rtb-1 (" needs the
        // bracket and the start of the line, because route alerts also mention rtb-1, as in "to
        // nat-1 in rtb-1".
        auto end = std::find_if(begin, all.end(), [](const auto& line) {
            return line.second.starts_with("  **Alert** empty route table") ||
                   line.second.find(" is associated to an IGW") != std::string::npos ||
                   line.second.starts_with("  rtb-1 (") || line.second.starts_with("  **Alert** rtb-1 (");
        });
        // Builds a new list from the range, so nothing refers to the local copy of the log after
        // the return.
        return {begin, end};
    }
};

// Each case is a table with a single route, so the printed lines and the one possible copy can be
// tied to that route. Printing and copying are independent: a route may be shown without an alert
// and still be dropped, or raise an alert and still be kept.
TEST_F(RouteTablePassTest, EveryKindOfRouteIsPrintedAlertedAndKeptOrDropped) {
    // The later fields have defaults, so a case that depends on no option, transit gateway or
    // expected range can end after keptTarget. By default tgw-known is the one recognised transit
    // gateway and no public range is expected.
    struct Case {
        std::string name;
        Dict route;
        Lines lines;
        std::optional<std::string> keptTarget;  // none: not in the copy
        Dict extra = Dict::object();            // options over the defaults
        std::vector<std::string> tgwList = {"tgw-known"};
        std::vector<std::string> expected = {};
    };
    // The origin is CreateRouteTable, yet the line printed for this prefix list says "manual";
    // "auto" is seen on the local route.
    const Dict prefixList = {{"DestinationPrefixListId", "pl-1"},
                             {"GatewayId", "vpce-s3"},
                             {"Origin", "CreateRouteTable"},
                             {"State", "active"}};
    const std::vector<Case> cases{
        {"no next hop at all",
         {{"DestinationCidrBlock", "10.9.0.0/16"}, {"Origin", "CreateRoute"}, {"State", "active"}},
         {{ERROR,
           "**Error** unsupported {'DestinationCidrBlock': '10.9.0.0/16', 'Origin': 'CreateRoute', "
           "'State': 'active'} - NOT copied"}},
         std::nullopt},
        {"only empty next hops",
         {{"DestinationCidrBlock", "10.9.0.0/16"},
          {"GatewayId", ""},
          {"Origin", "CreateRoute"},
          {"State", "active"}},
         {{ERROR,
           "**Error** unsupported {'DestinationCidrBlock': '10.9.0.0/16', 'GatewayId': '', 'Origin': "
           "'CreateRoute', 'State': 'active'} - NOT copied"}},
         std::nullopt},
        {"an empty gateway passes to the next key",
         {{"DestinationCidrBlock", "8.8.8.0/24"},
          {"GatewayId", ""},
          {"VpcPeeringConnectionId", "pcx-1"},
          {"Origin", "CreateRoute"},
          {"State", "active"}},
         {{INFO, "  8.8.8.0/24               pcx-1                         manual"},
          {WARNING, "  **Alert** unexpected public IP 8.8.8.0/24 to pcx-1 in rtb-1"}},
         "pcx-1"},
        {"gateway wins over a second next hop",
         {{"DestinationCidrBlock", "0.0.0.0/0"},
          {"GatewayId", "igw-1"},
          {"NatGatewayId", "nat-1"},
          {"Origin", "CreateRoute"},
          {"State", "active"}},
         {{INFO, "  0.0.0.0/0                igw-1                         manual"}},
         "igw-1"},
        {"instance next hop",
         route("10.8.0.0/16", "GatewayId", "i-0abc"),
         {{INFO, "  10.8.0.0/16              i-0abc                        manual"},
          {ERROR,
           "  **Error** Route 10.8.0.0/16 to i-0abc will NOT be copied during migration as the instance "
           "next-hop has been depreciated by AWS."},
          {ERROR,
           "            Please change the route to the instance ENI and run the discovery one more time"}},
         std::nullopt},
        {"local",
         localRoute(),
         {{INFO, "  10.1.0.0/16              local                         auto"}},
         std::nullopt},
        {"IPv6 destination",
         {{"DestinationIpv6CidrBlock", "2600:1f18::/56"},
          {"GatewayId", "igw-1"},
          {"Origin", "CreateRoute"},
          {"State", "active"}},
         {{INFO, "  CreateRoute - 2600:1f18::/56 - igw-1"},
          {WARNING,
           "  **Alert** unexpected IPv6 route detected 2600:1f18::/56 to igw-1 in rtb-1 - NOT copied"}},
         std::nullopt},
        {"IPv6 local is only counted",
         {{"DestinationIpv6CidrBlock", "2600:1f18::/56"},
          {"GatewayId", "local"},
          {"Origin", "CreateRouteTable"},
          {"State", "active"}},
         {{INFO, "  CreateRouteTable - 2600:1f18::/56 - local"}},
         std::nullopt},
        {"inactive",
         route("8.8.0.0/16", "NatGatewayId", "nat-1", "CreateRoute", "blackhole"),
         {{INFO, "  8.8.0.0/16               nat-1                         manual"},
          {WARNING, "  **Alert** Inactive route (blackhole) 8.8.0.0/16 to nat-1 in rtb-1 - NOT copied"}},
         std::nullopt},
        {"inactive beats an unknown transit gateway",
         route("10.7.0.0/16", "TransitGatewayId", "tgw-other", "CreateRoute", "blackhole"),
         {{INFO, "  10.7.0.0/16              tgw-other                     manual"},
          {WARNING, "  **Alert** Inactive route (blackhole) 10.7.0.0/16 to tgw-other in rtb-1 - NOT copied"}},
         std::nullopt},
        {"unknown transit gateway, kept while tgw routes are not filtered",
         route("10.7.0.0/16", "TransitGatewayId", "tgw-other"),
         {{INFO, "  10.7.0.0/16              tgw-other                     manual"},
          {WARNING, "  **Alert** route 10.7.0.0/16 to unexpected tgw-other in rtb-1"}},
         "tgw-other"},
        {"unknown transit gateway, dropped when tgw routes are filtered",
         route("10.7.0.0/16", "TransitGatewayId", "tgw-other"),
         {{INFO, "  10.7.0.0/16              tgw-other                     manual"},
          {WARNING, "  **Alert** route 10.7.0.0/16 to unexpected tgw-other in rtb-1"}},
         std::nullopt,
         {{"filter_tgw_routes", true}}},
        {"whole private block to an unknown transit gateway",
         route("10.0.0.0/8", "TransitGatewayId", "tgw-other"),
         {{INFO, "  10.0.0.0/8               tgw-other                     manual"},
          {WARNING, "  **Alert** route 10.0.0.0/8 to unexpected tgw-other in rtb-1"}},
         std::nullopt},
        {"whole private block to a known transit gateway",
         route("172.16.0.0/12", "TransitGatewayId", "tgw-known"),
         {{INFO, "  172.16.0.0/12            tgw-known                     manual"}},
         std::nullopt},
        {"egress: NAT gateway",
         route("0.0.0.0/0", "NatGatewayId", "nat-1"),
         {{INFO, "  0.0.0.0/0                nat-1                         manual"},
          {INFO, "  EGRESS enabled - Skipped RFC routes to nat-1"}},
         std::nullopt,
         {{"enable_spoke_egress", true}}},
        {"egress: default route to a peering",
         route("0.0.0.0/0", "VpcPeeringConnectionId", "pcx-1"),
         {{INFO, "  0.0.0.0/0                pcx-1                         manual"},
          {INFO, "  EGRESS enabled - Skipped quad zero route to pcx-1"}},
         std::nullopt,
         {{"enable_spoke_egress", true}}},
        {"no egress: default route to a NAT gateway is a public IP",
         route("0.0.0.0/0", "NatGatewayId", "nat-1"),
         {{INFO, "  0.0.0.0/0                nat-1                         manual"},
          {WARNING, "  **Alert** unexpected public IP 0.0.0.0/0 to nat-1 in rtb-1"}},
         "nat-1"},
        {"default route to the internet",
         route("0.0.0.0/0", "GatewayId", "igw-1"),
         {{INFO, "  0.0.0.0/0                igw-1                         manual"}},
         "igw-1"},
        {"private range to a known transit gateway",
         route("10.1.0.0/16", "TransitGatewayId", "tgw-known"),
         {{INFO, "  10.1.0.0/16              tgw-known                     manual"},
          {WARNING, "  **Alert** unexpected private IP 10.1.0.0/16 to tgw-known in rtb-1"}},
         "tgw-known"},
        {"private range to a peering",
         route("192.168.4.0/24", "VpcPeeringConnectionId", "pcx-1"),
         {{INFO, "  192.168.4.0/24           pcx-1                         manual"},
          {WARNING, "  **Alert** unexpected private IP 192.168.4.0/24 to pcx-1 in rtb-1"}},
         "pcx-1"},
        {"public range outside the expected ones",
         route("100.64.0.0/16", "NetworkInterfaceId", "eni-1"),
         {{INFO, "  100.64.0.0/16            eni-1                         manual"},
          {WARNING, "  **Alert** unexpected public IP 100.64.0.0/16 to eni-1 in rtb-1"}},
         "eni-1",
         Dict::object(),
         {"tgw-known"},
         {"100.65.0.0/16"}},
        {"public range inside the expected ones",
         route("100.64.1.0/24", "NetworkInterfaceId", "eni-1"),
         {{INFO, "  100.64.1.0/24            eni-1                         manual"}},
         "eni-1",
         Dict::object(),
         {"tgw-known"},
         {"100.64.0.0/16"}},
        {"prefix list to an endpoint",
         prefixList,
         {{INFO, "  pl-1                     vpce-s3                       manual"},
          {WARNING, "  **Alert** unexpected route pl-1 to vpce-s3 in rtb-1"}},
         "vpce-s3"},
        {"prefix list to an internet gateway",
         {{"DestinationPrefixListId", "pl-2"},
          {"GatewayId", "igw-1"},
          {"Origin", "CreateRoute"},
          {"State", "active"}},
         {{INFO, "  pl-2                     igw-1                         manual"}},
         "igw-1"},
        {"inactive prefix list: no inactive alert",
         {{"DestinationPrefixListId", "pl-3"},
          {"NatGatewayId", "nat-1"},
          {"Origin", "CreateRoute"},
          {"State", "blackhole"}},
         {{INFO, "  pl-3                     nat-1                         manual"}},
         std::nullopt},
        {"host bits set: handled as a prefix list",
         route("10.1.2.3/16", "GatewayId", "vpce-s3"),
         {{INFO, "  10.1.2.3/16              vpce-s3                       manual"},
          {WARNING, "  **Alert** unexpected route 10.1.2.3/16 to vpce-s3 in rtb-1"}},
         "vpce-s3"},
        {"Gateway Load Balancer endpoint gets its mark after the route line",
         route("0.0.0.0/0", "GatewayId", "vpce-glb"),
         {{INFO, "  0.0.0.0/0                vpce-glb                      manual"},
          {WARNING, "  **Alert** unexpected public IP 0.0.0.0/0 to glb-vpce-glb in rtb-1"}},
         "glb-vpce-glb",
         {{"configure_gw_lb_ep", true}}},
        {"marked prefix list is no endpoint any more",
         {{"DestinationPrefixListId", "pl-4"},
          {"GatewayId", "vpce-glb"},
          {"Origin", "CreateRoute"},
          {"State", "active"}},
         {{INFO, "  pl-4                     vpce-glb                      manual"}},
         "glb-vpce-glb",
         {{"configure_gw_lb_ep", true}}},
        {"other endpoint type keeps its id",
         route("0.0.0.0/0", "GatewayId", "vpce-s3"),
         {{INFO, "  0.0.0.0/0                vpce-s3                       manual"},
          {WARNING, "  **Alert** unexpected public IP 0.0.0.0/0 to vpce-s3 in rtb-1"}},
         "vpce-s3",
         {{"configure_gw_lb_ep", true}}},
        {"option off keeps the endpoint id",
         route("0.0.0.0/0", "GatewayId", "vpce-glb"),
         {{INFO, "  0.0.0.0/0                vpce-glb                      manual"},
          {WARNING, "  **Alert** unexpected public IP 0.0.0.0/0 to vpce-glb in rtb-1"}},
         "vpce-glb"},
        {"propagated route",
         route("8.8.0.0/16", "GatewayId", "vgw-1", "EnableVgwRoutePropagation"),
         {{INFO, "  8.8.0.0/16               vgw-1                         VGW"},
          {WARNING, "  **Alert** unexpected public IP 8.8.0.0/16 to vgw-1 in rtb-1"}},
         "vgw-1"},
        {"unknown origin printed as given",
         route("8.8.0.0/16", "GatewayId", "igw-1", "SomethingNew"),
         {{INFO, "  8.8.0.0/16               igw-1                         SomethingNew"},
          {WARNING, "  **Alert** unexpected public IP 8.8.0.0/16 to igw-1 in rtb-1"}},
         "igw-1"},
        {"a long prefix widens its column",
         route("203.0.113.128/25", "TransitGatewayId", "tgw-0123456789abcdef01234567"),
         {{INFO, "  203.0.113.128/25         tgw-0123456789abcdef01234567  manual"},
          {WARNING,
           "  **Alert** route 203.0.113.128/25 to unexpected tgw-0123456789abcdef01234567 in rtb-1"}},
         "tgw-0123456789abcdef01234567"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case before anything is scripted, since each case uses the same
        // table id and reads the log from its beginning.
        startOver();
        // The type published here decides the marking: with configure_gw_lb_ep on, vpce-glb
        // becomes glb-vpce-glb while vpce-s3 keeps its id. The pass itself does not ask EC2 for
        // endpoint types.
        res::Globals::setEndPointTypeMap({{"vpce-glb", "GatewayLoadBalancer"}, {"vpce-s3", "Gateway"}});
        // The table is the main one because a table without any association is skipped, and then
        // there would be no copy to look at.
        script(Dict::array({table("rtb-1", {"main"}, Dict::array({c.route}))}));
        Dict yaml = options();
        // Lays the case's options over the defaults, so keys that the case does not name keep
        // their value.
        yaml.update(c.extra);
        RoutingTables rtbs("vpc-1");
        // Set before the run, because routes are judged while they are read: a transit gateway
        // outside this list gets the "unexpected" alert.
        rtbs.setTgwList(c.tgwList);
        rtbs.setExpectedCidrs(c.expected);
        run(rtbs, yaml);
        EXPECT_EQ(routeSection(), c.lines);
        const auto copy = rtbs.get("rtb-1");
        // The copy must exist even when its route was dropped; a rejected route does not take the
        // table with it.
        ASSERT_NE(copy, nullptr);
        // Checked with ASSERT because the next step reads the first element, which is there just
        // when the size is 1.
        ASSERT_EQ(copy->routes.size(), c.keptTarget ? 1u : 0u);
        if (c.keptTarget) {
            // The target is the next hop after any marking, so it can differ from the id printed
            // in the route line, as with glb-vpce-glb.
            EXPECT_EQ(copy->routes[0].second.target, *c.keptTarget);
        }
    }
    // The endpoint types are shared by the whole process and would otherwise colour later tests.
    res::Globals::resetForTest();
}

// A destination that is no network is absorbed and treated like a prefix list, but a missing field
// must not be absorbed with it. These two cases guard that boundary: both raise KeyError out of
// the pass.
TEST_F(RouteTablePassTest, RouteFaultsOtherThanAValueErrorReachTheCaller) {
    struct Case {
        std::string name;
        Dict route;
        Dict yaml;
    };
    // Destination and gateway are valid in both cases, so the missing State or Origin is the sole
    // cause of the exception.
    const std::vector<Case> cases{
        {"route without a State",
         {{"DestinationCidrBlock", "8.8.0.0/16"}, {"GatewayId", "igw-1"}, {"Origin", "CreateRoute"}},
         options()},
        {"route without an Origin",
         {{"DestinationCidrBlock", "8.8.0.0/16"}, {"GatewayId", "igw-1"}, {"State", "active"}},
         options()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        script(Dict::array({table("rtb-1", {"main"}, Dict::array({c.route}))}));
        RoutingTables rtbs("vpc-1");
        // The exception crosses the whole pass, so what the collection holds afterwards shows how
        // far the work had gone.
        EXPECT_THROW(run(rtbs, c.yaml), base::KeyError);
        EXPECT_EQ(rtbs.getMainRoutingTable(), "rtb-1");  // set before the routes were read
        EXPECT_EQ(rtbs.get("rtb-1"), nullptr);           // the verdict never ran
    }
}

// One table's verdict: what it is (main, associations, public, internal) decides the alerts,
// the summary text, whether the copy joins the collection and whether the controller runs it.
TEST_F(RouteTablePassTest, EveryTableVerdict) {
    // The two flags choose the routes the table gets: isPublic adds a default route to an internet
    // gateway, internal adds a private range to a known transit gateway. ctrlManaged is compared
    // just for copied tables, as a skipped one leaves no object to ask.
    struct Case {
        std::string name;
        std::vector<std::string> associations;  // "main" or subnet ids; "subnet-att" is an attachment subnet
        bool isPublic;
        bool internal;
        std::string summary;  // after "  rtb-1"
        bool copied;
        bool ctrlManaged;
        Lines verdict;  // the lines after the routes, up to the copy summary
    };
    // The local route alone accounts for this count of 1; each flag of a case adds one more.
    const std::string statics = "  rtb-1 (Private) has 1 static routes";
    // The association test comes first: a table with none is skipped even when it is both public
    // and internal. Attachment subnets do not count as users, so {"subnet-att"} alone is skipped
    // while {"subnet-a", "subnet-att"} is copied. The main table is copied without any subnet.
    // With both flags set the count is 1 + 1 + 1 = 3.
    const std::vector<Case> cases{
        {"main, private, no subnets", {"main"}, false, false, " copied", true, false, {{INFO, statics}}},
        {"main, internal",
         {"main"},
         false,
         true,
         " copied",
         true,
         true,
         {{INFO, "  rtb-1 (Private) has 2 static routes"}}},
        {"main, public only",
         {"main", "subnet-a"},
         true,
         false,
         " copied",
         true,
         false,
         {{INFO, "  rtb-1 (Public) has 2 static routes"}}},
        {"no association",
         {},
         false,
         false,
         " has no subnet associations (skipped)",
         false,
         true,
         {{INFO, statics}, {WARNING, "  **Alert** rtb-1 has no subnet associations (skipped)"}}},
        {"no association, even a public internal one",
         {},
         true,
         true,
         " has no subnet associations (skipped)",
         false,
         true,
         {{INFO, "  rtb-1 (Public) has 3 static routes"},
          {WARNING, "  **Alert** rtb-1 has no subnet associations (skipped)"}}},
        {"attachment subnets only",
         {"subnet-att"},
         false,
         true,
         " associated ONLY to tgw VPC attachment subnet(s) (skipped)",
         false,
         true,
         {{INFO, "  rtb-1 (Private) has 2 static routes"},
          {WARNING, "  **Alert** rtb-1 associated ONLY to tgw VPC attachment subnet(s) (skipped)"}}},
        {"public and internal",
         {"subnet-a"},
         true,
         true,
         " copied",
         true,
         true,
         {{INFO, "  rtb-1 (Public) has 3 static routes"}}},
        {"public",
         {"subnet-a", "subnet-att"},
         true,
         false,
         " copied",
         true,
         false,
         {{INFO, "  rtb-1 (Public) has 2 static routes"}}},
        {"private and internal",
         {"subnet-a"},
         false,
         true,
         " copied",
         true,
         true,
         {{INFO, "  rtb-1 (Private) has 2 static routes"}}},
        {"private", {"subnet-a"}, false, false, " copied", true, false, {{INFO, statics}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        // The local route is there in each case, as the table's base.
        Dict routes = Dict::array({localRoute()});
        // This route makes the verdict say "Public" in place of "Private".
        if (c.isPublic) routes.push_back(route("0.0.0.0/0", "GatewayId", "igw-1"));
        // The transit gateway is on the known list set below, so the route is kept and marks the
        // copy as managed by the controller.
        if (c.internal) routes.push_back(route("10.2.0.0/16", "TransitGatewayId", "tgw-known"));
        // Both subnets are scripted for each case, including those whose table does not name them;
        // such a subnet would then use the main table implicitly.
        script(Dict::array({table("rtb-1", c.associations, routes)}),
               Dict::array({subnetEntry("subnet-a", "us-east-1a"), subnetEntry("subnet-att", "us-east-1b")}));
        RoutingTables rtbs("vpc-1");
        rtbs.setTgwList(std::vector<std::string>{"tgw-known"});
        // Naming subnet-att here is what makes it an attachment subnet; the table's own entry
        // looks like that of any other subnet.
        run(rtbs, options(), {"subnet-att"});

        const Lines all = lines();
        // The verdict starts at the count line or at the empty-table alert. For a table that is
        // public and internal, the alert about private routes is logged before the count line and
        // so falls outside this range; it has a test of its own.
        auto from = std::find_if(all.begin(), all.end(), [](const auto& l) {
            return l.second.starts_with("  rtb-1 (") || l.second.starts_with("  **Alert** empty");
        });
        auto to = std::find(all.begin(), all.end(),
                            Lines::value_type{INFO, "- Route table copy summary for vpc-1"});
        Lines verdict(from, to);
        // A case without "main" leaves the VPC without a main table, which adds one alert about
        // the VPC. It says nothing about this table's verdict, so it is taken out before the
        // comparison.
        std::erase_if(
            verdict, [](const auto& l) { return l.second.find("no main route table") != std::string::npos; });
        if (routes.size() == 1) verdict.erase(verdict.begin());  // the empty-table alert, tested below
        EXPECT_EQ(verdict, c.verdict);
        // With one table in the VPC its summary line is the last line of the pass, and it repeats
        // the reason when the table was skipped.
        EXPECT_EQ(all.back(), (Lines::value_type{INFO, "  rtb-1" + c.summary}));
        const auto copy = rtbs.get("rtb-1");
        // Compares presence before the copy is read: a skipped table must be absent from the
        // collection, not stored with a mark.
        ASSERT_EQ(copy != nullptr, c.copied);
        if (copy) {
            EXPECT_EQ(copy->ctrl_managed, c.ctrlManaged);
        }
    }
}

// These alerts depend on the routes of a table taken together. The limit is 35 static routes: 35
// are logged as information, 36 as a warning.
TEST_F(RouteTablePassTest, TableAlertsForEmptyTablesPrivateRoutesOnPublicTablesAndManyStaticRoutes) {
    struct Case {
        std::string name;
        Dict routes;
        Lines verdict;
    };
    Dict many = Dict::array({localRoute()});
    for (int i = 1; i < 35; ++i)
        many.push_back(route(fmt::format("100.64.{}.0/24", i), "NatGatewayId", "nat-1"));
    // One more route gives 36, the smallest number that crosses the limit.
    Dict tooMany = many;
    tooMany.push_back(route("100.64.200.0/24", "NatGatewayId", "nat-1"));
    // Still 36 routes, but the last is turned into one learned from a virtual private gateway. It
    // no longer counts as static, so the number falls back to 35 and the warning goes away.
    Dict propagated = tooMany;
    propagated.back()["Origin"] = "EnableVgwRoutePropagation";
    propagated.back()["GatewayId"] = "vgw-1";
    // The NAT gateway has to go as the route now names vgw-1; one next hop per route keeps the
    // case unambiguous.
    propagated.back().erase("NatGatewayId");
    // The added route is a blackhole and is not copied, yet it takes part in the count, which
    // therefore reaches 36. The limit is applied to what the original table holds, not to the
    // copy.
    Dict inactive = many;
    inactive.push_back(route("100.64.201.0/24", "NatGatewayId", "nat-1", "CreateRoute", "blackhole"));
    const std::vector<Case> cases{
        {"only local routes",
         Dict::array({localRoute(), localRoute("100.64.0.0/24")}),
         {{WARNING, "  **Alert** empty route table rtb-1"}, {INFO, "  rtb-1 (Private) has 2 static routes"}}},
        {"internet gateway and a private range",
         Dict::array({localRoute(), route("0.0.0.0/0", "GatewayId", "igw-1"),
                      route("10.0.0.0/8", "TransitGatewayId", "tgw-known")}),
         {{WARNING, "  **Alert** rtb-1 is associated to an IGW and has RFC1918 routes"},
          {INFO, "  rtb-1 (Public) has 3 static routes"}}},
        {"35 static routes", many, {{INFO, "  rtb-1 (Private) has 35 static routes"}}},
        {"36 static routes", tooMany, {{WARNING, "  **Alert** rtb-1 (Private) has 36 (> 35) static routes"}}},
        {"a propagated route is no static one",
         propagated,
         {{INFO, "  rtb-1 (Private) has 35 static routes"}}},
        {"an inactive route counts",
         inactive,
         {{WARNING, "  **Alert** rtb-1 (Private) has 36 (> 35) static routes"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        script(Dict::array({table("rtb-1", {"main"}, c.routes)}));
        RoutingTables rtbs("vpc-1");
        rtbs.setTgwList(std::vector<std::string>{"tgw-known"});
        rtbs.setExpectedCidrs({"100.64.0.0/16", "0.0.0.0/0"});
        run(rtbs, options());
        const Lines all = lines();
        // Takes in the alerts that precede the count line as well. Alerts on single routes start
        // with other words after "**Alert**" and are not mistaken for the beginning.
        auto from = std::find_if(all.begin(), all.end(), [](const auto& l) {
            return l.second.starts_with("  rtb-1 (") || l.second.starts_with("  **Alert** rtb-1") ||
                   l.second.starts_with("  **Alert** empty");
        });
        auto to = std::find(all.begin(), all.end(),
                            Lines::value_type{INFO, "- Route table copy summary for vpc-1"});
        EXPECT_EQ(Lines(from, to), c.verdict);
    }
}

// Checks the whole log of one pass over four kinds of table: main, skipped by option, copied, and
// without associations. The exact order matters, as all tables are listed first, each is then
// examined in turn, and the summary closes the pass.
TEST_F(RouteTablePassTest, APassLogsTablesInOrderAndFillsTheCollection) {
    const Dict tags =
        Dict::array({{{"Key", "Name"}, {"Value", "apps"}}, {{"Key", "Team"}, {"Value", "net"}}});
    // subnet-s belongs to the skipped table and subnet-c to none, so both have to end up with the
    // main table. subnet-att shares rtb-apps with subnet-a but is an attachment subnet.
    script(Dict::array({table("rtb-main", {"main"}, Dict::array({localRoute()})),
                        table("rtb-skip", {"subnet-s"}, Dict::array({localRoute()})),
                        table("rtb-apps", {"subnet-a", "subnet-att"},
                              Dict::array({localRoute(), route("0.0.0.0/0", "GatewayId", "igw-1")}), tags),
                        table("rtb-none", {}, Dict::array({localRoute()}))}),
           Dict::array({subnetEntry("subnet-a", "us-east-1a"), subnetEntry("subnet-att", "us-east-1a"),
                        subnetEntry("subnet-s", "us-east-1b"), subnetEntry("subnet-c", "us-east-1c")}));
    Dict yaml = options();
    // A skipped table gets one line in the log and no entry in the copy summary, unlike rtb-none,
    // which is examined first and then rejected.
    yaml["skip_rts"] = Dict::array({"rtb-skip"});
    // The table has a Name tag already, so the Name given here must lose, while Env is new and is
    // appended after the table's own tags.
    yaml["route_table_tags"] =
        Dict::array({{{"Key", "Name"}, {"Value", "ignored"}}, {{"Key", "Env"}, {"Value", "prod"}}});
    // Egress drops default routes to NAT gateways and peerings; the default route to an internet
    // gateway in rtb-apps has to survive it.
    yaml["enable_spoke_egress"] = true;
    RoutingTables rtbs("vpc-1");
    DiscoveryKit::setRegion("us-east-1");
    // Setting the region logs two lines of its own, which are removed so that the comparison
    // starts with the pass.
    clearLines();
    run(rtbs, yaml, {"subnet-att"});

    const std::string local = "  10.1.0.0/16              local                         auto";
    // rtb-skip appears in the opening list and in the count of 4, since both are taken before
    // skipping is considered. An attachment subnet is named in the association lines with a note,
    // and the reason for leaving out rtb-none is logged twice, as an alert and in the summary.
    EXPECT_EQ(lines(), (Lines{{INFO, "- Check Route Tables for vpc-1"},
                              {INFO, "  rtb-main"},
                              {INFO, "  rtb-skip"},
                              {INFO, "  rtb-apps"},
                              {INFO, "  rtb-none"},
                              {DEBUG, "  vpc-1 has 4 route table(s)"},
                              {INFO, "- Discover Subnet Associations (rtb-main)"},
                              {INFO, "  main table"},
                              {INFO, "- Discover route(s) for rtb-main"},
                              {INFO, kRuler},
                              {INFO, kColumns},
                              {INFO, kRuler},
                              {INFO, local},
                              {WARNING, "  **Alert** empty route table rtb-main"},
                              {INFO, "  rtb-main (Private) has 1 static routes"},
                              {INFO, "  route table: rtb-skip -- skipped (orginal route table not copied)"},
                              {INFO, "- Discover Subnet Associations (rtb-apps)"},
                              {INFO, "  subnet-a"},
                              {INFO, "  subnet-att - tgw attachment subnet (skipped)"},
                              {INFO, "- Discover route(s) for rtb-apps"},
                              {INFO, kRuler},
                              {INFO, kColumns},
                              {INFO, kRuler},
                              {INFO, local},
                              {INFO, "  0.0.0.0/0                igw-1                         manual"},
                              {INFO, "  rtb-apps (Public) has 2 static routes"},
                              {INFO, "- Discover Subnet Associations (rtb-none)"},
                              {INFO, "  rtb-none has no associated subnet"},
                              {INFO, "- Discover route(s) for rtb-none"},
                              {INFO, kRuler},
                              {INFO, kColumns},
                              {INFO, kRuler},
                              {INFO, local},
                              {WARNING, "  **Alert** empty route table rtb-none"},
                              {INFO, "  rtb-none (Private) has 1 static routes"},
                              {WARNING, "  **Alert** rtb-none has no subnet associations (skipped)"},
                              {INFO, "- Route table copy summary for vpc-1"},
                              {INFO, "  rtb-main copied"},
                              {INFO, "  rtb-apps copied"},
                              {INFO, "  rtb-none has no subnet associations (skipped)"}}));
    // Pins the widths in numbers, since comparing the log with these same constants could not
    // reveal that a constant itself had changed.
    EXPECT_EQ(kRuler.size(), 65u);
    EXPECT_EQ(kColumns.size(), 63u);

    EXPECT_EQ(rtbs.getMainRoutingTable(), "rtb-main");
    // The collection keeps the order of the listing, with neither the skipped nor the rejected
    // table in it.
    ASSERT_EQ(rtbs.rTables.size(), 2u);
    EXPECT_EQ(rtbs.rTables[0].first, "rtb-main");
    EXPECT_EQ(rtbs.rTables[1].first, "rtb-apps");
    // The lookup by subnet covers attachment subnets too, although the table's subnet records
    // below leave them out.
    EXPECT_EQ(rtbs.getRtbIdFromAssociation("subnet-att"), "rtb-apps");
    EXPECT_EQ(rtbs.getRtbIdFromAssociation("subnet-s"), "rtb-main");  // the skipped table's subnet

    const auto apps = rtbs.get("rtb-apps");
    // The copy's Name is prefixed with "norvalis-", so "apps" becomes "norvalis-apps"; the other
    // tags pass through unchanged.
    EXPECT_EQ(apps->tags, (Dict::array({{{"Key", "Name"}, {"Value", "norvalis-apps"}},
                                        {{"Key", "Team"}, {"Value", "net"}},
                                        {{"Key", "Env"}, {"Value", "prod"}}})));
    // The option is carried over to the copy, so code that reads the copy later needs no access to
    // the options.
    EXPECT_TRUE(apps->enableEgress);
    EXPECT_FALSE(apps->isMain());
    EXPECT_FALSE(apps->isFilterVgwRoutes);
    // One record for two associated subnets: subnet-att was left out.
    ASSERT_EQ(apps->getSubnetAzRecords().size(), 1u);
    EXPECT_EQ(apps->getSubnetAzRecords()[0].subnetId, "subnet-a");

    // The main table ends with its implicit subnets: the skipped table's and the unassociated one.
    const auto main = rtbs.get("rtb-main");
    // This table has no Name tag, so a name is made up from its role as the main table.
    EXPECT_EQ(main->getName(), "norvalis-main");
    std::vector<std::pair<std::string, bool>> records;
    for (const auto& r : main->getSubnetAzRecords()) records.emplace_back(r.subnetId, r.explicit_association);
    // Both are marked implicit. subnet-a is absent because it has its own table, and subnet-att
    // because it is explicitly associated and an attachment subnet besides.
    EXPECT_EQ(records, (std::vector<std::pair<std::string, bool>>{{"subnet-s", false}, {"subnet-c", false}}));

    // Two listings, then one describe per examined table.
    std::vector<Dict> describes;
    for (const auto& call : backend->callsTo("DescribeRouteTables")) describes.push_back(call.params);
    // The skipped table is not described at all, which saves a call. A change in the number of
    // listings would show here too, since the full sequence of parameters is compared.
    EXPECT_EQ(describes, (std::vector<Dict>{{{"Filters", filters({{"vpc-id", "vpc-1"}})}},
                                            {{"Filters", filters({{"vpc-id", "vpc-1"}})}},
                                            {{"RouteTableIds", {"rtb-main"}}},
                                            {{"RouteTableIds", {"rtb-apps"}}},
                                            {{"RouteTableIds", {"rtb-none"}}}}));
}

// The limit is applied per VPC, and the VPCs over it are collected under the region that is
// current at the time.
TEST_F(RouteTablePassTest, MoreThan99TablesAreAlertedPerRegion) {
    // The tables have no associations, so they are not copied; here just their number matters.
    const auto tables = [](int n) {
        Dict out = Dict::array();
        for (int i = 0; i < n; ++i)
            out.push_back(table(fmt::format("rtb-{}", i), {}, Dict::array({localRoute()})));
        return out;
    };
    struct Case {
        std::string region;
        int count;
        Lines countLine;
    };
    // The cases lie on both sides of the limit: 99 is logged at debug level, 100 is already an
    // alert.
    const std::vector<Case> cases{
        {"us-east-1", 99, {{DEBUG, "  vpc-1 has 99 route table(s)"}}},
        {"us-east-1", 100, {{WARNING, "  **Alert** vpc-1 has 100 route table(s)"}}},
        {"us-east-1", 150, {{WARNING, "  **Alert** vpc-1 has 150 route table(s)"}}},
        {"eu-west-1", 100, {{WARNING, "  **Alert** vpc-1 has 100 route table(s)"}}}};
    // Done once ahead of the loop, because the alerts of the four runs are meant to add up and are
    // compared together at the end.
    DiscoveryKit::resetForTest();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        // Each case gets a new backend and a client bound to it, which replaces the scripted
        // tables while leaving the collected alerts alone.
        backend = std::make_shared<fakes::aws::ScriptedBackend>();
        ec2 = std::make_unique<cloud::aws::Client>("ec2", "us-east-1", cloud::aws::Credentials{}, backend);
        clearLines();
        script(tables(c.count));
        DiscoveryKit::setRegion(c.region);
        RoutingTables rtbs("vpc-1");
        run(rtbs, options());
        const Lines all = lines();
        // Before the count line come two lines from setRegion, the heading of the pass and one
        // line per table, so its index is 3 + count; for 99 tables that is 102.
        EXPECT_EQ(Lines(all.begin() + 3 + c.count, all.begin() + 4 + c.count), c.countLine);
    }
    // The run with 99 tables leaves no entry. The runs with 100 and 150 each add the VPC to
    // us-east-1, so a VPC examined twice is listed twice.
    EXPECT_EQ(DiscoveryKit::getVpcRoutingTableAlert(),
              (Dict{{"us-east-1", {"vpc-1", "vpc-1"}}, {"eu-west-1", {"vpc-1"}}}));
}

// No region has been set, and the alert for 100 tables needs one as its key, so the pass fails
// with ValueError. A smaller VPC passes without a region, as the other tests here do.
TEST_F(RouteTablePassTest, TooManyTablesWithoutARegionIsAnError) {
    Dict many = Dict::array();
    for (int i = 0; i < 100; ++i) many.push_back(table(fmt::format("rtb-{}", i), {}, Dict::array()));
    script(many);
    RoutingTables rtbs("vpc-1");
    EXPECT_THROW(run(rtbs, options()), base::ValueError);
}

// Even without tables, the heading, the count and the summary heading are logged. The alert is
// there because without a main table the implicitly associated subnets cannot be attributed.
TEST_F(RouteTablePassTest, AnEmptyVpcLogsOnlyTheFrame) {
    script(Dict::array());
    RoutingTables rtbs("vpc-1");
    run(rtbs, options());
    EXPECT_EQ(lines(),
              (Lines{{INFO, "- Check Route Tables for vpc-1"},
                     {DEBUG, "  vpc-1 has 0 route table(s)"},
                     {WARNING,
                      "  **Alert** no main route table examined for vpc-1 - subnets using it implicitly "
                      "are not recorded"},
                     {INFO, "- Route table copy summary for vpc-1"}}));
}

// Subnet a is in zone 1a and b in 1a with c in 1b, while d has no table and joins the main one. So
// rtb-x spans two zones from the start, and rtb-main does so only once d has been added.
TEST_F(RouteTablePassTest, ZoneChecksRunPerExaminedTableAndForTheMainTableWhenAzAffinityIsOn) {
    script(Dict::array({table("rtb-main", {"main", "subnet-a"}, Dict::array({localRoute()})),
                        table("rtb-x", {"subnet-b", "subnet-c"}, Dict::array({localRoute()}))}),
           Dict::array({subnetEntry("subnet-a", "us-east-1a"), subnetEntry("subnet-b", "us-east-1a"),
                        subnetEntry("subnet-c", "us-east-1b"), subnetEntry("subnet-d", "us-east-1c")}));
    // The same scripted VPC serves both runs; the log is cleared each time and the collection is
    // new.
    for (bool affinity : {false, true}) {
        SCOPED_TRACE(affinity);
        clearLines();
        Dict yaml = options();
        yaml["az_affinity"] = affinity;
        RoutingTables rtbs("vpc-1");
        run(rtbs, yaml);
        // Picks out the alert lines by " AZs" and the subnet lines by their zone, and keeps their
        // order. With the option off, none of either kind may be logged.
        Lines zoneLines;
        for (const auto& l : lines())
            if (l.second.find(" AZs") != std::string::npos ||
                l.second.find(" us-east-1") != std::string::npos)
                zoneLines.push_back(l);
        // rtb-main is listed first but alerted last: its check with subnet-a alone finds one zone
        // and says nothing, and the second check runs after the implicit subnets have been added.
        const Lines expected{{WARNING, "  **Alert** rtb-x is associated with subnets from 2 AZs"},
                             {INFO, "  subnet-b us-east-1a"},
                             {INFO, "  subnet-c us-east-1b"},
                             {WARNING, "  **Alert** rtb-main is associated with subnets from 2 AZs"},
                             {INFO, "  subnet-a us-east-1a"},
                             {INFO, "  subnet-d us-east-1c"}};
        EXPECT_EQ(zoneLines, affinity ? expected : Lines{});
        // Either way the main table keeps its explicit record before the implicit one.
        std::vector<std::pair<std::string, bool>> records;
        for (const auto& r : rtbs.get("rtb-main")->getSubnetAzRecords())
            records.emplace_back(r.subnetId, r.explicit_association);
        // The option governs the check and not the records, so this holds for both runs.
        EXPECT_EQ(records,
                  (std::vector<std::pair<std::string, bool>>{{"subnet-a", true}, {"subnet-d", false}}));
    }
}

// Options are read without defaults, and a bad range is not quietly ignored; either ends the pass
// with an exception of its own kind.
TEST_F(RouteTablePassTest, MissingOptionsAndBadCollectionCidrsStopThePass) {
    struct Case {
        std::string name;
        std::string missing;
        std::vector<std::string> filterCidrs;
    };
    // An empty "missing" marks the case with complete options, where the fault is the filter
    // range: /33 is longer than the 32 bits of an IPv4 address.
    const std::vector<Case> cases{{"skip_rts", "skip_rts", {}},
                                  {"route_table_tags", "route_table_tags", {}},
                                  {"enable_spoke_egress", "enable_spoke_egress", {}},
                                  {"az_affinity", "az_affinity", {}},
                                  {"malformed filter CIDR", "", {"10.0.0.0/33"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        script(Dict::array({table("rtb-1", {"main"}, Dict::array({localRoute()}))}));
        Dict yaml = options();
        if (!c.missing.empty()) yaml.erase(c.missing);
        RoutingTables rtbs("vpc-1");
        // Accepted here without complaint; the malformed range is noticed when the pass uses it,
        // so the exception is expected from run.
        rtbs.setFilterCidrs(c.filterCidrs);
        if (c.missing.empty()) {
            EXPECT_THROW(run(rtbs, yaml), base::ValueError);
        } else {
            EXPECT_THROW(run(rtbs, yaml), base::KeyError);
        }
    }
}

// Tables are finished one after the other, so a failure at rtb-b leaves the copy of rtb-a in the
// collection. The caller has to reckon with a partly filled collection after an exception.
TEST_F(RouteTablePassTest, ADescribeErrorEndsThePassWithWhatWasDoneKept) {
    script(Dict::array({table("rtb-a", {"subnet-a"}, Dict::array({localRoute()})),
                        table("rtb-b", {"subnet-b"}, Dict::array({localRoute()}))}),
           Dict::array({subnetEntry("subnet-a", "us-east-1a"), subnetEntry("subnet-b", "us-east-1b")}));
    // Narrows the failure to the describe of rtb-b. The listing and the describe of rtb-a are
    // still answered by the script above.
    backend->on("DescribeRouteTables")
        .where({{"RouteTableIds", {"rtb-b"}}})
        .fail("InvalidRouteTableID.NotFound", "The routeTable ID 'rtb-b' does not exist");
    RoutingTables rtbs("vpc-1");
    // Caught by hand and not with EXPECT_THROW, because the error code is checked as well as the
    // type.
    try {
        run(rtbs, options());
        FAIL() << "no error";
    } catch (const cloud::aws::ClientError& e) {
        EXPECT_EQ(e.code(), "InvalidRouteTableID.NotFound");
    }
    EXPECT_NE(rtbs.get("rtb-a"), nullptr);
    // The subnet is already mapped to rtb-b although its routes were never read: associations are
    // recorded before the table is described.
    EXPECT_EQ(rtbs.getRtbIdFromAssociation("subnet-b"), "rtb-b");
    // The summary would be the last part of a completed pass, and the exception left before it was
    // reached.
    EXPECT_NE(lines().back().second, "- Route table copy summary for vpc-1");
}

}  // namespace
}  // namespace kelvo::testing
