/*
 * Drives Client's paginate and wait against a backend that plays back a prepared list of replies,
 * without any network. A test queues the replies, runs the client and then reads the recorded
 * calls to see which params went out. The waiter tests also install a fake clock and check the
 * delays it noted. Since replies are used up in order, a request more than planned ends in a
 * runtime_error instead of a plausible answer.
 */
#include <deque>
#include <variant>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "cloud/aws/client.hpp"

namespace cloud::aws {
namespace {

// Plays back replies and errors in order and records the params of each call.
class ScriptedBackend : public Backend {
public:
    using Step = std::variant<base::Dict, ClientError>;
    explicit ScriptedBackend(std::deque<Step> script) : script_(std::move(script)) {}
    base::Dict invoke(const CallContext& ctx, const base::Dict& params) override {
        // Recorded before the script is looked at, so a call that fails or comes after the last
        // step still counts.
        calls.emplace_back(ctx.operation, params);
        if (script_.empty()) throw std::runtime_error("script exhausted");
        // The step is moved out before the pop, which destroys the front element.
        auto step = std::move(script_.front());
        script_.pop_front();
        if (auto* e = std::get_if<ClientError>(&step)) throw *e;
        return std::get<base::Dict>(step);
    }
    // Operation name and params by call order. Tests keep their own shared_ptr to the backend so
    // they can read this after the client has used it.
    std::vector<std::pair<std::string, base::Dict>> calls;

private:
    std::deque<Step> script_;
};

// Short form for JSON literals, which keeps scripts and expected params readable.
base::Dict j(const char* text) { return base::Dict::parse(text); }

TEST(Paginate, FollowsTheOutputTokenIntoTheNextRequest) {
    // The empty NextToken in the last reply ends the paging, just as an absent one would be no
    // token to follow.
    auto backend = std::make_shared<ScriptedBackend>(std::deque<ScriptedBackend::Step>{
        j(R"({"RouteTables": [{"RouteTableId": "rtb-1"}], "NextToken": "t1"})"),
        j(R"({"RouteTables": [{"RouteTableId": "rtb-2"}], "NextToken": "t2"})"),
        j(R"({"RouteTables": [{"RouteTableId": "rtb-3"}], "NextToken": ""})")});
    Client ec2("ec2", "us-east-1", {}, backend);
    std::vector<std::string> seen;
    // PaginationConfig is meant for the paginator and must not reach the service. Its PageSize
    // goes out under the operation's own name, MaxResults.
    ec2.paginate("DescribeRouteTables", j(R"({"Filters": [], "PaginationConfig": {"PageSize": 50}})"),
                 [&](const base::Dict& page) {
                     seen.push_back(page["RouteTables"][0]["RouteTableId"]);
                     return true;
                 });
    EXPECT_EQ(seen, (std::vector<std::string>{"rtb-1", "rtb-2", "rtb-3"}));
    // Must hold before calls[2] is read below.
    ASSERT_EQ(backend->calls.size(), 3U);
    EXPECT_EQ(backend->calls[0].second, j(R"({"Filters": [], "MaxResults": 50})"));
    // The third request carries t2 alone: the new token replaces t1, and the caller's other params
    // are repeated.
    EXPECT_EQ(backend->calls[2].second, j(R"({"Filters": [], "MaxResults": 50, "NextToken": "t2"})"));
}

TEST(Paginate, StopsWhenMoreResultsIsFalseOrTheCallerIsDone) {
    // The second reply still has a Marker, so what stops the paging there is IsTruncated being
    // false and not a missing token. The third reply is for the second paginate call.
    auto backend = std::make_shared<ScriptedBackend>(
        std::deque<ScriptedBackend::Step>{j(R"({"Versions": [], "IsTruncated": true, "Marker": "m1"})"),
                                          j(R"({"Versions": [], "IsTruncated": false, "Marker": "m2"})"),
                                          j(R"({"Versions": [], "IsTruncated": true, "Marker": "m1"})")});
    Client iam("iam", "us-east-1", {}, backend);
    int pages = 0;
    // The callback's result is true on every page because pages is at least 1 after the increment,
    // so the stop comes from the reply.
    iam.paginate("ListPolicyVersions", j(R"({"PolicyArn": "arn:aws:iam::123456789012:policy/p"})"),
                 [&](const base::Dict&) { return ++pages > 0; });
    EXPECT_EQ(pages, 2);
    EXPECT_EQ(backend->calls[1].second,
              j(R"({"PolicyArn": "arn:aws:iam::123456789012:policy/p", "Marker": "m1"})"));

    // This reply promises more pages, but the callback returns false, so no fourth request is made
    // and the total stays at 3.
    iam.paginate("ListPolicyVersions", j(R"({"PolicyArn": "arn:aws:iam::123456789012:policy/p"})"),
                 [&](const base::Dict&) { return false; });
    EXPECT_EQ(backend->calls.size(), 3U);
}

TEST(Paginate, RejectsRepeatedTokensAndUnpageableOperations) {
    auto backend = std::make_shared<ScriptedBackend>(std::deque<ScriptedBackend::Step>{
        j(R"({"Vpcs": [], "NextToken": "same"})"), j(R"({"Vpcs": [], "NextToken": "same"})")});
    Client ec2("ec2", "us-east-1", {}, backend);
    auto all = [](const base::Dict&) { return true; };
    // The second reply returns the token that was just sent. Following it would ask for the same
    // page forever, so the paginator raises an error.
    EXPECT_THROW(ec2.paginate("DescribeVpcs", base::Dict::object(), all), base::ValueError);
    // Both replies are used up by now. A request would end in the script's runtime_error, so a
    // ValueError means the operation was refused before anything was sent.
    EXPECT_THROW(ec2.paginate("CreateRoute", base::Dict::object(), all), base::ValueError);
}

// The waiter for NatGatewayAvailable treats this error as a reason to try again, since a new
// gateway may not be visible yet.
ClientError notFound() { return ClientError("NatGatewayNotFound", "no nat-1", "DescribeNatGateways", 400); }

TEST(Wait, RetriesOnTheModelsDelayUntilSuccess) {
    base::clock::FakeClock clock;
    auto backend = std::make_shared<ScriptedBackend>(std::deque<ScriptedBackend::Step>{
        notFound(), j(R"({"NatGateways": [{"State": "pending"}]})"),
        j(R"({"NatGateways": [{"State": "available"}, {"State": "available"}]})")});
    Client ec2("ec2", "us-east-1", {}, backend);
    ec2.wait("NatGatewayAvailable", j(R"({"NatGatewayIds": ["nat-1"]})"));
    // Three attempts have two pauses between them. The 15 seconds come from the waiter's model, as
    // the call gives no WaiterConfig.
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{15, 15}));
    ASSERT_EQ(backend->calls.size(), 3U);
    EXPECT_EQ(backend->calls[0].first, "DescribeNatGateways");
    EXPECT_EQ(backend->calls[0].second, j(R"({"NatGatewayIds": ["nat-1"]})"));
}

TEST(Wait, FailsOnAFailureStateAnUnexpectedErrorOrTooManyAttempts) {
    struct Case {
        const char* what;
        std::deque<ScriptedBackend::Step> script;
        const char* params;
        const char* message;
        // Pauses expected before the waiter gives up, one fewer than the attempts made.
        std::size_t sleeps;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"failure state",
         {j(R"({"NatGateways": [{"State": "pending"}]})"), j(R"({"NatGateways": [{"State": "failed"}]})")},
         "{}",
         "Waiter NatGatewayAvailable failed: Waiter encountered a terminal failure state",
         1});
    // An error the waiter has no rule for ends it on the first attempt, without a pause, and its
    // code and message become part of the waiter's text.
    cases.push_back({"error no acceptor expects",
                     {ClientError("UnauthorizedOperation", "denied", "DescribeNatGateways", 403)},
                     "{}",
                     "Waiter NatGatewayAvailable failed: An error occurred (UnauthorizedOperation): denied",
                     0});
    // WaiterConfig overrides the model's limits: two attempts with one pause between them, so the
    // third reply stays unused.
    cases.push_back({"attempts from WaiterConfig",
                     {notFound(), notFound(), notFound()},
                     R"({"WaiterConfig": {"Delay": 2, "MaxAttempts": 2}})",
                     "Waiter NatGatewayAvailable failed: Max attempts exceeded",
                     1});
    // Not const, because the script is moved into the backend.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new clock per case, so the count of sleeps starts at zero.
        base::clock::FakeClock clock;
        Client ec2("ec2", "us-east-1", {}, std::make_shared<ScriptedBackend>(std::move(c.script)));
        try {
            ec2.wait("NatGatewayAvailable", j(c.params));
            ADD_FAILURE() << "the waiter succeeded";
        } catch (const WaiterError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(clock.sleeps().size(), c.sleeps);
    }
    // An unknown waiter name is a ValueError and not a WaiterError, so callers can tell a wrong
    // name from a wait that failed.
    EXPECT_THROW(
        Client("ec2", "us-east-1", {}, std::make_shared<ScriptedBackend>(std::deque<ScriptedBackend::Step>{}))
            .wait("VpcGone", base::Dict::object()),
        base::ValueError);
}

}  // namespace
}  // namespace cloud::aws
