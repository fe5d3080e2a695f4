// IPv4 and IPv6 addresses and networks: parsing, canonical text, containment and splitting.
#include "base/ipnet.hpp"

#include <cmath>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/text.hpp"

namespace base::ipnet {

// Turns address and network texts into 128-bit integers, does the prefix arithmetic on them and
// prints them back. Text goes through parseAddress, which tries IPv4 and then IPv6; Network::parse
// adds the prefix length and clears or refuses the host bits. An IPv4 value sits in the low 32
// bits of the same integer, so one hostMask serves both versions once the width, 32 or 128, is
// known. As a Network keeps its lowest address, containment and overlap come down to comparing the
// ends of ranges.
__extension__ typedef unsigned __int128 U128;

// A friend of Address, so it can join and split the two private halves. make does not check that
// the value fits the version: an IPv4 caller must keep it within 32 bits.
struct AddressBits {
    static U128 of(const Address& a) { return (static_cast<U128>(a.hi_) << 64) | a.lo_; }
    static Address make(int version, U128 v) {
        return Address(version, static_cast<std::uint64_t>(v >> 64), static_cast<std::uint64_t>(v));
    }
};

namespace {

constexpr int kHextets = 8;

// The bits of a network of this width and prefix that lie beyond the prefix.
U128 hostMask(int width, int prefix) {
    const int bits = width - prefix;
    if (bits == 0) return 0;
    // Shifting a 128-bit value by 128 is undefined, so the mask of ::/0 is written out. Otherwise
    // width 32 and prefix 24 leave 8 bits, and (1 << 8) - 1 is 255.
    if (bits == 128) return ~static_cast<U128>(0);
    return (static_cast<U128>(1) << bits) - 1;
}

// Empty text is refused, so an empty octet or prefix length cannot pass as 0.
bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four decimal octets, each 0..255 without leading zeros (a leading zero reads as octal
// elsewhere, so it is refused rather than guessed).
std::optional<std::uint32_t> parseV4(std::string_view s) {
    const auto octets = text::split(s, '.');
    if (octets.size() != 4) return std::nullopt;
    std::uint32_t value = 0;
    for (auto octet : octets) {
        // At most three digits keep n below 1000 until the range check.
        if (!allDigits(octet) || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0'))
            return std::nullopt;
        int n = 0;
        for (char c : octet) n = n * 10 + (c - '0');
        if (n > 255) return std::nullopt;
        value = (value << 8) | static_cast<std::uint32_t>(n);
    }
    return value;
}

// Four hex digits at most always fit in 16 bits; unlike in an IPv4 octet, leading zeros are
// accepted.
std::optional<std::uint16_t> parseHextet(std::string_view s) {
    if (s.empty() || s.size() > 4) return std::nullopt;
    unsigned n = 0;
    for (char c : s) {
        const int h = hexValue(c);
        if (h < 0) return std::nullopt;
        n = (n << 4) | static_cast<unsigned>(h);
    }
    return static_cast<std::uint16_t>(n);
}

// Eight hextets with at most one "::" and an optional dotted-quad tail.
std::optional<U128> parseV6(std::string_view s) {
    std::vector<std::string> parts;
    for (auto part : text::split(s, ':')) parts.emplace_back(part);
    // The shortest valid text, "::", already splits into three empty parts.
    if (parts.size() < 3) return std::nullopt;
    if (parts.back().find('.') != std::string::npos) {
        const auto v4 = parseV4(parts.back());
        if (!v4) return std::nullopt;
        parts.back() = fmt::format("{:x}", *v4 >> 16);
        parts.push_back(fmt::format("{:x}", *v4 & 0xffff));
    }
    // Nine parts are possible when "::" stands at an end: "::1:2:3:4:5:6:7" has two empty parts
    // and seven hextets.
    if (parts.size() > kHextets + 1) return std::nullopt;

    std::optional<std::size_t> skip;  // the empty part that "::" leaves inside
    // Empty first and last parts are left for the checks below; a second empty part inside means a
    // second "::" or a ":::".
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
        if (parts[i].empty()) {
            if (skip) return std::nullopt;
            skip = i;
        }
    }
    std::size_t hi = parts.size();  // parts before the "::"
    std::size_t lo = 0;             // parts after it
    std::size_t skipped = 0;        // zero hextets it stands for
    if (skip) {
        hi = *skip;
        lo = parts.size() - *skip - 1;
        // An empty first part is valid only as half of a leading "::". "::1" takes hi from 1 to 0,
        // while ":1::2" takes it from 2 to 1 and is refused. The next line does the same at the
        // other end.
        if (parts.front().empty() && --hi != 0) return std::nullopt;
        if (parts.back().empty() && --lo != 0) return std::nullopt;
        // With eight hextets written out, "::" would stand for nothing.
        if (hi + lo >= kHextets) return std::nullopt;
        skipped = kHextets - (hi + lo);
    } else if (parts.size() != kHextets) {
        return std::nullopt;
    }

    U128 value = 0;
    auto take = [&value](const std::string& part) {
        const auto h = parseHextet(part);
        if (h) value = (value << 16) | *h;
        return h.has_value();
    };
    // For "2001:db8::1" hi is 2, lo is 1 and skipped is 5: 0x20010db8 moves up 80 bits, and taking
    // "1" moves it 16 more to the top.
    for (std::size_t i = 0; i < hi; ++i) {
        if (!take(parts[i])) return std::nullopt;
    }
    value = skipped == kHextets ? 0 : value << (16 * skipped);  // "::" alone: a shift by 128 is undefined
    for (std::size_t i = parts.size() - lo; i < parts.size(); ++i) {
        if (!take(parts[i])) return std::nullopt;
    }
    return value;
}

// The longest run of two or more zero hextets (the first of equal runs) becomes "::".
std::string compressedV6(U128 value) {
    std::uint16_t hextets[kHextets];
    for (int i = kHextets - 1; i >= 0; --i) {
        hextets[i] = static_cast<std::uint16_t>(value & 0xffff);
        value >>= 16;
    }
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < kHextets;) {
        if (hextets[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < kHextets && hextets[j] == 0) ++j;
        // The strict comparison keeps the first of equally long runs.
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    if (bestLen < 2) bestStart = -1;

    std::string out;
    for (int i = 0; i < kHextets; ++i) {
        if (i == bestStart) {
            out += "::";
            // The loop's own ++i steps over the last zero of the run.
            i += bestLen - 1;
            continue;
        }
        // No separator after "::", which already ends in a colon.
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", hextets[i]);
    }
    return out;
}

std::optional<Address> parseAddress(std::string_view text) {
    if (const auto v4 = parseV4(text)) return AddressBits::make(4, *v4);
    if (const auto v6 = parseV6(text)) return AddressBits::make(6, *v6);
    return std::nullopt;
}

// Never returns, so Network::parse can use the parts and the parsed address right after its
// checks.
[[noreturn]] void notANetwork(const std::string& text) {
    throw ValueError(fmt::format("'{}' does not appear to be an IPv4 or IPv6 network", text));
}

}  // namespace

Address Address::parse(const std::string& text) {
    if (const auto address = parseAddress(text)) return *address;
    throw ValueError(fmt::format("'{}' does not appear to be an IPv4 or IPv6 address", text));
}

std::string Address::text() const {
    if (version_ == 4) {
        return fmt::format("{}.{}.{}.{}", (lo_ >> 24) & 0xff, (lo_ >> 16) & 0xff, (lo_ >> 8) & 0xff,
                           lo_ & 0xff);
    }
    return compressedV6(AddressBits::of(*this));
}

Network Network::parse(const std::string& text, bool strict) {
    const auto parts = text::split(text, '/');
    if (parts.size() > 2) notANetwork(text);
    const auto parsed = parseAddress(parts[0]);
    if (!parsed) notANetwork(text);
    const int width = parsed->maxPrefixLength();
    // A bare address keeps the full width as its prefix.
    int prefix = width;
    if (parts.size() == 2) {
        if (!allDigits(parts[1])) notANetwork(text);
        prefix = 0;
        for (char c : parts[1]) {
            prefix = prefix * 10 + (c - '0');
            // Checked after each digit, so a long row of digits is refused before prefix can
            // overflow.
            if (prefix > width) notANetwork(text);
        }
    }
    const U128 value = AddressBits::of(*parsed);
    const U128 host = hostMask(width, prefix);
    if ((value & host) != 0 && strict) {
        throw ValueError(fmt::format("{}/{} has host bits set", parsed->text(), prefix));
    }
    return Network(AddressBits::make(parsed->version(), value & ~host), prefix);
}

Address Network::broadcastAddress() const {
    return AddressBits::make(version(), AddressBits::of(address_) | hostMask(maxPrefixLength(), prefix_));
}

std::string Network::text() const { return fmt::format("{}/{}", address_.text(), prefix_); }

double Network::numAddresses() const { return std::ldexp(1.0, maxPrefixLength() - prefix_); }

bool Network::contains(const Address& address) const {
    return address.version() == version() && address_ <= address && address <= broadcastAddress();
}

// Two ranges meet exactly when each starts no later than the other ends.
bool Network::overlaps(const Network& other) const {
    return other.version() == version() && other.address_ <= broadcastAddress() &&
           address_ <= other.broadcastAddress();
}

// Differing versions throw here, whereas contains and overlaps answer false.
bool Network::subnetOf(const Network& other) const {
    if (other.version() != version()) {
        throw TypeError(fmt::format("{} and {} are not of the same version", text(), other.text()));
    }
    return other.address_ <= address_ && broadcastAddress() <= other.broadcastAddress();
}

bool Network::supernetOf(const Network& other) const { return other.subnetOf(*this); }

std::vector<Network> Network::subnets(int newPrefix) const {
    const int width = maxPrefixLength();
    // Tested before newPrefix is looked at, so halves() of a /32 gives that /32 and does not fail
    // on /33.
    if (prefix_ == width) return {*this};
    if (newPrefix < prefix_) {
        throw ValueError(fmt::format("new prefix /{} is shorter than the prefix of {}", newPrefix, text()));
    }
    if (newPrefix > width) {
        throw ValueError(fmt::format("new prefix /{} is beyond the longest prefix of {}", newPrefix, text()));
    }
    const int bits = newPrefix - prefix_;
    if (bits > kMaxPieceBits) {
        throw ValueError(
            fmt::format("{} splits into more than 2^{} subnets of /{}", text(), kMaxPieceBits, newPrefix));
    }
    const U128 first = AddressBits::of(address_);
    // From /24 to /26, bits is 2 and step is 64, giving .0, .64, .128 and .192. With bits 0 there
    // is one piece and step does not matter; the case also avoids a shift by 128 for ::/0.
    const U128 step = bits == 0 ? 0 : static_cast<U128>(1) << (width - newPrefix);
    std::vector<Network> pieces;
    pieces.reserve(std::size_t{1} << bits);
    for (std::size_t i = 0; i < (std::size_t{1} << bits); ++i) {
        pieces.push_back(Network(AddressBits::make(version(), first + step * i), newPrefix));
    }
    return pieces;
}

// A network at the longest prefix gives one element, so callers cannot count on two.
std::vector<Network> Network::halves() const { return subnets(prefix_ + 1); }

}  // namespace base::ipnet
