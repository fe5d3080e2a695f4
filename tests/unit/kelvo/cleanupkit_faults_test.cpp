// The clean-up library on a scripted cloud: single refused calls, keyword guards, answers
// moto does not give (blocks in passing states, load balancers of odd shapes).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "cleanupkit_fixture.hpp"
#include "fakes/aws/scripted_backend.hpp"

namespace kelvo::cleanup_testing {
namespace {

using base::Dict;
using cloud::aws::ClientError;

// Each test runs on a new fixture object, so scripted replies and recorded calls never pass from
// one test to the next. Inside a test the one backend is shared: the loops that go through several
// cases call resetModes and clearCalls at the top of each round, otherwise the lines and calls of
// an earlier case would count in the next.
class CleanUpFaults : public CleanUpFixture<::testing::Test> {
protected:
    // Lists the deleting and disassociating requests as operation plus id, in the order sent. A
    // refused request is listed too, so this shows what was attempted, while records() shows what
    // succeeded. Describe calls do not appear in it.
    Texts changes() const { return changesIn(*backend); }

    // The order of these members matters: C++ initialises them as declared, scoped needs backend,
    // and vpc is built from ec2. Moving a member above one it uses would hand it an object that is
    // not yet constructed.
    std::shared_ptr<fakes::aws::ScriptedBackend> backend = std::make_shared<fakes::aws::ScriptedBackend>();
    fakes::aws::ScopedBackend scoped{backend};
    cloud::aws::Client ec2{"ec2", "us-east-1"};
    cloud::aws::Client elbv2{"elbv2", "us-east-1"};
    cloud::aws::resources::Vpc vpc = cloud::aws::resources::Ec2Resource(ec2).vpc("vpc-1");
};

// --- route tables ---

TEST_F(CleanUpFaults, ARefusedRouteTableDeletionIsAnErrorLineAndTheNextTableFollows) {
    backend->on("DeleteRouteTable").reply(Dict::object());
    // This narrower rule comes on top of the general reply above. A call for rtb-1 matches it and
    // fails, while rtb-2 falls through to the empty success.
    backend->on("DeleteRouteTable")
        .where({{"RouteTableId", "rtb-1"}})
        .fail("DependencyViolation", "The routeTable 'rtb-1' has dependencies and cannot be deleted.");
    // The refusal must not leave this call as an exception, or the test would stop before rtb-2.
    CleanUp::deleteRoutingTable(ec2, "rtb-1");
    CleanUp::deleteRoutingTable(ec2, "rtb-2");
    EXPECT_EQ(lines(), (Lines{{kInfo, "  Delete route table rtb-1"},
                              {kError,
                               "  **Error** An error occurred (DependencyViolation) when calling the "
                               "DeleteRouteTable operation: The routeTable 'rtb-1' has dependencies and cannot "
                               "be deleted."},
                              {kInfo, "  Delete route table rtb-2"}}));
    // The resource log names only what is gone.
    EXPECT_EQ(records(), (Texts{"  deleted rt: rtb-2"}));
    // Both requests went out, although the resource log above holds one entry.
    EXPECT_EQ(changes(), (Texts{"DeleteRouteTable rtb-1", "DeleteRouteTable rtb-2"}));
}

// --- keyword guards ---

TEST_F(CleanUpFaults, AttachmentsAndNatGatewaysWaitForTheirExactKeyword) {
    // Both listings are empty, so a function that gets past its guard sends one describe call,
    // writes its heading and a "found none" line, and stops there.
    backend->on("DescribeTransitGatewayVpcAttachments").reply(Dict{{"TransitGatewayVpcAttachments", Dict::array()}});
    backend->on("DescribeNatGateways").reply(Dict{{"NatGateways", Dict::array()}});
    struct Case {
        Dict cResources;
        bool attachments, nat;
    };
    // The third list holds near misses: a lower-case keyword, a mixed-case one and an unrelated
    // one, and none of them may open a guard. The last list shows that a further keyword beside
    // NAT does no harm.
    for (const auto& c : std::vector<Case>{
             {nullptr, false, false},
             {Dict::array(), false, false},
             {Dict::array({"tgw_attachment", "Nat", "VGW"}), false, false},
             {Dict::array({"TGW_ATTACHMENT"}), true, false},
             {Dict::array({"NAT", "INTERNAL_LB"}), false, true},
         }) {
        SCOPED_TRACE(c.cResources.dump());
        resetModes();
        backend->clearCalls();
        CleanUp::deleteVpcAttachement(ec2, vpc, std::string("tgw-1"), c.cResources);
        CleanUp::deleteNatGw(ec2, vpc, c.cResources);
        Texts expected;
        // These two lines assign and do not append, and the call count below is 0 or 1. That works
        // because no case opens both guards; a case with both flags set would need the texts
        // joined and a count of 2.
        if (c.attachments) expected = {"- Delete TGW attachment", "  No TGW Attachment found"};
        if (c.nat) expected = {"- Delete NAT gateway", "  no NAT Gateway found"};
        EXPECT_EQ(texts(), expected);
        // A closed guard must stop the function before it asks the cloud anything, so even the
        // describe call has to be missing.
        EXPECT_EQ(backend->calls().size(), expected.empty() ? 0u : 1u);
    }
}

// --- attachments ---

const Dict kTwoAttachments = Dict::parse(R"({"TransitGatewayVpcAttachments": [
    {"TransitGatewayAttachmentId": "tgw-attach-1", "TransitGatewayId": "tgw-1", "VpcId": "vpc-1", "State": "available"},
    {"TransitGatewayAttachmentId": "tgw-attach-9", "TransitGatewayId": "tgw-9", "VpcId": "vpc-1", "State": "available"},
    {"TransitGatewayAttachmentId": "tgw-attach-2", "TransitGatewayId": "tgw-1", "VpcId": "vpc-1", "State": "available"}]})");
const Dict kTgwKeyword = Dict::array({"TGW_ATTACHMENT"});

// The caller learns of it: the attachment's subnets must wait with it.
TEST_F(CleanUpFaults, ARefusedAttachmentDeletionIsAnErrorLineAndTheNextAttachmentFollows) {
    // The reply holds three attachments: two on tgw-1 and, between them, tgw-attach-9 on tgw-9.
    // The reply carries the foreign one whatever the request filters on, so its absence from the
    // expected lines shows that the gateway id is also checked on the answer.
    backend->on("DescribeTransitGatewayVpcAttachments").reply(kTwoAttachments);
    backend->on("DeleteTransitGatewayVpcAttachment").reply(Dict::object());
    // Calls are counted from 1, so the refusal hits tgw-attach-1 and the second deletion gets the
    // general reply.
    backend->on("DeleteTransitGatewayVpcAttachment").onCall(1).fail("IncorrectState", "not available");
    // One refusal is enough for false, even though tgw-attach-2 was deleted afterwards.
    EXPECT_FALSE(CleanUp::deleteVpcAttachement(ec2, vpc, std::string("tgw-1"), kTgwKeyword));
    EXPECT_EQ(lines(), (Lines{{kInfo, "- Delete TGW attachment"},
                              {kInfo, "  Delete Transit Gateway Attachment tgw-attach-1"},
                              {kError,
                               "  **Error** An error occurred (IncorrectState) when calling the "
                               "DeleteTransitGatewayVpcAttachment operation: not available"},
                              {kInfo, "  Delete Transit Gateway Attachment tgw-attach-2"}}));
    EXPECT_EQ(records(), (Texts{"  deleted TGW attachment: tgw-attach-2"}));
    EXPECT_EQ(changes(), (Texts{"DeleteTransitGatewayVpcAttachment tgw-attach-1",
                                "DeleteTransitGatewayVpcAttachment tgw-attach-2"}));
    // Two describes are expected: the listing at the start, then a lookup of the refused
    // attachment by id. The accepted deletion of tgw-attach-2 causes no lookup. The size is
    // asserted because the lines below index into the result.
    const auto describe = backend->callsTo("DescribeTransitGatewayVpcAttachments");
    ASSERT_EQ(describe.size(), 2u);
    EXPECT_EQ(describe[0].params["Filters"], Dict::parse(R"([{"Name": "vpc-id", "Values": ["vpc-1"]},
        {"Name": "state", "Values": ["available"]}, {"Name": "transit-gateway-id", "Values": ["tgw-1"]}])"));
    // The refused one read back: still available.
    EXPECT_EQ(describe[1].params["TransitGatewayAttachmentIds"], Dict::array({"tgw-attach-1"}));
}

// A refusal of an attachment AWS holds as leaving or gone (the repeat of a deletion whose answer
// came late, say) leaves nothing to do.
TEST_F(CleanUpFaults, ARefusedDeletionOfAnAttachmentOnItsWayOutCountsAsDone) {
    for (const char* state : {"deleting", "deleted", ""}) {
        SCOPED_TRACE(state);
        resetModes();
        backend->clearCalls();
        backend->on("DescribeTransitGatewayVpcAttachments").reply(kTwoAttachments);
        // The listing carries no attachment ids and so gets the general reply; the lookup after
        // the refusal names tgw-attach-1 and matches this rule. The rule is held by reference
        // because the branches below still have to give it an answer.
        auto& readBack = backend->on("DescribeTransitGatewayVpcAttachments")
                             .where({{"TransitGatewayAttachmentIds", Dict::array({"tgw-attach-1"})}});
        if (*state) {
            readBack.reply(Dict{{"TransitGatewayVpcAttachments",
                                 {{{"TransitGatewayAttachmentId", "tgw-attach-1"}, {"State", state}}}}});
        } else {
            // A lookup that fails with NotFound must count the same as a returned state of
            // deleting or deleted, and its error must not reach the caller.
            readBack.fail("InvalidTransitGatewayAttachmentID.NotFound", "gone");
        }
        backend->on("DeleteTransitGatewayVpcAttachment").reply(Dict::object());
        backend->on("DeleteTransitGatewayVpcAttachment").where({{"TransitGatewayAttachmentId", "tgw-attach-1"}})
            .fail("IncorrectState", "not available");
        // The result is true although a deletion was refused, in contrast to the test above, where
        // the lookup still says available.
        EXPECT_TRUE(CleanUp::deleteVpcAttachement(ec2, vpc, std::string("tgw-1"), kTgwKeyword));
        // The refusal leaves no error line here. An info line takes its place, with the same
        // wording for an attachment that is still deleting, and the walk goes on to tgw-attach-2.
        EXPECT_EQ(lines(), (Lines{{kInfo, "- Delete TGW attachment"},
                                  {kInfo, "  Delete Transit Gateway Attachment tgw-attach-1"},
                                  {kInfo, "  tgw-attach-1 is already deleted"},
                                  {kInfo, "  Delete Transit Gateway Attachment tgw-attach-2"}}));
    }
}

// Without the region's transit gateway no attachment is the migration's: none goes.
TEST_F(CleanUpFaults, WithoutATransitGatewayNoAttachmentIsDeleted) {
    backend->on("DescribeTransitGatewayVpcAttachments").reply(kTwoAttachments);
    CleanUp::deleteVpcAttachement(ec2, vpc, std::nullopt, kTgwKeyword);
    EXPECT_EQ(texts(), (Texts{"- Delete TGW attachment"}));
    EXPECT_TRUE(records().empty());
    ASSERT_EQ(backend->calls().size(), 1u);
    // The listing is still requested, with the VPC and state filters but without the transit
    // gateway one, which makes two filters where the earlier test has three. Nothing from its
    // answer is deleted.
    EXPECT_EQ(backend->calls()[0].params["Filters"].size(), 2u);
}

// --- NAT gateways ---

TEST_F(CleanUpFaults, ARefusedNatDeletionReachesTheCallerAndLaterGatewaysWait) {
    // The three states take different paths: nat-0 is already deleting and is just reported, nat-1
    // is the first to be deleted, and nat-2 stands behind it to show that the walk has ended.
    backend->on("DescribeNatGateways").reply(Dict::parse(R"({"NatGateways": [
        {"NatGatewayId": "nat-0", "VpcId": "vpc-1", "SubnetId": "subnet-0", "State": "deleting"},
        {"NatGatewayId": "nat-1", "VpcId": "vpc-1", "SubnetId": "subnet-1", "State": "available"},
        {"NatGatewayId": "nat-2", "VpcId": "vpc-1", "SubnetId": "subnet-2", "State": "pending"}]})"));
    backend->on("DeleteNatGateway").fail("InvalidNatGatewayID.NotFound", "no such gateway");
    // Unlike route tables and attachments, a refused NAT deletion is thrown to the caller, even
    // when the code says that the gateway does not exist.
    EXPECT_THROW(CleanUp::deleteNatGw(ec2, vpc, Dict::array({"NAT"})), ClientError);
    EXPECT_EQ(texts(), (Texts{"- Delete NAT gateway", "  Found nat-0 deleting in vpc-1/subnet-0",
                              "  Delete nat-1 in vpc-1/subnet-1"}));
    // The deletion is recorded after the cloud accepts it, so a refused one leaves no entry,
    // although its "Delete nat-1" line is already written.
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(changes(), (Texts{"DeleteNatGateway nat-1"}));
    // Filter, as the model names it.
    EXPECT_EQ(backend->callsTo("DescribeNatGateways")[0].params["Filter"],
              Dict::parse(R"([{"Name": "vpc-id", "Values": ["vpc-1"]}])"));
}

// --- load balancers ---

Dict balancer(const std::string& name, const std::string& vpcId, const std::string& scheme,
              const std::string& type = "application") {
    // The ARN is the name with "arn:" in front, so a change such as "DeleteLoadBalancer arn:nlb"
    // can be traced back to its balancer.
    return {{"LoadBalancerArn", "arn:" + name},
            {"LoadBalancerName", name},
            {"VpcId", vpcId},
            {"Scheme", scheme},
            {"Type", type}};
}

// A balancer is deleted when its VPC matches and its scheme is exactly "internal". One in another
// VPC is passed over without a line, while one in this VPC with another scheme gets a "Skipped"
// line; "Internal" with a capital counts as another scheme.
TEST_F(CleanUpFaults, LoadBalancersOfOtherVpcsAndSchemesStayAndOddShapesStillGo) {
    struct Case {
        const char* name;
        Dict balancers;
        Texts lines;
        Texts changes;
    };
    // Listeners and target groups are empty for all cases. The network balancer therefore gets two
    // "found" lines for what it lacks and must still be deleted.
    backend->on("DescribeListeners").reply(Dict{{"Listeners", Dict::array()}});
    backend->on("DescribeTargetGroups").reply(Dict{{"TargetGroups", Dict::array()}});
    backend->on("DeleteLoadBalancer").reply(Dict::object());
    // "no ALB found" belongs to an empty answer from the cloud. When the answer holds balancers of
    // other VPCs, the heading stands alone.
    for (const auto& c : std::vector<Case>{
             {"none at all", Dict::array(), {"- Delete internal LB", "  no ALB found"}, {}},
             {"only other VPCs", Dict::array({balancer("other", "vpc-2", "internal")}), {"- Delete internal LB"}, {}},
             {"internet-facing, then a network one without listeners or target groups",
              Dict::array({balancer("web", "vpc-1", "internet-facing"), balancer("Internal", "vpc-1", "Internal"),
                           balancer("nlb", "vpc-1", "internal", "network")}),
              {"- Delete internal LB", "  Skipped internet-facing application LB web in vpc-1",
               "  Skipped Internal application LB Internal in vpc-1", "  no Listeners found for LB nlb",
               "  no Target Group found for LB nlb", "  Delete network LB nlb in vpc-1"},
              {"DeleteLoadBalancer arn:nlb"}},
         }) {
        SCOPED_TRACE(c.name);
        resetModes();
        backend->clearCalls();
        // Scripted anew in each round; the latest reply replaces the one from the case before.
        backend->on("DescribeLoadBalancers").reply(Dict{{"LoadBalancers", c.balancers}});
        CleanUp::deleteInternalLb(elbv2, vpc);
        EXPECT_EQ(texts(), c.lines);
        EXPECT_EQ(changes(), c.changes);
    }
}

// A target group still in use somewhere: the load balancer keeps it and itself, and the next
// load balancer is not visited.
TEST_F(CleanUpFaults, ARefusedTargetGroupDeletionEndsTheWalk) {
    backend->on("DescribeLoadBalancers")
        .reply(Dict{{"LoadBalancers",
                     Dict::array({balancer("a", "vpc-1", "internal"), balancer("b", "vpc-1", "internal")})}});
    backend->on("DescribeListeners").reply(Dict::parse(R"({"Listeners": [{"ListenerArn": "arn:l1"}]})"));
    backend->on("DescribeTargetGroups")
        .reply(Dict::parse(R"({"TargetGroups": [{"TargetGroupArn": "arn:tg", "TargetGroupName": "tg"}]})"));
    backend->on("DeleteListener").reply(Dict::object());
    backend->on("DeleteTargetGroup").fail("ResourceInUse", "in use by a rule");
    // The order is listeners, then target groups, then the balancer itself. The exception at the
    // second step keeps the balancer from being deleted and ends the walk before "b".
    EXPECT_THROW(CleanUp::deleteInternalLb(elbv2, vpc), ClientError);
    EXPECT_EQ(changes(), (Texts{"DeleteListener arn:l1", "DeleteTargetGroup arn:tg"}));
    // The listener was gone before the refusal, so its record stays: the work done so far is not
    // rolled back.
    EXPECT_EQ(records(), (Texts{"  deleted listener: arn:l1"}));
}

// --- VPC CIDR blocks ---

Dict vpcWithBlocks(const Dict& blocks) {
    Dict set = Dict::array();
    int n = 0;
    for (const auto& [cidr, state] : blocks.items())
        set.push_back({{"AssociationId", "assoc-" + std::to_string(++n)},
                       {"CidrBlock", cidr},
                       {"CidrBlockState", {{"State", state}}}});
    // The primary block is fixed here and also stands in the association set, so the code under
    // test has to tell it apart by comparing with CidrBlock.
    return {{"Vpcs", Dict::array({{{"VpcId", "vpc-1"}, {"CidrBlock", "10.0.0.0/16"}, {"CidrBlockAssociationSet", set}}})}};
}

TEST_F(CleanUpFaults, VpcCidrBlocksAreTakenOnceOnlyWhenAssociatedAndNeverThePrimary) {
    struct Case {
        const char* name;
        Dict blocks;  // CIDR -> state, primary 10.0.0.0/16 first
        Dict listed;
        Texts lines;
        Texts changes;
        Texts refreshed;
    };
    backend->on("DisassociateVpcCidrBlock").reply(Dict::object());
    for (const auto& c : std::vector<Case>{
             {"blocks in passing states",
              {{"10.0.0.0/16", "associated"}, {"10.1.0.0/16", "associating"}, {"10.2.0.0/16", "disassociating"},
               {"10.3.0.0/16", "disassociated"}, {"10.4.0.0/16", "failed"}},
              Dict::array({"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16", "10.4.0.0/16"}),
              {},
              {},
              {}},
             {"the primary block inside a listed network",
              {{"10.0.0.0/16", "associated"}},
              Dict::array({"10.0.0.0/8"}),
              {"  **Alert** 10.0.0.0/16 is the primary CIDR of vpc-1 and cannot be removed"},
              {},
              {}},
             {"a block inside two listed networks, named by the first",
              {{"10.0.0.0/16", "associated"}, {"10.1.0.0/16", "associated"}},
              Dict::array({"10.1.0.0/16", "10.0.0.0/8"}),
              {"- Delete CIDR 10.1.0.0/16 associated with VPC",
               "  **Alert** 10.0.0.0/16 is the primary CIDR of vpc-1 and cannot be removed",
               "- Refresh spoke spoke-1 CIDRs"},
              {"DisassociateVpcCidrBlock assoc-2"},
              {kSpoke}},
             {"an empty list", {{"10.0.0.0/16", "associated"}}, Dict::array(), {}, {}, {}},
         }) {
        SCOPED_TRACE(c.name);
        resetModes();
        backend->clearCalls();
        // The last case expects no refresh right after one that had a refresh, so the controller
        // has to start afresh each round.
        restartController();
        backend->on("DescribeVpcs").reply(vpcWithBlocks(c.blocks));
        CleanUp::deleteVpcCidr(ec2, vpc, c.listed, apiUrl(), kCid, kSpoke);
        EXPECT_EQ(texts(), c.lines);
        EXPECT_EQ(changes(), c.changes);
        // A refresh follows a removed block. Skipped states, or an alert about the primary alone,
        // must not cause one.
        EXPECT_EQ(refreshedSpokes(), c.refreshed);
    }
}

// One refused block is an error line; the other still goes and the spoke is refreshed once.
TEST_F(CleanUpFaults, ARefusedDisassociationLeavesTheOtherBlocksAndTheRefresh) {
    backend->on("DescribeVpcs").reply(
        vpcWithBlocks({{"10.0.0.0/16", "associated"}, {"10.1.0.0/16", "associated"}, {"10.2.0.0/16", "associated"}}));
    backend->on("DisassociateVpcCidrBlock").reply(Dict::object());
    backend->on("DisassociateVpcCidrBlock").onCall(1).fail("InvalidVpcID.NotFound", "gone");
    CleanUp::deleteVpcCidr(ec2, vpc, Dict::array({"10.1.0.0/16", "10.2.0.0/16"}), apiUrl(), kCid, kSpoke);
    EXPECT_EQ(textsAt(kError), (Texts{"  **Error** An error occurred (InvalidVpcID.NotFound) when calling the "
                                      "DisassociateVpcCidrBlock operation: gone"}));
    EXPECT_EQ(records(), (Texts{"  deleted VPC cidr: 10.2.0.0/16"}));
    EXPECT_EQ(refreshedSpokes(), (Texts{kSpoke}));
}

// The controller's own refusal is its client's error line; the removal stands.
TEST_F(CleanUpFaults, ARefusedSpokeRefreshIsTheControllerClientsErrorLine) {
    backend->on("DescribeVpcs").reply(vpcWithBlocks({{"10.0.0.0/16", "associated"}, {"10.1.0.0/16", "associated"}}));
    backend->on("DisassociateVpcCidrBlock").reply(Dict::object());
    // The controller client writes to its own logger, which the fixture's lines() does not show,
    // so a second capture is needed. It has to exist before the call whose lines it should catch.
    testsupport::LogCapture client{"kelvo.arm.norvalis"};
    // The controller does not know spoke-9. Its refusal must come back as a log line and not as an
    // exception, because the block is already gone by then.
    CleanUp::deleteVpcCidr(ec2, vpc, Dict::array({"10.1.0.0/16"}), apiUrl(), kCid, "spoke-9");
    EXPECT_EQ(records(), (Texts{"  deleted VPC cidr: 10.1.0.0/16"}));
    Texts errors;
    for (const auto& [level, text] : client.lines())
        if (level == kError) errors.push_back(text);
    EXPECT_EQ(errors, (Texts{"**Error** Failed to update spoke CIDR on spoke-9. Gateway spoke-9 does not exist"}));
    EXPECT_EQ(cidrRefreshes(), 0);
}

// A list that names no network raises before anything is asked or logged.
TEST_F(CleanUpFaults, ABadListedCidrRaisesBeforeAnyLineOrCall) {
    for (const Dict& listed : {Dict::array({"10.1.0.0/16", "10.1.0.1/16"}), Dict::array({"10.1.0.0/33"}),
                               Dict::array({"2001:db8::/32"}), Dict("10.1.0.0/16")}) {
        SCOPED_TRACE(listed.dump());
        EXPECT_THROW(CleanUp::deleteVpcCidr(ec2, vpc, listed, apiUrl(), kCid, kSpoke), base::ValueError);
        EXPECT_TRUE(lines().empty());
        EXPECT_TRUE(backend->calls().empty());
    }
    // A null list is not an error, unlike the bare string above: the function returns without
    // asking the cloud or the controller.
    CleanUp::deleteVpcCidr(ec2, vpc, nullptr, apiUrl(), kCid, kSpoke);
    EXPECT_TRUE(backend->calls().empty());
    EXPECT_TRUE(controller().requests().empty());
}

}  // namespace
}  // namespace kelvo::cleanup_testing
