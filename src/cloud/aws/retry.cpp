// When a failed AWS call is tried again and how long to wait before it (the SDKs' standard
// mode: throttling, transient errors and lost connections; exponential backoff with full jitter).
#include "cloud/aws/retry.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "base/error.hpp"
#include "cloud/aws/profile.hpp"

namespace cloud::aws {
namespace {

// Decides whether a failed attempt is repeated and draws the random wait before the next one. The
// policy fixes its attempt limit and random source when constructed and keeps no count: the caller
// passes the number of the attempt that just failed, starting at 1, to shouldRetry() and then to
// delay(). The limit includes the first send, so 3 allows two retries.
constexpr int kDefaultAttempts = 3;
constexpr double kMaxBackoffSeconds = 20;

// The array sizes are written out: dropping an entry without lowering the number leaves a null
// pointer at the end, which listed() cannot compare.
constexpr std::array<const char*, 14> kThrottlingCodes{"Throttling",
                                                       "ThrottlingException",
                                                       "ThrottledException",
                                                       "RequestThrottledException",
                                                       "TooManyRequestsException",
                                                       "ProvisionedThroughputExceededException",
                                                       "TransactionInProgressException",
                                                       "RequestLimitExceeded",
                                                       "BandwidthLimitExceeded",
                                                       "LimitExceededException",
                                                       "RequestThrottled",
                                                       "SlowDown",
                                                       "PriorRequestNotComplete",
                                                       "EC2ThrottledException"};
constexpr std::array<const char*, 3> kTransientCodes{"RequestTimeout", "RequestTimeoutException",
                                                     "PriorRequestNotComplete"};
constexpr std::array<long, 4> kTransientStatuses{500, 502, 503, 504};

// A template because the lists differ in length. The match is exact and case-sensitive, on the
// text and not the pointer.
template <typename List>
bool listed(const List& list, const std::string& code) {
    return std::any_of(list.begin(), list.end(), [&code](const char* c) { return code == c; });
}

// An empty variable counts as unset and falls through to the config file. The whole text must be a
// number of at least 1: "0", "3x", " 3" and values too large for int all throw.
int configuredAttempts() {
    const char* fromEnv = std::getenv("AWS_MAX_ATTEMPTS");
    const std::string text = fromEnv && *fromEnv ? fromEnv : configSetting("max_attempts");
    if (text.empty()) return kDefaultAttempts;
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1)
        throw base::ValueError(fmt::format("max_attempts must be a positive whole number, not '{}'", text));
    return value;
}

// One engine per thread, seeded once, so concurrent callers need no lock. Results lie in [0, 1).
double randomUniform() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

// Bad configuration throws here, before anything can be sent under the policy.
RetryPolicy::RetryPolicy() : RetryPolicy(configuredAttempts(), randomUniform) {}

RetryPolicy::RetryPolicy(int maxAttempts, std::function<double()> uniform)
    : maxAttempts_(maxAttempts), uniform_(std::move(uniform)) {}

// With a limit of 3, failures of attempts 1 and 2 may be retried and that of attempt 3 never is.
bool RetryPolicy::shouldRetry(int attempt, const Failure& failure) const {
    if (attempt >= maxAttempts_) return false;
    // Without an answer there is no code or status to judge, only the kind of connection failure.
    if (failure.noAnswer) return failure.kind != http::ConnectionError::Kind::Tls;
    // Codes are checked before the status, so throttling reported with status 400 is still
    // retried.
    if (listed(kThrottlingCodes, failure.code) || listed(kTransientCodes, failure.code)) return true;
    return std::find(kTransientStatuses.begin(), kTransientStatuses.end(), failure.status) !=
           kTransientStatuses.end();
}

base::clock::Seconds RetryPolicy::delay(int attempt) const {
    const double ceiling = std::min(kMaxBackoffSeconds, std::pow(2.0, std::max(attempt, 1) - 1));
    return base::clock::Seconds(uniform_() * ceiling);
}

}  // namespace cloud::aws
