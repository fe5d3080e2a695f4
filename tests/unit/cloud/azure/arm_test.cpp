// The Resource Manager client: what it sends, how it retries and logs, what it refuses.
#include "cloud/azure/arm.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "cloud/azure/errors.hpp"
#include "support/azure_transport.hpp"
#include "support/logcapture.hpp"

namespace cloud::azure {
namespace {

using testsupport::headerOf;
using testsupport::ScriptedTransport;

// Runs an ArmClient over a scripted transport that serves both the token requests and the Resource
// Manager calls. The token cache outlives a single client, so it is emptied on both sides of each
// test; otherwise a token left by an earlier test could stand where token-0 is expected.
class ArmClientTest : public ::testing::Test {
protected:
    void SetUp() override { resetTokenCacheForTest(); }
    void TearDown() override { resetTokenCacheForTest(); }

    // Declared before client_, whose initializer hands it to the credential: members are
    // initialized in declaration order.
    std::shared_ptr<ScriptedTransport> transport_ = std::make_shared<ScriptedTransport>();
    ArmClient client_{testsupport::scriptedCredential(transport_)};
    // Records the waits between retries, which the tests read back through sleeps().
    base::clock::FakeClock clock_;
};

TEST(ArmPathTest, EncodesEachParameterAsOneSegment) {
    struct Case {
        const char* name;
        const char* encoded;
    };
    // A slash or question mark inside a name must not open a new segment or a query, so both are
    // encoded. Encoding works on UTF-8 bytes, which turns é into two escapes, and a name that
    // already looks encoded is taken literally: the % of %41 becomes %25.
    for (const Case& c : std::vector<Case>{
             {"vnet-1", "vnet-1"},
             {"a b", "a%20b"},
             {"rg.with.dots_and~tilde", "rg.with.dots_and~tilde"},
             {"(prod)", "%28prod%29"},
             {"a/b?c#d", "a%2Fb%3Fc%23d"},
             {"réseau", "r%C3%A9seau"},
             {"%41", "%2541"},
             {"", ""},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(armPath("/resourceGroups/{}/x", {c.name}), std::string("/resourceGroups/") + c.encoded + "/x");
    }
}

TEST_F(ArmClientTest, SendsTheRequestWithItsHeaders) {
    (void)client_.send("PUT", "/subscriptions/s/x", "2021-02-01", base::Dict{{"a", 1}}, {{"sync", "true"}});
    (void)client_.send("GET", "/subscriptions/s/x", "2016-09-01");
    // Leaves out the token request that went through the same transport, hence a size of 2.
    const auto sent = transport_->armRequests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "PUT");
    // The caller's query parameters come first and api-version is appended after them.
    EXPECT_EQ(sent[0].url, "https://arm.test/subscriptions/s/x?sync=true&api-version=2021-02-01");
    EXPECT_EQ(base::Dict::parse(sent[0].body), base::Dict({{"a", 1}}));
    EXPECT_EQ(headerOf(sent[0], "Authorization"), "Bearer token-0");
    EXPECT_EQ(headerOf(sent[0], "Accept"), "application/json");
    EXPECT_EQ(headerOf(sent[0], "Content-Type"), "application/json");
    // With a start position of 0, rfind can match at the very beginning only, so this tests the
    // prefix and leaves the rest open.
    EXPECT_EQ(headerOf(sent[0], "User-Agent").rfind("kelvo/", 0), 0u);
    // A GET without a body has no content type to declare.
    EXPECT_EQ(headerOf(sent[1], "Content-Type"), "");
    EXPECT_EQ(sent[1].url, "https://arm.test/subscriptions/s/x?api-version=2016-09-01");
    // A fresh request id per request.
    EXPECT_EQ(headerOf(sent[0], "x-ms-client-request-id").size(), 36u);
    EXPECT_NE(headerOf(sent[0], "x-ms-client-request-id"), headerOf(sent[1], "x-ms-client-request-id"));
}

TEST_F(ArmClientTest, RetriesUntilAnAnswerIsFinal) {
    // Status 0 plays a lost connection. A 429, a lost connection and a 503 are each followed by
    // another try, and the 200 ends the series.
    transport_->answer(429, "", {{"Retry-After", "4"}}).answer(0).answer(503).answer(200, R"({"name": "v"})");
    const auto exchange = client_.send("GET", "/x", "1");
    EXPECT_EQ(exchange.json(), base::Dict({{"name", "v"}}));
    EXPECT_EQ(transport_->armRequests().size(), 4u);
    // The first wait is the 4 seconds of Retry-After. The two answers without that header fall
    // back on the growing waits of the second and third retry, 1.6 and 3.2.
    EXPECT_EQ(clock_.sleeps(), (std::vector<double>{4, 1.6, 3.2}));
}

TEST_F(ArmClientTest, GivesTheLastAnswerWhenRetriesRunOut) {
    // Four answers cover the first try and three retries; pending() at 0 below shows that all were
    // used.
    for (int i = 0; i < 4; ++i) transport_->answer(503, R"({"error": {"code": "Busy", "message": "try later"}})");
    const auto exchange = client_.send("GET", "/x", "1");
    EXPECT_EQ(exchange.response.status, 503);
    EXPECT_EQ(transport_->pending(), 0u);
    try {
        // send() hands back even a failed answer; the error arises here, where the caller names
        // the statuses it accepts.
        exchange.expect({200});
        ADD_FAILURE() << "no error";
    } catch (const HttpResponseError& e) {
        EXPECT_STREQ(e.what(), "(Busy) try later");
        // The api-version query that was sent is cut from the URL the error carries.
        EXPECT_EQ(e.url(), "https://arm.test/x");
    }
}

TEST_F(ArmClientTest, LostConnectionOfAPostIsNotSentAgain) {
    // A GET is repeated after a lost connection, as above. A POST is not, because the service may
    // have acted on it before the connection broke.
    transport_->answer(0);
    EXPECT_THROW(client_.send("POST", "/x", "1", base::Dict::object()), http::ConnectionError);
    EXPECT_EQ(transport_->armRequests().size(), 1u);
}

TEST_F(ArmClientTest, FollowsOnlyUrlsOnTheEndpointsOrigin) {
    // Host names compare without regard to case, and 443 is the default port of https, so all
    // three share the endpoint's origin.
    for (const char* url : {"https://arm.test/next?page=2", "https://ARM.test:443/next", "https://arm.test:443/x"}) {
        SCOPED_TRACE(url);
        EXPECT_NO_THROW(client_.follow(url));
    }
    const auto followed = transport_->armRequests().size();
    for (const char* url : {"https://evil.test/next", "http://arm.test/next", "https://arm.test:8443/next",
                            "https://arm.test.evil.test/next", "https://arm.test@evil.test/next", "https://me@arm.test/next",
                            "/relative", "",
                            "https://evil.test/https://arm.test/"}) {
        SCOPED_TRACE(url);
        EXPECT_THROW(client_.follow(url), base::ValueError);
    }
    // An unchanged count shows that the refusals came before any request went out.
    EXPECT_EQ(transport_->armRequests().size(), followed);
}

TEST_F(ArmClientTest, RawRequestIsSentOnceWithExactlyItsHeaders) {
    // A single 503 is scripted: send() would try again, while sendRaw() returns the body of this
    // answer whatever its status.
    transport_->answer(503, R"({"error": {"message": "busy"}})");
    RawRequest raw;
    raw.method = "PUT";
    raw.path = "/subscriptions/s/vnet";
    // The raw query brings its own api-version, and the URL below shows no second one.
    raw.query = {{"syncRemoteAddressSpace", "true"}, {"api-version", "2021-02-01"}};
    raw.headers = {{"Content-type", "application/json"}};
    raw.body = R"({"p": 1})";
    EXPECT_EQ(client_.sendRaw(raw), base::Dict::parse(R"({"error": {"message": "busy"}})"));
    const auto sent = transport_->armRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url, "https://arm.test/subscriptions/s/vnet?syncRemoteAddressSpace=true&api-version=2021-02-01");
    // Authorization is the one header added. Accept, User-Agent and the request id that send()
    // sets are absent, and the caller's spelling of Content-type is kept.
    EXPECT_EQ(sent[0].headers, (http::Headers{{"Authorization", "Bearer token-0"}, {"Content-type", "application/json"}}));
    EXPECT_EQ(sent[0].body, R"({"p": 1})");
    transport_->answer(200, "");
    EXPECT_THROW(client_.sendRaw({}), base::ValueError);
}

TEST_F(ArmClientTest, LogsRetriesAndChangesWithoutSecrets) {
    testsupport::LogCapture capture("kelvo.cloud.azure");
    // Both answers go to the PUT. The GET after it gets the transport's default answer and must
    // leave no log line, since it changes nothing and needs no retry.
    transport_->answer(429, "", {{"Retry-After", "1"}}).answer(201, "{}");
    (void)client_.send("PUT", "/x", "1", base::Dict::object(), {{"sig", "query-secret"}});
    (void)client_.send("GET", "/y", "1");
    std::vector<std::string> messages;
    for (const auto& [level, message] : capture.lines()) {
        EXPECT_EQ(level, base::log::DEBUG);
        messages.push_back(message);
    }
    // The sig parameter was part of the request, but the logged URLs stop before the query.
    EXPECT_EQ(messages, (std::vector<std::string>{"PUT https://arm.test/x: 429, retry 1 in 1.0 s",
                                                  "PUT https://arm.test/x: 201"}));
}

}  // namespace
}  // namespace cloud::azure
