// The one place that waits or reads the time, so tests can run minutes of waiting in none.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

namespace base::clock {

using Seconds = std::chrono::duration<double>;
using TimePoint = std::chrono::system_clock::time_point;

// Waits the given time (the real sleep unless a test installed its own).
void sleep(Seconds d);
// The same, cut short once cutShort() says so (asked every tenth of a second); a sleep a test
// installed gets the whole time in one call.
void sleep(Seconds d, const std::function<bool()>& cutShort);
// The current wall-clock time (real unless a test installed its own).
TimePoint now();

using SleepFn = std::function<void(Seconds)>;
using NowFn = std::function<TimePoint()>;

// Tests only: replace the sleep or the clock; an empty function restores the real one.
void setSleep(SleepFn fn);
void setNow(NowFn fn);

// Tests only: records every requested sleep instead of waiting and advances now() by it.
// Restores the real clock when it goes out of scope.
class FakeClock {
public:
    explicit FakeClock(TimePoint start = TimePoint{std::chrono::seconds{1'700'000'000}});
    ~FakeClock();
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    const std::vector<double>& sleeps() const { return sleeps_; }
    void advance(Seconds d);

private:
    TimePoint now_;
    std::vector<double> sleeps_;
};

}  // namespace base::clock
