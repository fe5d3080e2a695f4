// Loads YAML configuration files into dictionaries, keeping each value's YAML 1.1 type.
#pragma once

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
Dict loadFile(const std::string& path);
Dict loadText(const std::string& text, const std::string& source = "<text>");

}  // namespace base::yaml
