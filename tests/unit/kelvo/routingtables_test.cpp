/*
 * Collects the route tables of a VPC and checks what the collection writes as one Terraform
 * variable, as HCL text and as a dict. The ordering test compares it with what each table writes
 * by itself, so the format of a single table is not pinned here. Other tests look up the table of
 * a subnet, with and without a main table, and try a VPC id that cannot be a variable name.
 */
#include "kelvo/routingtables.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace kelvo {
namespace {

std::shared_ptr<RoutingTable> table(const std::string& id, bool spoke = false) {
    auto t = std::make_shared<RoutingTable>(id, base::Dict::array({{{"Key", "Name"}, {"Value", id}}}));
    if (spoke) t->setSpokeRtb();
    return t;
}

std::string hclOf(const RoutingTables& rts, int ident = 0) {
    std::ostringstream out;
    rts.toHcl(out, ident);
    return out.str();
}

std::string hclOf(const RoutingTable& t, int ident) {
    std::ostringstream out;
    t.toHcl(out, ident);
    return out.str();
}

TEST(RoutingTables, EmptyOrSpokeOnlyWritesTheBareVariable) {
    RoutingTables rts("vpc-1");
    EXPECT_EQ(hclOf(rts), "route_tables_vpc-1 = {\n}\n");
    rts.add(table("rtb-s", true));
    EXPECT_EQ(hclOf(rts, 4), "    route_tables_vpc-1 = {\n    }\n");
    EXPECT_EQ(base::jsonCompact(rts.toDict()), R"({"route_tables_vpc-1": {}})");
    EXPECT_EQ(base::jsonCompact(rts.routeDict()), R"({"route_tables_vpc-1": {}})");
    EXPECT_NE(rts.get("rtb-s"), nullptr);  // held, just not written
}

TEST(RoutingTables, WritesTablesInFirstAddedOrderLeavingOutSpokeTables) {
    RoutingTables rts("vpc-1");
    rts.add(table("rtb-b"));
    rts.add(table("rtb-s", true));
    rts.add(table("rtb-a"));
    // It has the id of the first table, so two tables must be written, not three, and rtb-b must
    // stay ahead of rtb-a.
    auto replacement = table("rtb-b");
    replacement->setMain(true);
    rts.add(replacement);  // replaces rtb-b in its place

    // Tables are written two columns deeper than the variable, so an indent of 2 gives them 4.
    EXPECT_EQ(hclOf(rts, 2),
              "  route_tables_vpc-1 = {\n" + hclOf(*replacement, 4) + hclOf(*rts.get("rtb-a"), 4) + "  }\n");
    const base::Dict dict = rts.toDict().at("route_tables_vpc-1");
    ASSERT_EQ(dict.size(), 2u);
    EXPECT_EQ(dict.begin().key(), "org_rtb-b");
    EXPECT_EQ(dict.at("org_rtb-b"), replacement->toDict());
    EXPECT_EQ(rts.routeDict().at("route_tables_vpc-1").at("org_rtb-a"), rts.get("rtb-a")->routeDict());

    // Held by reference: a change made after adding shows in the output.
    rts.get("rtb-a")->ctrl_managed = false;
    EXPECT_EQ(rts.toDict().at("route_tables_vpc-1").at("org_rtb-a").at("ctrl_managed"), false);
}

TEST(RoutingTables, SubnetsFallBackToTheMainTable) {
    RoutingTables rts("vpc-1");
    rts.addSubnetRtbAssociation("subnet-1", "rtb-a");
    EXPECT_EQ(rts.getRtbIdFromAssociation("subnet-2"), std::nullopt);
    rts.setMainRoutingTable("rtb-main");
    rts.addSubnetRtbAssociation("subnet-1", "rtb-b");
    EXPECT_EQ(rts.getRtbIdFromAssociation("subnet-1"), "rtb-b");
    EXPECT_EQ(rts.getRtbIdFromAssociation("subnet-2"), "rtb-main");
    // get takes the optional that getRtbIdFromAssociation returns, so having no table id leads to
    // a null pointer just as an unknown id does.
    EXPECT_EQ(rts.get(std::nullopt), nullptr);
    EXPECT_EQ(rts.get("rtb-none"), nullptr);

    rts.setTgwList(std::nullopt);
    EXPECT_TRUE(rts.getTgwList().empty());
}

TEST(RoutingTables, RefusesAVpcIdThatCannotNameTheVariable) {
    std::ostringstream out;
    EXPECT_THROW(RoutingTables("vpc-1 = {}\nx").toHcl(out), base::ValueError);
    // The id has to be checked before the first write, or a broken piece of the variable would be
    // left in the output.
    EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace kelvo
