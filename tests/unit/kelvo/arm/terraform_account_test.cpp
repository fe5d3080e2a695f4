// A whole Azure account folder as discovery leaves it, made by the writer from a seeded
// two-VNet subscription, against its reviewed copy.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "fakes/azure/arm_world.hpp"
#include "kelvo/arm/res/Globals.hpp"
#include "kelvo/arm/res/RoutingTableGwGroup.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"
#include "kelvo/arm/terraform.hpp"
#include "support/azure_account.hpp"
#include "support/azure_world.hpp"
#include "support/filetree.hpp"
#include "support/tempdir.hpp"
#include "support/terraform_names.hpp"
#include "test_paths.hpp"

namespace fs = std::filesystem;

namespace kelvo::arm {
namespace {

const std::string kSubscription = "5f3c0a1e-0000-4000-8000-000000000001";

class AzureAccountFolder : public ::testing::Test {
protected:
    AzureAccountFolder() { reset(); }
    ~AzureAccountFolder() override { reset(); }
    static void reset() {
        // The DETAIL level the test adds must not reach the next test's logging.
        base::log::resetForTest();
        Terraform::resetForTest(std::vector<fs::path>{KELVO_SOURCE_DATA_DIR});
        res::Globals::resetForTest();
        res::YamlSettings::resetForTest();
        res::RoutingTableGwGroupManager::resetForTest();
    }

    base::Dict write() {
        base::log::addLevelOperation("detail", 15);
        testsupport::azure_world::seedFile(arm, std::string(KELVO_TEST_FIXTURES) + "/arm_terraform/world.yaml");
        const base::Dict options = {
            {"terraform_output", dir.path() + "/out"},
            {"module_name", "module_arm_brownfield_spoke_vnet"},
            {"isMainTfRequired", true},
            {"tf_cloud", nullptr},
            {"alias", "prod"},
            {"controller_ip", "10.10.0.5"},
            {"account_name", "prod-azure"},
            {"subscription_id", kSubscription},
            {"azurerm_provider", "~> 3.90"},
            {"configure_shared_route_table_replication", 1},
            {"spoke_gateways",
             {{"vnet-a", {{"spoke_gw_name", "spoke-vnet-a"}, {"spoke_gw_size", "Standard_B2ms"}, {"spoke_cidr", "10.0.254.0/24"},
                          {"transit_gw_name", "transit-eastus"}, {"domain", "prod"}}}}},
            {"subnet_gw", {{"vnet-a/front", "0"}, {"vnet-a/back", "1"}}},
        };
        return testsupport::azure_account::writeAccountFolder(arm, kSubscription, options);
    }

    fakes::azure::ArmWorld arm;
    testsupport::TempDir dir;
};

TEST_F(AzureAccountFolder, MatchesTheReviewedCopyAndParses) {
    write();
    auto golden = testsupport::fileTree(std::string(KELVO_TEST_FIXTURES) + "/arm_terraform/golden");
    // The module's two files are its templates as they render (held against Jinja2 in the
    // oracle tests), with the line break the writer adds.
    for (const char* name : {"main.tf", "variables.tf"}) {
        const std::string file = std::string("module_arm_brownfield_spoke_vnet/") + name;
        golden[file] = Terraform::loadTemplate(file).render(base::Dict::object()) + "\n";
    }
    testsupport::expectReviewedTerraform(testsupport::fileTree(dir.path() + "/out"), golden);
    testsupport::expectNoDanglingNames(dir.path() + "/out/" + kSubscription,
                                       dir.path() + "/out/module_arm_brownfield_spoke_vnet");
}

}  // namespace
}  // namespace kelvo::arm
