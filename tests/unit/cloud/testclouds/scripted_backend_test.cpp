#include "fakes/aws/scripted_backend.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "cloud/http/http.hpp"

namespace fakes::aws {
namespace {

using cloud::aws::Client;
using cloud::aws::ClientError;

struct ReplyCase {
    const char* name;
    const char* service;
    const char* operation;
    const char* reply;
    // True when validateReply must accept the reply, false when it must throw ValueError.
    bool fits;
};

class ReplyShape : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyShape, IsCheckedAgainstTheOutputShape) {
    const auto& c = GetParam();
    auto reply = base::Dict::parse(c.reply);
    if (c.fits)
        EXPECT_NO_THROW(validateReply(c.service, c.operation, reply));
    else
        EXPECT_THROW(validateReply(c.service, c.operation, reply), base::ValueError);
}

// The rejected rows differ from a good reply in one way each: a misspelt or wrongly cased member,
// a map for a list, text for a boolean, an unknown member two levels down, a time that does not
// parse, or content for an operation that returns none. The row name becomes the test name, so it
// must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Scripted, ReplyShape,
    ::testing::Values(
        ReplyCase{"Vpcs", "ec2", "DescribeVpcs",
                  R"({"Vpcs": [{"VpcId": "vpc-1", "CidrBlock": "10.0.0.0/16", "IsDefault": false,
                      "Tags": [{"Key": "Name", "Value": "a"}]}], "NextToken": "t"})",
                  true},
        ReplyCase{"WithMetadata", "ec2", "DescribeVpcs",
                  R"({"Vpcs": [], "ResponseMetadata": {"RequestId": "r", "HTTPStatusCode": 200}})", true},
        ReplyCase{"SingularMember", "ec2", "DescribeVpcs", R"({"Vpc": []})", false},
        ReplyCase{"MapForList", "ec2", "DescribeVpcs", R"({"Vpcs": {"VpcId": "vpc-1"}})", false},
        ReplyCase{"TextForBoolean", "ec2", "DescribeVpcs", R"({"Vpcs": [{"IsDefault": "false"}]})", false},
        ReplyCase{"UnknownNestedMember", "ec2", "DescribeRouteTables",
                  R"({"RouteTables": [{"Routes": [{"DestinationCidr": "0.0.0.0/0"}]}]})", false},
        ReplyCase{"IsoTimestamp", "ec2", "DescribeNatGateways",
                  R"({"NatGateways": [{"CreateTime": "2024-01-02T03:04:05+00:00"}]})", true},
        ReplyCase{"BadTimestamp", "ec2", "DescribeNatGateways",
                  R"({"NatGateways": [{"CreateTime": "yesterday"}]})", false},
        ReplyCase{"NoOutputShape", "ec2", "DeleteRoute", R"({"Return": true})", false},
        ReplyCase{
            "QueryService", "sts", "GetCallerIdentity",
            R"({"Account": "123456789012", "Arn": "arn:aws:iam::123456789012:user/t", "UserId": "AID"})",
            true},
        ReplyCase{"JsonService", "directconnect", "DescribeVirtualInterfaces",
                  R"({"virtualInterfaces": [{"virtualInterfaceId": "dxvif-1", "vlan": 101}]})", true},
        ReplyCase{"JsonServiceWrongCase", "directconnect", "DescribeVirtualInterfaces",
                  R"({"VirtualInterfaces": []})", false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ScriptedBackend, ABadCannedReplyFailsTheTest) {
    auto backend = std::make_shared<ScriptedBackend>();
    backend->on("DescribeVpcs").reply({{"Vpc", base::Dict::array()}});
    Client ec2("ec2", "us-east-1", {}, backend);
    // Two things are required at once: the call throws logic_error, and exactly one non-fatal
    // failure mentioning "output shape" is recorded. If nothing were thrown, the inner
    // EXPECT_THROW would add a failure of its own and the outer check would not hold.
    EXPECT_NONFATAL_FAILURE(EXPECT_THROW(ec2.call("DescribeVpcs"), std::logic_error), "output shape");
}

TEST(ScriptedBackend, AnUnscriptedCallFailsTheTest) {
    auto backend = std::make_shared<ScriptedBackend>();
    // The operation and service match but the region does not: the rule wants eu-west-1 and the
    // client below is in us-east-1. The rule must therefore be passed over.
    backend->on("DescribeVpcs").service("ec2").region("eu-west-1").reply({{"Vpcs", base::Dict::array()}});
    Client ec2("ec2", "us-east-1", {}, backend);
    EXPECT_NONFATAL_FAILURE(EXPECT_THROW(ec2.call("DescribeVpcs"), std::logic_error),
                            "no scripted answer for ec2 DescribeVpcs in us-east-1");
    // A call that no rule answers is still recorded.
    EXPECT_EQ(backend->calls().size(), 1U);
}

TEST(ScriptedBackend, TheNewestRuleThatTakesACallAnswersIt) {
    auto backend = std::make_shared<ScriptedBackend>();
    // The general rule comes first because later rules win. Were it added last, it would take all
    // the calls below and hide the two narrower rules.
    backend->on("CreateRoute").reply({{"Return", true}});
    backend->on("CreateRoute").onCall(2).fail("RouteAlreadyExists", "route exists");
    backend->on("CreateRoute").where({{"RouteTableId", "rtb-9"}}).reply({{"Return", false}});
    Client ec2("ec2", "us-east-1", {}, backend);
    auto route = [&](const char* table) {
        return ec2.call("CreateRoute", {{"RouteTableId", table}, {"DestinationCidrBlock", "0.0.0.0/0"}});
    };
    // The newest rule wants rtb-9 and the middle one wants call 2, so the first call falls through
    // to the oldest rule and gets true.
    EXPECT_EQ(route("rtb-1")["Return"], true);
    EXPECT_THROW(route("rtb-1"), ClientError);  // the second CreateRoute, whatever its table
    EXPECT_EQ(route("rtb-9")["Return"], false);
    // The fourth call matches neither narrow rule: the one-off failure is spent, and the general
    // rule answers again.
    EXPECT_EQ(route("rtb-1")["Return"], true);
    // The script gave no ResponseMetadata, so a plain reply is expected to reach the caller with a
    // 200 status filled in.
    EXPECT_EQ(route("rtb-1")["ResponseMetadata"]["HTTPStatusCode"], 200);
}

TEST(ScriptedBackend, RepliesCanBeComputedFromTheCall) {
    auto backend = std::make_shared<ScriptedBackend>();
    // The function runs for each call it answers, so the reply can echo that call's own
    // parameters.
    backend->on("CreateVpc").reply([](const Call& c) {
        return base::Dict{{"Vpc", {{"VpcId", "vpc-1"}, {"CidrBlock", c.params["CidrBlock"]}}}};
    });
    // Takes the third call and those after it. Calls 1 and 2 still reach the older rule and echo
    // their CIDR, while calls 3 and 4 throw.
    backend->on("CreateVpc").fromCall(3).throttle();
    Client ec2("ec2", "us-east-1", {}, backend);
    EXPECT_EQ(ec2.call("CreateVpc", {{"CidrBlock", "10.1.0.0/16"}})["Vpc"]["CidrBlock"], "10.1.0.0/16");
    EXPECT_EQ(ec2.call("CreateVpc", {{"CidrBlock", "10.2.0.0/16"}})["Vpc"]["CidrBlock"], "10.2.0.0/16");
    EXPECT_THROW(ec2.call("CreateVpc", {{"CidrBlock", "10.3.0.0/16"}}), ClientError);
    EXPECT_THROW(ec2.call("CreateVpc", {{"CidrBlock", "10.4.0.0/16"}}), ClientError);
}

// The error code and HTTP status that a throttled call to this service must show.
struct FaultCase {
    const char* service;
    const char* operation;
    const char* code;
    long status;
};

class Throttle : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Throttle, UsesTheServicesOwnThrottlingError) {
    const auto& c = GetParam();
    auto backend = std::make_shared<ScriptedBackend>();
    // No code is given here, so the backend has to choose one from the service being called.
    backend->on(c.operation).throttle();
    Client client(c.service, "us-east-1", {}, backend);
    try {
        client.call(c.operation);
        // Without this, a call that returned normally would skip the handler and the test would
        // pass with nothing checked.
        FAIL() << "no error";
    } catch (const ClientError& e) {
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.operation(), c.operation);
        EXPECT_EQ(e.httpStatus(), c.status);
    }
}

// The tests are named after the service, so a second row for the same service would clash.
INSTANTIATE_TEST_SUITE_P(Scripted, Throttle,
                         ::testing::Values(FaultCase{"ec2", "DescribeVpcs", "RequestLimitExceeded", 503},
                                           FaultCase{"sts", "GetCallerIdentity", "Throttling", 400},
                                           FaultCase{"directconnect", "DescribeConnections",
                                                     "ThrottlingException", 400}),
                         [](const auto& p) { return std::string(p.param.service); });

TEST(ScriptedBackend, FailsAndDropsAsScripted) {
    auto backend = std::make_shared<ScriptedBackend>();
    backend->on("DeleteVpc").fail("DependencyViolation", "The vpc 'vpc-1' has dependencies", 400);
    backend->on("DescribeVpcs").drop();
    Client ec2("ec2", "us-east-1", {}, backend);
    try {
        ec2.call("DeleteVpc", {{"VpcId", "vpc-1"}});
        FAIL() << "no error";
    } catch (const ClientError& e) {
        // The client builds this text from the code, the operation and the message, so the
        // scripted message must come through unchanged.
        EXPECT_STREQ(e.what(),
                     "An error occurred (DependencyViolation) when calling the DeleteVpc operation: "
                     "The vpc 'vpc-1' has dependencies");
    }
    // A dropped call has no HTTP response and so no error code: it surfaces as a ConnectionError
    // from the HTTP layer, not as a ClientError.
    EXPECT_THROW(ec2.call("DescribeVpcs"), cloud::http::ConnectionError);
}

TEST(ScriptedBackend, RecordsEveryCallInOrderWithItsArguments) {
    auto backend = std::make_shared<ScriptedBackend>();
    backend->on("AssumeRole")
        .reply({{"Credentials",
                 {{"AccessKeyId", "ASIAXXXXXXXXXXXXXXX1"},
                  {"SecretAccessKey", "s"},
                  {"SessionToken", "t"},
                  {"Expiration", "2030-01-01T00:00:00Z"}}}});
    backend->on("DescribeVpcs").reply({{"Vpcs", base::Dict::array()}});
    backend->on("DeleteVpc").fail("DependencyViolation");
    {
        // The clients below are given no backend. They reach this one because they are made and
        // used while the scope is alive.
        ScopedBackend scoped(backend);
        Client sts("sts", "us-east-1");
        sts.call("AssumeRole",
                 {{"RoleArn", "arn:aws:iam::222222222222:role/r"}, {"RoleSessionName", "kelvo"}});
        Client ec2("ec2", "eu-west-1", {"ASIAXXXXXXXXXXXXXXX1", "s", "t"});
        ec2.call("DescribeVpcs", {{"VpcIds", {"vpc-2"}}});
        EXPECT_THROW(ec2.call("DeleteVpc", {{"VpcId", "vpc-2"}}), ClientError);
    }
    // DeleteVpc is listed although it threw: recording does not depend on the outcome, and the
    // order holds across clients.
    EXPECT_EQ(backend->operations(), (std::vector<std::string>{"AssumeRole", "DescribeVpcs", "DeleteVpc"}));
    auto calls = backend->calls();
    EXPECT_EQ(calls[0].service, "sts");
    EXPECT_EQ(calls[0].params["RoleArn"], "arn:aws:iam::222222222222:role/r");
    EXPECT_EQ(calls[1].region, "eu-west-1");
    EXPECT_EQ(calls[1].credentials.accessKeyId, "ASIAXXXXXXXXXXXXXXX1");
    // Compares the whole argument set, so an extra parameter slipped in on the way would fail
    // here.
    EXPECT_EQ(calls[1].params, (base::Dict{{"VpcIds", {"vpc-2"}}}));
    // An assertion rather than an expectation, because the next line indexes the first element.
    ASSERT_EQ(backend->callsTo("DeleteVpc").size(), 1U);
    EXPECT_EQ(backend->callsTo("DeleteVpc")[0].params["VpcId"], "vpc-2");
    backend->clearCalls();
    EXPECT_TRUE(backend->calls().empty());
}

}  // namespace
}  // namespace fakes::aws
