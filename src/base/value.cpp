// Dictionaries and the truth tests and text forms that log lines and state files rely on.
#include "base/value.hpp"

#include <array>
#include <cstdint>

#include "base/error.hpp"
#include "base/text.hpp"

namespace base {
namespace {

// Tests, looks up and prints Dict values. Two text forms exist side by side: textForm gives the
// Python-like one and writeJson the ASCII-only JSON one, each with its own string quoting.
// textForm and reprForm call each other to descend into lists and maps, while writeJson calls
// itself with a growing depth. The lookups treat a value that is no map as a map without the key.
bool isNumberEqualTo(const Dict& v, double n) {
    if (v.is_number_integer()) {
        // is_number_integer also holds for unsigned values, so the stored kind picks the type to
        // compare in. The casts need n to be a whole number that is not negative; the callers pass
        // 0 and 1.
        return v.is_number_unsigned() ? v.get<std::uint64_t>() == static_cast<std::uint64_t>(n)
                                      : v.get<std::int64_t>() == static_cast<std::int64_t>(n);
    }
    return v.is_number_float() && v.get<double>() == n;
}

// dump keeps a float recognisable, 1.0 giving "1.0", and writes NaN and the infinities as null.
std::string numberText(const Dict& v) { return v.dump(); }

// Python's repr of a text: single quotes unless the text holds ' and no ".
std::string quotedText(const std::string& s) {
    // it's becomes "it's" in double quotes; a text with both kinds of quote stays in single quotes
    // and has its ' escaped by the loop below.
    const bool dq = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
    const char q = dq ? '"' : '\'';
    std::string out(1, q);
    // Unsigned, so that UTF-8 bytes compare above 0x20 and the shift below gives a valid index
    // into hex.
    for (unsigned char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c == static_cast<unsigned char>(q)) {
                    out += '\\';
                    out += static_cast<char>(c);
                } else if (c < 0x20 || c == 0x7f) {
                    static const char* hex = "0123456789abcdef";
                    out += "\\x";
                    out += hex[c >> 4];
                    out += hex[c & 0xf];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += q;
    return out;
}

// Strings get quotes just when nested: the text a alone prints as a, but in a list as ['a'].
std::string reprForm(const Dict& v) {
    if (v.is_string()) return quotedText(v.get_ref<const std::string&>());
    return textForm(v);
}

// Decodes one UTF-8 sequence at s[i]; advances i. Invalid bytes give U+FFFD.
char32_t nextCodePoint(const std::string& s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i++]);
    if (b0 < 0x80) return b0;
    int extra = (b0 >= 0xf0) ? 3 : (b0 >= 0xe0) ? 2 : (b0 >= 0xc0) ? 1 : -1;
    // A stray continuation byte or a sequence cut off by the end of the text costs one byte, as i
    // has moved past b0 alone.
    if (extra < 0 || i + static_cast<std::size_t>(extra) > s.size()) return 0xfffd;
    // The mask keeps the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for one, two or three
    // bytes to follow.
    char32_t cp = b0 & (0x3f >> extra);
    for (int k = 0; k < extra; ++k) {
        const auto b = static_cast<unsigned char>(s[i]);
        // i stays on the byte that broke the sequence, so the next call decodes it afresh and a
        // plain character there is not lost.
        if ((b & 0xc0) != 0x80) return 0xfffd;
        cp = (cp << 6) | (b & 0x3f);
        ++i;
    }
    return cp;
}

void appendEscapedUnit(std::string& out, unsigned unit) {
    static const char* hex = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xf];
}

// Printable ASCII that JSON takes as it is, by byte.
constexpr std::array<bool, 256> kPlainJson = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x7f; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

// s as a JSON string, ASCII only. Runs of plain characters are copied whole: state files are
// written often and are mostly such runs.
void appendJsonText(std::string& out, const std::string& s) {
    out += '"';
    const char* const data = s.data();
    // No step in the loop header: each round copies a run of plain bytes, then nextCodePoint
    // consumes at least one byte, so the loop ends.
    for (std::size_t i = 0; i < s.size();) {
        const char* end = data + i;
        while (end != data + s.size() && kPlainJson[static_cast<unsigned char>(*end)]) ++end;
        out.append(data + i, static_cast<std::size_t>(end - (data + i)));
        i = static_cast<std::size_t>(end - data);
        // nextCodePoint reads s[i] without a check, so a text that ends in a plain run must stop
        // here.
        if (i == s.size()) break;
        const char32_t cp = nextCodePoint(s, i);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (cp >= 0x10000) {
                    const char32_t u = cp - 0x10000;
                    appendEscapedUnit(out, static_cast<unsigned>(0xd800 + (u >> 10)));
                    appendEscapedUnit(out, static_cast<unsigned>(0xdc00 + (u & 0x3ff)));
                } else {
                    appendEscapedUnit(out, static_cast<unsigned>(cp));
                }
        }
    }
    out += '"';
}

// One serializer for both layouts, so compact and indented files never disagree on
// escapes or number forms. indent < 0 means the compact one-line form.
void writeJson(std::string& out, const Dict& v, int indent, int depth) {
    // Call it just with indent >= 0; a negative product would turn into a huge count of blanks.
    const auto newline = [&](int d) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent * d), ' ');
    };
    if (v.is_object()) {
        if (v.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto& [k, item] : v.items()) {
            // The indented form drops the blank after the comma, since a line break follows and
            // would leave it trailing.
            if (!first) out += indent < 0 ? ", " : ",";
            first = false;
            if (indent >= 0) newline(depth + 1);
            appendJsonText(out, k);
            out += ": ";
            writeJson(out, item, indent, depth + 1);
        }
        if (indent >= 0) newline(depth);
        out += '}';
    } else if (v.is_array()) {
        if (v.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += indent < 0 ? ", " : ",";
            first = false;
            if (indent >= 0) newline(depth + 1);
            writeJson(out, item, indent, depth + 1);
        }
        if (indent >= 0) newline(depth);
        out += ']';
    } else if (v.is_string()) {
        appendJsonText(out, v.get_ref<const std::string&>());
    } else {
        out += v.dump();
    }
}

}  // namespace

// Strings are judged by length alone, so "0" and "false" are true.
bool truthy(const Dict& v) {
    switch (v.type()) {
        case Dict::value_t::null: return false;
        case Dict::value_t::boolean: return v.get<bool>();
        case Dict::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case Dict::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case Dict::value_t::number_float: return v.get<double>() != 0.0;
        case Dict::value_t::string: return !v.get_ref<const std::string&>().empty();
        case Dict::value_t::array:
        case Dict::value_t::object: return !v.empty();
        default: return true;
    }
}

// The type test comes first because get<bool> throws on a value of another type.
bool isTrue(const Dict& v) { return v.is_boolean() && v.get<bool>(); }

bool equalsTrue(const Dict& v) { return isTrue(v) || isNumberEqualTo(v, 1); }

bool equalsFalse(const Dict& v) { return (v.is_boolean() && !v.get<bool>()) || isNumberEqualTo(v, 0); }

std::string textForm(const Dict& v) {
    switch (v.type()) {
        case Dict::value_t::null: return "None";
        case Dict::value_t::boolean: return v.get<bool>() ? "True" : "False";
        case Dict::value_t::string: return v.get<std::string>();
        case Dict::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                out += reprForm(item);
            }
            return out + "]";
        }
        case Dict::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [k, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                out += quotedText(k) + ": " + reprForm(item);
            }
            return out + "}";
        }
        // Numbers of all three kinds end here.
        default: return numberText(v);
    }
}

// Lowers the whole text, strings and map keys included: "Yes" gives "yes".
std::string lowerText(const Dict& v) { return text::lower(textForm(v)); }

std::size_t characterCount(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) {
        // Continuation bytes have the form 10xxxxxx and are skipped, so the two bytes of é count
        // once. The text is not checked for valid UTF-8.
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
    }
    return n;
}

std::string jsonCompact(const Dict& v) {
    std::string out;
    writeJson(out, v, -1, 0);
    return out;
}

std::string jsonIndented(const Dict& v) {
    std::string out;
    writeJson(out, v, 2, 0);
    return out;
}

// The reference points into d: adding or removing keys there can move the entries and leave it
// dangling.
const Dict& at(const Dict& d, std::string_view key) {
    if (d.is_object()) {
        auto it = d.find(key);
        if (it != d.end()) return *it;
    }
    throw KeyError(std::string(key));
}

// Allows a change in place, but unlike operator[] does not create a missing key.
Dict& at(Dict& d, std::string_view key) {
    if (d.is_object()) {
        auto it = d.find(key);
        if (it != d.end()) return *it;
    }
    throw KeyError(std::string(key));
}

bool has(const Dict& d, std::string_view key) { return d.is_object() && d.find(key) != d.end(); }

// Returns a copy, so changing the result leaves d alone. A key that is present with null gives
// null, not the fallback.
Dict get(const Dict& d, std::string_view key, Dict fallback) {
    if (d.is_object()) {
        auto it = d.find(key);
        if (it != d.end()) return *it;
    }
    return fallback;
}

}  // namespace base
