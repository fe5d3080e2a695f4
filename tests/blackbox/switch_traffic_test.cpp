// kelvo.switch_traffic as the README tells a new user to run it: the installed command as a
// process against moto and the controller model, the dry run, the by-stage road forward and its
// revert, and the usage; and kill -9 while it waits for the answer to a change: a loopback
// proxy in front of moto holds the request back (it never reaches moto), or holds moto's
// answer to it (or the controller model holds its answer to a change it made), and the test
// kills the command there. What a kill leaves must be what a forward run refuses without a change and
// what a revert gives back: the world and the controller model as before the first run.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/yaml.hpp"
#include "fakes/controller/controller_model.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "scenario/discovery_run.hpp"
#include "scenario/natgw_switch_run.hpp"
#include "scenario/peering_run.hpp"
#include "scenario/switch_run.hpp"
#include "support/env.hpp"
#include "support/installation.hpp"
#include "support/moto/aws_like_proxy.hpp"
#include "support/moto/holding_proxy.hpp"
#include "support/moto/moto_server.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/world/world.hpp"

namespace {

namespace fs = std::filesystem;
using base::Dict;

fakes::FakeController& controller() {
    static fakes::FakeController fake;
    return fake;
}

class SwitchTrafficProcess : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        MotoTest::SetUp();
        world = testsupport::world::seed(base::yaml::loadText(scenario::kSwitchWorld));
        model = scenario::startSwitchController(controller(), env);
        scenario::writeFile(yaml(), scenario::switchYaml(world, dir.file("out"), controller().address(),
                                                         {"first", "second"}));
        scenario::writeSwitchAccountFolder(world, accountFolder());
    }
    void TearDown() override {
        model.reset();
        MotoTest::TearDown();
    }

    std::string yaml() const { return dir.file("migration.yaml"); }
    std::string accountFolder() const { return dir.file("out/" + scenario::kSwitchAccount); }
    base::Dict slots(const std::string& name) const {
        const std::string file = accountFolder() + "/tmp/memento-" + scenario::switchVpcId(world, name) + ".json";
        return base::Dict::parse(scenario::readFile(file));
    }
    base::Dict cloud() const { return testsupport::world::switchComparable(world, "main", "us-east-1"); }
    std::vector<std::string> command(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{testsupport::Installation::shared().command("kelvo.switch_traffic")};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    testsupport::ProcessResult run(const std::vector<std::string>& args) const {
        return testsupport::runProcess(command(args), dir.path());
    }

    testsupport::TempDir dir;
    testsupport::world::World world;
    std::unique_ptr<fakes::ControllerModel> model;
    testsupport::ScopedEnv env;
};

TEST_F(SwitchTrafficProcess, DryRunByStageRoadAndRevertAsTheReadmeShowsThem) {
    const base::Dict before = cloud();
    const base::Dict controllerBefore = model->dump();
    const std::string firstFile = scenario::readFile(scenario::switchVpcFile(world, accountFolder(), "first"));

    const auto dry = run({"migration.yaml", "--dry_run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(cloud(), before);
    EXPECT_FALSE(fs::exists(accountFolder() + "/tmp/revert.json"));

    const auto byStage = run({"migration.yaml", "--by_stage"});
    ASSERT_EQ(byStage.status, 0) << byStage.err;
    EXPECT_NE(byStage.err.find("- Terminate at stage TrafficSwitchCmd"), std::string::npos) << byStage.err;
    EXPECT_EQ(slots("first")[1]["classname"], "SwitchTrafficMemento");
    EXPECT_EQ(slots("first")[0]["classname"], "BaseMemento");
    EXPECT_NE(cloud(), before);

    const auto goOn = run({"migration.yaml"});
    ASSERT_EQ(goOn.status, 0) << goOn.err;
    EXPECT_EQ(slots("second")[0]["classname"], "NatGwMigrationMemento");

    ASSERT_EQ(run({"migration.yaml", "--revert", "--by_stage"}).status, 0);
    EXPECT_EQ(slots("first")[1]["classname"], "BaseMemento");
    const auto revert = run({"migration.yaml", "--revert"});
    ASSERT_EQ(revert.status, 0) << revert.err;
    EXPECT_EQ(slots("first")[0]["classname"], "BaseMemento");
    EXPECT_EQ(cloud(), before);
    EXPECT_EQ(model->dump(), controllerBefore);
    EXPECT_EQ(scenario::readFile(scenario::switchVpcFile(world, accountFolder(), "first")), firstFile);
    // The DETAIL lines are in the log file only; the password nowhere.
    const std::string log = scenario::readFile(dir.file("out/log/kelvo.log"));
    EXPECT_NE(log.find("memento-" + scenario::switchVpcId(world, "first") + ".json"), std::string::npos);
    EXPECT_EQ(log.find("secret-pw"), std::string::npos);
    EXPECT_EQ(revert.err.find("secret-pw"), std::string::npos);
}

TEST_F(SwitchTrafficProcess, UsageAndAMissingYamlFile) {
    const auto help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* text : {"Norvalis Controller username", "revert switch traffic of the VPCs",
                             "stop each VPC after the switch-traffic stage; the next run goes on from there",
                             "Dry run kelvo.switch_traffic logic and show what will be done",
                             "detach and re-attach each spoke gateway with the route tables of this run",
                             "remove the transit-gateway static routes towards each VPC",
                             "disable the route-table propagations of each VPC's transit-gateway attachment",
                             "At the end of kelvo.switch_traffic, upload the account folder into S3",
                             "At the beginning of kelvo.switch_traffic, download the archived account folder from S3"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    EXPECT_EQ(run({}).status, 2);
    EXPECT_EQ(run({"--bogus", "migration.yaml"}).status, 2);
    const auto missing = run({"nowhere.yaml"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "YAML File nowhere.yaml does not exist\n  there is no file nowhere.yaml in the working folder " +
                               dir.path() + "\n");
    EXPECT_FALSE(fs::exists(dir.file("out/log")));
}

// One VPC, so a forward run after a kill has nothing else to switch.
class SwitchTrafficKill : public SwitchTrafficProcess {
protected:
    void SetUp() override {
        SwitchTrafficProcess::SetUp();
        scenario::writeFile(yaml(), scenario::switchYaml(world, dir.file("out"), controller().address(), {"first"}));
    }
    std::string vpcId() const { return scenario::switchVpcId(world, "first"); }
    std::string vpcFile() const { return scenario::switchVpcFile(world, accountFolder(), "first"); }

    // Where the commands' AWS requests go.
    virtual std::string awsEndpoint() { return moto().endpoint(); }

    // Runs the command through the proxy and kills it while the request holdWhen picks (or
    // its answer, once moto carried it out) waits.
    void killWhileHeld(const testsupport::moto::HoldingProxy::HoldWhen& holdWhen, const std::string& operation,
                       testsupport::moto::HoldingProxy::Hold hold = testsupport::moto::HoldingProxy::Hold::Request,
                       const std::vector<std::string>& options = {}) {
        testsupport::moto::HoldingProxy proxy(awsEndpoint(), holdWhen, hold);
        testsupport::ScopedEnv throughProxy;
        throughProxy.set("AWS_ENDPOINT_URL", proxy.url());
        std::vector<std::string> args{"migration.yaml"};
        args.insert(args.end(), options.begin(), options.end());
        testsupport::Process process(command(args), dir.path());
        ASSERT_EQ(proxy.waitUntilHolding(std::chrono::seconds(60)), operation) << process.err();
        process.signal(SIGKILL);
        EXPECT_EQ(process.wait(), 128 + SIGKILL);
    }

    // Every state file the run left parses.
    void expectStateFilesParse() const {
        for (const auto& entry : fs::recursive_directory_iterator(accountFolder() + "/tmp")) {
            if (entry.path().extension() != ".json") continue;
            EXPECT_FALSE(Dict::parse(scenario::readFile(entry.path()), nullptr, false).is_discarded())
                << entry.path();
        }
    }

};

TEST_F(SwitchTrafficKill, KilledInTheSwitchStageAForwardRunRefusesAndTheRevertGivesTheWorldBack) {
    const Dict before = cloud();
    const Dict controllerBefore = model->dump();
    const std::string fileBefore = scenario::readFile(vpcFile());

    // The second subnet's move: the first one moved, the spoke gateway attached.
    killWhileHeld([](const std::string& operation, int changesBefore) {
        return operation == "ReplaceRouteTableAssociation" && changesBefore >= 1;
    }, "ReplaceRouteTableAssociation");
    expectStateFilesParse();
    const Dict killed = cloud();
    const Dict controllerKilled = model->dump();
    EXPECT_NE(killed, before);
    EXPECT_NE(controllerKilled, controllerBefore);

    const auto forward = run({"migration.yaml"});
    EXPECT_EQ(forward.status, 40) << forward.err;
    EXPECT_NE(forward.err.find("**Error** Cannot perform kelvo.switch_traffic for " + vpcId() +
                               " because the switch_traffic attribute is already set to true"),
              std::string::npos)
        << forward.err;
    EXPECT_EQ(cloud(), killed);
    EXPECT_EQ(model->dump(), controllerKilled);

    const auto revert = run({"migration.yaml", "--revert"});
    EXPECT_EQ(revert.status, 0) << revert.err;
    EXPECT_NE(revert.err.find("  **Alert** " + vpcId() + ": an earlier run stopped part-way, reverting what it recorded"),
              std::string::npos)
        << revert.err;
    EXPECT_EQ(cloud(), before);
    EXPECT_EQ(model->dump(), controllerBefore);
    EXPECT_EQ(scenario::readFile(vpcFile()), fileBefore);
    expectStateFilesParse();
}

// Killed while AWS's answer to a route deletion is on its way back: the route is gone and
// revert.json names it, so the revert re-creates it.
TEST_F(SwitchTrafficKill, KilledAfterAwsDeletedARouteTheRevertGivesTheRouteBack) {
    const Dict before = cloud();
    const Dict controllerBefore = model->dump();
    const std::string fileBefore = scenario::readFile(vpcFile());

    killWhileHeld([](const std::string& operation, int) { return operation == "DeleteTransitGatewayRoute"; },
                  "DeleteTransitGatewayRoute", testsupport::moto::HoldingProxy::Hold::Answer,
                  {"--rm_static_route", "--rm_propagated_route"});
    expectStateFilesParse();
    EXPECT_NE(cloud(), before) << "moto carried the deletion out";

    const auto revert = run({"migration.yaml", "--revert"});
    EXPECT_EQ(revert.status, 0) << revert.err;
    EXPECT_EQ(cloud(), before);
    EXPECT_EQ(model->dump(), controllerBefore);
    EXPECT_EQ(scenario::readFile(vpcFile()), fileBefore);
}

// Killed while the controller's answer is held after it set the spoke gateway's advertised
// CIDRs: revert.json holds the CIDRs it had before, so the revert sets them back.
TEST_F(SwitchTrafficKill, KilledAfterTheControllerChangedTheAdvertisedCidrsTheRevertSetsThemBack) {
    // The operator had widened them: the switch's own list is another.
    model->addSpoke({"spoke-first", "", "10.4.5.4", "", "", Dict::array({"10.4.0.0/16", "10.99.0.0/24"})});
    const Dict before = cloud();
    const Dict controllerBefore = model->dump();
    const std::string fileBefore = scenario::readFile(vpcFile());
    model->holdAnswerOf("edit_gateway_advertised_cidr");
    testsupport::Process process(command({"migration.yaml"}), dir.path());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!model->holdsAnswer() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(model->holdsAnswer()) << process.err();
    const Dict controllerKilled = model->dump();
    process.signal(SIGKILL);
    EXPECT_EQ(process.wait(), 128 + SIGKILL);
    EXPECT_NE(controllerKilled["gateways"], controllerBefore["gateways"]);
    expectStateFilesParse();

    const auto revert = run({"migration.yaml", "--revert"});
    EXPECT_EQ(revert.status, 0) << revert.err;
    EXPECT_EQ(cloud(), before);
    EXPECT_EQ(model->dump(), controllerBefore);
    EXPECT_EQ(scenario::readFile(vpcFile()), fileBefore);
}

// The same road for a kill inside the NAT-gateway replacement: the deletion of the second NAT
// gateway held, so its undo record is written but the gateway still stands. Every AWS request
// goes through the proxy that frees a deleted NAT gateway's Elastic IP as AWS does, so that the
// revert can make the NAT gateway again with it.
class SwitchTrafficNatKill : public SwitchTrafficKill {
protected:
    void SetUp() override {
        MotoTest::SetUp();
        awsLike.emplace(moto().endpoint());
        env.set("AWS_ENDPOINT_URL", awsLike->url());
        world = testsupport::world::seed(scenario::natSwitchWorld());
        controller().reset();
        model = std::make_unique<fakes::ControllerModel>(controller());
        model->addSpoke({scenario::kNatSpoke, natVpcId(), "10.1.100.4", "", ""});
        scenario::scriptLogin(controller());
        env.set("NORVALIS_CA_BUNDLE", controller().caBundle())
            .set("norvalis_controller_user", "admin")
            .set("norvalis_controller_password", "secret-pw");
        scenario::writeFile(yaml(), scenario::natSwitchYaml(dir.file("out"), controller().address(), {natVpcId()}));
        const base::clock::FakeClock sizing(scenario::kNatSizingTime);
        scenario::writeNatSwitchAccountFolder(accountFolder(), yaml(), {natVpcId()});
    }
    std::string natVpcId() const { return world.id("main", "vpc", "spoke"); }
    std::string awsEndpoint() override { return awsLike->url(); }

    // After a kill: a forward run is refused with refusal and changes nothing, and the revert
    // then ends with 0 and the world and the controller as before.
    void expectRefusedThenRevertedBack(const std::string& refusal, const Dict& before, const Dict& controllerBefore) {
        expectStateFilesParse();
        const Dict killed = scenario::natSwitchState(world);
        const Dict controllerKilled = model->dump();
        const auto forward = run({"migration.yaml"});
        EXPECT_EQ(forward.status, 40) << forward.err;
        EXPECT_NE(forward.err.find(refusal), std::string::npos) << forward.err;
        EXPECT_EQ(scenario::natSwitchState(world), killed);
        EXPECT_EQ(model->dump(), controllerKilled);

        const auto revert = run({"migration.yaml", "--revert"});
        EXPECT_EQ(revert.status, 0) << revert.err;
        EXPECT_EQ(scenario::natSwitchState(world), before);
        EXPECT_EQ(model->dump(), controllerBefore);
        expectStateFilesParse();
    }

    std::optional<testsupport::moto::AwsLikeProxy> awsLike;
};

TEST_F(SwitchTrafficNatKill, KilledInTheReplacementAForwardRunRefusesAndTheRevertGivesTheWorldBack) {
    const Dict before = scenario::natSwitchState(world);
    const Dict controllerBefore = model->dump();

    killWhileHeld([](const std::string& operation, int) { return operation == "DeleteNatGateway"; },
                  "DeleteNatGateway");
    expectRefusedThenRevertedBack("**Error** " + natVpcId() + ": a NAT-gateway replacement is already recorded, revert it first",
                                  before, controllerBefore);
}

// The revert of a replacement killed at each change of its NAT-gateway undo: while the
// controller's answer to the spoke gateway's removal is held, while the NAT gateway's
// re-creation is on its way or its answer on the way back, while the answer to a route put
// back is. The VPC stays owed: a forward run changes nothing, and the next revert ends with 0
// and the world back, the NAT gateways by subnet and Elastic IP.
TEST_F(SwitchTrafficNatKill, ARevertKilledInTheNatGatewayUndoIsFinishedByTheNext) {
    using testsupport::moto::HoldingProxy;
    struct Case {
        const char* name;
        std::string operation;  // held on its way to moto; empty: the controller's removal
        HoldingProxy::Hold hold = HoldingProxy::Hold::Request;
    };
    const std::vector<Case> cases = {
        {"the removal done, its answer held", ""},
        {"the re-creation on its way", "CreateNatGateway"},
        {"the re-creation done, its answer held", "CreateNatGateway", HoldingProxy::Hold::Answer},
        {"a route put back, its answer held", "ReplaceRoute", HoldingProxy::Hold::Answer},
    };
    const Dict before = scenario::natSwitchState(world);
    const Dict controllerBefore = model->dump();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto forward = run({"migration.yaml"});
        ASSERT_EQ(forward.status, 0) << forward.err;
        if (c.operation.empty()) {
            model->holdAnswerOf("delete_spoke_gw");
            testsupport::Process process(command({"migration.yaml", "--revert"}), dir.path());
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!model->holdsAnswer() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_TRUE(model->holdsAnswer()) << process.err();
            process.signal(SIGKILL);
            EXPECT_EQ(process.wait(), 128 + SIGKILL);
        } else {
            killWhileHeld([&](const std::string& operation, int) { return operation == c.operation; }, c.operation,
                          c.hold, {"--revert"});
        }
        expectRefusedThenRevertedBack("**Error** Cannot perform kelvo.switch_traffic for " + natVpcId() +
                                          " because revert.json records a revert of it that is not finished",
                                      before, controllerBefore);
        if (HasFailure()) return;  // the next case starts from the world this one left
    }
}

}  // namespace
