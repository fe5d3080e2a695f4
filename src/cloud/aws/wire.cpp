// Text forms shared by the AWS wire protocols: timestamps, form encoding, base64.
#include "cloud/aws/wire.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/error.hpp"

namespace cloud::aws::wire {
namespace {

using namespace std::chrono;

// Reads exactly n digits at pos.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
    // On failure pos and out stay untouched; both are set only after all n characters have proved
    // to be digits.
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    pos += n;
    return true;
}

// Moves pos past c only when it is there. Callers use the result both for required separators and
// for optional ones.
bool eat(std::string_view s, std::size_t& pos, char c) {
    if (pos < s.size() && s[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

// Calendar checks come from year_month_day, so 30 February gives nullopt. Second 60 is let through
// for leap seconds and runs into the next minute: 23:59:60 counts 86400 seconds, the following
// midnight.
std::optional<std::int64_t> civilSeconds(int y, int mo, int d, int h, int mi, int sec) {
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    return sys_days{ymd}.time_since_epoch().count() * 86400LL + h * 3600LL + mi * 60LL + sec;
}

// Accepts a date alone, taken as midnight, or a date with hours and minutes and optional seconds,
// fraction and zone. Without a zone the time is taken as UTC. Text left over at the end makes the
// whole parse fail.
std::optional<Timestamp> parseIso(std::string_view s) {
    std::size_t pos = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, micros = 0;
    if (!digits(s, pos, 4, y) || !eat(s, pos, '-') || !digits(s, pos, 2, mo) || !eat(s, pos, '-') ||
        !digits(s, pos, 2, d))
        return std::nullopt;
    std::int64_t offset = 0;
    if (pos < s.size()) {
        if (!eat(s, pos, 'T') && !eat(s, pos, 't') && !eat(s, pos, ' ')) return std::nullopt;
        if (!digits(s, pos, 2, h) || !eat(s, pos, ':') || !digits(s, pos, 2, mi)) return std::nullopt;
        if (eat(s, pos, ':')) {
            if (!digits(s, pos, 2, sec)) return std::nullopt;
            if (eat(s, pos, '.') || eat(s, pos, ',')) {
                // Each digit is worth a tenth of the one before, starting at 100000 microseconds:
                // ".25" gives 200000 + 50000. After six digits scale is 0, so further digits are
                // consumed but cut off, not rounded.
                int scale = 100000, n = 0;
                while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
                    if (scale > 0) micros += (s[pos] - '0') * scale;
                    scale /= 10;
                    ++pos;
                    ++n;
                }
                if (n == 0) return std::nullopt;
            }
        }
        // The condition itself consumes the zone letter, so the body has nothing to do and offset
        // stays 0.
        if (eat(s, pos, 'Z') || eat(s, pos, 'z')) {
        } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
            int sign = s[pos] == '-' ? -1 : 1, oh = 0, om = 0;
            ++pos;
            if (!digits(s, pos, 2, oh)) return std::nullopt;
            // The colon is optional, and so are the minutes: "+02:00", "+0200" and "+02" all give
            // 7200 seconds.
            eat(s, pos, ':');
            if (pos < s.size() && !digits(s, pos, 2, om)) return std::nullopt;
            offset = sign * (oh * 3600LL + om * 60LL);
        }
    }
    if (pos != s.size()) return std::nullopt;
    auto base = civilSeconds(y, mo, d, h, mi, sec);
    if (!base) return std::nullopt;
    // Local time runs ahead of UTC by the offset, so it is subtracted: 12:00 at +02:00 becomes
    // 10:00 UTC.
    return Timestamp{*base - offset, micros};
}

constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Starts with Thursday because day 0 of the Unix epoch was one; civil's weekday counts from there
// and indexes this table directly.
constexpr std::array<const char*, 7> kDays{"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};

// "Tue, 29 Apr 2014 18:30:38 GMT"
std::optional<Timestamp> parseRfc822(std::string_view s) {
    auto comma = s.find(", ");
    if (comma == std::string_view::npos) return std::nullopt;
    // Parsing starts behind the comma, so the weekday name is not checked against the date.
    std::size_t pos = comma + 2;
    int d = 0, y = 0, h = 0, mi = 0, sec = 0;
    if (!digits(s, pos, 2, d) || !eat(s, pos, ' ') || pos + 3 > s.size()) return std::nullopt;
    int mo = 0;
    // Month names match only in this exact letter case; mo stays 0 when none does, and the check
    // below turns that into a failure.
    for (std::size_t i = 0; i < kMonths.size(); ++i)
        if (s.substr(pos, 3) == kMonths[i]) mo = static_cast<int>(i) + 1;
    pos += 3;
    if (mo == 0 || !eat(s, pos, ' ') || !digits(s, pos, 4, y) || !eat(s, pos, ' ') || !digits(s, pos, 2, h) ||
        !eat(s, pos, ':') || !digits(s, pos, 2, mi) || !eat(s, pos, ':') || !digits(s, pos, 2, sec))
        return std::nullopt;
    auto rest = s.substr(pos);
    if (rest != " GMT" && rest != " UTC" && rest != " +0000" && !rest.empty()) return std::nullopt;
    auto base = civilSeconds(y, mo, d, h, mi, sec);
    if (!base) return std::nullopt;
    return Timestamp{*base, 0};
}

// Rounding down rather than towards zero keeps micros non-negative: -0.25 becomes second -1 with
// 750000 microseconds.
Timestamp fromEpoch(double v) {
    double whole = std::floor(v);
    auto micros = static_cast<int>(std::llround((v - whole) * 1e6));
    auto secs = static_cast<std::int64_t>(whole);
    // Rounding can reach a full second, as for 0.9999999, and must then carry so that micros stays
    // below 1000000.
    if (micros >= 1'000'000) {
        micros -= 1'000'000;
        ++secs;
    }
    return Timestamp{secs, micros};
}

// UTC calendar fields; mo and d count from 1, while weekday counts from 0 for Thursday.
struct Civil {
    int y, mo, d, h, mi, s, weekday;
};

Civil civil(std::int64_t seconds) {
    // Plain division would round towards zero and put times before the epoch on the wrong day. For
    // second -1, (-1 - 86399) / 86400 gives day -1, leaving rem at 86399, which is 23:59:59.
    auto daysSince = static_cast<int>(seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400);
    auto rem = static_cast<int>(seconds - static_cast<std::int64_t>(daysSince) * 86400);
    year_month_day ymd{sys_days{days{daysSince}}};
    return {static_cast<int>(ymd.year()),
            static_cast<int>(static_cast<unsigned>(ymd.month())),
            static_cast<int>(static_cast<unsigned>(ymd.day())),
            rem / 3600,
            rem % 3600 / 60,
            rem % 60,
            ((daysSince % 7) + 7) % 7};
}

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Tries ISO, then RFC 822, then a plain number of epoch seconds. The forms do not collide: ISO
// needs a hyphen after four digits, and RFC 822 needs a comma and a space.
std::optional<Timestamp> parseTimestampText(std::string_view text) {
    if (auto iso = parseIso(text)) return iso;
    if (auto rfc = parseRfc822(text)) return rfc;
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The number must fill the whole text. from_chars also reads "inf" and "nan", which have no
    // place on a time line, so they are turned away.
    if (ec == std::errc{} && end == text.data() + text.size() && !text.empty() && std::isfinite(v))
        return fromEpoch(v);
    return std::nullopt;
}

// Numbers are epoch seconds and may carry a fraction. Anything but a string or a number gives
// nullopt.
std::optional<Timestamp> parseTimestamp(const base::Dict& value) {
    if (value.is_string()) return parseTimestampText(value.get_ref<const std::string&>());
    if (value.is_number()) return fromEpoch(value.get<double>());
    return std::nullopt;
}

// Differs from iso8601Z only in how UTC is written. The fraction appears only when non-zero, and
// then with all six digits: 500000 gives ".500000".
std::string isoText(const Timestamp& t) {
    auto c = civil(t.seconds);
    auto text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.y, c.mo, c.d, c.h, c.mi, c.s);
    if (t.micros > 0) text += fmt::format(".{:06}", t.micros);
    return text + "+00:00";
}

std::string iso8601Z(const Timestamp& t) {
    auto c = civil(t.seconds);
    auto text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.y, c.mo, c.d, c.h, c.mi, c.s);
    if (t.micros > 0) text += fmt::format(".{:06}", t.micros);
    return text + "Z";
}

// Drops the microseconds. Since fromEpoch rounds down, this is the second at or before the
// instant, for times before the epoch too.
std::int64_t unixSeconds(const Timestamp& t) { return t.seconds; }

// This form has no fraction, so microseconds are dropped.
std::string rfc822(const Timestamp& t) {
    auto c = civil(t.seconds);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<std::size_t>(c.weekday)],
                       c.d, kMonths[static_cast<std::size_t>(c.mo - 1)], c.y, c.h, c.mi, c.s);
}

std::string formEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    // The unsigned type matters: a byte above 127 held in a signed char would give a negative
    // index into kHex. Each byte of a UTF-8 character is escaped on its own, so "é" becomes
    // "%C3%A9".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string urlDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned value = 0;
        // An escape counts only when two hex digits follow; a lone or malformed '%' is copied as
        // it stands. A '+' is copied unchanged too.
        if (text[i] == '%' && i + 2 < text.size() &&
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
            out += static_cast<char>(value);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Three bytes make 24 bits, written as four groups of six.
    for (; i + 2 < bytes.size(); i += 3) {
        auto n = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += kBase64[(n >> 18) & 63];
        out += kBase64[(n >> 12) & 63];
        out += kBase64[(n >> 6) & 63];
        out += kBase64[n & 63];
    }
    // One or two bytes remain, and missing bits count as zero: "M" gives "TQ==" and "Ma" gives
    // "TWE=".
    if (i < bytes.size()) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kBase64[(n >> 18) & 63];
        out += kBase64[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kBase64[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string base64Decode(std::string_view text) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        // Padding and line breaks are skipped wherever they stand, so unpadded and wrapped input
        // decodes as well; any other character outside the alphabet throws.
        if (c == '=' || c == '\n' || c == '\r') continue;
        auto idx = kBase64.find(c);
        if (idx == std::string_view::npos) throw base::ValueError("not base64: invalid character");
        buffer = (buffer << 6) | static_cast<unsigned>(idx);
        bits += 6;
        // A byte is written as soon as eight bits are there. "TQ==" brings 12 bits, which give "M"
        // and leave 4 that are dropped. At most 12 bits are pending at a time, so older ones may
        // shift out of buffer.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace cloud::aws::wire
