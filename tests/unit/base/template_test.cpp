/*
 * Runs substitute on short texts against one shared set of values. A text is either filled in, or
 * fails with a KeyError when a well-formed name has no value, or with a ValueError when a dollar
 * sign starts no valid placeholder.
 */
#include "base/template.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace base::tmpl {
namespace {

// The values cover several types because they are printed in Python's style: True, None, and lists
// with single-quoted strings.
const Dict kValues = {{"region", "us-east-1"},
                      {"vpc_id", "vpc-0a1b"},
                      {"count", 1},
                      {"enabled", true},
                      {"gone", nullptr},
                      {"_x9", "u"},
                      {"cidrs", {"10.0.0.0/16", "10.1.0.0/16"}}};

TEST(Substitute, FillsPlaceholders) {
    // Text is read from left to right: in "$$$count" the first two signs give "$" and the rest
    // gives 1. Braces are needed in "${count}0", as "$count0" would be a different name.
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"aws-$region-$vpc_id.tf", "aws-us-east-1-vpc-0a1b.tf"},
        {"${region}a ${vpc_id}", "us-east-1a vpc-0a1b"},
        {"count = $count", "count = 1"},
        {"$enabled $gone", "True None"},
        {"$cidrs", "['10.0.0.0/16', '10.1.0.0/16']"},
        {"$_x9.z", "u.z"},  // a name ends at the first character it cannot hold
        {"price: $$5 $$$count", "price: $5 $1"},
        {"${count}0 and $count-1", "10 and 1-1"},
        {"no placeholders\r\n{ } } $$", "no placeholders\r\n{ } } $"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(substitute(c.text, kValues), c.expected);
    }
}

TEST(Substitute, MissingKeyNamesIt) {
    // Names match whole and by case, so neither vpc_id nor region stands in here.
    for (const char* text : {"$region $vpc", "${vpc}", "$Region"}) {
        SCOPED_TRACE(text);
        try {
            substitute(text, kValues);
            ADD_FAILURE() << "no error";
        } catch (const KeyError& e) {
            EXPECT_EQ(e.key(), std::string(text) == "$Region" ? "Region" : "vpc");
        }
    }
    EXPECT_THROW(substitute("$a", Dict()), KeyError);
}

TEST(Substitute, InvalidPlaceholderGivesLineAndColumn) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"abc $", "line 1, col 5"},        {"$1", "line 1, col 1"},
        {"a\nbb $ x", "line 2, col 4"},    {"a\n$-", "line 2, col 1"},
        {"x ${ region}", "line 1, col 3"}, {"${region", "line 1, col 1"},
        {"${}", "line 1, col 1"},          {"${9a}", "line 1, col 1"},
        {"é $%", "line 1, col 3"},  // the column counts characters, not bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            substitute(c.text, kValues);
            ADD_FAILURE() << "no error";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid placeholder in string: ") + c.expected);
        }
    }
}

}  // namespace
}  // namespace base::tmpl
