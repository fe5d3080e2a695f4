// When a failed AWS call is tried again and how long to wait before it (the SDKs' standard
// mode: throttling, transient errors and lost connections; exponential backoff with full jitter).
#pragma once

#include <functional>
#include <string>

#include "base/clock.hpp"

namespace cloud::aws {

class RetryPolicy {
public:
    // Attempts from AWS_MAX_ATTEMPTS, else the selected profile's max_attempts, else 3;
    // ValueError when the setting is no positive whole number.
    RetryPolicy();
    // Tests: a fixed number of attempts and a source of uniform numbers in [0, 1).
    RetryPolicy(int maxAttempts, std::function<double()> uniform);

    int maxAttempts() const { return maxAttempts_; }
    // After attempt number `attempt` (1-based) failed with this HTTP status (0: none) and
    // error code (empty: none), or with no answer at all: is there another attempt?
    bool shouldRetry(int attempt, long httpStatus, const std::string& errorCode, bool connectionError) const;
    // How long to wait after attempt number `attempt` failed: uniform in
    // [0, min(20, 2^(attempt-1))] seconds.
    base::clock::Seconds delay(int attempt) const;

private:
    int maxAttempts_;
    std::function<double()> uniform_;
};

}  // namespace cloud::aws
