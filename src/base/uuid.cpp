// Random (version 4) UUIDs for request ids and idempotency tokens.
#include "base/uuid.hpp"

#include <random>

#include <fmt/format.h>

namespace base {

// Draws 128 random bits and prints them as a UUID; each thread has its own generator.
std::string uuid4() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    auto hi = rng(), lo = rng();
    // Hex digit 13 becomes 4; the next line makes digit 17 one of 8 to b.
    hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
    lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
    auto h = fmt::format("{:016x}{:016x}", hi, lo);
    return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                       h.substr(20));
}

}  // namespace base
