// URL-encoded forms and queries as test servers receive them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=x%20y" -> {{"a","1"},{"b","x y"}}, decoded, in the order sent ('+' is a blank).
Pairs decodeForm(const std::string& text);
// The query of a request target ("/p?a=1" -> "a=1"); empty when it has none.
std::string queryOf(const std::string& target);
// The first value of that name; empty when absent.
std::string firstValue(const Pairs& pairs, const std::string& name);

}  // namespace testsupport
