/*
 * Checks the IPv4 and IPv6 address and network types: parsing, the printed form, ranges,
 * relations, splitting and sort order. Most checks parse a text and compare the text that comes
 * back, so they rely on the canonical form that the address test pins down.
 */
#include "base/ipnet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "base/error.hpp"

namespace base::ipnet {
namespace {

// Keeps the order of the networks, so comparing the texts also checks the order of split pieces
// and sorted lists.
std::vector<std::string> texts(const std::vector<Network>& nets) {
    std::vector<std::string> out;
    for (const auto& n : nets) out.push_back(n.text());
    return out;
}

// Parses strictly: a network with host bits set throws.
Network net(const char* text) { return Network::parse(text); }

TEST(NetworkParse, StrictAndNonStrict) {
    EXPECT_EQ(net("10.1.0.0/16").text(), "10.1.0.0/16");
    EXPECT_EQ(net("10.1.2.3").text(), "10.1.2.3/32");
    EXPECT_EQ(net("2001:DB8:0:0::/64").text(), "2001:db8::/64");
    EXPECT_EQ(net("fd00::1").text(), "fd00::1/128");
    EXPECT_EQ(Network::parse("10.1.2.3/16", false).text(), "10.1.0.0/16");
    EXPECT_EQ(Network::parse("2001:db8::1/32", false).text(), "2001:db8::/32");

    // Host bits have their own message. The rest share one that quotes the input, among them a
    // leading zero in an octet, a blank, a netmask in place of a prefix length and an IPv6 zone.
    const struct {
        const char* text;
        const char* message;
    } bad[] = {
        {"10.1.2.3/16", "10.1.2.3/16 has host bits set"},
        {"2001:db8::1/32", "2001:db8::1/32 has host bits set"},
        {"10.0.0.0/33", "'10.0.0.0/33' does not appear to be an IPv4 or IPv6 network"},
        {" 10.0.0.0/8", "' 10.0.0.0/8' does not appear to be an IPv4 or IPv6 network"},
        {"010.0.0.0/8", "'010.0.0.0/8' does not appear to be an IPv4 or IPv6 network"},
        {"10.0.0.0/255.0.0.0", "'10.0.0.0/255.0.0.0' does not appear to be an IPv4 or IPv6 network"},
        {"fe80::1%eth0", "'fe80::1%eth0' does not appear to be an IPv4 or IPv6 network"},
        {"pl-12345", "'pl-12345' does not appear to be an IPv4 or IPv6 network"},
        {"", "'' does not appear to be an IPv4 or IPv6 network"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        try {
            Network::parse(c.text);
            ADD_FAILURE() << "no error";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(NetworkRange, BoundsAndSize) {
    const Network v4 = net("10.1.0.0/16");
    EXPECT_EQ(v4.networkAddress().text(), "10.1.0.0");
    EXPECT_EQ(v4.broadcastAddress().text(), "10.1.255.255");
    // The count is a double because ::/0 has 2^128 addresses, more than a 64-bit integer holds.
    // Powers of two are exact in a double, so plain equality works; here it is 2^(32-16).
    EXPECT_EQ(v4.numAddresses(), 65536.0);
    const Network all6 = net("::/0");
    EXPECT_EQ(all6.broadcastAddress().text(), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    EXPECT_EQ(all6.numAddresses(), std::ldexp(1.0, 128));
    EXPECT_TRUE(v4.contains(Address::parse("10.1.255.255")));
    EXPECT_FALSE(v4.contains(Address::parse("10.2.0.0")));
    EXPECT_FALSE(all6.contains(Address::parse("10.1.0.1")));  // other version: not inside
}

TEST(NetworkRelations, OverlapAndContainment) {
    EXPECT_TRUE(net("10.1.0.0/20").overlaps(net("10.1.2.0/24")));
    EXPECT_TRUE(net("10.0.8.0/24").overlaps(net("10.0.0.0/16")));
    EXPECT_FALSE(net("10.1.0.0/24").overlaps(net("10.1.1.0/24")));  // adjacent
    // Networks of different versions simply do not overlap, whereas subnetOf and supernetOf throw
    // for them below.
    EXPECT_FALSE(net("10.0.0.0/8").overlaps(net("::/0")));

    EXPECT_TRUE(net("10.1.0.0/16").subnetOf(net("10.1.0.0/16")));
    EXPECT_TRUE(net("10.1.2.0/24").subnetOf(net("10.0.0.0/8")));
    EXPECT_FALSE(net("10.0.0.0/8").subnetOf(net("10.1.2.0/24")));
    EXPECT_TRUE(net("10.0.0.0/8").supernetOf(net("10.1.2.0/24")));
    try {
        net("10.0.0.0/8").subnetOf(net("fd00::/8"));
        ADD_FAILURE() << "no error";
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "10.0.0.0/8 and fd00::/8 are not of the same version");
    }
    try {
        net("10.0.0.0/8").supernetOf(net("fd00::/8"));
        ADD_FAILURE() << "no error";
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "fd00::/8 and 10.0.0.0/8 are not of the same version");
    }
}

TEST(NetworkSplit, HalvesAndPieces) {
    EXPECT_EQ(texts(net("10.0.0.0/16").halves()), (std::vector<std::string>{"10.0.0.0/17", "10.0.128.0/17"}));
    EXPECT_EQ(texts(net("2001:db8::/56").halves()),
              (std::vector<std::string>{"2001:db8::/57", "2001:db8:0:80::/57"}));
    // A single address cannot be divided and comes back as the only piece, even when subnets() is
    // asked for a length beyond 128.
    EXPECT_EQ(texts(net("10.0.0.7/32").halves()), (std::vector<std::string>{"10.0.0.7/32"}));
    EXPECT_EQ(texts(net("::1/128").subnets(130)), (std::vector<std::string>{"::1/128"}));
    // From /24 to /26 gives 2^2 = 4 pieces of 64 addresses each.
    EXPECT_EQ(
        texts(net("10.64.0.0/24").subnets(26)),
        (std::vector<std::string>{"10.64.0.0/26", "10.64.0.64/26", "10.64.0.128/26", "10.64.0.192/26"}));
    EXPECT_EQ(texts(net("0.0.0.0/0").subnets(0)), (std::vector<std::string>{"0.0.0.0/0"}));
    // 2^16 pieces are still allowed, unlike the 2^24 refused below.
    EXPECT_EQ(net("::/0").subnets(16).back().text(), "ffff::/16");

    EXPECT_THROW(net("10.64.0.0/31").subnets(33), ValueError);  // two gateways in a /31
    // A piece cannot be larger than the network it is cut from.
    EXPECT_THROW(net("10.64.0.0/24").subnets(23), ValueError);
    EXPECT_THROW(net("10.0.0.0/8").subnets(32), ValueError);  // 2^24 pieces: refused, not allocated
}

TEST(AddressText, CanonicalForms) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"0.0.0.0", "0.0.0.0"},
        {"::", "::"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"1:0:0:0:0:0:0:0", "1::"},
        {"2001:0db8:0000:0001:0000:0000:0000:0001", "2001:db8:0:1::1"},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},    // the longer run is compressed
        {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},  // of equal runs, the first
        {"1:2:3:4:5:6:0:8", "1:2:3:4:5:6:0:8"},
        {"::ffff:10.1.2.3", "::ffff:a01:203"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Address::parse(c.in).text(), c.out);
    }
    // Among these are an octet above 255, a second "::", too many or too few groups, a group of
    // five digits and a dotted part that is not at the end.
    for (const char* bad : {"1.2.3", "1.2.3.256", "1::2::3", ":1::2", "1:2:3:4:5:6:7:8:9",
                            "12345::", "1:2:3:4:5:6:7", "::1.2.3", "1.2.3.4::", "g::1"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Address::parse(bad), ValueError);
    }
}

TEST(NetworkOrder, ByVersionAddressThenPrefix) {
    std::vector<Network> nets = {net("fd00::/8"), net("10.0.0.0/16"), net("10.0.0.0/8"), net("9.0.0.0/8")};
    std::sort(nets.begin(), nets.end());
    EXPECT_EQ(texts(nets), (std::vector<std::string>{"9.0.0.0/8", "10.0.0.0/8", "10.0.0.0/16", "fd00::/8"}));
    EXPECT_EQ(net("10.0.0.0/8"), Network::parse("10.1.0.0/8", false));
}

}  // namespace
}  // namespace base::ipnet
