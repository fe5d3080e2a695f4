// The installed kelvo.cleanup as a process at the end of the clean-up scenario's road (discovery,
// the simulated apply and a switch, in this process) gives what the same run in this process
// gives: exit status, console, logs and what is left in the cloud. The world holds no VPN gateway: a process cannot reach the scripted Direct Connect, and the wait
// for virtual interfaces would run its tries for real.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/yaml.hpp"
#include "fakes/controller/controller_model.hpp"
#include "scenario/cleanup_run.hpp"
#include "scenario/discovery_run.hpp"
#include "support/env.hpp"
#include "support/installation.hpp"
#include "support/moto/moto_server.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/world/placeholders.hpp"
#include "support/world/world.hpp"

namespace {

namespace fs = std::filesystem;
using base::Dict;
using Lines = std::vector<std::string>;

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

    // A fresh world and controller, the run in this process or as the installed command, and
    // what it gave with this seeding's ids and folder replaced by placeholders.
    Outcome run(bool asProcess) {
        moto().reset();
        // Both runs list a VPC's tables in one order: the ids are the same.
        moto().seedIds(37);
        Dict spec = base::yaml::loadText(scenario::readFile(kFixtures / "world.yaml"));
        Dict& region = spec["accounts"]["main"]["regions"]["us-east-1"];
        for (const char* kind : {"vpnGateways", "customerGateways", "vpnConnections"}) region.erase(kind);
        world = testsupport::world::seed(spec);
        testsupport::TempDir dir;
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

}  // namespace
