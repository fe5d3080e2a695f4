// Quoting texts for the shell scripts the tools write.
#include "base/shell.hpp"

namespace base::shell {

std::string quote(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

}  // namespace base::shell
