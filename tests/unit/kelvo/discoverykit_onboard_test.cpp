/*
 * Runs checkOnboardAccount for account "111" against a scripted controller and compares the
 * returned value, the log lines and the request sent. A test first queues the controller's
 * "list_accounts" reply, then makes the call, since the lookup has nothing to read otherwise. The
 * outcome has three values: true when the number is not listed, false when it is listed under the
 * expected name, and nullopt with a warning when it is listed under other names alone. Malformed
 * replies and a dropped connection surface as exceptions and are not folded into those three
 * values.
 */
#include <gtest/gtest.h>

#include "kelvo/discoverykit.hpp"
#include "support/logcapture.hpp"
#include "unit/kelvo/arm/norvalis_fixture.hpp"

namespace kelvo {
namespace {

using base::log::WARNING;
using Lines = std::vector<std::pair<int, std::string>>;

// The controller fake and client set-up of the controller client tests.
class OnboardCheckTest : public arm::testing::NorvalisTest {
protected:
    // What the commands pass: the API base ending in "/v1/".
    std::string apiBase() const { return url().substr(0, url().size() - 3); }
    // Queues one successful reply and nests the accounts at results.account_list, the path whose
    // absence the KeyError test relies on.
    static void answer(base::Dict accounts) {
        controller().script(
            "list_accounts",
            {fakes::ControllerReply::json({{"return", true}, {"results", {{"account_list", accounts}}}})});
    }
    // The number is a Dict and not a string, so a case can pass the integer 111 as well as the
    // text "111".
    static base::Dict account(base::Dict number, const std::string& name) {
        return {{"account_number", number}, {"account_name", name}};
    }
};

TEST_F(OnboardCheckTest, TellsWhetherTheAccountStillNeedsOnboarding) {
    struct Case {
        std::string name;
        base::Dict accounts;
        std::optional<bool> result;
        Lines log;
    };
    // Each case appends the names found as a bracketed list; duplicates stay, so two equal records
    // give ['AWS-111', 'AWS-111'].
    const std::string unexpected =
        "  **Error** account 111 already onboarded with an unexpected account name ";
    const std::vector<Case> cases{
        {"unknown number", {account("222", "aws-222")}, true, {}},
        {"known under the expected name", {account("111", "aws-111")}, false, {}},
        {"expected name among others", {account("111", "prod"), account("111", "aws-111")}, false, {}},
        {"only another name",
         {account("222", "aws-222"), account("111", "prod-1")},
         std::nullopt,
         {{WARNING, unexpected + "['prod-1']"}}},
        {"name in capitals is another name",
         {account("111", "AWS-111"), account("111", "AWS-111")},
         std::nullopt,
         {{WARNING, unexpected + "['AWS-111', 'AWS-111']"}}},
        {"a number never equals the text", {account(111, "aws-111")}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case has to be cleared before the new reply is queued, because the request
        // count below must be exactly one.
        startOver();
        answer(c.accounts);
        testsupport::LogCapture capture("kelvo.discoverykit");
        EXPECT_EQ(DiscoveryKit::checkOnboardAccount(apiBase(), arm::testing::kCid, "111"), c.result);
        EXPECT_EQ(capture.lines(), c.log);
        const auto requests = controller().requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].path, "/v1/api");
        EXPECT_EQ(requests[0].field("action"), "list_accounts");
        EXPECT_EQ(requests[0].field("CID"), arm::testing::kCid);
        EXPECT_EQ(requests[0].field("aws_iam_role_based"), "");
    }
}

// Both replies report success, so the fault has to be noticed while the results are read: first
// "results" is plain text, then the matching record has no account_name.
TEST_F(OnboardCheckTest, AnAnswerWithoutTheAccountListIsAnError) {
    controller().script("list_accounts",
                        {fakes::ControllerReply::json({{"return", true}, {"results", "none"}})});
    EXPECT_THROW(DiscoveryKit::checkOnboardAccount(apiBase(), arm::testing::kCid, "111"), base::KeyError);
    controller().reset();
    answer({{{"account_number", "111"}}});
    EXPECT_THROW(DiscoveryKit::checkOnboardAccount(apiBase(), arm::testing::kCid, "111"), base::KeyError);
}

// The failure must stay an exception, since nullopt already means that the number is known under
// another name.
TEST_F(OnboardCheckTest, AControllerThatNeverAnswersReachesTheCaller) {
    controller().script("list_accounts", {fakes::ControllerReply::dropped()});
    EXPECT_THROW(DiscoveryKit::checkOnboardAccount(apiBase(), arm::testing::kCid, "111"),
                 arm::NorvalisException);
}

}  // namespace
}  // namespace kelvo
