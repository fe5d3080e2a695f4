// The client over the real transport against a loopback login service and Resource Manager:
// TLS checks on, and no secret or token in any log line or error text.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/clock.hpp"
#include "cloud/azure/arm.hpp"
#include "cloud/azure/errors.hpp"
#include "base/error.hpp"
#include "support/azure_transport.hpp"
#include "support/loopback_server.hpp"
#include "support/logcapture.hpp"
#include "support/tls.hpp"

namespace cloud::azure {
namespace {

// Letters, digits and hyphens pass through form encoding unchanged, so the login route can look
// for the secret as it is written here.
constexpr const char* kSecret = "loopback-secret-7f3a";
constexpr const char* kToken = "loopback-token-91c2";

// One TLS server plays both the login service and Resource Manager for the whole suite. It is
// static because the suite's setup runs without a test object. The cache and the hit count are
// reset for each test, so a test can state exactly how many requests reached a handler.
class AzureLoopbackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tls_ = testsupport::makeTlsFiles();
        server_ = new testsupport::LoopbackServer(tls_.cert, tls_.key);
        server_->server().Post("/tenant-1/oauth2/v2.0/token", [](const httplib::Request& req, httplib::Response& res) {
            ++hits_;
            // A wrong secret gets the refusal of a login service, which gives the leak test below
            // a real error text to inspect.
            if (req.body.find(std::string("client_secret=") + kSecret) == std::string::npos) {
                res.status = 401;
                res.set_content(R"({"error": "invalid_client", "error_description": "AADSTS7000215: Invalid client secret provided."})",
                                "application/json");
                return;
            }
            res.set_content(std::string(R"({"token_type": "Bearer", "expires_in": 3599, "access_token": ")") + kToken + "\"}",
                            "application/json");
        });
        server_->server().Get(R"(/subscriptions/.*)", [](const httplib::Request& req, httplib::Response& res) {
            ++hits_;
            // A request without the issued token gets 401. The 404 further down therefore proves
            // that the token was fetched and sent, and the tests expect ResourceNotFoundError for
            // that reason.
            if (req.get_header_value("Authorization") != std::string("Bearer ") + kToken) {
                res.status = 401;
                return;
            }
            res.status = 404;
            res.set_content(R"({"error": {"code": "ResourceNotFound", "message": "The Resource was not found."}})",
                            "application/json");
        });
        // Started once both routes are registered, so no request can find one of them missing.
        server_->start();
    }
    static void TearDownTestSuite() {
        // The server goes first, then the directory with the certificate and key it was given.
        delete server_;
        std::filesystem::remove_all(tls_.dir);
    }
    void SetUp() override {
        resetTokenCacheForTest();
        hits_ = 0;
    }
    void TearDown() override { resetTokenCacheForTest(); }

    // Points the login host and the endpoint at the same server. When trusted is false the bundle
    // path is empty, and the certificate has no authority the client knows.
    static Cloud loopbackCloud(bool trusted) {
        return {"public", server_->url(), server_->url(), "https://management.azure.com/.default",
                trusted ? tls_.caCert : ""};
    }

    static inline testsupport::TlsFiles tls_;
    static inline testsupport::LoopbackServer* server_ = nullptr;
    // Atomic because the handlers count on the server's threads while the test reads and resets it
    // on its own.
    static inline std::atomic<int> hits_{0};
};

TEST_F(AzureLoopbackTest, TrustedEndpointAnswersThroughTheRealTransport) {
    const ArmClient client(ClientSecretCredential("tenant-1", "app-1", kSecret, loopbackCloud(true), realTransport()));
    EXPECT_THROW(client.send("GET", "/subscriptions/s/x", "2021-02-01").expect({200}), ResourceNotFoundError);
    // One token request and one GET: the 404 is final and is not tried again.
    EXPECT_EQ(hits_, 2);
}

TEST_F(AzureLoopbackTest, TokenTravelsOnlyToTheEndpointAndNeverToALinkElsewhere) {
    base::clock::FakeClock clock;
    // Wraps the real transport and keeps each exchange, token requests included, so the test can
    // list where the secret and the token went.
    auto recorder = std::make_shared<testsupport::RecordingTransport>(realTransport());
    const ArmClient client(ClientSecretCredential("tenant-1", "app-1", kSecret, loopbackCloud(true), recorder));
    EXPECT_THROW(client.send("GET", "/subscriptions/s/x", "2021-02-01").expect({200}), ResourceNotFoundError);
    // The same server and port under another host name. It could be reached, so the refusal comes
    // from comparing origins and not from a failed connection.
    const auto elsewhere = "https://localhost:" + std::to_string(server_->port()) + "/subscriptions/s/x";
    EXPECT_THROW(client.follow(elsewhere), base::ValueError);
    const auto exchanges = recorder->exchanges();
    // follow() added no third exchange.
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_EQ(exchanges[0].request.url, server_->url() + "/tenant-1/oauth2/v2.0/token");
    EXPECT_EQ(exchanges[0].response->status, 200);
    EXPECT_EQ(exchanges[1].request.url, server_->url() + "/subscriptions/s/x?api-version=2021-02-01");
    EXPECT_EQ(exchanges[1].response->status, 404);
}

TEST_F(AzureLoopbackTest, UntrustedCertificateIsRefusedBeforeAnythingIsSent) {
    const ArmClient client(ClientSecretCredential("tenant-1", "app-1", kSecret, loopbackCloud(false), realTransport()));
    EXPECT_THROW(client.send("GET", "/subscriptions/s/x", "2021-02-01"), http::ConnectionError);
    // Both handlers count before doing anything else, so 0 means that not even the token request,
    // which carries the secret, got through.
    EXPECT_EQ(hits_, 0);
}

TEST_F(AzureLoopbackTest, NoSecretTokenOrAuthorizationInLogsOrErrors) {
    base::clock::FakeClock clock;  // the untrusted attempt retries with a cached token
    testsupport::LogCapture capture("kelvo");
    std::vector<std::string> texts;
    // Each attempt is meant to fail, and its error text joins the log lines to be searched.
    auto attempt = [&texts](const ArmClient& client) {
        try {
            client.send("GET", "/subscriptions/s/x", "2021-02-01").expect({200});
        } catch (const std::exception& e) {
            texts.emplace_back(e.what());
        }
    };
    attempt(ArmClient(ClientSecretCredential("tenant-1", "app-1", kSecret, loopbackCloud(true), realTransport())));
    // This follows the trusted attempt, whose token is still cached, so here it is the GET
    // carrying that token that fails on the certificate.
    attempt(ArmClient(ClientSecretCredential("tenant-1", "app-1", kSecret, loopbackCloud(false), realTransport())));
    // Another secret means another cache key, so this attempt asks the login service and is
    // refused.
    attempt(ArmClient(ClientSecretCredential("tenant-1", "app-1", "wrong", loopbackCloud(true), realTransport())));
    for (const auto& line : capture.lines()) texts.push_back(line.second);
    // Three attempts must give three error texts; with fewer, the search below could pass without
    // having looked at anything.
    ASSERT_GE(texts.size(), 3u);
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        // Besides the values themselves, the header name and the scheme are searched for, since
        // either would point to a logged header.
        for (const char* forbidden : {kSecret, kToken, "wrong", "Bearer", "Authorization"})
            EXPECT_EQ(text.find(forbidden), std::string::npos) << forbidden;
    }
}

}  // namespace
}  // namespace cloud::azure
