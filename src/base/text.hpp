// Small ASCII text helpers: protocol tokens, names, settings and environment values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base::text {

// ASCII letters in lower case; every other byte (UTF-8 included) as it is.
[[nodiscard]] std::string lower(std::string_view text);

// Without leading and trailing ASCII white space: space, \t, \n, \v, \f and \r.
[[nodiscard]] std::string trim(std::string_view text);

// The pieces between separators, empty ones included: "a..b" gives "a", "", "b"; "" gives "".
[[nodiscard]] std::vector<std::string_view> split(std::string_view text, char separator);

// Text from outside (cloud tags, answers) made fit for one log line: each control byte
// (below 0x20, and 0x7f) as \n, \r, \t or \xNN; every other byte as it is.
[[nodiscard]] std::string oneLine(std::string_view text);

// The value of the environment variable; empty when it is unset.
[[nodiscard]] std::string env(const char* name);

}  // namespace base::text
