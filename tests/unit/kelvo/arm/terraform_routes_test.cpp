// The Azure Terraform writer's route-table variables files of one VNet.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "kelvo/arm/res/Globals.hpp"
#include "kelvo/arm/res/RoutingTableGwGroup.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"
#include "kelvo/arm/routingtables.hpp"
#include "kelvo/arm/terraform.hpp"
#include "support/tempdir.hpp"
#include "test_paths.hpp"

namespace fs = std::filesystem;

namespace kelvo::arm {
namespace {

// Checks the variables files the Terraform writer leaves in an account folder: HCL with the tables
// as they are, HCL with one copy per spoke gateway, and JSON. Each test builds RoutingTables in
// memory, hands them to a static writer and reads the file back byte for byte, a file that can't
// be opened reading as empty. The writer, the YAML settings and the gateway groups are
// process-wide state, so the fixture resets them around each test and then sets the output folder
// and global context the writers need.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// call. An earlier file is truncated.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

RoutingTable table(const std::string& name, const std::string& vnet) {
    return RoutingTable(cloud::azure::RouteTable({{"id", "/subscriptions/s1/resourceGroups/rg/providers/"
                                                         "Microsoft.Network/routeTables/" + name},
                                                  {"name", name},
                                                  {"location", "eastus"}}),
                        vnet);
}

// A table shared by two subnets behind two spoke gateways.
RoutingTables shared(const std::string& vnet) {
    RoutingTables tables(vnet);
    RoutingTable rt = table("rt-" + vnet, vnet);
    // The two subnets sit behind different gateways, "0" and "1". That is what makes the
    // replication yield two copies of this one table.
    rt.addSubnet("front", "0");
    rt.addSubnet("back", "1");
    tables.add(std::move(rt));
    return tables;
}

class TerraformRoutes : public ::testing::Test {
protected:
    TerraformRoutes() {
        // Reset comes first, since it would wipe the output folder and the context set below.
        reset();
        account = dir.path() + "/sub-1";
        fs::create_directories(account);
        Terraform::setOutputBase(account);
        res::YamlSettings().setGlobalContext({{"config", {{"configure_shared_route_table_replication", 1}}}});
    }
    ~TerraformRoutes() override { reset(); }
    static void reset() {
        Terraform::resetForTest(std::vector<fs::path>{KELVO_SOURCE_DATA_DIR});
        res::YamlSettings::resetForTest();
        res::RoutingTableGwGroupManager::resetForTest();
    }
    std::string read(const std::string& name) const { return readFile(account + "/" + name); }

    testsupport::TempDir dir;
    std::string account;
};

TEST_F(TerraformRoutes, TablesAsTheyAreReplaceTheFileAndNoTableWritesNothing) {
    writeFile(account + "/vnet-a.auto.tfvars", "earlier\n");
    Terraform::routingTablesToHcl("vnet-a", RoutingTables("vnet-a"));
    // An empty set of tables neither truncates an existing file nor creates a new one.
    EXPECT_EQ(read("vnet-a.auto.tfvars"), "earlier\n");
    Terraform::routingTablesToHcl("vnet-b", RoutingTables("vnet-b"));
    EXPECT_FALSE(fs::exists(account + "/vnet-b.auto.tfvars"));

    const RoutingTables tables = shared("vnet-a");
    std::ostringstream own;
    tables.toHcl(own);
    Terraform::routingTablesToHcl("vnet-a", tables);
    EXPECT_EQ(read("vnet-a.auto.tfvars"), own.str());
}

TEST_F(TerraformRoutes, ReplicatedCopiesNameEachSubnetsTableAndReplaceTheOtherForm) {
    RoutingTables tables = shared("vnet-a");
    Terraform::routingTablesToHcl("vnet-a", tables);
    Terraform::routingTablesReplicationToHcl("vnet-a", tables);
    const std::string text = read("vnet-a.auto.tfvars");
    // rfind with position 0 is a starts-with test: 0 means the text opens with this line. The
    // earlier plain form wrote the same file, so this also shows that the new form replaced it
    // instead of following it.
    EXPECT_EQ(text.rfind("route_tables_vnet-a = {\n", 0), 0U);
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
    const auto& infos = tables.rTables.at(0).second.getSubnetGwGroupInfos();
    ASSERT_EQ(infos.size(), 2U);
    // The names are optional and get filled by the replication call, so they are tested before
    // being dereferenced.
    ASSERT_TRUE(infos[0].rtbName && infos[1].rtbName);
    EXPECT_NE(*infos[0].rtbName, *infos[1].rtbName);  // one copy per spoke gateway
    for (const auto& info : infos) EXPECT_NE(text.find(*info.rtbName), std::string::npos);

    RoutingTables other = shared("vnet-b");
    // The gateway groups outlive a call, so writing vnet-b right after vnet-a would show groups
    // carried over from the first VNet.
    Terraform::routingTablesReplicationToHcl("vnet-b", other);
    EXPECT_EQ(read("vnet-b.auto.tfvars").find("rt-vnet-a"), std::string::npos);  // no groups of vnet-a

    RoutingTables bare("vnet-c");
    // A table without subnets has no gateway to be copied for, which leaves just the opening and
    // closing lines.
    bare.add(table("rt-c", "vnet-c"));
    Terraform::routingTablesReplicationToHcl("vnet-c", bare);
    EXPECT_EQ(read("vnet-c.auto.tfvars"), "route_tables_vnet-c = {\n}\n");
}

TEST_F(TerraformRoutes, DictionaryFormIsAJsonVariablesFileNamedAfterRegionAndId) {
    // Unlike the HCL form, the dictionary form writes a file for an empty set too, holding "{}".
    Terraform::routingTablesToDict("eastus", "vnet-a", RoutingTables("vnet-a"));
    EXPECT_EQ(read("aws-eastus-vnet-a.auto.tfvars.json"), "{}");
    const RoutingTables tables = shared("vnet-a");
    Terraform::routingTablesToDict("eastus", "vnet-a", tables);
    EXPECT_EQ(base::Dict::parse(read("aws-eastus-vnet-a.auto.tfvars.json")), tables.toDict());
    EXPECT_EQ(read("aws-eastus-vnet-a.auto.tfvars.json"), base::jsonIndented(tables.toDict()));
    // The region becomes part of the file name, so one with path separators is refused.
    EXPECT_THROW(Terraform::routingTablesToDict("east/../us", "v", tables), base::ValueError);
}

TEST_F(TerraformRoutes, DryRunWritesAllThree) {
    Terraform::setDryRun();
    RoutingTables tables = shared("vnet-a");
    Terraform::routingTablesToHcl("vnet-a", tables);
    EXPECT_TRUE(fs::exists(account + "/vnet-a.auto.tfvars"));
    // The tables belong to vnet-a, but the file is named after the first argument. Dry run holds
    // none of these three writers back.
    Terraform::routingTablesReplicationToHcl("vnet-b", tables);
    EXPECT_TRUE(fs::exists(account + "/vnet-b.auto.tfvars"));
    Terraform::routingTablesToDict("eastus", "vnet-a", tables);
    EXPECT_TRUE(fs::exists(account + "/aws-eastus-vnet-a.auto.tfvars.json"));
}

}  // namespace
}  // namespace kelvo::arm
