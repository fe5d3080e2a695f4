/*
 * Pins the text that Dict values turn into and the rules for testing and looking them up: a form
 * for log lines in the style of Python, two JSON forms, four truth tests, code point counts and
 * key lookup. The tests share no state and compare exact results, so a changed blank, quote mark
 * or key order in a rendered form fails a case.
 */
#include "base/value.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace base {
namespace {

TEST(TextForm, RendersValuesAsLogLinesShowThem) {
    // Text stands bare at the top but is quoted inside a container. The quotes are single until
    // the text itself holds a single quote, which switches them to double: a gives a, an array of
    // it gives ['a'], and an array of it's gives ["it's"].
    const std::vector<std::pair<Dict, std::string>> cases = {
        {true, "True"},
        {false, "False"},
        {nullptr, "None"},
        {1, "1"},
        {1.5, "1.5"},
        {2.0, "2.0"},
        {"a", "a"},
        {Dict::array({"a", "b"}), "['a', 'b']"},
        {Dict::parse(R"({"k":[1,null]})"), "{'k': [1, None]}"},
        {Dict::array({"it's"}), "[\"it's\"]"},
        {Dict::array({"a\\b", "x\ny"}), "['a\\\\b', 'x\\ny']"},
        {Dict::array(), "[]"},
        {Dict::object(), "{}"},
        {Dict::parse(R"({"b":true,"a":{"c":"d"}})"), "{'b': True, 'a': {'c': 'd'}}"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(textForm(value), text) << value.dump();
}

TEST(TextForm, LowerTextLowersTheWholeForm) {
    EXPECT_EQ(lowerText(true), "true");
    EXPECT_EQ(lowerText(nullptr), "none");
    EXPECT_EQ(lowerText("Yes"), "yes");
    // Lowering runs over the finished form, so nested text loses its case along with the words for
    // booleans, while quotes and brackets stay.
    EXPECT_EQ(lowerText(Dict::array({true, "A"})), "[true, 'a']");
}

TEST(JsonForms, CompactUsesSpacedSeparatorsAndAsciiEscapes) {
    EXPECT_EQ(jsonCompact(Dict::parse(R"({"a":[1,"é"]})")), R"({"a": [1, "\u00e9"]})");
    EXPECT_EQ(jsonCompact(Dict::parse(R"({"b":{},"c":[],"d":null,"e":false,"f":"q\"\\"})")),
              R"({"b": {}, "c": [], "d": null, "e": false, "f": "q\"\\"})");
    // Outside the basic plane: a surrogate pair, as a JSON reader elsewhere expects.
    EXPECT_EQ(jsonCompact("\xF0\x9F\x98\x80"), R"("\ud83d\ude00")");
    EXPECT_EQ(jsonCompact("tab\there\x01"), R"("tab\there\u0001")");
    // Escapes between and around plain runs, DEL among them.
    EXPECT_EQ(jsonCompact("\"a\\bc\x7f\xC3\xA9 z\n"), R"("\"a\\bc\u007f\u00e9 z\n")");
}

TEST(JsonForms, IndentedMatchesTheStateFileLayout) {
    // The keys are not in sorted order, and the expected text lists them as written here. Empty
    // containers stay on one line even when indented.
    const Dict d =
        Dict::parse(R"({"vpc-1":{"subnets":["s-1","s-2"],"empty":[],"none":{}},"n":1.5,"é":true})");
    EXPECT_EQ(jsonIndented(d),
              "{\n"
              "  \"vpc-1\": {\n"
              "    \"subnets\": [\n"
              "      \"s-1\",\n"
              "      \"s-2\"\n"
              "    ],\n"
              "    \"empty\": [],\n"
              "    \"none\": {}\n"
              "  },\n"
              "  \"n\": 1.5,\n"
              "  \"\\u00e9\": true\n"
              "}");
    EXPECT_EQ(jsonIndented(Dict::object()), "{}");
}

TEST(TruthTests, FollowTheirOwnRules) {
    struct Case {
        Dict value;
        bool truthy, isTrue, equalsTrue, equalsFalse;
    };
    // The number 1 equals true without being true, so isTrue and equalsTrue part there. Text is
    // truthy by not being empty, which makes "false" truthy, and null or an empty container is
    // falsy yet does not equal false.
    const std::vector<Case> cases = {
        {nullptr, false, false, false, false},
        {false, false, false, false, true},
        {0, false, false, false, true},
        {0.0, false, false, false, true},
        {"", false, false, false, false},
        {Dict::array(), false, false, false, false},
        {Dict::object(), false, false, false, false},
        {true, true, true, true, false},
        {1, true, false, true, false},
        {"false", true, false, false, false},
        {"True", true, false, false, false},
        {2, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(truthy(c.value), c.truthy);
        EXPECT_EQ(isTrue(c.value), c.isTrue);
        EXPECT_EQ(equalsTrue(c.value), c.equalsTrue);
        EXPECT_EQ(equalsFalse(c.value), c.equalsFalse);
    }
}

TEST(CharacterCount, CountsCodePointsNotBytes) {
    EXPECT_EQ(characterCount(""), 0u);
    EXPECT_EQ(characterCount("vpc-a"), 5u);
    // Each é takes two bytes, so five bytes count as three characters.
    EXPECT_EQ(characterCount("\xC3\xA9t\xC3\xA9"), 3u);  // été
    EXPECT_EQ(characterCount("\xF0\x9F\x98\x80x"), 2u);  // an emoji and x
}

TEST(KeyLookup, MissingKeyNamesIt) {
    const Dict d = {{"present", nullptr}};
    EXPECT_TRUE(at(d, "present").is_null());
    try {
        at(d, "region");
        FAIL() << "no KeyError";
    } catch (const KeyError& e) {
        EXPECT_EQ(e.key(), "region");
        EXPECT_STREQ(e.what(), "'region'");
    }
    // An array has no keys, and asking it for one gives the same KeyError as an object without the
    // key.
    EXPECT_THROW(at(Dict::array(), "x"), KeyError);
    EXPECT_TRUE(has(d, "present"));
    EXPECT_FALSE(has(d, "absent"));
    EXPECT_EQ(get(d, "absent", 3), 3);
    // A key that holds null is present, so the fallback 3 is not used.
    EXPECT_TRUE(get(d, "present", 3).is_null());
}

}  // namespace
}  // namespace base
