// What one command run leaves behind, and the check that a process run left what the same run
// in this process did.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace blackbox {

// Time stamps and other run-to-run differences already taken out.
struct RunRecord {
    int status;
    std::string out, err;
    std::map<std::string, std::string> files;  // the output folder, logs included
};

// Same status, standard output and error, file names and file contents.
inline void expectSameRun(const RunRecord& actual, const RunRecord& expected) {
    EXPECT_EQ(actual.status, expected.status);
    EXPECT_EQ(actual.out, expected.out);
    EXPECT_EQ(actual.err, expected.err);
    std::vector<std::string> names, expectedNames;
    for (const auto& [name, text] : actual.files) names.push_back(name);
    for (const auto& [name, text] : expected.files) expectedNames.push_back(name);
    EXPECT_EQ(names, expectedNames);
    for (const auto& [name, text] : expected.files) {
        if (actual.files.count(name)) {
            EXPECT_EQ(actual.files.at(name), text) << name;
        }
    }
}

}  // namespace blackbox
