// Writing texts into HCL (Terraform) so that they reach Terraform unchanged.
#include "base/hcl.hpp"

#include <fmt/format.h>

namespace base::hcl {
namespace {

// Turns text into HCL source: quote() always yields a quoted string literal, while objectKey()
// leaves a plain ASCII identifier bare and quotes anything else. Both work byte by byte.
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Only "${" and "%{" open a template, and doubling the first character makes them literal:
        // "a${b}" becomes "a$${b}", while "5%" stays as it is.
        const bool opensTemplate = (c == '$' || c == '%') && i + 1 < text.size() && text[i + 1] == '{';
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (opensTemplate) {
                    out += c;
                    out += c;
                } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

bool isIdentifier(std::string_view text) {
    if (text.empty() || !(isAsciiLetter(text[0]) || text[0] == '_')) return false;
    for (const char c : text) {
        if (!(isAsciiLetter(c) || isAsciiDigit(c) || c == '_' || c == '-')) return false;
    }
    // These words are literals in HCL, so as keys they are quoted.
    return text != "true" && text != "false" && text != "null";
}

std::string objectKey(std::string_view text) { return isIdentifier(text) ? std::string(text) : quote(text); }

}  // namespace base::hcl
