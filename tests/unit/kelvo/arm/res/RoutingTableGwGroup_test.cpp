// Route-table replication: the staged name of every subnet per mode, the registry of copies,
// and the route_tables_<vnet> map written from it.
#include "kelvo/arm/res/RoutingTableGwGroup.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/yaml.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"
#include "support/hcl.hpp"
#include "support/logcapture.hpp"

namespace kelvo::arm::res {
namespace {

using base::Dict;

// The registry of groups and the settings are process-wide, so every test starts in mode 1 without
// custom names and clears both afterwards.
class RoutingTableGwGroupTest : public ::testing::Test {
protected:
    void SetUp() override { setOptions(1, false); }
    void TearDown() override {
        RoutingTableGwGroupManager::resetForTest();
        YamlSettings::resetForTest();
    }

    // The mode is a Dict and not an int so that tests can store values of the wrong type. A null
    // mode leaves the key out of the settings altogether.
    static void setOptions(const Dict& mode, bool customNames) {
        Dict config = {{"configure_route_table_name", customNames}};
        if (!mode.is_null()) config["configure_shared_route_table_replication"] = mode;
        YamlSettings().setGlobalContext({{"label", "AZURE"}, {"config", config}});
    }

    // A table of the VNet with one subnet record per (subnet, gw) pair.
    static RoutingTable table(const std::string& name, const std::vector<std::pair<std::string, std::string>>& subnets,
                              const std::string& vnet = "vnet-1") {
        // The id is built from the name, so two tables made with one name also share an id until a
        // test changes it.
        RoutingTable t(cloud::azure::RouteTable(
                           {{"id", "/subscriptions/s/resourceGroups/rg/providers/Microsoft.Network/routeTables/" + name},
                            {"name", name}}),
                       vnet);
        for (const auto& [subnet, gw] : subnets) t.addSubnet(subnet, gw);
        return t;
    }

    // Group key -> its subnets, in registry order.
    static std::vector<std::pair<std::string, std::vector<std::string>>> groups() {
        std::vector<std::pair<std::string, std::vector<std::string>>> out;
        for (auto& group : RoutingTableGwGroupManager::getRtbGwGroup()) {
            // Checked in every test that calls this helper: the copied table must bear the very
            // name under which its group is registered.
            EXPECT_EQ(group.getRoutingTable()->getName(), group.rtb_gw_key);
            out.emplace_back(group.rtb_gw_key, group.getSubnetIds());
        }
        return out;
    }

    // Reads the names back from the source tables, not from the registry, with one entry per
    // subnet record and an empty optional where no name was staged.
    static std::vector<std::optional<std::string>> rtbNames(const RoutingTables& tables) {
        std::vector<std::optional<std::string>> out;
        for (const auto& [id, t] : tables.rTables)
            for (const auto& info : t.getSubnetGwGroupInfos()) out.push_back(info.rtbName);
        return out;
    }

    using Groups = std::vector<std::pair<std::string, std::vector<std::string>>>;
    using Names = std::vector<std::optional<std::string>>;
};

TEST_F(RoutingTableGwGroupTest, EachModeNamesTheStagedTableOfEverySubnet) {
    struct Case {
        const char* what;
        int mode;
        bool customNames;
        std::vector<RoutingTable> tables;
        Groups groups;
        // One name per subnet record, while groups holds one entry per distinct name: gateways 1,
        // 1, 2 give three names but two groups.
        Names names;
    };
    // In mode 1 a lone record keeps the plain name norvalis-a, and several records add the
    // gateway, even when they all share it (norvalis-a-0 twice). Mode 2 adds the subnet instead,
    // or with custom names builds <vnet>-<subnet>-rt.
    for (const Case& c : std::vector<Case>{
             {"mode 1, one subnet keeps the name", 1, false, {table("a", {{"s1", "2"}})},
              {{"norvalis-a", {"s1"}}}, {"norvalis-a"}},
             {"mode 1, gateways 1, 1, 2", 1, false, {table("a", {{"s1", "1"}, {"s2", "1"}, {"s3", "2"}})},
              {{"norvalis-a-1", {"s1", "s2"}}, {"norvalis-a-2", {"s3"}}}, {"norvalis-a-1", "norvalis-a-1", "norvalis-a-2"}},
             {"mode 1, two subnets of one gateway keep its suffix", 1, false,
              {table("a", {{"s1", "0"}, {"s2", "0"}})}, {{"norvalis-a-0", {"s1", "s2"}}},
              {"norvalis-a-0", "norvalis-a-0"}},
             {"mode 1 ignores customized names", 1, true, {table("a", {{"s1", "1"}, {"s2", "2"}})},
              {{"norvalis-a-1", {"s1"}}, {"norvalis-a-2", {"s2"}}}, {"norvalis-a-1", "norvalis-a-2"}},
             {"mode 2, one table per subnet", 2, false, {table("a", {{"s1", "1"}}), table("b", {{"s2", "1"}, {"s3", "1"}})},
              {{"norvalis-a-s1", {"s1"}}, {"norvalis-b-s2", {"s2"}}, {"norvalis-b-s3", {"s3"}}},
              {"norvalis-a-s1", "norvalis-b-s2", "norvalis-b-s3"}},
             {"mode 2, customized names", 2, true, {table("a", {{"s1", "1"}, {"s2", "1"}})},
              {{"vnet-1-s1-rt", {"s1"}}, {"vnet-1-s2-rt", {"s2"}}}, {"vnet-1-s1-rt", "vnet-1-s2-rt"}},
             {"two tables giving the same name share the first one's copy", 1, false,
              {table("a", {{"s1", "1"}}), table("b", {{"s2", "1"}}),
               table("a", {{"s3", "1"}, {"s4", "2"}})},
              {{"norvalis-a", {"s1"}}, {"norvalis-b", {"s2"}}, {"norvalis-a-1", {"s3"}}, {"norvalis-a-2", {"s4"}}},
              {"norvalis-a", "norvalis-b", "norvalis-a-1", "norvalis-a-2"}},
             {"no subnet records, no group", 1, false, {table("a", {})}, {}, {}},
         }) {
        SCOPED_TRACE(c.what);
        setOptions(c.mode, c.customNames);
        RoutingTables tables("vnet-1");
        int n = 0;
        // Taken by value because the case is const and the id changes before the table is added.
        for (RoutingTable t : c.tables) {
            t.id += std::to_string(n++);  // two source tables may carry one staged name
            tables.add(t);
        }
        // Nothing is reset between the cases, so this call has to drop the previous case's groups,
        // or they would appear in the comparison below.
        RoutingTableGwGroupManager::createRtbGwGroup(tables);
        EXPECT_EQ(groups(), c.groups);
        // Grouping also writes the staged name back into each record of the tables passed in.
        EXPECT_EQ(rtbNames(tables), c.names);
    }
}

TEST_F(RoutingTableGwGroupTest, CopiesOverAzuresLimitAreShortenedAlikeForEverySubnetOfTheirGroup) {
    testsupport::LogCapture capture("kelvo.arm.routingtable");
    const std::string longName(75, 'l');  // "norvalis-" and "-<gw>" make 86 characters
    RoutingTables tables("vnet-1");
    tables.add(table(longName, {{"s1", "1"}, {"s2", "1"}, {"s3", "2"}}));
    RoutingTableGwGroupManager::createRtbGwGroup(tables);
    const Groups made = groups();
    // The checks below index both groups, so a different count must stop the test.
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].second, (std::vector<std::string>{"s1", "s2"}));
    // Plain cutting at 80 would lose the gateway suffix, since "norvalis-" and the 75 letters
    // already make 84 characters, and both groups would end up with one name.
    EXPECT_NE(made[0].first, made[1].first);
    for (const auto& [name, subnets] : made) {
        EXPECT_EQ(name.size(), 80u);
        // The first 71 characters (9 for "norvalis-" and 62 of the long name) stay readable, which
        // leaves 9 of the 80 to tell the copies apart. Searching backwards from position 0 tests
        // for a prefix.
        EXPECT_EQ(name.rfind("norvalis-" + longName.substr(0, 62), 0), 0u) << name;
    }
    EXPECT_EQ(rtbNames(tables), (Names{made[0].first, made[0].first, made[1].first}));
    EXPECT_EQ(capture.lines().size(), 2u);  // one Alert line per copy, not per subnet
}

// Each table has a single subnet, so both are staged as norvalis-a. Only the second holds a route,
// which makes its content recognisable if it reached the output.
TEST_F(RoutingTableGwGroupTest, TheSecondTableOfASharedNameIsNeitherCopiedNorWritten) {
    RoutingTables tables("vnet-1");
    RoutingTable first = table("a", {{"s1", "1"}});
    RoutingTable second = table("a", {{"s2", "1"}});
    // A different id makes the two tables distinct sources and lets the last check tell which one
    // was copied.
    second.id = "/other";
    second.add(Route::DefaultNoneRoute());
    tables.add(first);
    tables.add(second);
    RoutingTableGwGroupManager::createRtbGwGroup(tables);
    std::ostringstream out;
    RoutingTableGwGroupManager::toHcl("vnet-1", out);
    EXPECT_EQ(out.str().find("0.0.0.0/0"), std::string::npos);
    EXPECT_EQ(RoutingTableGwGroupManager::getRtbGwGroup().front().getRoutingTable()->getId(), first.getId());
}

TEST_F(RoutingTableGwGroupTest, AModeOtherThanOneOrTwoIsRefusedBeforeAnythingChanges) {
    // Besides the integers out of range, the list holds values that resemble 1 but are not
    // integers: true, "1" and 1.0. Null stands for a setting that is absent.
    for (const Dict& mode : std::vector<Dict>{0, 3, true, "1", 1.0, nullptr}) {
        SCOPED_TRACE(base::jsonCompact(mode));
        setOptions(1, false);
        RoutingTable earlier = table("x", {{"s0", "1"}});
        // One group is registered under a valid mode first, so that a refused call has something
        // it could disturb.
        RoutingTableGwGroupManager::addSubnet2RtbGwGroup(earlier.getSubnetGwGroupInfos()[0], earlier);
        setOptions(mode, false);
        RoutingTable t = table("a", {{"s1", "1"}, {"s2", "2"}});
        // An absent setting is a different error from a wrong value, so the two are expected
        // separately.
        if (mode.is_null())
            EXPECT_THROW(RoutingTableGwGroupManager::addSubnet2RtbGwGroup(t.getSubnetGwGroupInfos()[0], t),
                         std::runtime_error);
        else
            EXPECT_THROW(RoutingTableGwGroupManager::addSubnet2RtbGwGroup(t.getSubnetGwGroupInfos()[0], t),
                         base::ValueError);
        // The refusal has to come before the record is named and before a group is added;
        // otherwise a half-done change would stay in the table or the registry.
        EXPECT_FALSE(t.getSubnetGwGroupInfos()[0].rtbName);
        EXPECT_EQ(groups(), (Groups{{"norvalis-x", {"s0"}}}));
        // The next round registers norvalis-x again and expects s0 in it just once.
        RoutingTableGwGroupManager::resetForTest();
    }
}

// Two records of one table are added under different modes: the first is named by its gateway
// (-1), the second by its subnet (-s2). A mode remembered from the first call would give
// norvalis-a-2.
TEST_F(RoutingTableGwGroupTest, TheModeIsReadAnewForEveryRecord) {
    RoutingTable t = table("a", {{"s1", "1"}, {"s2", "2"}});
    RoutingTableGwGroupManager::addSubnet2RtbGwGroup(t.getSubnetGwGroupInfos()[0], t);
    setOptions(2, false);
    RoutingTableGwGroupManager::addSubnet2RtbGwGroup(t.getSubnetGwGroupInfos()[1], t);
    EXPECT_EQ(groups(), (Groups{{"norvalis-a-1", {"s1"}}, {"norvalis-a-s2", {"s2"}}}));
}

TEST_F(RoutingTableGwGroupTest, TheRegistryHoldsOnlyTheLastVnetAndItsCopiesAreDeep) {
    RoutingTables first("vnet-1");
    first.add(table("a", {{"s1", "1"}, {"s2", "2"}}));
    RoutingTableGwGroupManager::createRtbGwGroup(first);
    RoutingTables second("vnet-2");
    second.add(table("b", {{"t1", "1"}}, "vnet-2"));
    RoutingTableGwGroupManager::createRtbGwGroup(second);
    // The two groups of vnet-1 are gone, not merged with those of vnet-2.
    EXPECT_EQ(groups(), (Groups{{"norvalis-b", {"t1"}}}));

    // Later edits of the source reach no copy, and edits of a copy reach no source.
    RoutingTable& source = second.rTables[0].second;
    // One edit adds a route and the next changes the name. An empty route list in the copy shows
    // that the route did not reach it.
    source.add(Route::DefaultNoneRoute());
    source.setName("renamed");
    auto& group = RoutingTableGwGroupManager::getRtbGwGroup().front();
    EXPECT_TRUE(group.getRoutingTable()->routes.empty());
    group.rtb->addSubnet("t9", "1");
    EXPECT_EQ(source.getSubnetGwGroupInfos().size(), 1u);
    // The subnet list handed out is the group's own.
    auto& ids = group.getSubnetIds();
    // The reference was taken before this call, so the new subnet is visible through it only if no
    // copy was handed out.
    group.addSubnet("t2");
    EXPECT_EQ(ids, (std::vector<std::string>{"t1", "t2"}));
}

TEST_F(RoutingTableGwGroupTest, TheMapListsTheGroupsInTheOrderTheirNamesCameUp) {
    RoutingTables tables("vnet-1");
    // Gateway 2 comes before 1 and table b before a, so sorting by name or by gateway would change
    // the expected order.
    tables.add(table("b", {{"s1", "2"}, {"s2", "1"}}));
    tables.add(table("a", {{"s3", "1"}}));
    RoutingTableGwGroupManager::createRtbGwGroup(tables);
    std::ostringstream out;
    RoutingTableGwGroupManager::toHcl("vnet-1", out, 4);
    std::string expected = "    route_tables_vnet-1 = {\n";
    for (const auto& group : RoutingTableGwGroupManager::getRtbGwGroup()) {
        std::ostringstream entry;
        // Entries are indented two further than the map's own 4. Their text comes from the tables
        // themselves, so this test fixes only the frame, the order and the indentation.
        group.getRoutingTable()->toHcl(entry, 6);
        expected += entry.str();
    }
    EXPECT_EQ(out.str(), expected + "    }\n");
    EXPECT_EQ(groups(), (Groups{{"norvalis-b-2", {"s1"}}, {"norvalis-b-1", {"s2"}}, {"norvalis-a", {"s3"}}}));
    EXPECT_TRUE(testsupport::isValidHcl2(out.str()));

    // A VNet without tables still empties the registry and still gets a map, written with nothing
    // between its braces.
    RoutingTables none("vnet-2");
    RoutingTableGwGroupManager::createRtbGwGroup(none);
    std::ostringstream empty;
    RoutingTableGwGroupManager::toHcl("vnet-2", empty);
    EXPECT_EQ(empty.str(), "route_tables_vnet-2 = {\n}\n");
}

}  // namespace
}  // namespace kelvo::arm::res
