// The credential factories over a scripted login service: what makes no credential, when the
// first token is fetched, renewal, and the refusal line that never holds the secret.
#include "kelvo/arm/lib/arm_utils.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/log/log.hpp"
#include "support/azure_transport.hpp"
#include "support/env.hpp"
#include "support/logcapture.hpp"

namespace {

using kelvo::arm::lib::get_ad_cs_credential;
using kelvo::arm::lib::get_ad_sp_credential;
using Text = std::optional<std::string>;

// The tests search the log lines for this text, so it must be distinct enough not to turn up in a
// message by chance.
constexpr const char* kSecret = "factory-secret-5d1e";

// Replaces the transport for the whole process, so the login requests end in a scripted object
// whose record the tests can read.
class ArmUtilsTest : public testing::Test {
protected:
    // The authority host set here is the start of the token URL that a test below compares. The
    // token cache is emptied because a token left by another test for the same app would change
    // the expected request counts.
    void SetUp() override {
        env_.unset("ARM_ENVIRONMENT").unset("KELVO_AZURE_CA_BUNDLE");
        env_.set("AZURE_AUTHORITY_HOST", "https://login.test").set("KELVO_ARM_ENDPOINT", "https://arm.test");
        cloud::azure::resetTokenCacheForTest();
        cloud::azure::setTransportOverride(transport_);
    }
    // The override and the cache outlive the fixture object, so both are reset here, or a later
    // test in the same process would use them.
    void TearDown() override {
        cloud::azure::setTransportOverride(nullptr);
        cloud::azure::resetTokenCacheForTest();
    }

    testsupport::ScopedEnv env_;
    // Shared with the override, while the fixture keeps its own handle to script answers and read
    // requests. GoogleTest makes a new fixture for each test, so the record starts empty.
    std::shared_ptr<testsupport::ScriptedTransport> transport_ = std::make_shared<testsupport::ScriptedTransport>();
};

TEST_F(ArmUtilsTest, AnAbsentOrEmptyInputMakesNoCredentialAndSendsNothing) {
    struct Case {
        const char* name;
        Text tenant, client, secret;
        // Error lines per factory call. A missing or empty input is silent and gives 0, while a
        // malformed tenant is reported and gives 1.
        std::size_t errorLines;
    };
    // The tenant becomes a path segment of the token URL, so "tenant-1/../x" would lead to another
    // path and has to be turned down before a request is built.
    for (const Case& c : std::vector<Case>{
             {"no tenant", std::nullopt, "app-1", kSecret, 0},
             {"no client", "tenant-1", std::nullopt, kSecret, 0},
             {"no secret", "tenant-1", "app-1", std::nullopt, 0},
             {"empty secret", "tenant-1", "app-1", "", 0},  // never sent to the login service
             {"empty tenant", "", "app-1", kSecret, 0},
             {"tenant that would change the URL", "tenant-1/../x", "app-1", kSecret, 1},
         }) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture capture("kelvo");
        EXPECT_EQ(get_ad_cs_credential(c.tenant, c.client, c.secret), nullptr);
        EXPECT_EQ(get_ad_sp_credential(c.tenant, c.client, c.secret), nullptr);
        // Both factories run under the same capture, so the count doubles: the malformed tenant
        // leaves two lines, the other rows none.
        EXPECT_EQ(capture.lines().size(), 2 * c.errorLines);
    }
    // Checked once after the loop, which covers every row, since the transport is not replaced in
    // between.
    EXPECT_TRUE(transport_->tokenRequests().empty());
}

TEST_F(ArmUtilsTest, TheCscWaitsForItsFirstUseAndTheSpcFetchesItsTokenAtOnce) {
    const auto csc = get_ad_cs_credential("tenant-1", "app-1", kSecret);
    ASSERT_NE(csc, nullptr);
    // Making the csc has sent nothing yet, so the single request counted below belongs to the spc.
    EXPECT_TRUE(transport_->tokenRequests().empty());
    const auto spc = get_ad_sp_credential("tenant-1", "app-1", kSecret);
    ASSERT_NE(spc, nullptr);
    ASSERT_EQ(transport_->tokenRequests().size(), 1u);
    EXPECT_EQ(transport_->tokenRequests()[0].url, "https://login.test/tenant-1/oauth2/v2.0/token");
    // One app, one cached token for both handles.
    EXPECT_EQ(csc->getToken().token, testsupport::ScriptedTransport::tokenText(0));
    EXPECT_EQ(spc->token()["access_token"], testsupport::ScriptedTransport::tokenText(0));
    // Reading the token through both handles has added no request: the csc was served from the
    // cache that the spc filled.
    EXPECT_EQ(transport_->tokenRequests().size(), 1u);
}

TEST_F(ArmUtilsTest, AKeptSpcRenewsItsTokenBeforeItLapses) {
    // Made before the credential, so that the fetch of the token and the later checks of its age
    // go by the same clock.
    base::clock::FakeClock clock;
    const auto spc = get_ad_sp_credential("tenant-1", "app-1", kSecret);
    ASSERT_NE(spc, nullptr);
    // 50 minutes are 3000 s, which leaves 599 s of the 3599 s, so the first token is still handed
    // out.
    clock.advance(std::chrono::minutes(50));  // the scripted token lives 3599 s
    EXPECT_EQ(spc->token()["access_token"], testsupport::ScriptedTransport::tokenText(0));
    // 56 minutes are 3360 s, which leaves 239 s. That is below the 300 s margin, so the next read
    // fetches the second token.
    clock.advance(std::chrono::minutes(6));  // less than five minutes left
    EXPECT_EQ(spc->token()["access_token"], testsupport::ScriptedTransport::tokenText(1));
}

TEST_F(ArmUtilsTest, ARefusedOrUnansweredLoginIsOneErrorLineWithoutTheSecretAndNoCredential) {
    struct Case {
        const char* name;
        long status;
        std::string body;
        std::string line;
    };
    // The expected line keeps the error code and the first line of the description. One body ends
    // that line with \r\n and the other with \n, and the cut must work for both. In the raw
    // strings these are JSON escapes, which become line breaks when the body is parsed.
    for (const Case& c : std::vector<Case>{
             {"wrong secret", 401,
              R"({"error": "invalid_client", "error_description": "AADSTS7000215: Invalid client secret provided.\r\nTrace ID: 1", "error_codes": [7000215]})",
              "**Error** Azure login of application app-1 refused: invalid_client: AADSTS7000215: Invalid client "
              "secret provided."},
             {"unknown tenant", 400,
              R"({"error": "invalid_request", "error_description": "AADSTS90002: Tenant 'tenant-1' not found.\nMore"})",
              "**Error** Azure login of application app-1 refused: invalid_request: AADSTS90002: Tenant 'tenant-1' "
              "not found."},
         }) {
        SCOPED_TRACE(c.name);
        // The cache is not reset between the rows, so the second expected line also shows that the
        // first refusal was not remembered for the same app.
        transport_->answerToken(c.status, c.body);
        testsupport::LogCapture capture("kelvo");
        EXPECT_EQ(get_ad_sp_credential("tenant-1", "app-1", kSecret), nullptr);
        // Ends the test if there is no line or more than one, before the first line is read.
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].first, base::log::ERROR);
        EXPECT_EQ(capture.lines()[0].second, c.line);
        EXPECT_EQ(capture.lines()[0].second.find(kSecret), std::string::npos);
    }
}

TEST_F(ArmUtilsTest, ALoginServiceThatNeverAnswersGivesNoCredential) {
    base::clock::FakeClock clock;
    // Fails with an exception instead of an HTTP answer, as a connection that cannot be made does.
    // This is a different path from a refusal, which arrives as a status and a body.
    class Unreachable : public cloud::azure::Transport {
    public:
        cloud::http::Response send(const cloud::http::Request& request, const cloud::http::Options&) override {
            throw cloud::http::ConnectionError(request.method + " " + cloud::http::redactedUrl(request.url) + ": refused");
        }
    };
    // Takes the place of the scripted transport from SetUp; TearDown removes whichever override is
    // set.
    cloud::azure::setTransportOverride(std::make_shared<Unreachable>());
    testsupport::LogCapture capture("kelvo");
    EXPECT_EQ(get_ad_sp_credential("tenant-1", "app-1", kSecret), nullptr);
    std::size_t errors = 0;
    // Lines below ERROR may come in any number, but the search for the secret covers them too.
    for (const auto& [level, message] : capture.lines()) {
        EXPECT_EQ(message.find(kSecret), std::string::npos) << message;
        if (level >= base::log::ERROR) ++errors;
    }
    EXPECT_EQ(errors, 1u);
}

}  // namespace
