// The whole road of a migration as an operator runs it, on the demo network
// (examples/demo/world.yaml and kelvo.yaml), every step a process of the installed commands
// against the local test cloud (kelvo-testcloud: moto and the controller model on loopback):
// discovery, the simulated terraform apply, switch traffic (dry run, switch with the NAT-gateway
// replacement, revert, switch again), clean-up (report only, then for real) and tfhelper around
// terraform destroy. After each step: the exit status, what the cloud and the controller hold,
// the account folder and the logs, against what the step must leave; and no secret anywhere.
//
// What moto does not serve stays out of this road and is covered in process by the scenario
// and unit tests: transit-gateway attachment propagations, Direct Connect virtual interfaces
// and quota requests.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/value.hpp"
#include "base/yaml.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "scenario/discovery_run.hpp"
#include "support/apply.hpp"
#include "support/env.hpp"
#include "support/filetree.hpp"
#include "support/installation.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/testcloud.hpp"
#include "support/world/controller_world.hpp"
#include "support/world/placeholders.hpp"
#include "support/world/world.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using base::Dict;
using testsupport::ProcessResult;
using testsupport::runProcess;
using scenario::readFile;
using scenario::writeFile;

const std::string kTools = KELVO_TEST_TOOLS_DIR;
const fs::path kDemo = fs::path(KELVO_EXAMPLES_DIR) / "demo";
const fs::path kGoldens = fs::path(KELVO_TEST_FIXTURES) / "migration";

}  // namespace
namespace {

// What a step can change, each part as the step's checks compare it.
struct Snapshot {
    Dict cloud;       // the region, NAT gateways by subnet and Elastic IP (a re-created one compares equal)
    Dict controller;  // the controller's gateways by name
    std::map<std::string, std::string> vpcFiles, folder;  // the account folder: VPC files; all but logs
};

class MigrationRoad : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& [name, value] : cloud.vars) env.set(name, value);
        const Dict spec = base::yaml::loadFile((kDemo / "world.yaml").string());
        world = testsupport::world::seed(spec);
        placeholders.emplace(world, std::map<std::string, std::string>{{"out", output()},
                                                                      {"controller", cloud.vars.at("KELVO_CONTROLLER")},
                                                                      {"natIpA", natIp("shop-nat-a")},
                                                                      {"natIpB", natIp("shop-nat-b")}});
        const std::string config = placeholders->fill(readFile(kDemo / "kelvo.yaml"));
        writeFile(yaml(), config);
        // The clean-up settings join the file before the clean-up, as an operator adds them.
        std::string cleanup = config;
        cleanup.replace(cleanup.find("\nconfig:\n"), 9, "\nconfig:\n  filter_tgw_attachment_subnet: true\n");
        const std::string resources = "  resources: [NAT, TGW_ATTACHMENT, INTERNAL_LB, PEERING]\n";
        writeFile(reportOnlyYaml(), cleanup + "cleanup:\n  report_only: true\n" + resources);
        writeFile(cleanupYaml(), cleanup + "cleanup:\n  report_only: false\n" + resources);
        kelvo::arm::Norvalis::resetForTest();
        cid = kelvo::arm::Norvalis::getCid(cloud.vars.at("KELVO_CONTROLLER"), cloud.vars.at("norvalis_controller_user"),
                                           cloud.vars.at("norvalis_controller_password"));
        testsupport::world::seedController(world, spec, api(), cid);
    }
    void TearDown() override { kelvo::arm::Norvalis::resetForTest(); }

    std::string api() const { return "https://" + cloud.vars.at("KELVO_CONTROLLER") + "/v1/api"; }
    std::string output() const { return dir.file("out"); }
    std::string yaml() const { return dir.file("kelvo.yaml"); }
    std::string reportOnlyYaml() const { return dir.file("kelvo-report-only.yaml"); }
    std::string cleanupYaml() const { return dir.file("kelvo-cleanup.yaml"); }
    fs::path account() const { return fs::path(output()) / world.account("demo").id; }
    std::string id(const std::string& kind, const std::string& name) const { return world.id("demo", kind, name); }

    // One step as the operator types it; every step's output joins the secret scan.
    ProcessResult run(const std::string& command, std::vector<std::string> args) {
        args.insert(args.begin(), command.starts_with("kelvo-") ? kTools + "/" + command
                                                                : testsupport::Installation::shared().command(command));
        ProcessResult result = runProcess(args);
        outputs.push_back(result.out + result.err);
        return result;
    }

    Dict gateways() const {
        Dict byName = Dict::object();
        for (const Dict& gw : kelvo::arm::Norvalis::listSpokeGateways(api(), cid))
            byName[gw["name"].get<std::string>()] = gw;
        return byName;
    }

    Dict cloudState() const {
        Dict region = testsupport::world::switchComparable(world, "demo", "us-east-1");
        std::map<std::string, std::string> natSubnet;
        Dict standing = Dict::array();
        for (const Dict& natgw : region["NatGateways"]) {
            natSubnet[natgw["NatGatewayId"].get<std::string>()] = natgw["SubnetId"].get<std::string>();
            if (natgw["State"] == "available" || natgw["State"] == "pending")
                standing.push_back({{"subnet", natgw["SubnetId"]},
                                    {"eip", natgw["NatGatewayAddresses"][0]["PublicIp"]}});
        }
        std::sort(standing.begin(), standing.end(), [](const Dict& a, const Dict& b) { return a.dump() < b.dump(); });
        region["NatGateways"] = standing;
        for (Dict& table : region["RouteTables"])
            for (Dict& route : table["Routes"])
                if (route.contains("NatGatewayId"))
                    route["NatGatewayId"] = "nat in " + natSubnet[route["NatGatewayId"].get<std::string>()];
        // moto keeps a deleted NAT gateway's interface: a re-created one takes a second address.
        for (Dict& subnet : region["Subnets"]) subnet.erase("AvailableIpAddressCount");
        // A re-created NAT gateway holds its address through a new interface.
        for (Dict& address : region["Addresses"])
            address = {{"PublicIp", address["PublicIp"]}, {"AllocationId", address["AllocationId"]},
                       {"associated", address.contains("AssociationId")}};
        return region;
    }

    Snapshot snapshot() const {
        Snapshot s{cloudState(), gateways(), {}, {}};
        for (const auto& [name, text] : testsupport::fileTree(account())) {
            if (name.ends_with(".res")) continue;  // resource logs grow with every run
            s.folder[name] = text;
            if (name.find('/') == std::string::npos && name.starts_with("aws-us-east-1-vpc-")) s.vpcFiles[name] = text;
        }
        return s;
    }

    // The public address of a NAT gateway of the world as it was seeded.
    std::string natIp(const std::string& name) const {
        const Dict found = world.client("demo", "ec2", "us-east-1")
                               .call("DescribeNatGateways", {{"NatGatewayIds", Dict::array({id("natGateway", name)})}});
        return found["NatGateways"][0]["NatGatewayAddresses"][0]["PublicIp"].get<std::string>();
    }

    void expectGolden(const std::string& golden, const std::string& text) const {
        const std::string normalized = placeholders->normalized(text);
        if (std::getenv("KELVO_UPDATE_GOLDENS")) writeFile(kGoldens / golden, normalized);
        EXPECT_EQ(normalized, readFile(kGoldens / golden)) << golden;
    }

    // Neither the controller password, nor a session id, nor the AWS secret key in any output of
    // any step or in any file the steps wrote (the logs among them).
    void expectNoSecret() const {
        const std::map<std::string, std::string> secrets = {
            {"controller password", cloud.vars.at("norvalis_controller_password")},
            {"session id", cid},
            {"AWS secret key", cloud.vars.at("AWS_SECRET_ACCESS_KEY")}};
        for (const auto& [what, secret] : secrets) {
            ASSERT_GE(secret.size(), 8u) << what;
            for (std::size_t i = 0; i < outputs.size(); ++i)
                EXPECT_EQ(outputs[i].find(secret), std::string::npos) << what << " in the output of step " << i + 1;
            for (const auto& [name, text] : testsupport::fileTree(output()))
                EXPECT_EQ(text.find(secret), std::string::npos) << what << " in " << name;
        }
    }

    testsupport::StartedCloud cloud{false};
    testsupport::ScopedEnv env;
    testsupport::TempDir dir;
    testsupport::world::World world;
    std::optional<testsupport::world::Placeholders> placeholders;
    std::string cid;
    std::vector<std::string> outputs;
};

using Lines = std::vector<std::string>;

// What a step must leave as it found it: the cloud, the controller and the whole account folder
// (logs aside), or only its VPC files.
enum class Files { All, VpcFiles };
void expectAsBefore(const char* step, const Snapshot& now, const Snapshot& before, Files files) {
    SCOPED_TRACE(step);
    EXPECT_EQ(now.cloud, before.cloud);
    EXPECT_EQ(now.controller, before.controller);
    if (files == Files::All) {
        EXPECT_EQ(now.folder, before.folder);
    } else {
        EXPECT_EQ(now.vpcFiles, before.vpcFiles);
    }
}

// The lines of a step's console output at ERROR: those with an error mark, and the peering
// deletions, which clean-up logs at that level by design.
Lines errorLines(const ProcessResult& step) {
    Lines found;
    std::istringstream in(step.out + step.err);
    for (std::string line; std::getline(in, line);)
        if (line.find("**Error**") != std::string::npos || line.starts_with("  Delete peering ")) found.push_back(line);
    return found;
}

std::size_t count(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

TEST_F(MigrationRoad, TheDemoNetworkFromDiscoveryToCleanUp) {
    const std::string shop = id("vpc", "shop");
    const std::string natA = natIp("shop-nat-a"), natB = natIp("shop-nat-b");

    // 1. Discovery: the account folder, and the spoke gateways that take the NAT gateways' places.
    const ProcessResult discovery = run("kelvo.discovery", {yaml()});
    ASSERT_EQ(discovery.status, 0) << discovery.err;
    const Dict record = Dict::parse(readFile(account() / "tmp" / "discovery.json"));
    const Dict& planned = record["hs_spoke_gw_infos"][shop];
    ASSERT_EQ(planned.size(), 2u) << record.dump(2);
    EXPECT_EQ(planned[0]["nat_id"], id("natGateway", "shop-nat-a"));
    EXPECT_EQ(planned[1]["nat_id"], id("natGateway", "shop-nat-b"));
    EXPECT_EQ(planned[1]["eip"], natB);
    EXPECT_EQ(planned[1]["nrvs_cidr"], "10.1.254.64/26");
    expectGolden("vpc-file.tf", readFile(account() / ("aws-us-east-1-" + shop + ".tf")));

    // 2. The simulated apply: the primary gateway only; the second one is the replacement's.
    const ProcessResult applied = run("kelvo-apply", {account().string()});
    ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
    EXPECT_NE(applied.out.find(" 2 spoke subnets, gateways shop-spoke\n"), std::string::npos) << applied.out;
    const Snapshot afterApply = snapshot();
    ASSERT_TRUE(afterApply.controller.contains("shop-spoke")) << afterApply.controller.dump(2);
    EXPECT_FALSE(afterApply.controller["shop-spoke"].contains("eip")) << "a NAT gateway's address";
    EXPECT_FALSE(afterApply.controller.contains("shop-spoke-1"));
    const auto plannedGateways = [&] {
        std::map<std::string, Dict> byAddress;
        for (const char* vpc : {"shop", "data"})
            byAddress.merge(testsupport::apply::plannedSpokeGateways(
                (account() / ("aws-us-east-1-" + id("vpc", vpc) + ".tf")).string()));
        return byAddress;
    };
    const auto appliedPlan = plannedGateways();

    // 3. A dry run changes nothing, not even a state file.
    const ProcessResult dry = run("kelvo.switch_traffic", {yaml(), "--dry_run", "--rm_static_route"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    const Snapshot afterDryRun = snapshot();
    expectAsBefore("dry run", afterDryRun, afterApply, Files::All);

    // 4. The switch: subnets on the copies, the static route gone, the second NAT gateway
    // replaced by shop-spoke-1 with its address.
    const ProcessResult switched = run("kelvo.switch_traffic", {yaml(), "--rm_static_route"});
    ASSERT_EQ(switched.status, 0) << switched.err;
    const Snapshot afterSwitch = snapshot();
    const Dict standing = afterSwitch.cloud["NatGateways"];
    EXPECT_EQ(standing.size(), 2u) << standing.dump();  // the first NAT gateway of each VPC
    EXPECT_NE(std::find(standing.begin(), standing.end(), Dict{{"subnet", id("subnet", "shop-public-a")}, {"eip", natA}}),
              standing.end())
        << standing.dump();
    ASSERT_TRUE(afterSwitch.controller.contains("shop-spoke-1")) << afterSwitch.controller.dump(2);
    EXPECT_EQ(afterSwitch.controller["shop-spoke-1"]["eip"], natB);
    // The switched VPC file plans the gateways the controller holds, with their addresses: the
    // apply's where it made them, shop-spoke-1 where its import record puts it.
    std::map<std::string, std::string> state;
    for (const auto& [address, gateway] : appliedPlan) state[address] = gateway["gw_name"];
    for (const auto& [address, name] : testsupport::apply::importsOfScript(
             (account() / "terraform-import-switch-traffic.sh").string())) {
        if (address.find(".norvalis_spoke_gateway.") == std::string::npos) continue;
        EXPECT_TRUE(state.emplace(address, name).second) << address << " is in the state already";
    }
    std::map<std::string, std::string> wanted;
    for (const auto& [address, gateway] : plannedGateways()) {
        const std::string name = gateway["gw_name"];
        wanted[address] = name;
        ASSERT_TRUE(afterSwitch.controller.contains(name)) << name;
        EXPECT_EQ(gateway["eip"], base::get(afterSwitch.controller[name], "eip", nullptr)) << name;
    }
    EXPECT_EQ(state, wanted) << "a gateway to create or destroy";
    EXPECT_NE(afterSwitch.cloud["RouteTables"], afterApply.cloud["RouteTables"]);
    EXPECT_NE(afterSwitch.cloud["TransitGatewayRouteTableContents"], afterApply.cloud["TransitGatewayRouteTableContents"]);
    EXPECT_EQ(count(switched.out + switched.err, "- Switch subnet(s) from "), 6u) << switched.out << switched.err;

    // 5. The revert gives back what the apply left, in the cloud, the controller and every VPC file.
    const ProcessResult reverted = run("kelvo.switch_traffic", {yaml(), "--revert"});
    ASSERT_EQ(reverted.status, 0) << reverted.err;
    const Snapshot afterRevert = snapshot();
    expectAsBefore("revert", afterRevert, afterApply, Files::VpcFiles);

    // 6. The switch again leaves what the first one left.
    const ProcessResult again = run("kelvo.switch_traffic", {yaml(), "--rm_static_route"});
    ASSERT_EQ(again.status, 0) << again.err;
    const Snapshot afterAgain = snapshot();
    expectAsBefore("switch again", afterAgain, afterSwitch, Files::VpcFiles);

    // 7. Clean-up in report-only mode names what it would delete and deletes nothing; the
    // peering, which each of its VPCs names, is an error line as in the real run.
    const ProcessResult report = run("kelvo.cleanup", {"--yaml_file", reportOnlyYaml()});
    EXPECT_EQ(report.status, 40) << report.err;
    const std::string peeringLine = "  Delete peering " + id("peering", "shop-to-data");
    EXPECT_EQ(errorLines(report), Lines({peeringLine, peeringLine}));
    const std::string resourceLog = readFile(account() / "tmp" / (shop + ".res"));
    for (const std::string& deleted : {"  deleted NAT: " + id("natGateway", "shop-nat-a"),
                                       "  deleted subnet: " + id("subnet", "shop-tgw-a")})
        EXPECT_NE(resourceLog.find(deleted), std::string::npos) << deleted << "\n" << resourceLog;
    const Snapshot afterReport = snapshot();
    expectAsBefore("report-only clean-up", afterReport, afterAgain, Files::All);

    // 8. Clean-up: what the migration left behind goes, revert.json with it. The peering's
    // deletion is an error line by design.
    const ProcessResult cleaned = run("kelvo.cleanup", {"--yaml_file", cleanupYaml()});
    EXPECT_EQ(cleaned.status, 40) << cleaned.err;
    const Lines cleanupErrors = errorLines(cleaned);
    EXPECT_NE(std::find(cleanupErrors.begin(), cleanupErrors.end(), peeringLine), cleanupErrors.end())
        << cleaned.out;
    const Snapshot afterCleanup = snapshot();
    EXPECT_EQ(afterCleanup.cloud["NatGateways"], Dict::array());
    EXPECT_EQ(afterCleanup.cloud["LoadBalancers"], Dict::array());
    EXPECT_FALSE(fs::exists(account() / "tmp" / "revert.json"));
    EXPECT_EQ(afterCleanup.controller, afterAgain.controller);

    // 9. tfhelper around terraform destroy: refused for the switched VPC, marked with --force,
    // given back with --restore.
    const ProcessResult refused = run("kelvo.tfhelper", {"--pre_destroy", yaml()});
    EXPECT_EQ(refused.status, 40) << refused.out << refused.err;
    EXPECT_EQ(snapshot().folder, afterCleanup.folder);
    const ProcessResult forced = run("kelvo.tfhelper", {"--pre_destroy", "--force", yaml()});
    EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
    const std::string vpcFile = "aws-us-east-1-" + shop + ".tf";
    EXPECT_FALSE(fs::exists(account() / vpcFile));
    EXPECT_TRUE(fs::exists(account() / (vpcFile + ".destroy")));
    const ProcessResult restored = run("kelvo.tfhelper", {"--restore", yaml()});
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    EXPECT_EQ(snapshot().folder, afterCleanup.folder);

    expectNoSecret();
}

}  // namespace
