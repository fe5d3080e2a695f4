// The subscriptions map: entries in the order added, collections read only when asked.
#include "kelvo/arm/subs.hpp"

#include <gtest/gtest.h>

namespace kelvo::arm {
namespace {

// Shared ownership matters here: the subscriptions map is given the same object that the test
// keeps, so the test can go on changing it after add().
std::shared_ptr<RoutingTables> tables(const std::string& vnet) { return std::make_shared<RoutingTables>(vnet); }

RoutingTable table(const std::string& name) {
    return RoutingTable(cloud::azure::RouteTable(
                            {{"id", "/subscriptions/s/resourceGroups/rg/providers/Microsoft.Network/routeTables/" + name},
                             {"name", name}}),
                        "vnet-1");
}

TEST(ArmSubscriptions, EntriesKeepTheirOrderAndCase) {
    Subscriptions subs;
    EXPECT_EQ(base::jsonCompact(subs.toDict()), "{}");
    const auto one = tables("vnet-1"), two = tables("vnet-2");
    one->add(table("rt"));
    subs.add("sub-B", "vnet-1", one);
    subs.add("sub-a", "vnet-2", two);
    subs.add("sub-B", "vnet-1", one);  // the same VNet again: a second entry
    // SUB-B differs from sub-B in letter case alone, yet it opens a key of its own, placed last
    // because it was added last.
    subs.add("SUB-B", "vnet-2", two);
    // Comparing text rather than single values pins the key order as well: sub-B stays ahead of
    // sub-a, and its repeated VNet shows as two equal objects.
    EXPECT_EQ(base::jsonCompact(subs.toDict()),
              R"({"sub-B": [{"vnet-1": )" + base::jsonCompact(one->toDict()) + R"(}, {"vnet-1": )" +
                  base::jsonCompact(one->toDict()) + R"(}], "sub-a": [{"vnet-2": {}}], "SUB-B": [{"vnet-2": {}}]})");
}

TEST(ArmSubscriptions, ALaterChangeToAHeldCollectionShows) {
    Subscriptions subs;
    const auto held = tables("vnet-1");
    subs.add("sub-1", "vnet-1", held);
    EXPECT_EQ(base::jsonCompact(subs.toDict()), R"({"sub-1": [{"vnet-1": {}}]})");
    held->add(table("rt"));
    EXPECT_EQ(subs.toDict()["sub-1"][0]["vnet-1"], held->toDict());
    // The table named rt is listed under norvalis-rt, not under its bare name.
    EXPECT_TRUE(subs.toDict()["sub-1"][0]["vnet-1"].contains("norvalis-rt"));
}

}  // namespace
}  // namespace kelvo::arm
