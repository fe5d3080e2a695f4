// Loads YAML configuration files into dictionaries, keeping each value's YAML 1.1 type.
#pragma once

#include <set>
#include <string>

#include "base/error.hpp"
#include "base/value.hpp"

namespace base::yaml {

// A file that cannot be read or parsed; what() reads "<source>:<line>:<column>: <reason>".
class YamlError : public ValueError {
public:
    YamlError(const std::string& source, int line, int column, const std::string& reason);
    // A failure of the whole source (it cannot be read): no position; line() and column() are 0.
    YamlError(const std::string& source, const std::string& reason);
    const std::string& source() const { return source_; }
    int line() const { return line_; }
    int column() const { return column_; }

private:
    std::string source_;
    int line_;
    int column_;
};

// Plain scalars resolve as YAML 1.1 does (booleans in all their spellings, null/~, integers
// with 0x/0o/0b, floats, .inf/.nan); quoted and block scalars stay text. A digit run with a
// leading zero (an account id such as 012345670123) stays text exactly as written. Mapping
// order is kept, aliases and << merge keys are resolved. An empty document gives null.
//
// Under a key of decimalKeys, a plain scalar reads as an integer only when written in decimal
// digits without sign, underscore or leading zero: 0x1CBE991A14, +1, 1_000 stay text as written,
// so a caller that wants an id of digits can refuse them instead of taking another number.
Dict loadFile(const std::string& path, const std::set<std::string>& decimalKeys = {});
Dict loadText(const std::string& text, const std::string& source = "<text>",
              const std::set<std::string>& decimalKeys = {});

}  // namespace base::yaml
