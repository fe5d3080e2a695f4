// Runs the stages of a staged command (AWS switch traffic for one VPC) in the order of its
// stage table, keeps their mementos in the slots of its memento history, stops after a
// breakpoint stage when asked, resumes from the saved slots and reverts them last to first.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "kelvo/commands/StageContext.hpp"
#include "kelvo/commands/history.hpp"

namespace kelvo::commands {

// One row of a stage table; its fields are what do_cmd works with.
struct CommandRecord {
    // The slot of the stage's memento, 0 to rows - 1; -1: never stored, so the stage runs on
    // every forward run and is never reverted. Reverting walks the slots from the highest down.
    int revert_position = -1;
    std::string classname;  // the stage's class, for log lines and the stop message
    // The class's getInputs: the stage's inputs from the director.
    std::function<std::any(StageContext&)> input;
    // The class's constructor: the stage for one run, from those inputs and the director.
    std::function<std::unique_ptr<StageCommand>(std::any dataDict, StageContext&)> make;
    // Stops a forward run with by_stage after the stage has run; stored as the slot's
    // breakpoint flag, which stops a revert run with by_stage after that slot.
    bool breakpoint = false;
    // Runs the stage even when its slot is filled; stored as the slot's sticky flag, so a
    // revert copies the memento and keeps the slot.
    bool always_run = false;
};

// The row of a stage class Cmd, which has CLASS_NAME, an Inputs type, a static
// getInputs(StageContext&) and a constructor (Inputs, StageContext&).
template <class Cmd>
CommandRecord stageRecord(int revert_position, bool breakpoint, bool always_run) {
    return CommandRecord{
        revert_position,
        Cmd::CLASS_NAME,
        [](StageContext& context) { return std::any(Cmd::getInputs(context)); },
        [](std::any dataDict, StageContext& context) -> std::unique_ptr<StageCommand> {
            return std::make_unique<Cmd>(std::any_cast<typename Cmd::Inputs>(std::move(dataDict)), context);
        },
        breakpoint,
        always_run};
}

// The stop at a breakpoint; only handler catches it.
class CmdDoneException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A command body, per VPC: fills sharedEXT_STATE() with the inputs its stages read, makes a
// director with the memento file's name and calls handler with its options; its log set-up
// has added the DETAIL level and the logger operation "detail" before.
//
// `args` is the command body's option map: the director tests revert and by_stage for truth.
class CommandDirector : public StageContext {
public:
    // The stage table of AWS switch traffic: the NAT-gateway route snapshot (no slot), switch
    // traffic in slot 1 (a breakpoint), the NAT-gateway replacement in slot 0.
    static std::vector<CommandRecord> CommandDefinition();

    // The history is filename in Globals::getTmpPath(), with one slot per row of the table.
    // A table row naming a slot outside 0..rows-1 (other than -1), or a slot another row
    // names too, is a std::logic_error before anything is read or created.
    explicit CommandDirector(const std::string& filename);
    CommandDirector(const std::string& filename, std::vector<CommandRecord> table);
    // Its stages and mementos hold the director by reference.
    CommandDirector(const CommandDirector&) = delete;
    CommandDirector& operator=(const CommandDirector&) = delete;

    // The forward walk over the rows, or with revert the slots from the last down to 0, each
    // framed by two DETAIL lines (path, then the slots as JSON). A history whose slot count
    // differs from the table is a ValueError before any stage runs. A breakpoint stop ends
    // the walk and is logged; every other failure passes out, with the closing lines unwritten.
    void handler(const base::Dict& args);
    // One forward stage: run and stored (always_run, or the slot empty), else its slot's
    // state restored into INT_STATE without a run. Raises CmdDoneException at a breakpoint.
    void do_cmd(const base::Dict& args, const CommandRecord& record);
    // Undoes slot position through its memento's restore, and empties the slot only once that
    // succeeded and left nothing owed (a sticky slot stays filled). Raises CmdDoneException after
    // a breakpoint slot.
    void revert_cmd(const base::Dict& args, int position);

    std::string getMementoPath() const;
    // Whether slot position holds a stage's memento.
    bool isSlotFilled(int position) const { return memento_.is_memento_exist_at(position); }
    // Whether any slot does.
    bool anySlotFilled() const;
    // Every slot empty again: a command body that runs every stage of a VPC afresh.
    void emptySlots();
    // Puts memento into slot position with the flags of the row that owns the slot, as if
    // that stage had run: a command body takes up a stage that stopped before it stored one.
    void fillSlot(const Memento& memento, int position);
    // The history's slot list itself.
    base::Dict& getMementoHistory() { return memento_.get_history(); }

    // The maps shared by every director of the process, for the command body to fill.
    static ExtState& sharedEXT_STATE() { return extState_; }
    static base::Dict& sharedINT_STATE() { return intState_; }

    ExtState& EXT_STATE() override { return extState_; }
    base::Dict& INT_STATE() override { return ownIntState_ ? *ownIntState_ : intState_; }
    void assignINT_STATE(base::Dict state) override { ownIntState_ = std::move(state); }

    // Tests only: both shared maps empty again.
    static void resetForTest();

private:
    static std::vector<CommandRecord> checkedTable(std::vector<CommandRecord> table);
    void logSlots();
    void requireSlotPerRecord() const;
    bool ownsSlot(int position) const;

    static inline ExtState extState_;
    static inline base::Dict intState_ = base::Dict::object();

    std::vector<CommandRecord> table_;
    MementoHistory memento_;
    std::optional<base::Dict> ownIntState_;
};

}  // namespace kelvo::commands
