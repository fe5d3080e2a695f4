// When a failed AWS call is tried again and how long to wait before it (the SDKs' standard
// mode: throttling, transient errors and lost connections; exponential backoff with full jitter).
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "cloud/http/http.hpp"

namespace cloud::aws {

class RetryPolicy {
public:
    // One failed attempt: an error answer (its HTTP status and error code, empty when none), or
    // no answer at all and what kind of failure that was.
    struct Failure {
        Failure(long httpStatus, std::string errorCode, bool noAnswerAtAll = false,
                http::ConnectionError::Kind failureKind = http::ConnectionError::Kind::Other)
            : status(httpStatus), code(std::move(errorCode)), noAnswer(noAnswerAtAll), kind(failureKind) {}
        // No answer at all.
        static Failure of(const http::ConnectionError& e) { return {0, "", true, e.kind()}; }

        long status;
        std::string code;
        bool noAnswer;
        http::ConnectionError::Kind kind;
    };

    // Attempts from AWS_MAX_ATTEMPTS, else the selected profile's max_attempts, else 3;
    // ValueError when the setting is no positive whole number.
    RetryPolicy();
    // Tests: a fixed number of attempts and a source of uniform numbers in [0, 1).
    RetryPolicy(int maxAttempts, std::function<double()> uniform);

    [[nodiscard]] int maxAttempts() const { return maxAttempts_; }
    // After attempt number `attempt` (1-based) failed so: is there another attempt? Never after
    // the last one, nor after a peer the TLS checks refused.
    [[nodiscard]] bool shouldRetry(int attempt, const Failure& failure) const;
    // How long to wait after attempt number `attempt` failed: uniform in
    // [0, min(20, 2^(attempt-1))] seconds.
    [[nodiscard]] base::clock::Seconds delay(int attempt) const;

private:
    int maxAttempts_;
    std::function<double()> uniform_;
};

}  // namespace cloud::aws
