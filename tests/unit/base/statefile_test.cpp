#include "base/statefile.hpp"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <system_error>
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

TEST(WriteFileAtomically, ReplacesTheFileAndLeavesNothingBeside) {
    testsupport::TempDir dir;
    writeFileAtomically(dir.file("state.json"), "first, and longer than the second\n");
    writeFileAtomically(dir.file("state.json"), "second\n");
    EXPECT_EQ(dir.read("state.json"), "second\n");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});
    EXPECT_EQ(fs::status(dir.file("state.json")).permissions(), fs::perms(0666 & ~currentUmask()))
        << "the mode of any new file, as the backup download gives it";
}

// Each fault strikes at another point of the write; none may cost the previous file.
TEST(WriteFileAtomically, AFailedWriteKeepsThePreviousFile) {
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
             writeFileAtomically(path, "new\n");
         }},
        {"disk full part-way", "state.json",
         [&big](const std::string& path) {
             testsupport::FileSizeLimit full(4096);
             writeFileAtomically(path, big);
         }},
        {"target is a folder", "folder",
         [](const std::string& path) { writeFileAtomically(path, "new\n"); }},
        {"value JSON cannot hold", "state.json",
         [](const std::string& path) {
             writeJsonFileAtomically(path, Dict{{"a", std::nan("")}}, FinalNewline::Yes);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        fs::create_directory(dir.file("folder"));
        writeFileAtomically(dir.file("state.json"), "previous\n");
        EXPECT_THROW(c.write(dir.file(c.target)), std::runtime_error);
        EXPECT_EQ(dir.read("state.json"), "previous\n");
        EXPECT_TRUE(fs::is_directory(dir.file("folder")));
        EXPECT_EQ(entries(dir.path()).size(), 2u) << "no temporary file left";
    }
}

TEST(WriteFileAtomically, NamesThePathAndTheReason) {
    testsupport::TempDir dir;
    const std::string path = dir.file("missing/state.json");
    try {
        writeFileAtomically(path, "x");
        FAIL() << "a missing folder is not created";
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot write " + path + ": No such file or directory");
    }
    EXPECT_FALSE(fs::exists(dir.file("missing")));
}

TEST(WriteJsonFileAtomically, WritesTheStateLayoutAndRefusesWhatJsonCannotHold) {
    testsupport::TempDir dir;
    const std::string path = dir.file("s.json");
    writeJsonFileAtomically(path, Dict::parse(R"({"b":[1,"é"],"a":{}})"), FinalNewline::Yes);
    EXPECT_EQ(dir.read("s.json"), "{\n  \"b\": [\n    1,\n    \"\\u00e9\"\n  ],\n  \"a\": {}\n}\n");
    writeJsonFileAtomically(path, Dict::array(), FinalNewline::No);
    EXPECT_EQ(dir.read("s.json"), "[]");

    const double inf = std::numeric_limits<double>::infinity();
    for (const Dict& bad : {Dict{{"deep", Dict::array({1, Dict{{"x", -inf}}})}}, Dict::array({std::nan("")}),
                            Dict{{"b", Dict::binary({1, 2})}}}) {
        EXPECT_THROW(writeJsonFileAtomically(path, bad, FinalNewline::Yes), ValueError) << bad.dump();
        EXPECT_EQ(dir.read("s.json"), "[]");
    }
}

}  // namespace
}  // namespace base
