// The mementos of a staged command kept in numbered slots (or on a stack) of a JSON file, so
// that their state outlives the process: a later run skips the stages already done and a
// revert run finds what to undo.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "kelvo/commands/StageContext.hpp"

namespace kelvo::commands {

// The memento of an empty slot: no attributes, nothing to restore.
class BaseMemento : public Memento {
public:
    std::string className() const override { return "BaseMemento"; }
    base::Dict toDict() const override { return base::Dict::object(); }
    base::Dict getState() const override { return base::Dict::object(); }
    void restore(StageContext&) override {}
};

// From a stored class name back to a memento. Each class names the attributes its
// constructor takes; a rebuild passes exactly those.
class MementoClassMap {
public:
    // Builds the memento from an attribute map already checked against the class's names.
    using Make = std::function<std::unique_ptr<Memento>(const base::Dict& attributes)>;

    // Registers (or replaces) a class. Tests register fake stage mementos this way.
    void add(const std::string& classname, std::vector<std::string> attributes, Make make);
    bool contains(const std::string& classname) const;
    // ValueError for a class nobody registered; TypeError naming class and attribute when
    // attributes is no map, lacks one the class takes or holds one it does not take.
    std::unique_ptr<Memento> rebuild(const std::string& classname, const base::Dict& attributes) const;

private:
    struct Row {
        std::string classname;
        std::vector<std::string> attributes;
        Make make;
    };
    const Row& row(const std::string& classname) const;

    std::vector<Row> rows_;
};

// A lazy answer to "is there a memento?": true once per entry of the list, counted from the
// first request, then false at that request and every later one.
class MementoExistSequence {
public:
    explicit MementoExistSequence(const base::Dict& history) : history_(&history) {}
    bool next();

private:
    const base::Dict* history_;
    std::size_t position_ = 0;
    bool ended_ = false;
};

// The history file <backup_dir>/<filename> ("memento.json"): a JSON array of entries
// {"classname", "attributes", "breakpoint"[, "sticky"]}, written whole and atomically after
// every change, never in dry run (Globals::getDryRun, read at each decision). A change whose
// save fails is not made: the list stays as the file holds it.
//
// Slot use (memento_init_size > 0): that many slots, each empty ("BaseMemento") until add()
// fills it. Stack use (0): append() pushes, pop() takes the last entry.
//
// Indexes below 0 are refused (std::out_of_range naming the index), except by
// is_memento_exist_at, which answers false: the director asks it for stages without a slot.
class MementoHistory {
public:
    // Creates a missing backup_dir (not in dry run) and reads the file; writes nothing. A file
    // that is not JSON, or whose top level is no array, is a ValueError naming it; a slot count
    // other than memento_init_size is logged as an error and the list kept as read.
    explicit MementoHistory(std::string backup_dir = ".", std::string filename = "memento.json",
                            int memento_init_size = 0);

    // size separate empty slots; none for a size of 0 or less.
    static base::Dict initHistoryList(int size);

    // The memento classes a history can rebuild: "SwitchTrafficMemento",
    // "NatGwMigrationMemento", "NatGwSnapshotMemento" and "BaseMemento". One table for the process, filled on first use.
    static MementoClassMap& class_map();

    // Slot use.
    bool is_memento_exist_at(int index) const;
    void add(const Memento& memento, int index, bool breakpoint = false, bool sticky = false);
    // The slot's memento rebuilt, then the slot emptied and the file written.
    std::unique_ptr<Memento> retrieve(int index);
    // The slot's memento rebuilt; slot and file unchanged.
    std::unique_ptr<Memento> make_a_copy(int index) const;
    // The slot's flag as stored; null (no value) for an index at or past the end.
    base::Dict isBreakpointAt(int index) const;
    base::Dict isCmdStickyAt(int index) const;

    // Stack use.
    void append(const Memento& memento, bool breakpoint = false);
    // The last entry's memento; the entry is removed (and the file written) only once the
    // rebuild succeeded, so an entry that cannot be rebuilt stays.
    std::unique_ptr<Memento> pop();
    MementoExistSequence is_memento_exist() const { return MementoExistSequence(history_); }
    // true for an empty list, else the last entry's flag as stored.
    base::Dict isBreakpoint() const;
    bool isEmpty() const { return history_.empty(); }

    int getDeployedSpokeCount() const { return deployed_spoke_cnt_; }
    // The list itself, not a copy.
    base::Dict& get_history() { return history_; }
    const base::Dict& get_history() const { return history_; }
    const std::string& get_backup_dir() const { return backup_dir_; }
    const std::string& get_memento_filename() const { return filename_; }

    // Tests only: the class map back to the classes of the system.
    static void resetForTest();

private:
    std::string path() const { return backup_dir_ + "/" + filename_; }
    void read_history();
    void save_history(base::Dict next);
    const base::Dict& slot(int index) const;

    std::string backup_dir_;
    std::string filename_;
    int memento_init_size_;
    base::Dict history_;
    int deployed_spoke_cnt_ = 0;
};

}  // namespace kelvo::commands
