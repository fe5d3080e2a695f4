/*
 * Checks what a Client does between its caller and its Backend: it validates the operation and
 * parameters, renames a plural filter key, adds the service, region and credentials, and hands the
 * call on. A recording backend takes the place of the network, so the tests can see what got
 * through and what was stopped. The backend override is shared by the process, so the test that
 * sets it also clears it.
 */
#include "cloud/aws/client.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace cloud::aws {
namespace {

// Answers every call with a fixed reply and remembers what it was asked.
class RecordingBackend : public Backend {
public:
    explicit RecordingBackend(base::Dict reply = base::Dict::object()) : reply_(std::move(reply)) {}
    base::Dict invoke(const CallContext& ctx, const base::Dict& params) override {
        calls.push_back({ctx, params});
        return reply_;
    }
    // One entry for each call that got through, in order, held as copies so that they can be read
    // after the call has returned. A rejected call leaves the size as it was.
    std::vector<std::pair<CallContext, base::Dict>> calls;

private:
    base::Dict reply_;
};

TEST(ClientError, RendersAsTheSdksDo) {
    ClientError e("InvalidRouteTableID.NotFound", "The routeTable ID 'rtb-1' does not exist",
                  "DeleteRouteTable", 400, "req-1");
    // The text is built from the code, the operation and the message; the status and the request
    // id are reached through their accessors alone.
    EXPECT_STREQ(
        e.what(),
        "An error occurred (InvalidRouteTableID.NotFound) when calling the DeleteRouteTable operation: "
        "The routeTable ID 'rtb-1' does not exist");
    EXPECT_EQ(e.code(), "InvalidRouteTableID.NotFound");
    EXPECT_EQ(e.operation(), "DeleteRouteTable");
    EXPECT_EQ(e.httpStatus(), 400);
    EXPECT_EQ(e.requestId(), "req-1");
}

TEST(Client, ValidatesBeforeTheBackendSeesTheCall) {
    auto backend = std::make_shared<RecordingBackend>(base::Dict{{"RouteTables", base::Dict::array()}});
    Client ec2("ec2", "eu-west-1", Credentials{"AKID", "secret", ""}, backend);
    EXPECT_EQ(ec2.call("DescribeRouteTables", {{"RouteTableIds", {"rtb-1"}}}),
              (base::Dict{{"RouteTables", base::Dict::array()}}));
    // Stops the test here if nothing was recorded, since calls[0] on an empty vector is undefined.
    ASSERT_EQ(backend->calls.size(), 1U);
    EXPECT_EQ(backend->calls[0].first.service, "ec2");
    EXPECT_EQ(backend->calls[0].first.region, "eu-west-1");
    EXPECT_EQ(backend->calls[0].first.operation, "DescribeRouteTables");
    EXPECT_EQ(backend->calls[0].first.credentials.accessKeyId, "AKID");

    // A misspelt parameter and an unknown operation both throw, and the count below stays at 1
    // because neither was passed on.
    EXPECT_THROW(ec2.call("DescribeRouteTables", {{"RouteTableId", "rtb-1"}}), base::ValueError);
    EXPECT_THROW(ec2.call("DescribeRoutingTables"), base::ValueError);
    EXPECT_EQ(backend->calls.size(), 1U);
}

TEST(Client, TakesThePluralFilterNameWhereTheModelHasTheSingular) {
    auto backend = std::make_shared<RecordingBackend>();
    Client ec2("ec2", "us-east-1", {}, backend);
    base::Dict filters = base::Dict::parse(R"([{"Name": "vpc-id", "Values": ["vpc-1"]}])");
    ec2.call("DescribeNatGateways", {{"Filters", filters}, {"MaxResults", 5}});
    ASSERT_EQ(backend->calls.size(), 1U);
    EXPECT_EQ(backend->calls[0].second, (base::Dict{{"Filter", filters}, {"MaxResults", 5}}));
    // With both names given there is no telling which list is meant, so the call is refused rather
    // than one of them dropped.
    EXPECT_THROW(ec2.call("DescribeNatGateways", {{"Filters", filters}, {"Filter", filters}}),
                 base::ValueError);
}

TEST(Client, UsesTheOverrideSetWhenItIsMade) {
    auto backend = std::make_shared<RecordingBackend>();
    setBackendOverride(backend);
    Client sts("sts", "us-east-1");
    // Cleared before the call on purpose: the call still reaches the backend, which shows that the
    // client took the override in its constructor and does not look it up again. It also keeps the
    // override from reaching later tests.
    setBackendOverride(nullptr);
    sts.call("GetCallerIdentity");
    EXPECT_EQ(backend->calls.size(), 1U);
    // An unknown service already fails in the constructor, before any call.
    EXPECT_THROW(Client("ec3", "us-east-1", {}, backend), base::ValueError);
}

}  // namespace
}  // namespace cloud::aws
