// When the Azure client sends a request again and how long it waits first.
#include "cloud/azure/retry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "cloud/aws/wire.hpp"

namespace cloud::azure {
namespace {

// In seconds, as is the cap below. The cap first applies at the ninth failure: the eighth gives
// 0.8 * 2^7 = 102.4, the ninth would give 204.8.
constexpr double kBackoffFactor = 0.8;
constexpr double kBackoffMax = 120;

// Repeating one of these leaves the same state as sending it once. POST and PATCH are missing
// because a second run may act twice.
bool safeToRepeat(const std::string& method) {
    return method == "GET" || method == "PUT" || method == "DELETE" || method == "HEAD" ||
           method == "OPTIONS" || method == "TRACE";
}

// 501 and 505 are left out, as a repeat would meet the same refusal.
bool retriedStatus(long status) {
    return status == 408 || status == 429 || status == 500 || (status >= 502 && status <= 504) ||
           status >= 506;
}

// The whole text has to be a number: "12" gives 12, while "12s", an empty text or one that
// overflows gives nullopt. waitOf then tries it as a date.
std::optional<long long> wholeNumber(const std::string& text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> waitOf(const std::string& text) {
    if (auto n = wholeNumber(text)) return static_cast<double>(std::max(0LL, *n));
    const auto when = aws::wire::parseTimestampText(text);
    if (!when) return std::nullopt;
    const auto now = std::chrono::duration<double>(base::clock::now().time_since_epoch()).count();
    return std::max(0.0, static_cast<double>(when->seconds) - now);
}

}  // namespace

// A wait of zero or an unreadable text gives nullopt, and afterAnswer falls back to backoff(). A
// Retry-After that is present decides alone, even when unreadable; the millisecond headers are not
// looked at then.
std::optional<base::clock::Seconds> retryAfter(const http::Response& response) {
    if (const auto text = response.header("Retry-After"); !text.empty()) {
        const auto wait = waitOf(text);
        if (wait && *wait > 0) return base::clock::Seconds(*wait);
        return std::nullopt;
    }
    for (const char* name : {"retry-after-ms", "x-ms-retry-after-ms"}) {
        const auto text = response.header(name);
        if (text.empty()) continue;
        const auto wait = waitOf(text);
        if (wait && *wait > 0) return base::clock::Seconds(*wait / 1000.0);
        return std::nullopt;
    }
    return std::nullopt;
}

void announceAndWait(const std::string& method, const std::string& url, const std::string& why, int retry,
                     base::clock::Seconds wait) {
    base::log::getLogger("kelvo.cloud.azure")
        .debug(fmt::format("{} {}: {}, retry {} in {:.1f} s", method, http::redactedUrl(url), why, retry,
                           wait.count()));
    if (wait.count() > 0) base::clock::sleep(wait);
}

Retries::Retries(std::string method) : method_(std::move(method)) {}

// Only a negative counter ends the retries, so the one that brings a counter from 1 to 0 still
// goes out.
bool Retries::exhausted() const {
    // A counter at exactly zero does not count, as in azure-core.
    int least = 1;
    for (int n : {total_, connect_, status_})
        if (n != 0) least = std::min(least, n);
    return least < 0;
}

// The first failure is retried at once, the second waits 1.6 s, the third 3.2 s.
base::clock::Seconds Retries::backoff() const {
    if (failures_ <= 1) return base::clock::Seconds(0);
    return base::clock::Seconds(std::min(kBackoffMax, kBackoffFactor * std::pow(2.0, failures_ - 1)));
}

// Retry-After overrides the method and status tests, so even a POST answered 429 is sent again,
// limited only by the counters. Counting comes first because exhausted() and backoff() read the
// updated values.
std::optional<base::clock::Seconds> Retries::afterAnswer(const http::Response& response) {
    if (response.status < 400) return std::nullopt;
    const bool hasRetryAfter = !response.header("Retry-After").empty();
    const bool repeatable =
        safeToRepeat(method_) || ((method_ == "POST" || method_ == "PATCH") &&
                                  (response.status == 500 || response.status == 503 || response.status == 504));
    if (!hasRetryAfter && !(repeatable && total_ > 0 && retriedStatus(response.status))) return std::nullopt;
    --total_;
    --status_;
    ++failures_;
    if (exhausted()) return std::nullopt;
    if (auto wait = retryAfter(response)) return wait;
    return backoff();
}

// Without an answer the request may still have been carried out, so POST and PATCH stop here.
// total_ and failures_ are shared with afterAnswer, so mixed failures lengthen the same backoff.
std::optional<base::clock::Seconds> Retries::afterNoAnswer() {
    if (!safeToRepeat(method_)) return std::nullopt;
    --total_;
    --connect_;
    ++failures_;
    if (exhausted()) return std::nullopt;
    return backoff();
}

}  // namespace cloud::azure
