// The test cloud's proxy in front of moto: transit-gateway route searches and subnet deletions
// as AWS answers them.
#include "support/moto/aws_like_proxy.hpp"

#include <set>

#include <gtest/gtest.h>

#include "cloud/aws/client.hpp"
#include "support/env.hpp"
#include "support/moto/moto_server.hpp"
#include "support/world/world.hpp"

namespace testsupport::moto {
namespace {

using base::Dict;
using Routes = std::set<std::pair<std::string, std::string>>;  // (destination, attachment)

// Runs the cloud client against a proxy placed in front of a moto server and checks the route
// searches and subnet deletions seen through it. SetUp sets the endpoint variable to the proxy's
// URL before it seeds the world and before a test makes a client. The tests turn seeded names into
// generated ids with id(), change the world through the client and read it back, comparing sets so
// that the order of a reply does not matter.
class AwsLikeProxyTest : public MotoTest {
protected:
    void SetUp() override {
        MotoTest::SetUp();
        env_.set("AWS_ENDPOINT_URL", proxy_.url());
        world_ = world::seed(base::Dict::parse(R"({"accounts": {"main": {"regions": {"us-east-1": {
            "vpcs": {"a": {"cidr": "10.1.0.0/16", "subnets": {"a1": {"cidr": "10.1.1.0/24"}, "a2": {"cidr": "10.1.2.0/24"}},
                           "routeTables": {"rt-a": {"subnets": ["a1", "a2"]}}},
                     "b": {"cidr": "10.2.0.0/16", "subnets": {"b1": {"cidr": "10.2.1.0/24"}}}},
            "transitGateways": {"hub": {
                "attachments": {"att-a": {"vpc": "a", "subnets": ["a1"]}, "att-b": {"vpc": "b", "subnets": ["b1"]}},
                "routeTables": {"rt": {"routes": [
                    {"destination": "10.9.0.0/16", "attachment": "att-a"},
                    {"destination": "10.8.0.0/16", "attachment": "att-a"},
                    {"destination": "10.7.0.0/16", "attachment": "att-b"},
                    {"destination": "10.6.0.0/16", "blackhole": true}]}}}}}}}}})"));
    }

    std::string id(const char* kind, const char* name) const { return world_.id("main", kind, name); }

    // Asks for static routes and narrows them to one attachment when an id is given; nullopt
    // leaves the second filter out. Each route is reduced to its destination and the id of its
    // first attachment.
    Routes search(const std::optional<std::string>& attachment) const {
        Dict filters = Dict::array({{{"Name", "type"}, {"Values", {"static"}}}});
        if (attachment)
            filters.push_back({{"Name", "attachment.transit-gateway-attachment-id"}, {"Values", {*attachment}}});
        const Dict reply = cloud::aws::Client("ec2", "us-east-1")
                               .call("SearchTransitGatewayRoutes",
                                     {{"TransitGatewayRouteTableId", id("transitGatewayRouteTable", "rt")},
                                      {"Filters", filters}});
        Routes found;
        for (const Dict& route : reply["Routes"]) {
            const Dict targets = base::get(route, "TransitGatewayAttachments", Dict::array());
            found.emplace(route["DestinationCidrBlock"], targets.empty() ? "" : targets[0]["TransitGatewayAttachmentId"]);
        }
        return found;
    }

    // Members are destroyed in reverse order, so the proxy outlives env_, which was given its URL.
    AwsLikeProxy proxy_{moto().endpoint()};
    ScopedEnv env_;
    world::World world_;
};

TEST_F(AwsLikeProxyTest, SearchesRoutesByTheirAttachment) {
    const std::string a = id("transitGatewayAttachment", "att-a");
    const std::string b = id("transitGatewayAttachment", "att-b");
    EXPECT_EQ(search(std::nullopt), (Routes{{"10.9.0.0/16", a}, {"10.8.0.0/16", a}, {"10.7.0.0/16", b}, {"10.6.0.0/16", ""}}));
    EXPECT_EQ(search(a), (Routes{{"10.9.0.0/16", a}, {"10.8.0.0/16", a}}));
    EXPECT_EQ(search(b), (Routes{{"10.7.0.0/16", b}}));
    // An attachment id that no route uses gives an empty set, not an error.
    EXPECT_EQ(search("tgw-attach-0000000000000dead"), Routes{});

    cloud::aws::Client("ec2", "us-east-1")
        .call("DeleteTransitGatewayRoute",
              {{"TransitGatewayRouteTableId", id("transitGatewayRouteTable", "rt")}, {"DestinationCidrBlock", "10.9.0.0/16"}});
    EXPECT_EQ(search(a), (Routes{{"10.8.0.0/16", a}}));
}

// A subnet AWS deleted is in no route table's associations any more: a table that named it
// would send every later reader to a subnet no call can describe.
TEST_F(AwsLikeProxyTest, ADeletedSubnetLeavesItsRouteTable) {
    cloud::aws::Client ec2("ec2", "us-east-1");
    // rt-a was seeded with a1 and a2, so a2 must be what remains.
    ec2.call("DeleteSubnet", {{"SubnetId", id("subnet", "a1")}});
    std::set<std::string> associated;
    const Dict tables = ec2.call("DescribeRouteTables", {{"RouteTableIds", Dict::array({id("routeTable", "rt-a")})}});
    // An association without a SubnetId would add "" to the set and fail the comparison too.
    for (const Dict& association : tables["RouteTables"][0]["Associations"])
        associated.insert(base::get(association, "SubnetId", "").get<std::string>());
    EXPECT_EQ(associated, std::set<std::string>{id("subnet", "a2")});
}

}  // namespace
}  // namespace testsupport::moto
