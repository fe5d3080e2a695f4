/*
 * Checks how text is written into HCL so that it reads back as the same text: quote() for string
 * values and objectKey() for the keys of an object.
 */
#include "base/hcl.hpp"

#include <gtest/gtest.h>

namespace base::hcl {
namespace {

TEST(Hcl, QuoteEscapesWhatHclWouldReadDifferently) {
    // "$" and "%" are doubled only before "{", where a template would begin; "$5" and "%d" stay.
    // The text with a NUL needs its length, 9, or it would end at the NUL. UTF-8 bytes pass
    // unchanged.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain text: 10.0.0.0/8", R"("plain text: 10.0.0.0/8")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
        {std::string("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
        {"${var.x} %{if x} $5 %d $ % {}", R"("$${var.x} %%{if x} $5 %d $ % {}")"},
        {"$${x}", R"("$$${x}")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(quote(text), expected) << text;
}

TEST(Hcl, ObjectKeysAreBareOnlyWhenTheyAreIdentifiers) {
    // A hyphen may follow but not lead. "true" and "null" look like identifiers but are keywords,
    // so they are quoted.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"org_rtb-0a1b", "org_rtb-0a1b"},
        {"_x", "_x"},
        {"route_1", "route_1"},
        {"1abc", "\"1abc\""},
        {"-x", "\"-x\""},
        {"a b", "\"a b\""},
        {"a.b", "\"a.b\""},
        {"", "\"\""},
        {"true", "\"true\""},
        {"null", "\"null\""},
        {"x\"=1", "\"x\\\"=1\""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(objectKey(text), expected) << text;
}

}  // namespace
}  // namespace base::hcl
