// A held stop: the signal is noted instead of ending the process, and the handlers from before
// come back once the last hold ends.
#include "base/stopsignal.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace {

volatile std::sig_atomic_t seenByOwnHandler = 0;
void ownHandler(int sig) { seenByOwnHandler = sig; }

class StopSignalTest : public ::testing::Test {
protected:
    void SetUp() override {
        base::stopsignal::resetForTest();
        seenByOwnHandler = 0;
        savedInt_ = std::signal(SIGINT, ownHandler);
        savedTerm_ = std::signal(SIGTERM, ownHandler);
    }
    void TearDown() override {
        std::signal(SIGINT, savedInt_);
        std::signal(SIGTERM, savedTerm_);
        base::stopsignal::resetForTest();
    }
    void (*savedInt_)(int) = nullptr;
    void (*savedTerm_)(int) = nullptr;
};

TEST_F(StopSignalTest, ASignalDuringNestedHoldsIsNotedOnceAndTheHandlersComeBackAfterTheLast) {
    {
        base::stopsignal::Hold outer;
        {
            base::stopsignal::Hold inner;
            std::raise(SIGTERM);
            std::raise(SIGINT);
        }
        EXPECT_EQ(base::stopsignal::requested(), SIGTERM) << "the first signal is the one noted";
        std::raise(SIGINT);  // still held by the outer one
        EXPECT_EQ(seenByOwnHandler, 0);
    }
    EXPECT_EQ(base::stopsignal::requested(), SIGTERM) << "a noted stop outlives the holds";
    std::raise(SIGINT);
    EXPECT_EQ(seenByOwnHandler, SIGINT);
}

}  // namespace
