/*
 * Drives the per-VPC discovery checks against a scripted AWS backend and pins down their log
 * lines, return values and requests. The table-driven tests call startOver(), script the replies,
 * run one static DiscoveryKit check on "vpc-1" and compare lines() with the expected log. Scripted
 * replies ignore what a real filter would remove, so the request parameters are asserted
 * separately wherever a check depends on the service to narrow the answer. Two tests stand outside
 * the tables: one follows paging, the other shows that a cloud error reaches the caller while the
 * lines already logged remain.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/error.hpp"
#include "discoverykit_fixture.hpp"

namespace kelvo::testing {
namespace {

using base::log::ERROR;
using base::log::INFO;
using base::log::WARNING;

// A reply without the InternetGateways key has to behave like an empty list: both log the alert
// and return no value. With several gateways the check takes the first and ignores the rest.
TEST_F(DiscoveryKitTest, IgwCheckReturnsTheFirstGatewayOrAlerts) {
    struct Case {
        std::string name;
        base::Dict reply;
        // nullopt means no gateway is expected. The tags are then never compared, so the nullptr
        // in those cases is only a filler.
        std::optional<std::string> igwId;
        base::Dict tags;
        Lines log;
    };
    // Tags arrive as Key/Value records and are expected back as a plain map, so the record
    // Name/edge turns into {"Name": "edge"}.
    const base::Dict tagged = {{"InternetGatewayId", "igw-1"},
                               {"Tags", {{{"Key", "Name"}, {"Value", "edge"}}}}};
    // An empty tag list must come back as an empty object, not as null.
    const base::Dict bare = {{"InternetGatewayId", "igw-2"}, {"Tags", base::Dict::array()}};
    const std::vector<Case> cases{
        {"none attached",
         {{"InternetGateways", base::Dict::array()}},
         std::nullopt,
         nullptr,
         {{INFO, "- Check vpc-1 for IGW"}, {WARNING, "  **Alert** vpc-1 has no IGW"}}},
        {"list left out",
         base::Dict::object(),
         std::nullopt,
         nullptr,
         {{INFO, "- Check vpc-1 for IGW"}, {WARNING, "  **Alert** vpc-1 has no IGW"}}},
        {"untagged gateway",
         {{"InternetGateways", {bare}}},
         "igw-2",
         base::Dict::object(),
         {{INFO, "- Check vpc-1 for IGW"}, {INFO, "  vpc-1 has igw-2"}}},
        {"only the first of two",
         {{"InternetGateways", {tagged, bare}}},
         "igw-1",
         {{"Name", "edge"}},
         {{INFO, "- Check vpc-1 for IGW"}, {INFO, "  vpc-1 has igw-1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the log and the recorded calls of the previous case; without this the call count
        // below would be 1 only for the first case.
        startOver();
        backend->on("DescribeInternetGateways").reply(c.reply);
        auto vpc1 = vpc("vpc-1");
        const auto igw = DiscoveryKit::checkVpcForIgw(*ec2, vpc1);
        EXPECT_EQ(lines(), c.log);
        // Has to be an ASSERT: it ends the test before *c.igwId could be read from an empty
        // optional.
        ASSERT_EQ(igw.has_value(), c.igwId.has_value());
        if (igw) {
            EXPECT_EQ(igw->igwId, *c.igwId);
            EXPECT_EQ(igw->vpcId, "vpc-1");
            EXPECT_EQ(igw->tags, c.tags);
        }
        // Also guards the calls()[0] access that follows.
        ASSERT_EQ(backend->calls().size(), 1u);
        EXPECT_EQ(backend->calls()[0].params,
                  (base::Dict{{"Filters", filters({{"attachment.vpc-id", "vpc-1"}})}}));
    }
}

// The check asks for the gateways attached to the VPC, then asks for the connections of each
// gateway in turn. The closing "no vpn connection found" line appears only if none of those
// lookups gave a connection, so a gateway alone raises no alert.
TEST_F(DiscoveryKitTest, VpnCheckAlertsEveryConnectionOfEveryAttachedGateway) {
    struct Case {
        std::string name;
        std::vector<std::string> gateways;
        // Each id in gateways needs an entry here, even an empty one, because the loop reads it
        // with at(), which throws on a missing key.
        std::map<std::string, std::vector<std::string>> connections;  // gateway -> connection ids
        Lines log;
    };
    const std::vector<Case> cases{
        {"no VPN gateway",
         {},
         {},
         {{INFO, "- Check VPN connection in vpc-1"}, {INFO, "  no vpn connection found"}}},
        {"a gateway without connections",
         {"vgw-1"},
         {{"vgw-1", {}}},
         {{INFO, "- Check VPN connection in vpc-1"}, {INFO, "  no vpn connection found"}}},
        {"two gateways in answer order, one connection each",
         {"vgw-2", "vgw-1"},
         {{"vgw-1", {"vpn-b"}}, {"vgw-2", {"vpn-a"}}},
         {{INFO, "- Check VPN connection in vpc-1"},
          {WARNING, "  **Alert** vpn-a associated with vgw-2 attached to vpc-1"},
          {WARNING, "  **Alert** vpn-b associated with vgw-1 attached to vpc-1"}}},
        {"three connections on one gateway",
         {"vgw-1"},
         {{"vgw-1", {"vpn-1", "vpn-2", "vpn-3"}}},
         {{INFO, "- Check VPN connection in vpc-1"},
          {WARNING, "  **Alert** vpn-1 associated with vgw-1 attached to vpc-1"},
          {WARNING, "  **Alert** vpn-2 associated with vgw-1 attached to vpc-1"},
          {WARNING, "  **Alert** vpn-3 associated with vgw-1 attached to vpc-1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        base::Dict gateways = base::Dict::array();
        for (const auto& id : c.gateways) gateways.push_back({{"VpnGatewayId", id}, {"State", "available"}});
        backend->on("DescribeVpnGateways").reply({{"VpnGateways", gateways}});
        // Grows by one DescribeVpnConnections per gateway, so two gateways expect three operations
        // in total.
        std::vector<std::string> expected{"DescribeVpnGateways"};
        for (const auto& id : c.gateways) {
            base::Dict connections = base::Dict::array();
            // a deleted connection still counts
            for (const auto& vpn : c.connections.at(id))
                connections.push_back({{"VpnConnectionId", vpn}, {"State", "deleted"}});
            // The filter ties each reply to its own gateway. That makes the order case meaningful:
            // vgw-2 is listed first, so its vpn-a must be logged before vpn-b, although the map
            // holds vgw-1 first.
            backend->on("DescribeVpnConnections")
                .where({{"Filters", filters({{"vpn-gateway-id", id}})}})
                .reply({{"VpnConnections", connections}});
            expected.push_back("DescribeVpnConnections");
        }
        auto vpc1 = vpc("vpc-1");
        DiscoveryKit::checkVpnConnection(*ec2, vpc1);
        EXPECT_EQ(lines(), c.log);
        EXPECT_EQ(backend->operations(), expected);
        EXPECT_EQ(backend->calls()[0].params,
                  (base::Dict{{"Filters", filters({{"attachment.vpc-id", "vpc-1"}})}}));
    }
}

// farEndKey selects the side that describes the other VPC: RequesterVpcInfo for peerings vpc-1
// accepted, AccepterVpcInfo for peerings it requested.
base::Dict peeringOf(const std::string& id, const std::string& code, const std::string& farEndKey,
                     base::Dict farEnd) {
    return {{"VpcPeeringConnectionId", id}, {"Status", {{"Code", code}}}, {farEndKey, std::move(farEnd)}};
}

// A VPC can stand on either side of a peering, so the check makes two lookups and reports the
// accepted ones before the requested ones.
TEST_F(DiscoveryKitTest, PeeringCheckAlertsLivePeeringsWithTheFarEndsCidrs) {
    const base::Dict far = {
        {"VpcId", "vpc-far"},
        {"OwnerId", "222"},
        {"CidrBlockSet", {{{"CidrBlock", "10.1.0.0/16"}}, {{"CidrBlock", "10.2.0.0/16"}}}}};
    // Has a single CidrBlock but no CidrBlockSet; the alert still prints [], which shows that only
    // the set is read.
    const base::Dict noBlocks = {{"VpcId", "vpc-x"}, {"OwnerId", "111"}, {"CidrBlock", "10.9.0.0/16"}};
    struct Case {
        std::string name;
        base::Dict accepted, requested;
        Lines log;
    };
    // The status comparison is exact: "deleted" is skipped, while "Deleted" with a capital and
    // "pending-acceptance" both raise an alert.
    const std::vector<Case> cases{
        {"no peering",
         base::Dict::array(),
         base::Dict::array(),
         {{INFO, "- Check vpc-1 for peerings"}, {INFO, "  No peering found"}}},
        {"deleted ones only",
         {peeringOf("pcx-1", "deleted", "RequesterVpcInfo", far)},
         {peeringOf("pcx-2", "deleted", "AccepterVpcInfo", far)},
         {{INFO, "- Check vpc-1 for peerings"}, {INFO, "  No peering found"}}},
        {"accepted first, any code but deleted counts, no block set is []",
         {peeringOf("pcx-1", "pending-acceptance", "RequesterVpcInfo", far)},
         {peeringOf("pcx-2", "Deleted", "AccepterVpcInfo", noBlocks)},
         {{INFO, "- Check vpc-1 for peerings"},
          {WARNING, "  **Alert** pcx-1 - vpc-far - 222 - ['10.1.0.0/16', '10.2.0.0/16']"},
          {WARNING, "  **Alert** pcx-2 - vpc-x - 111 - []"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        backend->on("DescribeVpcPeeringConnections")
            .where({{"Filters", filters({{"accepter-vpc-info.vpc-id", "vpc-1"}})}})
            .reply({{"VpcPeeringConnections", c.accepted}});
        backend->on("DescribeVpcPeeringConnections")
            .where({{"Filters", filters({{"requester-vpc-info.vpc-id", "vpc-1"}})}})
            .reply({{"VpcPeeringConnections", c.requested}});
        auto vpc1 = vpc("vpc-1");
        DiscoveryKit::checkVpcForPeerings(vpc1);
        EXPECT_EQ(lines(), c.log);
    }
}

// Both pages must end up in one log, in page order. The far end has no CidrBlockSet, hence the []
// in each line.
TEST_F(DiscoveryKitTest, PeeringCheckReadsEveryPage) {
    const base::Dict far = {{"VpcId", "vpc-far"}, {"OwnerId", "222"}};
    // Catch-all reply that covers the requester lookup with an empty list, so just the accepter
    // side delivers peerings here.
    backend->on("DescribeVpcPeeringConnections").reply({{"VpcPeeringConnections", base::Dict::array()}});
    // onCall(1) ties this page to the first accepter request; its NextToken "t" is what sends the
    // check on to a second one.
    backend->on("DescribeVpcPeeringConnections")
        .where({{"Filters", filters({{"accepter-vpc-info.vpc-id", "vpc-1"}})}})
        .onCall(1)
        .reply({{"VpcPeeringConnections", {peeringOf("pcx-1", "active", "RequesterVpcInfo", far)}},
                {"NextToken", "t"}});
    // The follow-up request has to repeat the original filter along with the token, otherwise
    // pcx-2 would be missing from the log.
    backend->on("DescribeVpcPeeringConnections")
        .where({{"Filters", filters({{"accepter-vpc-info.vpc-id", "vpc-1"}})}, {"NextToken", "t"}})
        .reply({{"VpcPeeringConnections", {peeringOf("pcx-2", "active", "RequesterVpcInfo", far)}}});
    auto vpc1 = vpc("vpc-1");
    DiscoveryKit::checkVpcForPeerings(vpc1);
    EXPECT_EQ(lines(), (Lines{{INFO, "- Check vpc-1 for peerings"},
                              {WARNING, "  **Alert** pcx-1 - vpc-far - 222 - []"},
                              {WARNING, "  **Alert** pcx-2 - vpc-far - 222 - []"}}));
}

// The id is derived from the state, so two running instances in one case share "i-running"; the
// expected lines therefore tell instances apart by their Name tag.
base::Dict instance(const std::string& state, base::Dict tags) {
    return {{"InstanceId", "i-" + state}, {"State", {{"Name", state}}}, {"Tags", std::move(tags)}};
}

base::Dict nameTag(const std::string& name) { return {{"Key", "Name"}, {"Value", name}}; }
// Carries the tag key that the check filters on in its request. Several instances below lack it
// and still count, because the check leaves that test to the service and does not repeat it on the
// reply.
const base::Dict kMark = {{"Key", "Norvalis-Created-Resource"}, {"Value", "true"}};

// Returns true at the first instance that is neither terminated nor shutting down, searching
// across all reservations. Stopped, stopping and pending instances count as live, since the
// gateway still exists.
TEST_F(DiscoveryKitTest, SpokeGwCheckFindsTheFirstLivePlatformInstance) {
    struct Case {
        std::string name;
        base::Dict reservations;
        bool migrated;
        Lines log;
    };
    const std::string step = "- Check if vpc-1 has been migrated";
    // Completed with the value of the Name tag, or with "with no Name tag". The key must match
    // exactly: a tag called "name" does not count.
    const std::string found = "  **Error** VPC vpc-1 already migrated, found an norvalis gateway ";
    const std::vector<Case> cases{
        {"none", base::Dict::array(), false, {{INFO, step}, {INFO, "  no spoke gateway found"}}},
        {"named gateway",
         {{{"Instances", {instance("running", {kMark, nameTag("gw-a")})}}}},
         true,
         {{INFO, step}, {ERROR, found + "gw-a"}}},
        {"no Name tag",
         {{{"Instances", {instance("stopped", {kMark, {{"Key", "name"}, {"Value", "x"}}})}}}},
         true,
         {{INFO, step}, {ERROR, found + "with no Name tag"}}},
        {"three instances: one line, the first",
         {{{"Instances",
            {instance("running", {nameTag("gw-1"), kMark}), instance("pending", {nameTag("gw-2")})}}},
          {{"Instances", {instance("running", {nameTag("gw-3")})}}}},
         true,
         {{INFO, step}, {ERROR, found + "gw-1"}}},
        {"a gateway removed a moment ago is gone",
         {{{"Instances",
            {instance("terminated", {nameTag("old-1")}), instance("shutting-down", {nameTag("old-2")})}}}},
         false,
         {{INFO, step}, {INFO, "  no spoke gateway found"}}},
        {"a removed gateway beside a live one",
         {{{"Instances", {instance("terminated", {nameTag("old")})}}},
          {{"Instances", {instance("stopping", {nameTag("gw-live")})}}}},
         true,
         {{INFO, step}, {ERROR, found + "gw-live"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        backend->on("DescribeInstances").reply({{"Reservations", c.reservations}});
        EXPECT_EQ(DiscoveryKit::discoverSpokeGw(*ec2, "vpc-1"), c.migrated);
        EXPECT_EQ(lines(), c.log);
        ASSERT_EQ(backend->calls().size(), 1u);
        // The request has no filter on the instance state, so leaving out removed gateways is up
        // to the check itself.
        EXPECT_EQ(backend->calls()[0].params,
                  (base::Dict{{"Filters",
                               filters({{"tag-key", "Norvalis-Created-Resource"}, {"vpc-id", "vpc-1"}})}}));
    }
}

// Builds the entries from the configuration alone: zone i is paired with subnet i and eip i. With
// two zones and one subnet, the second entry gets "" as its CIDR.
TEST_F(DiscoveryKitTest, SpokeListTakesOneEntryPerZone) {
    struct Case {
        std::string name;
        base::Dict zones, cidrs, eips;
        base::Dict spokes;
    };
    // A missing subnet yields an empty string but a missing eip yields null; keep the two apart
    // when adding cases.
    const auto spoke = [](const std::string& zone, base::Dict cidr, base::Dict eip) {
        return base::Dict{{"gw_zone", zone}, {"nrvs_gw_size", "t3.small"}, {"nrvs_cidr", cidr}, {"eip", eip}};
    };
    const std::vector<Case> cases{
        {"no zone", base::Dict::array(), nullptr, nullptr, base::Dict::array()},
        {"no subnets, no eips",
         {"us-east-1a", "us-east-1b"},
         nullptr,
         nullptr,
         {spoke("us-east-1a", "", nullptr), spoke("us-east-1b", "", nullptr)}},
        {"subnets and eips by position",
         {"us-east-1a", "us-east-1b"},
         {"10.9.0.0/28", "10.9.0.16/28"},
         {"eipalloc-1", "eipalloc-2"},
         {spoke("us-east-1a", "10.9.0.0/28", "eipalloc-1"),
          spoke("us-east-1b", "10.9.0.16/28", "eipalloc-2")}},
        {"short lists never read past their end",
         {"us-east-1a", "us-east-1b"},
         {"10.9.0.0/28"},
         base::Dict::array(),
         {spoke("us-east-1a", "10.9.0.0/28", nullptr), spoke("us-east-1b", "", nullptr)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        // Both forms of "nothing given" occur in the cases: null for either list, and an empty
        // array for eips.
        const base::Dict yaml = {{"gw_zones", c.zones},
                                 {"spoke_gw_size", "t3.small"},
                                 {"nrvs_subnets", c.cidrs},
                                 {"eips", c.eips}};
        EXPECT_EQ(DiscoveryKit::discoverSpoke(*ec2, "vpc-1", yaml), c.spokes);
        EXPECT_EQ(lines(), (Lines{{INFO, "- Generate spoke info"}}));
        // The client is passed in but must not be used to reach the cloud.
        EXPECT_TRUE(backend->calls().empty());
    }
}

// Neither check may swallow a ClientError or log a verdict after it, such as "no vpn connection
// found", which would read as a clean result.
TEST_F(DiscoveryKitTest, VpcChecksPassCloudErrorsOnKeepingTheirLines) {
    // The gateway lookup succeeds so that the failure strikes in the middle of the check, at the
    // lookup per gateway.
    backend->on("DescribeVpnGateways").reply({{"VpnGateways", {{{"VpnGatewayId", "vgw-1"}}}}});
    backend->on("DescribeVpnConnections").fail("RequestExpired");
    auto vpc1 = vpc("vpc-1");
    EXPECT_THROW(DiscoveryKit::checkVpnConnection(*ec2, vpc1), cloud::aws::ClientError);
    EXPECT_EQ(lines(), (Lines{{INFO, "- Check VPN connection in vpc-1"}}));

    // Clears the VPN lines and replies so the second half sees only its own log.
    startOver();
    backend->on("DescribeInstances").fail("UnauthorizedOperation", "no", 403);
    EXPECT_THROW(DiscoveryKit::discoverSpokeGw(*ec2, "vpc-1"), cloud::aws::ClientError);
    EXPECT_EQ(lines(), (Lines{{INFO, "- Check if vpc-1 has been migrated"}}));
}

}  // namespace
}  // namespace kelvo::testing
