// Case-blind names: the dictionary's order and remembered letter case, its missing-key error,
// the three comparisons, and lower-casing against Python's str.lower().
#include "kelvo/arm/res/CaseBlindHelper.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "support/python.hpp"
#include "test_paths.hpp"

namespace {

using base::Dict;
using kelvo::arm::res::CaseInsensitiveDict;
using Items = std::vector<std::pair<std::string, Dict>>;
using Keys = std::vector<std::string>;

// Both ways of filling the dictionary go through the same checks. Each case asks with spellings
// that differ from the stored ones, so a lookup that compared the exact text would find nothing,
// while keys and items must still come back in the stored spelling and order.
TEST(CaseInsensitiveDictTest, FindsEveryKeyWhateverItsCaseAndListsItAsStored) {
    const CaseInsensitiveDict<> built(Dict{{"AAA", 1}, {"BBB", 2}, {"CCC", 3}});
    CaseInsensitiveDict<> stored;
    stored.set("aAa", 1);
    stored.set("BBb", 2);
    stored.set("CCc", 3);
    struct Case {
        const char* name;
        // A reference, so the two dictionaries above must outlive the case list.
        const CaseInsensitiveDict<>& dict;
        Keys asked;
        Keys keys;
    };
    for (const Case& c : std::vector<Case>{
             {"constructed", built, {"aAa", "BBb", "CcC"}, {"AAA", "BBB", "CCC"}},
             {"stored one by one", stored, {"AAA", "BBB", "CCC"}, {"aAa", "BBb", "CCc"}},
         }) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(c.dict.contains(c.asked[i]));
            // Values follow storing order: in the first case index 1 asks for "BBb", reaches the
            // entry stored as "BBB" and must give 2.
            EXPECT_EQ(c.dict[c.asked[i]], i + 1);
            EXPECT_EQ(c.dict.get(c.asked[i]), i + 1);
        }
        EXPECT_EQ(c.dict.keys(), c.keys);
        EXPECT_EQ(c.dict.items(), (Items{{c.keys[0], 1}, {c.keys[1], 2}, {c.keys[2], 3}}));
    }
}

TEST(CaseInsensitiveDictTest, ALaterStoreInAnotherCaseReplacesKeyAndValueInPlace) {
    CaseInsensitiveDict<> d;
    d.set("AbC", 1);
    // This longer key sits between the two spellings to tell replacing in place from removing and
    // appending, which would list "abcd" before "abc".
    d.set("abcd", 5);
    d.set("abc", 2);
    EXPECT_EQ(d.keys(), (Keys{"abc", "abcd"}));
    EXPECT_EQ(d["ABC"], 2);

    // The constructor folds spellings in the same way: "abc" takes the first place, then "AbC"
    // overwrites both key and value there, so two entries remain and "x" stays second.
    const CaseInsensitiveDict<> twoVariants(Dict{{"abc", 1}, {"x", 0}, {"AbC", 2}});
    EXPECT_EQ(twoVariants.items(), (Items{{"AbC", 2}, {"x", 0}}));
}

TEST(CaseInsensitiveDictTest, KeysAndItemsAreSnapshots) {
    CaseInsensitiveDict<> d(Dict{{"a", 1}});
    const auto keys = d.keys();
    const auto items = d.items();
    // An overwrite and an addition follow the two reads, so a live view would show up as a changed
    // spelling or as a second entry.
    d.set("A", 2);
    d.set("b", 3);
    EXPECT_EQ(keys, Keys{"a"});
    EXPECT_EQ(items, (Items{{"a", 1}}));
}

TEST(CaseInsensitiveDictTest, AMissingKeyFailsWithItsLowerCaseFormAndGetGivesTheFallback) {
    const CaseInsensitiveDict<> d(Dict{{"abc", nullptr}});
    try {
        (void)d["ABCDEF"];
        // Reached only when the lookup does not throw. The error is caught by hand because the key
        // it carries is checked too.
        ADD_FAILURE() << "no error";
    } catch (const base::KeyError& e) {
        EXPECT_EQ(e.key(), "abcdef");
    }
    // A missing key without a fallback gives null, just as a stored null does, so only contains
    // tells the two apart.
    EXPECT_TRUE(d.get("ABCDEF").is_null());
    EXPECT_EQ(d.get("ABCDEF", "rt-1"), "rt-1");
    EXPECT_TRUE(d.contains("ABC"));  // a null value is an entry
    EXPECT_EQ(d.get("ABC", "rt-1"), nullptr);
    // The failed lookups above must not have added an entry.
    EXPECT_EQ(d.keys(), Keys{"abc"});
}

TEST(CaseInsensitiveDictTest, InstancesShareNoStorage) {
    CaseInsensitiveDict<std::string> one, two;
    one.set("rt", "a");
    EXPECT_FALSE(two.contains("RT"));
    // An array has no keys to fold, so the constructor refuses it with a type error.
    EXPECT_THROW(CaseInsensitiveDict<>(Dict::array({1})), base::TypeError);
}

TEST(CaseBlindComparisonTest, ComparesLowerCasedTextsAndNothingElse) {
    using namespace kelvo::arm::res;
    struct Case {
        const char* a;
        const char* b;
        // The prefix test asks whether a begins with b, so swapping the texts matters: ABCDEF
        // begins with abcd, but abcd does not begin with ABCDEF.
        bool equal, startsWith;
    };
    for (const Case& c : std::vector<Case>{
             {"AbC", "abc", true, true},
             {"AbC", "abcd", false, false},
             {"ABCDEF", "abcd", false, true},
             {"abcd", "ABCDEF", false, false},
             {"Rg-1", "", false, true},
             {"", "", true, true},
             {"rg-1 ", "RG-1", false, true},  // no trimming
             {"ÄRGER", "ärger", true, true},
             {"STRASSE", "straße", false, false},  // equal only under case folding
             {"ΟΔΟΣ", "οδος", true, true},    // a capital sigma at a word's end lower-cases to ς
             {"ΟΔΟΣ", "οδοσ", false, false},  // not to σ
         }) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(case_insensitive_equal(c.a, c.b), c.equal);
        EXPECT_EQ(case_insensitive_not_equal(c.a, c.b), !c.equal);
        EXPECT_EQ(case_insensitive_startswith(c.a, c.b), c.startsWith);
    }
    // The byte 0xff occurs in no UTF-8 text, and lower-casing must refuse it instead of passing it
    // on.
    EXPECT_THROW(lowerCased("rt-\xff"), base::ValueError);
}

// Python itself supplies the expected values: the script receives the same texts and prints a JSON
// array with one lower-cased string for each.
TEST(CaseBlindComparisonTest, LowerCasingAgreesWithPythonsStrLower) {
    const std::vector<std::string> texts = {
        "Route-Table_01",
        "ÄÖÜ Ärger",
        "İstanbul",         // capital I with dot: i and a combining dot, no Turkish rule
        "ΟΔΟΣ ΣΟΦΟΣ Σ",     // final sigma at word ends, plain sigma standing alone
        "ΑΣ.ΣΑ",            // sigma before punctuation
        "ᲠᲣᲡᲗᲐᲕᲔᲚᲘ",        // Georgian Mtavruli
        "ǅungla ǈ ǋ ǲ",    // titlecase digraphs
        "ΐ ẞ Ω K Å",        // Greek with diacritics, capital sharp s, the Ohm, Kelvin and Angstrom signs
        "ＡＢＣ ａｂｃ",     // full-width
        "Ⓐ 𐐀 𞤀",           // circled letter, Deseret, Adlam
    };
    const auto expected = Dict::parse(
        testsupport::pythonOutput(std::string(KELVO_TEST_FIXTURES) + "/CaseBlindHelper/lower.py", texts));
    // The loop indexes both lists with the same i, so a difference in length has to end the test
    // here.
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        EXPECT_EQ(kelvo::arm::res::lowerCased(texts[i]), expected[i].get<std::string>());
    }
}

}  // namespace
