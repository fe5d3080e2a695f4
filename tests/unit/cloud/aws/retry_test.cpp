// Standard-mode retry decisions, backoff bounds and the attempt setting.
#include "cloud/aws/retry.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/error.hpp"
#include "support/env.hpp"
#include "support/tempdir.hpp"

namespace cloud::aws {
namespace {

TEST(RetryPolicyTest, RetriesThrottlingTransientAndConnectionFailuresOnly) {
    // The fixed draw stands in for the random source, and with three attempts allowed the limit
    // cannot decide the outcome of attempt 1.
    const RetryPolicy policy(3, [] { return 0.5; });
    struct Case {
        long status;
        const char* code;
        bool connection;
        bool retry;
    };
    // Any one of three signs is enough for a retry: a known code (400 with Throttling), a status
    // (502 with an empty code) or a lost connection (status 0). A 5xx status is not enough by
    // itself, as 501 with NotImplemented shows.
    for (const Case& c : std::vector<Case>{
             {400, "Throttling", false, true},
             {400, "RequestLimitExceeded", false, true},
             {503, "SlowDown", false, true},
             {400, "EC2ThrottledException", false, true},
             {400, "RequestTimeout", false, true},
             {400, "PriorRequestNotComplete", false, true},
             {500, "InternalError", false, true},
             {502, "", false, true},
             {504, "", false, true},
             {0, "", true, true},
             {400, "InvalidVpcID.NotFound", false, false},
             {403, "UnauthorizedOperation", false, false},
             {404, "", false, false},
             {501, "NotImplemented", false, false},
             {429, "", false, false},  // status alone: only the codes mark throttling
         }) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.code);
        EXPECT_EQ(policy.shouldRetry(1, {c.status, c.code, c.connection}), c.retry);
    }
}

// A peer the TLS checks refused stays refused; every other lost connection may come back.
TEST(RetryPolicyTest, RetriesLostConnectionsButNotARefusedCertificate) {
    using Kind = http::ConnectionError::Kind;
    const RetryPolicy policy(3, [] { return 0.5; });
    for (const auto& [kind, retry] : std::vector<std::pair<Kind, bool>>{{Kind::Refused, true},
                                                                        {Kind::Timeout, true},
                                                                        {Kind::Dns, true},
                                                                        {Kind::Other, true},
                                                                        {Kind::Tls, false}}) {
        SCOPED_TRACE(http::kindName(kind));
        // The failure is built from the exception, so this covers the mapping from connection
        // error kind to retry decision as well as the decision.
        EXPECT_EQ(policy.shouldRetry(1, RetryPolicy::Failure::of(http::ConnectionError("no answer", kind))),
                  retry);
    }
}

TEST(RetryPolicyTest, StopsAtTheLastAttempt) {
    const RetryPolicy policy(3, [] { return 0.5; });
    // The argument is the number of the attempt that has just failed: after attempt 2 of 3 one is
    // left, after attempt 3 none.
    EXPECT_TRUE(policy.shouldRetry(2, {0, "Throttling"}));
    EXPECT_FALSE(policy.shouldRetry(3, {0, "Throttling"}));
    // The limit outranks the cause. With one attempt allowed, even a 503 that is also marked as a
    // connection failure is not retried.
    EXPECT_FALSE(RetryPolicy(1, [] { return 0.5; }).shouldRetry(1, {503, "", true}));
}

TEST(RetryPolicyTest, BackoffIsFullJitterUnderACappedExponential) {
    // Captured by reference, so each assignment in the loop sets the next draw of the policy
    // already built.
    double draw = 0;
    const RetryPolicy policy(10, [&draw] { return draw; });
    // The ceiling doubles with each attempt and stops at 20: attempt 5 gives 16, attempt 6 would
    // give 32 and is cut to 20, and attempt 7 stays there.
    const std::vector<double> ceilings{1, 2, 4, 8, 16, 20, 20};
    for (size_t i = 0; i < ceilings.size(); ++i) {
        const int attempt = static_cast<int>(i) + 1;
        draw = 0.0;
        EXPECT_DOUBLE_EQ(policy.delay(attempt).count(), 0.0);
        // Just under 1, the top of the random range. At the highest ceiling this gives 19.99998,
        // which is 0.00002 short of 20 and well inside the tolerance of 0.0001.
        draw = 0.999999;
        EXPECT_NEAR(policy.delay(attempt).count(), ceilings[i], 1e-4) << attempt;
        // The delay is draw times ceiling, with no fixed minimum part: a draw of 0 gives 0 and 0.5
        // gives exactly half.
        draw = 0.5;
        EXPECT_DOUBLE_EQ(policy.delay(attempt).count(), ceilings[i] / 2) << attempt;
    }
}

TEST(RetryPolicyTest, RealRandomStaysInBoundsAndVaries) {
    testsupport::ScopedEnv env;
    // The default constructor reads its limit from the environment or the profile, so settings of
    // the machine running the test must not reach it.
    env.unsetPrefixed("AWS_").set("AWS_CONFIG_FILE", "/dev/null");
    const RetryPolicy policy;
    // Both start outside the possible range, so the first delay replaces them.
    double low = 100, high = -1;
    for (int i = 0; i < 200; ++i) {
        // Attempt 3 has a ceiling of 4, which is the upper bound checked below.
        const double d = policy.delay(3).count();
        low = std::min(low, d);
        high = std::max(high, d);
    }
    EXPECT_GE(low, 0.0);
    EXPECT_LE(high, 4.0);
    // Holds unless all 200 draws come out the same, so a constant in place of the random source
    // would fail here.
    EXPECT_LT(low, high);
}

TEST(RetryPolicyTest, MaxAttemptsFromEnvironmentOrProfile) {
    testsupport::ScopedEnv env;
    env.unsetPrefixed("AWS_").set("AWS_CONFIG_FILE", "/dev/null");
    // With neither variable nor profile entry the limit is 3.
    EXPECT_EQ(RetryPolicy().maxAttempts(), 3);
    env.set("AWS_MAX_ATTEMPTS", "5");
    EXPECT_EQ(RetryPolicy().maxAttempts(), 5);
    // Zero, a negative number, a word and a fraction are all refused in the constructor instead of
    // falling back to the default.
    for (const char* bad : {"0", "-1", "three", "2.5"}) {
        env.set("AWS_MAX_ATTEMPTS", bad);
        EXPECT_THROW(RetryPolicy(), base::ValueError) << bad;
    }

    const testsupport::TempDir dir;
    const std::string config = dir.file("config");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a policy reads it.
    std::ofstream(config) << "[default]\nmax_attempts = 7\n[profile other]\nmax_attempts = 2\n";
    // The variable still holds the last bad value from the loop and would make the constructor
    // throw, so it has to go before the profile is tried.
    env.unset("AWS_MAX_ATTEMPTS").set("AWS_CONFIG_FILE", config);
    EXPECT_EQ(RetryPolicy().maxAttempts(), 7);
    // Selects the section headed "profile other"; without this variable the default section
    // applied.
    env.set("AWS_PROFILE", "other");
    EXPECT_EQ(RetryPolicy().maxAttempts(), 2);
}

}  // namespace
}  // namespace cloud::aws
