// kelvo.add_vpce_route on moto: the route table added to the endpoint, an endpoint EC2 does not
// know (the error record and the alert), a refused role (no alert), and a refused change.
#include <gtest/gtest.h>

#include "cloud/aws/client.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "kelvo/_vpce_route_add.hpp"
#include "scenario/tool_run.hpp"
#include "support/world/world.hpp"
#include "test_paths.hpp"

namespace scenario {
namespace {

using base::Dict;
using Lines = std::vector<std::string>;

// Runs the command in this process and checks its exit status, console, log files and effect on
// the endpoint. Two tests work on the seeded world and read the endpoint back through an EC2
// client. The other two install a scripted backend for their duration, which forces a refusal at a
// chosen call and records the calls made.
const std::string kWorld = std::string(KELVO_TEST_FIXTURES) + "/route_tools/world.yaml";

const std::string kRole = "arn:aws:iam::123456789012:role/kelvo-tools";

CommandOutcome addRoute(const std::string& role, const std::string& endpoint, const std::string& table) {
    return runTool(kelvo::_vpce_route_add::main, "kelvo.add_vpce_route", {"us-east-1", role, endpoint, table});
}

class AddVpceRoute : public ToolOnMoto {
protected:
    // Runs before each test, so a route table added in one test is not there in the next.
    void SetUp() override {
        ToolOnMoto::SetUp();
        world_ = testsupport::world::seedFile(kWorld);
    }
    std::string id(const char* kind, const char* name) const { return world_.id("main", kind, name); }
    // Asks EC2 itself instead of trusting the command's log, so a run that reports success without
    // a change is caught.
    Dict endpointTables() const {
        const auto reply = cloud::aws::Client("ec2", "us-east-1")
                               .call("DescribeVpcEndpoints", {{"VpcEndpointIds", {id("vpcEndpoint", "s3")}}});
        return reply["VpcEndpoints"][0]["RouteTableIds"];
    }

    testsupport::world::World world_;
};

TEST_F(AddVpceRoute, TheTableJoinsTheEndpoint) {
    const CommandOutcome outcome = addRoute(kRole, id("vpcEndpoint", "s3"), id("routeTable", "rt2"));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.console, Lines{});
    EXPECT_EQ(logged("kelvo.log"), Lines{"- Added " + id("vpcEndpoint", "s3") + " to " + id("routeTable", "rt2")});
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(endpointTables(), (Dict{id("routeTable", "rt1"), id("routeTable", "rt2")}));
}

TEST_F(AddVpceRoute, AnUnknownEndpointAsksForTheEntryByHand) {
    const std::string table = id("routeTable", "rt2");
    const CommandOutcome outcome = addRoute(kRole, "vpce-0123456789abcdef0", table);
    // Status 40 stands for a change that failed and was handed over by an alert; a refused role
    // ends with 1.
    EXPECT_EQ(outcome.status, 40);
    ASSERT_EQ(outcome.console.size(), 2u);
    // The error code and message between these two checks come from the EC2 side and are left
    // open.
    EXPECT_TRUE(outcome.console[0].starts_with("ClientError: An error occurred (")) << outcome.console[0];
    EXPECT_NE(outcome.console[0].find("when calling the ModifyVpcEndpoint operation"), std::string::npos);
    EXPECT_EQ(outcome.console[1], "  **Alert** " + table + " - vpce-0123456789abcdef0 --> Please add this entry manually");
    EXPECT_EQ(logged("kelvo.alert.log"), outcome.console);
    // Braces around one string make a list with one element, so this says that the endpoint still
    // has only its first table.
    EXPECT_EQ(endpointTables(), Dict{id("routeTable", "rt1")});
}

TEST_F(AddVpceRoute, RefusedRoleEndsTheRunWithoutAlert) {
    auto backend = std::make_shared<fakes::aws::ScriptedBackend>();
    fakes::aws::ScopedBackend scoped{backend};
    backend->on("AssumeRole").fail("AccessDenied", "not allowed", 403);
    const CommandOutcome outcome = addRoute(kRole, "vpce-1", "rtb-1");
    EXPECT_EQ(outcome.status, 1);
    // The same message is expected twice, first with the error mark and then plain, and no alert
    // line follows.
    EXPECT_EQ(outcome.console,
              (Lines{"**Error** An error occurred (AccessDenied) when calling the AssumeRole operation: not allowed",
                     "An error occurred (AccessDenied) when calling the AssumeRole operation: not allowed"}));
    // The run has to stop at the refused role: no EC2 call may come after it.
    EXPECT_EQ(backend->operations(), (std::vector<std::string>{"AssumeRole"}));
}

TEST_F(AddVpceRoute, RefusedChangeAndUsage) {
    auto backend = std::make_shared<fakes::aws::ScriptedBackend>();
    fakes::aws::ScopedBackend scoped{backend};
    // These keys are what the assumed role hands out; the change further down has to be made with
    // them.
    backend->on("AssumeRole").reply(Dict{{"Credentials", kToolKeys}});
    backend->on("ModifyVpcEndpoint").fail("UnauthorizedOperation", "no");
    const CommandOutcome outcome = addRoute(kRole, "vpce-1", "rtb-1");
    EXPECT_EQ(outcome.status, 40);
    EXPECT_EQ(outcome.console,
              (Lines{"ClientError: An error occurred (UnauthorizedOperation) when calling the ModifyVpcEndpoint "
                     "operation: no",
                     "  **Alert** rtb-1 - vpce-1 --> Please add this entry manually"}));
    const auto calls = backend->callsTo("ModifyVpcEndpoint");
    // Exactly one call also means that the refused change is not tried again. ASSERT is needed
    // because the element is read next.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].params, (Dict{{"VpcEndpointId", "vpce-1"}, {"AddRouteTableIds", {"rtb-1"}}}));
    // Shows that the change was made with the role's keys and not with those the command started
    // with.
    EXPECT_EQ(calls[0].credentials.accessKeyId, "ASIATOOLS0000001");

    // With -h the four positional arguments may be left out: the usage is printed and the status
    // is 0.
    const CommandOutcome help = runTool(kelvo::_vpce_route_add::main, "kelvo.add_vpce_route", {"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out,
              "usage: kelvo.add_vpce_route [-h] region role_arn vpc_endpoint_id route_table_id\n"
              "\n"
              "Get VPC info from account(s)\n"
              "\n"
              "positional arguments:\n"
              "  region\n"
              "  role_arn\n"
              "  vpc_endpoint_id\n"
              "  route_table_id\n"
              "\n"
              "options:\n"
              "  -h, --help       show this help message and exit\n");
}

}  // namespace
}  // namespace scenario
