// IPv4 and IPv6 addresses and networks: parsing, canonical text, containment and splitting.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

namespace base::ipnet {

struct AddressBits;  // the conversions to and from 128-bit values, inside ipnet.cpp

class Address {
public:
    // Dotted-quad IPv4 (no leading zeros in an octet) or IPv6 (with :: and an optional
    // dotted-quad tail). Throws base::ValueError.
    static Address parse(const std::string& text);

    int version() const { return version_; }
    int maxPrefixLength() const { return version_ == 4 ? 32 : 128; }
    // Dotted quad, or IPv6 in its compressed lower-case form (2001:db8::1).
    std::string text() const;

    // Within one version by value; every IPv4 address sorts before every IPv6 one.
    auto operator<=>(const Address&) const = default;

private:
    friend struct AddressBits;
    Address(int version, std::uint64_t hi, std::uint64_t lo) : version_(version), hi_(hi), lo_(lo) {}

    int version_ = 4;
    std::uint64_t hi_ = 0;  // the upper 64 of 128 bits; always 0 for IPv4
    std::uint64_t lo_ = 0;  // an IPv4 address sits in the low 32 bits
};

class Network {
public:
    // "<address>/<prefix length>" or a bare address (a network of one address). Strict: the
    // address must have no bits set beyond the prefix; non-strict clears them. No blanks,
    // netmasks or scope ids. Throws base::ValueError.
    static Network parse(const std::string& text, bool strict = true);

    int version() const { return address_.version(); }
    int prefixLength() const { return prefix_; }
    int maxPrefixLength() const { return address_.maxPrefixLength(); }
    // The first and the last address of the range.
    Address networkAddress() const { return address_; }
    Address broadcastAddress() const;
    // "<network address>/<prefix length>".
    std::string text() const;
    // 2 to the power of the host bits; exact, as a power of two always is in a double.
    double numAddresses() const;

    // false when the versions differ.
    bool contains(const Address& address) const;
    // true when the ranges share an address; false when the versions differ.
    bool overlaps(const Network& other) const;
    // Whole range inside other's (equal counts). Throws base::TypeError "<a> and <b> are
    // not of the same version" when the versions differ.
    bool subnetOf(const Network& other) const;
    bool supernetOf(const Network& other) const;

    // The pieces of prefix length newPrefix in ascending order. A network already at the
    // longest prefix gives itself. Throws base::ValueError for a newPrefix shorter than
    // the prefix or beyond the longest one, and for more than kMaxPieces pieces.
    std::vector<Network> subnets(int newPrefix) const;
    // subnets(prefixLength() + 1): the lower half, then the upper half.
    std::vector<Network> halves() const;
    static constexpr int kMaxPieceBits = 16;

    // By version, then network address, then prefix length.
    auto operator<=>(const Network&) const = default;

private:
    Network(const Address& address, int prefix) : address_(address), prefix_(prefix) {}

    Address address_;
    int prefix_ = 32;
};

}  // namespace base::ipnet
