// kelvo.switch_traffic of a VPC whose second NAT gateway is replaced by a spoke gateway, run in
// this process as a fresh process would: a run that stops dead inside the replacement (as a
// kill leaves it: the undo stack written, the stage's slot empty), the forward run after it,
// and the revert that takes the cut-short replacement up and gives the world back.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/value.hpp"
#include "base/yaml.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "fakes/controller/controller_model.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "ferrox/core/ConfigAdaptorVpcMigration.hpp"
#include "kelvo/_switch_traffic.hpp"
#include "kelvo/natgw_migration/natgw_replace.hpp"
#include "scenario/command_run.hpp"
#include "scenario/discovery_run.hpp"
#include "scenario/natgw_switch_run.hpp"
#include "scenario/peering_run.hpp"
#include "support/env.hpp"
#include "support/moto/moto_server.hpp"
#include "support/tempdir.hpp"
#include "support/world/world.hpp"

namespace scenario {
namespace {

using base::Dict;

fakes::FakeController& controller() {
    static fakes::FakeController fake;
    return fake;
}

// Passes every call to moto as AWS answers a NAT-gateway deletion; once armed, the process
// stops dead (base::Exit passes every guard, as a kill would) at the first call of stopAt
// after the trigger operation.
class MotoWithStop : public kelvo::natgw_migration::testing::NatGwBackend {
public:
    Dict invoke(const cloud::aws::CallContext& ctx, const Dict& params) override {
        if (!stopAt.empty() && triggered && ctx.operation == stopAt) {
            stopAt.clear();
            throw base::Exit{1};
        }
        if (ctx.operation == trigger) triggered = true;
        return NatGwBackend::invoke(ctx, params);
    }
    std::string trigger, stopAt;
    bool triggered = false;
};

class SwitchTrafficNatGw : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        MotoTest::SetUp();
        world = testsupport::world::seed(natSwitchWorld());
        controller().reset();
        model = std::make_unique<fakes::ControllerModel>(controller());
        model->addSpoke({kNatSpoke, vpcId(), "10.1.100.4", "", ""});
        scriptLogin(controller());
        env.set("NORVALIS_CA_BUNDLE", controller().caBundle())
            .set("norvalis_controller_user", "admin")
            .set("norvalis_controller_password", "secret-pw");
        writeFile(yaml(), natSwitchYaml(dir.path(), controller().address(), vpcId()));
        writeNatSwitchAccountFolder(accountFolder(), yaml(), vpcId());
    }
    void TearDown() override {
        model.reset();
        MotoTest::TearDown();
    }

    std::string vpcId() const { return world.id("main", "vpc", "spoke"); }
    std::string yaml() const { return dir.file("switch.yaml"); }
    std::string accountFolder() const { return dir.file(testsupport::moto::kDefaultAccountId); }
    std::string mementoFile() const {
        return accountFolder() + "/tmp/" + kelvo::_switch_traffic::mementoFileName(vpcId());
    }
    CommandOutcome run(std::vector<std::string> args) const {
        args.insert(args.begin(), "kelvo.switch_traffic");
        return runInProcess(kelvo::_switch_traffic::main, args, kelvo::_switch_traffic::resetForTest);
    }
    std::string slotClass(int slot) const { return Dict::parse(readFile(mementoFile()))[slot]["classname"]; }
    bool replacementRecorded() const {
        const bool recorded = kelvo::natgw_migration::NatGwMigration::isReplacementRecorded(
            ferrox::core::ConfigAdaptorMultipleVpcMigration(base::yaml::loadFile(yaml()), 0, 0, 0).getConfig());
        resetProcessState();
        return recorded;
    }
    Dict natWorld() const { return natSwitchState(world); }

    void stopInsideTheReplacement();
    void expectRevertGivesTheWorldBack(bool takenUp);

    Dict before, controllerBefore;
    testsupport::TempDir dir;
    base::clock::FakeClock clock{kNatSizingTime};
    std::shared_ptr<MotoWithStop> backend = std::make_shared<MotoWithStop>();
    fakes::aws::ScopedBackend scoped{backend};
    testsupport::world::World world;
    std::unique_ptr<fakes::ControllerModel> model;
    testsupport::ScopedEnv env;
};

std::string printed(const CommandOutcome& outcome) { return fmt::format("{}", fmt::join(outcome.console, "\n")); }

// A forward run stopped while it waits for the second NAT gateway to go.
void SwitchTrafficNatGw::stopInsideTheReplacement() {
    before = natWorld();
    controllerBefore = model->dump();
    backend->trigger = "DeleteNatGateway";
    backend->stopAt = "DescribeNatGateways";
    const auto stopped = run({yaml()});
    ASSERT_EQ(stopped.status, 1) << printed(stopped);
    ASSERT_TRUE(backend->triggered);
    EXPECT_EQ(slotClass(1), "SwitchTrafficMemento");
    EXPECT_EQ(slotClass(0), "BaseMemento");
    EXPECT_TRUE(replacementRecorded());
    EXPECT_NE(natWorld(), before);
}

void SwitchTrafficNatGw::expectRevertGivesTheWorldBack(bool takenUp) {
    const auto revert = run({yaml(), "--revert"});
    EXPECT_EQ(revert.status, 0) << printed(revert);
    EXPECT_EQ(holdsLine(revert.console,
                        "  **Alert** " + vpcId() + ": an earlier run stopped part-way, reverting what it recorded"),
              takenUp)
        << printed(revert);
    EXPECT_EQ(slotClass(0), "BaseMemento");
    EXPECT_EQ(slotClass(1), "BaseMemento");
    EXPECT_FALSE(replacementRecorded());
    EXPECT_EQ(natWorld(), before);
    EXPECT_EQ(model->dump(), controllerBefore);
}

// The revert finds the replacement's slot empty and fills it from the switch stage's state.
TEST_F(SwitchTrafficNatGw, ARevertTakesUpAReplacementThatStoppedDead) {
    stopInsideTheReplacement();
    expectRevertGivesTheWorldBack(true);
}

// A forward run in between refuses a second replacement and changes nothing; its stage then
// fills the slot itself, so the revert has nothing to take up.
TEST_F(SwitchTrafficNatGw, AForwardRunAfterTheStopRefusesASecondReplacement) {
    stopInsideTheReplacement();
    const Dict halfWay = natWorld();
    const auto forward = run({yaml()});
    EXPECT_EQ(forward.status, 40);
    EXPECT_TRUE(holdsLine(forward.console,
                          "**Error** " + vpcId() + ": a NAT-gateway replacement is already recorded, revert it first"))
        << printed(forward);
    EXPECT_EQ(natWorld(), halfWay);
    expectRevertGivesTheWorldBack(false);
}

}  // namespace
}  // namespace scenario
