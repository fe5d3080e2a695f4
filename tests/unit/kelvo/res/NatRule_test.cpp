/*
 * Checks how a NAT rule is built, either by position or from a dictionary of names, and how it is
 * written back as a dictionary. Both ways fill the same twelve fields, and getPolicyInDict writes
 * them in one fixed order whatever the order of the input. Values pass through untouched, apart
 * from apply_route_entry, which ends up as a boolean.
 */
#include "kelvo/res/NatRule.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace kelvo::res {
namespace {

TEST(NatRule, DefaultRuleGivesTwelveFieldsInDeclaredOrder) {
    EXPECT_EQ(base::jsonCompact(NatRule().getPolicyInDict()),
              R"({"connection": "", "dst_ip": "", "dst_port": "", "exclude_rtb": "", "interface": "", )"
              R"("mark": "", "new_src_ip": "", "new_src_port": "", "protocol": "", "src_ip": "", )"
              R"("src_port": "", "apply_route_entry": false})");
}

TEST(NatRule, ApplyRouteEntryIsTrueOnlyForTheLowerCaseText) {
    // Type counts as well as text: the boolean true and the number 1 both give false.
    const std::vector<std::pair<base::Dict, bool>> cases{
        {"true", true}, {"True", false}, {"TRUE", false}, {" true", false}, {"false", false},
        {"", false},    {true, false},   {1, false},      {nullptr, false},
    };
    for (const auto& [given, expected] : cases) {
        SCOPED_TRACE(base::jsonCompact(given));
        const NatRule byName = NatRule::fromNamed({{"apply_route_entry", given}});
        EXPECT_EQ(byName.getPolicyInDict().at("apply_route_entry"), base::Dict(expected));
        // The flag is the twelfth positional argument, after the eleven plain fields.
        const NatRule byPosition("", "", "", "", "", "", "", "", "", "", "", given);
        EXPECT_EQ(byPosition.apply_route_entry, expected);
    }
}

TEST(NatRule, NamedArgumentsKeepValuesAndTheDeclaredOrder) {
    const NatRule rule = NatRule::fromNamed(base::Dict::parse(
        R"({"apply_route_entry": "true", "src_port": 1024, "exclude_rtb": ["rtb-1", "rtb-2"],
            "connection": "None", "mark": null, "src_ip": " 10.0.0.0/8"})"));
    EXPECT_EQ(base::jsonCompact(rule.getPolicyInDict()),
              R"({"connection": "None", "dst_ip": "", "dst_port": "", "exclude_rtb": ["rtb-1", "rtb-2"], )"
              R"("interface": "", "mark": null, "new_src_ip": "", "new_src_port": "", "protocol": "", )"
              R"("src_ip": " 10.0.0.0/8", "src_port": 1024, "apply_route_entry": true})");
}

TEST(NatRule, UnknownFieldNameFailsConstruction) {
    // A single unknown key, scr_port, refuses the whole dictionary although src_ip beside it is
    // valid.
    EXPECT_THROW(NatRule::fromNamed({{"src_ip", "0.0.0.0/0"}, {"scr_port", "80"}}), base::TypeError);
    EXPECT_THROW(NatRule::fromNamed(base::Dict::array()), base::TypeError);
}

}  // namespace
}  // namespace kelvo::res
