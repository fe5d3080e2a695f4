// kelvo.delete_route, kelvo.add_vpce_route and kelvo.mgmt_quota as an operator runs them: the
// installed commands as processes against moto, with their log files in the working folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cloud/aws/client.hpp"
#include "scenario/command_run.hpp"
#include "scenario/discovery_run.hpp"
#include "support/env.hpp"
#include "support/installation.hpp"
#include "support/loopback_server.hpp"
#include "support/moto/moto_server.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/world/world.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using base::Dict;
using Lines = std::vector<std::string>;

const std::string kWorld = std::string(KELVO_TEST_FIXTURES) + "/route_tools/world.yaml";

// Runs the commands against resources seeded from the fixture. world_ turns the fixture's short
// names, such as rt1, into the ids the commands take, and describe() reads the outcome back.
class RouteTools : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        // The base comes first, because seeding needs the moto set up there.
        MotoTest::SetUp();
        world_ = testsupport::world::seedFile(kWorld);
    }

    // The process works in dir_, so its log files land where logged() looks for them. Runs within
    // one test share that folder and add to the same kelvo.log.
    testsupport::ProcessResult run(const std::string& command, const std::vector<std::string>& args) const {
        std::vector<std::string> argv{testsupport::Installation::shared().command(command)};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::runProcess(argv, dir_.path());
    }
    std::string id(const char* kind, const char* name) const { return world_.id("main", kind, name); }
    // Asks EC2 directly, so that a check on the routes does not lean on what the command says
    // about itself.
    Dict describe(const char* operation, const Dict& params) const {
        return cloud::aws::Client("ec2", "us-east-1").call(operation, params);
    }
    Lines logged(const char* name) const { return scenario::logLines(dir_.file(name)); }

    testsupport::TempDir dir_;
    testsupport::world::World world_;
};

TEST_F(RouteTools, DeleteRouteRemovesTheCidrFromEveryTable) {
    // The local variable hides the member function of the same name, even in its own initializer,
    // hence this->run.
    const auto run = this->run("kelvo.delete_route", {"--dry_run", testsupport::moto::kDefaultAccountId,
                                                      "kelvo-tools", "us-east-1", id("vpc", "v1"), "10.9.0.0/16"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Done\n");
    const auto real = this->run("kelvo.delete_route", {testsupport::moto::kDefaultAccountId, "kelvo-tools",
                                                       "us-east-1", id("vpc", "v1"), "10.9.0.0/16"});
    EXPECT_EQ(real.status, 0) << real.err;
    EXPECT_EQ(real.out, "Done\n");
    EXPECT_EQ(real.err, "");
    const Lines lines = logged("kelvo.log");
    // Must end the test on a mismatch: the ranges below step three lines into the log and would
    // run past the end of a shorter one.
    ASSERT_EQ(lines.size(), 6u);  // the dry run's three lines, then the real run's
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 3), Lines(lines.begin() + 3, lines.end()));
    for (const char* table : {"rt1", "rt2"}) {
        const auto reply = describe("DescribeRouteTables", {{"RouteTableIds", {id("routeTable", table)}}});
        // A route may have another kind of destination and no DestinationCidrBlock, so the lookup
        // falls back to an empty text, which never equals the deleted CIDR.
        for (const auto& route : reply["RouteTables"][0]["Routes"])
            EXPECT_NE(route.value("DestinationCidrBlock", ""), "10.9.0.0/16") << table;
    }
}

TEST_F(RouteTools, AddVpceRouteJoinsTheTableOrAsksForTheEntryByHand) {
    const std::string role = "arn:aws:iam::123456789012:role/kelvo-tools";
    // Only rt2 is passed, yet rt1 is expected beside it below: the command has to add to the
    // endpoint's tables, not replace them.
    const auto added = run("kelvo.add_vpce_route", {"us-east-1", role, id("vpcEndpoint", "s3"), id("routeTable", "rt2")});
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.err, "");
    const auto endpoint = describe("DescribeVpcEndpoints", {{"VpcEndpointIds", {id("vpcEndpoint", "s3")}}});
    EXPECT_EQ(endpoint["VpcEndpoints"][0]["RouteTableIds"], (Dict{id("routeTable", "rt1"), id("routeTable", "rt2")}));

    // Neither id comes from the fixture. The command cannot make the change, so it ends with 40
    // and tells the operator which entry to add.
    const auto refused = run("kelvo.add_vpce_route", {"us-east-1", role, "vpce-0123456789abcdef0", "rtb-1"});
    EXPECT_EQ(refused.status, 40);
    EXPECT_NE(refused.err.find("\n  **Alert** rtb-1 - vpce-0123456789abcdef0 --> Please add this entry manually\n"),
              std::string::npos)
        << refused.err;
}

// Moto serves no EC2 quota: a loopback Service Quotas answers the quota read and knows no
// request; the role is still assumed on moto.
TEST_F(RouteTools, QuotaReadWithARequestTheServiceCannotAnswer) {
    testsupport::LoopbackServer quotas;
    quotas.server().Post("/", [](const httplib::Request& request, httplib::Response& response) {
        const std::string target = request.get_header_value("X-Amz-Target");
        // The header holds a service prefix, a dot and the operation name. Matching from the dot
        // on compares the whole name, so GetRequestedServiceQuotaChange falls through to the error
        // below.
        if (target.ends_with(".GetServiceQuota")) {
            response.set_content(R"({"Quota": {"QuotaName": "EC2-VPC Elastic IPs", "Value": 5.0}})",
                                 "application/x-amz-json-1.1");
            return;
        }
        // The __type given here is the error code that the expected standard error shows in
        // brackets.
        response.status = 400;
        response.set_content(R"({"__type": "NoSuchResourceException", "message": "no such request"})",
                             "application/x-amz-json-1.1");
    });
    quotas.start();
    testsupport::ScopedEnv env;
    // This variable moves the endpoint of Service Quotas alone, and has to be set before the
    // process starts.
    env.set("AWS_ENDPOINT_URL_SERVICE_QUOTAS", quotas.url());

    const auto run = this->run("kelvo.mgmt_quota", {testsupport::moto::kDefaultAccountId, "us-east-1", "kelvo-quota",
                                                    "eip", "--req_id", "req-unknown"});
    EXPECT_EQ(run.status, 40);
    EXPECT_EQ(run.out, "");
    // The quota is read and printed before the request lookup fails, so both lines appear, and 5.0
    // is shown as 5.
    EXPECT_EQ(scenario::splitLines(run.err),
              (Lines{"EC2-VPC Elastic IPs: 5",
                     "An error occurred (NoSuchResourceException) when calling the GetRequestedServiceQuotaChange "
                     "operation: no such request"}));
    // The failure belongs in the alert log, and kelvo.log gets no line.
    EXPECT_EQ(logged("kelvo.log"), Lines{});
    EXPECT_TRUE(fs::exists(dir_.file("kelvo.alert.log")));
}

}  // namespace
