// kelvo-arm as a process against a loopback login service and Resource Manager: the result as
// indented JSON on stdout, Azure errors on stderr with exit 254, the secret nowhere in either.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "support/env.hpp"
#include "support/loopback_server.hpp"
#include "support/process.hpp"
#include "support/tls.hpp"
#include "test_paths.hpp"

namespace {

// One TLS loopback server, started once for the suite, plays both the login service and the
// Resource Manager. Before each test the fixture sets the environment so that a child kelvo-arm
// finds its credentials, both endpoints and the CA that vouches for the server. The tests then
// judge the child by its exit status and streams, so they share the server but no state that a run
// changes.
constexpr const char* kSecret = "blackbox-secret-5e1d";

testsupport::ProcessResult kelvoArm(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(KELVO_TEST_TOOLS_DIR) + "/kelvo-arm"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runProcess(argv);
}

class KelvoArm : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tls_ = testsupport::makeTlsFiles();
        server_ = new testsupport::LoopbackServer(tls_.cert, tls_.key);
        // The path carries the tenant, so it has to match the AZURE_TENANT_ID that SetUp sets;
        // with another tenant no route would answer the token request.
        server_->server().Post("/tenant-1/oauth2/v2.0/token", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"token_type": "Bearer", "expires_in": 3599, "access_token": "bb-token"})",
                            "application/json");
        });
        server_->server().Get(R"(/subscriptions/sub-1/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/(.*))",
                              [](const httplib::Request& req, httplib::Response& res) {
                                  // The name and the api-version must both match: v2, or v1 asked
                                  // with another api-version, falls through to the 404 below.
                                  if (req.matches[1] == "v1" && req.get_param_value("api-version") == "2021-02-01") {
                                      res.set_content(R"({"name": "v1", "location": "westeurope"})", "application/json");
                                      return;
                                  }
                                  res.status = 404;
                                  res.set_content(R"({"error": {"code": "ResourceNotFound", "message": "no such VNet"}})",
                                                  "application/json");
                              });
        server_->start();
    }
    static void TearDownTestSuite() {
        // The server goes before the folder that holds its certificate and key.
        delete server_;
        std::filesystem::remove_all(tls_.dir);
    }
    void SetUp() override {
        // Clearing comes first, since the AZURE_ names set next would be wiped by it too; it keeps
        // a developer's own login out of the run.
        env_.unsetPrefixed("AZURE_")
            .unsetPrefixed("ARM_")
            .set("AZURE_TENANT_ID", "tenant-1")
            .set("AZURE_CLIENT_ID", "app-1")
            .set("AZURE_CLIENT_SECRET", kSecret)
            .set("AZURE_SUBSCRIPTION_ID", "sub-1")
            .set("AZURE_AUTHORITY_HOST", server_->url())
            .set("KELVO_ARM_ENDPOINT", server_->url())
            .set("KELVO_AZURE_CA_BUNDLE", tls_.caCert);
    }

    testsupport::ScopedEnv env_;
    static inline testsupport::TlsFiles tls_;
    static inline testsupport::LoopbackServer* server_ = nullptr;
};

TEST_F(KelvoArm, PrintsTheResultAsIndentedJson) {
    const auto run = kelvoArm({"virtual_networks", "get", R"({"resource_group_name": "rg", "virtual_network_name": "v1"})"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Comparing the whole text also pins the key order of the reply, the two-space indent and the
    // final newline.
    EXPECT_EQ(run.out, "{\n  \"name\": \"v1\",\n  \"location\": \"westeurope\"\n}\n");
}

TEST_F(KelvoArm, AzureErrorsGoToStderrWithTheirOwnStatus) {
    // v2 reaches the same route as v1 but gets its 404, whose code and message make up the
    // expected line.
    const auto run = kelvoArm({"virtual_networks", "get", R"({"resource_group_name": "rg", "virtual_network_name": "v2"})"});
    EXPECT_EQ(run.status, 254);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "(ResourceNotFound) no such VNet\n");
}

TEST_F(KelvoArm, OtherFailuresAreNoAzureErrors) {
    // An unknown operation, missing names and unparsable parameters must end 255, so that a caller
    // can tell them from the 254 of an Azure error.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"virtual_networks", "explode", "{}"},
             {"virtual_networks", "get", "{}"},
             {"virtual_networks", "get", "not json"},
         }) {
        const auto run = kelvoArm(args);
        EXPECT_EQ(run.status, 255) << args[1] << " " << args[2];
        EXPECT_EQ(run.err.find(kSecret), std::string::npos);
    }
    env_.set("KELVO_AZURE_CA_BUNDLE", "");
    // This is the request that succeeds in the first test; only the CA setting differs, so the
    // failure comes from there.
    const auto untrusted = kelvoArm({"virtual_networks", "get", R"({"resource_group_name": "rg", "virtual_network_name": "v1"})"});
    EXPECT_EQ(untrusted.status, 255);
    EXPECT_EQ(untrusted.err.find(kSecret), std::string::npos);
}

}  // namespace
