/*
 * Checks one route table from construction to output: its tags and name, the filter that decides
 * which routes are kept, the flags it collects and its HCL and dictionary forms. Routes come in
 * through add, which refuses inactive ones, asks isFilterRoute about the rest when filtering is
 * on, and numbers those it keeps. Filter switches and networks therefore have to be set before
 * routes are added. Flags are a side effect of adding and filtering, so a dropped route can still
 * mark the table.
 */
#include "kelvo/routingtable.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace kelvo {
namespace {

base::Dict tag(const std::string& key, const std::string& value) { return {{"Key", key}, {"Value", value}}; }

// The defaults describe an active route made by hand, which add counts as static.
Route route(const std::string& dest, const std::string& target, const std::string& state = "active",
            const std::string& origin = "CreateRoute") {
    return Route({{"DestinationCidrBlock", dest}, {"Origin", origin}, {"State", state}}, target);
}

TEST(RoutingTable, NameTagIsPrefixedAndKeepsItsPlace) {
    struct Case {
        std::string name;
        base::Dict tags;
        std::string expectedTags;  // compact JSON
        std::vector<std::string> keys;
    };
    // The prefix goes on every tag whose key is exactly Name. If there is none, a Name tag holding
    // the bare prefix is appended, so a table always has one.
    const std::vector<Case> cases{
        {"named",
         {tag("Name", "web"), tag("env", "prod")},
         R"([{"Key": "Name", "Value": "norvalis-web"}, {"Key": "env", "Value": "prod"}])",
         {"Name", "env"}},
        {"no tags", base::Dict::array(), R"([{"Key": "Name", "Value": "norvalis-"}])", {"Name"}},
        {"lower-case name is an ordinary tag",
         base::Dict::array({tag("name", "web")}),
         R"([{"Key": "name", "Value": "web"}, {"Key": "Name", "Value": "norvalis-"}])",
         {"name", "Name"}},
        {"two Name tags",
         {tag("Name", "a"), tag("x", "1"), tag("Name", "b")},
         R"([{"Key": "Name", "Value": "norvalis-a"}, {"Key": "x", "Value": "1"}, {"Key": "Name", "Value": "norvalis-b"}])",
         {"Name", "x", "Name"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RoutingTable t("rtb-1", c.tags);
        EXPECT_EQ(base::jsonCompact(t.tags), c.expectedTags);
        EXPECT_EQ(t.tagKeyList, c.keys);
    }
}

TEST(RoutingTable, MainFlagNamesOnlyAnUnnamedTable) {
    // An empty Name tag becomes the bare prefix norvalis-, which still counts as unnamed.
    RoutingTable unnamed("rtb-1", base::Dict::array({tag("Name", "")}));
    EXPECT_FALSE(unnamed.isMain());
    unnamed.setMain(true);
    EXPECT_EQ(unnamed.main, "True");
    EXPECT_EQ(unnamed.getName(), "norvalis-main");
    // Clearing the flag does not undo the name that setting it gave.
    unnamed.setMain(false);
    EXPECT_EQ(unnamed.main, "False");
    EXPECT_EQ(unnamed.getName(), "norvalis-main");

    RoutingTable named("rtb-2", base::Dict::array({tag("Name", "web")}));
    named.setMain(true);
    EXPECT_TRUE(named.isMain());
    EXPECT_EQ(named.getName(), "norvalis-web");

    RoutingTable twoNames("rtb-3", {tag("Name", "a"), tag("Name", "b")});
    EXPECT_EQ(twoNames.getName(), "norvalis-a");
    // getName reads the first Name tag, but setName rewrites both, so the two cannot drift apart.
    twoNames.setName("norvalis-main-A");
    EXPECT_EQ(
        base::jsonCompact(twoNames.tags),
        R"([{"Key": "Name", "Value": "norvalis-main-A"}, {"Key": "Name", "Value": "norvalis-main-A"}])");
}

TEST(RoutingTable, AdditionalTagsSkipKeysSeenAtConstruction) {
    RoutingTable t("rtb-1", base::Dict::array({tag("env", "prod")}));
    // The constructor saw env and added Name, so both are skipped here. The key team is new, and
    // since adding does not extend the list of seen keys, its second entry is not skipped either.
    t.addAdditonalTags({tag("Name", "x"), tag("env", "dev"), tag("team", "a"), tag("team", "b")});
    EXPECT_EQ(base::jsonCompact(t.tags),
              R"([{"Key": "env", "Value": "prod"}, {"Key": "Name", "Value": "norvalis-"}, )"
              R"({"Key": "team", "Value": "a"}, {"Key": "team", "Value": "b"}])");
    EXPECT_EQ(t.tagKeyList, (std::vector<std::string>{"env", "Name"}));
}

TEST(RoutingTable, FilterSwitchesFollowTheVpcOptionsWhenPresent) {
    RoutingTable t("rtb-1", base::Dict::array());
    // An option that is missing leaves the switch as it was, here at its initial true.
    t.setFilterVgwRoutes(base::Dict::object());
    t.setFilterTgwRoutes({{"filter_tgw_routes", false}});
    EXPECT_TRUE(t.isFilterVgwRoutes);
    EXPECT_FALSE(t.isFilterTgwRoutes);
}

TEST(RoutingTable, FilterNetworksParseStrictlyAndKeepEarlierEntries) {
    RoutingTable t("rtb-1", base::Dict::array());
    t.addFilters({"10.1.2.3", "fd00::/8"});
    EXPECT_THROW(t.addFilters({"192.168.0.0/16", "10.0.0.1/8", "172.16.0.0/12"}), base::ValueError);
    ASSERT_EQ(t.ipv4Cidrs.size(), 3u);
    EXPECT_EQ(t.ipv4Cidrs[0].text(), "10.1.2.3/32");
    EXPECT_EQ(t.ipv4Cidrs[1].version(), 6);
    EXPECT_EQ(t.ipv4Cidrs[2].text(), "192.168.0.0/16");
}

// Switches and filter networks of one case of the drop rules. A case names only what it changes,
// and the rest stays at the values given here.
struct Settings {
    bool egress = false;
    bool filterTgw = true;
    bool filterVgw = true;
    std::vector<std::string> filters = {};
};

TEST(RoutingTable, DropRules) {
    struct Case {
        std::string rule;
        Settings settings;
        std::string dest;
        std::string target;
        bool dropped;
        bool rfc1918 = false;
        bool quadZeroNonIgw = false;
    };
    const Settings egress{.egress = true};
    const std::vector<Case> cases{
        {"N1 exact private block, even to igw", {}, "10.0.0.0/8", "igw-1", true, true},
        {"N1 exact block with blanks around", {}, " 172.16.0.0/12 ", "pcx-1", true, true},
        {"N2 unparsable: blank in front, target decides", {}, " 10.1.0.0/16", "pcx-1", false},
        {"N2 host bits set: target decides", {}, "10.1.0.1/16", "vgw-1", true},
        {"N2 prefix list through an endpoint", {}, "pl-63a5400a", "vpce-1", false},
        {"N2 prefix list through an endpoint, egress on", egress, "pl-63a5400a", "vpce-1", false},
        {"N3 IPv6 destination", {}, "::/0", "igw-1", true},
        {"N4 private destination through a peering", {}, "10.20.0.0/16", "pcx-1", false, true},
        {"N4 never for the local route", {}, "10.20.0.0/16", "local", true, false},
        {"N5 inside a filter network", {.filters = {"10.0.0.0/16"}}, "10.0.5.0/24", "pcx-1", true, true},
        {"N5 equal to a filter network", {.filters = {"10.0.0.0/16"}}, "10.0.0.0/16", "pcx-1", true, true},
        {"N5 wider than the filter network",
         {.filters = {"10.0.0.0/16"}},
         "10.0.0.0/15",
         "pcx-1",
         false,
         true},
        {"N5 filter of the other version does not contain",
         {.filters = {"::/0"}},
         "52.1.0.0/16",
         "igw-1",
         false},
        {"N5 covering entry before an IPv6 one",
         {.filters = {"52.0.0.0/8", "::/0"}},
         "52.1.0.0/16",
         "igw-1",
         true},
        {"T1 local route", {}, "100.64.0.0/16", "local", true},
        {"T2 transit gateway", {}, "52.1.0.0/16", "tgw-1", true},
        {"T2 off: transit gateway kept", {.filterTgw = false}, "52.1.0.0/16", "tgw-1", false},
        {"T2 before T5 with egress", egress, "0.0.0.0/0", "tgw-1", true, false, false},
        {"T5 when T2 is off", {.egress = true, .filterTgw = false}, "0.0.0.0/0", "tgw-1", true, false, true},
        {"T3 virtual private gateway", {}, "52.1.0.0/16", "vgw-1", true},
        {"T3 off: virtual private gateway kept", {.filterVgw = false}, "52.1.0.0/16", "vgw-1", false},
        {"T4 egress off keeps a NAT route", {}, "0.0.0.0/0", "nat-1", false},
        {"T5 default route to NAT", egress, "0.0.0.0/0", "nat-1", true, false, true},
        {"T5 default route to a peering", egress, "0.0.0.0/0", "pcx-1", true, false, true},
        {"T5 spares the internet gateway", egress, "0.0.0.0/0", "igw-1", false},
        {"T6 other NAT routes", egress, "52.30.0.0/16", "nat-1", true, false, false},
        {"T7 pass", egress, "52.30.0.0/16", "eni-1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // Flags stay on the table once set, so each case needs a new one.
        RoutingTable t("rtb-1", base::Dict::array());
        // setEnableEgress takes no value and can only switch egress on, so it is skipped when a
        // case wants it off.
        if (c.settings.egress) t.setEnableEgress();
        t.isFilterTgwRoutes = c.settings.filterTgw;
        t.isFilterVgwRoutes = c.settings.filterVgw;
        t.addFilters(c.settings.filters);
        // This call must come before the two below, because it sets the flags they read.
        EXPECT_EQ(t.isFilterRoute(c.dest, c.target), c.dropped);
        EXPECT_EQ(t.hasRfc1918Route(), c.rfc1918);
        EXPECT_EQ(t.hasQuadZeroNonIgw(), c.quadZeroNonIgw);
    }
}

TEST(RoutingTable, AddCountsFlagsAndNumbersKeptRoutes) {
    RoutingTable t("rtb-1", base::Dict::array());
    // With this filter on, the route to vgw-9 would be dropped and the peering route would become
    // route_2.
    t.isFilterVgwRoutes = false;
    EXPECT_TRUE(t.add(route("52.1.0.0/16", "igw-1")));
    EXPECT_FALSE(t.add(route("10.20.0.0/16", "local", "active", "CreateRouteTable")));
    EXPECT_FALSE(t.add(route("52.2.0.0/16", "nat-1", "blackhole")));
    EXPECT_TRUE(t.add(route("52.3.0.0/16", "vgw-9", "active", "EnableVgwRoutePropagation")));
    EXPECT_FALSE(t.add(route("52.4.0.0/16", "tgw-1")));  // dropped, yet marks the table
    EXPECT_TRUE(t.add(route("52.5.0.0/16", "pcx-1")));

    // Six routes were offered, and five count as static: the propagated one does not, while the
    // local, inactive and dropped ones do. Only three are kept, and their numbers run without gaps
    // because a refused route uses none up.
    EXPECT_EQ(t.staticRouteCount, 5);
    EXPECT_EQ(t.count, 3);
    std::vector<std::string> kept;
    for (const auto& [key, r] : t.routes) kept.push_back(key + " " + r.id + " " + r.dest + " " + r.target);
    EXPECT_EQ(kept, (std::vector<std::string>{"route_1 route_1 52.1.0.0/16 igw-1",
                                              "route_2 route_2 52.3.0.0/16 vgw-9",
                                              "route_3 route_3 52.5.0.0/16 pcx-1"}));
    EXPECT_TRUE(t.isPublic());
    EXPECT_TRUE(t.isAccessInternalNetwork());
    EXPECT_FALSE(t.isAccessNatGw());    // an inactive route marks nothing
    EXPECT_FALSE(t.hasRfc1918Route());  // the local route is never private

    // Without filtering only inactive routes are refused.
    RoutingTable unfiltered("rtb-2", base::Dict::array(), false);
    EXPECT_TRUE(unfiltered.add(route("::/0", "igw-1")));
    // Both routes kept here would be dropped by a filtering table, the first for its IPv6
    // destination and this one for its private block.
    EXPECT_TRUE(unfiltered.add(route("10.0.0.0/8", "local")));
    EXPECT_FALSE(unfiltered.add(route("52.2.0.0/16", "nat-1", "blackhole")));
    EXPECT_EQ(unfiltered.count, 2);
    EXPECT_FALSE(unfiltered.isAccessNatGw());
    EXPECT_FALSE(unfiltered.hasRfc1918Route());
}

TEST(RoutingTable, AddressTests) {
    const RoutingTable t("rtb-1", base::Dict::array());
    using base::ipnet::Network;
    EXPECT_TRUE(RoutingTable::_is_subnet_of(Network::parse("10.1.0.0/16"), Network::parse("10.0.0.0/8")));
    EXPECT_TRUE(RoutingTable::_is_subnet_of(Network::parse("10.0.0.0/8"), Network::parse("10.0.0.0/8")));
    // A /7 is wider than the /8 it is tested against, so it is not inside it although both start
    // at the same address.
    EXPECT_FALSE(RoutingTable::_is_subnet_of(Network::parse("10.0.0.0/7"), Network::parse("10.0.0.0/8")));
    // The message is part of the check, which EXPECT_THROW could not compare, so the exception is
    // caught by hand.
    try {
        RoutingTable::_is_subnet_of(Network::parse("10.1.0.0/16"), Network::parse("::/0"));
        ADD_FAILURE() << "no version error";
    } catch (const base::TypeError& e) {
        EXPECT_STREQ(e.what(), "10.1.0.0/16 and ::/0 are not of the same version");
    }
    EXPECT_TRUE(t.isRfc1918ExactMatch("\t192.168.0.0/16 "));
    // The exact tests trim blanks and then compare text, not networks, so /08 does not match
    // although it reads as the same number.
    EXPECT_FALSE(t.isRfc1918ExactMatch("10.0.0.0/08"));
    EXPECT_TRUE(t.isQuadZeroExactMatch(" 0.0.0.0/0\t"));
    EXPECT_FALSE(t.isQuadZeroExactMatch("0.0.0.0/00"));
    EXPECT_FALSE(t.isQuadZeroExactMatch("::/0"));
    // Private ranges here are the IPv4 ones alone, and an IPv6 network gives false rather than a
    // version error.
    EXPECT_FALSE(t.isRfc1918SubetMatch("fd00::/8"));
    EXPECT_TRUE(t.isRfc1918SubetMatch("192.168.10.0/24"));
    EXPECT_THROW(t.isRfc1918SubetMatch("pl-1"), base::ValueError);

    RoutingTable expected("rtb-2", base::Dict::array());
    // Without expected networks nothing is in range, so an empty list does not mean that
    // everything is allowed.
    EXPECT_FALSE(expected.isInExpectedCidrRange("52.1.0.0/16"));
    // The IPv6 entry comes first on purpose: it has to be passed over without a version error for
    // the second one to match.
    expected.addExpectedCidrs({"2600::/16", "52.0.0.0/8"});
    EXPECT_TRUE(expected.isInExpectedCidrRange("52.1.0.0/16"));
    EXPECT_FALSE(expected.isInExpectedCidrRange("53.1.0.0/16"));
    // Blanks are not trimmed here, unlike in the exact tests, because the text is parsed as a
    // network.
    EXPECT_THROW(expected.isInExpectedCidrRange(" 52.1.0.0/16"), base::ValueError);
}

// The example table of the route-table map: two kept routes, an aws: tag left out of the HCL.
RoutingTable exampleTable() {
    RoutingTable t("rtb-0a1b",
                   {tag("Name", "app"), tag("aws:cloudformation:stack-name", "net"), tag("env", "prod")});
    t.add(route("52.1.0.0/16", "igw-1"));
    t.add(route("10.20.0.0/16", "pcx-1"));
    return t;
}

TEST(RoutingTable, HclEntry) {
    std::ostringstream out;
    // The second argument is the indentation in spaces, which shifts the whole entry, including
    // the closing brace.
    exampleTable().toHcl(out, 2);
    EXPECT_EQ(out.str(),
              "  org_rtb-0a1b = {\n"
              "    Main = \"False\"\n"
              "    ctrl_managed = true\n"
              "    routes = {\n"
              "      route_1 = {destination = \"52.1.0.0/16\", target = \"igw-1\"}\n"
              "      route_2 = {destination = \"10.20.0.0/16\", target = \"pcx-1\"}\n"
              "    }\n"
              "    tags = {\n"
              "      \"Name\" = \"norvalis-app\"\n"
              "      \"env\" = \"prod\"\n"
              "    }\n"
              "  }\n");

    // Only the lower-case aws: prefix is left out, so AWS:y is written. In its value the quote and
    // the backslash get a backslash, and ${ and %{ have their first character doubled so that HCL
    // does not take them for templates. The lone $ and % need nothing.
    RoutingTable zoned("rtb-9", {tag("aws:x", "1"), tag("AWS:y", "a\"b ${var.x} %{if} \\ $5 %d")}, true);
    // The zone adds _C to the entry key, from the last letter of eu-west-3c, but leaves the Name
    // tag alone.
    zoned.setAz("eu-west-3c");
    zoned.ctrl_managed = false;
    std::ostringstream zonedOut;
    zoned.toHcl(zonedOut, 0);
    EXPECT_EQ(zonedOut.str(),
              "org_rtb-9_C = {\n"
              "  Main = \"False\"\n"
              "  ctrl_managed = false\n"
              "  routes = {\n"
              "  }\n"
              "  tags = {\n"
              "    \"AWS:y\" = \"a\\\"b $${var.x} %%{if} \\\\ $5 %d\"\n"
              "    \"Name\" = \"norvalis-\"\n"
              "  }\n"
              "}\n");
}

TEST(RoutingTable, DictionaryForms) {
    const RoutingTable t = exampleTable();
    // The dictionary keeps the aws: tag that the HCL text leaves out, so the two forms do not
    // carry the same tags.
    EXPECT_EQ(
        base::jsonCompact(t.toDict()),
        R"({"Main": "False", "ctrl_managed": true, "routes": {"route_1": {"destination": "52.1.0.0/16", )"
        R"("target": "igw-1"}, "route_2": {"destination": "10.20.0.0/16", "target": "pcx-1"}}, )"
        R"("tags": {"Name": "norvalis-app", "aws:cloudformation:stack-name": "net", "env": "prod"}})");
    // The route form drops tags and flags and keeps just the routes. An empty table still writes
    // the routes key.
    EXPECT_EQ(base::jsonCompact(t.routeDict()),
              R"({"routes": {"route_1": {"destination": "52.1.0.0/16", "target": "igw-1"}, )"
              R"("route_2": {"destination": "10.20.0.0/16", "target": "pcx-1"}}})");
    const RoutingTable empty("rtb-2", base::Dict::array());
    EXPECT_EQ(base::jsonCompact(empty.routeDict()), R"({"routes": {}})");
}

}  // namespace
}  // namespace kelvo
