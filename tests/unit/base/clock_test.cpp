#include "base/clock.hpp"

#include <gtest/gtest.h>

namespace base::clock {
namespace {

TEST(FakeClock, RecordsSleepsAndAdvancesTime) {
    const auto before = std::chrono::system_clock::now();
    {
        FakeClock fake;
        const auto start = now();
        sleep(Seconds{60});
        sleep(Seconds{0.5});
        EXPECT_EQ(fake.sleeps(), (std::vector<double>{60, 0.5}));
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(now() - start).count(), 60500);
    }
    // Back on the real clock once the fake is gone.
    EXPECT_GE(now(), before);
}

}  // namespace
}  // namespace base::clock
