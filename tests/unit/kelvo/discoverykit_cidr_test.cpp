/*
 * Tests how DiscoveryKit judges CIDR ranges: first plain containment in a prefix list, then
 * discoverVpcCidr, which turns a VPC's associations and the yaml settings into a record or an
 * error line. Vpc scripts the DescribeVpcs answer, options supplies settings that pass as they
 * stand, and a table row overrides what it wants to vary. Each row of the two discoverVpcCidr
 * tables runs with its own backend, client and log capture, and the log is compared whole, so an
 * extra, lost or reordered line fails it. Two further tests pin the input that must throw instead.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "kelvo/discoverykit.hpp"
#include "support/logcapture.hpp"

namespace kelvo {
namespace {

using base::Dict;
using base::ipnet::Network;
using base::log::ERROR;
using base::log::INFO;
using base::log::WARNING;
using Lines = std::vector<std::pair<int, std::string>>;
using Texts = std::vector<std::string>;

// Keeps the order of the texts, which matters because the containment walk stops at its first
// match. No texts give an empty vector, which is not the same as the std::nullopt one row passes.
std::vector<Network> nets(const Texts& texts) {
    std::vector<Network> out;
    for (const auto& t : texts) out.push_back(Network::parse(t));
    return out;
}

TEST(DiscoveryKitCidr, ContainmentAcrossPrefixLists) {
    struct Case {
        std::string ip;
        // std::nullopt answers false without failing on the text, hence the row with "not a
        // network". An empty list answers false too, but only for a text that parses.
        DiscoveryKit::PrefixList prefixes;
        bool inside;
    };
    const std::vector<Case> cases{
        {"10.1.0.0/16", nets({"10.1.0.0/16"}), true},
        {"10.1.2.0/24", nets({"10.1.0.0/16"}), true},
        {"10.0.0.0/8", nets({"10.1.0.0/16"}), false},
        {"10.2.0.0/16", nets({"10.1.0.0/16"}), false},
        {"10.1.0.1", nets({"10.1.0.1/32"}), true},
        {"10.9.0.0/16", nets({}), false},
        {"not a network", std::nullopt, false},
        {"10.9.0.0/16", nets({"0.0.0.0/0"}), true},
        {"10.1.0.0/16", nets({"10.0.0.0/8", "::/0"}), true},  // the first match ends the walk
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(DiscoveryKit::isCidrInPrefixList(c.ip, c.prefixes), c.inside);
    }
}

TEST(DiscoveryKitCidr, MisuseIsAnErrorNotAnAnswer) {
    // Caught by hand rather than with EXPECT_THROW so that the message can be compared;
    // ADD_FAILURE covers the path where nothing is thrown.
    try {
        DiscoveryKit::_is_subnet_of(Network::parse("10.1.0.0/16"), Network::parse("::/0"));
        ADD_FAILURE() << "no error";
    } catch (const base::TypeError& e) {
        EXPECT_STREQ(e.what(), "10.1.0.0/16 and ::/0 are not of the same version");
    }
    EXPECT_THROW(DiscoveryKit::isCidrInPrefixList("fd00::/8", nets({"0.0.0.0/0"})), base::TypeError);
    EXPECT_THROW(DiscoveryKit::isCidrInPrefixList("10.1.0.0/16", nets({"::/0", "10.0.0.0/8"})),
                 base::TypeError);
    // A /16 leaves the last two parts for hosts, so the trailing 1 is refused. The empty list
    // shows that the text is parsed even with nothing to compare it to.
    EXPECT_THROW(DiscoveryKit::isCidrInPrefixList("10.1.0.1/16", nets({})), base::ValueError);
}

// One VPC whose associations are given as (CIDR, state).
struct Vpc {
    std::shared_ptr<fakes::aws::ScriptedBackend> backend = std::make_shared<fakes::aws::ScriptedBackend>();
    explicit Vpc(const std::vector<std::pair<std::string, std::string>>& associations) {
        // The state sits one level down, in CidrBlockState, as EC2 reports it, so a row can offer
        // a range that is not associated yet.
        Dict set = Dict::array();
        for (const auto& [cidr, state] : associations) {
            set.push_back({{"CidrBlock", cidr}, {"CidrBlockState", {{"State", state}}}});
        }
        backend->on("DescribeVpcs")
            .where({{"VpcIds", Dict::array({"vpc-1"})}})
            .reply({{"Vpcs", Dict::array({{{"VpcId", "vpc-1"}, {"CidrBlockAssociationSet", set}}})}});
    }
};

// Works on a copy, so the caller's settings stay whole. A key that is gone can differ from a null
// one: a null cleanup_vpc_cidrs is accepted, a missing allow_vpc_cidrs throws.
Dict without(Dict yaml, const std::string& key) {
    yaml.erase(key);
    return yaml;
}

Dict options(Dict overrides) {
    Dict yaml{{"expect_vpc_prefixes", Dict::array({"10.0.0.0/8"})},
              {"allow_vpc_cidrs", Dict::array({"0.0.0.0/0"})},
              {"configure_spoke_gw_hs", false},
              {"add_vpc_cidr", false},
              {"nrvs_cidr", "10.0.255.0/24"},
              {"nrvs_subnets", nullptr},
              {"cleanup_vpc_cidrs", nullptr},
              {"spoke_advertisement", nullptr}};
    if (!overrides.is_null()) yaml.update(overrides);  // options({}) passes null
    return yaml;
}

const std::string kStep = "- Check vpc-1 for cidr limit";
const std::vector<std::pair<std::string, std::string>> kOneCidr{{"10.0.0.0/16", "associated"}};

TEST(DiscoveryKitCidr, ScenariosOfTheCidrCheck) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> associations;
        Dict yaml;
        Dict args;
        Texts vpcCidr;
        Texts snat;
        // True in the rows where configure_spoke_gw_hs is the boolean true, some VPC range is
        // accepted and no spoke_advertisement replaces the list.
        bool all;
        Lines log;  // after the step line
    };
    const auto& one = kOneCidr;
    const std::vector<Case> cases{
        {"nrvs_cidr inside the VPC", one, options({}), {}, {"10.0.0.0/16"}, {"10.0.0.0/16"}, false, {}},
        {"add_vpc_cidr and clear",
         one,
         options({{"add_vpc_cidr", true}, {"nrvs_cidr", "10.1.0.0/24"}}),
         {},
         {"10.0.0.0/16"},
         {"10.0.0.0/16"},
         false,
         {}},
        {"five CIDRs, one still associating, one outside the expected prefixes",
         {{"10.0.0.0/16", "associated"},
          {"10.1.0.0/16", "associated"},
          {"10.2.0.0/16", "associating"},
          {"10.3.0.0/16", "associated"},
          {"10.4.0.0/16", "associated"},
          {"172.16.0.0/16", "associated"}},
         options({{"nrvs_cidr", "10.0.1.0/24"}}),
         {},
         {"10.0.0.0/16", "10.1.0.0/16", "10.3.0.0/16", "10.4.0.0/16", "172.16.0.0/16"},
         {"10.0.0.0/16", "10.1.0.0/16", "10.3.0.0/16", "10.4.0.0/16", "172.16.0.0/16"},
         false,
         {{WARNING, "  **Alert** vpc-1 has 5 (>= 5) cidr(s)"},
          {WARNING, "  **Alert** vpc-1 with cidr 172.16.0.0/16 not matching expected VPC prefix"}}},
        {"allowed ranges filter routing, clean-up filters SNAT",
         {{"10.0.0.0/16", "associated"}, {"100.64.0.0/16", "associated"}},
         options({{"allow_vpc_cidrs", Dict::array({"10.0.0.0/8"})},
                  {"expect_vpc_prefixes", Dict::array()},
                  {"cleanup_vpc_cidrs", Dict::array({"10.0.0.0/16"})}}),
         {},
         {"10.0.0.0/16"},
         {"100.64.0.0/16"},
         false,
         {{WARNING, "  **Alert** vpc-1 with cidr 10.0.0.0/16 not matching expected VPC prefix"},
          {WARNING, "  **Alert** vpc-1 with cidr 100.64.0.0/16 not matching expected VPC prefix"},
          {INFO, "  vpc-1 with cidr 100.64.0.0/16 not matching accepted VPC cidr (filtered)"}}},
        {"discovery only skips the placement check",
         one,
         options({{"nrvs_cidr", "10.1.0.0/24"}, {"add_vpc_cidr", "not read"}}),
         {{"discovery_only", true}},
         {"10.0.0.0/16"},
         {"10.0.0.0/16"},
         false,
         {}},
        {"hs: nrvs_cidr joins, sorted as text, all CIDRs",
         {{"10.2.0.0/16", "associated"}, {"10.10.0.0/16", "associated"}},
         options({{"configure_spoke_gw_hs", true}, {"nrvs_cidr", "10.9.0.0/24"}}),
         {{"discovery_only", true}},
         {"10.10.0.0/16", "10.2.0.0/16", "10.9.0.0/24"},
         {"10.2.0.0/16", "10.10.0.0/16"},
         true,
         {}},
        {"hs: spoke advertisement replaces the list",
         one,
         options({{"configure_spoke_gw_hs", true}, {"spoke_advertisement", "10.0.0.0/16,10.5.0.0/16"}}),
         {{"discovery_only", true}},
         {"10.0.0.0/16", "10.5.0.0/16"},
         {"10.0.0.0/16"},
         false,
         {}},
        {"hs: nothing accepted keeps the flag down",
         one,
         options({{"configure_spoke_gw_hs", true},
                  {"spoke_advertisement", ""},
                  {"allow_vpc_cidrs", Dict::array({"192.168.0.0/16"})}}),
         {{"discovery_only", true}},
         {"10.0.255.0/24"},
         {"10.0.0.0/16"},
         false,
         {{INFO, "  vpc-1 with cidr 10.0.0.0/16 not matching accepted VPC cidr (filtered)"},
          {WARNING, "  **Alert** vpc-1 with EMPTY cidr list - does not have any accepted VPC cidr(s)"}}},
        {"hs must be the boolean true",
         one,
         options({{"configure_spoke_gw_hs", 1}, {"nrvs_subnets", nullptr}}),
         {},
         {"10.0.0.0/16"},
         {"10.0.0.0/16"},
         false,
         {}},
        {"hs: gateway subnets against allowed ranges, VPC CIDRs and nrvs_cidr",
         one,
         options({{"configure_spoke_gw_hs", true},
                  {"add_vpc_cidr", true},
                  {"nrvs_cidr", "10.1.0.0/16"},
                  {"allow_vpc_cidrs", Dict::array({"10.0.0.0/15"})},
                  {"nrvs_subnets", Dict::array({"10.0.1.0/28", "10.1.0.0/28", "10.7.0.0/28"})}}),
         {},
         {"10.0.0.0/16", "10.1.0.0/16"},
         {"10.0.0.0/16"},
         true,
         {{ERROR, "  **Error** nrvs_subnets 10.7.0.0/28 is not within allow_vpc_cidrs range(s)"},
          {ERROR, "  **Error** nrvs_subnets 10.7.0.0/28 is not within VPC cidr range(s)"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Vpc vpc(c.associations);
        cloud::aws::Client ec2("ec2", "us-east-1", {}, vpc.backend);
        testsupport::LogCapture log("kelvo.discoverykit");
        const auto record = DiscoveryKit::discoverVpcCidr(ec2, "vpc-1", c.yaml, c.args);
        // The record is dereferenced next, so an empty one must stop the test; later rows then do
        // not run.
        ASSERT_TRUE(record);
        EXPECT_EQ(record->getVpcCidrs(), c.vpcCidr);
        EXPECT_EQ(record->getVpcCidrsForSnat(), c.snat);
        EXPECT_EQ(record->isAllCidrsInVpc(), c.all);
        Lines expected{{INFO, kStep}};
        expected.insert(expected.end(), c.log.begin(), c.log.end());
        EXPECT_EQ(log.lines(), expected);
    }
}

// A gateway range that cannot be read, or that does not fit the VPC, leaves the VPC without a
// record after its error line, with high-speed spokes too.
TEST(DiscoveryKitCidr, AGatewayRangeThatDoesNotFitSkipsTheVpcWithAnErrorLine) {
    struct Case {
        std::string name;
        Dict yaml;
        std::string line;
    };
    const auto invalid = [](const std::string& value) {
        return "  **Error** vpc-1 nrvs_cidr " + value + " is not a valid IPv4 CIDR";
    };
    const std::string outside =
        "  **Error** add_vpc_cidr is False and nrvs_cidr 10.1.0.0/24 is not within given VPC cidr range(s)";
    const std::string overlap =
        "  **Error** add_vpc_cidr is True and nrvs_cidr 10.0.255.0/24 overlaps given VPC cidr range";
    const Dict hs{{"configure_spoke_gw_hs", true}, {"nrvs_subnets", Dict::array({"10.0.1.0/28"})}};
    // Starts from a copy of hs, so the keys of one row do not leak into the next.
    const auto withHs = [&](const Dict& more) {
        Dict overrides = hs;
        overrides.update(more);
        return options(overrides);
    };
    const std::vector<Case> cases{
        {"missing", without(options({}), "nrvs_cidr"), "  **Error** vpc-1 has no nrvs_cidr"},
        {"null", options({{"nrvs_cidr", nullptr}}), "  **Error** vpc-1 has no nrvs_cidr"},
        {"malformed", options({{"nrvs_cidr", "10.0.300.0/24"}}), invalid("10.0.300.0/24")},
        {"host bits set", options({{"nrvs_cidr", "10.0.255.1/24"}}), invalid("10.0.255.1/24")},
        {"no prefix length", options({{"nrvs_cidr", "10.0.255.0"}}), invalid("10.0.255.0") + ": it has no prefix length"},
        {"IPv6 in an IPv4 VPC", options({{"nrvs_cidr", "fd00::/64"}}), invalid("fd00::/64")},
        {"IPv6 with add_vpc_cidr", options({{"nrvs_cidr", "fd00::/64"}, {"add_vpc_cidr", true}}),
         invalid("fd00::/64")},
        {"outside the VPC", options({{"nrvs_cidr", "10.1.0.0/24"}}), outside},
        {"add_vpc_cidr and an overlap", options({{"add_vpc_cidr", true}}), overlap},
        {"hs: malformed", withHs({{"nrvs_cidr", "nope"}}), invalid("nope")},
        {"hs: IPv6", withHs({{"nrvs_cidr", "fd00::/64"}}), invalid("fd00::/64")},
        {"hs: no prefix length", withHs({{"nrvs_cidr", "10.0.255.0"}}),
         invalid("10.0.255.0") + ": it has no prefix length"},
        {"hs: outside the VPC", withHs({{"nrvs_cidr", "10.1.0.0/24"}}), outside},
        {"hs: add_vpc_cidr and an overlap", withHs({{"add_vpc_cidr", true}}), overlap},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Vpc vpc(kOneCidr);
        cloud::aws::Client ec2("ec2", "us-east-1", {}, vpc.backend);
        testsupport::LogCapture log("kelvo.discoverykit");
        // The args are empty on purpose: discovery_only would skip the placement check.
        EXPECT_FALSE(DiscoveryKit::discoverVpcCidr(ec2, "vpc-1", c.yaml, {}));
        EXPECT_EQ(log.lines(), (Lines{{INFO, kStep}, {ERROR, c.line}}));
    }
}

// nrvs_cidr keeps its valid default here, so the exception comes from the changed key: "x" is no
// network, an IPv6 subnet cannot be compared with IPv4 ranges, and a missing allow_vpc_cidrs has
// no fallback.
TEST(DiscoveryKitCidr, BadInputThatIsNotTheGatewayRangeStillFails) {
    Vpc vpc(kOneCidr);
    cloud::aws::Client ec2("ec2", "us-east-1", {}, vpc.backend);
    testsupport::LogCapture log("kelvo.discoverykit");
    EXPECT_THROW(
        DiscoveryKit::discoverVpcCidr(ec2, "vpc-1", options({{"cleanup_vpc_cidrs", Dict::array({"x"})}}), {}),
        base::ValueError);
    EXPECT_THROW(
        DiscoveryKit::discoverVpcCidr(
            ec2, "vpc-1",
            options({{"nrvs_subnets", Dict::array({"fd00::/64"})}, {"configure_spoke_gw_hs", true}}), {}),
        base::TypeError);
    EXPECT_THROW(DiscoveryKit::discoverVpcCidr(ec2, "vpc-1", without(options({}), "allow_vpc_cidrs"), {}),
                 base::KeyError);
}

}  // namespace
}  // namespace kelvo
