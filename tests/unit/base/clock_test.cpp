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

// A wait that may be cut short ends soon after the word comes; a test's sleep gets it whole.
TEST(Sleep, CutShortEndsTheRealWaitEarly) {
    const auto start = std::chrono::steady_clock::now();
    sleep(Seconds{30}, [&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(200); });
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);

    FakeClock fake;
    sleep(Seconds{30}, [] { return true; });
    EXPECT_EQ(fake.sleeps(), (std::vector<double>{30}));
}

}  // namespace
}  // namespace base::clock
