// kelvo.mgmt_quota: the quota line, the request status and the increase request in their order,
// each step's failure as one error line that fails the run, and the output on the console only.
#include <gtest/gtest.h>

#include "fakes/aws/scripted_backend.hpp"
#include "kelvo/_quota_mgmt.hpp"
#include "scenario/tool_run.hpp"

namespace scenario {
namespace {

using base::Dict;
using Lines = std::vector<std::string>;

// Runs the quota command against a scripted AWS backend and compares its console lines, its exit
// status and the calls the backend recorded. The reply constants and the line constants belong
// together: each set of lines is what the command prints for one reply, and cat joins the sets in
// the order of the steps. SetUp scripts a good reply for the four operations, and a test then
// changes single replies or clears the recorded calls between rounds. The last test needs no
// backend and checks the number format directly.
const Dict kQuota = {{"Quota", {{"QuotaName", "EC2-VPC Elastic IPs"}, {"Value", 5.0}}}};
// Requester is itself JSON held in a string; the status lines show that text unchanged.
const Dict kRequested = {{"RequestedQuota",
                          {{"Id", "req-1"},
                           {"Requester", "{\"accountId\":\"123456789012\"}"},
                           {"QuotaName", "EC2-VPC Elastic IPs"},
                           {"Status", "PENDING"},
                           {"Created", "2026-12-01T10:00:00Z"},
                           {"LastUpdated", "2026-12-02T11:30:00Z"}}}};
const Dict kIncrease = {{"RequestedQuota", {{"Id", "req-2"}, {"QuotaName", "EC2-VPC Elastic IPs"}, {"Status", "PENDING"}}}};
// The reply holds 5.0 and the line shows 5, since valueText drops a fraction of zero.
const Lines kQuotaLines = {"EC2-VPC Elastic IPs: 5"};
// Values line up behind the longest label of their own block: "Last Updated:" puts them at column
// 14 here, while "Quota Name:" puts them at column 12 in kIncreaseLines. A longer label would move
// every line of its block.
const Lines kStatusLines = {"ID:           req-1",
                            "Requester:    {\"accountId\":\"123456789012\"}",
                            "Quota Name:   EC2-VPC Elastic IPs",
                            "Status:       PENDING",
                            "Created:      2026-12-01T10:00:00Z",
                            "Last Updated: 2026-12-02T11:30:00Z"};
const Lines kIncreaseLines = {"Id:         req-2", "Quota Name: EC2-VPC Elastic IPs", "Status:     PENDING"};

Lines cat(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Fixture for runs of the quota command. The base class sets up first, then script() makes the
// scripted backend the one that AWS calls go to.
class MgmtQuota : public ToolOnMoto {
protected:
    void SetUp() override {
        ToolOnMoto::SetUp();
        script();
    }
    // A new backend answering every call of a plain run.
    void script() {
        // A new object each time, so replies changed and calls recorded by an earlier round are
        // gone. The test keeps a share of it to read the calls after the command has run.
        backend_ = std::make_shared<fakes::aws::ScriptedBackend>();
        cloud::aws::setBackendOverride(backend_);
        // These keys stand for the assumed role; the first test checks that the quota call is made
        // with them.
        backend_->on("AssumeRole").reply(Dict{{"Credentials", kToolKeys}});
        backend_->on("GetServiceQuota").reply(kQuota);
        backend_->on("GetRequestedServiceQuotaChange").reply(kRequested);
        backend_->on("RequestServiceQuotaIncrease").reply(kIncrease);
    }

    // Puts the four positional arguments first and the options after them. The account, region and
    // role are the same for each run, so a test varies only the resource and the options.
    CommandOutcome quota(const std::string& resource, const std::vector<std::string>& options) const {
        std::vector<std::string> args = {"123456789012", "eu-west-1", "kelvo-quota", resource};
        args.insert(args.end(), options.begin(), options.end());
        return runTool(kelvo::_quota_mgmt::main, "kelvo.mgmt_quota", args);
    }

    std::shared_ptr<fakes::aws::ScriptedBackend> backend_;
    fakes::aws::ScopedBackend scoped_{nullptr};  // drops the override at the end
};

TEST_F(MgmtQuota, StepsInTheirOrderOnTheConsoleOnly) {
    // The increase is named before the status request here, yet the status step runs first: the
    // order of the steps does not follow the order of the options. The two options also cover both
    // spellings, with a space and with "=".
    const CommandOutcome outcome = quota("eip", {"--req_quota", "10", "--req_id=req-1"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.console, cat({kQuotaLines, kStatusLines, kIncreaseLines}));
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(backend_->operations(), (std::vector<std::string>{"AssumeRole", "GetServiceQuota",
                                                                "GetRequestedServiceQuotaChange",
                                                                "RequestServiceQuotaIncrease"}));
    const auto assume = backend_->callsTo("AssumeRole");
    // The argument was the bare name "kelvo-quota"; the command builds the full ARN from it and
    // the account id.
    EXPECT_EQ(assume[0].params["RoleArn"], "arn:aws:iam::123456789012:role/kelvo-quota");
    // The role is assumed in us-east-1 although the run names eu-west-1; only the quota call below
    // uses the region given.
    EXPECT_EQ(assume[0].region, "us-east-1");
    const auto quotaCall = backend_->callsTo("GetServiceQuota");
    EXPECT_EQ(quotaCall[0].params, (Dict{{"ServiceCode", "ec2"}, {"QuotaCode", "L-0263D0A3"}}));
    EXPECT_EQ(quotaCall[0].region, "eu-west-1");
    EXPECT_EQ(quotaCall[0].credentials.accessKeyId, "ASIATOOLS0000001");
    EXPECT_EQ(backend_->callsTo("GetRequestedServiceQuotaChange")[0].params, (Dict{{"RequestId", "req-1"}}));
    // The log files are opened, and nothing is written into them.
    EXPECT_TRUE(fs::exists(dir_.file("kelvo.log")));
    EXPECT_EQ(logged("kelvo.log"), Lines{});
    EXPECT_EQ(logged("kelvo.alert.log"), Lines{});
}

TEST_F(MgmtQuota, AResourceOtherThanEipIsAUsageErrorNamingEip) {
    // "EIP" shows that the choice is case-sensitive, and the empty text that an empty resource is
    // refused like any other wrong one.
    for (const std::string resource : {"EIP", "vpc", ""}) {
        backend_->clearCalls();
        const CommandOutcome outcome = quota(resource, {"--req_quota", "10", "--req_id", "req-1"});
        EXPECT_EQ(outcome.status, 2) << resource;
        EXPECT_EQ(outcome.console,
                  (Lines{"usage: kelvo.mgmt_quota [-h] [--req_quota REQ_QUOTA] [--req_id REQ_ID] accountId region "
                         "role_arn resource",
                         "kelvo.mgmt_quota: error: argument resource: invalid choice: '" + resource +
                             "' (choose from 'eip')"}))
            << resource;
        // Not even AssumeRole was called, so the resource is judged before AWS is contacted.
        EXPECT_EQ(backend_->operations(), std::vector<std::string>{}) << resource;
    }
}

TEST_F(MgmtQuota, IncreaseRequestForEachQuotaText) {
    struct Case {
        std::string req_quota;
        std::optional<double> sent;  // none: no request
        Lines lines;                 // after the quota line
        int status;
    };
    std::vector<Case> cases = {
        {"10", 10.0, kIncreaseLines, 0},
        {"0", 0.0, kIncreaseLines, 0},
        {"12.5", 12.5, kIncreaseLines, 0},
        {"007", 7.0, kIncreaseLines, 0},
    };
    // Anything but decimal digits with an optional fraction: strtod would read 0x10 as 16.
    for (const std::string text : {"0x10", "1e2", "abc", "10 ", " 10", "+10", "-5", "1.", ".5", "inf", "nan"})
        cases.push_back({text, std::nullopt, {"req_quota '" + text + "' is not a decimal number"}, 40});
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.req_quota + "'");
        backend_->clearCalls();
        // The value is joined with "=" because a separate "-5" could be taken for an option, and
        // the test wants it to reach the number check.
        const CommandOutcome outcome = quota("eip", {"--req_quota=" + c.req_quota});
        EXPECT_EQ(outcome.status, c.status);
        // The quota line comes out for a bad number too: the text is judged only when its step is
        // reached. That is why the status is 40, a failed step, and not 2 for a usage error. There
        // are no status lines, as no --req_id is given.
        EXPECT_EQ(outcome.console, cat({kQuotaLines, c.lines}));
        const auto requests = backend_->callsTo("RequestServiceQuotaIncrease");
        // An ASSERT, because requests[0] is read next; a refused text must have sent nothing.
        ASSERT_EQ(requests.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            // The value must travel as a floating-point number, 10.0 for "10". The comparison
            // below would not notice an integer, because get<double> converts it.
            EXPECT_TRUE(requests[0].params["DesiredValue"].is_number_float());
            EXPECT_EQ(requests[0].params["DesiredValue"].get<double>(), *c.sent);
            EXPECT_EQ(requests[0].params["QuotaCode"], "L-0263D0A3");
        }
    }
}

TEST_F(MgmtQuota, AFailedStepIsOneErrorLineAndTheNextStepsRun) {
    struct Case {
        std::string name;
        std::function<void()> script;
        Lines lines;
    };
    const std::vector<Case> cases = {
        {"quota with an error reason",
         [&] {
             // Value is present in this reply, but with an ErrorReason its message is printed in
             // place of the quota line.
             backend_->on("GetServiceQuota")
                 .reply(Dict{{"Quota",
                              {{"QuotaName", "EC2-VPC Elastic IPs"},
                               {"Value", 5.0},
                               {"ErrorReason", {{"ErrorCode", "DEPENDENCY_ACCESS_DENIED_ERROR"}, {"ErrorMessage", "no access"}}}}}});
         },
         cat({{"no access"}, kStatusLines, kIncreaseLines})},
        {"request without its requester",
         [&] {
             // Works on a copy, as kRequested is shared by the tests. The status lines are printed
             // one by one, so the ID is already out when the missing key fails the step, and the
             // error line follows it.
             Dict requested = kRequested;
             requested["RequestedQuota"].erase("Requester");
             backend_->on("GetRequestedServiceQuotaChange").reply(requested);
         },
         cat({kQuotaLines, {"ID:           req-1", "'Requester'"}, kIncreaseLines})},
        {"unknown request id",
         [&] { backend_->on("GetRequestedServiceQuotaChange").fail("NoSuchResourceException", "no request"); },
         cat({kQuotaLines,
              {"An error occurred (NoSuchResourceException) when calling the GetRequestedServiceQuotaChange "
               "operation: no request"},
              kIncreaseLines})},
        {"refused increase",
         [&] { backend_->on("RequestServiceQuotaIncrease").fail("QuotaExceededException", "too much"); },
         cat({kQuotaLines, kStatusLines,
              {"An error occurred (QuotaExceededException) when calling the RequestServiceQuotaIncrease "
               "operation: too much"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Builds a new backend, so the change of the case before is gone. The order matters: the
        // case reaches backend_ through the fixture when it is called, and so changes this new
        // backend and not the old one.
        script();  // the plain script again, then this case's change on top
        c.script();
        const CommandOutcome outcome = quota("eip", {"--req_id", "req-1", "--req_quota", "10"});
        EXPECT_EQ(outcome.status, 40);
        EXPECT_EQ(outcome.console, c.lines);
        // One request in each case: an earlier failure does not hold the increase back, and a
        // refused increase is not sent a second time.
        EXPECT_EQ(backend_->callsTo("RequestServiceQuotaIncrease").size(), 1u);
    }
}

TEST_F(MgmtQuota, UsageAndHelpAfterTheLogFilesAreOpen) {
    const std::string usage =
        "usage: kelvo.mgmt_quota [-h] [--req_quota REQ_QUOTA] [--req_id REQ_ID] accountId region role_arn resource";
    const std::vector<std::string> eip = {"123456789012", "eu-west-1", "kelvo-quota", "eip"};
    const auto with = [&](const std::vector<std::string>& options) {
        std::vector<std::string> args = eip;
        args.insert(args.end(), options.begin(), options.end());
        return args;
    };
    // The first case also lacks three positional arguments, but the option without its value is
    // the error reported.
    for (const auto& [args, reason] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"123456789012", "--req_id"}, "argument --req_id: expected one argument"},
             // Given empty, an option would quietly do nothing.
             {with({"--req_quota="}), "argument --req_quota: expected a value, not an empty one"},
             {with({"--req_id", "", "--req_quota", "10"}), "argument --req_id: expected a value, not an empty one"},
         }) {
        SCOPED_TRACE(reason);
        const CommandOutcome outcome = runTool(kelvo::_quota_mgmt::main, "kelvo.mgmt_quota", args);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.console, (Lines{usage, "kelvo.mgmt_quota: error: " + reason}));
        // The log files exist although the arguments were refused, so they are opened before the
        // arguments are parsed.
        EXPECT_TRUE(fs::exists(dir_.file("kelvo.log")));
        EXPECT_TRUE(fs::exists(dir_.file("kelvo.alert.log")));
        EXPECT_EQ(backend_->calls().size(), 0u);
    }

    // Help needs none of the positional arguments and is read from standard output.
    const CommandOutcome help = runTool(kelvo::_quota_mgmt::main, "kelvo.mgmt_quota", {"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usage +
                            "\n\n"
                            "Request quota increase\n"
                            "\n"
                            "positional arguments:\n"
                            "  accountId\n"
                            "  region\n"
                            "  role_arn\n"
                            "  resource               manage quota increase for resource, e.g. eip\n"
                            "\n"
                            "options:\n"
                            "  -h, --help             show this help message and exit\n"
                            "  --req_quota REQ_QUOTA  new quota limit\n"
                            "  --req_id REQ_ID        check request status\n");
}

// Covers each kind of value: 5.0 loses its fraction, 5.5 keeps it, the integer 7 is printed as it
// is, and a string comes back without the quotes that dump() would put around it.
TEST(MgmtQuotaValue, WholeNumbersWithoutAFraction) {
    const std::vector<std::pair<Dict, std::string>> cases = {
        {5.0, "5"}, {5.5, "5.5"}, {0.0, "0"}, {1000.0, "1000"}, {Dict(7), "7"}, {"x", "x"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(kelvo::_quota_mgmt::valueText(value), text) << value.dump();
}

}  // namespace
}  // namespace scenario
