/*
 * Pins the default logging table as exact JSON, then sends records through it and checks the
 * console, the two log files and the exit status. Tests change the table that logging_config()
 * returns first and apply it afterwards, because applying takes over its content at that moment.
 * The logging state, the table and the exit status belong to the whole process, so the fixture
 * resets them after each test. Time zone and clock are fixed, so lines can be compared byte for
 * byte.
 */
#include "kelvo/logsetup.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/log/log.hpp"
#include "kelvo/core/AppExitCode.hpp"
#include "support/tempdir.hpp"

namespace kelvo::logsetup {
namespace {

namespace log = base::log;
using core::AppExitCode;

// 2023-11-14 22:13:20 UTC, the fake clock's start.
constexpr const char* kStamp = "2023-11-14 22:13:20,000";

class LoggingTable : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        // Makes the C library read the changed TZ; kStamp is right only in UTC.
        tzset();
    }
    // The unqualified resetForTest() is the one of kelvo::logsetup and restores the table; without
    // it, one test's handler levels and file names would reach the next.
    void TearDown() override {
        log::resetForTest();
        resetForTest();
        AppExitCode::resetForTest();
        unsetenv("TZ");
        tzset();
    }

    // Back to a process that has not logged yet, with empty log files.
    void startRun() {
        TearDown();
        SetUp();
        // remove() does not fail on a file that is not there, so the first run in an empty folder
        // works too.
        std::filesystem::remove(dir.file("kelvo.log"));
        std::filesystem::remove(dir.file("kelvo.alert.log"));
    }

    // What a command's log set-up does before it applies the table: the DETAIL level, the
    // two files in the log folder, kelvo.log lowered to DETAIL.
    void placeLogFiles() {
        // 15 lies between DEBUG and INFO. The name, the constant and the operation are registered
        // separately.
        log::addLevelName(15, "DETAIL");
        log::addLevelConstant("DETAIL", 15);
        log::addLevelOperation("detail", 15);
        // A reference, so the edits below land in the table itself. They have to be made before
        // applyConfig().
        base::Dict& handlers = logging_config()["handlers"];
        handlers["logConsoleHandler"]["filename"] = dir.file("kelvo.log");
        handlers["alertHandler"]["filename"] = dir.file("kelvo.alert.log");
        handlers["logConsoleHandler"]["level"] = 15;
    }

    // Applies the table and returns what one record on `logger` wrote to the console.
    std::string logOnce(const std::string& logger, int level, const std::string& message) {
        // Applied before the capture starts, so the returned text is what the record itself
        // printed.
        log::applyConfig(logging_config());
        ::testing::internal::CaptureStderr();
        log::getLogger(logger).log(level, message);
        return ::testing::internal::GetCapturedStderr();
    }

    // Stands still unless a test advances it, so kStamp stays right over many runs.
    base::clock::FakeClock clock;
    testsupport::TempDir dir;
};

// Compared as text, so the order of keys counts as well as the values. The table is untouched
// here: relative file names, and kelvo.log at 20, before placeLogFiles() lowers it to 15.
TEST_F(LoggingTable, DefaultsAreExact) {
    EXPECT_EQ(
        base::jsonCompact(logging_config()),
        R"({"version": 1, "formatters": {"extend": {"format": "%(asctime)s - %(name)s - %(levelname)s - )"
        R"(%(message)s"}, "simpleTime": {"format": "%(asctime)s %(message)s"}, "simple": {"format": )"
        R"("%(message)s"}}, "handlers": {"consoleHandler": {"kind": "stream", "formatter": "simple", )"
        R"("level": 30}, "logConsoleHandler": {"kind": "file", "formatter": "simpleTime", "level": 20, )"
        R"("filename": "kelvo.log", "mode": "a"}, "alertHandler": {"kind": "file", "formatter": )"
        R"("simpleTime", "level": 30, "filename": "kelvo.alert.log", "mode": "a"}, "errorFlagHandler": )"
        R"({"kind": "kelvo.core.ErrorFlagHandler", "level": 40}}, "root": {"handlers": )"
        R"(["consoleHandler"], "level": 50}, "loggers": {"kelvo": {"handlers": ["consoleHandler", )"
        R"("logConsoleHandler", "alertHandler", "errorFlagHandler"], "level": 10, "propagate": 0}, )"
        R"("ferrox": {"handlers": ["consoleHandler", "logConsoleHandler", "alertHandler", "errorFlagHandler"], )"
        R"("level": 10, "propagate": 0}}})");
}

// Where one record goes, by level, for the kelvo tree after the log set-up; the console
// column depends on the level the command raised it to.
struct Route {
    int level;
    bool consoleAtWarning, consoleAtInfo, consoleAtDebug;
    // exit40 means the exit status becomes 40, which the error flag handler does from ERROR
    // upwards.
    bool logFile, alertFile, exit40;
};

// Level 15, for example, passes a console set to DEBUG and the lowered kelvo.log, but not a
// console at INFO nor the alert file, which starts at WARNING.
constexpr Route kRoutes[] = {
    {log::DEBUG, false, false, true, false, false, false},
    {15, false, false, true, true, false, false},
    {log::INFO, false, true, true, true, false, false},
    {log::WARNING, true, true, true, true, true, false},
    {log::ERROR, true, true, true, true, true, true},
    {log::CRITICAL, true, true, true, true, true, true},
};

TEST_F(LoggingTable, RoutingMatrix) {
    // Counts on through the whole matrix, so no foreign logger name comes up twice.
    int run = 0;
    for (const std::string tree : {"kelvo", "kelvo.commonkit", "ferrox", "ferrox.natgw", "sdk"}) {
        const bool foreign = tree == "sdk";
        for (const Route& r : kRoutes) {
            for (const int console : {log::WARNING, log::INFO, log::DEBUG}) {
                // A foreign logger first asked for after the table was applied (one that
                // existed before is switched off).
                const std::string logger = foreign ? "sdk.made.later" + std::to_string(++run) : tree;
                SCOPED_TRACE(logger + " at " + std::to_string(r.level) + ", console " +
                             std::to_string(console));
                // Each of the 5 x 6 x 3 = 90 runs starts afresh, because the files are appended to
                // and the exit status is shared. This also resets the table, so the set-up and the
                // console level must follow it.
                startRun();
                placeLogFiles();
                logging_config()["handlers"]["consoleHandler"]["level"] = console;
                const bool shown = console == log::WARNING ? r.consoleAtWarning
                                   : console == log::INFO  ? r.consoleAtInfo
                                                           : r.consoleAtDebug;
                const std::string line = std::string(kStamp) + " the line\n";

                // A foreign record ends at the root logger, whose level is 50, so just CRITICAL is
                // printed, whatever the console's own level.
                EXPECT_EQ(logOnce(logger, r.level, "the line"),
                          (foreign ? r.level == log::CRITICAL : shown) ? "the line\n" : "");
                EXPECT_EQ(dir.read("kelvo.log"), !foreign && r.logFile ? line : "");
                EXPECT_EQ(dir.read("kelvo.alert.log"), !foreign && r.alertFile ? line : "");
                EXPECT_EQ(AppExitCode().getStatus(), !foreign && r.exit40 ? 40 : 0);
            }
        }
    }
}

TEST_F(LoggingTable, LinesByteForByte) {
    placeLogFiles();
    log::applyConfig(logging_config());
    log::Logger& kelvo = log::getLogger("kelvo");
    ::testing::internal::CaptureStderr();
    // At 15 this is below the console's 30, so it appears in kelvo.log alone.
    kelvo.detail("  found vpc-1");
    clock.advance(std::chrono::milliseconds{42});
    // The line break inside the message is written as it is; the second line gets no time stamp.
    kelvo.warning("  **Alert** two\nlines");
    // 3661 seconds are 1 h 1 min 1 s, so 22:13:20,042 becomes 23:14:21,042.
    clock.advance(std::chrono::seconds{3661});
    log::getLogger("kelvo.commonkit").error("**Error** x");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "  **Alert** two\nlines\n**Error** x\n");
    EXPECT_EQ(dir.read("kelvo.log"),
              "2023-11-14 22:13:20,000   found vpc-1\n"
              "2023-11-14 22:13:20,042   **Alert** two\nlines\n"
              "2023-11-14 23:14:21,042 **Error** x\n");
    EXPECT_EQ(dir.read("kelvo.alert.log"),
              "2023-11-14 22:13:20,042   **Alert** two\nlines\n"
              "2023-11-14 23:14:21,042 **Error** x\n");
}

TEST_F(LoggingTable, WithoutLogSetUpTheFilesAreAppendedInTheWorkingDirectory) {
    const auto home = std::filesystem::current_path();
    // The default file names are relative, so the working directory decides where the files are
    // opened.
    std::filesystem::current_path(dir.path());
    std::ofstream(dir.file("kelvo.log")) << "earlier run\n";
    log::applyConfig(logging_config());
    // Without the log set-up kelvo.log stays at 20, so a record at 15 is dropped.
    log::getLogger("kelvo").log(15, "not at INFO");
    log::getLogger("kelvo").info("the line");
    std::filesystem::current_path(home);
    EXPECT_EQ(dir.read("kelvo.log"), std::string("earlier run\n") + kStamp + " the line\n");
    // Nothing reached WARNING, yet the file exists: it is opened when the table is applied.
    EXPECT_TRUE(std::filesystem::exists(dir.file("kelvo.alert.log")));
}

TEST_F(LoggingTable, ConsoleOnlyKelvoStillOpensBothFiles) {
    placeLogFiles();
    // Takes the file handlers away from this logger, not out of the table; applying the table
    // still builds them and opens their files.
    logging_config()["loggers"]["kelvo"]["handlers"] = base::Dict::array({"consoleHandler"});
    EXPECT_EQ(logOnce("kelvo", log::ERROR, "the line"), "the line\n");
    EXPECT_TRUE(std::filesystem::exists(dir.file("kelvo.log")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("kelvo.alert.log")));
    EXPECT_EQ(dir.read("kelvo.log") + dir.read("kelvo.alert.log"), "");
    EXPECT_EQ(AppExitCode().getStatus(), 0);  // no error flag on this kelvo
}

TEST_F(LoggingTable, ForeignLoggerThatExistedBeforeIsSilent) {
    placeLogFiles();
    // Asking for the logger creates it, before logOnce() applies the table. Since the table does
    // not name it, it is switched off, and even CRITICAL prints nothing.
    log::getLogger("sdk.early");
    EXPECT_EQ(logOnce("sdk.early", log::CRITICAL, "the line"), "");
}

TEST_F(LoggingTable, ChangesAfterApplyingDoNotAlterLogging) {
    placeLogFiles();
    log::applyConfig(logging_config());
    // Neither change may count any more: the console stays at 30, so the INFO line is not printed,
    // and kelvo keeps its handlers, so the line still reaches kelvo.log.
    logging_config()["handlers"]["consoleHandler"]["level"] = log::DEBUG;
    logging_config()["loggers"]["kelvo"]["handlers"] = base::Dict::array();
    ::testing::internal::CaptureStderr();
    log::getLogger("kelvo").info("the line");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(dir.read("kelvo.log"), std::string(kStamp) + " the line\n");
}

}  // namespace
}  // namespace kelvo::logsetup
