// kelvo.arm.discovery run in this process on the fake Azure: two subscriptions, three VNets (a
// route table two subnets share, replicated per spoke gateway; a subnet without a route table;
// a peering; DNS servers and tags) against the reviewed account folders, only reads sent, the
// error lines and early stops of the start-up and the VNet walk, and the folders driving
// kelvo.arm.switch_traffic forward and back; copies of a table two VNets share and of a long
// name, and the switch's refusal before its first change of a VNet it cannot record.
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
#include "kelvo/arm/routingtable.hpp"
#include "kelvo/arm/terraform.hpp"
#include "kelvo/testreset.hpp"
#include "scenario/arm_discovery_run.hpp"
#include "scenario/command_run.hpp"
#include "scenario/discovery_run.hpp"
#include "scenario/peering_run.hpp"
#include "support/apply.hpp"
#include "support/azure_apply.hpp"
#include "support/azure_fixture.hpp"
#include "support/filetree.hpp"
#include "support/hcl.hpp"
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

// A table whose name takes Azure's 80 characters.
const std::string kLongTable = "rt-" + std::string(77, 'l');

// One subscription: vnet-a and vnet-b share rt-shared, vnet-a's back uses the long table; a
// VNet whose name begins with a digit; a VNet in a resource group with a letter beyond ASCII.
// The <vnet>-default tables are the ones pre-stage leaves for switch traffic.
std::string namesWorld() {
    return R"(
tenants:
  contoso:
    apps:
      migrator: {subscriptions: [prod]}
subscriptions:
  prod:
    id: 5f3c0a1e-0000-4000-8000-0000000000a1
    resourceGroups:
      rg-net:
        location: eastus
        routeTables:
          rt-shared: {routes: {to-fw: {prefix: 10.50.0.0/16, nextHop: VirtualAppliance, ip: 10.1.0.4}}}
          )" + kLongTable + R"(: {routes: {onprem: {prefix: 192.168.0.0/16, nextHop: VirtualNetworkGateway}}}
          rt-d: {}
          vnet-a-default: {}
          vnet-b-default: {}
          1vnet-default: {}
        vnets:
          vnet-a:
            addressSpace: [10.1.0.0/16]
            subnets:
              front: {prefix: 10.1.1.0/24, routeTable: rt-shared}
              back: {prefix: 10.1.2.0/24, routeTable: )" + kLongTable + R"(}
          vnet-b:
            addressSpace: [10.2.0.0/16]
            subnets:
              app: {prefix: 10.2.1.0/24, routeTable: rt-shared}
          1vnet:
            addressSpace: [10.4.0.0/16]
            subnets:
              s1: {prefix: 10.4.1.0/24, routeTable: rt-d}
      "rg-réseau":
        location: eastus
        routeTables:
          rt-r: {}
          vnet-r-default: {}
        vnets:
          vnet-r:
            addressSpace: [10.3.0.0/16]
            subnets:
              s1: {prefix: 10.3.1.0/24, routeTable: rt-r}
)";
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
    // The controller the switch logs in to, with no spoke gateway yet, and the environment
    // that reaches it.
    fakes::FakeController& loggedInController() {
        fakes::FakeController& controller = switchController();
        controller.reset();
        scenario::scriptLogin(controller);
        controller.script("list_primary_and_ha_spoke_gateways",
                          {fakes::ControllerReply::json({{"return", true}, {"results", Dict::array()}})});
        env_.set("NORVALIS_CA_BUNDLE", controller.caBundle())
            .set("norvalis_controller_user", "admin")
            .set("norvalis_controller_password", "secret-pw");
        return controller;
    }
    // The names world with a migration file listing these VNets, their spoke gateways named and
    // not attached, and the controller the switch logs in to.
    void useNamesWorld(const std::vector<std::string>& vnetNames, int replication) {
        fs::remove_all(output());
        seedWorld(namesWorld());
        env_.set(kSecretEnv, world_.app("migrator").secret);
        const fakes::FakeController& controller = loggedInController();
        doc_ = base::yaml::loadText(scenario::armDiscoveryMigration(output(), world_.app("migrator")));
        doc_["norvalis"]["controller_ip"] = controller.address();
        doc_["switch_traffic"] = {{"manage_terraform_import", false}};
        doc_["config"]["configure_shared_route_table_replication"] = replication;
        doc_["account_info"].erase(1);
        Dict& entries = vnets(0);
        entries = Dict::array();
        for (const std::string& name : vnetNames)
            entries.push_back({{"vnet_name", name},
                               {"configure_gw_name", true},
                               {"spoke_gw_name", "spoke-" + name},
                               {"skip_transit_attachment", true}});
    }
    std::string tableOf(const std::string& subnet) const {
        const Dict doc = fake_->world().get(world_.id("subnet", subnet));
        return base::textForm(base::get(base::get(doc["properties"], "routeTable", Dict::object()), "id", ""));
    }
    std::string alerts() const { return readFile(output() + "/log/kelvo.alert.log"); }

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
    // Whether the log holds lines ending in wanted, one right after the other.
    bool logsInOrder(const Lines& wanted) const {
        const Lines lines = logged();
        for (std::size_t start = 0; start + wanted.size() <= lines.size(); ++start) {
            std::size_t i = 0;
            while (i < wanted.size() && lines[start + i].ends_with(" " + wanted[i])) ++i;
            if (i == wanted.size()) return true;
        }
        return false;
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
        Lines lines;    // one after the other in the log, or on standard output when there is no log
        Lines written;  // files of the run (relative to the output folder)
        Lines missing;
    };
    const std::string prod = sub("prod");
    const std::string shared = sub("shared");
    for (const Case& c : std::vector<Case>{
             {"a VNet the subscription lacks", [this] { vnets(0).push_back({{"vnet_name", "vnet-x"}}); },
              40, {"**Error** VNet vnet-x not found in subscription " + prod},
              {prod + "/vnet-a.tf", prod + "/vnet-b.tf", shared + "/vnet-s.tf", prod + "/tmp/discovery.json"},
              {prod + "/vnet-x.tf"}},
             {"a VNet of that name in another resource group",
              [this] { vnets(0)[1]["resource_group"] = "rg-other"; }, 40,
              {"**Error** VNet vnet-b not found in subscription " + prod},
              {prod + "/vnet-a.tf", shared + "/vnet-s.tf"}, {prod + "/vnet-b.tf", prod + "/vnet-b.auto.tfvars"}},
             {"a subnet group naming a subnet the VNet lacks",
              [this] {
                  vnets(0)[0]["configure_subnet_grouping"] = true;
                  vnets(0)[0]["subnet_grouping"] = Dict::array({{{"group_name", "g1"}, {"subnet_name", "nope"}}});
              },
              40, {"**Error** subnet group g1: subnet nope not found in VNet vnet-a"},
              {prod + "/vnet-b.tf", shared + "/vnet-s.tf"}, {prod + "/vnet-a.tf", prod + "/vnet-a.auto.tfvars"}},
             // The login's own refusal line says why; the last line is the failure's.
             {"a refused secret", [this] { env_.set(kSecretEnv, "not-the-secret"); }, 1,
              {"**Error** Failed to get Azure account credential for " + prod}, {}, {prod, shared}},
             // The variable is named, never a value.
             {"no secret in the environment", [this] { env_.unset(kSecretEnv); }, 1,
              {"**Error** Failed to get Azure account credential for " + prod,
               "  **Error** " + kSecretEnv + ", the client secret variable that secret_env names, is not set"},
              {}, {prod, shared}},
             {"an empty secret", [this] { env_.set(kSecretEnv, ""); }, 1,
              {"**Error** Failed to get Azure account credential for " + prod,
               "  **Error** " + kSecretEnv + ", the client secret variable that secret_env names, is empty"},
              {}, {prod, shared}},
             {"no YAML file", [this] { fs::remove(yaml()); }, 1,
              {"YAML File does not exist", "  there is no file " + yaml()}, {}, {"log", prod}},
             {"a file without label", [this] { doc_.erase("label"); }, 1,
              {"YAML file of kind (no label) given, this command takes a file with label AZURE"}, {},
              {"log", prod}},
         }) {
        SCOPED_TRACE(c.name);
        SetUp();
        writeFile(yaml(), doc_.dump());
        c.change();
        if (fs::exists(yaml())) writeFile(yaml(), doc_.dump());
        const auto outcome = scenario::runArmDiscovery({yaml()});
        EXPECT_EQ(outcome.status, c.status);
        if (fs::exists(output() + "/log")) {
            EXPECT_TRUE(logsInOrder(c.lines)) << c.lines.front();
        } else {
            std::string text;
            for (const std::string& line : c.lines) text += line + "\n";
            EXPECT_NE(outcome.out.find(text), std::string::npos) << outcome.out;
        }
        for (const std::string& file : c.written) EXPECT_TRUE(fs::exists(output() + "/" + file)) << file;
        for (const std::string& file : c.missing) EXPECT_FALSE(fs::exists(output() + "/" + file)) << file;
    }
}

TEST_F(ArmDiscovery, NoDataFolderStopsTheRunNamingThePlacesTried) {
    writeFile(yaml(), doc_.dump());
    const std::vector<fs::path> bases = {dir_.file("user"), dir_.file("prefix")};
    const auto outcome = scenario::runInProcess(kelvo::arm::_discovery::main, {"kelvo.arm.discovery", yaml()}, [&] {
        kelvo::resetAllForTest();
        kelvo::arm::Terraform::resetForTest(bases);
    });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(logsInOrder({"**Error** discovery stopped: Kelvo data directory could not be found.",
                             "  places tried: " + dir_.file("user/migration/kelvo") + ", " +
                                 dir_.file("prefix/migration/kelvo")}))
        << readFile(output() + "/log/kelvo.log");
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
    fakes::FakeController& controller = loggedInController();
    controller.script("edit_gateway_advertised_cidr", {fakes::ControllerReply::json({{"return", true}})});
    controller.script("attach_spoke_to_transit_gw", {fakes::ControllerReply::json({{"return", true}})});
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

// A table the subnets of two VNets share gets one copy, declared by the first VNet and used by
// both; a copy whose name would pass Azure's 80 characters is named within them. The folder is
// one Terraform applies, and the switch moves every subnet there and back.
TEST_F(ArmDiscovery, ASharedTableAndALongNameGetCopiesAzureTakesAndEverySubnetMoves) {
    const std::string sharedLine =
        "  **Alert** route table rt-shared is shared with VNet vnet-a: the subnets of vnet-b use its copy "
        "norvalis-rt-shared, declared in vnet-a.auto.tfvars";
    const std::string longCopy = kelvo::arm::fittedRouteTableName("norvalis-" + kLongTable);
    for (const int replication : {0, 1}) {
        SCOPED_TRACE(replication);
        useNamesWorld({"vnet-a", "vnet-b"}, replication);
        const auto discovered = run();
        ASSERT_EQ(discovered.status, 0) << alerts();
        EXPECT_NE(alerts().find(sharedLine), std::string::npos) << alerts();
        EXPECT_NE(alerts().find("  **Alert** route table " + kLongTable + " of VNet vnet-a: its copy norvalis-" +
                                kLongTable + " would have 89 characters, Azure takes 80; the copy is named " + longCopy),
                  std::string::npos)
            << alerts();
        EXPECT_NE(readFile(folder("prod") + "/vnet-a.auto.tfvars").find("norvalis-rt-shared"), std::string::npos);
        EXPECT_EQ(readFile(folder("prod") + "/vnet-b.auto.tfvars"), "route_tables_vnet-b = {\n}\n");

        const auto app = world_.app("migrator");
        const cloud::azure::ClientSecretCredential credential(app.tenant, app.clientId, app.secret);
        const cloud::azure::NetworkManagementClient network(credential, sub("prod"));
        EXPECT_EQ(testsupport::azure_apply::applyRouteTableCopies(folder("prod"), network),
                  (std::vector<std::string>{longCopy, "norvalis-rt-shared"}));
        const nlohmann::json before = cloudView();
        // As Terraform, the simulated apply does not create what exists already.
        EXPECT_THROW(testsupport::azure_apply::applyRouteTableCopies(folder("prod"), network),
                     testsupport::apply::ApplyError);
        EXPECT_EQ(cloudView(), before);

        const auto forward = runSwitch({});
        ASSERT_EQ(forward.status, 0) << alerts();
        for (const char* subnet : {"vnet-a/front", "vnet-b/app"})
            EXPECT_TRUE(tableOf(subnet).ends_with("/norvalis-rt-shared")) << subnet << " " << tableOf(subnet);
        EXPECT_TRUE(tableOf("vnet-a/back").ends_with("/" + longCopy)) << tableOf("vnet-a/back");
        // vnet-b's association names the copy where vnet-a's module declares it.
        EXPECT_NE(readFile(folder("prod") + "/vnet-b.tf")
                      .find("module.vnet-a.azurerm_route_table_norvalis_managed[\"norvalis-rt-shared\"].id"),
                  std::string::npos);
        for (const auto& entry : fs::directory_iterator(folder("prod"))) {
            const std::string file = entry.path().string();
            if (file.ends_with(".tf") || file.ends_with(".auto.tfvars")) {
                EXPECT_TRUE(testsupport::isValidHcl2File(file)) << file;
            }
        }
        testsupport::expectNoDanglingNames(folder("prod"), output() + "/module_arm_brownfield_spoke_vnet");

        ASSERT_EQ(runSwitch({"--revert"}).status, 0) << alerts();
        EXPECT_EQ(cloudView(), before);
    }
}

// A VNet whose records Terraform cannot take (its name begins with a digit) is refused before
// the run's first change, in a dry run too, and nothing of it changes; a resource group with
// a letter beyond ASCII is no obstacle.
TEST_F(ArmDiscovery, BeforeItsFirstChangeTheSwitchRefusesAVnetItCannotRecord) {
    useNamesWorld({"1vnet", "vnet-r"}, 1);
    ASSERT_EQ(run().status, 0) << alerts();
    EXPECT_NE(alerts().find("  **Alert** VNet 1vnet: its name is no Terraform name"), std::string::npos) << alerts();
    const auto app = world_.app("migrator");
    const cloud::azure::ClientSecretCredential credential(app.tenant, app.clientId, app.secret);
    testsupport::azure_apply::applyRouteTableCopies(folder("prod"),
                                                    cloud::azure::NetworkManagementClient(credential, sub("prod")));
    const nlohmann::json before = cloudView();
    const std::string refused = "**Error** 1vnet not switched: the Terraform record of subnet s1 is refused - rname is "
                                "not a Terraform name";
    fake_->clearRequests();
    EXPECT_EQ(runSwitch({"--dry_run"}).status, 40);
    EXPECT_NE(alerts().find(refused), std::string::npos) << alerts();
    EXPECT_TRUE(writes().empty()) << fmt::format("{}", fmt::join(writes(), "\n"));

    EXPECT_EQ(runSwitch({}).status, 40);
    for (const std::string& write : writes()) EXPECT_EQ(write.find("1vnet"), std::string::npos) << write;
    EXPECT_TRUE(tableOf("1vnet/s1").ends_with("/rt-d")) << tableOf("1vnet/s1");
    EXPECT_NE(readFile(folder("prod") + "/1vnet.tf").find("switch_traffic          = false"), std::string::npos);
    EXPECT_EQ(readFile(folder("prod") + "/tmp/revert.json").find("1vnet"), std::string::npos);
    EXPECT_TRUE(tableOf("vnet-r/s1").ends_with("/norvalis-rt-r")) << tableOf("vnet-r/s1");
    EXPECT_TRUE(testsupport::isValidHcl2File(folder("prod") + "/vnet-r.tf"));
    EXPECT_NE(readFile(folder("prod") + "/vnet-r.tf").find("resourceGroups/rg-r\u00e9seau/"), std::string::npos);

    EXPECT_EQ(runSwitch({"--revert"}).status, 0) << alerts();
    EXPECT_EQ(cloudView(), before);
}

// What scripts/demo-azure runs, on the same files: discovery, the copies made, the dry run, the
// switch and the revert, each without an error line, and the network back as it was.
TEST_F(ArmDiscovery, TheDemoNetworkGoesThereAndBack) {
    const fs::path demo = fs::path(KELVO_EXAMPLES_DIR) / "demo" / "azure";
    seedWorld(readFile(demo / "world.yaml"));
    const auto app = world_.app("kelvo-demo");
    const fakes::FakeController& controller = loggedInController();
    env_.set("KELVO_AZURE_SECRET_KELVO_DEMO", app.secret);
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
