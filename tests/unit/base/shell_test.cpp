/*
 * Holds quote to its exact output and run to what real bash commands do. The result of run carries
 * the status, whether a signal ended the shell, and the text from standard error. Standard output
 * is not part of it, so commands send what a test needs to see to standard error.
 */
#include "base/shell.hpp"

#include <csignal>
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "support/tempdir.hpp"

namespace base::shell {
namespace {

// Inside single quotes a shell expands nothing, so only the quote itself needs care: it closes the
// word, adds \' and opens it again. Empty text becomes '' and still counts as an argument.
TEST(Shell, QuoteMakesOneLiteralWord) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"subnet-0a1", "'subnet-0a1'"},
        {"", "''"},
        {"it's", R"('it'\''s')"},
        {"$(rm -rf ~); `x` \"y\"\n", "'$(rm -rf ~); `x` \"y\"\n'"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(quote(text), expected) << text;
}

TEST(Shell, RunReportsStatusAndStandardErrorOnly) {
    struct Case {
        const char* command;
        int status;
        bool signaled;
        std::string err;
    };
    // A shell ended by a signal reports 128 plus the signal's number, 143 for SIGTERM; signaled
    // tells this apart from a plain exit with 143.
    for (const Case& c : std::vector<Case>{
             {"echo out; echo err >&2", 0, false, "err\n"},
             {"echo 'no such thing' >&2; exit 2", 2, false, "no such thing\n"},
             {"exit 3", 3, false, ""},
             // bash exits with the status of the last command unless told to stop earlier.
             {"false; true", 0, false, ""},
             {"set -e; false; echo not reached >&2", 1, false, ""},
             {"kill -TERM $$", 128 + SIGTERM, true, ""},
             // No prompt can wait: standard input is /dev/null.
             {"read -r line; echo \"read $?\" >&2", 0, false, "read 1\n"},
             {"shopt -q sourcepath && echo bash >&2", 0, false, "bash\n"},  // bash, not sh
         }) {
        SCOPED_TRACE(c.command);
        const RunResult r = run(".", c.command);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.signaled, c.signaled);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(Shell, RunDrainsBothPipesWhateverTheOrder) {
    // Megabytes on one stream while the other waits: a reader of one pipe at a time stalls.
    for (const char* command : {"head -c 3000000 /dev/zero; head -c 2000000 /dev/zero | tr '\\0' x >&2",
                                "head -c 2000000 /dev/zero | tr '\\0' x >&2; head -c 3000000 /dev/zero"}) {
        SCOPED_TRACE(command);
        const RunResult r = run(".", command);
        EXPECT_EQ(r.status, 0);
        // Comparing the whole text also shows that no byte is lost or doubled across many reads.
        EXPECT_EQ(r.err, std::string(2000000, 'x'));
    }
}

TEST(Shell, RunWorksInTheFolderGivenAndRaisesWhenItIsMissing) {
    testsupport::TempDir dir;
    // pwd -P prints the path with symbolic links resolved, so the expected path is resolved as
    // well.
    EXPECT_EQ(run(dir.path(), "pwd -P >&2").err, std::filesystem::canonical(dir.path()).string() + "\n");
    try {
        run(dir.file("missing"), "true");
        FAIL() << "no error for a missing folder";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(e.what()).find(dir.file("missing")), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace base::shell
