// kelvo.arm.discovery run in this process on the fake Azure: two subscriptions, three VNets (a
// route table two subnets share, replicated per spoke gateway; a subnet without a route table;
// a peering; DNS servers and tags) against the reviewed account folders, only reads sent, the
// error lines and early stops of the start-up and the VNet walk, and the folders driving
// kelvo.arm.switch_traffic forward and back.
#include "kelvo/arm/_discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/yaml.hpp"
#include "cloud/azure/credentials.hpp"
#include "cloud/azure/network.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "kelvo/arm/_cutover_run.hpp"
#include "kelvo/arm/terraform.hpp"
#include "kelvo/testreset.hpp"
#include "scenario/arm_discovery_run.hpp"
#include "scenario/command_run.hpp"
#include "scenario/discovery_run.hpp"
#include "scenario/peering_run.hpp"
#include "support/azure_apply.hpp"
#include "support/azure_fixture.hpp"
#include "support/filetree.hpp"
#include "support/tempdir.hpp"
#include "support/terraform_names.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using base::Dict;
using Lines = std::vector<std::string>;
using scenario::readFile;
using scenario::writeFile;

const std::string kSecretEnv = scenario::kArmDiscoverySecretEnv;

fakes::FakeController& switchController() {
    static fakes::FakeController fake;
    return fake;
}

class ArmDiscovery : public testsupport::FakeAzureTest {
protected:
    // Also called again by the tables: each case starts from the same world and no files.
    void SetUp() override {
        fs::remove_all(output());
        seedWorld(scenario::readFile(scenario::kArmDiscoveryFixtures / "world.yaml"));
        env_.set(kSecretEnv, world_.app("migrator").secret);
        // prod lists vnet-a (with its spoke gateway) and vnet-b, shared lists vnet-s; the
        // tables are replicated per spoke gateway.
        doc_ = base::yaml::loadText(scenario::armDiscoveryMigration(output(), world_.app("migrator")));
    }
    void TearDown() override { cloud::azure::resetTokenCacheForTest(); }

    scenario::CommandOutcome run() {
        writeFile(yaml(), doc_.dump());  // JSON is YAML
        return scenario::runArmDiscovery({yaml()});
    }
    scenario::CommandOutcome runSwitch(std::vector<std::string> args) const {
        args.insert(args.begin(), {"kelvo.arm.switch_traffic", "--yaml_file", yaml()});
        return scenario::runInProcess(kelvo::arm::_cutover_run::main, args, [] { kelvo::resetAllForTest(); });
    }
    // terraform apply of the folder, as far as switch traffic needs it.
    void applyRouteTableCopies(const std::string& subscription) const {
        const auto app = world_.app("migrator");
        const cloud::azure::ClientSecretCredential credential(app.tenant, app.clientId, app.secret);
        testsupport::azure_apply::applyRouteTableCopies(folder(subscription),
                                                        cloud::azure::NetworkManagementClient(credential, sub(subscription)));
    }
    // The fake's configuration with member order left out: a re-created resource may list its
    // members in another order.
    nlohmann::json cloudView() const { return nlohmann::json::parse(fake_->world().configuration().dump()); }

    std::string output() const { return dir_.file("out"); }
    std::string yaml() const { return dir_.file("discovery.yaml"); }
    std::string folder(const std::string& subscription) const { return output() + "/" + sub(subscription); }
    Lines logged() const { return scenario::splitLines(readFile(output() + "/log/kelvo.log")); }
    bool logs(const std::string& text) const {
        const Lines lines = logged();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    // The account folders and the module folder, without the logs.
    testsupport::FileTree written() const {
        testsupport::FileTree files = testsupport::fileTree(output());
        std::erase_if(files, [](const auto& entry) { return entry.first.starts_with("log/"); });
        return files;
    }
    Dict& vnets(std::size_t account) { return doc_["account_info"][account]["vnets"]; }

    testsupport::TempDir dir_;
    Dict doc_;
};

TEST_F(ArmDiscovery, WritesTheReviewedAccountFoldersAndOnlyReads) {
    const auto outcome = run();
    ASSERT_EQ(outcome.status, 0) << readFile(output() + "/log/kelvo.log");

    testsupport::FileTree golden = testsupport::fileTree(scenario::kArmDiscoveryFixtures / "golden");
    // The copy of the YAML names this run's folders.
    for (const char* subscription : {"prod", "shared"})
        golden[sub(subscription) + "/tmp/discovery.yaml"] = readFile(yaml());
    // The module's own files are its templates as they render (held against Jinja2 in the
    // oracle tests), with the line break the writer adds.
    for (const char* name : {"main.tf", "variables.tf"}) {
        const std::string file = std::string("module_arm_brownfield_spoke_vnet/") + name;
        golden[file] = kelvo::arm::Terraform::loadTemplate(file).render(Dict::object()) + "\n";
    }
    testsupport::expectReviewedTerraform(written(), golden);
    for (const char* subscription : {"prod", "shared"})
        testsupport::expectNoDanglingNames(folder(subscription), output() + "/module_arm_brownfield_spoke_vnet");

    for (const auto& request : fake_->requests()) {
        const bool token = request.path.find("/oauth2/") != std::string::npos;
        EXPECT_TRUE(request.method == "GET" || (token && request.method == "POST"))
            << request.method << " " << request.path;
    }
    EXPECT_TRUE(writes().empty());
}


TEST_F(ArmDiscovery, ErrorLinesLeaveTheVnetOutAndEarlyStopsEndTheRun) {
    struct Case {
        std::string name;
        std::function<void()> change;
        int status;
        std::string line;  // in the log, or on standard output when there is no log
        Lines written;     // files of the run (relative to the output folder)
        Lines missing;
    };
    const std::string prod = sub("prod");
    const std::string shared = sub("shared");
    for (const Case& c : std::vector<Case>{
             {"a VNet the subscription lacks", [this] { vnets(0).push_back({{"vnet_name", "vnet-x"}}); },
              40, "**Error** VNet vnet-x not found in subscription " + prod,
              {prod + "/vnet-a.tf", prod + "/vnet-b.tf", shared + "/vnet-s.tf", prod + "/tmp/discovery.json"},
              {prod + "/vnet-x.tf"}},
             {"a VNet of that name in another resource group",
              [this] { vnets(0)[1]["resource_group"] = "rg-other"; }, 40,
              "**Error** VNet vnet-b not found in subscription " + prod,
              {prod + "/vnet-a.tf", shared + "/vnet-s.tf"}, {prod + "/vnet-b.tf", prod + "/vnet-b.auto.tfvars"}},
             {"a subnet group naming a subnet the VNet lacks",
              [this] {
                  vnets(0)[0]["configure_subnet_grouping"] = true;
                  vnets(0)[0]["subnet_grouping"] = Dict::array({{{"group_name", "g1"}, {"subnet_name", "nope"}}});
              },
              40, "**Error** subnet group g1: subnet nope not found in VNet vnet-a",
              {prod + "/vnet-b.tf", shared + "/vnet-s.tf"}, {prod + "/vnet-a.tf", prod + "/vnet-a.auto.tfvars"}},
             {"a refused secret", [this] { env_.set(kSecretEnv, "not-the-secret"); }, 1,
              "**Error** Failed to get Azure account credential for " + prod, {}, {prod, shared}},
             {"no secret in the environment", [this] { env_.unset(kSecretEnv); }, 1,
              "**Error** Failed to get Azure account credential for " + prod, {}, {prod, shared}},
             {"no YAML file", [this] { fs::remove(yaml()); }, 1, "YAML File does not exist", {},
              {"log", prod}},
             {"a file without label", [this] { doc_.erase("label"); }, 1,
              "YAML file of kind (no label) given, this command takes a file with label AZURE", {},
              {"log", prod}},
         }) {
        SCOPED_TRACE(c.name);
        SetUp();
        writeFile(yaml(), doc_.dump());
        c.change();
        if (fs::exists(yaml())) writeFile(yaml(), doc_.dump());
        const auto outcome = scenario::runArmDiscovery({yaml()});
        EXPECT_EQ(outcome.status, c.status);
        if (fs::exists(output() + "/log"))
            EXPECT_TRUE(logs(c.line)) << c.line;
        else
            EXPECT_NE(outcome.out.find(c.line), std::string::npos) << outcome.out;
        for (const std::string& file : c.written) EXPECT_TRUE(fs::exists(output() + "/" + file)) << file;
        for (const std::string& file : c.missing) EXPECT_FALSE(fs::exists(output() + "/" + file)) << file;
    }
}

TEST_F(ArmDiscovery, WithoutReplicationTheTablesStayWholeAndTheRecordEmpty) {
    doc_["config"]["configure_shared_route_table_replication"] = 0;
    ASSERT_EQ(run().status, 0);
    EXPECT_EQ(readFile(folder("prod") + "/tmp/discovery.json"), "{\n  \"rtbSubnetGwGroupInfos\": {}\n}");
    const std::string tables = readFile(folder("prod") + "/vnet-a.auto.tfvars");
    EXPECT_NE(tables.find("norvalis-rt-shared = {"), std::string::npos) << tables;
    EXPECT_EQ(tables.find("norvalis-rt-shared-0"), std::string::npos) << tables;
}

TEST_F(ArmDiscovery, TheFoldersDriveSwitchTrafficThereAndBack) {
    fakes::FakeController& controller = switchController();
    controller.reset();
    scenario::scriptLogin(controller);
    controller.script("list_primary_and_ha_spoke_gateways",
                      {fakes::ControllerReply::json({{"return", true}, {"results", Dict::array()}})});
    controller.script("edit_gateway_advertised_cidr", {fakes::ControllerReply::json({{"return", true}})});
    controller.script("attach_spoke_to_transit_gw", {fakes::ControllerReply::json({{"return", true}})});
    env_.set("NORVALIS_CA_BUNDLE", controller.caBundle())
        .set("norvalis_controller_user", "admin")
        .set("norvalis_controller_password", "secret-pw");
    doc_["norvalis"]["controller_ip"] = controller.address();
    doc_["switch_traffic"] = {{"manage_terraform_import", false}};
    for (std::size_t account : {0U, 1U})
        for (Dict& entry : vnets(account)) {
            entry["configure_gw_name"] = true;
            entry["spoke_gw_name"] = "spoke-" + entry["vnet_name"].get<std::string>();
            entry["transit_gw_name"] = "transit-1";
            entry.erase("domain");
        }
    const auto discovered = run();
    ASSERT_EQ(discovered.status, 0) << discovered.out << fmt::format("{}", fmt::join(discovered.console, "\n"));
    for (const char* subscription : {"prod", "shared"}) applyRouteTableCopies(subscription);
    const nlohmann::json before = cloudView();
    const testsupport::FileTree filesBefore = written();

    const auto forward = runSwitch({});
    ASSERT_EQ(forward.status, 0) << readFile(output() + "/log/kelvo.log") << fmt::format("{}", fmt::join(forward.console, "\n"));
    const auto tableOf = [&](const std::string& subnet) {
        return base::textForm(base::get(base::get(fake_->world().get(world_.id("subnet", subnet))["properties"], "routeTable", Dict::object()), "id", ""));
    };
    EXPECT_TRUE(tableOf("vnet-a/front").ends_with("/norvalis-rt-shared-0")) << tableOf("vnet-a/front");
    EXPECT_TRUE(tableOf("vnet-a/back").ends_with("/norvalis-rt-shared-0")) << tableOf("vnet-a/back");
    EXPECT_TRUE(tableOf("vnet-b/app").ends_with("/norvalis-rt-b")) << tableOf("vnet-b/app");
    EXPECT_TRUE(tableOf("vnet-s/hub").ends_with("/norvalis-rt-s")) << tableOf("vnet-s/hub");
    EXPECT_EQ(tableOf("vnet-a/db"), "");
    EXPECT_NE(readFile(folder("prod") + "/vnet-a.tf").find("switch_traffic          = true"), std::string::npos);

    const auto back = runSwitch({"--revert"});
    EXPECT_EQ(back.status, 0) << readFile(output() + "/log/kelvo.log");
    EXPECT_EQ(cloudView(), before);
    // The account folders as discovery left them; the association scripts' copies in tmp stay.
    testsupport::FileTree after = written();
    std::erase_if(after, [](const auto& entry) { return entry.first.ends_with("-associations.sh"); });
    EXPECT_TRUE(after == filesBefore);
}

// What scripts/demo-azure runs, on the same files: discovery, the copies made, the dry run, the
// switch and the revert, each without an error line, and the network back as it was.
TEST_F(ArmDiscovery, TheDemoNetworkGoesThereAndBack) {
    const fs::path demo = fs::path(KELVO_EXAMPLES_DIR) / "demo" / "azure";
    seedWorld(readFile(demo / "world.yaml"));
    const auto app = world_.app("kelvo-demo");
    fakes::FakeController& controller = switchController();
    controller.reset();
    scenario::scriptLogin(controller);
    controller.script("list_primary_and_ha_spoke_gateways",
                      {fakes::ControllerReply::json({{"return", true}, {"results", Dict::array()}})});
    env_.set("KELVO_AZURE_SECRET_KELVO_DEMO", app.secret)
        .set("NORVALIS_CA_BUNDLE", controller.caBundle())
        .set("norvalis_controller_user", "admin")
        .set("norvalis_controller_password", "secret-pw");
    writeFile(yaml(), scenario::fillMarks(readFile(demo / "kelvo-azure.yaml"), {{"@out@", output()},
                                                                                 {"@controller@", controller.address()},
                                                                                 {"@tenant@", app.tenant},
                                                                                 {"@client@", app.clientId}}));
    const std::string subscription = world_.id("subscription", "kelvo-demo");
    ASSERT_EQ(scenario::runArmDiscovery({yaml()}).status, 0) << readFile(output() + "/log/kelvo.log");
    const cloud::azure::ClientSecretCredential credential(app.tenant, app.clientId, app.secret);
    EXPECT_EQ(testsupport::azure_apply::applyRouteTableCopies(output() + "/" + subscription,
                                                              cloud::azure::NetworkManagementClient(credential, subscription)),
              (std::vector<std::string>{"norvalis-rt-app-0", "norvalis-rt-hub"}));
    const nlohmann::json before = cloudView();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--dry_run"}, {}, {"--revert"}}) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
        EXPECT_EQ(runSwitch(args).status, 0) << readFile(output() + "/log/kelvo.alert.log");
    }
    EXPECT_EQ(cloudView(), before);
}

}  // namespace
