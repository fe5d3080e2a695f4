// kelvo.switch_traffic of a VPC whose second NAT gateway is replaced by a spoke gateway, run in
// this process as a fresh process would: a run that stops dead inside the replacement (as a
// kill leaves it: the undo stack written, the stage's slot empty), the forward run after it,
// and the revert that takes the cut-short replacement up and gives the world back.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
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
#include "kelvo/commands/TrafficSwitchCmd.hpp"
#include "kelvo/natgw_migration/natgw_replace.hpp"
#include "kelvo/terraform.hpp"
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
        world = testsupport::world::seed(natSwitchWorld(twoVpcs()));
        controller().reset();
        model = std::make_unique<fakes::ControllerModel>(controller());
        std::vector<std::string> vpcs = {vpcId()};
        if (twoVpcs()) vpcs.push_back(vpcId("two"));
        for (std::size_t i = 0; i < vpcs.size(); ++i)
            model->addSpoke({kNatSpokes[i], vpcs[i], "10." + std::to_string(i + 1) + ".100.4", "", ""});
        scriptLogin(controller());
        env.set("NORVALIS_CA_BUNDLE", controller().caBundle())
            .set("norvalis_controller_user", "admin")
            .set("norvalis_controller_password", "secret-pw");
        writeFile(yaml(), natSwitchYaml(dir.path(), controller().address(), vpcs));
        writeNatSwitchAccountFolder(accountFolder(), yaml(), vpcs);
    }
    // The world holds the VPC "two" after "spoke", both in the YAML.
    virtual bool twoVpcs() const { return false; }
    void TearDown() override {
        model.reset();
        MotoTest::TearDown();
    }

    std::string vpcId(const std::string& name = "spoke") const { return world.id("main", "vpc", name); }
    std::string yaml() const { return dir.file("switch.yaml"); }
    std::string accountFolder() const { return dir.file(testsupport::moto::kDefaultAccountId); }
    std::string mementoFile(const std::string& name = "spoke") const {
        return accountFolder() + "/tmp/" + kelvo::_switch_traffic::mementoFileName(vpcId(name));
    }
    CommandOutcome run(std::vector<std::string> args) const {
        args.insert(args.begin(), "kelvo.switch_traffic");
        return runInProcess(kelvo::_switch_traffic::main, args, kelvo::_switch_traffic::resetForTest);
    }
    std::string slotClass(int slot, const std::string& name = "spoke") const {
        return Dict::parse(readFile(mementoFile(name)))[slot]["classname"];
    }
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

// Fails one call of the NAT-gateway undo as AWS or a kill fails it: the nth call of the
// operation from now on (or from the first call of `after` on), once.
class MotoWithUndoFault : public kelvo::natgw_migration::testing::NatGwBackend {
public:
    enum class Kind {
        Refused,       // AWS refuses it; nothing changes
        AnswerLost,    // carried out, the answer lost
        KilledBefore,  // the process dies before it is sent
        KilledAfter,   // carried out, the process dies before the answer
        NeverStands,   // a NAT gateway made, which fails at once: the wait for it fails
    };

    void arm(std::string operation, int nth, Kind kind, std::string after = "") {
        operation_ = std::move(operation);
        nth_ = nth;
        kind_ = kind;
        after_ = std::move(after);
    }

    Dict invoke(const cloud::aws::CallContext& ctx, const Dict& params) override {
        if (ctx.operation == after_) after_.clear();
        if (!after_.empty() || ctx.operation != operation_ || --nth_ != 0) return NatGwBackend::invoke(ctx, params);
        operation_.clear();
        if (kind_ == Kind::Refused)
            throw cloud::aws::ClientError("InjectedFault", "refused by the test", ctx.operation, 400);
        if (kind_ == Kind::KilledBefore) throw base::Exit{kKilled};
        Dict reply = NatGwBackend::invoke(ctx, params);
        if (kind_ == Kind::AnswerLost) testsupport::moto::throwLostAnswer(ctx.operation);
        if (kind_ == Kind::KilledAfter) throw base::Exit{kKilled};
        cloud::aws::CallContext remove = ctx;
        remove.operation = "DeleteNatGateway";
        NatGwBackend::invoke(remove, {{"NatGatewayId", reply["NatGateway"]["NatGatewayId"]}});
        return reply;
    }

    static constexpr int kKilled = 128 + 9;

private:
    std::string operation_, after_;
    int nth_ = 0;
    Kind kind_ = Kind::Refused;
};

class SwitchTrafficNatGwUndo : public SwitchTrafficNatGw {
protected:
    void SetUp() override {
        SwitchTrafficNatGw::SetUp();
        faultScope = std::make_unique<fakes::aws::ScopedBackend>(faults);
    }
    void TearDown() override {
        faultScope.reset();
        SwitchTrafficNatGw::TearDown();
    }
    std::string revertFile() const { return accountFolder() + "/tmp/revert.json"; }
    std::string recordKey(const std::string& name = "spoke") const {
        return std::string(testsupport::moto::kDefaultAccountId) + "-us-east-1-" + vpcId(name);
    }
    bool owed(const std::string& name = "spoke") const {
        return kelvo::Terraform::revertOwed(Dict::parse(readFile(revertFile())), recordKey(name));
    }
    // What docs/migration.md tells an operator to do to give a revert up.
    void release() const {
        Dict record = Dict::parse(readFile(revertFile()));
        record["revert_owed"].erase(recordKey());
        if (record["revert_owed"].empty()) record.erase("revert_owed");
        writeFile(revertFile(), record.dump(2));
    }
    std::string guardLine() const {
        return "**Error** Cannot perform kelvo.switch_traffic for " + vpcId() +
               " because revert.json records a revert of it that is not finished: run kelvo.switch_traffic --revert "
               "first.";
    }
    bool switchedOn() const {
        return readFile(accountFolder() + "/aws-us-east-1-" + vpcId() + ".tf").find("switch_traffic = true") !=
               std::string::npos;
    }
    // The revert run with args ends with 0, the world and the controller as at the start, the
    // VPC no longer owed, nothing left on its undo stack or in its slots.
    CommandOutcome expectTheRevertGivesBack(const std::vector<std::string>& args, const Dict& start,
                                            const Dict& controllerStart) {
        const auto finished = run(args);
        EXPECT_EQ(finished.status, 0) << printed(finished);
        EXPECT_EQ(natWorld(), start);
        EXPECT_EQ(model->dump(), controllerStart);
        EXPECT_FALSE(owed());
        EXPECT_FALSE(undoRecorded());
        EXPECT_EQ(slotClass(0), "BaseMemento");
        EXPECT_EQ(slotClass(1), "BaseMemento");
        return finished;
    }
    // The YAML file with natgw_replace_eip set to on.
    void replaceNatGateways(bool on) const {
        std::string text = readFile(yaml());
        const std::string was = fmt::format("natgw_replace_eip: {}", !on);
        const std::size_t at = text.find(was);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, was.size(), fmt::format("natgw_replace_eip: {}", on));
        writeFile(yaml(), text);
    }
    bool undoRecorded() const {
        const bool recorded = kelvo::natgw_migration::NatGwMigration::isUndoRecorded(
            ferrox::core::ConfigAdaptorMultipleVpcMigration(base::yaml::loadFile(yaml()), 0, 0, 0).getConfig());
        resetProcessState();
        return recorded;
    }

    std::shared_ptr<MotoWithUndoFault> faults = std::make_shared<MotoWithUndoFault>();
    std::unique_ptr<fakes::aws::ScopedBackend> faultScope;
};

// Each call of the NAT-gateway undo of a revert (the controller's list of spoke gateways, the
// removal of the spoke gateway that took the NAT gateway's place, the look for a NAT gateway
// standing in its subnet, its re-creation and the wait for it, the routes put back onto it)
// refused, answered without what it should carry, its answer lost, or the run killed there:
// the VPC stays owed with its slot and undo stack, a forward run meanwhile is turned away
// without a change, and the next revert ends with 0 and the world back, the NAT gateways by
// subnet and Elastic IP.
TEST_F(SwitchTrafficNatGwUndo, EveryCallOfTheUndoThatFailsLeavesTheVpcOwedUntilTheNextRevert) {
    using Kind = MotoWithUndoFault::Kind;
    struct Case {
        const char* name;
        std::string call;  // an EC2 operation, or a controller action when reply is set
        int nth;           // the call of the revert run that fails, counted from 1
        Kind kind;
        std::optional<fakes::ControllerReply> reply;  // the controller's answer to that call
        int status;
        std::string after = "";
        std::string stoppedBy = "";  // when set: what the stop line gives as the reason
    };
    const int killed = MotoWithUndoFault::kKilled;
    const auto busy = fakes::ControllerReply::json({{"return", false}, {"reason", "gateway busy"}});
    // The region's start lists the spoke gateways first; the undo's own listing comes second.
    const std::string listing = "list_primary_and_ha_spoke_gateways";
    const auto unlisted = [](const std::string& why) {
        return "the controller did not list its spoke gateways: " + why + "; " + kNatSpokes[0] +
               "-1 may still be deployed";
    };
    const std::vector<Case> cases = {
        {"the undo's listing refused", listing, 2, Kind::Refused, busy, 40, "", unlisted("refused: gateway busy")},
        {"the undo's listing without its list", listing, 2, Kind::Refused,
         fakes::ControllerReply::json({{"return", true}}), 40, "", unlisted("its answer has no list of results")},
        {"removal refused", "delete_spoke_gw", 1, Kind::Refused, busy, 40},
        {"removal done, its answer lost", "delete_spoke_gw", 1, Kind::Refused, fakes::ControllerReply::doneAnswerLost(), 40},
        {"removal dropped undone", "delete_spoke_gw", 1, Kind::Refused, fakes::ControllerReply::dropped(), 40},
        {"the look for a standing NAT gateway refused", "DescribeNatGateways", 1, Kind::Refused, std::nullopt, 40, "",
         "An error occurred (InjectedFault) when calling the DescribeNatGateways operation"},
        {"re-creation refused", "CreateNatGateway", 1, Kind::Refused, std::nullopt, 40},
        {"re-creation done, its answer lost", "CreateNatGateway", 1, Kind::AnswerLost, std::nullopt, 40},
        {"killed before the re-creation", "CreateNatGateway", 1, Kind::KilledBefore, std::nullopt, killed},
        {"killed after the re-creation", "CreateNatGateway", 1, Kind::KilledAfter, std::nullopt, killed},
        {"the re-created gateway fails: its wait fails", "CreateNatGateway", 1, Kind::NeverStands, std::nullopt, 40},
        {"killed while waiting for it", "DescribeNatGateways", 1, Kind::KilledBefore, std::nullopt, killed,
         "CreateNatGateway"},
        {"route restore refused", "ReplaceRoute", 1, Kind::Refused, std::nullopt, 40},
        {"last route restore refused", "ReplaceRoute", 3, Kind::Refused, std::nullopt, 40},
        {"route restore done, its answer lost", "ReplaceRoute", 2, Kind::AnswerLost, std::nullopt, 40},
        {"killed after a route restore", "ReplaceRoute", 1, Kind::KilledAfter, std::nullopt, killed},
    };
    const Dict start = natWorld();
    const Dict controllerStart = model->dump();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto forward = run({yaml()});
        ASSERT_EQ(forward.status, 0) << printed(forward);
        ASSERT_TRUE(replacementRecorded());
        if (c.reply) {
            controller().scriptCall(c.call, c.nth, *c.reply);
        } else {
            faults->arm(c.call, c.nth, c.kind, c.after);
        }
        const auto failed = run({yaml(), "--revert"});
        faults->arm("", 0, Kind::Refused);
        controller().reset();  // the removal's script goes, the model stays
        scriptLogin(controller());
        EXPECT_EQ(failed.status, c.status) << printed(failed);
        if (c.status == 40) {
            EXPECT_TRUE(std::any_of(failed.console.begin(), failed.console.end(), [&](const std::string& line) {
                return line.starts_with("  **Error** the NAT-gateway undo of " + vpcId() + " stopped: " + c.stoppedBy);
            })) << printed(failed);
            EXPECT_TRUE(holdsLine(failed.console, "  **Error** the revert of " + vpcId() +
                                                      " is not finished: revert.json keeps it owed, run "
                                                      "kelvo.switch_traffic --revert again"))
                << printed(failed);
        }
        EXPECT_TRUE(owed());
        EXPECT_TRUE(undoRecorded());
        EXPECT_EQ(slotClass(0), "NatGwMigrationMemento");

        const Dict owedWorld = natWorld();
        const Dict owedController = model->dump();
        const auto refused = run({yaml()});
        EXPECT_EQ(refused.status, 40) << printed(refused);
        EXPECT_TRUE(holdsLine(refused.console, guardLine())) << printed(refused);
        EXPECT_EQ(natWorld(), owedWorld);
        EXPECT_EQ(model->dump(), owedController);

        expectTheRevertGivesBack({yaml(), "--revert"}, start, controllerStart);
        if (HasFailure()) return;  // the next case starts from the world this one left
    }
}

// A revert stopped by stage leaves the VPC owed for its NAT-gateway stage, so no forward run
// gets in; the next one by stage goes on with that stage instead of undoing the switch again.
TEST_F(SwitchTrafficNatGwUndo, ARevertByStageRunTwiceReachesTheNatGatewayUndo) {
    const Dict start = natWorld();
    const Dict controllerStart = model->dump();
    ASSERT_EQ(run({yaml()}).status, 0);

    const auto switchUndone = run({yaml(), "--revert", "--by_stage"});
    EXPECT_EQ(switchUndone.status, 0) << printed(switchUndone);
    EXPECT_TRUE(holdsLine(switchUndone.console, "- Terminate at stage SwitchTrafficMemento")) << printed(switchUndone);
    EXPECT_EQ(slotClass(1), "BaseMemento");
    EXPECT_EQ(slotClass(0), "NatGwMigrationMemento");
    EXPECT_TRUE(owed());
    EXPECT_TRUE(replacementRecorded());
    const Dict halfWay = natWorld();
    const auto refused = run({yaml()});
    EXPECT_EQ(refused.status, 40) << printed(refused);
    EXPECT_TRUE(holdsLine(refused.console, guardLine())) << printed(refused);
    EXPECT_EQ(natWorld(), halfWay);

    expectTheRevertGivesBack({yaml(), "--revert", "--by_stage"}, start, controllerStart);
}

// Released by hand while its NAT-gateway undo is owed (the mark deleted from revert.json), the
// VPC is switched again by the next forward run, whose NAT-gateway stage refuses a second
// replacement while the first is recorded; the revert after it gives the world back.
TEST_F(SwitchTrafficNatGwUndo, AVpcReleasedWithItsNatGatewayUndoOwedIsSwitchedAgain) {
    const Dict start = natWorld();
    const Dict controllerStart = model->dump();
    ASSERT_EQ(run({yaml()}).status, 0);
    faults->arm("CreateNatGateway", 1, MotoWithUndoFault::Kind::Refused);
    ASSERT_EQ(run({yaml(), "--revert"}).status, 40);
    ASSERT_TRUE(owed());
    EXPECT_FALSE(switchedOn());

    release();
    const auto forward = run({yaml()});
    EXPECT_EQ(forward.status, 40) << printed(forward);
    EXPECT_TRUE(holdsLine(forward.console, "- " + vpcId() + " is not switched: every stage runs again"))
        << printed(forward);
    EXPECT_FALSE(holdsLine(forward.console, "- Restore state from TrafficSwitchCmd")) << printed(forward);
    EXPECT_TRUE(holdsLine(forward.console,
                          "**Error** " + vpcId() + ": a NAT-gateway replacement is already recorded, revert it first"))
        << printed(forward);
    EXPECT_TRUE(switchedOn());
    expectTheRevertGivesBack({yaml(), "--revert"}, start, controllerStart);
}

// A revert run with natgw_replace_eip off (other options than the forward run's) still undoes
// the replacement the undo stack holds: after the forward run, and after one killed inside the
// replacement (its stage's slot empty, so only the stack tells).
TEST_F(SwitchTrafficNatGwUndo, ARevertWithoutTheReplacementOptionUndoesWhatTheStackHolds) {
    const Dict start = natWorld();
    const Dict controllerStart = model->dump();
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "after a forward run killed inside the replacement" : "after the forward run");
        if (killed) faults->arm("DescribeNatGateways", 1, MotoWithUndoFault::Kind::KilledBefore, "DeleteNatGateway");
        ASSERT_EQ(run({yaml()}).status, killed ? MotoWithUndoFault::kKilled : 0);
        ASSERT_EQ(slotClass(0), killed ? "BaseMemento" : "NatGwMigrationMemento");
        ASSERT_TRUE(undoRecorded());
        replaceNatGateways(false);
        expectTheRevertGivesBack({yaml(), "--revert"}, start, controllerStart);
        replaceNatGateways(true);
        if (HasFailure()) return;  // the next case starts from the world this one left
    }
}

// With natgw_replace_eip off as well, a revert whose NAT-gateway undo is refused has its switch
// stage noted undone before that undo began: the next revert undoes the NAT gateway alone.
TEST_F(SwitchTrafficNatGwUndo, ARevertWithoutTheReplacementOptionWhoseUndoIsRefusedOwesOnlyThatUndo) {
    const Dict start = natWorld();
    const Dict controllerStart = model->dump();
    ASSERT_EQ(run({yaml()}).status, 0);
    replaceNatGateways(false);
    faults->arm("CreateNatGateway", 1, MotoWithUndoFault::Kind::Refused);
    const auto refused = run({yaml(), "--revert"});
    faults->arm("", 0, MotoWithUndoFault::Kind::Refused);
    EXPECT_EQ(refused.status, 40) << printed(refused);
    EXPECT_TRUE(holdsLine(refused.console, kelvo::commands::TrafficSwitchCmd::CLASS_NAME)) << printed(refused);
    EXPECT_TRUE(owed());

    const auto finished = expectTheRevertGivesBack({yaml(), "--revert"}, start, controllerStart);
    EXPECT_FALSE(holdsLine(finished.console, kelvo::commands::TrafficSwitchCmd::CLASS_NAME)) << printed(finished);
}

class SwitchTrafficTwoNatGwVpcs : public SwitchTrafficNatGwUndo {
protected:
    bool twoVpcs() const override { return true; }
};

// A NAT-gateway undo that stops keeps only its own VPC owed: the revert goes on with the next
// VPC, which it gives back whole, and ends with 40; the next revert finishes the first.
TEST_F(SwitchTrafficTwoNatGwVpcs, AStoppedUndoLeavesTheNextVpcToBeReverted) {
    const Dict start = natWorld();
    const Dict controllerStart = model->dump();
    ASSERT_EQ(run({yaml()}).status, 0);
    faults->arm("CreateNatGateway", 1, MotoWithUndoFault::Kind::Refused);
    const auto failed = run({yaml(), "--revert"});
    EXPECT_EQ(failed.status, 40) << printed(failed);
    EXPECT_TRUE(owed("spoke"));
    EXPECT_FALSE(owed("two"));
    EXPECT_EQ(slotClass(0, "two"), "BaseMemento");
    EXPECT_EQ(slotClass(1, "two"), "BaseMemento");
    EXPECT_FALSE(model->dump()["gateways"].contains(kNatSpokes[1] + "-1"));
    const Dict standing = natWorld()["natgws"];
    EXPECT_EQ(std::count_if(standing.begin(), standing.end(),
                            [&](const Dict& natgw) { return natgw["subnet"] == world.id("main", "subnet", "two-pub-b"); }),
              1);

    expectTheRevertGivesBack({yaml(), "--revert"}, start, controllerStart);
}

}  // namespace
}  // namespace scenario
