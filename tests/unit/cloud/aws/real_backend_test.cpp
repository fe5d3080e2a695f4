// The real backend end to end against a loopback server: signing and sending, retries on a
// scripted throttling reply, idempotency tokens, IAM policy documents, and error texts that
// keep the caller's secrets out.
#include "cloud/aws/real_backend.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "cloud/aws/client.hpp"
#include "cloud/http/http.hpp"
#include "support/env.hpp"
#include "support/logcapture.hpp"
#include "support/loopback_server.hpp"
#include "support/tls.hpp"

namespace cloud::aws {
namespace {

// The fixed answers the server plays back, and what it was sent.
struct Script {
    // Guards the two members below, which the server's handler and the test use from different
    // threads.
    std::mutex mutex;
    std::deque<std::pair<int, std::string>> replies;
    std::vector<httplib::Request> requests;
};

// A scripted status that closes the connection without an answer.
constexpr int kDrop = 0;

const Credentials kCredentials{"AKIDEXAMPLE", "test-secret-key-0123456789", "test-session-token-abcdef"};

constexpr const char* kCallerIdentity =
    "<GetCallerIdentityResponse><GetCallerIdentityResult><Arn>arn:aws:iam::123456789012:user/op</Arn>"
    "<UserId>AIDA1</UserId><Account>123456789012</Account></GetCallerIdentityResult>"
    "<ResponseMetadata><RequestId>req-ok</RequestId></ResponseMetadata></GetCallerIdentityResponse>";

// Builds an error reply in the query protocol's form. The message is inserted unescaped, so it
// must not contain markup.
std::string queryError(const std::string& code, const std::string& message) {
    return "<ErrorResponse><Error><Type>Sender</Type><Code>" + code + "</Code><Message>" + message +
           "</Message></Error><RequestId>req-err</RequestId></ErrorResponse>";
}

// Runs one loopback server for the whole suite. A test queues answers with reply(), makes its
// calls through a real backend and reads what arrived with requests(). Server and script are
// static and shared, so SetUp empties the script to keep one test's leftovers out of the next.
class RealBackendTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        script_ = new Script;
        server_ = new testsupport::LoopbackServer();
        server_->server().Post("/", [](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(script_->mutex);
            script_->requests.push_back(req);
            // The pair is copied out of the queue, so the pop below doesn't touch it. An empty
            // queue answers 500 with no body, so a request nobody planned for meets an error and
            // not a success.
            auto [status, body] =
                script_->replies.empty() ? std::pair<int, std::string>{500, ""} : script_->replies.front();
            if (!script_->replies.empty()) script_->replies.pop_front();
            if (status == kDrop) return testsupport::dropAnswer(res);
            // A careless peer that echoes what it was sent back into its error message.
            auto echo =
                req.get_header_value("Authorization") + " " + req.get_header_value("X-Amz-Security-Token");
            auto at = body.find("{echo}");
            if (at != std::string::npos) body.replace(at, 6, echo);
            res.status = status;
            res.set_content(body, "text/xml");
        });
        server_->start();
    }
    static void TearDownTestSuite() {
        // The server goes first, because its handler uses the script.
        delete server_;
        delete script_;
    }
    void SetUp() override {
        // AWS_MAX_ATTEMPTS fixes the limit at 3, which the counts of requests, pauses and warnings
        // in the tests rely on.
        env_.unsetPrefixed("AWS_").set("AWS_ENDPOINT_URL", server_->url()).set("AWS_MAX_ATTEMPTS", "3");
        std::lock_guard lock(script_->mutex);
        script_->replies.clear();
        script_->requests.clear();
    }
    static void reply(int status, std::string body) {
        std::lock_guard lock(script_->mutex);
        script_->replies.emplace_back(status, std::move(body));
    }
    static std::vector<httplib::Request> requests() {
        std::lock_guard lock(script_->mutex);
        // Returns a copy made under the lock, so a test can examine it while the server is still
        // running.
        return script_->requests;
    }

    testsupport::ScopedEnv env_;
    static inline Script* script_ = nullptr;
    static inline testsupport::LoopbackServer* server_ = nullptr;
};

TEST_F(RealBackendTest, RetriesAThrottlingReplyAfterABackoffThenParses) {
    // Takes the place of the real clock, so the pauses between attempts are recorded and cost no
    // time.
    base::clock::FakeClock clock;
    reply(400, queryError("Throttling", "Rate exceeded"));
    reply(200, kCallerIdentity);
    Client sts("sts", "us-east-1", kCredentials, makeRealBackend());
    auto result = sts.call("GetCallerIdentity");
    EXPECT_EQ(result["Account"], "123456789012");
    EXPECT_EQ(result["ResponseMetadata"]["RequestId"], "req-ok");
    // Counts the repeats and not the attempts: two requests were sent, so the value is 1.
    EXPECT_EQ(result["ResponseMetadata"]["RetryAttempts"], 1);
    ASSERT_EQ(clock.sleeps().size(), 1U);
    // The first pause is checked as a range from 0 to 1 second, not as an exact value.
    EXPECT_GE(clock.sleeps()[0], 0.0);
    EXPECT_LE(clock.sleeps()[0], 1.0);
    auto sent = requests();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0].body, "Action=GetCallerIdentity&Version=2011-06-15");
    EXPECT_NE(sent[0].get_header_value("Authorization").find("Credential=AKIDEXAMPLE/"), std::string::npos);
    EXPECT_EQ(sent[0].get_header_value("X-Amz-Security-Token"), kCredentials.sessionToken);
}

TEST_F(RealBackendTest, GivesUpAfterTheLastAttemptWithTheServicesError) {
    base::clock::FakeClock clock;
    // As many failures as there are attempts, so the last one has to be reported to the caller.
    for (int i = 0; i < 3; ++i) reply(503, queryError("ServiceUnavailable", "try later"));
    Client sts("sts", "us-east-1", kCredentials, makeRealBackend());
    try {
        sts.call("GetCallerIdentity");
        FAIL() << "no error";
    } catch (const ClientError& e) {
        EXPECT_STREQ(
            e.what(),
            "An error occurred (ServiceUnavailable) when calling the GetCallerIdentity operation: try later");
        EXPECT_EQ(e.httpStatus(), 503);
        EXPECT_EQ(e.requestId(), "req-err");
    }
    EXPECT_EQ(requests().size(), 3U);
    // No pause follows the last attempt: three requests have two gaps.
    EXPECT_EQ(clock.sleeps().size(), 2U);
}

TEST_F(RealBackendTest, ErrorTextsNeverCarryTheSecretTokenOrSignature) {
    // The handler replaces {echo} with the Authorization header and the session token it received.
    // The secret key is never sent in a request, so it is written into the reply directly.
    reply(403, queryError("SignatureDoesNotMatch",
                          "we computed something else for {echo} with test-secret-key-0123456789"));
    Client sts("sts", "us-east-1", kCredentials, makeRealBackend());
    try {
        sts.call("GetCallerIdentity");
        FAIL() << "no error";
    } catch (const ClientError& e) {
        std::string text = e.what();
        auto authorization = requests().at(0).get_header_value("Authorization");
        // 10 is the length of "Signature=", so this takes what follows it to the end of the
        // header.
        auto signature = authorization.substr(authorization.find("Signature=") + 10);
        // An empty signature would be found in any text at position 0, and the checks below would
        // fail for the wrong reason.
        ASSERT_FALSE(signature.empty());
        for (const auto& secret : {kCredentials.secretAccessKey, kCredentials.sessionToken, signature}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
            EXPECT_EQ(e.message().find(secret), std::string::npos) << e.message();
        }
        // Removing secrets must leave the service's error code readable.
        EXPECT_NE(text.find("(SignatureDoesNotMatch)"), std::string::npos);
    }
}

TEST_F(RealBackendTest, FillsIdempotencyTokensTheCallerLeftOut) {
    reply(200,
          "<CreateNatGatewayResponse><requestId>r</requestId><natGateway><natGatewayId>nat-1</natGatewayId>"
          "</natGateway></CreateNatGatewayResponse>");
    // Without a gateway in it, because the second call is checked by its request alone.
    reply(200, "<CreateNatGatewayResponse><requestId>r</requestId></CreateNatGatewayResponse>");
    Client ec2("ec2", "us-east-1", kCredentials, makeRealBackend());
    EXPECT_EQ(ec2.call("CreateNatGateway", {{"SubnetId", "subnet-1"}})["NatGateway"]["NatGatewayId"],
              "nat-1");
    ec2.call("CreateNatGateway", {{"SubnetId", "subnet-1"}, {"ClientToken", "mine"}});
    auto sent = requests();
    ASSERT_EQ(sent.size(), 2U);
    // The generated token has no fixed value, so its presence is what can be checked. The second
    // request must keep the caller's own "mine".
    EXPECT_NE(sent[0].body.find("&ClientToken="), std::string::npos) << sent[0].body;
    EXPECT_NE(sent[1].body.find("&ClientToken=mine"), std::string::npos) << sent[1].body;
}

TEST_F(RealBackendTest, DecodesIamPolicyDocuments) {
    // The service sends the policy as percent-encoded JSON inside the XML: %7B%22Version%22 stands
    // for {"Version". The caller should get the parsed document and not this text.
    reply(200,
          "<GetPolicyVersionResponse><GetPolicyVersionResult><PolicyVersion>"
          "<Document>%7B%22Version%22%3A%20%222012-10-17%22%2C%20%22Statement%22%3A%20%5B%5D%7D</Document>"
          "<VersionId>v3</VersionId><IsDefaultVersion>true</IsDefaultVersion></PolicyVersion>"
          "</GetPolicyVersionResult><ResponseMetadata><RequestId>r</RequestId></ResponseMetadata>"
          "</GetPolicyVersionResponse>");
    Client iam("iam", "", kCredentials, makeRealBackend());
    auto version = iam.call("GetPolicyVersion",
                            {{"PolicyArn", "arn:aws:iam::123456789012:policy/p"}, {"VersionId", "v3"}});
    EXPECT_EQ(version["PolicyVersion"]["Document"],
              base::Dict::parse(R"({"Version": "2012-10-17", "Statement": []})"));
}

// Each retry after no answer is a warning line, so a waiting run says why.
TEST_F(RealBackendTest, RetriesWhenNoOneAnswersThenReportsTheConnectionError) {
    struct Case {
        std::string name;
        bool refused;  // else the server drops every connection without an answer
        std::string kind;
    };
    for (const Case& c : {Case{"refused", true, "refused"}, Case{"dropped", false, "other"}}) {
        SCOPED_TRACE(c.name);
        base::clock::FakeClock clock;
        testsupport::LogCapture log("kelvo.cloud.aws");
        if (c.refused) {
            // A port with no listener makes the connection attempt itself fail, which is reported
            // as kind refused.
            env_.set("AWS_ENDPOINT_URL", "http://127.0.0.1:" + std::to_string(testsupport::unusedLoopbackPort()));
        } else {
            // Set again because the case before it left the variable pointing at the unused port.
            env_.set("AWS_ENDPOINT_URL", server_->url());
            // One drop per attempt. With fewer, the empty script would answer 500, and that is an
            // answer.
            for (int i = 0; i < 3; ++i) reply(kDrop, "");
        }
        Client sts("sts", "us-east-1", kCredentials, makeRealBackend());
        EXPECT_THROW(sts.call("GetCallerIdentity"), http::ConnectionError);
        EXPECT_EQ(clock.sleeps().size(), 2U);
        std::vector<std::string> warnings;
        for (const auto& [level, text] : log.lines()) {
            if (level == base::log::WARNING) warnings.push_back(text);
        }
        // Two warnings for three attempts: the last failure reaches the caller as the exception
        // and announces no retry.
        ASSERT_EQ(warnings.size(), 2U);
        for (int attempt = 1; attempt <= 2; ++attempt) {
            // Attempts count from 1, the vector from 0. The start and the end of the line are
            // compared, and the failure details in between are left open.
            const std::string& w = warnings[attempt - 1];
            EXPECT_TRUE(w.starts_with("sts GetCallerIdentity: no answer (" + c.kind + ": POST ")) << w;
            EXPECT_TRUE(w.ends_with("), attempt " + std::to_string(attempt) + " of 3, trying again")) << w;
        }
    }
}

// A refused certificate would be refused again on the next attempt, so the backend reports it at
// once and doesn't use up its retries.
TEST_F(RealBackendTest, ACertificateTheTlsChecksRefuseIsNotTriedAgain) {
    const auto tls = testsupport::makeTlsFiles();
    testsupport::LoopbackServer untrusted(tls.cert, tls.key);
    untrusted.start();
    base::clock::FakeClock clock;
    env_.set("AWS_ENDPOINT_URL", untrusted.url());
    Client sts("sts", "us-east-1", kCredentials, makeRealBackend());
    try {
        (void)sts.call("GetCallerIdentity");
        ADD_FAILURE() << "expected a ConnectionError";
    } catch (const http::ConnectionError& e) {
        EXPECT_EQ(e.kind(), http::ConnectionError::Kind::Tls) << e.what();
    }
    // No pause was made, so no second attempt was prepared.
    EXPECT_TRUE(clock.sleeps().empty());
    std::filesystem::remove_all(tls.dir);
}

// The status of the base::Exit the call ends with; -1 when it returns.
int stopStatus(Client& client) {
    try {
        (void)client.call("GetCallerIdentity");
    } catch (const base::Exit& e) {
        // Other exceptions pass through and fail the test that called, so a connection error can't
        // be mistaken for a stop.
        return e.status;
    }
    return -1;
}

TEST_F(RealBackendTest, CtrlCGivesUpTheAttemptThatGetsNoAnswerAndSendsNoOther) {
    // Takes the connection and sends nothing back, so the call is still waiting for its answer
    // when the signal comes.
    testsupport::SilentPeer peer;
    env_.set("AWS_ENDPOINT_URL", peer.url());
    // Has to exist before the thread below sends SIGINT, whose default action would end the whole
    // test process.
    const base::interrupt::StopSignals ctrlC;  // as a command that notes Ctrl-C
    std::chrono::steady_clock::time_point sent;
    std::thread operatorKeys([&] {
        // Waits until the request has connected, so the signal hits a running attempt and not the
        // time before it.
        EXPECT_TRUE(peer.waitForConnections(1, std::chrono::seconds(10)));
        // Taken before the signal goes out, so the measured time covers the whole reaction to it.
        sent = std::chrono::steady_clock::now();
        ::kill(::getpid(), SIGINT);
    });
    Client sts("sts", "us-east-1", kCredentials, makeRealBackend());
    EXPECT_EQ(stopStatus(sts), base::interrupt::kStoppedStatus);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - sent;
    // A std::thread that is destroyed while still joinable ends the process, so it is joined
    // before the test returns.
    operatorKeys.join();
    EXPECT_LT(took.count(), 3.0);  // within a second, with room for a loaded machine
    // Two more attempts were allowed, so a single connection shows that the stop also cancels the
    // retries.
    EXPECT_EQ(peer.connections(), 1);
}

TEST_F(RealBackendTest, CtrlCWhileWaitingToRetrySendsNothingMore) {
    base::clock::FakeClock clock;
    for (int i = 0; i < 3; ++i) reply(503, queryError("ServiceUnavailable", "try later"));
    const base::interrupt::StopSignals ctrlC;  // as a command that notes Ctrl-C
    // Puts the signal exactly into the pause after the first 503. raise() returns after the
    // handler has run, so the stop is already noted when the pause ends.
    base::clock::setSleep([](base::clock::Seconds) { ::raise(SIGINT); });
    Client sts("sts", "us-east-1", kCredentials, makeRealBackend());
    EXPECT_EQ(stopStatus(sts), base::interrupt::kStoppedStatus);
    // Two replies are still queued, so a retry would have been answered and would show up in this
    // count.
    EXPECT_EQ(requests().size(), 1U);
}

}  // namespace
}  // namespace cloud::aws
