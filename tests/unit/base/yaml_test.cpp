/*
 * Pins how YAML text becomes a Dict and what an error says. The tests hand short documents to
 * loadText, or a path to loadFile, then compare values, types, key order or the exact message.
 * Scalars are loaded as the value of a key v, since their meaning depends on the spelling, the
 * quotes and the tag. Errors in the text carry the source name with a line and column; a file that
 * cannot be opened gives a ValueError with its path and the system's reason.
 */
#include "base/yaml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "test_paths.hpp"

namespace base::yaml {
namespace {

struct ScalarCase {
    const char* yaml;  // the value written after "v: "
    // The type counts as well as the value: 42 stands for a signed integer and 3.0 for a floating
    // one.
    Dict expected;
};

TEST(YamlScalars, ResolveAsYaml11) {
    const struct {
        const char* spellings;  // separated by blanks
        Dict expected;
    } words[] = {
        {"true True TRUE yes Yes YES on On ON", true},
        {"false False FALSE no No NO off Off OFF", false},
        {"~ null Null NULL", nullptr},
    };
    for (const auto& w : words) {
        // Each row splits at blanks into separate documents, so one expected value covers a whole
        // group of spellings.
        std::istringstream spellings(w.spellings);
        for (std::string word; spellings >> word;) {
            SCOPED_TRACE(word);
            const Dict v = loadText("v: " + word).at("v");
            EXPECT_EQ(v, w.expected);
            EXPECT_EQ(v.type(), w.expected.type());
        }
    }

    // Integers may carry a sign, underscores or a base prefix: 0x1F is 16 + 15 = 31, 0o17 is 8 + 7
    // = 15 and 0b101 is 4 + 1 = 5. A leading zero keeps a run of digits as text, but 02.021 has a
    // point and is read as the number 2.021. A prefix without digits, as in 0x, is text.
    const ScalarCase cases[] = {
        {"", nullptr},
        {"42", 42},
        {"-17", -17},
        {"+5", 5},
        {"0", 0},
        {"1_000", 1000},
        {"0x1F", 31},
        {"-0x10", -16},
        {"0o17", 15},
        {"0b101", 5},
        {"2.21", 2.21},
        {"1.5e+3", 1500.0},
        {".5", 0.5},
        {"-1.", -1.0},
        {"02.021", 2.021},
        // Leading-zero digit runs stay text, so account ids survive unchanged.
        {"012345678901", "012345678901"},
        {"012345670123", "012345670123"},
        {"007", "007"},
        // Spellings YAML 1.1 does not resolve stay text.
        {"y", "y"},
        {"tRuE", "tRuE"},
        {"1e5", "1e5"},
        {"1:20", "1:20"},
        {"10.0.0.0/16", "10.0.0.0/16"},
        {"2001:db8::/32", "2001:db8::/32"},
        {"0x", "0x"},
        {"2024-01-02", "2024-01-02"},
        // Quoted, block and !!str scalars are always text.
        {"'True'", "True"},
        {"\"yes\"", "yes"},
        {"'42'", "42"},
        {"\"~\"", "~"},
        {"''", ""},
        {"!!str 12", "12"},
        {"!!str", ""},
        {"|\n  no\n", "no\n"},
        // Explicit tags convert.
        {"!!int \"12\"", 12},
        {"!!float 3", 3.0},
        {"!!bool 'off'", false},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"18446744073709551615", UINT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        const Dict doc = loadText(std::string("v: ") + c.yaml);
        const Dict& v = doc.at("v");
        EXPECT_EQ(v, c.expected);
        // Equality alone would let a wrong type pass, because the JSON library compares numbers
        // across integer and floating types: 3 equals 3.0. The check also holds integers to the
        // signed type up to INT64_MAX, with the unsigned type for UINT64_MAX.
        EXPECT_EQ(v.type(), c.expected.type());
    }
}

TEST(YamlScalars, InfinityAndNan) {
    EXPECT_EQ(loadText("v: .inf").at("v").get<double>(), INFINITY);
    EXPECT_EQ(loadText("v: -.Inf").at("v").get<double>(), -INFINITY);
    // NaN equals nothing, itself included, so a plain comparison could not pass.
    EXPECT_TRUE(std::isnan(loadText("v: .NaN").at("v").get<double>()));
}

TEST(YamlDocument, KeepsOrderTypesAndResolvesAliases) {
    // The macro has to be a string literal, since it is joined with the rest of the path at
    // compile time.
    const Dict doc = loadFile(KELVO_TEST_FIXTURES "/yaml/migration.yaml");
    std::vector<std::string> top;
    for (const auto& [k, v] : doc.items()) top.push_back(k);
    EXPECT_EQ(top, (std::vector<std::string>{"label", "terraform", "config", "account_info", "alert"}));

    EXPECT_EQ(doc["terraform"].dump(), R"({"terraform_output":"/tmp/out","enable_s3_backend":false})");
    EXPECT_EQ(doc["config"]["add_vpc_cidr"], true);
    const Dict& account = doc["account_info"][0];
    // The leading zero has survived, which a number could not keep.
    EXPECT_EQ(account["account_id"], "012345670123");
    EXPECT_EQ(account["role_name"], "norvalis-role-app");
    EXPECT_EQ(account["regions"][0]["vpcs"][0].dump(),
              R"({"vpc_id":"vpc-0a1b","avtx_cidr":"10.101.0.0/16","spoke_gw_size":"t3.small"})");
    EXPECT_EQ(doc["alert"]["expect_dest_cidrs"], doc["config"]["filter_cidrs"]);
    // Two empty lists would be equal too, so the size shows that the entries really arrived.
    EXPECT_EQ(doc["alert"]["expect_dest_cidrs"].size(), 2u);
}

TEST(YamlDocument, MergeKeysGiveWayToOwnKeys) {
    // Both sources define ha, and *b stands first in the list, so its no wins and ha is false. The
    // zone comes from *e alone, and size takes the mapping's own t3.large over the merged
    // t3.small.
    const Dict doc = loadText(
        "base: &b {size: t3.small, ha: no}\n"
        "extra: &e {ha: yes, zone: a}\n"
        "vpc:\n  <<: [*b, *e]\n  size: t3.large\n");
    // Merged keys come first; the own key overrides in place, the first source beats the second.
    EXPECT_EQ(doc["vpc"].dump(), R"({"ha":false,"zone":"a","size":"t3.large"})");
}

TEST(YamlDocument, DecimalKeysReadOnlyDecimalDigitsAsIntegers) {
    // Read as a number, 0x1CBE991A14 is 123456789012, the id of the first row, so a
    // hexadecimal-looking id would turn into a different one. Under a listed key it stays text
    // instead.
    const struct {
        const char* yaml;
        const char* expected;  // the document as JSON
    } cases[] = {
        {"id: 123456789012", R"({"id":123456789012})"},
        {"id: 0x1CBE991A14", R"({"id":"0x1CBE991A14"})"},
        {"id: 0o17", R"({"id":"0o17"})"},
        {"id: 0b101", R"({"id":"0b101"})"},
        {"id: 1_000", R"({"id":"1_000"})"},
        {"id: +5", R"({"id":"+5"})"},
        {"id: !!int 0x10", R"({"id":16})"},  // asked for by tag
        {"id: 1.5", R"({"id":1.5})"},
        {"id: yes", R"({"id":true})"},
        {"other: 0x10", R"({"other":16})"},
        {"a: [{id: 0x10}]", R"({"a":[{"id":"0x10"}]})"},
    };
    // The third argument lists the keys the rule applies to. It reaches nested mappings, as the id
    // inside the list shows, and leaves other keys alone: other: 0x10 is still 16. Floats and
    // booleans under a listed key resolve as usual.
    for (const auto& c : cases) EXPECT_EQ(loadText(c.yaml, "<text>", {"id"}).dump(), c.expected) << c.yaml;
}

TEST(YamlDocument, EdgeDocuments) {
    EXPECT_TRUE(loadText("").is_null());
    EXPECT_TRUE(loadText("# only a comment\n").is_null());
    EXPECT_EQ(loadText("- 1\n- a\n").dump(), R"([1,"a"])");
    // JSON keys are text, so keys of other types are turned into it: 1 becomes "1", true becomes
    // "true" and ~ becomes "null". The empty key is kept.
    EXPECT_EQ(loadText("1: one\ntrue: yes\n~: 0\n'': e\n").dump(),
              R"({"1":"one","true":true,"null":0,"":"e"})");
}

struct ErrorCase {
    const char* yaml;
    // Null where the wording is left open; the test then still asks for a YamlError with the
    // source name and a line.
    const char* expected;  // what() of the error
};

TEST(YamlErrors, NameSourceLineAndColumn) {
    // Lines and columns count from 1. A sequence left open is reported where the input ends, so
    // two lines with a final newline give 3:1. Repeated keys are compared after quotes are
    // resolved, which makes 'a' a repeat of a, and the error stands at the second one while its
    // text names both lines.
    const ErrorCase cases[] = {
        {"a: 1\nb: [1, 2\n", "cfg.yaml:3:1: end of sequence flow not found"},
        {"a: 1\n  b: 2\n", "cfg.yaml:2:4: illegal map value"},
        {"a: 1\nb: !!int abc\n", "cfg.yaml:2:4: 'abc' is not a valid int"},
        {"a: !custom 1\n", "cfg.yaml:1:4: unsupported tag !custom"},
        {"a: 1\n---\nb: 2\n", "cfg.yaml:3:1: expected a single document, found more"},
        {"a: 99999999999999999999\n", "cfg.yaml:1:4: integer 99999999999999999999 is out of range"},
        {"a: *nowhere\n", "cfg.yaml:1:4: the referenced anchor is not defined"},
        {"a: &x [*x]\n", nullptr},
        // A key twice in one mapping, at any depth; the same key in two mappings is no repeat.
        {"terraform:\n  a: 1\nconfig: {}\nterraform:\n  b: 2\n",
         "cfg.yaml:4:1: key 'terraform' is given twice in one mapping, on line 1 and on line 4"},
        {"t:\n  a: 1\n  b: {a: 1}\n  'a': 2\n", "cfg.yaml:4:3: key 'a' is given twice in one mapping, on line 2 and on line 4"},
        {"base: &b {a: 1}\nv:\n  <<: *b\n  c: 1\n  c: 2\n",
         "cfg.yaml:5:3: key 'c' is given twice in one mapping, on line 4 and on line 5"},
        // A tab in the indentation of the line named, unless the parser's words say so already.
        {"a:\n \t b: 1\n", "cfg.yaml:2:5: illegal map value (tabs cannot indent YAML: line 2 is indented with one)"},
        {"terraform:\n  terraform_output: out\n\tenable_s3_backend: false\n",
         "cfg.yaml:3:1: illegal tab when looking for indentation"},
        {"a: 1\n  b:\t2\n", "cfg.yaml:2:4: illegal map value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        try {
            loadText(c.yaml, "cfg.yaml");
            // This records the failure and goes on, where FAIL would return from the test and
            // leave the later rows unchecked.
            ADD_FAILURE() << "no error";
        } catch (const YamlError& e) {
            if (c.expected) {
                EXPECT_STREQ(e.what(), c.expected);
            }
            EXPECT_EQ(e.source(), "cfg.yaml");
            EXPECT_GT(e.line(), 0);
        }
    }
}

TEST(YamlErrors, UnreadableFileIsAValueError) {
    const auto folder = std::filesystem::temp_directory_path();
    // A folder needs a row of its own: on Linux, opening one for reading can succeed, and the
    // error shows up only at the first read.
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {(folder / "kelvo-no-such.yaml").string(), "cannot open file: No such file or directory"},
        {folder.string(), "cannot open file: Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            loadFile(c.path);
            ADD_FAILURE() << "no error";
        } catch (const ValueError& e) {
            // No line or column follows the path, as no text was read that could have a position.
            EXPECT_EQ(std::string(e.what()), c.path + ": " + c.reason);
        }
    }
}

}  // namespace
}  // namespace base::yaml
