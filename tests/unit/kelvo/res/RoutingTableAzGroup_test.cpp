/*
 * Checks how route tables are split into one copy per availability zone and written as an HCL
 * variable. createRtbAzGroup walks the tables of a VPC and puts copies into a static registry,
 * keyed by zone and table id, or by table id alone for a copy of the whole table. toHcl then
 * writes the registered copies for the VPC. Since the registry outlives a test, it has to be reset
 * around each one.
 */
#include "kelvo/res/RoutingTableAzGroup.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace kelvo::res {
namespace {

// Fixture that resets the shared registry before and after each test, so that neither leftovers
// from elsewhere nor its own entries change a result.
class RoutingTableAzManagerTest : public ::testing::Test {
protected:
    void SetUp() override { RoutingTableAzManager::resetForTest(); }
    void TearDown() override { RoutingTableAzManager::resetForTest(); }

    static std::shared_ptr<RoutingTable> table(const std::string& id, const std::string& name,
                                               std::vector<SubnetAzRecord> records) {
        // The constructor puts norvalis- in front of the name, so app shows up as norvalis-app.
        auto t = std::make_shared<RoutingTable>(id, base::Dict::array({{{"Key", "Name"}, {"Value", name}}}));
        t->setSubnetAzRecords(std::move(records));
        // This route goes to an internet gateway and passes the default filter, so each table has
        // one route to copy.
        t->add(Route({{"DestinationCidrBlock", "52.1.0.0/16"}, {"State", "active"}}, "igw-1"));
        return t;
    }

    // key -> subnet ids, entry key, name, main flag of each registered copy
    static std::vector<std::string> registry() {
        std::vector<std::string> out;
        // The walk follows the order of registration, which lets the tests compare the whole list.
        for (auto& [key, group] : RoutingTableAzManager::getRtbAzGroup()) {
            const auto& copy = *group.getRoutingTable();
            std::string subnets;
            for (const auto& s : group.getSubnetIds()) subnets += s + ",";
            out.push_back(key + " [" + subnets + "] " + copy.entryKey() + " " + copy.getName().value_or("-") +
                          " " + copy.main);
        }
        return out;
    }

    static std::string hcl(const std::string& vpcId) {
        std::ostringstream out;
        RoutingTableAzManager::toHcl(vpcId, out);
        return out.str();
    }
};

TEST_F(RoutingTableAzManagerTest, EmptyRegistryWritesTheBareVariable) {
    EXPECT_EQ(hcl("vpc-1"), "route_tables_vpc-1 = {\n}\n");
}

TEST_F(RoutingTableAzManagerTest, SplitsAControllerManagedTableByZone) {
    RoutingTables rts("vpc-1");
    // Subnets s-1 and s-3 share zone us-east-1a and end up in one copy, s-2 gets its own. The last
    // letter of the zone becomes the suffix of both key and name.
    auto rtb = table("rtb-1", "app", {{"s-1", "us-east-1a"}, {"s-2", "us-east-1b"}, {"s-3", "us-east-1a"}});
    rts.add(rtb);
    RoutingTableAzManager::createRtbAzGroup(rts);

    EXPECT_EQ(registry(),
              (std::vector<std::string>{"us-east-1a:rtb-1 [s-1,s-3,] org_rtb-1_A norvalis-app-A False",
                                        "us-east-1b:rtb-1 [s-2,] org_rtb-1_B norvalis-app-B False"}));
    const auto entry = [](const std::string& letter) {
        return "  org_rtb-1_" + letter +
               " = {\n"
               "    Main = \"False\"\n"
               "    ctrl_managed = true\n"
               "    routes = {\n"
               "      route_1 = {destination = \"52.1.0.0/16\", target = \"igw-1\"}\n"
               "    }\n"
               "    tags = {\n"
               "      \"Name\" = \"norvalis-app-" +
               letter +
               "\"\n"
               "    }\n"
               "  }\n";
    };
    EXPECT_EQ(hcl("vpc-1"), "route_tables_vpc-1 = {\n" + entry("A") + entry("B") + "}\n");
    // The source table is only read.
    EXPECT_EQ(rtb->getName(), "norvalis-app");
    EXPECT_EQ(rtb->az, std::nullopt);
}

TEST_F(RoutingTableAzManagerTest, MainSpokeAndUnmanagedTables) {
    RoutingTables rts("vpc-1");
    auto main = table("rtb-m", "", {{"s-1", "eu-west-1a"}, {"s-2", "eu-west-2a"}});
    // setMain names only an unnamed table, hence the empty name above: the table becomes
    // norvalis-main and its zone copies norvalis-main-A. The main table is also registered whole,
    // and that copy alone keeps the main flag.
    main->setMain(true);
    auto unmanaged = table("rtb-u", "ext", {{"s-3", "eu-west-1a"}, {"s-4", "eu-west-1b"}});
    // A table not managed by the controller is not split: its two zones give one whole copy with
    // no subnet ids.
    unmanaged->ctrl_managed = false;
    auto spoke = table("rtb-s", "spoke", {{"s-5", "eu-west-1a"}});
    spoke->setSpokeRtb();
    // A managed table without subnets has no zone to go under, so it gets no entry.
    auto bare = table("rtb-x", "x", {});
    for (const auto& t : {main, unmanaged, spoke, bare}) rts.add(t);
    RoutingTableAzManager::createRtbAzGroup(rts);

    // Zone letters come from the last character only, so eu-west-1a and eu-west-2a both give A.
    EXPECT_EQ(registry(),
              (std::vector<std::string>{"eu-west-1a:rtb-m [s-1,] org_rtb-m_A norvalis-main-A False",
                                        "eu-west-2a:rtb-m [s-2,] org_rtb-m_A norvalis-main-A False",
                                        "rtb-m [] org_rtb-m norvalis-main True",
                                        "rtb-u [] org_rtb-u norvalis-ext False",
                                        "eu-west-1a:rtb-s [s-5,] org_rtb-s_A norvalis-spoke-A False"}));
    const std::string text = hcl("vpc-1");
    // The spoke table is registered like the others but left out of the HCL text.
    EXPECT_EQ(text.find("org_rtb-s"), std::string::npos);
    EXPECT_NE(text.find("  org_rtb-u = {\n    Main = \"False\"\n    ctrl_managed = false\n"),
              std::string::npos);

    // A whole copy registered again replaces the first in its place, with a fresh copy.
    main->setName("norvalis-renamed");
    // With a null first argument the copy goes under the plain key rtb-m. Two zone copies come
    // before it, which makes its index 2, and the total stays at five.
    RoutingTableAzManager::addRtbAzGroup(nullptr, *main);
    EXPECT_EQ(registry()[2], "rtb-m [] org_rtb-m norvalis-renamed True");
    EXPECT_EQ(registry().size(), 5u);
}

}  // namespace
}  // namespace kelvo::res
