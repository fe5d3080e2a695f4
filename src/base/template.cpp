// Strict $-substitution of template files.
#include "base/template.hpp"

#include <fmt/format.h>

#include "base/error.hpp"

namespace base::tmpl {
namespace {

// Replaces $name and ${name} in a text with values from a table, and $$ with a single dollar sign.
// substitute copies the text up to each dollar, lets nameLength measure the ASCII name behind it
// and appends what valueText finds; a dollar that fits no form ends in invalidPlaceholder. One
// failure abandons the whole result.
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

// Length of the name that starts at text[at], 0 when none does.
std::size_t nameLength(const std::string& text, std::size_t at) {
    if (at >= text.size() || !isNameStart(text[at])) return 0;
    std::size_t end = at + 1;
    while (end < text.size() && isNameChar(text[end])) ++end;
    return end - at;
}

[[noreturn]] void invalidPlaceholder(const std::string& text, std::size_t dollar) {
    int line = 1;
    int column = 1;
    for (std::size_t i = 0; i < dollar; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xc0) != 0x80) {  // count characters, not UTF-8 continuation bytes
            ++column;
        }
    }
    throw ValueError(fmt::format("Invalid placeholder in string: line {}, col {}", line, column));
}

std::string valueText(const Dict& values, const std::string& name) {
    if (!has(values, name)) throw KeyError(name);
    return textForm(values.at(name));
}

}  // namespace

std::string substitute(const std::string& text, const Dict& values) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t dollar = text.find('$', i);
        if (dollar == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        out.append(text, i, dollar - i);
        const std::size_t next = dollar + 1;
        if (next < text.size() && text[next] == '$') {
            out += '$';
            i = next + 1;
        } else if (const std::size_t len = nameLength(text, next); len > 0) {
            // The value goes straight to the output and the scan resumes after the name, so a
            // dollar inside a value is never expanded.
            out += valueText(values, text.substr(next, len));
            i = next + len;
        } else if (next < text.size() && text[next] == '{') {
            const std::size_t braced = nameLength(text, next + 1);
            // For "${ab}" at index 0, next is 1, braced is 2 and close is 4, the closing brace;
            // scanning resumes at 5.
            const std::size_t close = next + 1 + braced;
            if (braced == 0 || close >= text.size() || text[close] != '}') invalidPlaceholder(text, dollar);
            out += valueText(values, text.substr(next + 1, braced));
            i = close + 1;
        } else {
            // Reached by a dollar at the end of the text or before something like a digit or a
            // space.
            invalidPlaceholder(text, dollar);
        }
    }
    return out;
}

}  // namespace base::tmpl
