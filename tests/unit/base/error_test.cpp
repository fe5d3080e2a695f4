/*
 * Checks how runCommand turns the end of a command into a process status: a returned number passes
 * through, an Exit gives its own status, and anything else thrown gives 1 with a text on stderr.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(RunCommand, MapsEveryEndToAStatus) {
    EXPECT_EQ(runCommand([] { return 40; }), 40);
    EXPECT_EQ(runCommand([]() -> int { throw Exit{1}; }), 1);
    EXPECT_EQ(runCommand([]() -> int { throw Exit{2}; }), 2);

    testing::internal::CaptureStderr();
    EXPECT_EQ(runCommand([]() -> int { throw std::runtime_error("bucket is gone"); }), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "bucket is gone\n");

    // The notes of an error follow its message, each on its own line.
    struct NotedError : std::runtime_error, Noted {
        // The first note keeps its leading blanks in the expected output: notes are printed as
        // they are, without added indentation.
        NotedError() : std::runtime_error("no data folder") {}
        const std::vector<std::string>& notes() const override { return notes_; }
        std::vector<std::string> notes_ = {"  places tried: /a, /b", "second"};
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(runCommand([]() -> int { throw NotedError(); }), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "no data folder\n  places tried: /a, /b\nsecond\n");

    // A thrown int carries no message, so the test only asks that something is printed.
    testing::internal::CaptureStderr();
    EXPECT_EQ(runCommand([]() -> int { throw 7; }), 1);
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
}

TEST(RunCommand, AbsorbAnyFailureGuardsNeverSwallowExit) {
    // Exit must not derive from std::exception. If it did, this guard would catch it and the
    // command would end with 0 instead of 1.
    auto body = []() -> int {
        try {
            throw Exit{1};
        } catch (const std::exception&) {
            return 0;
        }
    };
    EXPECT_EQ(runCommand(body), 1);
}

}  // namespace
}  // namespace base
