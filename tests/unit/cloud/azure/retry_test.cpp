// azure-core's retry budget: which answers are sent again and the waits between.
#include "cloud/azure/retry.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace cloud::azure {
namespace {

// The waits granted for the same answer repeated until the budget says stop.
std::vector<double> waitsFor(const std::string& method, const http::Response& answer) {
    Retries retries(method);
    std::vector<double> waits;
    while (auto wait = retries.afterAnswer(answer)) waits.push_back(wait->count());
    return waits;
}

TEST(AzureRetryTest, AnswersRetriedAndTheirWaits) {
    struct Case {
        const char* method;
        long status;
        http::Headers headers;
        std::vector<double> waits;
    };
    for (const Case& c : std::vector<Case>{
             {"GET", 429, {}, {0, 1.6, 3.2}},
             {"PUT", 503, {}, {0, 1.6, 3.2}},
             {"DELETE", 408, {}, {0, 1.6, 3.2}},
             {"GET", 500, {}, {0, 1.6, 3.2}},
             {"GET", 507, {}, {0, 1.6, 3.2}},
             {"GET", 501, {}, {}},
             {"GET", 505, {}, {}},
             {"GET", 404, {}, {}},
             {"GET", 409, {}, {}},
             {"GET", 200, {{"Retry-After", "5"}}, {}},
             {"POST", 429, {}, {}},  // the peer may have acted on it
             {"POST", 502, {}, {}},
             {"POST", 503, {}, {0, 1.6, 3.2}},
             {"PATCH", 500, {}, {0, 1.6, 3.2}},
             {"GET", 429, {{"Retry-After", "7"}}, {7, 7, 7}},
             {"POST", 429, {{"Retry-After", "2"}}, {2, 2, 2}},
             {"GET", 400, {{"Retry-After", "1"}}, {1, 1, 1}},  // any error status with Retry-After
             {"GET", 429, {{"retry-after-ms", "250"}}, {0.25, 0.25, 0.25}},
             {"GET", 429, {{"x-ms-retry-after-ms", "1500"}}, {1.5, 1.5, 1.5}},
             {"GET", 429, {{"Retry-After", "0"}}, {0, 1.6, 3.2}},  // zero: the backoff instead
             {"GET", 429, {{"Retry-After", "soon"}}, {0, 1.6, 3.2}},
             {"GET", 429, {{"Retry-After", "3"}, {"retry-after-ms", "100"}}, {3, 3, 3}},
         }) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status) +
                     (c.headers.empty() ? "" : " " + c.headers[0].first + ": " + c.headers[0].second));
        EXPECT_EQ(waitsFor(c.method, {c.status, c.headers, ""}), c.waits);
    }
}

TEST(AzureRetryTest, RetryAfterAsHttpDateCountsFromNow) {
    base::clock::FakeClock clock(base::clock::TimePoint{std::chrono::seconds{1'700'000'000}});
    // 1'700'000'000 is Tue, 14 Nov 2023 22:13:20 GMT.
    const auto wait = retryAfter({429, {{"Retry-After", "Tue, 14 Nov 2023 22:13:50 GMT"}}, ""});
    ASSERT_TRUE(wait);
    EXPECT_DOUBLE_EQ(wait->count(), 30);
    EXPECT_FALSE(retryAfter({429, {{"Retry-After", "Tue, 14 Nov 2023 22:13:00 GMT"}}, ""}));
}

TEST(AzureRetryTest, LostConnectionsAreRetriedThriceForRepeatableMethods) {
    for (const char* method : {"GET", "PUT", "DELETE"}) {
        Retries retries(method);
        std::vector<double> waits;
        while (auto wait = retries.afterNoAnswer()) waits.push_back(wait->count());
        EXPECT_EQ(waits, (std::vector<double>{0, 1.6, 3.2})) << method;
    }
    EXPECT_FALSE(Retries("POST").afterNoAnswer());
    EXPECT_FALSE(Retries("PATCH").afterNoAnswer());
}

TEST(AzureRetryTest, BothKindsOfFailureShareOneBudgetAndBackoff) {
    Retries retries("GET");
    const http::Response busy{503, {}, ""};
    std::vector<double> waits;
    for (int i = 0; i < 3; ++i) {
        waits.push_back(retries.afterNoAnswer()->count());
        waits.push_back(retries.afterAnswer(busy)->count());
    }
    // Three of each, the backoff growing with every failure of either kind.
    EXPECT_EQ(waits, (std::vector<double>{0, 1.6, 3.2, 6.4, 12.8, 25.6}));
    EXPECT_FALSE(retries.afterAnswer(busy));
}

}  // namespace
}  // namespace cloud::azure
