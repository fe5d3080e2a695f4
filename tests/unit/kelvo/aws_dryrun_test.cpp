// Dry run of every changing network operation: only read calls reach AWS, while the lines
// and the Terraform records are those of a live run.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aws_associations_fixture.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "kelvo/aws.hpp"
#include "support/logcapture.hpp"

namespace kelvo {
namespace {

using base::Dict;

// What one run leaves behind. Between a live and a dry run the lines and records have to be equal;
// the operations have to differ, and are judged by isRead instead.
struct Outcome {
    std::vector<std::pair<int, std::string>> lines;
    std::vector<std::string> records;
    std::vector<std::string> operations;
};

using Operation = std::function<void(cloud::aws::Client&, cloud::aws::resources::Vpc&)>;

// The replies are fixed: a deleted route is still listed afterwards. That makes the reads of both
// runs identical, so a difference in lines or records can come from the dry-run switch alone.
void script(fakes::aws::ScriptedBackend& backend) {
    backend.on("DescribeTransitGatewayVpcAttachments")
        .reply(Dict{{"TransitGatewayVpcAttachments",
                     {{{"TransitGatewayAttachmentId", "tgw-attach-1"}, {"TransitGatewayId", "tgw-1"}}}}});
    backend.on("DescribeTransitGatewayRouteTables")
        .reply(Dict{{"TransitGatewayRouteTables", {{{"TransitGatewayRouteTableId", "tgw-rtb-1"}}}}});
    backend.on("SearchTransitGatewayRoutes")
        .reply(Dict{{"Routes", {{{"DestinationCidrBlock", "10.1.0.0/16"}, {"Type", "static"}}}}});
    backend.on("GetTransitGatewayAttachmentPropagations")
        .reply(Dict{{"TransitGatewayAttachmentPropagations",
                     {{{"TransitGatewayRouteTableId", "tgw-rtb-1"}, {"State", "enabled"}}}}});
    backend.on("DescribeSubnets")
        .reply(Dict{{"Subnets", {{{"SubnetId", "subnet-a1"}, {"AvailabilityZone", "us-east-1a"}}}}});
    // The changing calls need an answer for the live run. In a dry run they must not be reached,
    // which the test checks from the recorded operations.
    for (const char* op :
         {"DeleteTransitGatewayRoute", "CreateTransitGatewayRoute",
          "DisableTransitGatewayRouteTablePropagation", "EnableTransitGatewayRouteTablePropagation",
          "ReplaceRouteTableAssociation", "AssociateRouteTable", "DisassociateRouteTable", "DeleteSubnet"})
        backend.on(op).reply(Dict::object());
}

// Each run gets its own account folder and backend, so the live run leaves nothing for the dry one
// to find. The switch is set after the reset, because the reset turns it off.
Outcome run(const Operation& operation, bool dryRun) {
    Aws::resetForTest();
    if (dryRun) Aws::setDryRun();
    testing::AccountFolder folder;
    folder.storeDiscovery(
        {{"subnetResourceNames", {{"vpc-1", {{"subnet-a1", "a1"}, {"subnet-i1", "i1"}}}}},
         {"mainRtbSubnetAzRecords",
          {{"vpc-1", Dict::array({testing::azRecord("subnet-a1", "us-east-1a", true),
                                  testing::azRecord("subnet-i1", "us-east-1a", false)})}}}});
    auto backend = std::make_shared<fakes::aws::ScriptedBackend>();
    script(*backend);
    cloud::aws::Client ec2("ec2", "us-east-1", {}, backend);
    auto vpc = cloud::aws::resources::Ec2Resource(ec2).vpc("vpc-1");
    // Capturing starts after the setup, so the lines are those of the operation alone.
    testsupport::LogCapture log("kelvo.aws");
    operation(ec2, vpc);
    Aws::resetForTest();
    return {log.lines(), folder.records(), backend->operations()};
}

// Goes by the start of the name, and what it does not recognise counts as a change:
// "DescribeSubnets" is a read, "DisassociateRouteTable" is not. A new kind of call therefore fails
// the dry-run check until it is added here.
bool isRead(const std::string& op) {
    return op.starts_with("Describe") || op.starts_with("Get") || op.starts_with("Search");
}

TEST(AwsDryRun, OnlyReadsReachAwsAndLinesAndRecordsAreThoseOfALiveRun) {
    const Dict yaml = {{"import_resources", true}};
    const Dict mainRtb = {{"id", "rtb-main"}, {"managed", "True"}};
    // rtbassoc-m has no SubnetId: it is the association that makes rtb-main the main table of the
    // VPC, not the link of a subnet.
    const Dict assocs = {
        {"rtb-1", Dict::array({{{"RouteTableAssociationId", "rtbassoc-1"}, {"SubnetId", "subnet-a1"}}})},
        {"rtb-main", Dict::array({{{"RouteTableAssociationId", "rtbassoc-m"}},
                                  {{"RouteTableAssociationId", "rtbassoc-i1"}, {"SubnetId", "subnet-i1"}}})}};
    struct Case {
        const char* name;
        Operation operation;
    };
    const std::vector<Case> cases = {
        {"whole-table switch",
         [&](auto& ec2, auto&) {
             Aws::updateSubnetAssociation(false, ec2, "us-east-1", "spoke_us_east_1", "vpc-1",
                                          {{"rtb-1", "rtb-c1"}, {"rtb-main", "rtb-mc"}}, assocs, yaml);
         }},
        {"zone switch",
         [&](auto& ec2, auto& vpc) {
             // A key may carry a zone letter after an underscore: "rtb-1_A" covers the subnets of
             // rtb-1 in us-east-1a. "rtb-main" without a letter is the table as a whole.
             Aws::updateSubnetAssociationWithAz(false, ec2, "us-east-1", "spoke_us_east_1", vpc,
                                                {{"rtb-1_A", "rtb-c1a"}, {"rtb-main", "rtb-mc"}}, assocs,
                                                yaml, mainRtb);
         }},
        {"implicit switch",
         [&](auto& ec2, auto& vpc) {
             Aws::updateImplicitSubnetAssociation(false, ec2, "us-east-1", "spoke_us_east_1", vpc,
                                                  {{"rtb-main_A", "rtb-mca"}}, yaml, mainRtb);
         }},
        {"zone revert",
         [&](auto& ec2, auto& vpc) {
             Aws::revertSubnetAssociationWithAz(ec2, vpc, {{"rtb-main", "rtb-old"}}, assocs);
         }},
        {"group association",
         [](auto& ec2, auto&) {
             res::RoutingTableAzGroup group("us-east-1a:rtb-1");
             group.addSubnet("subnet-a1");
             Aws::updateMainRtbAssociation(ec2, "rtb-c1", group);
         }},
        {"static routes",
         [](auto& ec2, auto&) {
             Dict map = Dict::object();
             Aws::mgmtTgwAttachmentStaticRoute(false, map, "k", ec2, "vpc-1", std::nullopt);
             // The restore gets a record written by hand because a dry removal leaves its map
             // empty. Passing on that map would give the dry run nothing to restore, and its lines
             // would differ from the live ones. The key joins the caller's key, the attachment and
             // the route table.
             Dict recorded = {{"k-tgw-attach-1-tgw-rtb-1", {"10.1.0.0/16"}}};
             Aws::mgmtTgwAttachmentStaticRoute(true, recorded, "k", ec2, "vpc-1", std::nullopt);
         }},
        {"propagations",
         [](auto& ec2, auto& vpc) {
             // Here one map serves both calls, since disabled propagations are recorded in a dry
             // run too.
             Dict map = Dict::object();
             Aws::mgmtTgwAttachementPropagatedRoute(false, map, "k", ec2, vpc, std::nullopt);
             Aws::mgmtTgwAttachementPropagatedRoute(true, map, "k", ec2, vpc, std::nullopt);
         }},
        {"subnet deletion", [](auto& ec2, auto&) { Aws::deleteSubnet(ec2, "subnet-a1"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome live = run(c.operation, false);
        const Outcome dry = run(c.operation, true);
        // Guards against an empty proof: if the live run changed nothing either, the dry run's
        // lack of changes would show nothing.
        EXPECT_TRUE(std::any_of(live.operations.begin(), live.operations.end(),
                                [](auto& op) { return !isRead(op); }));
        for (const auto& op : dry.operations) EXPECT_TRUE(isRead(op)) << op;
        // Two empty logs would also be equal, so the comparison below needs at least one line to
        // mean anything.
        EXPECT_FALSE(dry.lines.empty());
        EXPECT_EQ(dry.lines, live.lines);
        EXPECT_EQ(dry.records, live.records);
    }
}

}  // namespace
}  // namespace kelvo
