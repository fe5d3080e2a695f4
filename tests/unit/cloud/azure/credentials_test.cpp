// The client-secret credential: its token request, the process-wide cache and the login
// service's refusals.
#include "cloud/azure/credentials.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "cloud/aws/wire.hpp"
#include "cloud/azure/errors.hpp"
#include "support/azure_transport.hpp"
#include "support/logcapture.hpp"

namespace cloud::azure {
namespace {

using testsupport::ScriptedTransport;

// Counts token requests on a scripted transport. The cache is shared by the whole process, so
// without the resets a token from an earlier test would answer getToken() and the expected request
// would not be made.
class CredentialTest : public ::testing::Test {
protected:
    void SetUp() override { resetTokenCacheForTest(); }
    void TearDown() override { resetTokenCacheForTest(); }
    std::shared_ptr<ScriptedTransport> transport_ = std::make_shared<ScriptedTransport>();
};

TEST_F(CredentialTest, AsksForTheScopeWithTheClientCredentialsGrant) {
    // The client id and secret hold characters that have a meaning in a form body, so a missing
    // escape would show.
    const ClientSecretCredential credential("tenant-1", "app 1", "s&cret=+/", testsupport::testCloud(), transport_);
    EXPECT_EQ(credential.getToken().token, ScriptedTransport::tokenText(0));
    const auto requests = transport_->tokenRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].url, "https://login.test/tenant-1/oauth2/v2.0/token");
    EXPECT_EQ(testsupport::headerOf(requests[0], "Content-Type"), "application/x-www-form-urlencoded");
    // In form encoding a space becomes + and a real + becomes %2B. Left as it is, the & in the
    // secret would end the field early and start another.
    EXPECT_EQ(requests[0].body,
              "grant_type=client_credentials&client_id=app+1&client_secret=s%26cret%3D%2B%2F"
              "&scope=https%3A%2F%2Fmanagement.azure.com%2F.default");
}

TEST_F(CredentialTest, TokenViewCarriesExpiry) {
    // Holds time still, so that the moment read below is also the one from which the credential
    // computes expires_on.
    base::clock::FakeClock clock;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(base::clock::now().time_since_epoch()).count();
    // The lifetime arrives as a string here; the view below gives it as the number 3599.
    transport_->answerToken(200, R"({"token_type": "Bearer", "expires_in": "3599", "access_token": "abc"})");
    const auto token = testsupport::scriptedCredential(transport_).token();
    EXPECT_EQ(token, base::Dict({{"access_token", "abc"},
                                 {"token_type", "Bearer"},
                                 {"expires_in", 3599},
                                 {"expires_on", now + 3599}}));
}

TEST_F(CredentialTest, CacheHandsOutTheTokenUntilFiveMinutesBeforeExpiry) {
    base::clock::FakeClock clock;
    const auto credential = testsupport::scriptedCredential(transport_);
    EXPECT_EQ(credential.getToken().token, "token-0");
    // At 3298 seconds the token has 301 left and is still handed out.
    clock.advance(std::chrono::seconds(3599 - 300 - 1));
    EXPECT_EQ(credential.getToken().token, "token-0");
    // One second later exactly 300 are left, which already counts as too few, so the next call
    // fetches token-1.
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(credential.getToken().token, "token-1");
    EXPECT_EQ(transport_->tokenRequests().size(), 2u);
}

// Eight threads each build their own credential with equal values. One request in total means that
// a thread arriving while the token is being fetched waits for that result instead of asking as
// well.
TEST_F(CredentialTest, ManyCredentialsOfOneAppShareOneToken) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([this] { (void)testsupport::scriptedCredential(transport_).getToken(); });
    // The count is read after all threads have ended, so no late request can be missed.
    for (auto& t : threads) t.join();
    EXPECT_EQ(transport_->tokenRequests().size(), 1u);
}

// The first credential fills the cache. Each of the five that follow differs from it in one value:
// secret, tenant, client id, login host or scope. A token obtained for one combination must not be
// given to another, so each has to ask for its own.
TEST_F(CredentialTest, AnythingElseInTheKeyGetsItsOwnToken) {
    const auto cloud = testsupport::testCloud();
    auto otherLogin = cloud;
    otherLogin.authorityHost = "https://login2.test";
    auto otherScope = cloud;
    otherScope.tokenScope = "https://management.chinacloudapi.cn/.default";
    (void)ClientSecretCredential("tenant-1", "app-1", "s3cret-value", cloud, transport_).getToken();
    for (const auto& credential : {
             // The secret is part of the key too, so a changed secret is put to the login service
             // and not covered by the old token.
             ClientSecretCredential("tenant-1", "app-1", "changed-secret", cloud, transport_),
             ClientSecretCredential("tenant-2", "app-1", "s3cret-value", cloud, transport_),
             ClientSecretCredential("tenant-1", "app-2", "s3cret-value", cloud, transport_),
             ClientSecretCredential("tenant-1", "app-1", "s3cret-value", otherLogin, transport_),
             ClientSecretCredential("tenant-1", "app-1", "s3cret-value", otherScope, transport_),
         }) {
        // Read anew for each credential, because the one before has already added a request.
        const auto before = transport_->tokenRequests().size();
        (void)credential.getToken();
        EXPECT_EQ(transport_->tokenRequests().size(), before + 1);
    }
}

TEST_F(CredentialTest, RefusalsBecomeAuthenticationErrors) {
    struct Case {
        long status;
        const char* body;
        const char* text;
    };
    // The description is cut at its first line break, which drops the trace and correlation ids. A
    // missing description leaves the code with an empty text after the colon. A body that is no
    // JSON gives a message built from the HTTP status, and a 200 without a token is an error as
    // well.
    for (const Case& c : std::vector<Case>{
             {401,
              R"({"error": "invalid_client", "error_description": "AADSTS7000215: Invalid client secret provided. Ensure the secret being sent in the request is the client secret value.\r\nTrace ID: 1\r\nCorrelation ID: 2", "error_codes": [7000215]})",
              "invalid_client: AADSTS7000215: Invalid client secret provided. Ensure the secret being sent in the "
              "request is the client secret value."},
             {400,
              R"({"error": "invalid_request", "error_description": "AADSTS90002: Tenant 'x' not found.", "error_codes": [90002]})",
              "invalid_request: AADSTS90002: Tenant 'x' not found."},
             {400, R"({"error": "unauthorized_client"})", "unauthorized_client: "},
             {403, "<html>denied</html>", "token request refused: HTTP 403 Forbidden"},
             {200, R"({"token_type": "Bearer"})", "token answer without an access_token"},
         }) {
        SCOPED_TRACE(c.body);
        // Makes each row ask the login service whatever the row before left in the cache.
        resetTokenCacheForTest();
        transport_->answerToken(c.status, c.body);
        try {
            (void)testsupport::scriptedCredential(transport_).getToken();
            ADD_FAILURE() << "no error";
        } catch (const ClientAuthenticationError& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
            EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
        }
    }
}

TEST_F(CredentialTest, BusyLoginServiceIsAskedAgainAndTheRetryLogged) {
    base::clock::FakeClock clock;
    testsupport::LogCapture capture("kelvo.cloud.azure");
    // Two refusals are scripted and the third request gets the default answer. Its token is
    // token-2 because the number counts requests from 0.
    transport_->answerToken(503, "").answerToken(503, "");
    EXPECT_EQ(testsupport::scriptedCredential(transport_).getToken().token, "token-2");
    // The first retry follows at once and records no sleep, although the log gives its wait as 0.0
    // s; the second waits 1.6.
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{1.6}));
    std::vector<std::string> messages;
    for (const auto& line : capture.lines()) messages.push_back(line.second);
    EXPECT_EQ(messages, (std::vector<std::string>{"POST https://login.test/tenant-1/oauth2/v2.0/token: 503, retry 1 in 0.0 s",
                                                  "POST https://login.test/tenant-1/oauth2/v2.0/token: 503, retry 2 in 1.6 s"}));
}

TEST_F(CredentialTest, TenantIdsThatWouldBendTheUrlAreRefused) {
    // The tenant becomes a path segment of the token URL. A slash, question mark, percent sign or
    // space could change that path, and an empty name would leave the segment blank.
    for (const char* tenant : {"", "a/b", "a?b", "..%2F", "tenant 1"}) {
        SCOPED_TRACE(tenant);
        EXPECT_THROW(ClientSecretCredential(tenant, "app", "s", testsupport::testCloud(), transport_),
                     base::ValueError);
    }
    // Dots are allowed, as a tenant may be given by its domain name.
    EXPECT_NO_THROW(ClientSecretCredential("contoso.onmicrosoft.com", "app", "s", testsupport::testCloud(), transport_));
    // The constructor checks the tenant itself, so no request was needed to refuse it.
    EXPECT_TRUE(transport_->tokenRequests().empty());
}

}  // namespace
}  // namespace cloud::azure
