// Controller login: the token request, login version 2 with the access key, the fall-back to
// version 1, and the failures that end a command.
#include <gmock/gmock.h>

#include "unit/kelvo/arm/norvalis_fixture.hpp"

namespace kelvo::arm::testing {
namespace {

using base::log::ERROR;
using base::log::INFO;
using fakes::ControllerReply;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Shared by the tests below: a login against the fake controller, and the check of the form that
// login versions 1 and 2 both have to send.
class NorvalisLoginTest : public NorvalisTest {
protected:
    std::string getCid() { return Norvalis::getCid(controller().address(), "admin", kPassword); }

    // Compares the whole field list, so an extra or missing field fails as well as a wrong value.
    // The version shows only in the path and the access-key header, which the callers check
    // themselves.
    static void expectLoginFields(const fakes::ControllerRequest& r) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.fields,
                  (fakes::Pairs{{"action", "login"}, {"username", "admin"}, {"password", kPassword}}));
    }
};

TEST_F(NorvalisLoginTest, TokenLeadsToLoginV2WithAccessKey) {
    // A dry run logs in like any other run.
    Norvalis::setDryRun();
    // The token sits under results.api_token; the same kToken has to come back as the X-Access-Key
    // header of the login request.
    controller().script("v2", "get_api_token", {accepted({{"results", {{"api_token", kToken}}}})});
    controller().script("v2", "login", {accepted({{"CID", kCid}})});

    EXPECT_EQ(getCid(), kCid);

    const auto seen = controller().requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/v2/api");
    EXPECT_EQ(seen[0].fields, (fakes::Pairs{{"action", "get_api_token"}}));
    // The token request goes out before there is a token, so it must carry no access key.
    EXPECT_FALSE(seen[0].hasHeader("X-Access-Key"));
    EXPECT_EQ(seen[1].path, "/v2/api");
    expectLoginFields(seen[1]);
    EXPECT_EQ(seen[1].header("X-Access-Key"), kToken);
    EXPECT_THAT(lines(), ElementsAre(Line{INFO, "- Use Controller login V2 API"}));
}

TEST_F(NorvalisLoginTest, NoTokenFallsBackToLoginV1) {
    // Three answers that yield no token: a refusal, an empty object, and a return that is the
    // string "true" with no results beside it.
    for (const base::Dict& tokenAnswer : {base::Dict{{"return", false}, {"reason", "not supported"}},
                                          base::Dict::object(), base::Dict{{"return", "true"}}}) {
        SCOPED_TRACE(tokenAnswer.dump());
        startOver();
        controller().script("v2", "get_api_token", {ControllerReply::json(tokenAnswer)});
        controller().script("v1", "login", {accepted({{"CID", kCid}})});

        EXPECT_EQ(getCid(), kCid);

        const auto seen = controller().requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].path, "/v1/api");
        expectLoginFields(seen[1]);
        EXPECT_FALSE(seen[1].hasHeader("X-Access-Key"));
        // The V2 line is logged before the token is known to be absent, so a fall-back shows three
        // lines, not one.
        EXPECT_THAT(lines(),
                    ElementsAre(Line{INFO, "- Use Controller login V2 API"}, Line{INFO, "  not available!"},
                                Line{INFO, "- Use controller login V1 API"}));
    }
}

TEST_F(NorvalisLoginTest, FailedLoginEndsTheCommand) {
    struct Case {
        std::string name;
        std::string version;  // which login the token answer leads to
        ControllerReply loginReply;
        std::string errorLine;
        std::size_t requests;
    };
    // Request counts include the token request: one plus one login makes 2, and one plus five
    // refused login attempts makes 6, matching the five responses in the error text. An array
    // holding the CID is still no login answer.
    const Case cases[] = {
        {"v2 answer without CID", "v2", refused("wrong password"), "Check your Controller password", 2},
        {"v1 answer without CID", "v1", refused("wrong password"), "Check your Controller password", 2},
        {"v1 answer not JSON", "v1", ControllerReply::text("<html>login</html>"),
         "The controller's answer (status 200) is not JSON", 2},
        {"v1 answer not an object", "v1", ControllerReply::json(base::Dict::array({kCid})),
         "The controller's login answer is not a JSON object", 2},
        {"v2 login refused on every attempt", "v2", ControllerReply::json({{"reason", "locked"}}, 401),
         "ERROR: Failed to invoke Norvalis API. Max retry exceeded. The following includes all retry "
         "responses: "
         "[<Response [401]>, <Response [401]>, <Response [401]>, <Response [401]>, <Response [401]>]",
         6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        if (c.version == "v2") {
            controller().script("v2", "get_api_token", {accepted({{"results", {{"api_token", kToken}}}})});
        } else {
            controller().script("v2", "get_api_token", {refused("no token")});
        }
        // A single scripted reply is enough for the 401 case: the fake controller gives it again
        // on all five attempts.
        controller().script(c.version, "login", {c.loginReply});

        EXPECT_EQ(exitStatusOf([&] { getCid(); }), 1);
        // Only the last error line is compared, so earlier error lines do not disturb the case.
        EXPECT_EQ(textsAt(ERROR).back(), c.errorLine);
        EXPECT_EQ(controller().requests().size(), c.requests);
    }
}

TEST_F(NorvalisLoginTest, TokenRequestFailureReachesTheCaller) {
    // The answer is accepted but its results lack api_token. This raises the missing key's name
    // and does not fall back to version 1, hence the single request.
    controller().script("v2", "get_api_token", {accepted({{"results", base::Dict::object()}})});
    EXPECT_EQ(failureOf([&] { getCid(); }), "'api_token'");
    EXPECT_EQ(controller().requests().size(), 1u);

    // An unreachable controller fails the token request itself; it is not a login failure.
    startOver();
    const std::string failure = failureOf([&] { Norvalis::getCid("127.0.0.1:1", "admin", kPassword); });
    EXPECT_THAT(failure, StartsWith("ERROR: Failed to invoke Norvalis API. Max retry exceeded."));
    // Five attempts have four waits between them, doubling from 1 to 8 seconds; nothing is waited
    // for after the last attempt.
    EXPECT_EQ(sleeps(), (std::vector<double>{1, 2, 4, 8}));
}

TEST_F(NorvalisLoginTest, LoginV2WithoutTokenSendsNoAccessKey) {
    controller().script("v2", "login", {accepted({{"CID", kCid}})});
    // Called directly, without the token argument: the header must then be left out, not sent
    // empty.
    Norvalis::loginV2(controller().url("v2"), "admin", kPassword);
    ASSERT_EQ(controller().requests().size(), 1u);
    EXPECT_FALSE(controller().requests()[0].hasHeader("X-Access-Key"));
}

}  // namespace
}  // namespace kelvo::arm::testing
