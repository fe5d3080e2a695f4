// The installed kelvo.cleanup as a process at the end of the clean-up scenario's road (discovery,
// the simulated apply and a switch, in this process) gives what the same run in this process
// gives: exit status, console, logs and what is left in the cloud. The world holds no VPN
// gateway: a process cannot reach the scripted Direct Connect, and the wait for virtual
// interfaces would run its tries for real. A run killed after a change carried out. And the
// README's clean-up road on the demo network, on the test cloud.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/yaml.hpp"
#include "cloud/aws/client.hpp"
#include "fakes/controller/controller_model.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "scenario/cleanup_run.hpp"
#include "scenario/discovery_run.hpp"
#include "support/env.hpp"
#include "support/filetree.hpp"
#include "support/installation.hpp"
#include "support/moto/holding_proxy.hpp"
#include "support/moto/moto_server.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/testcloud.hpp"
#include "support/world/placeholders.hpp"
#include "support/world/world.hpp"

namespace {

namespace fs = std::filesystem;
using base::Dict;
using Lines = std::vector<std::string>;
using testsupport::kApplyTool;
using testsupport::kDemoConfig;
using testsupport::kDemoWorld;
using testsupport::kWorldTool;

const fs::path kFixtures = fs::path(KELVO_TEST_FIXTURES) / "cleanup";

struct Outcome {
    int status;
    std::string console, log, alerts;
    Dict cloud, controller;
};

class CleanupProcess : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        MotoTest::SetUp();
        scenario::useCleanupController(env);
    }
    void TearDown() override {
        model.reset();
        MotoTest::TearDown();
    }

    // A fresh world and controller and the road up to the clean-up below dir: the names of what
    // the apply made, for placeholders.
    std::map<std::string, std::string> travel(const testsupport::TempDir& dir) {
        moto().reset();
        // Both runs list a VPC's tables in one order: the ids are the same.
        moto().seedIds(37);
        Dict spec = base::yaml::loadText(scenario::readFile(kFixtures / "world.yaml"));
        Dict& region = spec["accounts"]["main"]["regions"]["us-east-1"];
        for (const char* kind : {"vpnGateways", "customerGateways", "vpnConnections"}) region.erase(kind);
        world = testsupport::world::seed(spec);
        const std::string output = dir.file("out");
        const std::map<std::string, std::string> vars = {{"out", output},
                                                         {"dir", dir.path()},
                                                         {"main_account", world.account("main").id},
                                                         {"controller", scenario::cleanupController().address()}};
        model.reset();
        scenario::cleanupController().reset();
        scenario::scriptLogin(scenario::cleanupController());
        model = std::make_unique<fakes::ControllerModel>(scenario::cleanupController());
        for (const char* transit : {"transit-1", "transit-2"})
            model->addSpoke({transit, "vpc-0transit0000000", "10.100.0.4", "", "", Dict::array()});
        model->addTgwAttachment(world.id("second", "vpc", "remote"), "nrv-tgw");
        std::string text = scenario::readFile(kFixtures / "migration.yaml");
        text.replace(text.find("@report_only@"), 13, "false");
        scenario::writeFile(dir.file("cleanup.yaml"), testsupport::world::Placeholders(world, vars).fill(text));
        const auto created = scenario::migrateForCleanup(dir.file("cleanup.yaml"), output,
                                                         {world.account("main").id, scenario::kSecondAccount});
        fs::remove_all(output + "/log");
        auto names = vars;
        names.merge(scenario::createdNames(created, testsupport::world::Placeholders(world, vars)));
        return names;
    }

    // A fresh road, the run in this process or as the installed command, and what it gave with
    // this seeding's ids and folder replaced by placeholders.
    Outcome run(bool asProcess) {
        testsupport::TempDir dir;
        const std::string output = dir.file("out");
        const auto names = travel(dir);
        const testsupport::world::Placeholders placeholders(world, names);

        Outcome result;
        const std::vector<std::string> args = {"--yaml_file", dir.file("cleanup.yaml")};
        if (asProcess) {
            std::vector<std::string> argv{testsupport::Installation::shared().command("kelvo.cleanup")};
            argv.insert(argv.end(), args.begin(), args.end());
            const auto outcome = testsupport::runProcess(argv, dir.path());
            result.status = outcome.status;
            result.console = outcome.err;
        } else {
            const auto outcome = scenario::runCleanup(args);
            result.status = outcome.status;
            for (const std::string& line : outcome.console) result.console += line + "\n";
        }
        static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})");
        const auto normalized = [&](const std::string& t) {
            return std::regex_replace(placeholders.normalized(t), stamp, "@time@");
        };
        result.console = normalized(result.console);
        result.log = normalized(scenario::readFile(output + "/log/kelvo.log"));
        result.alerts = normalized(scenario::readFile(output + "/log/kelvo.alert.log"));
        const Dict dump = testsupport::world::dump(world);
        for (const auto& [account, regions] : dump.items())
            for (const char* list : {"RouteTables", "Subnets", "NatGateways", "LoadBalancers", "TargetGroups",
                                     "TransitGatewayVpcAttachments", "VpcPeeringConnections"})
                result.cloud[account][list] = scenario::liveNames(regions["us-east-1"][list]);
        result.controller = model->dump();
        result.controller["tgw_attachments"] = Dict(result.controller["tgw_attachments"].size());
        return result;
    }

    testsupport::world::World world;
    std::unique_ptr<fakes::ControllerModel> model;
    testsupport::ScopedEnv env;
};

TEST_F(CleanupProcess, TheInstalledCommandDoesWhatTheInProcessRunDoes) {
    const Outcome inProcess = run(false);
    const Outcome process = run(true);
    EXPECT_EQ(inProcess.status, 40) << inProcess.console;
    EXPECT_EQ(process.status, inProcess.status) << process.console;
    EXPECT_EQ(process.console, inProcess.console);
    EXPECT_EQ(process.log, inProcess.log);
    EXPECT_EQ(process.alerts, inProcess.alerts);
    EXPECT_EQ(process.cloud, inProcess.cloud);
    EXPECT_EQ(process.controller, inProcess.controller);
    // The run did its work: the origin table and the load balancer are gone.
    EXPECT_EQ(process.cloud["main"]["LoadBalancers"], Dict::array());
    EXPECT_EQ(std::count(process.cloud["main"]["RouteTables"].begin(),
                         process.cloud["main"]["RouteTables"].end(), "private"),
              0);
}

// Killed while AWS's answer to the attachment's deletion is on its way back: the attachment is
// gone and AWS no longer names its subnets, but they are on disk, and the next run deletes them.
TEST_F(CleanupProcess, KilledAfterTheAttachmentWentTheNextRunDeletesItsSubnets) {
    testsupport::TempDir dir;
    travel(dir);
    const std::string subnet = world.id("main", "subnet", "tgw-a");
    const auto subnetLeft = [&] {
        const Dict reply = world.client("main", "ec2", "us-east-1")
                               .call("DescribeSubnets", {{"Filters", {{{"Name", "subnet-id"}, {"Values", {subnet}}}}}});
        return !reply["Subnets"].empty();
    };
    {
        testsupport::moto::HoldingProxy proxy(
            moto().endpoint(),
            [](const std::string& operation, int) { return operation == "DeleteTransitGatewayVpcAttachment"; },
            testsupport::moto::HoldingProxy::Hold::Answer);
        testsupport::ScopedEnv throughProxy;
        throughProxy.set("AWS_ENDPOINT_URL", proxy.url());
        testsupport::Process process(
            {testsupport::Installation::shared().command("kelvo.cleanup"), "--yaml_file", dir.file("cleanup.yaml")},
            dir.path());
        ASSERT_EQ(proxy.waitUntilHolding(std::chrono::seconds(60)), "DeleteTransitGatewayVpcAttachment")
            << process.err();
        process.signal(SIGKILL);
        EXPECT_EQ(process.wait(), 128 + SIGKILL);
    }
    ASSERT_TRUE(subnetLeft());
    scenario::cleanupController().reset();
    scenario::scriptLogin(scenario::cleanupController());
    const auto rerun = scenario::runCleanup({"--yaml_file", dir.file("cleanup.yaml")});
    // The one error line: the peering's.
    EXPECT_EQ(rerun.status, 40) << fmt::format("{}", fmt::join(rerun.console, "\n"));
    EXPECT_FALSE(subnetLeft());
    EXPECT_FALSE(fs::exists(dir.file("out/" + world.account("main").id + "/tmp/attachment-subnets-" +
                                      world.id("main", "vpc", "app") + ".json")));
}

// What the report-only run must leave as it was: the resources the clean-up deletes, by id.
Dict demoCloud() {
    cloud::aws::Client ec2("ec2", "us-east-1");
    const auto list = [&](const std::string& operation, const std::string& key) {
        return base::at(ec2.call(operation), key);
    };
    Dict state = Dict::object();
    for (const Dict& table : list("DescribeRouteTables", "RouteTables")) {
        Lines subnets;
        for (const Dict& association : base::at(table, "Associations"))
            subnets.push_back(base::textForm(base::get(association, "SubnetId", "main")));
        std::sort(subnets.begin(), subnets.end());
        state["route tables"][base::textForm(base::at(table, "RouteTableId"))] = {
            {"routes", base::at(table, "Routes")}, {"subnets", subnets}};
    }
    const auto keep = [&](const std::string& operation, const std::string& key, const std::string& idKey,
                          const std::string& field) {
        state[key] = Dict::object();
        for (const Dict& item : list(operation, key))
            state[key][base::textForm(base::at(item, idKey))] = base::at(item, field);
    };
    keep("DescribeSubnets", "Subnets", "SubnetId", "VpcId");
    keep("DescribeNatGateways", "NatGateways", "NatGatewayId", "State");
    keep("DescribeTransitGatewayVpcAttachments", "TransitGatewayVpcAttachments", "TransitGatewayAttachmentId",
         "State");
    keep("DescribeVpcPeeringConnections", "VpcPeeringConnections", "VpcPeeringConnectionId", "Status");
    keep("DescribeVpcs", "Vpcs", "VpcId", "CidrBlockAssociationSet");
    return state;
}

// The README's clean-up road on the demo network, each command as a process against the test
// cloud: after discovery, the simulated apply and a switch, the clean-up section the README shows
// is added with report_only true. The run names in each VPC's resource log what a real run
// would delete, and nothing changes: cloud, controller, bucket and account folder. The real run
// after it deletes just that, and a rerun finds nothing left to do.
TEST(CleanupOnTheTestCloud, AReportOnlyRunOfTheDemoNetworkNamesWhatWouldGoAndChangesNothing) {
    testsupport::StartedCloud cloud(false);
    testsupport::ScopedEnv env;
    for (const auto& [name, value] : cloud.vars) env.set(name, value);
    kelvo::arm::Norvalis::resetForTest();
    const std::string api = "https://" + cloud.vars["KELVO_CONTROLLER"] + "/v1/api";
    const std::string cid = kelvo::arm::Norvalis::getCid(
        cloud.vars["KELVO_CONTROLLER"], cloud.vars["norvalis_controller_user"], cloud.vars["norvalis_controller_password"]);
    // The transit gateway the demo's VPCs name, which the test cloud's controller lacks; in a VPC
    // of its own, so the peering between shop and data is none of the transit's.
    ASSERT_FALSE(kelvo::arm::Norvalis::refusalOf(kelvo::arm::Norvalis::norvalis_post(
        api, {{"action", "create_spoke_gw"},
              {"CID", cid},
              {"gw_name", "demo-transit"},
              {"vpc_id", "vpc-0transit0000000"},
              {"public_subnet", "10.100.0.0/24"}})));
    const std::string config = cloud.dir.file("kelvo.yaml"), output = cloud.dir.file("out");
    const auto seeded =
        testsupport::runProcess({kWorldTool, kDemoWorld, "--ids", cloud.dir.file("ids.json"), "--config", kDemoConfig,
                                 config, "--set", "out=" + output, "--set", "controller=" + cloud.vars["KELVO_CONTROLLER"]});
    ASSERT_EQ(seeded.status, 0) << seeded.err;
    const Dict ids = base::at(Dict::parse(scenario::readFile(cloud.dir.file("ids.json"))), "demo");
    const auto id = [&](const std::string& kind, const std::string& name) {
        return base::textForm(base::at(base::at(ids, kind), name));
    };
    // The world gives shop no main table of its own: the one AWS made goes once its copy took over.
    const Dict shopMain = base::at(
        cloud::aws::Client("ec2", "us-east-1")
            .call("DescribeRouteTables",
                  {{"Filters", Dict::array({{{"Name", "vpc-id"}, {"Values", Dict::array({id("vpc", "shop")})}},
                                            {{"Name", "association.main"}, {"Values", Dict::array({"true"})}}})}}),
        "RouteTables");
    ASSERT_EQ(shopMain.size(), 1u);
    const auto command = [](const std::string& name) { return testsupport::Installation::shared().command(name); };
    const auto discovery = testsupport::runProcess({command("kelvo.discovery"), config});
    ASSERT_EQ(discovery.status, 0) << discovery.err;
    const std::string folder = output + "/" + testsupport::moto::kDefaultAccountId;
    const auto applied = testsupport::runProcess({kApplyTool, folder});
    ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
    const auto switched = testsupport::runProcess({command("kelvo.switch_traffic"), config});
    ASSERT_EQ(switched.status, 0) << switched.err;

    std::string text = scenario::readFile(config);
    text.replace(text.find("\nconfig:\n"), 9, "\nconfig:\n  filter_tgw_attachment_subnet: true\n");
    text += "cleanup:\n  report_only: true\n  vpc_cidrs: [100.64.0.0/16]\n"
            "  resources: [INTERNAL_LB, NAT, TGW_ATTACHMENT, VGW, PEERING]\n";
    scenario::writeFile(config, text);
    const Dict before = demoCloud();
    const auto advertised = [&] { return kelvo::arm::Norvalis::get_spoke_gw_adv_cidr(api, cid); };
    const Dict controllerBefore = advertised();
    const auto bucket = [] {
        return base::get(
            cloud::aws::Client("s3", "us-east-1").call("ListObjectsV2", {{"Bucket", "kelvo-demo-backup"}}),
            "Contents", Dict::array());
    };
    const Dict bucketBefore = bucket();
    auto filesBefore = testsupport::fileTree(folder);

    const auto cleanup = testsupport::runProcess({command("kelvo.cleanup"), "--yaml_file", config});
    // The peering it would delete is only named, in a line that is an error line by design.
    EXPECT_EQ(cleanup.status, 40) << cleanup.err;
    EXPECT_NE(cleanup.err.find("\n  Delete peering " + id("peering", "shop-to-data") + "\n"), std::string::npos)
        << cleanup.err;
    EXPECT_EQ(cleanup.err.find("**Error**"), std::string::npos) << cleanup.err;
    EXPECT_EQ(demoCloud(), before);
    EXPECT_EQ(advertised(), controllerBefore);
    EXPECT_EQ(bucket(), bucketBefore);
    auto files = testsupport::fileTree(folder);
    const auto resourceLog = [&](const std::string& vpc) {
        const std::string name = "tmp/" + id("vpc", vpc) + ".res";
        const std::string earlier = filesBefore[name], after = files[name];
        files.erase(name);
        filesBefore.erase(name);
        EXPECT_TRUE(after.starts_with(earlier)) << name;
        Lines named;
        static const std::regex line(R"(^[-\d: ,]+ -   (deleted .*)$)");
        for (const std::string& logged : scenario::splitLines(after.substr(earlier.size()))) {
            std::smatch match;
            if (std::regex_match(logged, match, line)) named.push_back(match[1]);
        }
        // In the order of the ids the cloud gave.
        std::sort(named.begin(), named.end());
        return named;
    };
    Lines shop = {"deleted rt: " + id("routeTable", "shop-public"),
                  "deleted rt: " + id("routeTable", "shop-private"),
                  "deleted rt: " + id("routeTable", "shop-private-b"),
                  "deleted rt: " + base::textForm(base::at(shopMain[0], "RouteTableId")),
                  "deleted NAT: " + id("natGateway", "shop-nat-a"),
                  "deleted TGW attachment: " + id("transitGatewayAttachment", "hub-shop"),
                  "deleted subnet: " + id("subnet", "shop-tgw-a"),
                  "deleted subnet: " + id("subnet", "shop-tgw-b")};
    std::sort(shop.begin(), shop.end());
    Lines data = {"deleted rt: " + id("routeTable", "data-main"), "deleted rt: " + id("routeTable", "data-public"),
                  "deleted NAT: " + id("natGateway", "data-nat-a")};
    std::sort(data.begin(), data.end());
    // The load balancer, which the real run's check below does not look for.
    Lines shopWithLb = shop;
    for (const std::string& line : Lines{"deleted LB: shop-lb", "deleted listener: " + id("listener", "shop-http"),
                                          "deleted target group: " + id("targetGroup", "shop-web")})
        shopWithLb.push_back(line);
    std::sort(shopWithLb.begin(), shopWithLb.end());
    EXPECT_EQ(resourceLog("shop"), shopWithLb);
    EXPECT_EQ(resourceLog("data"), data);
    EXPECT_EQ(files, filesBefore);
    EXPECT_TRUE(fs::exists(folder + "/tmp/revert.json"));

    // The report holds: a real run deletes what it named, and nothing else of those kinds.
    scenario::writeFile(config, std::regex_replace(scenario::readFile(config), std::regex("report_only: true"),
                                                   "report_only: false"));
    const auto real = testsupport::runProcess({command("kelvo.cleanup"), "--yaml_file", config});
    EXPECT_EQ(real.status, 40) << real.err;
    const Dict after = demoCloud();
    Lines gone;
    // Gone from the listing, or (byState) in another state: deleted or on its way.
    const auto collect = [&](const std::string& key, const std::string& line, bool byState) {
        for (const auto& [itemId, state] : base::at(before, key).items()) {
            const Dict& now = base::at(after, key);
            if (!now.contains(itemId) || (byState && base::at(now, itemId) != state)) gone.push_back(line + itemId);
        }
    };
    collect("route tables", "deleted rt: ", false);
    collect("Subnets", "deleted subnet: ", false);
    collect("NatGateways", "deleted NAT: ", true);
    collect("TransitGatewayVpcAttachments", "deleted TGW attachment: ", true);
    Lines named = shop;
    named.insert(named.end(), data.begin(), data.end());
    std::sort(named.begin(), named.end());
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, named);
    EXPECT_EQ(base::at(base::at(base::at(after, "VpcPeeringConnections"), id("peering", "shop-to-data")), "Code"),
              "deleted");
    EXPECT_FALSE(fs::exists(folder + "/tmp/revert.json"));

    // The rerun the clean-up's lines advise finds everything gone: no error, nothing changed.
    const auto rerun = testsupport::runProcess({command("kelvo.cleanup"), "--yaml_file", config});
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(demoCloud(), after);
    kelvo::arm::Norvalis::resetForTest();
}

}  // namespace
