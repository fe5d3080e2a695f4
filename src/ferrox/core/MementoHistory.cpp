// The per-VPC undo stack of the NAT-gateway replacement.
#include "ferrox/core/MementoHistory.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "base/error.hpp"
#include "ferrox/commands/HsSpokeCmd.hpp"
#include "ferrox/commands/NatGwCmd.hpp"
#include "ferrox/commands/SnapshotRTCmd.hpp"
#include "ferrox/core/Globals.hpp"
#include "ferrox/lib/jsonfile.hpp"

namespace ferrox::core {
namespace {

using base::Dict;

// Listed here rather than registered by static initialisers, which a static library would
// drop with the object files nothing else references.
MementoRegistry packageRegistry() {
    MementoRegistry registry;
    registry.add(commands::SnapshotRTMemento::CLASS_NAME,
                 [](const Dict& a) { return std::make_unique<commands::SnapshotRTMemento>(a); });
    registry.add(commands::NatGwMemento::CLASS_NAME,
                 [](const Dict& a) { return std::make_unique<commands::NatGwMemento>(a); });
    registry.add(commands::HsSpokeMemento::CLASS_NAME,
                 [](const Dict& a) { return std::make_unique<commands::HsSpokeMemento>(a); });
    return registry;
}

// The three keys written here are the ones isEntry() demands when the file is read back.
// className() has to equal the name the class was registered under, because rebuilding looks it up
// by that text alone.
Dict entryOf(const Memento& memento, bool begin) {
    return {{"classname", memento.className()}, {"attributes", memento.toDict()}, {"begin", begin}};
}

// Checks the shape only: {"classname": "X", "attributes": {}, "begin": true} passes even when X is
// not registered. Such an entry gets through init() and raises its ValueError when top() or pop()
// rebuilds it. is_object() comes first so that the lookups run on an object.
bool isEntry(const Dict& entry) {
    return entry.is_object() && base::get(entry, "classname").is_string() &&
           base::get(entry, "attributes").is_object() && base::get(entry, "begin").is_boolean();
}

std::unique_ptr<Memento> rebuilt(const Dict& entry) {
    return MementoHistory::registry().rebuild(entry["classname"].get<std::string>(), entry["attributes"]);
}

}  // namespace

void MementoRegistry::add(const std::string& classname, Make make) {
    for (auto& row : rows_)
        if (row.first == classname) {
            // A second add() under a known name replaces the maker in its row, so a name has one
            // row and the search in rebuild() is unambiguous.
            row.second = std::move(make);
            return;
        }
    rows_.emplace_back(classname, std::move(make));
}

std::unique_ptr<Memento> MementoRegistry::rebuild(const std::string& classname, const Dict& attributes) const {
    for (const auto& row : rows_)
        if (row.first == classname) return row.second(attributes);
    throw base::ValueError(fmt::format("no undo step is named {}", base::jsonCompact(classname)));
}

MementoRegistry& MementoHistory::registry() {
    // Built on the first call, so it depends on no order among static initialisers. Later add()
    // calls change this one object, and rebuilding sees them.
    static MementoRegistry registry = packageRegistry();
    return registry;
}

void MementoHistory::init(const std::string& folder) {
    const std::string path = folder + "/" + FILE_NAME;
    Dict loaded = lib::readJsonFile(path).value_or(Dict::array());
    if (!loaded.is_array()) throw base::ValueError(path + " holds no list of undo steps");
    for (const Dict& entry : loaded)
        if (!isEntry(entry)) throw base::ValueError(path + " holds an entry that is no undo step: " + entry.dump());
    // Assigned only after the whole list has passed: an init() that throws leaves the stack that
    // was open before, path and entries, as it was. A folder without the file gives an empty list,
    // which counts as an open stack.
    path_ = path;
    history_ = std::move(loaded);
}

Dict& MementoHistory::opened() {
    // Null means init() has not opened a stack, while an empty array is an open stack with nothing
    // to undo. Keeping the two apart stops a step from being pushed where no file would record it.
    if (history_.is_null()) throw std::logic_error("MementoHistory: no undo stack is open");
    return history_;
}

// Memory follows the file only once the file holds the new list.
void MementoHistory::save(Dict next) {
    if (!Globals::dry_run) lib::writeJsonFile(path_, next);
    history_ = std::move(next);
}

void MementoHistory::append(const Memento& memento, bool MarkBegin) {
    // A copy, not a reference: the change is made on the copy, so when save() throws while
    // writing, the stack in memory still equals the file.
    Dict next = opened();
    next.push_back(entryOf(memento, MarkBegin));
    save(std::move(next));
}

bool MementoHistory::isEmpty() { return opened().empty(); }

// The emptiness test must come first, since back() of an empty array is undefined.
bool MementoHistory::isCmdBegin() { return !isEmpty() && opened().back()["begin"].get<bool>(); }

std::unique_ptr<Memento> MementoHistory::top() {
    if (isEmpty()) throw std::out_of_range("no undo step in " + path_);
    return rebuilt(opened().back());
}

std::unique_ptr<Memento> MementoHistory::pop() {
    // Rebuilt before anything is removed, so an empty stack or an unregistered class throws with
    // the entry still in place. From [A, B] this returns B and the file then holds [A]. The step
    // is off the record once pop() returns, whereas top() keeps it recorded while its restore()
    // runs.
    std::unique_ptr<Memento> memento = top();
    Dict next = opened();
    next.erase(next.size() - 1);
    save(std::move(next));
    return memento;
}

void MementoHistory::replaceTop(const Memento& memento) {
    if (isEmpty()) throw std::out_of_range("no undo step in " + path_);
    Dict next = opened();
    // The begin mark is carried over from the old entry, so replacing the first step of a group
    // does not merge that group with the one below it.
    next.back() = entryOf(memento, next.back()["begin"].get<bool>());
    save(std::move(next));
}

// This refers to the live list: append(), pop() and replaceTop() replace its contents, so take a
// copy before changing the stack during a walk over it.
const Dict& MementoHistory::history() { return opened(); }

void MementoHistory::resetForTest() {
    path_.clear();
    history_ = nullptr;
    registry() = packageRegistry();
}

}  // namespace ferrox::core
