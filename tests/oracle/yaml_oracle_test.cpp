// Our YAML scalar types against a YAML 1.1 loader (PyYAML), on the table its script prints.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/value.hpp"
#include "base/yaml.hpp"
#include "support/python.hpp"
#include "test_paths.hpp"

namespace base::yaml {
namespace {

// The kind names of the table: str, int, float, bool, null.
std::string kindOf(const Dict& v) {
    if (v.is_string()) return "str";
    if (v.is_boolean()) return "bool";
    if (v.is_number_integer()) return "int";
    if (v.is_number_float()) return "float";
    if (v.is_null()) return "null";
    return v.type_name();
}

TEST(YamlOracle, PlainScalarsResolveAlike) {
    const Dict cases = Dict::parse(testsupport::pythonOutput(KELVO_ORACLE_DIR "/yaml_cases.py"));
    ASSERT_FALSE(cases.empty());
    for (const Dict& c : cases) {
        const std::string text = c["text"];
        SCOPED_TRACE("v: " + text);
        std::string kind = c["kind"];
        Dict expected = c["value"];
        if (has(c, "ours")) {
            kind = c["ours"].begin().key();
            expected = c["ours"].begin().value();
        }
        const Dict v = loadText("v: " + text).at("v");
        EXPECT_EQ(kindOf(v), kind);
        if (kind == "float" && expected.is_string()) {  // inf, -inf or nan
            const double want = std::stod(expected.get<std::string>());
            EXPECT_TRUE(v.is_number_float() && (std::isnan(want) ? std::isnan(v.get<double>()) : v == want));
        } else {
            EXPECT_EQ(v, expected);
        }
    }
}

}  // namespace
}  // namespace base::yaml
