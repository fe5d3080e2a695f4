// The command director over fake stages that record what they do: which stages run, are
// restored or reverted, what the slots hold afterwards and what is logged around the walk.
#include "kelvo/commands/CommandDirector.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "kelvo/commands/TrafficSwitchCmd.hpp"
#include "kelvo/res/Globals.hpp"
#include "support/logcapture.hpp"
#include "support/tempdir.hpp"

namespace kelvo::commands {
namespace {

using base::Dict;
namespace fs = std::filesystem;
using Lines = std::vector<std::pair<int, std::string>>;
// SetUp registers this number with the logger as the level DETAIL and the operation detail. The
// director's dumps of the history path and contents are expected at this level, the stage messages
// at INFO.
constexpr int DETAIL = 15;

// What the fake stages and mementos did, in order, and which of them are to fail.
struct Journal {
    // A test must assign a fresh Journal between two runs, otherwise the events of the first run
    // are still at the front and its failures stay armed.
    std::vector<std::string> events;
    std::set<std::string> failing;
    // The event is recorded before the throw, so a step that fails still shows up in events. The
    // match is on the whole text: failing = {"run NatGwMigrateCmd"} hits that run and no restore.
    void note(const std::string& event) {
        events.push_back(event);
        if (failing.count(event)) throw std::runtime_error(event + " failed");
    }
};
// Global because the director makes stages and mementos itself through the factories, so a test
// has no object of its own to ask.
Journal journal;

// Stands in for a stage's memento under the stage's real memento class name.
class FakeMemento : public Memento {
public:
    FakeMemento(std::string name, Dict state) : name_(std::move(name)), state_(std::move(state)) {}
    std::string className() const override { return name_; }
    // The key "state" has to match the field list and the a.at("state") lookup in SetUp, or a
    // stored memento could not be rebuilt from the file.
    Dict toDict() const override { return Dict{{"state", state_}}; }
    Dict getState() const override { return state_; }
    // The state is assigned before the event is noted, so a restore that is set to fail has
    // already changed the context. The revert test therefore looks at the file, not at the state.
    void restore(StageContext& context) override {
        context.assignINT_STATE(state_);
        journal.note("restore " + name_);
    }

private:
    std::string name_;
    Dict state_;
};

class FakeStage : public StageCommand {
public:
    FakeStage(std::string name, std::string mementoName, StageContext& context)
        : name_(std::move(name)), mementoName_(std::move(mementoName)), context_(context) {}
    // Leaves a mark under the stage's own name in INT_STATE, then notes the run, then takes the
    // state into the memento. A failing stage thus leaves its mark but returns no memento to
    // store.
    std::unique_ptr<Memento> switch_traffic() override {
        context_.INT_STATE()[name_] = "ran";
        journal.note("run " + name_);
        return std::make_unique<FakeMemento>(mementoName_, context_.INT_STATE());
    }

private:
    std::string name_, mementoName_;
    // A reference, so the context has to outlive the stage. The mark set in switch_traffic() lands
    // in the caller's state through it.
    StageContext& context_;
};

// Builds one row of a stage table. The slot is the index in the history, with -1 for a stage that
// stores nothing.
CommandRecord fakeRecord(const std::string& stage, const std::string& memento, int slot, bool breakpoint,
                         bool always_run = false) {
    // The first function stands for collecting the inputs and yields just the stage name; the
    // second gets that value back and makes the stage. Both capture by value, since they run after
    // fakeRecord has returned.
    return CommandRecord{
        slot, stage, [stage](StageContext&) { return std::any(stage); },
        [memento](std::any data, StageContext& context) -> std::unique_ptr<StageCommand> {
            // The cast must name exactly std::string, the type the first function wrapped;
            // std::any_cast throws std::bad_any_cast on any other type.
            return std::make_unique<FakeStage>(std::any_cast<std::string>(data), memento, context);
        },
        breakpoint, always_run};
}

// The shape of the switch-traffic table: snapshot without a slot, switch traffic in slot 1
// (a breakpoint), the NAT-gateway replacement in slot 0.
std::vector<CommandRecord> threeStages() {
    // Three records make a history of three slots, though only indexes 0 and 1 are used. Index 2
    // therefore stays a BaseMemento, which is why the expected slot lists for this table end in
    // kBase.
    return {fakeRecord("NatGwSnapshotCmd", "NatGwSnapshotMemento", -1, false),
            fakeRecord("TrafficSwitchCmd", "SwitchTrafficMemento", 1, true),
            fakeRecord("NatGwMigrateCmd", "NatGwMigrationMemento", 0, false)};
}

// The two states differ in their keys, so a test can tell from the director's final state which
// slot was restored last.
const Dict kSwitchState{{"gw_name", "gw-a"}, {"vpc_cidr_for_snat", Dict::array({"10.0.0.0/16"})}};
const Dict kReplaceState{{"gw_name", "gw-a"}, {"replaced", true}};

// The slots as earlier runs left them: slot 1 after a stop at the breakpoint, both after a
// whole forward run, slot 0 alone after a revert that stopped.
enum Filled { None, SwitchOnly, Both, ReplaceOnly };

class CommandDirectorTest : public ::testing::Test {
protected:
    // Clears the process-wide state first and only then sets the account path and memento classes,
    // because the resets would otherwise run over what was just set up.
    void SetUp() override {
        res::Globals::resetForTest();
        // Puts the account folder inside the temporary directory. The history file then lies at
        // 111122223333/tmp/memento.json below it, the path file() reads.
        res::Globals::setupAccountPath(dir.file("111122223333"), std::nullopt);
        CommandDirector::resetForTest();
        MementoHistory::resetForTest();
        // The history rebuilds stored mementos by class name, so each name used in the tables
        // needs an entry. The lambda may keep the bare pointer since the names are string
        // literals.
        for (const char* name : {"SwitchTrafficMemento", "NatGwMigrationMemento", "NatGwSnapshotMemento", "Sticky"})
            MementoHistory::class_map().add(name, {"state"}, [name](const Dict& a) {
                return std::make_unique<FakeMemento>(name, a.at("state"));
            });
        base::log::addLevelName(DETAIL, "DETAIL");
        base::log::addLevelOperation("detail", DETAIL);
        journal = Journal{};
    }
    // Globals, director, class map and log levels outlive a test, so they are reset here too and
    // tests in other suites do not inherit them.
    void TearDown() override {
        res::Globals::resetForTest();
        CommandDirector::resetForTest();
        MementoHistory::resetForTest();
        base::log::resetForTest();
    }

    std::string memento() const { return res::Globals::getTmpPath() + "/memento.json"; }
    std::string file() const { return dir.read("111122223333/tmp/memento.json"); }
    // Writes the slots through a separate history of 3 slots, the count of threeStages(); another
    // count would make the handler refuse the file. The third argument marks slot 1 as a
    // breakpoint, as its record does.
    void fillSlots(Filled filled) {
        MementoHistory history(res::Globals::getTmpPath(), "memento.json", 3);
        if (filled == SwitchOnly || filled == Both)
            history.add(FakeMemento("SwitchTrafficMemento", kSwitchState), 1, true);
        if (filled == Both || filled == ReplaceOnly)
            history.add(FakeMemento("NatGwMigrationMemento", kReplaceState), 0);
    }
    // Lists the class names by slot index, so position 0 is slot 0 whatever order the stages ran
    // in.
    static std::vector<std::string> classnames(const Dict& slots) {
        std::vector<std::string> names;
        for (const Dict& slot : slots) names.push_back(slot["classname"]);
        return names;
    }

    testsupport::TempDir dir;
    testsupport::LogCapture log{"kelvo.commands.CommandDirector"};
};

// BaseMemento is the class name that an empty slot carries in the file.
const std::string kBase = "BaseMemento", kSwitch = "SwitchTrafficMemento", kReplace = "NatGwMigrationMemento";

// events are in order of execution, slotsAfter is in order of slot index, and infoLines holds just
// the INFO lines between the opening and closing dumps.
struct RunCase {
    const char* name;
    Filled filled;
    Dict args;
    std::vector<std::string> events;
    std::vector<std::string> slotsAfter;
    std::vector<std::string> infoLines;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class CommandDirectorRuns : public CommandDirectorTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(CommandDirectorRuns, RunStoreRestoreAndRevertAsTheSlotsSay) {
    const RunCase& c = GetParam();
    fillSlots(c.filled);
    CommandDirector director("memento.json", threeStages());
    // Taken before handler() runs, since the walk changes the history in place and the opening log
    // lines must show the earlier contents.
    const std::string before = base::jsonIndented(director.getMementoHistory());

    director.handler(c.args);

    EXPECT_EQ(journal.events, c.events);
    const Dict slots = Dict::parse(file());
    EXPECT_EQ(classnames(slots), c.slotsAfter);
    for (const Dict& slot : slots) {
        EXPECT_EQ(slot["breakpoint"], slot["classname"] == kSwitch) << slot.dump();
        EXPECT_EQ(slot["sticky"], false) << slot.dump();
    }
    // Drops the file's final character, the line end, because the logged dump has none.
    const std::string after = file().substr(0, file().size() - 1);
    // The whole log is compared: path, history before, stage messages, path again, history after.
    // An additional or missing line from the director's logger fails the case.
    Lines expected = {{DETAIL, "- " + memento()}, {DETAIL, before}};
    for (const std::string& line : c.infoLines) expected.emplace_back(base::log::INFO, line);
    expected.insert(expected.end(), {{DETAIL, "- " + memento()}, {DETAIL, after}});
    EXPECT_EQ(log.lines(), expected);
}

// kForward has no "revert" and kRevert no "by_stage"; an absent key acts as false, so RevertAll
// passes the breakpoint without stopping.
const Dict kByStage{{"by_stage", true}}, kForward{{"by_stage", false}};
const Dict kRevertByStage{{"revert", true}, {"by_stage", true}}, kRevert{{"revert", true}};

// A stop needs both by_stage and a breakpoint stage that really ran or was reverted. From None,
// slot 1 is filled and the walk ends; from SwitchOnly, slot 1 is just restored and the walk goes
// on to slot 0. The snapshot has no slot, so it runs on each forward walk. Reverting takes slot 1
// before slot 0.
INSTANTIATE_TEST_SUITE_P(
    Runs, CommandDirectorRuns,
    ::testing::Values(
        RunCase{"ForwardByStage", None, kByStage, {"run NatGwSnapshotCmd", "run TrafficSwitchCmd"},
                {kBase, kSwitch, kBase}, {"- Terminate at stage TrafficSwitchCmd"}},
        RunCase{"ForwardByStageAgain", SwitchOnly, kByStage, {"run NatGwSnapshotCmd", "run NatGwMigrateCmd"},
                {kReplace, kSwitch, kBase}, {"- Restore state from TrafficSwitchCmd"}},
        RunCase{"ForwardAll", None, kForward,
                {"run NatGwSnapshotCmd", "run TrafficSwitchCmd", "run NatGwMigrateCmd"},
                {kReplace, kSwitch, kBase}, {}},
        RunCase{"ForwardAllStored", Both, kByStage, {"run NatGwSnapshotCmd"}, {kReplace, kSwitch, kBase},
                {"- Restore state from TrafficSwitchCmd", "- Restore state from NatGwMigrateCmd"}},
        RunCase{"RevertByStage", Both, kRevertByStage, {"restore SwitchTrafficMemento"}, {kReplace, kBase, kBase},
                {"- Terminate at stage SwitchTrafficMemento"}},
        // by_stage, yet no stop: slot 1 is empty and slot 0 is no breakpoint.
        RunCase{"RevertAgain", ReplaceOnly, kRevertByStage, {"restore NatGwMigrationMemento"},
                {kBase, kBase, kBase}, {}},
        RunCase{"RevertAll", Both, kRevert, {"restore SwitchTrafficMemento", "restore NatGwMigrationMemento"},
                {kBase, kBase, kBase}, {}},
        RunCase{"RevertEmpty", None, kRevertByStage, {}, {kBase, kBase, kBase}, {}}),
    [](const ::testing::TestParamInfo<RunCase>& run) { return std::string(run.param.name); });

TEST_F(CommandDirectorTest, RestoringStoredStagesLeavesTheLastSlotsStateInTheDirectorOnly) {
    fillSlots(Both);
    CommandDirector director("memento.json", threeStages());
    director.handler(kForward);
    // The result has no "NatGwSnapshotCmd" key, so restoring a stored state replaces the
    // director's map as a whole instead of merging into it.
    EXPECT_EQ(director.INT_STATE(), kReplaceState);
    EXPECT_EQ(CommandDirector::sharedINT_STATE(), (Dict{{"NatGwSnapshotCmd", "ran"}}))
        << "the shared map keeps what the snapshot wrote; other directors still see it";
    // A new director starts from the shared map, not from the state the previous director ended
    // with.
    CommandDirector next("memento.json", threeStages());
    EXPECT_EQ(next.INT_STATE(), (Dict{{"NatGwSnapshotCmd", "ran"}}));
}

TEST_F(CommandDirectorTest, AFailedStageStoresNothingAndRunsAgainNextTime) {
    journal.failing = {"run NatGwMigrateCmd"};
    CommandDirector director("memento.json", threeStages());
    EXPECT_THROW(director.handler(kForward), std::runtime_error);
    // Slot 1 is already in the file although the walk failed at the next stage, so each memento is
    // written as its stage finishes and not at the end of the walk.
    EXPECT_EQ(classnames(Dict::parse(file())), (std::vector<std::string>{kBase, kSwitch, kBase}));
    EXPECT_EQ(log.lines().size(), 2u) << "no closing lines after a failure";

    // Also clears the set of failures, so the stage that threw can succeed now.
    journal = Journal{};
    // A second director has to find slot 1 in the file; that is why TrafficSwitchCmd is missing
    // from the events below.
    CommandDirector again("memento.json", threeStages());
    again.handler(kForward);
    EXPECT_EQ(journal.events, (std::vector<std::string>{"run NatGwSnapshotCmd", "run NatGwMigrateCmd"}));
    EXPECT_EQ(classnames(Dict::parse(file())), (std::vector<std::string>{kReplace, kSwitch, kBase}));
}

// The slot is emptied only once its memento undid the stage, so a failed revert can be run
// again and still finds what to undo.
TEST_F(CommandDirectorTest, AFailedRevertKeepsTheSlotForTheNextRevert) {
    fillSlots(Both);
    const std::string stored = file();
    journal.failing = {"restore SwitchTrafficMemento"};
    CommandDirector director("memento.json", threeStages());
    EXPECT_THROW(director.handler(kRevert), std::runtime_error);
    // Compares the whole text, so neither slot 1, whose restore threw, nor slot 0, which was not
    // reached, may change.
    EXPECT_EQ(file(), stored);

    journal = Journal{};
    CommandDirector again("memento.json", threeStages());
    again.handler(kRevert);
    EXPECT_EQ(journal.events,
              (std::vector<std::string>{"restore SwitchTrafficMemento", "restore NatGwMigrationMemento"}));
    EXPECT_EQ(classnames(Dict::parse(file())), (std::vector<std::string>{kBase, kBase, kBase}));
}

TEST_F(CommandDirectorTest, NoStageRunsOverAHistoryOfAnotherSlotCount) {
    fs::create_directories(res::Globals::getTmpPath());
    // Stores a file with 2 slots, one fewer than the stage table has records.
    MementoHistory(res::Globals::getTmpPath(), "memento.json", 2).add(BaseMemento(), 0);
    const std::string stored = file();
    for (const Dict& args : {kForward, kRevert}) {
        SCOPED_TRACE(args.dump());
        // Constructed outside the try block: the wrong slot count is reported by handler(), not by
        // the constructor.
        CommandDirector director("memento.json", threeStages());
        try {
            director.handler(args);
            ADD_FAILURE() << "walked a history of 2 slots";
        } catch (const base::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), memento() + " holds 2 slots, not the 3 of the stage table: no stage runs");
        }
        // The count is checked before the first stage, so even the snapshot, which needs no slot,
        // does not run.
        EXPECT_TRUE(journal.events.empty());
        EXPECT_EQ(file(), stored);
    }
}

TEST_F(CommandDirectorTest, AnAlwaysRunStageRunsEveryTimeAndItsSlotSurvivesRevert) {
    const std::vector<CommandRecord> table = {fakeRecord("StickyCmd", "Sticky", 0, false, true),
                                              fakeRecord("TrafficSwitchCmd", "SwitchTrafficMemento", 1, true)};
    // Each pass makes a new director that reads the file. The first runs both stages; the second
    // runs StickyCmd again but takes TrafficSwitchCmd from slot 1. by_stage is false, so the
    // breakpoint does not stop either pass.
    for (int run = 0; run < 2; ++run) CommandDirector("memento.json", table).handler(kForward);
    EXPECT_EQ(journal.events, (std::vector<std::string>{"run StickyCmd", "run TrafficSwitchCmd", "run StickyCmd"}));
    const Dict slot = Dict::parse(file())[0];
    EXPECT_EQ(slot["classname"], "Sticky");
    EXPECT_EQ(slot["sticky"], true);

    journal = Journal{};
    CommandDirector("memento.json", table).handler(kRevert);
    EXPECT_EQ(journal.events, (std::vector<std::string>{"restore SwitchTrafficMemento", "restore Sticky"}));
    // The sticky memento was restored like the other one, yet only slot 1 is emptied.
    EXPECT_EQ(classnames(Dict::parse(file())), (std::vector<std::string>{"Sticky", kBase}));
}

TEST_F(CommandDirectorTest, ADryRunWalksInMemoryAndWritesNoFile) {
    // Set before the director is made, because the constructor must not write anything either.
    res::Globals::setDryRun(true);
    CommandDirector director("memento.json", threeStages());
    director.handler(kForward);
    EXPECT_EQ(journal.events.size(), 3u);
    EXPECT_EQ(classnames(director.getMementoHistory()), (std::vector<std::string>{kReplace, kSwitch, kBase}));
    EXPECT_FALSE(fs::exists(res::Globals::getTmpPath())) << "not even the folder";
}

TEST_F(CommandDirectorTest, AStageTableThatLosesMementosIsRefused) {
    // One record with slot 1 has only index 0 to store in; -2 is neither an index nor the "no
    // slot" value -1; two records on slot 0 would overwrite each other's memento.
    const std::vector<std::vector<CommandRecord>> bad = {
        {fakeRecord("A", "Sticky", 1, false)},
        {fakeRecord("A", "Sticky", -2, false), fakeRecord("B", "Sticky", 0, false)},
        {fakeRecord("A", "Sticky", 0, false), fakeRecord("B", "Sticky", 0, false)},
    };
    // The constructor itself throws, before the folder for the history is made.
    for (const auto& table : bad) EXPECT_THROW(CommandDirector("memento.json", table), std::logic_error);
    EXPECT_FALSE(fs::exists(res::Globals::getTmpPath()));
}

TEST_F(CommandDirectorTest, TheSwitchTrafficStageNeedsEveryInputBeforeItIsMade) {
    // vpcYaml is the one external input supplied, so collecting the inputs of the real stage fails
    // at the next one it looks up, "vpc".
    CommandDirector::sharedEXT_STATE().put("vpcYaml", Dict::object());
    CommandDirector director("memento.json", {stageRecord<TrafficSwitchCmd>(0, true, false)});
    try {
        director.handler(kForward);
        ADD_FAILURE() << "ran without inputs";
    } catch (const base::KeyError& e) {
        EXPECT_EQ(e.key(), "vpc");
    }
    EXPECT_FALSE(fs::exists(memento())) << "nothing stored";
}

}  // namespace
}  // namespace kelvo::commands
