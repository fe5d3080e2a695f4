// The one place that waits or reads the time, so tests can run minutes of waiting in none.
#include "base/clock.hpp"

#include <algorithm>
#include <thread>

namespace base::clock {
namespace {

// Routes waiting and time reading through two replaceable function objects, using the standard
// library when a slot is empty. FakeClock fills both slots when built and empties them when
// destroyed, so fakes do not nest: the end of one restores the real functions, not an earlier
// replacement.
SleepFn& sleepFn() {
    static SleepFn fn;
    return fn;
}

NowFn& nowFn() {
    static NowFn fn;
    return fn;
}

}  // namespace

void sleep(Seconds d) {
    if (sleepFn()) {
        sleepFn()(d);
    } else if (d.count() > 0) {
        std::this_thread::sleep_for(d);
    }
}

void sleep(Seconds d, const std::function<bool()>& cutShort) {
    if (sleepFn()) {
        sleepFn()(d);
        return;
    }
    constexpr Seconds kSlice{0.1};
    // A fixed end on the steady clock keeps slices from adding up their overshoot and ignores
    // wall-clock changes. A 0.25 s wait sleeps about 0.1, 0.1 and 0.05.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(d);
    while (!cutShort()) {
        const Seconds left = end - std::chrono::steady_clock::now();
        if (left.count() <= 0) return;
        std::this_thread::sleep_for(std::min(left, kSlice));
    }
}

TimePoint now() { return nowFn() ? nowFn()() : std::chrono::system_clock::now(); }

void setSleep(SleepFn fn) { sleepFn() = std::move(fn); }

void setNow(NowFn fn) { nowFn() = std::move(fn); }

FakeClock::FakeClock(TimePoint start) : now_(start) {
    setSleep([this](Seconds d) {
        sleeps_.push_back(d.count());
        advance(d);
    });
    setNow([this] { return now_; });
}

FakeClock::~FakeClock() {
    setSleep({});
    setNow({});
}

void FakeClock::advance(Seconds d) { now_ += std::chrono::duration_cast<TimePoint::duration>(d); }

}  // namespace base::clock
