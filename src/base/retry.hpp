// Whole-operation retries: the same call again, a fixed delay later, while it fails with one
// kind of error. Waits go through base::clock, so tests run them in no time.
#pragma once

#include <concepts>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log/log.hpp"

namespace base::retry {

struct Policy {
    int calls = 1;             // calls in all, the first one included
    clock::Seconds delay{0};   // the same wait before every further call; it never grows
    std::string warnOn;        // logger fetched by name for a warning per retried failure; empty: none
};

// "<error text>, retrying in <delay> seconds...".
inline std::string retryWarning(const std::exception& e, clock::Seconds delay) {
    return fmt::format("{}, retrying in {} seconds...", e.what(), delay.count());
}

// Calls fn (again with whatever it captured) until it returns, and hands back its result.
// A failure of kind E is retried after policy.delay while calls remain; once they are used up
// the last one propagates unchanged. A failure of any other kind propagates at once, without
// a wait. E = std::exception retries every error but base::Exit, which is no std::exception.
template <class E, class Fn>
    requires std::derived_from<E, std::exception>
auto run(const Policy& policy, Fn&& fn) -> decltype(fn()) {
    for (int call = 1;; ++call) {
        try {
            return fn();
        } catch (const E& e) {
            if (call >= policy.calls) throw;
            if (!policy.warnOn.empty()) log::getLogger(policy.warnOn).warning(retryWarning(e, policy.delay));
            clock::sleep(policy.delay);
        }
    }
}

}  // namespace base::retry
