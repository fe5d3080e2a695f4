// Small ASCII text helpers: protocol tokens, names, settings and environment values.
#include "base/text.hpp"

#include <cstdlib>

namespace base::text {

namespace {

// Cleans, splits and escapes short texts byte by byte, treating just ASCII specially, so UTF-8
// sequences pass through whole. Nothing here depends on the process locale or keeps state between
// calls.
constexpr std::string_view kBlanks = " \t\n\v\f\r";

}  // namespace

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    // For "  ab " first is 2 and the last non-blank is at 3, so the length is 3 - 2 + 1 = 2.
    return std::string(text.substr(first, text.find_last_not_of(kBlanks) - first + 1));
}

std::string oneLine(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte would be negative and pass for a control byte.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    return out;
}

// The pieces are views into text, so the caller's buffer must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + 1) {
        pieces.push_back(text.substr(start, at - start));
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    // A std::string must not be built from a null pointer.
    return value ? value : "";
}

}  // namespace base::text
