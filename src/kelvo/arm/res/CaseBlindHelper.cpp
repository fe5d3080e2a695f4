// Lower-casing by ICU's root locale: the Unicode default mapping, without Turkish or
// Lithuanian rules, and with the final-sigma context rule.
#include "kelvo/arm/res/CaseBlindHelper.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include "base/text.hpp"

namespace kelvo::arm::res {
namespace {

// Compares names by lower-casing both sides through lowerCased. Pure ASCII takes a short path
// without ICU; other text is checked as UTF-8 and then mapped by ICU.
bool isAscii(std::string_view text) {
    // The cast matters where char is signed: byte 0xC3 would be negative and pass as ASCII. Empty
    // text counts as ASCII.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void requireUtf8(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    // With no output buffer ICU only measures, so an overflow status means valid text. The check
    // is needed because fromUTF8 replaces bad bytes with U+FFFD, which could make different names
    // equal.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        throw base::ValueError("a name to compare is not UTF-8 text");
}

}  // namespace

std::string lowerCased(std::string_view text) {
    if (isAscii(text)) return base::text::lower(text);
    requireUtf8(text);
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::string out;
    unicode.toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

bool case_insensitive_equal(std::string_view a, std::string_view b) { return lowerCased(a) == lowerCased(b); }

bool case_insensitive_not_equal(std::string_view a, std::string_view b) { return !case_insensitive_equal(a, b); }

bool case_insensitive_startswith(std::string_view a, std::string_view b) {
    return lowerCased(a).starts_with(lowerCased(b));
}

}  // namespace kelvo::arm::res
