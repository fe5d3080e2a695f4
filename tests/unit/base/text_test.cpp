#include "base/text.hpp"

#include <gtest/gtest.h>

#include "support/env.hpp"

namespace base::text {
namespace {

// The results the separate copies gave before they merged; the setting reader's copy alone
// kept \n, \v and \f, which its lines (split at \n) never needed.
TEST(Text, TrimDropsAsciiBlanksAtBothEnds) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ""},       {" ", ""},
        {"a", "a"},     {"  a b  ", "a b"},
        {"\ta\r", "a"}, {"\na\n", "a"},
        {"\va\f", "a"}, {" \t\n\v\f\r", ""},
        {"x\r\n", "x"}, {"\xa0x\xa0", "\xa0x\xa0"},  // a UTF-8 no-break space byte is no ASCII blank
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(trim(text), expected) << text;
}

TEST(Text, SplitKeepsEmptyPieces) {
    const std::vector<std::pair<std::string, std::vector<std::string_view>>> cases{
        {"", {""}},      {"a", {"a"}},      {"10.1.2.3", {"10", "1", "2", "3"}}, {"a..b", {"a", "", "b"}},
        {".", {"", ""}}, {"a.", {"a", ""}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(split(text, '.'), expected) << text;
}

TEST(Text, LowerChangesAsciiLettersOnly) {
    EXPECT_EQ(lower("AbC-Z_@[ 09"), "abc-z_@[ 09");
    EXPECT_EQ(lower("\xc3\x84rger"), "\xc3\x84rger");  // UTF-8 bytes untouched
}

TEST(Text, OneLineEscapesControlBytesOnly) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"web-1 (prod) \\ 'x' \"y\"", "web-1 (prod) \\ 'x' \"y\""},  // ordinary text as it is
        {"\xc3\x84rger", "\xc3\x84rger"},                               // UTF-8 untouched
        {"a\n2026-01-01 00:00:00,000 **Error** forged", "a\\n2026-01-01 00:00:00,000 **Error** forged"},
        {"a\r\tb", "a\\r\\tb"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x1b[31m\x7f", "\\x1b[31m\\x7f"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(oneLine(text), expected) << text;
}

TEST(Text, EnvIsEmptyWhenUnset) {
    testsupport::ScopedEnv scoped;
    scoped.set("KELVO_TEXT_TEST", "value");
    EXPECT_EQ(env("KELVO_TEXT_TEST"), "value");
    scoped.unset("KELVO_TEXT_TEST");
    EXPECT_EQ(env("KELVO_TEXT_TEST"), "");
}

}  // namespace
}  // namespace base::text
