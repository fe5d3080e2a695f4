/*
 * Checks how logged lines turn into the exit status that AppExitCode reports. The fixture points
 * the logging table's file handlers at a temp folder, a test applies that table and logs through
 * named loggers, and the status is then read back through AppExitCode objects. Logging, the table
 * and the status are process-wide, so TearDown resets all three to keep one test's errors out of
 * the next.
 */
#include "kelvo/core/AppExitCode.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "kelvo/logsetup.hpp"
#include "support/tempdir.hpp"

namespace kelvo::core {
namespace {

namespace log = base::log;

// The error flag as commands have it: the logging table applied, its files in a temp folder.
class ErrorFlag : public ::testing::Test {
protected:
    void SetUp() override {
        // A reference into the shared table, not a copy: the file names set here are what apply()
        // later hands to the logging library, so they must be set before it runs.
        base::Dict& handlers = logsetup::logging_config()["handlers"];
        handlers["logConsoleHandler"]["filename"] = dir.file("kelvo.log");
        handlers["alertHandler"]["filename"] = dir.file("kelvo.alert.log");
    }
    void TearDown() override {
        log::resetForTest();
        logsetup::resetForTest();
        AppExitCode::resetForTest();
    }
    void apply() { log::applyConfig(logsetup::logging_config()); }
    // Logs quietly: the console line is not what these tests look at.
    void logLines(const std::string& logger, std::initializer_list<int> levels) {
        ::testing::internal::CaptureStderr();
        for (const int level : levels) log::getLogger(logger).log(level, "line");
        ::testing::internal::GetCapturedStderr();
    }
    testsupport::TempDir dir;
};

TEST_F(ErrorFlag, StatusFollowsTheWorstLine) {
    struct Case {
        const char* logger;
        std::initializer_list<int> levels;
        int status;
    };
    const Case cases[] = {
        {"kelvo", {}, 0},
        {"kelvo", {log::DEBUG, log::INFO, log::WARNING, log::WARNING}, 0},
        {"kelvo", {log::ERROR}, 40},
        {"kelvo", {log::ERROR, log::ERROR}, 40},  // not 80
        {"kelvo", {log::CRITICAL}, 40},           // not 50
        {"kelvo.core.NrvsCidrValidator", {log::ERROR}, 40},
        {"ferrox", {log::ERROR}, 40},
        {"ferrox.natgw", {log::CRITICAL}, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logger + std::string(" with ") + std::to_string(c.levels.size()) + " lines");
        // gtest runs the fixture once for the whole test, so the loop repeats it by hand. Without
        // that, the 40 left by the ERROR row would still be there for the rows after it.
        TearDown();
        SetUp();
        apply();
        EXPECT_EQ(AppExitCode().getStatus(), 0);
        logLines(c.logger, c.levels);
        EXPECT_EQ(AppExitCode().getStatus(), c.status);
    }
}

TEST_F(ErrorFlag, ErrorBeforeTheTableIsAppliedLeavesStatusAlone) {
    // apply() is deliberately not called, so the table's handlers are not in place and an ERROR
    // line leaves the status at 0.
    logLines("kelvo", {log::ERROR});
    EXPECT_EQ(AppExitCode().getStatus(), 0);
}

TEST_F(ErrorFlag, LaterConstructionSeesTheSameStatus) {
    // Built before the table is applied and before the error, yet it reads 40 afterwards: the
    // status is shared, not copied at construction.
    AppExitCode first;
    apply();
    logLines("kelvo", {log::ERROR});
    EXPECT_EQ(first.getStatus(), 40);
    EXPECT_EQ(AppExitCode().getStatus(), 40);
    AppExitCode().setStatus(7);  // the last store wins, unchecked
    EXPECT_EQ(first.getStatus(), 7);
}

}  // namespace
}  // namespace kelvo::core
