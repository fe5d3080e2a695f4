/*
 * Runs the region setter and the per-region inventories against a scripted EC2 backend and
 * compares the captured log line by line. A test scripts the reply of one Describe operation,
 * calls the matching discover function with the client, then checks the log and the recorded
 * calls. The endpoint inventory also publishes an id-to-type map in res::Globals, which is shared
 * state and is therefore reset by its test. Faulty records raise KeyError and cloud failures raise
 * ClientError, in both cases after the heading has been logged.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "discoverykit_fixture.hpp"
#include "kelvo/res/Globals.hpp"

namespace kelvo::testing {
namespace {

using base::log::DEBUG;
using base::log::INFO;

// An unset region and an empty one are different states: getRegion gives no value before the first
// call and after the reset, but holds "" once that was set. Each call logs a blank line and then
// the region line.
TEST_F(DiscoveryKitTest, SetRegionLogsAtDebugAndReplacesTheRegion) {
    EXPECT_FALSE(DiscoveryKit::getRegion().has_value());
    DiscoveryKit::setRegion("us-east-1");
    DiscoveryKit::setRegion("");
    EXPECT_EQ(lines(), (Lines{{DEBUG, ""}, {DEBUG, "Region us-east-1:"}, {DEBUG, ""}, {DEBUG, "Region :"}}));
    EXPECT_EQ(DiscoveryKit::getRegion(), "");
    DiscoveryKit::resetForTest();
    EXPECT_FALSE(DiscoveryKit::getRegion().has_value());
    EXPECT_EQ(DiscoveryKit::getVpcRoutingTableAlert(), base::Dict::object());
}

// Attachments is present even when empty, because an empty list means "not attached" while a
// missing key raises KeyError.
base::Dict igw(const std::string& id, base::Dict attachments = base::Dict::array()) {
    return {{"InternetGatewayId", id}, {"Attachments", std::move(attachments)}};
}

// Each end is written as "owner/region/vpc" to keep the cases short; the status code and message
// are separate because the log shows the message.
base::Dict peering(const std::string& requester, const std::string& accepter, const std::string& code,
                   const std::string& message) {
    auto end = [](const std::string& owner, const std::string& region, const std::string& vpc) {
        return base::Dict{{"OwnerId", owner}, {"Region", region}, {"VpcId", vpc}};
    };
    // Cuts at the first and the last slash. For "111/us-east-1/vpc-r" these are at 3 and 13, which
    // gives owner 111, nine characters of region and the VPC id vpc-r.
    const auto split = [&](const std::string& s) {
        const auto a = s.find('/'), b = s.rfind('/');
        return end(s.substr(0, a), s.substr(a + 1, b - a - 1), s.substr(b + 1));
    };
    return {{"VpcPeeringConnectionId", "pcx-1"},
            {"RequesterVpcInfo", split(requester)},
            {"AccepterVpcInfo", split(accepter)},
            {"Status", {{"Code", code}, {"Message", message}}}};
}

// The four inventories share one signature, so a plain function pointer selects which one a case
// runs.
TEST_F(DiscoveryKitTest, InventoriesListEveryGatewayAsAwsGivesIt) {
    struct Case {
        std::string name;
        void (*run)(cloud::aws::Client&);
        std::string operation;
        base::Dict reply;
        Lines log;
    };
    // An inventory with nothing to list still logs a line saying so, and a reply without the list
    // counts as an empty one. Entries keep the order of the reply, and a state such as "deleted"
    // or "deleting" does not remove them.
    const std::vector<Case> cases{
        {"no transit gateway",
         DiscoveryKit::discoverTgw,
         "DescribeTransitGateways",
         {{"TransitGateways", base::Dict::array()}},
         {{INFO, "- Discover TGW"}, {INFO, "  no TGW found"}}},
        {"transit gateways in answer order, deleted ones too",
         DiscoveryKit::discoverTgw,
         "DescribeTransitGateways",
         {{"TransitGateways",
           {{{"TransitGatewayId", "tgw-3"}, {"State", "deleted"}},
            {{"TransitGatewayId", "tgw-1"}},
            {{"TransitGatewayId", "tgw-2"}}}}},
         {{INFO, "- Discover TGW"}, {INFO, "  tgw-3"}, {INFO, "  tgw-1"}, {INFO, "  tgw-2"}}},
        {"no VPN gateway (list left out)",
         DiscoveryKit::discoverVgw,
         "DescribeVpnGateways",
         base::Dict::object(),
         {{INFO, "- Discover VGW"}, {INFO, "  no VGW found"}}},
        {"VPN gateways",
         DiscoveryKit::discoverVgw,
         "DescribeVpnGateways",
         {{"VpnGateways", {{{"VpnGatewayId", "vgw-1"}, {"State", "deleting"}}}}},
         {{INFO, "- Discover VGW"}, {INFO, "  vgw-1"}}},
        {"no internet gateway",
         DiscoveryKit::discoverIgw,
         "DescribeInternetGateways",
         {{"InternetGateways", base::Dict::array()}},
         {{INFO, "- Discover IGW"}, {INFO, "  no IGW found"}}},
        {"internet gateways attached and not, only the first attachment shown",
         DiscoveryKit::discoverIgw,
         "DescribeInternetGateways",
         {{"InternetGateways",
           {igw("igw-1", {{{"VpcId", "vpc-1"}, {"State", "available"}}, {{"VpcId", "vpc-9"}}}),
            igw("igw-2")}}},
         {{INFO, "- Discover IGW"}, {INFO, "  igw-1 in vpc-1"}, {INFO, "  igw-2 not attached"}}},
        {"no peering",
         DiscoveryKit::discoverPeering,
         "DescribeVpcPeeringConnections",
         {{"VpcPeeringConnections", base::Dict::array()}},
         {{INFO, "- Discover Peering"}, {INFO, "  no Peering found"}}},
        {"peerings requester first, deleted ones too",
         DiscoveryKit::discoverPeering,
         "DescribeVpcPeeringConnections",
         {{"VpcPeeringConnections",
           {peering("111/us-east-1/vpc-r", "222/eu-west-1/vpc-a", "active", "Active"),
            peering("111/us-east-1/vpc-r", "111/us-east-1/vpc-b", "deleted", "Deleted by 111")}}},
         {{INFO, "- Discover Peering"},
          {INFO, "  111/us-east-1/vpc-r 222/eu-west-1/vpc-a Active"},
          {INFO, "  111/us-east-1/vpc-r 111/us-east-1/vpc-b Deleted by 111"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting over precedes the scripting so that the log and the call count below belong to
        // this case alone.
        startOver();
        backend->on(c.operation).reply(c.reply);
        c.run(*ec2);
        EXPECT_EQ(lines(), c.log);
        ASSERT_EQ(backend->calls().size(), 1u);
        // Empty parameters show that the whole region is requested and that filtering is not left
        // to EC2.
        EXPECT_EQ(backend->calls()[0].params, base::Dict::object()) << "no filter, no paging";
    }
}

TEST_F(DiscoveryKitTest, EndpointInventoryPublishesTheTypesOfThisRegionOnly) {
    const auto endpoint = [](const std::string& id, const std::string& service, const std::string& type) {
        return base::Dict{
            {"VpcEndpointId", id}, {"VpcEndpointType", type}, {"VpcId", "vpc-1"}, {"ServiceName", service}};
    };
    // The endpoint map outlives a single test, so it is cleared here and again at the end.
    res::Globals::resetForTest();
    // A leftover entry from an earlier region; it has to disappear, which tells replacing the map
    // apart from merging into it.
    res::Globals::setEndPointTypeMap({{"vpce-old", "Interface"}});
    // The two calls get different replies, so the second discovery sees a region that has lost its
    // endpoints.
    backend->on("DescribeVpcEndpoints")
        .onCall(1)
        .reply({{"VpcEndpoints",
                 {endpoint("vpce-1", "com.amazonaws.us-east-1.s3", "Gateway"),
                  endpoint("vpce-2", "com.amazonaws.vpce.us-east-1.vpce-svc-9", "GatewayLoadBalancer")}}});
    backend->on("DescribeVpcEndpoints").onCall(2).reply({{"VpcEndpoints", base::Dict::array()}});

    DiscoveryKit::discoverEndpoint(*ec2);
    EXPECT_EQ(
        lines(),
        (Lines{{INFO, "- Discover Endpoint"},
               {INFO, "  vpce-1 (vpc-1/com.amazonaws.us-east-1.s3) Gateway"},
               {INFO, "  vpce-2 (vpc-1/com.amazonaws.vpce.us-east-1.vpce-svc-9) GatewayLoadBalancer"}}));
    EXPECT_EQ(res::Globals::getEndPointType("vpce-2"), "GatewayLoadBalancer");
    EXPECT_EQ(res::Globals::getEndPointType("vpce-1"), "Gateway");
    EXPECT_EQ(res::Globals::getEndPointType("vpce-old"), std::nullopt);

    // a region without endpoints still replaces the map
    DiscoveryKit::discoverEndpoint(*ec2);
    EXPECT_EQ(lines().back(), (std::pair<int, std::string>{INFO, "  no Endpoint found"}));
    // Had the empty reply skipped the hand-over, vpce-1 would still be found here with the type
    // from the first region.
    EXPECT_EQ(res::Globals::getEndPointType("vpce-1"), std::nullopt);
    EXPECT_EQ(backend->callsTo("DescribeVpcEndpoints")[1].params, base::Dict::object());

    // a broken record hands nothing over
    startOver();
    // A known entry is put in place so that an untouched map can be told from an emptied one after
    // the failure.
    res::Globals::setEndPointTypeMap({{"vpce-old", "Interface"}});
    base::Dict broken = endpoint("vpce-3", "s", "Interface");
    broken.erase("VpcId");
    backend->on("DescribeVpcEndpoints").reply({{"VpcEndpoints", {broken}}});
    EXPECT_THROW(DiscoveryKit::discoverEndpoint(*ec2), base::KeyError);
    // The old entry survives because the exception leaves the inventory before the new map is
    // handed over.
    EXPECT_EQ(res::Globals::getEndPointType("vpce-old"), "Interface");
    res::Globals::resetForTest();
}

// Reading and logging go entry by entry, so lines written before a fault remain. Here igw-1 is
// logged, then igw-2 fails for want of its Attachments key.
TEST_F(DiscoveryKitTest, InventoriesStopAtAnEntryWithoutItsFieldsAndPassCloudErrorsOn) {
    backend->on("DescribeInternetGateways")
        .reply({{"InternetGateways", {igw("igw-1"), {{"InternetGatewayId", "igw-2"}}}}});
    EXPECT_THROW(DiscoveryKit::discoverIgw(*ec2), base::KeyError);
    EXPECT_EQ(lines(), (Lines{{INFO, "- Discover IGW"}, {INFO, "  igw-1 not attached"}}));

    startOver();
    base::Dict broken = peering("1/r/v", "2/r/w", "active", "Active");
    // The code alone is not enough: the message is the text printed at the end of a peering line,
    // so its absence is an error.
    broken["Status"].erase("Message");
    backend->on("DescribeVpcPeeringConnections").reply({{"VpcPeeringConnections", {broken}}});
    EXPECT_THROW(DiscoveryKit::discoverPeering(*ec2), base::KeyError);

    startOver();
    backend->on("DescribeTransitGateways").fail("UnauthorizedOperation", "not allowed", 403);
    EXPECT_THROW(DiscoveryKit::discoverTgw(*ec2), cloud::aws::ClientError);
    // The heading is logged before the call to EC2, and a failed call is not reported as "no TGW
    // found".
    EXPECT_EQ(lines(), (Lines{{INFO, "- Discover TGW"}}));
}

}  // namespace
}  // namespace kelvo::testing
