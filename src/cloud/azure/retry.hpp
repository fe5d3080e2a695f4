// When the Azure client sends a request again and how long it waits first: azure-core's
// policy (10 retries in all, at most 3 for error answers and 3 for lost connections; the
// first at once, then 0.8 * 2^(n-1) s up to 120 s, where the answer's Retry-After wins).
#pragma once

#include <optional>
#include <string>

#include "base/clock.hpp"
#include "cloud/http/http.hpp"

namespace cloud::azure {

// The retry budget of one request; make one per request.
class Retries {
public:
    explicit Retries(std::string method);

    // After an answer of status >= 400: the wait before sending again, or nullopt when this
    // answer is final. Retried: 408, 429, 500, 502, 503, 504 and 506 up, for POST and PATCH
    // only 500, 503 and 504; any status when the answer carries Retry-After.
    std::optional<base::clock::Seconds> afterAnswer(const http::Response& response);
    // After no answer at all: the wait, or nullopt when the failure is final (POST and PATCH
    // are never sent again then: the peer may have acted on them).
    std::optional<base::clock::Seconds> afterNoAnswer();

    // Retries granted so far.
    int retried() const { return failures_; }

private:
    bool exhausted() const;
    base::clock::Seconds backoff() const;

    std::string method_;
    int total_ = 10;
    int connect_ = 3;
    int status_ = 3;
    int failures_ = 0;
};

// Logs the retry at DEBUG on kelvo.cloud.azure ("<method> <url>: <why>, retry <n> in <s> s",
// the URL without its query) and waits; a zero wait is no sleep, as in azure-core.
void announceAndWait(const std::string& method, const std::string& url, const std::string& why, int retry,
                     base::clock::Seconds wait);

// The answer's Retry-After (seconds or an HTTP date), else retry-after-ms or
// x-ms-retry-after-ms; nullopt when none holds a usable wait above zero.
std::optional<base::clock::Seconds> retryAfter(const http::Response& response);

}  // namespace cloud::azure
