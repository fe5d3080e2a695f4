// No error text or log line of the transport layer shows a secret key, session token,
// signature or Authorization header, whatever fails.
#include <gtest/gtest.h>

#include <functional>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "cloud/aws/credentials.hpp"
#include "cloud/aws/sigv4.hpp"
#include "cloud/http/http.hpp"
#include "support/env.hpp"
#include "support/logcapture.hpp"
#include "support/loopback_server.hpp"
#include "support/random_text.hpp"

namespace cloud::aws {
namespace {

// Gathers the texts of many provoked failures and all captured log lines, then searches each of
// them for each secret.
TEST(SecretsTest, FailureTextsAndLogLinesHoldNoSecrets) {
    testsupport::ScopedEnv env;
    env.unsetPrefixed("AWS_")
        .set("AWS_CONFIG_FILE", "/dev/null")
        .set("AWS_SHARED_CREDENTIALS_FILE", "/dev/null");
    // Has to exist before the first failure, or its log lines would be missed.
    testsupport::LogCapture log("kelvo");
    // Cached credentials from an earlier test could satisfy a lookup below that is meant to fail.
    resetCredentialCacheForTest();
    base::clock::FakeClock clock;

    // The secret parts are long random strings, so finding one in a message cannot be a
    // coincidence.
    const Credentials creds{"ASIAKELVOSECRETS", testsupport::randomText(40), testsupport::randomText(200)};
    const std::string containerToken = testsupport::randomText(32);
    testsupport::LoopbackServer slow;
    slow.server().Post("/", [](const httplib::Request&, httplib::Response& res) {
        // Three times the limit of 0.1 seconds set below, so the request times out while the
        // server is still holding the answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        res.set_content("late", "text/plain");
    });
    slow.server().Get("/fail", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    slow.start();
    // Nothing listens on this port, so connections to it are refused at once.
    const std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::unusedLoopbackPort());

    auto signedRequest = [&](const std::string& url) {
        http::Request request;
        request.method = "POST";
        request.url = url;
        request.body = "Action=GetCallerIdentity&Version=2011-06-15";
        signV4(request, creds, "us-east-1", "sts", base::clock::now());
        return request;
    };
    const http::Request sample = signedRequest(refused + "/");
    // Relies on signV4 adding the Authorization header last.
    const std::string authorization = sample.headers.back().second;
    // Skips the 10 characters of "Signature=" and takes the rest, as the signature is the final
    // part of the header.
    const std::string signature = authorization.substr(authorization.find("Signature=") + 10);

    http::Options shortLimits;
    shortLimits.totalTimeoutSeconds = 0.1;
    // Each entry must throw. The first puts the sample's signature into the URL, where an error
    // text quoting the address would reveal it.
    std::vector<std::function<void()>> failures{
        [&] { (void)http::send(signedRequest(refused + "/?X-Amz-Signature=" + signature)); },
        [&] { (void)http::send(signedRequest(slow.url() + "/"), shortLimits); },
        [&] {
            // A line break inside a header value must make the send fail, and the error may not
            // quote the value, which starts with the session token.
            http::Request bad = signedRequest(slow.url() + "/");
            bad.headers.emplace_back("X-Amz-Security-Token", creds.sessionToken + "\r\nX: y");
            (void)http::send(bad);
        },
        [&] {
            (void)resolveCredentials({creds.accessKeyId, "", creds.sessionToken});
        },
        [&] {
            // Lives only as long as this lambda, so the incomplete key settings do not reach the
            // next case.
            testsupport::ScopedEnv inner;
            inner.set("AWS_ACCESS_KEY_ID", creds.accessKeyId).set("AWS_SESSION_TOKEN", creds.sessionToken);
            (void)resolveCredentials({});
        },
        [&] {
            // The container endpoint answers 500 to a request that had an authorization token of
            // its own to present.
            testsupport::ScopedEnv inner;
            inner.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", slow.url() + "/fail")
                .set("AWS_CONTAINER_AUTHORIZATION_TOKEN", containerToken);
            (void)resolveCredentials({});
        },
        [&] {
            // With no other source set, the lookup gets as far as the metadata service, whose
            // address refuses the connection.
            testsupport::ScopedEnv inner;
            inner.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", refused);
            (void)resolveCredentials({});
        },
    };
    std::vector<std::string> texts;
    for (const auto& failure : failures) {
        try {
            failure();
            // Does not throw, so a case that unexpectedly succeeds is reported and the remaining
            // ones still run.
            ADD_FAILURE() << "expected a failure";
        } catch (const std::exception& e) {
            texts.push_back(e.what());
        }
    }
    // Log lines go through the same search as the exception texts.
    for (const auto& [level, line] : log.lines()) texts.push_back(line);

    for (const std::string& text : texts) {
        // The header name and the algorithm name are searched for too, which catches a printed
        // Authorization header even if its signature differs from the sample's.
        for (const std::string& secret :
             {creds.secretAccessKey, creds.sessionToken, signature, containerToken,
              std::string("Authorization"), std::string("AWS4-HMAC-SHA256")})
            EXPECT_EQ(text.find(secret), std::string::npos) << "'" << text << "' shows a secret";
    }
}

}  // namespace
}  // namespace cloud::aws
