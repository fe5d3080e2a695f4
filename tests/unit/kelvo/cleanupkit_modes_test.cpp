// The modes of the clean-up library: every operation on one small scripted VPC, in a normal
// run, in dry run, in report-only mode and with both modes set.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cleanupkit_fixture.hpp"
#include "fakes/aws/scripted_backend.hpp"

namespace kelvo::cleanup_testing {
namespace {

using base::Dict;

// vpc-1 (primary 10.0.0.0/16, secondary 10.1.0.0/16) with a copy of rtb-old tagged Org_RT,
// an attachment to tgw-1, a NAT gateway, and an internal load balancer with one listener and
// one target group.
void scriptSmallVpc(fakes::aws::ScriptedBackend& b) {
    // Only rtb-copy carries Org_RT. Its value org_rtb-old without the org_ prefix gives the key
    // rtb-old, so the lookup yields the single entry rtb-old to rtb-copy. The ids and names
    // scripted here recur in the expected texts of operations(), so change both together.
    b.on("DescribeRouteTables")
        .reply(Dict::parse(R"({"RouteTables": [
            {"RouteTableId": "rtb-old", "VpcId": "vpc-1", "Tags": []},
            {"RouteTableId": "rtb-copy", "VpcId": "vpc-1",
             "Tags": [{"Key": "Org_RT", "Value": "org_rtb-old"}]}]})"));
    b.on("DescribeTransitGatewayVpcAttachments")
        .reply(Dict::parse(R"({"TransitGatewayVpcAttachments": [
            {"TransitGatewayAttachmentId": "tgw-attach-1", "TransitGatewayId": "tgw-1", "VpcId": "vpc-1",
             "State": "available", "SubnetIds": ["subnet-a", "subnet-b"]}]})"));
    b.on("DescribeNatGateways")
        .reply(Dict::parse(R"({"NatGateways": [
            {"NatGatewayId": "nat-1", "VpcId": "vpc-1", "SubnetId": "subnet-n", "State": "available"}]})"));
    b.on("DescribeVpcs")
        .reply(Dict::parse(R"({"Vpcs": [{"VpcId": "vpc-1", "CidrBlock": "10.0.0.0/16",
            "CidrBlockAssociationSet": [
              {"AssociationId": "assoc-1", "CidrBlock": "10.0.0.0/16", "CidrBlockState": {"State": "associated"}},
              {"AssociationId": "assoc-2", "CidrBlock": "10.1.0.0/16",
               "CidrBlockState": {"State": "associated"}}]}]})"));
    b.on("DescribeLoadBalancers")
        .reply(Dict::parse(R"({"LoadBalancers": [
            {"LoadBalancerArn": "arn:lb-int", "LoadBalancerName": "lb-int", "VpcId": "vpc-1",
             "Scheme": "internal", "Type": "application"}]})"));
    b.on("DescribeListeners")
        .reply(Dict::parse(R"({"Listeners": [{"ListenerArn": "arn:listener-1", "LoadBalancerArn": "arn:lb-int"}]})"));
    b.on("DescribeTargetGroups")
        .reply(Dict::parse(
            R"({"TargetGroups": [{"TargetGroupArn": "arn:tg-web", "TargetGroupName": "tg-web", "VpcId": "vpc-1"}]})"));
    // An empty object is enough for a deletion to count as done. The replies are fixed, so a
    // deletion changes nothing in the Describe answers and one script serves all modes of all
    // operations.
    for (const char* op : {"DeleteRouteTable", "DeleteTransitGatewayVpcAttachment", "DeleteSubnet",
                           "DeleteNatGateway", "DisassociateVpcCidrBlock", "DeleteLoadBalancer", "DeleteListener",
                           "DeleteTargetGroup"})
        b.on(op).reply(Dict::object());
}

// What an operation may work on. The clients and the VPC are references into the running test, so
// a Ctx must not outlive it.
struct Ctx {
    cloud::aws::Client& ec2;
    cloud::aws::Client& elbv2;
    cloud::aws::resources::Vpc& vpc;
    std::string url;
};

// One row of the table, run once per mode. The entries of changes follow the format of changesIn:
// the operation, a space, then the first text parameter, as in "DeleteSubnet subnet-a".
struct Op {
    const char* name;
    std::function<void(Ctx&)> run;
    Texts lines;    // the library's lines: the same in every mode
    Texts records;  // resource-log lines of a normal run and of report-only mode
    Texts changes;  // changing calls of a normal run, AWS and controller
};

// Handed to both deletions that take such a list, the attachment's and the NAT gateways'. The moto
// tests pass each of them a list with its own entry alone.
const Dict kAll = Dict::array({"TGW_ATTACHMENT", "NAT"});

// The table is built once and kept for the whole run. That works because the lambdas capture
// nothing and reach clients, VPC and controller address through the Ctx of the test that calls
// them.
const std::vector<Op>& operations() {
    static const std::vector<Op> ops = {
        {"lookupOrgRoutingTable",
         [](Ctx& c) {
             // The lookup adds to the map it is given, so each run starts from an empty one. Its
             // result is checked here because a row has no field for it, and its three lists are
             // empty because it neither logs, records nor changes anything.
             Dict map = Dict::object();
             CleanUp::lookupOrgRoutingTable(c.vpc, map);
             EXPECT_EQ(map, (Dict{{"rtb-old", "rtb-copy"}}));
         },
         {},
         {},
         {}},
        {"deleteRoutingTable", [](Ctx& c) { CleanUp::deleteRoutingTable(c.ec2, "rtb-old"); },
         {"  Delete route table rtb-old"},
         {"  deleted rt: rtb-old"},
         {"DeleteRouteTable rtb-old"}},
        {"deleteVpcAttachement",
         [](Ctx& c) { CleanUp::deleteVpcAttachement(c.ec2, c.vpc, std::string("tgw-1"), kAll); },
         {"- Delete TGW attachment", "  Delete Transit Gateway Attachment tgw-attach-1"},
         {"  deleted TGW attachment: tgw-attach-1"},
         {"DeleteTransitGatewayVpcAttachment tgw-attach-1"}},
        {"deleteSubnet", [](Ctx& c) { CleanUp::deleteSubnet(c.ec2, {"subnet-a", "subnet-b"}); },
         {"- Delete subnets associated with TGW", "  Delete subnet subnet-a", "  Delete subnet subnet-b"},
         {"  deleted subnet: subnet-a", "  deleted subnet: subnet-b"},
         {"DeleteSubnet subnet-a", "DeleteSubnet subnet-b"}},
        {"deleteNatGw", [](Ctx& c) { CleanUp::deleteNatGw(c.ec2, c.vpc, kAll); },
         {"- Delete NAT gateway", "  Delete nat-1 in vpc-1/subnet-n"},
         {"  deleted NAT: nat-1"},
         {"DeleteNatGateway nat-1"}},
        {"deleteInternalLb", [](Ctx& c) { CleanUp::deleteInternalLb(c.elbv2, c.vpc); },
         {"- Delete internal LB", "  Delete listener arn:listener-1 for LB lb-int",
          "  Delete target group tg-web for LB lb-int", "  Delete application LB lb-int in vpc-1"},
         {"  deleted listener: arn:listener-1", "  deleted target group: arn:tg-web", "  deleted LB: lb-int"},
         {"DeleteListener arn:listener-1", "DeleteTargetGroup arn:tg-web", "DeleteLoadBalancer arn:lb-int"}},
        {"deleteElbListeners", [](Ctx& c) { CleanUp::deleteElbListeners(c.elbv2, "lb-int", "arn:lb-int"); },
         {"  Delete listener arn:listener-1 for LB lb-int"},
         {"  deleted listener: arn:listener-1"},
         {"DeleteListener arn:listener-1"}},
        {"deleteTargetGroup",
         [](Ctx& c) {
             // The groups are passed in, in the shape of a DescribeTargetGroups answer, so this
             // row doesn't depend on the scripted one. The ARN ends up in the call and the name in
             // the log line.
             CleanUp::deleteTargetGroup(
                 c.elbv2, "lb-int",
                 Dict::parse(R"({"TargetGroups": [{"TargetGroupArn": "arn:tg-web", "TargetGroupName": "tg-web"}]})"));
         },
         {"  Delete target group tg-web for LB lb-int"},
         {"  deleted target group: arn:tg-web"},
         {"DeleteTargetGroup arn:tg-web"}},
        {"deleteVpcCidr",
         [](Ctx& c) { CleanUp::deleteVpcCidr(c.ec2, c.vpc, Dict::array({"10.1.0.0/16"}), c.url, kCid, kSpoke); },
         {"- Delete CIDR 10.1.0.0/16 associated with VPC", "- Refresh spoke spoke-1 CIDRs"},
         {"  deleted VPC cidr: 10.1.0.0/16"},
         {"DisassociateVpcCidrBlock assoc-2", "update_encrypted_spoke_vpc_cidrs spoke-1"}},
    };
    return ops;
}

// Members are built in the order they are declared: scoped takes backend and vpc is made from ec2,
// so neither pair may be swapped.
class CleanUpModes : public CleanUpFixture<::testing::Test> {
protected:
    // The changing calls to AWS, then the controller's.
    Texts changes() const {
        // The two sources are joined, not merged by time. An AWS call made after a spoke refresh
        // would still be listed before it, so the order between the two isn't checked.
        Texts out = changesIn(*backend);
        for (const auto& spoke : refreshedSpokes()) out.push_back("update_encrypted_spoke_vpc_cidrs " + spoke);
        return out;
    }

    std::shared_ptr<fakes::aws::ScriptedBackend> backend = std::make_shared<fakes::aws::ScriptedBackend>();
    fakes::aws::ScopedBackend scoped{backend};
    cloud::aws::Client ec2{"ec2", "us-east-1"};
    cloud::aws::Client elbv2{"elbv2", "us-east-1"};
    cloud::aws::resources::Vpc vpc = cloud::aws::resources::Ec2Resource(ec2).vpc("vpc-1");
};

// Dry run logs what would go and changes and records nothing; report-only records without a
// change (the spoke refresh included); with both, dry run governs.
TEST_F(CleanUpModes, EveryOperationInEveryMode) {
    // Scripted once for all 36 cases, nine operations in four modes. Between cases the recorded
    // calls are cleared, while the replies must stay.
    scriptSmallVpc(*backend);
    Ctx ctx{ec2, elbv2, vpc, apiUrl()};
    for (const auto& op : operations()) {
        for (Mode mode : {Mode::Normal, Mode::DryRun, Mode::ReportOnly, Mode::Both}) {
            SCOPED_TRACE(std::string(op.name) + ", " + nameOf(mode));
            // The modes are global to the library and setMode only switches them on, so they are
            // reset before each case. The reset has to come before setMode, or it would undo the
            // mode under test.
            resetModes();
            // Without clearing the calls and restarting the controller, changes() would still hold
            // those of the cases before, and the dry run would seem to have made the normal run's
            // changes.
            backend->clearCalls();
            restartController();
            setMode(mode);
            op.run(ctx);
            // With both modes set the case counts as dry: no records are expected, although
            // report-only alone would write them.
            const bool dry = mode == Mode::DryRun || mode == Mode::Both;
            EXPECT_EQ(texts(), op.lines);
            // Equal to the check above only if each line is at info level, so a warning or error
            // can't hide among the expected texts.
            EXPECT_EQ(textsAt(kInfo), op.lines);
            EXPECT_EQ(records(), dry ? Texts{} : op.records);
            // Report-only writes the same records as a normal run, so this check is what tells the
            // two apart.
            EXPECT_EQ(changes(), mode == Mode::Normal ? op.changes : Texts{});
        }
    }
}

}  // namespace
}  // namespace kelvo::cleanup_testing
