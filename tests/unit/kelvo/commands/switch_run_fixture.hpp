// Shared by the switch-traffic run tests: a seeded world on moto behind the moto pass-through,
// the controller model, an account folder with the VPC's Terraform file, and EXT_STATE filled
// for one VPC of the world as the command body fills it; the run goes through the director as
// the command runs it (a revert with its take-up of what earlier runs left owed, and the mark
// settled after).
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log/log.hpp"
#include "base/yaml.hpp"
#include "cloud/aws/resources.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "fakes/controller/controller_model.hpp"
#include "kelvo/_switch_traffic.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/aws.hpp"
#include "kelvo/commands/CommandDirector.hpp"
#include "kelvo/commands/TrafficSwitchCmd.hpp"
#include "kelvo/commands/history.hpp"
#include "kelvo/res/Globals.hpp"
#include "kelvo/switchkit.hpp"
#include "kelvo/terraform.hpp"
#include "support/logcapture.hpp"
#include "support/moto/moto_pass_through.hpp"
#include "support/moto/moto_server.hpp"
#include "support/tempdir.hpp"
#include "support/world/world.hpp"

namespace kelvo::commands::testing {

using base::Dict;

// zoned: explicit, implicit (a2) and main associations, copied per zone, attached to the hub
// with static routes and a propagation. plain: copies without zones. other: a VPC of
// delete_tgw_route_to_vpcs, whose attachment carries a route to zoned's CIDR in rt2.
inline const char* kWorld = R"(
accounts:
  main:
    regions:
      us-east-1:
        vpcs:
          zoned:
            cidr: 10.1.0.0/16
            subnets:
              a1: {cidr: 10.1.1.0/24, az: us-east-1a}
              b1: {cidr: 10.1.2.0/24, az: us-east-1b}
              a2: {cidr: 10.1.3.0/24, az: us-east-1a}
              m1: {cidr: 10.1.4.0/24, az: us-east-1b}
              tgw-a: {cidr: 10.1.5.0/28, az: us-east-1a}
            routeTables:
              main: {main: true, subnets: [m1]}
              private: {subnets: [a1, b1, tgw-a]}
              main-copy: {copyOf: main}
              main-copy-a: {copyOf: main, az: us-east-1a}
              main-copy-b: {copyOf: main, az: us-east-1b}
              private-copy-a: {copyOf: private, az: us-east-1a}
              private-copy-b: {copyOf: private, az: us-east-1b}
          plain:
            cidr: 10.4.0.0/16
            subnets:
              p1: {cidr: 10.4.1.0/24, az: us-east-1a}
              pm: {cidr: 10.4.2.0/24, az: us-east-1b}
              tgw-p: {cidr: 10.4.5.0/28, az: us-east-1a}
            routeTables:
              pmain: {main: true, subnets: [pm]}
              pprivate: {subnets: [p1, tgw-p]}
              pmain-copy: {copyOf: pmain}
              pprivate-copy: {copyOf: pprivate}
          other:
            cidr: 10.2.0.0/16
            subnets: {c: {cidr: 10.2.1.0/24, az: us-east-1a}}
        transitGateways:
          hub:
            attachments:
              att1: {vpc: zoned, subnets: [tgw-a]}
              att2: {vpc: other, subnets: [c]}
              att4: {vpc: plain, subnets: [tgw-p]}
            routeTables:
              rt1:
                propagations: [att1, att4]
                routes:
                  - {destination: 10.1.0.0/16, attachment: att1}
                  - {destination: 10.11.0.0/16, attachment: att1}
                  - {destination: 10.4.0.0/16, attachment: att4}
                  - {destination: 10.2.0.0/16, attachment: att2}
              rt2:
                propagations: [att2]
                routes:
                  - {destination: 10.1.0.0/16, attachment: att2}
                  - {destination: 10.3.0.0/16, attachment: att2}
)";

inline const std::string kCid = "cid-SECRET-77";
inline const std::string kAccountId = testsupport::moto::kDefaultAccountId;
inline const std::string kRegion = "us-east-1";
inline constexpr int kDetail = 15;

// The gateways the controller knows, by VPC name: (spoke, transit).
inline const std::map<std::string, std::pair<std::string, std::string>> kGateways = {
    {"zoned", {"spoke-z", "transit-a"}}, {"plain", {"spoke-p", "transit-a"}}};

// A stage in the NAT-gateway replacement's place: the runs here stop at the breakpoint.
class NotReached : public StageCommand {
public:
    using Inputs = int;
    static inline const std::string CLASS_NAME = "NotReached";
    NotReached(int, StageContext&) {}
    static int getInputs(StageContext&) { return 0; }
    std::unique_ptr<Memento> switch_traffic() override { throw std::logic_error("past the breakpoint"); }
};

class SwitchRunTest : public testsupport::moto::MotoTest {
protected:
    static fakes::FakeController& controller() {
        static fakes::FakeController fake;
        return fake;
    }

    void SetUp() override {
        MotoTest::SetUp();
        resetAll();
        // The command's log set-up adds the director's level before any director is made.
        base::log::addLevelName(kDetail, "DETAIL");
        base::log::addLevelOperation("detail", kDetail);
        capture = std::make_unique<testsupport::LogCapture>("kelvo.commands.TrafficSwitchCmd");
        all = std::make_unique<testsupport::LogCapture>("kelvo");
        controller().reset();
        arm::Norvalis::setCaBundle(controller().caBundle());
        model = std::make_unique<fakes::ControllerModel>(controller());
        model->addSpoke({"spoke-z", "", "10.1.5.4", "10.1.5.5", "", Dict::array({"10.1.0.0/16", "10.11.0.0/16"})});
        model->addSpoke({"spoke-p", "", "10.4.5.4", "", "", Dict::array()});
        model->addDomain("prod");
        world = testsupport::world::seed(base::yaml::loadText(kWorld));
        ec2 = std::make_shared<cloud::aws::Client>(world.client("main", "ec2", kRegion));
        res::Globals::setupAccountPath(dir.file("111122223333"), std::nullopt);
        Terraform::setupAccountPath();
        for (const auto& [name, gateway] : kGateways) startVpcFile(name);
        storeDiscovery();
        backend->clear();
    }

    void TearDown() override {
        model.reset();
        capture.reset();
        all.reset();
        resetAll();
        MotoTest::TearDown();
    }

    static void resetAll() {
        Aws::resetForTest();
        SwitchTraffic::resetForTest();
        arm::Norvalis::resetForTest();
        Terraform::resetForTest();
        res::Globals::resetForTest();
        CommandDirector::resetForTest();
        MementoHistory::resetForTest();
        base::log::resetForTest();
    }

    std::string id(const std::string& kind, const std::string& name) const { return world.id("main", kind, name); }
    std::string vpcId(const std::string& name) const { return id("vpc", name); }
    std::string accountFolder() const { return Terraform::getAccountPath(); }
    std::string vpcFileName(const std::string& name) const {
        return "aws-" + kRegion + "-" + vpcId(name) + ".tf";
    }
    std::string vpcFilePath(const std::string& name) const { return accountFolder() + "/" + vpcFileName(name); }
    std::string revertFilePath() const { return Terraform::getTmpPath() + "/revert.json"; }

    // The VPC's Terraform file as discovery leaves it, with the switch flag given.
    void startVpcFile(const std::string& name, const std::string& flagLine = "  switch_traffic = false") {
        std::ofstream out(vpcFilePath(name));
        out << "module \"spoke_" << vpcId(name) << "\" {\n  source = \"../module_aws_brownfield_spoke_vpc\"\n"
            << flagLine << "\n}\n";
    }

    // What the zone switch needs of discovery: the main table's subnets and their kind.
    void storeDiscovery() {
        const auto record = [&](const std::string& subnet, const std::string& az, bool explicitAssociation) {
            return Dict{{"subnetId", id("subnet", subnet)}, {"az", az}, {"explicit_association", explicitAssociation}};
        };
        Terraform::storeDiscoveryInfo(
            {{"subnetResourceNames", {{vpcId("zoned"), Dict::object()}, {vpcId("plain"), Dict::object()}}},
             {"mainRtbSubnetAzRecords",
              {{vpcId("zoned"),
                Dict::array({record("m1", "us-east-1b", true), record("a2", "us-east-1a", false)})}}},
             {"hs_spoke_gw_infos", Dict::object()}});
    }

    // The VPC's option dictionary as the option readers leave it; overrides win.
    Dict vpcOptions(const std::string& name, const Dict& overrides = Dict::object()) const {
        Dict yaml = base::yaml::loadText(R"(
configure_gw_name: true
nrvs_cidr: 10.1.240.0/24
configure_staging_attachment: false
configure_transit_gw_egress: true
transit_gw_egress_name: egress-a
inspection: "true"
domain: prod
max_fzm_performance: null
customized_single_ip_snat: false
enable_spoke_egress: true
snat_policies: []
configure_spoke_advertisement: false
az_affinity: true
tgwDeleteRouteDelay: 5
import_resources: false
add_vpc_cidr: false
configure_spoke_gw_hs: false
expect_vpc_prefixes: [10.0.0.0/8]
allow_vpc_cidrs: [10.0.0.0/8]
cleanup_vpc_cidrs: null
)");
        yaml["vpc_id"] = vpcId(name);
        yaml["delete_tgw_route_to_vpcs"] = Dict::array({vpcId("other")});
        if (name == "plain") {
            yaml["az_affinity"] = false;
            yaml["nrvs_cidr"] = "10.4.240.0/24";
        }
        for (const auto& [key, value] : overrides.items()) yaml[key] = value;
        return yaml;
    }

    static Dict runOptions(bool revert, const Dict& overrides = Dict::object()) {
        Dict args = {{"revert", revert},         {"dry_run", false},          {"az_affinity", false},
                     {"rm_static_route", true},  {"rm_propagated_route", true}, {"by_stage", true}};
        for (const auto& [key, value] : overrides.items()) args[key] = value;
        return args;
    }

    // EXT_STATE for one VPC, as the command body fills it before it calls the director.
    void fillExtState(const std::string& name, const Dict& args, const Dict& vpcYaml) {
        ExtState& ext = CommandDirector::sharedEXT_STATE();
        ext.clear();
        const auto& [spoke, transit] = kGateways.at(name);
        ext.put("vpc", cloud::aws::resources::Ec2Resource(*ec2).vpc(vpcId(name)));
        ext.put("accounts_data", Dict::object());
        ext.put("CID", kCid);
        ext.put("args", args);
        ext.put("target_location", accountFolder());
        ext.put("regionObj", Dict{{"region", kRegion}});
        ext.put("revertInfo", Terraform::readRevertInfo());
        ext.put("vpcsInRegionObj", vpcsInRegion.is_null()
                                       ? Dict{{vpcId(name), {{"spoke_gw_name", spoke}, {"transit_gw_name", transit}}}}
                                       : vpcsInRegion);
        ext.put("ec2_client", ec2);
        ext.put("regionAlias", std::string("spoke_us_east_1"));
        ext.put("api_ep_url", controller().url("v1").substr(0, controller().url("v1").size() - 3));
        ext.put("spoke_gw_adv_cidr", advertised ? *advertised : controllerAdvertised());
        ext.put("account", Dict{{"account_id", kAccountId}});
        ext.put("tgwInRegion", Dict(id("transitGateway", "hub")));
        ext.put("managedTgw", managedTgw);
        ext.put("YAML", Dict{{"import_resources", false}});
        ext.put("vpcYaml", vpcYaml);
    }

    // Gateway name -> its advertised CIDRs, as the controller holds them now.
    Dict controllerAdvertised() const {
        Dict out = Dict::object();
        const Dict state = model->dump();
        for (const auto& [gwName, gw] : state["gateways"].items())
            if (gw["primary"].is_null()) out[gwName] = gw["include_cidr_list"];
        return out;
    }

    // The command body keeps one memento file per VPC.
    static std::string mementoFile(const std::string& name) { return "memento-" + name + ".json"; }

    // One director run of the switch-traffic stage, after the command's own look at the
    // account's record: what its take-up makes of it and the VPC's slots for a revert, and
    // whether it lets a forward run in.
    void run(const std::string& name, const Dict& args, const Dict& vpcYaml) {
        fillExtState(name, args, vpcYaml);
        CommandDirector director(mementoFile(name),
                                 {stageRecord<TrafficSwitchCmd>(1, true, false), stageRecord<NotReached>(0, false, false)});
        const _switch_traffic::VpcOnRecord onRecord{*CommandDirector::sharedEXT_STATE().get<Dict>("revertInfo"),
                                                    accountFolder(), kAccountId, kRegion, vpcId(name)};
        _switch_traffic::runVpc(director, onRecord, args);
    }
    void forward(const std::string& name, const Dict& args = runOptions(false)) {
        run(name, args, vpcOptions(name));
    }
    void revert(const std::string& name, const Dict& args = runOptions(true)) { run(name, args, vpcOptions(name)); }

    // What the world, the controller and the account's files hold.
    Dict cloudState() const { return testsupport::world::switchComparable(world, "main", kRegion); }
    Dict controllerState() const { return model->dump(); }
    static std::string contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Every file under the account folder, by relative path.
    std::map<std::string, std::string> folderFiles() const {
        std::map<std::string, std::string> out;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(accountFolder()))
            if (entry.is_regular_file())
                out[std::filesystem::relative(entry.path(), accountFolder()).string()] = contents(entry.path());
        return out;
    }

    std::vector<std::string> texts(int level = -1, bool everyLogger = false) const {
        std::vector<std::string> out;
        for (const auto& [l, text] : (everyLogger ? all : capture)->lines())
            if (level < 0 || l == level) out.push_back(text);
        return out;
    }
    // The controller actions sent since the last reset, in order.
    std::vector<std::string> actions() const {
        std::vector<std::string> out;
        for (const auto& r : controller().requests()) out.push_back(r.hasField("action") ? r.field("action") : "");
        return out;
    }
    static bool changesController(const std::string& action) {
        return !action.starts_with("list") && !action.starts_with("get");
    }

    testsupport::TempDir dir;
    std::shared_ptr<testsupport::moto::MotoPassThrough> backend =
        std::make_shared<testsupport::moto::MotoPassThrough>();
    fakes::aws::ScopedBackend scoped{backend};
    testsupport::world::World world;
    std::shared_ptr<cloud::aws::Client> ec2;
    std::unique_ptr<fakes::ControllerModel> model;
    base::clock::FakeClock clock;
    std::unique_ptr<testsupport::LogCapture> capture;  // the run's own lines
    std::unique_ptr<testsupport::LogCapture> all;      // every kelvo line
    // Inputs a test may set before a run; null (for advertised: none) takes the default.
    Dict vpcsInRegion;
    std::optional<Dict> advertised;
    Dict managedTgw = false;
};

}  // namespace kelvo::commands::testing
