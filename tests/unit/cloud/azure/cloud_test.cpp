// Which cloud the environment selects, and what overrides it.
#include "cloud/azure/cloud.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "support/env.hpp"

namespace cloud::azure {
namespace {

// Each row sets up to three variables and compares the whole outcome: both hosts and the token
// scope.
TEST(AzureCloudTest, EnvironmentSelectsCloudAndOverrides) {
    struct Case {
        const char* environment;  // nullptr: unset
        const char* authority;
        const char* endpoint;
        const char* arm;
        const char* login;
        const char* scope;
    };
    // An unset variable, an empty one and public give the same cloud. Trailing slashes are trimmed
    // from an override, even two of them, so that paths can be appended to it. A bare host name
    // such as login.test is given the https scheme.
    for (const Case& c : std::vector<Case>{
             {nullptr, nullptr, nullptr, "https://management.azure.com", "https://login.microsoftonline.com",
              "https://management.azure.com/.default"},
             {"", nullptr, nullptr, "https://management.azure.com", "https://login.microsoftonline.com",
              "https://management.azure.com/.default"},
             {"public", nullptr, nullptr, "https://management.azure.com", "https://login.microsoftonline.com",
              "https://management.azure.com/.default"},
             {"china", nullptr, nullptr, "https://management.chinacloudapi.cn", "https://login.chinacloudapi.cn",
              "https://management.chinacloudapi.cn/.default"},
             // Overrides move the hosts, never the token's scope.
             {"china", "https://127.0.0.1:8443/", "https://127.0.0.1:9443//", "https://127.0.0.1:9443",
              "https://127.0.0.1:8443", "https://management.chinacloudapi.cn/.default"},
             {nullptr, "login.test", nullptr, "https://management.azure.com", "https://login.test",
              "https://management.azure.com/.default"},
         }) {
        SCOPED_TRACE(c.environment ? c.environment : "(unset)");
        testsupport::ScopedEnv env;
        // All three variables are cleared first, so that a value in the environment of the test
        // run cannot decide a row. A null column then simply stays unset.
        env.unset("ARM_ENVIRONMENT").unset("AZURE_AUTHORITY_HOST").unset("KELVO_ARM_ENDPOINT");
        if (c.environment) env.set("ARM_ENVIRONMENT", c.environment);
        if (c.authority) env.set("AZURE_AUTHORITY_HOST", c.authority);
        if (c.endpoint) env.set("KELVO_ARM_ENDPOINT", c.endpoint);
        // Called after the variables are in place, since it reads them at the time of the call.
        const auto cloud = cloudFromEnvironment();
        EXPECT_EQ(cloud.armEndpoint, c.arm);
        EXPECT_EQ(cloud.authorityHost, c.login);
        EXPECT_EQ(cloud.tokenScope, c.scope);
    }
}

// Calls cloudFromEnvironment() twice around a change. The second result follows the change, so the
// variable is read on each call and not remembered from the first.
TEST(AzureCloudTest, CaBundleComesFromItsVariable) {
    testsupport::ScopedEnv env;
    env.unset("ARM_ENVIRONMENT").set("KELVO_AZURE_CA_BUNDLE", "/tmp/extra-ca.pem");
    EXPECT_EQ(cloudFromEnvironment().caBundle, "/tmp/extra-ca.pem");
    env.unset("KELVO_AZURE_CA_BUNDLE");
    // An unset variable gives an empty path, not an error.
    EXPECT_EQ(cloudFromEnvironment().caBundle, "");
}

TEST(AzureCloudTest, RefusesUnknownCloudsAndPlainHttp) {
    struct Case {
        const char* variable;
        const char* value;
        const char* message;
    };
    // Names are matched exactly: china is accepted above, China is not. An override that spells
    // out http is refused rather than raised to https, unlike a bare host name. The message quotes
    // the variable and its value, so the user can see which setting to correct.
    for (const Case& c : std::vector<Case>{
             {"ARM_ENVIRONMENT", "usgovernment", "ARM_ENVIRONMENT must be one of public, china, not 'usgovernment'"},
             {"ARM_ENVIRONMENT", "China", "ARM_ENVIRONMENT must be one of public, china, not 'China'"},
             {"AZURE_AUTHORITY_HOST", "http://127.0.0.1:80",
              "AZURE_AUTHORITY_HOST must be an https URL, not 'http://127.0.0.1:80'"},
             {"KELVO_ARM_ENDPOINT", "http://127.0.0.1:80",
              "KELVO_ARM_ENDPOINT must be an https URL, not 'http://127.0.0.1:80'"},
         }) {
        SCOPED_TRACE(c.value);
        testsupport::ScopedEnv env;
        env.unset("ARM_ENVIRONMENT").unset("AZURE_AUTHORITY_HOST").unset("KELVO_ARM_ENDPOINT");
        // With the other variables cleared, this one alone can cause the error.
        env.set(c.variable, c.value);
        try {
            cloudFromEnvironment();
            ADD_FAILURE() << "no error";
        } catch (const base::ValueError& e) {
            // EXPECT_STREQ compares the characters; EXPECT_EQ on two char pointers would compare
            // their addresses.
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace cloud::azure
