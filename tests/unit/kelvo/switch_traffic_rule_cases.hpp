// The switch-traffic marker rule of VPC files as one table, run against every operation that
// applies it, so that one table pins the one rule.
#pragma once

#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/logcapture.hpp"
#include "support/tempdir.hpp"

namespace testsupport {

// isBefore(path) must give the table's answer and log the missing-attribute line on "kelvo"
// exactly when no line decides.
inline void expectSwitchTrafficRule(const std::function<bool(const std::string&)>& isBefore) {
    struct Case {
        std::string name, text;
        bool before;
        bool missing;  // no deciding line: the error line is logged
    };
    const std::vector<Case> cases{
        {"plain", "module \"x\" {\n  switch_traffic = false\n}\n", true, false},
        {"no blanks", "switch_traffic=false\n", true, false},
        {"more letters after false", "  switch_traffic   =   falsey\n", true, false},
        {"no line end", "switch_traffic = false", true, false},
        {"true", "  switch_traffic = true\n", false, false},
        {"quoted", "  switch_traffic = \"false\"\n", false, false},
        {"tab indent", "\tswitch_traffic = false\n", false, false},
        {"tab before equals", "switch_traffic\t= false\n", false, false},
        {"capital", "  switch_traffic = False\n", false, false},
        {"longer name first", "  switch_traffic_mode = \"x\"\n  switch_traffic = false\n", false, false},
        {"comment passed over", "# switch_traffic = true\n  switch_traffic = false\n", true, false},
        {"first marker decides", "  switch_traffic = true\n  switch_traffic = false\n", false, false},
        {"false before true", "  switch_traffic = false\n  switch_traffic = true\n", true, false},
        {"empty file", "", false, true},
        {"commented only", "resource \"x\" {}\n# switch_traffic = false\n", false, true},
    };
    TempDir dir;
    const std::string path = dir.file("aws-us-east-1-vpc-1.tf");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        LogCapture capture("kelvo");
        EXPECT_EQ(isBefore(path), c.before);
        std::vector<std::pair<int, std::string>> expected;
        if (c.missing) expected.emplace_back(base::log::ERROR, "  **Error** switch_traffic attribute is missing in " + path);
        EXPECT_EQ(capture.lines(), expected);
    }
}

}  // namespace testsupport
