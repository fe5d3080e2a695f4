/*
 * Checks how a NAT policy with $ references becomes a concrete NatRule for one spoke.
 * returnNatRule replaces values such as $private_ip with the matching field of the given spoke and
 * builds the rule from the result by field name. References it does not know stay as they are and
 * log an error, while unknown keys make the construction throw. The policy itself is never written
 * to, so one wrapper can serve many spokes.
 */
#include "kelvo/res/YamlNatRule.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "support/logcapture.hpp"

namespace kelvo::res {
namespace {

using base::log::ERROR;
using Lines = std::vector<std::pair<int, std::string>>;

// Gives a complete spoke in which only the private IP varies, so a test can tell from new_src_ip
// which spoke was used.
Spoke spokeWith(const std::string& privateIp) {
    Spoke spoke;
    spoke.gw_name = "spoke-a";
    spoke.transit_name = "transit-1";
    spoke.private_ip = privateIp;
    return spoke;
}

TEST(YamlNatRule, ResolvesDollarReferencesAgainstTheSpoke) {
    struct Case {
        std::string name;
        base::Dict policy;
        std::string rule;  // getPolicyInDict, compact
        Lines log;
    };
    const std::string rest = R"("new_src_port": "", "protocol": "", "src_ip": "", "src_port": "", )";
    const std::vector<Case> cases{
        {"every spoke field",
         {{"new_src_ip", "$private_ip"}, {"connection", "$transit_name"}, {"interface", "$gw_name"}},
         R"({"connection": "transit-1", "dst_ip": "", "dst_port": "", "exclude_rtb": "", "interface": "spoke-a", )"
         R"("mark": "", "new_src_ip": "10.0.0.5", )" +
             rest + R"("apply_route_entry": false})",
         {}},
        {"unknown names are kept raw, one error each in policy order",
         {{"mark", "$vpc_id"}, {"new_src_ip", "$private_ip"}, {"dst_ip", "$"}, {"src_ip", "$Private_IP"}},
         R"({"connection": "", "dst_ip": "$", "dst_port": "", "exclude_rtb": "", "interface": "", )"
         R"("mark": "$vpc_id", "new_src_ip": "10.0.0.5", "new_src_port": "", "protocol": "", )"
         R"("src_ip": "$Private_IP", "src_port": "", "apply_route_entry": false})",
         {{ERROR, "**Error** unknown snat_policy attribute value $vpc_id"},
          {ERROR, "**Error** unknown snat_policy attribute value $"},
          {ERROR, "**Error** unknown snat_policy attribute value $Private_IP"}}},
        {"a dollar elsewhere, numbers and lists stay",
         base::Dict::parse(
             R"({"src_ip": "10.0.0.0/8$private_ip", "dst_port": 443, "exclude_rtb": ["$gw_name"],
                               "mark": null, "apply_route_entry": "true"})"),
         R"({"connection": "", "dst_ip": "", "dst_port": 443, "exclude_rtb": ["$gw_name"], "interface": "", )"
         R"("mark": null, "new_src_ip": "", "new_src_port": "", "protocol": "", "src_ip": "10.0.0.0/8$private_ip", )"
         R"("src_port": "", "apply_route_entry": true})",
         {}},
        {"empty policy", base::Dict::object(), NatRule().getPolicyInDict().dump(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log("kelvo.res.YamlNatRule");
        const YamlNatRule wrapper(c.policy);
        const NatRule rule = wrapper.returnNatRule(spokeWith("10.0.0.5"));
        // Parsing and rewriting the expected text evens out its spacing, which matters for the
        // case built with dump(). The order of the keys still counts.
        EXPECT_EQ(base::jsonCompact(rule.getPolicyInDict()), base::jsonCompact(base::Dict::parse(c.rule)));
        EXPECT_EQ(log.lines(), c.log);
    }
}

TEST(YamlNatRule, AnEmptySpokeFieldResolvesToEmptyTextWithoutError) {
    Spoke spoke = spokeWith("10.0.0.5");
    // The name transit_name is known, so its empty value is a valid result. Only an unknown name
    // logs an error.
    spoke.transit_name = "";
    const base::Dict policy{{"connection", "$transit_name"}};
    testsupport::LogCapture log("kelvo.res.YamlNatRule");
    EXPECT_EQ(YamlNatRule(policy).returnNatRule(spoke).connection, "");
    EXPECT_EQ(log.lines(), Lines{});
}

TEST(YamlNatRule, EachCallResolvesTheHeldPolicyAfresh) {
    base::Dict policy = YamlNatRule::composeDefaultPolicy("10.1.0.0/16");
    // The policy is a named variable because it has to stay alive for as long as the wrapper is
    // used.
    const YamlNatRule wrapper(policy);
    EXPECT_EQ(wrapper.returnNatRule(spokeWith("10.0.0.5")).new_src_ip, "10.0.0.5");
    EXPECT_EQ(wrapper.returnNatRule(spokeWith("10.0.0.6")).new_src_ip, "10.0.0.6");
    // Resolving works on a copy: after two calls the policy still holds the reference, not the IP
    // of either spoke.
    EXPECT_EQ(policy.at("new_src_ip"), "$private_ip");
    // The wrapper holds the caller's policy itself.
    policy["protocol"] = "tcp";
    EXPECT_EQ(wrapper.returnNatRule(spokeWith("10.0.0.5")).protocol, "tcp");
}

TEST(YamlNatRule, DefaultPoliciesResolveToASnatOfTheSourceToThePrivateIp) {
    // The text "true" of the policy has become a boolean and the missing fields are empty, while
    // the connection "None" remains ordinary text.
    const std::string resolved =
        R"({"connection": "None", "dst_ip": "", "dst_port": "", "exclude_rtb": "", "interface": "eth0", )"
        R"("mark": "", "new_src_ip": "10.0.0.5", "new_src_port": "", "protocol": "all", "src_ip": "10.1.0.0/16", )"
        R"("src_port": "", "apply_route_entry": true})";

    const base::Dict plain = YamlNatRule::composeDefaultPolicy("10.1.0.0/16");
    EXPECT_EQ(
        base::jsonCompact(plain),
        R"({"connection": "None", "interface": "eth0", "new_src_ip": "$private_ip", "protocol": "all", )"
        R"("src_ip": "10.1.0.0/16", "apply_route_entry": "true"})");
    EXPECT_EQ(base::jsonCompact(YamlNatRule(plain).returnNatRule(spokeWith("10.0.0.5")).getPolicyInDict()),
              resolved);

    // This policy differs from the plain one only in the place of src_ip, which comes last.
    // Neither sets dst_ip, so both resolve to the same rule.
    base::Dict quadZero = YamlNatRule::composeDefaultPolicyWithQuadZeroDst("10.1.0.0/16");
    EXPECT_EQ(
        base::jsonCompact(quadZero),
        R"({"connection": "None", "interface": "eth0", "new_src_ip": "$private_ip", "protocol": "all", )"
        R"("apply_route_entry": "true", "src_ip": "10.1.0.0/16"})");
    EXPECT_EQ(base::jsonCompact(YamlNatRule(quadZero).returnNatRule(spokeWith("10.0.0.5")).getPolicyInDict()),
              resolved);

    // Results are copies: changing one leaves the constants and later results alone.
    quadZero["interface"] = "eth1";
    EXPECT_EQ(YamlNatRule::DEFAULT_SINGLE_IP_SNAT_POLICY.at("interface"), "eth0");
    EXPECT_EQ(YamlNatRule::composeDefaultPolicyWithQuadZeroDst("0.0.0.0/0").at("interface"), "eth0");
    EXPECT_EQ(YamlNatRule::DEFAULT_POLICY.at("src_ip"), "0.0.0.0/0");
}

TEST(YamlNatRule, AMisspeltPolicyKeyFailsWithoutAnErrorLine) {
    // The key src-ip has a hyphen where the field has an underscore. The value $private_ip
    // resolves normally, so the exception is the only sign of the mistake.
    const base::Dict policy{{"new_src_ip", "$private_ip"}, {"src-ip", "10.0.0.0/8"}};
    testsupport::LogCapture log("kelvo.res.YamlNatRule");
    EXPECT_THROW(YamlNatRule(policy).returnNatRule(spokeWith("10.0.0.5")), base::TypeError);
    EXPECT_EQ(log.lines(), Lines{});
    EXPECT_EQ(policy.size(), 2u);
}

}  // namespace
}  // namespace kelvo::res
