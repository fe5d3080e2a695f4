// Credentials from the subscription map against a loopback login service and Resource Manager
// over TLS: a good secret gives tokens the endpoint accepts, a wrong one ends the command, and
// the secret shows in no log line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/yaml.hpp"
#include "cloud/azure/arm.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"
#include "support/env.hpp"
#include "support/logcapture.hpp"
#include "support/loopback_server.hpp"
#include "support/tls.hpp"

namespace {

using kelvo::arm::res::YamlSettings;

// The login handler accepts this value, and the refusal test builds its wrong secret by appending
// to it, so both tests follow a change here.
constexpr const char* kSecret = "loopback-app-secret-38b0";
constexpr const char* kToken = "loopback-arm-token-c4d9";

// One TLS server serves the whole suite, while environment, context and token cache are set afresh
// for each test. The tests differ only in the value they give KELVO_TEST_APP_SECRET.
class AzureCredentialLoopbackTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        tls_ = testsupport::makeTlsFiles();
        server_ = new testsupport::LoopbackServer(tls_.cert, tls_.key);
        // The path carries the dir_id of the map entry set in SetUp, so a login for another tenant
        // would find no handler here.
        server_->server().Post("/tenant-1/oauth2/v2.0/token", [](const httplib::Request& req, httplib::Response& res) {
            if (req.get_param_value("client_secret") != kSecret || req.get_param_value("client_id") != "app-1") {
                res.status = 401;
                // In a raw string \r\n stays as JSON escapes and becomes a real line break only
                // when the client parses the body. The refusal test expects the logged line to
                // stop before it, without the Trace ID part.
                res.set_content(
                    R"({"error": "invalid_client", "error_description": "AADSTS7000215: Invalid client secret provided.\r\nTrace ID: 0", "error_codes": [7000215]})",
                    "application/json");
                return;
            }
            res.set_content(std::string(R"({"token_type": "Bearer", "expires_in": 3599, "access_token": ")") + kToken +
                                "\"}",
                            "application/json");
        });
        server_->server().Get(R"(/subscriptions/sub-1/providers/Microsoft.Network/virtualNetworks)",
                              [](const httplib::Request& req, httplib::Response& res) {
                                  // The endpoint answers 200 only to the exact header "Bearer
                                  // loopback-arm-token-c4d9", so a 200 shows that the token from
                                  // the login handler was sent on.
                                  res.status = req.get_header_value("Authorization") == std::string("Bearer ") + kToken
                                                   ? 200
                                                   : 401;
                                  res.set_content(R"({"value": []})", "application/json");
                              });
        server_->start();
    }
    static void TearDownTestSuite() {
        delete server_;
        std::filesystem::remove_all(tls_.dir);
    }
    void SetUp() override {
        env_.unset("ARM_ENVIRONMENT");
        // Login and Resource Manager calls both go to the one loopback server, which tells them
        // apart by path.
        env_.set("AZURE_AUTHORITY_HOST", server_->url()).set("KELVO_ARM_ENDPOINT", server_->url());
        env_.set("KELVO_AZURE_CA_BUNDLE", tls_.caCert);
        // The context and the token cache outlive a test. Without both resets, a token won with
        // the good secret could still be there when the wrong one is tried.
        YamlSettings::resetForTest();
        cloud::azure::resetTokenCacheForTest();
        // The map holds only the default entry, so sub-1 is resolved through norvalis. It names
        // the secret's variable and not the secret, which each test sets itself.
        YamlSettings().setSubscriptionMap(
            base::yaml::loadText("{norvalis: {dir_id: tenant-1, app_id: app-1, secret_env: KELVO_TEST_APP_SECRET}}"));
    }
    void TearDown() override {
        YamlSettings::resetForTest();
        cloud::azure::resetTokenCacheForTest();
    }

    // Static inline members are defined in the class itself and shared by the tests;
    // SetUpTestSuite fills them once, before the first SetUp.
    static inline testsupport::TlsFiles tls_;
    static inline testsupport::LoopbackServer* server_ = nullptr;
    testsupport::ScopedEnv env_;
};

TEST_F(AzureCredentialLoopbackTest, AGoodSecretGivesCredentialsWhoseTokenTheEndpointAccepts) {
    env_.set("KELVO_TEST_APP_SECRET", kSecret);
    const auto credential = YamlSettings().generateAzureCredential("sub-1");
    EXPECT_EQ(credential.getSPC()->token()["access_token"], kToken);
    // The token was read through the SPC handle above; the client is built on the CSC handle, so
    // both are tried against the server.
    const cloud::azure::ArmClient client(*credential.getCSC());
    EXPECT_EQ(client.send("GET", "/subscriptions/sub-1/providers/Microsoft.Network/virtualNetworks", "2021-02-01")
                  .response.status,
              200);
}

TEST_F(AzureCredentialLoopbackTest, AWrongSecretEndsTheCommandWithTheRefusalAndNeverShowsTheSecret) {
    const std::string wrong = std::string(kSecret) + "-old";
    env_.set("KELVO_TEST_APP_SECRET", wrong);
    testsupport::LogCapture capture("kelvo");
    try {
        // Two nested blocks tell the outcomes apart: an ordinary exception is caught inside and
        // fails the test, while base::Exit has to pass the inner handler and reach the outer one.
        try {
            YamlSettings().generateAzureCredential("sub-1");
            ADD_FAILURE() << "the command went on";
        } catch (const std::exception& e) {
            ADD_FAILURE() << "an error instead of the end of the command: " << e.what();
        }
    } catch (const base::Exit& e) {
        EXPECT_EQ(e.status, 1);
    }
    std::vector<std::string> lines;
    // The search for the secret covers captured lines of every level; only those at ERROR or above
    // are kept for the exact comparison below.
    for (const auto& [level, message] : capture.lines()) {
        EXPECT_EQ(message.find(wrong), std::string::npos) << message;
        if (level >= base::log::ERROR) lines.push_back(message);
    }
    // The whole list is compared, so order counts: first the reason of the refusal, then the line
    // naming the requested subscription.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "**Error** Azure login of application app-1 refused: invalid_client: AADSTS7000215: "
                         "Invalid client secret provided.",
                         "**Error** Failed to get Azure account credential for sub-1"}));
}

}  // namespace
