#include "base/shell.hpp"

#include <gtest/gtest.h>

namespace base::shell {
namespace {

TEST(Shell, QuoteMakesOneLiteralWord) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"subnet-0a1", "'subnet-0a1'"},
        {"", "''"},
        {"it's", R"('it'\''s')"},
        {"$(rm -rf ~); `x` \"y\"\n", "'$(rm -rf ~); `x` \"y\"\n'"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(quote(text), expected) << text;
}

}  // namespace
}  // namespace base::shell
