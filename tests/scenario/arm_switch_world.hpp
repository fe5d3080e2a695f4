// The whole migration the Azure switch-traffic tests run over: two subscriptions, three VNets
// (one peered with the VPN-gateway VNet whose gateway it uses, the VPN-gateway VNet itself, one
// connected to a virtual hub of the other subscription and carrying subnet groups), locks on a
// VNet, its peer and the transit VNet; the account folders written by discovery's own road from
// the seeded world, the controller model with the spoke gateways staging left, and moto for the
// backup bucket. The forward run's files are held against reviewed golden copies
// (KELVO_UPDATE_GOLDEN=1 rewrites them).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.hpp"
#include "base/log/log.hpp"
#include "base/yaml.hpp"
#include "cloud/azure/credentials.hpp"
#include "fakes/controller/controller_model.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "kelvo/arm/terraform.hpp"
#include "kelvo/aws.hpp"
#include "kelvo/testreset.hpp"
#include "scenario/arm_switch_run.hpp"
#include "scenario/command_run.hpp"
#include "scenario/discovery_run.hpp"
#include "scenario/peering_run.hpp"
#include "support/azure_account.hpp"
#include "support/azure_fixture.hpp"
#include "support/moto/moto_server.hpp"
#include "support/tempdir.hpp"
#include "test_paths.hpp"

namespace scenario::arm_world {

namespace fs = std::filesystem;
using base::Dict;
using Lines = std::vector<std::string>;

// The copies norvalis-<table> stand for what the operator's Terraform apply made of the
// account folder's route tables (norvalis-rt-a with gateway-route propagation on, as the module
// makes it), the <vnet>-default tables for what pre-stage made. vnet-a and its peer vnet-v are
// locked against writes too.
inline const char* const kWorld = R"(
tenants:
  contoso:
    apps:
      migrator: {subscriptions: [prod, shared]}
subscriptions:
  prod:
    resourceGroups:
      rg-net:
        routeTables:
          rt-a:
            disableBgpRoutePropagation: true
            routes: {onprem: {prefix: 192.168.0.0/16, nextHop: VirtualAppliance, ip: 10.1.0.4}}
          norvalis-rt-a:
            routes: {onprem: {prefix: 192.168.0.0/16, nextHop: VirtualAppliance, ip: 10.1.0.4}}
            tags: {vnet: vnet-a, Org_RT: org_rt-a}
          rt-v: {}
          norvalis-rt-v: {tags: {vnet: vnet-v, Org_RT: org_rt-v}}
          vnet-a-default: {}
          vnet-v-default: {}
        vnets:
          vnet-a:
            addressSpace: [10.1.0.0/16]
            subnets:
              app: {prefix: 10.1.1.0/24, routeTable: rt-a}
              db: {prefix: 10.1.2.0/24, routeTable: rt-a}
            locks: {keep-a: {level: CanNotDelete, notes: vnet-a stays}, ro-a: {level: ReadOnly}}
          vnet-v:
            addressSpace: [10.2.0.0/16]
            subnets:
              web: {prefix: 10.2.1.0/24, routeTable: rt-v}
              GatewaySubnet: {prefix: 10.2.255.0/27}
            gateways: {gw-v: {type: Vpn}}
            locks: {keep-v: {level: CanNotDelete}, ro-v: {level: ReadOnly}}
        virtualWans:
          wan-1:
            hubs:
              hub-1: {addressPrefix: 10.100.0.0/24, connections: {conn-h: {vnet: vnet-h}}}
  shared:
    resourceGroups:
      rg-shared:
        routeTables:
          rt-h: {disableBgpRoutePropagation: true}
          norvalis-rt-h: {disableBgpRoutePropagation: true, tags: {vnet: vnet-h, Org_RT: org_rt-h}}
          vnet-h-default: {}
        vnets:
          vnet-h:
            addressSpace: [10.3.0.0/16]
            subnets:
              app-h: {prefix: 10.3.1.0/24, routeTable: rt-h}
              db-h: {prefix: 10.3.2.0/24, routeTable: rt-h}
          vnet-transit:
            addressSpace: [10.10.0.0/16]
            locks: {keep-t: {level: CanNotDelete}}
peerings:
  - {from: vnet-a, to: vnet-v, name: a-to-v, back: v-to-a, allowGatewayTransit: true, useRemoteGateways: true}
)";

inline const char* const kBucket = "kelvo-arm-world";
inline const fs::path kGolden = fs::path(KELVO_TEST_FIXTURES) / "arm_switch_traffic" / "world";

inline fakes::FakeController& controller() {
    static fakes::FakeController fake;
    return fake;
}

class ArmSwitchWorld : public testsupport::FakeAzureTest {
protected:
    // Also called again by the tables: each case starts from the same world and folders.
    void SetUp() override {
        fs::remove_all(output());
        seedWorld(worldText());
        env_.set("KELVO_TEST_WORLD_SECRET", world_.app("migrator").secret);
        env_.set("NORVALIS_CA_BUNDLE", controller().caBundle())
            .set("norvalis_controller_user", "admin")
            .set("norvalis_controller_password", "secret-pw");
        testsupport::moto::pointAwsAt(testsupport::moto::MotoServer::shared(), env_);
        startController();
        writeYaml();
        for (const std::string& subscription : switchedSubscriptions()) buildAccountFolder(subscription);
        testsupport::moto::MotoServer::shared().reset();
        ASSERT_TRUE(kelvo::Aws::createBucketIfneeded(base::yaml::loadFile(yaml())));
    }
    void TearDown() override {
        model_.reset();
        cloud::azure::resetTokenCacheForTest();
    }

    // What another world of these tests changes: the seeded world, the subscriptions its YAML
    // lists (account_info), and the spoke gateways staging left for their VNets.
    virtual const char* worldText() const { return kWorld; }
    virtual std::vector<std::string> switchedSubscriptions() const { return {"prod", "shared"}; }
    virtual Dict accounts() const {
        Dict vnetA = vnetEntry("vnet-a", "rg-net", "10.1.250.0/24");
        vnetA["domain"] = "prod-domain";
        vnetA["enable_spoke_egress"] = true;
        Dict vnetH = vnetEntry("vnet-h", "rg-shared", "10.3.250.0/24");
        vnetH["configure_subnet_grouping"] = true;
        vnetH["subnet_grouping"] = Dict::array({{{"group_name", "g-app"}, {"subnet_name", "app-h"}}});
        vnetH["subnet_grouping_inspected"] = Dict::array({"g-app"});
        const Dict hub = {{"subscription_id", sub("prod")}, {"resource_group", "rg-net"}, {"vhub", "hub-1"}};
        Dict accounts = Dict::array();
        accounts.push_back({{"subscription_id", sub("prod")},
                            {"alias", "prod"},
                            {"vnets", Dict::array({vnetA, vnetEntry("vnet-v", "rg-net", "10.2.250.0/24")})}});
        accounts.push_back({{"subscription_id", sub("shared")}, {"alias", "shared"}, {"vwan", hub}, {"vnets", Dict::array({vnetH})}});
        return accounts;
    }
    virtual void addSpokes() const {
        model_->addSpoke({"spoke-vnet-a", "vnet-a:rg-net", "10.1.250.4", "", "", Dict::array({"172.16.0.0/16"})});
        model_->addSpoke({"spoke-vnet-v", "vnet-v:rg-net", "10.2.250.4", "", ""});
        model_->addSpoke({"spoke-vnet-h", "vnet-h:rg-shared", "10.3.250.4", "", ""});
    }
    // A VNet with its own gateway names and lock switch.
    static Dict vnetEntry(const std::string& name, const std::string& group, const std::string& nrvs) {
        return Dict{{"vnet_name", name},       {"resource_group", group},          {"nrvs_cidr", nrvs},
                    {"configure_gw_name", true}, {"spoke_gw_name", "spoke-" + name}, {"transit_gw_name", "transit-1"},
                    {"delete_vnet_lock", true}};
    }

    // The spoke gateways as staging left them, not attached; the transit gateway's place and
    // account, and its peer's routes, as the controller reports them.
    void startController() {
        model_.reset();
        controller().reset();
        model_ = std::make_unique<fakes::ControllerModel>(controller());
        addSpokes();
        model_->addDomain("prod-domain");
        scriptController();
    }
    // What the model does not answer: the login, the transit lookups and the peer's routes.
    void scriptController() const {
        scenario::scriptLogin(controller());
        const Dict transit = {{"gw_name", "transit-1"}, {"account_name", "shared-acct"}, {"vpc_id", "vnet-transit:rg-shared"}};
        controller().script("list_vpcs_summary",
                            {fakes::ControllerReply::json({{"return", true}, {"results", Dict::array({transit})}})});
        const Dict account = {{"account_name", "shared-acct"},
                              {"arm_ad_client_id", world_.app("migrator").clientId},
                              {"arm_ad_tenant_id", world_.app("migrator").tenant},
                              {"arm_subscription_id", sub("shared")}};
        controller().script("list_accounts", {fakes::ControllerReply::json(
                                                  {{"return", true}, {"results", {{"account_list", Dict::array({account})}}}})});
        peerReceives(true);
    }
    // Whether the peer transit gateway's route table shows each CIDR asked for.
    static void peerReceives(bool received) {
        const Dict routes = received ? Dict::array({{{"destination", "asked"}}}) : Dict::array();
        controller().script("get_transit_or_spoke_gateway_details",
                            {fakes::ControllerReply::json(
                                {{"return", true},
                                 {"results", {{"gateway_route_table", Dict::array({{{"route_table", routes}}})}}}})});
    }

    // vnet-a in a domain and with egress through its spoke gateway, vnet-h with one inspected
    // subnet group (accounts()).
    void writeYaml() const {
        const auto app = world_.app("migrator");
        Dict doc = scenario::armSwitchFile(controller().address(), output(), kBucket, app, "KELVO_TEST_WORLD_SECRET",
                                           accounts());
        doc["config"] = {{"allow_vnet_cidrs", Dict::array({"10.0.0.0/8"})},
                         {"manage_propagate_gateway_routes", true},
                         {"transit_peering", {{"transit-1", "transit-2"}}}};
        doc["switch_traffic"] = {{"delete_peering", "yes"}, {"manage_terraform_import", false}, {"delete_vnet_lock", true}};
        writeFile(yaml(), doc.dump());  // JSON is YAML
    }

    // The account folder discovery leaves for the subscription, written by the Terraform writer.
    void buildAccountFolder(const std::string& subscription) const {
        kelvo::resetAllForTest();
        kelvo::arm::Terraform::resetForTest(std::vector<fs::path>{KELVO_SOURCE_DATA_DIR});
        base::log::addLevelOperation("detail", 15);
        const Dict options = {{"terraform_output", output()},
                              {"module_name", "module_arm_brownfield_spoke_vnet"},
                              {"isMainTfRequired", true},
                              {"tf_cloud", nullptr},
                              {"alias", subscription},
                              {"controller_ip", controller().address()},
                              {"account_name", subscription + "-azure"},
                              {"subscription_id", sub(subscription)},
                              {"azurerm_provider", "~> 3.90"}};
        testsupport::azure_account::writeAccountFolder(fake_->world(), sub(subscription), options);
        kelvo::resetAllForTest();
    }

    scenario::CommandOutcome run(std::vector<std::string> args) const { return scenario::runArmSwitchTraffic(yaml(), args); }
    static std::string printed(const scenario::CommandOutcome& outcome) {
        return fmt::format("{}", fmt::join(outcome.console, "\n"));
    }

    std::string output() const { return dir_.file("out"); }
    std::string yaml() const { return dir_.file("switch.yaml"); }
    std::string folder(const std::string& subscription) const { return output() + "/" + sub(subscription); }
    std::string record(const std::string& subscription) const { return folder(subscription) + "/tmp/revert.json"; }

    // Paths, ports and run-time stamps as names, so the golden copies read the same every run.
    std::string normalized(std::string text) const {
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {output(), "<out>"},
                 {dir_.path(), "<dir>"},
                 {fake_->url(), "<arm>"},
                 {controller().address(), "<controller>"},
                 {sub("prod"), "<prod>"},
                 {sub("shared"), "<shared>"},
                 {world_.app("migrator").clientId, "<app>"},
                 {world_.app("migrator").tenant, "<tenant>"}})
            for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})");
        // The upload's file lines come in the order the file system lists the folder.
        static const std::regex uploaded(R"(@time@   <out>/\S+ to kelvo/\S+\n)");
        return std::regex_replace(std::regex_replace(text, stamp, "@time@"), uploaded, "");
    }
    void expectGolden(const std::string& name, const std::string& actualText) const {
        const std::string actual = normalized(actualText);
        if (std::getenv("KELVO_UPDATE_GOLDEN") != nullptr) writeFile(kGolden / name, actual);
        EXPECT_EQ(actual, readFile(kGolden / name)) << name;
    }

    // The account folders without the logs and the temporary folders: what a revert gives back.
    std::map<std::string, std::string> accountFiles() const { return accountFiles(output()); }
    static std::map<std::string, std::string> accountFiles(const std::string& root) {
        auto files = scenario::fileTree(root);
        std::erase_if(files, [](const auto& file) {
            return file.first.starts_with("log/") || file.first.find("/tmp/") != std::string::npos;
        });
        return files;
    }
    // The fake's configuration with member order left out: a re-created resource may list
    // its members in another order.
    nlohmann::json cloudView() const { return nlohmann::json::parse(fake_->world().configuration().dump()); }
    // The resources of a configuration view whose id holds that text.
    static nlohmann::json resourcesWith(const nlohmann::json& view, const std::string& text) {
        nlohmann::json found = nlohmann::json::object();
        for (const auto& resource : view["resources"]) {
            const std::string id = resource["id"];
            if (id.find(text) != std::string::npos) found[id] = resource;
        }
        return found;
    }

    bool logs(const std::string& line) const {
        return scenario::holdsLine(scenario::logLines(output() + "/log/kelvo.log"), line);
    }
    static std::size_t controllerCalls(const std::string& action) { return scenario::actionCount(controller(), action); }
    static bool inBucket(const std::string& key) { return scenario::inBackup(kBucket, key); }

    testsupport::TempDir dir_;
    base::clock::FakeClock clock_;
    std::unique_ptr<fakes::ControllerModel> model_;
};


}  // namespace scenario::arm_world
