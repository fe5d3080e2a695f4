#include "base/textfile.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "support/filefaults.hpp"
#include "support/tempdir.hpp"

namespace base {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Each replace test runs over both ways a write starts: from an unnamed file, and from the named
// temporary file of a file system that has no unnamed files.
class TextFileReplace : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { textfile::useUnnamedFilesForTest(GetParam()); }
    void TearDown() override { textfile::useUnnamedFilesForTest(true); }
};

INSTANTIATE_TEST_SUITE_P(Start, TextFileReplace, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& start) {
                             return start.param ? "FromAnUnnamedFile" : "FromANamedFile";
                         });

TEST(TextFileRead, AFolderOrAMissingFileIsNoText) {
    testsupport::TempDir dir;
    fs::create_directories(dir.file("folder"));
    EXPECT_THROW(textfile::read(dir.file("folder")), ValueError);
    EXPECT_THROW(textfile::read(dir.file("missing")), ValueError);
}

TEST_P(TextFileReplace, ReplacesTheFileAndLeavesNothingBeside) {
    testsupport::TempDir dir;
    textfile::replace(dir.file("state.json"), "first, and longer than the second\n");
    textfile::replace(dir.file("state.json"), "second\n");
    EXPECT_EQ(dir.read("state.json"), "second\n");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});
    EXPECT_EQ(fs::status(dir.file("state.json")).permissions(), fs::perms(0666 & ~currentUmask()))
        << "the mode of any new file, as the backup download gives it";
}

// Each fault strikes at another point of the write; none may cost the previous file.
TEST_P(TextFileReplace, AFailedWriteKeepsThePreviousFile) {
    const std::string big(64 * 1024, 'x');
    struct Case {
        const char* name;
        std::string target;  // below the folder
        std::function<void(const std::string& path)> write;
    };
    const std::vector<Case> cases = {
        {"read-only folder", "state.json",
         [](const std::string& path) {
             testsupport::ReadOnlyFolder readOnly(fs::path(path).parent_path().string());
             textfile::replace(path, "new\n");
         }},
        {"disk full part-way", "state.json",
         [&big](const std::string& path) {
             testsupport::FileSizeLimit full(4096);
             textfile::replace(path, big);
         }},
        {"target is a folder", "folder",
         [](const std::string& path) { textfile::replace(path, "new\n"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        fs::create_directory(dir.file("folder"));
        textfile::replace(dir.file("state.json"), "previous\n");
        EXPECT_THROW(c.write(dir.file(c.target)), ValueError);
        EXPECT_EQ(dir.read("state.json"), "previous\n");
        EXPECT_TRUE(fs::is_directory(dir.file("folder")));
        EXPECT_EQ(entries(dir.path()).size(), 2u) << "no temporary file left";
    }
}

TEST_P(TextFileReplace, NamesThePathAndTheReason) {
    testsupport::TempDir dir;
    const std::string path = dir.file("missing/state.json");
    try {
        textfile::replace(path, "x");
        FAIL() << "a missing folder is not created";
    } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot write " + path + ": No such file or directory");
    }
    EXPECT_FALSE(fs::exists(dir.file("missing")));
}

// A write that survives a crash flushes the text before any name leads to it (an unnamed file
// is named only once flushed; a named one has its name from the start, where a crash leaves a
// temporary file and never the target), renames only a flushed file, and flushes the folder
// once the rename is done.
TEST_P(TextFileReplace, FlushesTheTextBeforeTheRenameAndTheFolderAfterIt) {
    testsupport::TempDir dir;
    if (GetParam()) {
        const int probe = ::open(dir.path().c_str(), O_TMPFILE | O_WRONLY, 0600);
        if (probe < 0) GTEST_SKIP() << "no unnamed files on this file system";
        ::close(probe);
    }
    const std::string path = dir.file("state.json");
    std::vector<std::string> steps;
    textfile::watchWritesForTest([&](textfile::WriteStep step, const fs::path& target, std::size_t) {
        EXPECT_EQ(target, path);
        static const char* const names[] = {"data synced", "named", "renamed", "folder synced", "appended"};
        steps.push_back(names[static_cast<int>(step)]);
    });
    textfile::replace(path, "{}\n");
    textfile::watchWritesForTest({});
    const std::vector<std::string> expected =
        GetParam() ? std::vector<std::string>{"data synced", "named", "renamed", "folder synced"}
                   : std::vector<std::string>{"named", "data synced", "renamed", "folder synced"};
    EXPECT_EQ(steps, expected);
}

// A writer killed at any instant (kill -9 of a command) leaves one whole version of the file,
// never a part of one.
TEST_P(TextFileReplace, AWriterKilledAtAnyPointLeavesAWholeVersion) {
    testsupport::TempDir dir;
    const std::string path = dir.file("state.json");
    const std::string a(256 * 1024, 'a'), b(192 * 1024, 'b');
    textfile::replace(path, a);
    for (int round = 0; round < 20; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                for (int i = 0;; ++i) textfile::replace(path, i % 2 ? a : b);
            } catch (...) {
                ::_exit(1);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300 + 200 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
        const std::string text = dir.read("state.json");
        EXPECT_TRUE(text == a || text == b) << "round " << round << ": " << text.size() << " bytes";
    }
}

// The temporary files a killed writer left are removed by the next process that writes into
// the folder, but only those of this writer's pattern whose process is gone.
TEST_P(TextFileReplace, TheNextProcessRemovesTheTemporaryFilesOfKilledWriters) {
    testsupport::TempDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    const std::string gone = std::to_string(child);
    const std::string alive = std::to_string(::getppid());
    const std::string own = std::to_string(::getpid());
    const std::vector<std::string> kept = {
        ".state.json." + alive + ".3.tmp",  // a writer at work
        ".state.json." + own + ".3.tmp",
        ".state.json." + gone + ".tmp",  // not the pattern
        "state.json." + gone + ".0.tmp",
        ".state.json." + gone + ".0.tmp.bak",
        ".state.json.1x.0.tmp",
        "." + gone + ".0.tmp",
        "notes.txt",
    };
    for (const std::string& name : kept) std::ofstream(dir.file(name)) << "x";
    std::ofstream(dir.file(".terraform-import-switch-traffic.sh." + gone + ".0.tmp")) << "half";
    std::ofstream(dir.file(".revert.json." + gone + ".12.tmp")) << "half";
    fs::create_directories(dir.file(".folder." + gone + ".0.tmp"));

    textfile::replace(dir.file("other.json"), "{}\n");
    std::vector<std::string> expected = kept;
    expected.push_back(".folder." + gone + ".0.tmp");
    expected.push_back("other.json");
    std::vector<std::string> left = entries(dir.path());
    std::sort(left.begin(), left.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

}  // namespace
}  // namespace base
