// The VPC checks against the moto test cloud, where EC2's own filters decide what they see.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/yaml.hpp"
#include "cloud/aws/resources.hpp"
#include "kelvo/discoverykit.hpp"
#include "support/logcapture.hpp"
#include "support/moto/moto_server.hpp"
#include "support/world/world.hpp"

namespace kelvo {
namespace {

using base::log::ERROR;
using base::log::INFO;
using base::log::WARNING;
using Lines = std::vector<std::pair<int, std::string>>;

// spoke1 holds a gateway an earlier migration made and peers with spoke2; spoke2 holds an
// instance named like a gateway but without the platform mark.
const char* kWorld = R"(
accounts:
  main:
    regions:
      us-east-1:
        vpcs:
          spoke1:
            cidr: 10.1.0.0/16
            internetGateway: igw1
            subnets: {a: {cidr: 10.1.1.0/24, az: us-east-1a}}
            instances:
              gw: {subnet: a, tags: {Name: gw-a, Norvalis-Created-Resource: "yes"}}
              web: {subnet: a, tags: {Other: x}}
          spoke2:
            cidr: 10.2.0.0/16
            subnets: {b: {cidr: 10.2.1.0/24, az: us-east-1b}}
            instances:
              lookalike: {subnet: b, tags: {Name: gw-b}}
        vpnGateways: {vgw1: {asn: 64512, vpc: spoke1}}
        customerGateways: {cgw1: {ip: 198.51.100.7, asn: 65000}}
        vpnConnections: {vpn1: {customerGateway: cgw1, vpnGateway: vgw1, staticRoutesOnly: true}}
        peerings: {p1: {vpc: spoke1, peerVpc: spoke2, accept: true}}
)";

// Seeds the world above into the test cloud before each test and opens an EC2 client on its main
// account. GoogleTest builds a new fixture object per test, so the ids a test reads come from its
// own seeding.
class DiscoveryKitMotoTest : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        // The base set-up goes first, since seeding already works against the test cloud.
        MotoTest::SetUp();
        world_ = testsupport::world::seed(base::yaml::loadText(kWorld));
        ec2_ = std::make_unique<cloud::aws::Client>(world_.client("main", "ec2", "us-east-1"));
    }
    // Ids are not known until the world is seeded, so tests ask for them by the kind and name used
    // in kWorld.
    std::string id(const std::string& kind, const std::string& name) const {
        return world_.id("main", kind, name);
    }

    testsupport::world::World world_;
    // Held by pointer because the client can be made only once seeding has filled world_.
    std::unique_ptr<cloud::aws::Client> ec2_;
};

// Runs each check on both VPCs of one region. spoke1 has the internet gateway, the VPN and the
// marked instance and spoke2 has none of them, so a check that ignored the VPC would report them
// for spoke2 too.
TEST_F(DiscoveryKitMotoTest, VpcChecksSeeOnlyTheirOwnVpc) {
    const std::string spoke1 = id("vpc", "spoke1"), spoke2 = id("vpc", "spoke2");
    cloud::aws::resources::Ec2Resource ec2Resource(*ec2_);
    auto vpc1 = ec2Resource.vpc(spoke1), vpc2 = ec2Resource.vpc(spoke2);
    testsupport::LogCapture capture("kelvo.discoverykit");

    const auto igw = DiscoveryKit::checkVpcForIgw(*ec2_, vpc1);
    // igw is dereferenced below, so an empty result must stop the test.
    ASSERT_TRUE(igw.has_value());
    EXPECT_EQ(igw->igwId, id("internetGateway", "igw1"));
    // Tags come back as a map from name to value, not as EC2's list of Key and Value pairs.
    EXPECT_EQ(igw->tags, (base::Dict{{"Name", "igw1"}}));
    EXPECT_FALSE(DiscoveryKit::checkVpcForIgw(*ec2_, vpc2).has_value());

    // vpn1 names no VPC itself; the link runs through vgw1, which is attached to spoke1.
    DiscoveryKit::checkVpnConnection(*ec2_, vpc1);
    DiscoveryKit::checkVpnConnection(*ec2_, vpc2);

    // True means a gateway was found and the VPC counts as migrated, which the log treats as an
    // error.
    EXPECT_TRUE(DiscoveryKit::discoverSpokeGw(*ec2_, spoke1));
    EXPECT_FALSE(DiscoveryKit::discoverSpokeGw(*ec2_, spoke2));

    // One capture spans all six calls, so this list follows their order above; moving or adding a
    // call changes it.
    EXPECT_EQ(
        capture.lines(),
        (Lines{{INFO, "- Check " + spoke1 + " for IGW"},
               {INFO, "  " + spoke1 + " has " + igw->igwId},
               {INFO, "- Check " + spoke2 + " for IGW"},
               {WARNING, "  **Alert** " + spoke2 + " has no IGW"},
               {INFO, "- Check VPN connection in " + spoke1},
               {WARNING, "  **Alert** " + id("vpnConnection", "vpn1") + " associated with " +
                             id("vpnGateway", "vgw1") + " attached to " + spoke1},
               {INFO, "- Check VPN connection in " + spoke2},
               {INFO, "  no vpn connection found"},
               {INFO, "- Check if " + spoke1 + " has been migrated"},
               {ERROR, "  **Error** VPC " + spoke1 + " already migrated, found an norvalis gateway gw-a"},
               {INFO, "- Check if " + spoke2 + " has been migrated"},
               {INFO, "  no spoke gateway found"}}));
}

TEST_F(DiscoveryKitMotoTest, AGatewayJustTerminatedNoLongerMarksTheVpcMigrated) {
    // EC2 keeps listing a terminated instance for a while, so the check has to weigh its state as
    // well as its tags. The web instance still runs in spoke1 but lacks the mark.
    ec2_->call("TerminateInstances", {{"InstanceIds", {id("instance", "gw")}}});
    testsupport::LogCapture capture("kelvo.discoverykit");
    EXPECT_FALSE(DiscoveryKit::discoverSpokeGw(*ec2_, id("vpc", "spoke1")));
    EXPECT_EQ(capture.lines().back(), (std::pair<int, std::string>{INFO, "  no spoke gateway found"}));
}

// Looks for single lines instead of comparing the whole log, so their order and whatever else the
// region holds do not matter.
TEST_F(DiscoveryKitMotoTest, RegionInventoriesListWhatTheRegionHolds) {
    testsupport::LogCapture capture("kelvo.discoverykit");
    DiscoveryKit::discoverVgw(*ec2_);
    DiscoveryKit::discoverIgw(*ec2_);
    DiscoveryKit::discoverPeering(*ec2_);
    const Lines lines = capture.lines();
    const auto has = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), std::pair<int, std::string>{INFO, text}) != lines.end();
    };
    EXPECT_TRUE(has("  " + id("vpnGateway", "vgw1")));
    EXPECT_TRUE(has("  " + id("internetGateway", "igw1") + " in " + id("vpc", "spoke1")));
    // The requester comes first, then the accepter, each as account, region and VPC, followed by
    // the status, which is Active because the world accepts p1. 123456789012 is moto's default
    // account id.
    EXPECT_TRUE(has("  123456789012/us-east-1/" + id("vpc", "spoke1") + " 123456789012/us-east-1/" +
                    id("vpc", "spoke2") + " Active"));
}

}  // namespace
}  // namespace kelvo
