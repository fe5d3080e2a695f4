// The per-VPC undo stack of the NAT-gateway replacement, in <folder>/memento.json: each step
// that changes the cloud or the controller pushes the memento that undoes it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/value.hpp"

namespace ferrox::core {

// One undo step. Rebuilt from its class name and toDict() form, so toDict() holds exactly
// what restore() needs; restore() must be safe to run again after a kill part-way (it finds
// the step already undone and does nothing).
class Memento {
public:
    virtual ~Memento() = default;
    virtual std::string className() const = 0;
    virtual base::Dict toDict() const = 0;
    virtual void restore() = 0;
};

// From a stored class name back to a memento.
class MementoRegistry {
public:
    using Make = std::function<std::unique_ptr<Memento>(const base::Dict& attributes)>;
    void add(const std::string& classname, Make make);
    // ValueError naming a class nobody registered.
    std::unique_ptr<Memento> rebuild(const std::string& classname, const base::Dict& attributes) const;

private:
    std::vector<std::pair<std::string, Make>> rows_;
};

// Class-level: one stack is open at a time, the one of the VPC in work.
//
// memento.json: [{"classname": ..., "attributes": {...}, "begin": true|false}, ...], bottom
// first. A group is the run of entries one operation pushed, its first entry begin-marked.
// Every change is written whole and atomically; in dry run (Globals::dry_run) the stack
// changes in memory only.
class MementoHistory {
public:
    MementoHistory() = delete;

    static inline const std::string FILE_NAME = "memento.json";

    // Opens the stack of folder with what earlier runs left there; writes nothing.
    // ValueError for a file that is not a list of entries.
    static void init(const std::string& folder);
    static void append(const Memento& memento, bool MarkBegin = false);
    static bool isEmpty();
    // True when the top entry carries the begin mark; false on an empty stack.
    static bool isCmdBegin();
    // The top entry rebuilt; the stack is unchanged (std::out_of_range when empty).
    static std::unique_ptr<Memento> top();
    // Removes the top entry and returns it rebuilt.
    static std::unique_ptr<Memento> pop();
    // The top entry replaced: a step that learnt more of what it made after it was pushed.
    static void replaceTop(const Memento& memento);
    // The entries, bottom first.
    static const base::Dict& history();

    // The memento classes of the package; tests add their own.
    static MementoRegistry& registry();

    // Tests only: no stack open, the registry back to the package's classes.
    static void resetForTest();

private:
    static base::Dict& opened();
    static void save(base::Dict next);

    static inline std::string path_;
    static inline base::Dict history_;  // null while none is open
};

}  // namespace ferrox::core
