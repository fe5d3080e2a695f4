// The mementos of a staged command kept in numbered slots (or on a stack) of a JSON file.
#include "kelvo/commands/history.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "base/statefile.hpp"
#include "base/textfile.hpp"
#include "kelvo/commands/NatGwMigrateCmd.hpp"
#include "kelvo/commands/TrafficSwitchCmd.hpp"
#include "kelvo/res/Globals.hpp"

namespace kelvo::commands {
namespace {

using base::Dict;
namespace fs = std::filesystem;

// Turns mementos into JSON entries and back, and keeps the list of entries in memory in step with
// a file. The constructor loads the file; add, retrieve, append and pop build a changed copy of
// the list and hand it to save_history, which writes the file and then replaces the list. On the
// way back, the stored classname picks a row of the process-wide class map, and the attribute
// names are checked before the row's maker runs. In dry run the list in memory still changes, but
// neither directory nor file is touched.
base::log::Logger& logger() { return base::log::getLogger("kelvo.commands.history"); }

bool dryRun() { return res::Globals::getDryRun(); }

// The classes of the system, listed here rather than registered by static initialisers,
// which a static library would drop with the object files nothing else references.
MementoClassMap systemClassMap() {
    MementoClassMap map;
    // The list must name each key the maker reads: rebuild() checks the map against it first, so
    // a.at("state") always finds its key.
    map.add("SwitchTrafficMemento", {"state"},
            [](const Dict& a) { return std::make_unique<SwitchTrafficMemento>(a.at("state")); });
    map.add("NatGwMigrationMemento", {"state"},
            [](const Dict& a) { return std::make_unique<NatGwMigrationMemento>(a.at("state")); });
    map.add("NatGwSnapshotMemento", {"state"},
            [](const Dict& a) { return std::make_unique<NatGwSnapshotMemento>(a.at("state")); });
    // An empty slot stores this class with an empty attribute map. Without this row, copying or
    // retrieving an empty slot would end in a ValueError.
    map.add("BaseMemento", {}, [](const Dict&) { return std::make_unique<BaseMemento>(); });
    return map;
}

Dict parseHistory(const std::string& path) {
    Dict loaded;
    try {
        loaded = Dict::parse(base::textfile::read(path));
    } catch (const Dict::parse_error& e) {
        // Only a parse error is reworded here; a failure to read the file passes through as it is.
        throw base::ValueError(fmt::format("{} is not valid JSON: {}", path, e.what()));
    }
    // A document such as {} parses well but is refused, because the methods below index by number
    // and take the entry count as the slot count.
    if (!loaded.is_array()) throw base::ValueError(fmt::format("{} holds no list of mementos", path));
    return loaded;
}

// toDict() first: a memento that cannot give its attributes changes nothing.
Dict entryOf(const Memento& memento, bool breakpoint) {
    Dict attributes = memento.toDict();
    return Dict{{"classname", memento.className()}, {"attributes", std::move(attributes)}, {"breakpoint", breakpoint}};
}

// Only slots have the sticky flag; stack entries are made without it.
Dict slotEntryOf(const Memento& memento, bool breakpoint, bool sticky) {
    Dict entry = entryOf(memento, breakpoint);
    entry["sticky"] = sticky;
    return entry;
}

}  // namespace

// ---- class map ---------------------------------------------------------------------------

void MementoClassMap::add(const std::string& classname, std::vector<std::string> attributes, Make make) {
    // A class name has at most one row. Replacing it in place matters because row() returns the
    // first match, so a second row of the same name would never be reached.
    const auto same = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.classname == classname; });
    Row row{classname, std::move(attributes), std::move(make)};
    if (same != rows_.end())
        *same = std::move(row);
    else
        rows_.push_back(std::move(row));
}

bool MementoClassMap::contains(const std::string& classname) const {
    return std::any_of(rows_.begin(), rows_.end(), [&](const Row& r) { return r.classname == classname; });
}

// The reference points into rows_, so an add() can invalidate it. Use it at once, as rebuild()
// does, and don't keep it.
const MementoClassMap::Row& MementoClassMap::row(const std::string& classname) const {
    for (const Row& r : rows_)
        if (r.classname == classname) return r;
    throw base::ValueError(fmt::format("no memento class is named {}", base::jsonCompact(classname)));
}

std::unique_ptr<Memento> MementoClassMap::rebuild(const std::string& classname, const Dict& attributes) const {
    const Row& r = row(classname);
    if (!attributes.is_object())
        throw base::TypeError(fmt::format("the attributes of {} are no map: {}", classname, attributes.dump()));
    // Names are checked both ways, so the maker sees exactly the listed keys. For a class that
    // takes "state", a map with "state" and "x" fails here on "x", and an empty map fails in the
    // second loop on "state".
    for (const auto& [key, value] : attributes.items())
        if (std::find(r.attributes.begin(), r.attributes.end(), key) == r.attributes.end())
            throw base::TypeError(fmt::format("{} takes no attribute {}", classname, base::jsonCompact(key)));
    for (const std::string& name : r.attributes)
        if (!attributes.contains(name))
            throw base::TypeError(fmt::format("{} needs the attribute {}", classname, base::jsonCompact(name)));
    return r.make(attributes);
}

// ---- lazy existence ----------------------------------------------------------------------

bool MementoExistSequence::next() {
    // The size is read at each request, so entries appended before the end is reached still count.
    // Two entries give true, true, false; ended_ then keeps the answer false even if the list
    // grows. The history must outlive the sequence, which holds only a pointer to its list.
    if (ended_ || position_ >= history_->size()) {
        ended_ = true;
        return false;
    }
    ++position_;
    return true;
}

// ---- history -----------------------------------------------------------------------------

MementoClassMap& MementoHistory::class_map() {
    static MementoClassMap map = systemClassMap();
    return map;
}

void MementoHistory::resetForTest() { class_map() = systemClassMap(); }

Dict MementoHistory::initHistoryList(int size) {
    Dict slots = Dict::array();
    for (int i = 0; i < size; ++i) slots.push_back(slotEntryOf(BaseMemento(), false, false));
    return slots;
}

MementoHistory::MementoHistory(std::string backup_dir, std::string filename, int memento_init_size)
    : backup_dir_(std::move(backup_dir)),
      filename_(std::move(filename)),
      memento_init_size_(memento_init_size),
      history_(initHistoryList(memento_init_size)) {
    // symlink_status doesn't follow links, so a link whose target is gone counts as existing and
    // no directory is created over it.
    if (!fs::exists(fs::symlink_status(backup_dir_))) {
        logger().info(fmt::format("  Backup directory {} doesn't exist, creating.", backup_dir_));
        if (!dryRun()) fs::create_directories(backup_dir_);
    }
    // In dry run the directory may still be missing here; the file is then not found either and
    // the history starts with empty slots.
    read_history();
}

void MementoHistory::read_history() {
    const std::string file = path();
    logger().info("- Read " + file);
    if (!fs::exists(fs::symlink_status(file))) {
        logger().info(fmt::format("  {} not found in {}", filename_, backup_dir_));
        history_ = initHistoryList(memento_init_size_);
        return;
    }
    history_ = parseHistory(file);
    // max() comes before the cast because a negative size would turn into a huge unsigned number.
    // A size of -1 counts as 0, which matches the empty list initHistoryList makes for it.
    if (history_.size() != static_cast<std::size_t>(std::max(memento_init_size_, 0))) {
        logger().error(fmt::format("  **Error** Missing memento entry, expect {} entry", memento_init_size_));
        logger().error("  " + base::jsonCompact(history_));
    }
}

// The list changes only once the file holds the new one, so a failed save leaves memory and
// file alike. A file that holds the list already is not written again (a revert empties slots
// that are empty).
void MementoHistory::save_history(Dict next) {
    // Equal lists alone are not enough to skip the write: emptying an empty slot of a history that
    // has no file yet changes nothing in memory, but the file must still be created.
    const bool stored = next == history_ && fs::exists(fs::symlink_status(path()));
    if (!dryRun() && !stored) base::writeJsonFileAtomically(path(), next, base::FinalNewline::Yes);
    history_ = std::move(next);
}

// With 3 slots, 0 to 2 are accepted, while -1 and 3 throw. The sign is tested before the cast,
// which would otherwise report -1 as past the end. The reference points into history_ and must not
// be used after save_history() has replaced the list.
const Dict& MementoHistory::slot(int index) const {
    if (index < 0) throw std::out_of_range(fmt::format("memento slot {} is below 0", index));
    if (static_cast<std::size_t>(index) >= history_.size())
        throw std::out_of_range(
            fmt::format("memento slot {} is past the end of {} ({} slots)", index, path(), history_.size()));
    return history_[static_cast<std::size_t>(index)];
}

// A slot counts as filled by its classname alone, so storing a BaseMemento is what empties it.
bool MementoHistory::is_memento_exist_at(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= history_.size()) return false;
    return base::at(history_[static_cast<std::size_t>(index)], "classname") != "BaseMemento";
}

void MementoHistory::add(const Memento& memento, int index, bool breakpoint, bool sticky) {
    // Called only for its range check, so a bad index throws before anything is copied or written.
    slot(index);
    Dict next = history_;
    next[static_cast<std::size_t>(index)] = slotEntryOf(memento, breakpoint, sticky);
    save_history(std::move(next));
}

// An empty slot yields a BaseMemento, not a null pointer.
std::unique_ptr<Memento> MementoHistory::make_a_copy(int index) const {
    const Dict& entry = slot(index);
    return class_map().rebuild(base::at(entry, "classname").get<std::string>(), base::at(entry, "attributes"));
}

std::unique_ptr<Memento> MementoHistory::retrieve(int index) {
    // The rebuild comes first, so an entry that cannot be rebuilt stays in its slot. If the save
    // in add() throws, the slot also keeps its entry and the caller gets no memento.
    std::unique_ptr<Memento> memento = make_a_copy(index);
    // The default arguments also reset breakpoint and sticky to false.
    add(BaseMemento(), index);
    return memento;
}

Dict MementoHistory::isBreakpointAt(int index) const {
    // A negative index skips this test and throws in slot(). With 3 slots, 2 gives the flag, 3
    // gives null and -1 throws.
    if (index >= 0 && static_cast<std::size_t>(index) >= history_.size()) return nullptr;
    return base::at(slot(index), "breakpoint");
}

// For slot use only: entries pushed by append() carry no "sticky" key.
Dict MementoHistory::isCmdStickyAt(int index) const {
    if (index >= 0 && static_cast<std::size_t>(index) >= history_.size()) return nullptr;
    return base::at(slot(index), "sticky");
}

void MementoHistory::append(const Memento& memento, bool breakpoint) {
    Dict next = history_;
    next.push_back(entryOf(memento, breakpoint));
    save_history(std::move(next));
}

std::unique_ptr<Memento> MementoHistory::pop() {
    if (history_.empty()) throw std::out_of_range(fmt::format("no memento to pop from {}", path()));
    // A reference into history_, so the memento is built from it before save_history() replaces
    // the list.
    const Dict& last = history_.back();
    std::unique_ptr<Memento> memento =
        class_map().rebuild(base::at(last, "classname").get<std::string>(), base::at(last, "attributes"));
    Dict next = history_;
    // size() - 1 cannot wrap around, since an empty list was refused above.
    next.erase(next.size() - 1);
    save_history(std::move(next));
    return memento;
}

Dict MementoHistory::isBreakpoint() const {
    if (history_.empty()) return true;
    return base::at(history_.back(), "breakpoint");
}

}  // namespace kelvo::commands
