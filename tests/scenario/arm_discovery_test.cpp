// kelvo.arm.discovery run in this process on the fake Azure: two subscriptions, three VNets (a
// route table two subnets share, replicated per spoke gateway; a subnet without a route table;
// a peering; DNS servers and tags) against the reviewed account folders, only reads sent, and
// the error lines and early stops of the start-up and the VNet walk.
#include "kelvo/arm/_discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cloud/azure/credentials.hpp"
#include "kelvo/arm/terraform.hpp"
#include "kelvo/testreset.hpp"
#include "scenario/command_run.hpp"
#include "scenario/discovery_run.hpp"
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

const char* const kWorld = R"(
tenants:
  contoso:
    apps:
      migrator: {subscriptions: [prod, shared]}
subscriptions:
  prod:
    id: 5f3c0a1e-0000-4000-8000-0000000000a1
    resourceGroups:
      rg-net:
        location: eastus
        routeTables:
          rt-shared:
            routes:
              to-fw: {prefix: 10.50.0.0/16, nextHop: VirtualAppliance, ip: 10.1.0.4}
              onprem: {prefix: 192.168.0.0/16, nextHop: VirtualNetworkGateway}
          rt-b:
            routes:
              local: {prefix: 10.2.0.0/16, nextHop: VnetLocal}
        vnets:
          vnet-a:
            addressSpace: [10.1.0.0/16]
            dnsServers: [10.1.0.4, 10.1.0.5]
            tags: {env: prod, owner: net-team}
            subnets:
              front: {prefix: 10.1.1.0/24, routeTable: rt-shared}
              back: {prefix: 10.1.2.0/24, routeTable: rt-shared}
              db: {prefix: 10.1.3.0/24}
              GatewaySubnet: {prefix: 10.1.255.0/27}
          vnet-b:
            addressSpace: [10.2.0.0/16]
            subnets:
              app: {prefix: 10.2.1.0/24, routeTable: rt-b}
  shared:
    id: 5f3c0a1e-0000-4000-8000-0000000000b2
    resourceGroups:
      rg-shared:
        location: westeurope
        routeTables:
          rt-s: {routes: {default: {prefix: 0.0.0.0/0, nextHop: Internet}}}
        vnets:
          vnet-s:
            addressSpace: [10.3.0.0/16]
            subnets:
              hub: {prefix: 10.3.1.0/24, routeTable: rt-s}
peerings:
  - {from: vnet-a, to: vnet-s, name: a-to-s, back: s-to-a}
)";

const std::string kSecretEnv = "KELVO_TEST_ARM_DISCOVERY_SECRET";

class ArmDiscovery : public testsupport::FakeAzureTest {
protected:
    // Also called again by the tables: each case starts from the same world and no files.
    void SetUp() override {
        fs::remove_all(output());
        seedWorld(kWorld);
        env_.set(kSecretEnv, world_.app("migrator").secret);
        doc_ = defaultYaml();
    }
    void TearDown() override { cloud::azure::resetTokenCacheForTest(); }

    // prod lists vnet-a (with its spoke gateway) and vnet-b, shared lists vnet-s; the tables
    // are replicated per spoke gateway.
    Dict defaultYaml() const {
        const auto app = world_.app("migrator");
        const Dict vnetA = {{"vnet_name", "vnet-a"},       {"resource_group", "rg-net"},
                            {"nrvs_cidr", "10.1.254.0/24"}, {"configure_gw_name", true},
                            {"spoke_gw_name", "spoke-a"},  {"spoke_gw_size", "Standard_B2ms"},
                            {"transit_gw_name", "transit-1"}, {"domain", "prod"}};
        Dict accounts = Dict::array();
        accounts.push_back({{"subscription_id", sub("prod")},
                            {"alias", "prod"},
                            {"vnets", Dict::array({vnetA, {{"vnet_name", "vnet-b"}}})}});
        accounts.push_back({{"subscription_id", sub("shared")}, {"vnets", Dict::array({{{"vnet_name", "vnet-s"}}})}});
        return {{"label", "AZURE"},
                {"norvalis", {{"controller_ip", "10.10.0.5"}}},
                {"terraform", {{"terraform_output", output()}}},
                {"config", {{"configure_shared_route_table_replication", 1}}},
                {"applications",
                 Dict::array({{{"apps", "norvalis"},
                               {"dir_id", app.tenant},
                               {"app_id", app.clientId},
                               {"secret_env", kSecretEnv}}})},
                {"account_info", accounts}};
    }

    scenario::CommandOutcome run(std::vector<std::string> args = {}) {
        writeFile(yaml(), doc_.dump());  // JSON is YAML
        args.insert(args.begin(), {"kelvo.arm.discovery", yaml()});
        return scenario::runInProcess(kelvo::arm::_discovery::main, args, [] { kelvo::resetAllForTest(); });
    }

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

    const std::string fixtures = std::string(KELVO_TEST_FIXTURES) + "/arm_discovery/golden";
    testsupport::FileTree golden = testsupport::fileTree(fixtures);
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

}  // namespace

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
        std::vector<std::string> args = {"kelvo.arm.discovery", yaml()};
        const auto outcome = scenario::runInProcess(kelvo::arm::_discovery::main, args, [] { kelvo::resetAllForTest(); });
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
