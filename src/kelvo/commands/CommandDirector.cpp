// Runs the stages of a staged command in the order of its stage table, with resume, stop at a
// breakpoint and revert.
#include "kelvo/commands/CommandDirector.hpp"

#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "kelvo/commands/NatGwMigrateCmd.hpp"
#include "kelvo/commands/TrafficSwitchCmd.hpp"
#include "kelvo/res/Globals.hpp"

namespace kelvo::commands {
namespace {

using base::Dict;

base::log::Logger& logger() { return base::log::getLogger("kelvo.commands.CommandDirector"); }

bool option(const Dict& args, const char* name) { return base::truthy(base::get(args, name)); }

}  // namespace

std::vector<CommandRecord> CommandDirector::CommandDefinition() {
    // Row order is the forward order, and slot numbers set the revert order. Forward runs take
    // snapshot, switch, replacement. A revert walks slots 2, 1, 0, so traffic is switched back
    // before the NAT-gateway work is undone. Slot 2 belongs to no row, as three rows give three
    // slots and one row takes none.
    return {stageRecord<NatGwSnapshotCmd>(-1, false, false), stageRecord<TrafficSwitchCmd>(1, true, false),
            stageRecord<NatGwMigrateCmd>(0, false, false)};
}

CommandDirector::CommandDirector(const std::string& filename) : CommandDirector(filename, CommandDefinition()) {}

// table_ is declared before memento_, so the check has passed and the row count is known when the
// history is built. Swapping the two members in the class would size the history from an unbuilt
// table.
CommandDirector::CommandDirector(const std::string& filename, std::vector<CommandRecord> table)
    : table_(checkedTable(std::move(table))),
      memento_(res::Globals::getTmpPath(), filename, static_cast<int>(table_.size())) {}

// A row that names no slot of the history would run and then silently lose its memento.
std::vector<CommandRecord> CommandDirector::checkedTable(std::vector<CommandRecord> table) {
    std::set<int> slots;
    for (const CommandRecord& record : table) {
        if (record.revert_position == -1) continue;
        if (record.revert_position < 0 || record.revert_position >= static_cast<int>(table.size()))
            throw std::logic_error(fmt::format("stage table: {} names slot {} of a history of {} slots",
                                               record.classname, record.revert_position, table.size()));
        // With a shared slot, the second stage would find the first one's memento there and be
        // restored from it instead of running.
        if (!slots.insert(record.revert_position).second)
            throw std::logic_error(fmt::format("stage table: {} names slot {}, which another stage holds",
                                               record.classname, record.revert_position));
    }
    return table;
}

std::string CommandDirector::getMementoPath() const {
    return memento_.get_backup_dir() + "/" + memento_.get_memento_filename();
}

void CommandDirector::logSlots() {
    logger().detail("- " + getMementoPath());
    logger().detail(base::jsonIndented(getMementoHistory()));
}

// A stage that ran over such a history could find no slot to keep its memento in.
void CommandDirector::requireSlotPerRecord() const {
    const std::size_t slots = memento_.get_history().size();
    if (slots != table_.size())
        throw base::ValueError(fmt::format("{} holds {} slots, not the {} of the stage table: no stage runs",
                                           getMementoPath(), slots, table_.size()));
}

// False for -1, which is how do_cmd runs a stage without storing its memento.
bool CommandDirector::ownsSlot(int position) const {
    return position >= 0 && position < static_cast<int>(table_.size());
}

void CommandDirector::handler(const Dict& args) {
    // Logged ahead of the slot check, so the slots of a refused history are still in the log.
    logSlots();
    requireSlotPerRecord();
    try {
        if (option(args, "revert")) {
            // The counter is a signed int because the loop ends by going below 0.
            for (int position = static_cast<int>(table_.size()) - 1; position >= 0; --position)
                revert_cmd(args, position);
        } else {
            for (const CommandRecord& record : table_) do_cmd(args, record);
        }
    } catch (const CmdDoneException& e) {
        // Caught outside both loops, so a stop leaves the remaining rows or slots untouched and
        // still reaches the closing slot lines.
        logger().info(fmt::format("- {}", e.what()));
    }
    logSlots();
}

void CommandDirector::do_cmd(const Dict& args, const CommandRecord& record) {
    if (record.always_run || !memento_.is_memento_exist_at(record.revert_position)) {
        // Inputs are gathered just before the stage runs, not up front, because they may depend on
        // the INT_STATE that earlier rows left, whether those ran or were restored.
        std::unique_ptr<StageCommand> command = record.make(record.input(*this), *this);
        std::unique_ptr<Memento> made = command->switch_traffic();
        if (!made) throw std::logic_error(record.classname + " gave no memento");
        // Stored before the breakpoint test below, so the next forward run finds the slot filled
        // and carries on behind this stage.
        if (ownsSlot(record.revert_position))
            memento_.add(*made, record.revert_position, record.breakpoint, record.always_run);
        // Tested only after a real run. A second by_stage run restores TrafficSwitchCmd from slot
        // 1 without coming here and so goes on to NatGwMigrateCmd.
        if (option(args, "by_stage") && record.breakpoint)
            throw CmdDoneException("Terminate at stage " + record.classname);
        return;
    }
    logger().info("- Restore state from " + record.classname);
    // The saved state replaces the whole INT_STATE of this director, so later stages read what
    // this stage left, such as gw_name.
    assignINT_STATE(memento_.make_a_copy(record.revert_position)->getState());
}

void CommandDirector::revert_cmd(const Dict& args, int position) {
    // Both flags are read before the slot may be overwritten below.
    const bool stop = base::truthy(memento_.isBreakpointAt(position));
    const bool sticky = base::truthy(memento_.isCmdStickyAt(position));
    std::unique_ptr<Memento> saved = memento_.make_a_copy(position);
    saved->restore(*this);
    // Emptied only once undone: a revert that fails or meets a refusal leaves the slot for the
    // next revert run.
    if (!sticky && !saved->leftOwed()) memento_.add(BaseMemento(), position);
    // Comes after the emptying, so the next revert run does not undo this slot a second time.
    if (option(args, "by_stage") && stop) throw CmdDoneException("Terminate at stage " + saved->className());
}

bool CommandDirector::anySlotFilled() const {
    for (int position = 0; position < static_cast<int>(table_.size()); ++position)
        if (isSlotFilled(position)) return true;
    return false;
}

void CommandDirector::emptySlots() {
    for (int position = 0; position < static_cast<int>(table_.size()); ++position)
        if (isSlotFilled(position)) memento_.add(BaseMemento(), position);
}

// checkedTable lets no two rows share a slot, so the first match is the only one. With the table
// of CommandDefinition, slot 2 has no row and ends in the logic_error.
void CommandDirector::fillSlot(const Memento& memento, int position) {
    for (const CommandRecord& record : table_) {
        if (record.revert_position != position) continue;
        memento_.add(memento, position, record.breakpoint, record.always_run);
        return;
    }
    throw std::logic_error(fmt::format("stage table: no stage owns slot {}", position));
}

// Clears the shared maps only; a living director that was assigned its own INT_STATE keeps it.
void CommandDirector::resetForTest() {
    extState_.clear();
    intState_ = Dict::object();
}

}  // namespace kelvo::commands
