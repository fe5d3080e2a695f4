// Dictionaries and the truth tests and text forms that log lines and state files rely on.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base {

// Insertion order is part of every file format and log line.
using Dict = nlohmann::ordered_json;

// false for null, false, 0, 0.0, "", [] and {}; true otherwise.
bool truthy(const Dict& v);
// Exactly the boolean true.
bool isTrue(const Dict& v);
// true or the number 1 (1.0 included), as an equality test against true reads.
bool equalsTrue(const Dict& v);
// false or the number 0 (0.0 included).
bool equalsFalse(const Dict& v);

// The form a value takes inside a log line: True/False/None, 'quoted' texts inside
// lists and maps, bare text at top level.
std::string textForm(const Dict& v);
// textForm with booleans and null in lower case ("true", "false", "none").
std::string lowerText(const Dict& v);
// {"a": 1, "b": [1, 2]}: ", " and ": " separators, non-ASCII escaped as \uXXXX.
std::string jsonCompact(const Dict& v);
// Indent 2, non-ASCII escaped as \uXXXX: the layout of every state file.
std::string jsonIndented(const Dict& v);

// Characters (code points) of a UTF-8 text, not its bytes.
std::size_t characterCount(std::string_view text);

// d[key] for a map; throws KeyError naming the key when it is absent or d is no map.
const Dict& at(const Dict& d, std::string_view key);
Dict& at(Dict& d, std::string_view key);
// true when d is a map holding key.
bool has(const Dict& d, std::string_view key);
// d[key] when present, else fallback.
Dict get(const Dict& d, std::string_view key, Dict fallback = nullptr);

}  // namespace base
