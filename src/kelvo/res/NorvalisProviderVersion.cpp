// The configured Norvalis Terraform provider version and its comparison with release thresholds.
#include "kelvo/res/NorvalisProviderVersion.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/error.hpp"

namespace kelvo::res {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Non-ASCII bytes count as word characters: they end the skipped prefix, and a version
// must then begin there.
bool isAsciiNonWord(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && !isDigit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '_';
}

// The leading version of a configured value: non-word characters skipped, then digits and
// dotted digit groups. Stops before a dot that no digit follows ("2.x" keeps "2"), so the
// result is always a release version.
std::optional<std::string_view> leadingVersion(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isAsciiNonWord(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    if (i == start) return std::nullopt;
    while (i + 1 < text.size() && text[i] == '.' && isDigit(text[i + 1])) {
        i += 2;
        while (i < text.size() && isDigit(text[i])) ++i;
    }
    return text.substr(start, i - start);
}

bool numberLess(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Number count once trailing zeros are dropped.
std::size_t significantCount(const std::vector<std::string>& numbers) {
    std::size_t n = numbers.size();
    while (n > 0 && numbers[n - 1] == "0") --n;
    return n;
}

}  // namespace

ReleaseVersion::ReleaseVersion() : numbers_{"0", "0", "0"} {}

ReleaseVersion ReleaseVersion::parse(std::string_view text) {
    ReleaseVersion v;
    v.numbers_.clear();
    std::size_t pos = 0;
    while (true) {
        const std::size_t dot = std::min(text.find('.', pos), text.size());
        const std::string_view part = text.substr(pos, dot - pos);
        if (part.empty() || !std::all_of(part.begin(), part.end(), isDigit)) {
            throw base::ValueError(fmt::format("invalid release version: '{}'", text));
        }
        const std::size_t firstSignificant = std::min(part.find_first_not_of('0'), part.size() - 1);
        v.numbers_.emplace_back(part.substr(firstSignificant));
        if (dot == text.size()) break;
        pos = dot + 1;
    }
    return v;
}

std::string ReleaseVersion::text() const { return fmt::format("{}", fmt::join(numbers_, ".")); }

bool operator<(const ReleaseVersion& a, const ReleaseVersion& b) {
    const std::size_t na = significantCount(a.numbers_);
    const std::size_t nb = significantCount(b.numbers_);
    for (std::size_t i = 0; i < std::min(na, nb); ++i) {
        if (a.numbers_[i] != b.numbers_[i]) return numberLess(a.numbers_[i], b.numbers_[i]);
    }
    return na < nb;
}

NorvalisProviderVersion::NorvalisProviderVersion(const std::string& verString)
    : logger(base::log::getLogger("kelvo")) {
    const auto kept = leadingVersion(verString);
    if (!kept) {
        logger.error(fmt::format("- Failed to parse Norvalis provider version {}", verString));
        return;
    }
    verObj = ReleaseVersion::parse(*kept);
    logger.info(fmt::format("- Provider version {}", verObj.text()));
}

bool NorvalisProviderVersion::lessThan(const std::string& verString, const std::string& mesg) const {
    const ReleaseVersion other = ReleaseVersion::parse(verString);
    const bool less = verObj < other;
    logger.info(fmt::format("- Compare Norvalis provider version {} < {} is {}", verObj.text(), other.text(),
                            less ? "True" : "False"));
    if (!mesg.empty()) logger.info("  " + mesg);
    return less;
}

}  // namespace kelvo::res
