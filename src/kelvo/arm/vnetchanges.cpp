// The VNet address changes under way.
#include "kelvo/arm/vnetchanges.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.hpp"
#include "base/statefile.hpp"
#include "base/text.hpp"
#include "base/textfile.hpp"
#include "cloud/azure/models.hpp"
#include "kelvo/core/config_checker.hpp"

namespace kelvo::arm {
namespace {

namespace fs = std::filesystem;
using base::Dict;

// Each missing folder of the path, made with no access for anyone but this user.
void makeFolders(const fs::path& folder) {
    fs::path made;
    for (const auto& part : folder) {
        made /= part;
        // For /a/b this tries /, /a and /a/b in turn. A part already there answers EEXIST and
        // keeps its own mode. Trying first instead of testing first also copes with another
        // process making the same folder at that moment.
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
            throw base::ValueError("cannot make the folder " + made.string() + ": " + std::strerror(errno));
    }
}

// Without a line break find gives npos and the whole text is returned. It keeps a parser's message
// to one line inside a refusal.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

bool isText(const Dict& d, const char* key) { return d.contains(key) && d[key].is_string(); }

// An empty list passes. The helpers below read each item as a string without asking, so a list
// must have passed this check before it reaches them.
bool isPrefixList(const Dict& list) {
    return list.is_array() && std::all_of(list.begin(), list.end(), [](const Dict& p) { return p.is_string(); });
}

// Compares the text as written, so one range spelled in two ways counts as two prefixes.
bool listed(const Dict& list, const std::string& prefix) {
    return std::find(list.begin(), list.end(), Dict(prefix)) != list.end();
}

std::vector<std::string> textsOf(const Dict& list) {
    std::vector<std::string> out;
    for (const auto& prefix : list) out.push_back(prefix.get<std::string>());
    return out;
}

// The prefixes of `of` that `in` lacks, in the order of `of`.
std::vector<std::string> missingFrom(const Dict& of, const Dict& in) {
    std::vector<std::string> out;
    for (const auto& prefix : of)
        if (!listed(in, prefix.get<std::string>())) out.push_back(prefix.get<std::string>());
    return out;
}

Dict listOf(const std::vector<std::string>& prefixes) {
    // Starting from an array keeps an empty list a list; a null would be refused by isPrefixList
    // when the record is read back.
    Dict out = Dict::array();
    for (const auto& prefix : prefixes) out.push_back(prefix);
    return out;
}

// A state folder that is not there yet is made with the first record: the nearest part of its
// path that is there must be a folder, or the record could not be kept.
void checkCanBeMade(const fs::path& folder) {
    // Starts at the parent because the caller has already found the folder itself missing. With
    // only /home/u present, /home/u/.local/state/kelvo is followed up through .local/state and
    // .local to /home/u, which is a folder and ends the walk.
    for (fs::path part = folder.parent_path();; part = part.parent_path()) {
        std::error_code error;
        const fs::file_status status = fs::status(part, error);
        // Tested before the error code, since status may set that for a missing path as well. The
        // root is its own parent, and the second condition stops the loop there.
        if (status.type() == fs::file_type::not_found && part != part.parent_path()) continue;
        if (!error && fs::is_directory(status)) return;
        throw base::ValueError(
            "the state folder " + folder.string() + " cannot be made (" +
            (error ? part.string() + ": " + error.message() : part.string() + " is no folder") +
            "): let XDG_STATE_HOME, or else HOME, name a folder this user can write");
    }
}

}  // namespace

fs::path userStateFolder(const std::string& what) {
    // An unset, empty or relative value counts as not given. A relative one would tie the records
    // to the working directory, and a run started elsewhere would not find them.
    const auto absolute = [](const char* name) -> std::optional<fs::path> {
        const char* value = std::getenv(name);
        if (value == nullptr || fs::path(value).is_relative()) return std::nullopt;
        return fs::path(value);
    };
    // XDG_STATE_HOME=/var/s gives /var/s/kelvo; failing that, HOME=/home/u gives
    // /home/u/.local/state/kelvo.
    if (const auto state = absolute("XDG_STATE_HOME")) return *state / "kelvo";
    if (const auto home = absolute("HOME")) return *home / ".local" / "state" / "kelvo";
    throw base::ValueError("the records of " + what +
                           " have no folder: neither XDG_STATE_HOME nor HOME names an absolute path");
}

RecordFolder::RecordFolder(fs::path folder, std::string kind) : folder_(std::move(folder)), kind_(std::move(kind)) {}

// Shared by fileOf and recordsOf, so a file written by one is found by the other. Lower case makes
// the spelling of the subscription irrelevant, and the closing dot keeps an id from matching a
// longer one that begins with it.
std::string RecordFolder::namePrefix(const std::string& subscription) const {
    return kind_ + "-pending." + base::text::lower(subscription) + ".";
}

fs::path RecordFolder::fileOf(const std::string& subscription, const std::string& vnetName) const {
    // Both texts become part of one file name, so they are checked before the path is put
    // together.
    if (!core::rules::isPlainId(subscription) || !core::rules::isVnetName(vnetName))
        throw base::ValueError("vnet " + vnetName + " of subscription " + subscription + " cannot name a record file");
    return folder_ / (namePrefix(subscription) + vnetName + ".json");
}

std::vector<fs::path> RecordFolder::recordsOf(const std::string& subscription) const {
    // Always throws, so the code after a call to it can count on the folder being readable.
    const auto unreadable = [&](const std::string& why) {
        throw base::ValueError("the state folder " + folder_.string() + " cannot be read (" + why +
                               "): make it a folder this user can read and write");
    };
    std::error_code error;
    const fs::file_status status = fs::status(folder_, error);
    if (status.type() == fs::file_type::not_found) {
        // No folder means no records, but a place where none could be made is reported now, before
        // a change is under way that could not be recorded.
        checkCanBeMade(folder_);
        return {};
    }
    if (error) unreadable(error.message());
    if (!fs::is_directory(status)) unreadable("it is no folder");
    const std::string prefix = namePrefix(subscription);
    constexpr std::string_view suffix = ".json";
    std::vector<fs::path> out;
    // A failure to open or to advance sets the error and ends the loop; the check after it then
    // throws, so a partial listing is never returned as if it were complete.
    for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // The size test asks for at least one character between prefix and suffix, so a file name
        // without a VNet name is passed over.
        if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix))
            out.push_back(it->path());
    }
    if (error) unreadable(error.message());
    // Directory order is unspecified; sorting gives the same order on each run.
    std::sort(out.begin(), out.end());
    return out;
}

// From [A, B] to [B, C] gives added [C] and removed [A]. The two lists are set together here and
// in fromRecord, and changeDict relies on that when it tests only one of them.
PrefixChange PrefixChange::between(const Dict& before, const Dict& after) {
    PrefixChange out;
    out.prefixes_ = after;
    out.added_ = missingFrom(after, before);
    out.removed_ = missingFrom(before, after);
    return out;
}

PrefixChange PrefixChange::fromRecord(const Dict& prefixes, const Dict* change, const PendingChangeFile& file,
                                      const std::string& where) {
    if (!isPrefixList(prefixes)) file.refuse(where + " is no list of prefixes");
    PrefixChange out;
    out.prefixes_ = prefixes;
    // Leaves both lists unset, not empty: that is how onto tells a record without a change from
    // one whose change is known.
    if (change == nullptr) return out;
    const auto part = [&](const char* key) {
        // A change that is no object becomes a null here and so meets the same refusal as one
        // without the list.
        const Dict list = change->is_object() ? base::get(*change, key) : Dict();
        if (!isPrefixList(list))
            file.refuse(where + " has an " + kChangeKey + " without a list of " + key + " prefixes");
        return textsOf(list);
    };
    out.added_ = part("added");
    out.removed_ = part("removed");
    return out;
}

std::optional<Dict> PrefixChange::changeDict() const {
    // Without a known change there is nothing to store, and setAddressWrite then leaves the key
    // out, so the record keeps its meaning when read again.
    if (!added_) return std::nullopt;
    return Dict{{"added", listOf(*added_)}, {"removed", listOf(*removed_)}};
}

// Applies the recorded change to what the VNet holds now instead of sending the recorded list, so
// prefixes added by others since then survive. With added [C], removed [A] and a VNet now at [A,
// B, D], the result is [B, D, C].
PrefixChange::Rewrite PrefixChange::onto(const Dict& vnetNow) const {
    const Dict now = addressPrefixesOf(vnetNow);
    Rewrite out;
    out.prefixes = Dict::array();
    // An earlier version's record: every prefix of its list is owed, none is known to go.
    const std::vector<std::string> added = added_ ? *added_ : textsOf(prefixes_);
    const std::vector<std::string> removed = removed_ ? *removed_ : std::vector<std::string>{};
    for (const auto& prefix : now) {
        const std::string text = prefix.get<std::string>();
        if (std::find(removed.begin(), removed.end(), text) == removed.end()) out.prefixes.push_back(text);
    }
    // A prefix that is already there is not added twice, so applying the same change again after
    // it went through alters nothing.
    for (const auto& prefix : added)
        if (!listed(out.prefixes, prefix)) out.prefixes.push_back(prefix);
    // The change still owed is carried on unaltered and only its full list is brought up to date.
    // Working it out anew from the present state would lose the parts already made.
    if (added_) {
        out.change = *this;
        out.change.prefixes_ = out.prefixes;
    } else {
        // With a recorded list of [B, C] and a VNet now at [A, B], the result is [A, B, C]: A is
        // reported as kept beyond the record, and the new change is added [C], removed nothing.
        out.keptBeyond = missingFrom(now, prefixes_);
        out.change = between(now, out.prefixes);
    }
    // Kept prefixes stay in their order and additions go to the end, so equal lists mean there is
    // nothing to alter. A VNet whose last write did not succeed is sent again even then.
    out.send = out.prefixes != now || !readsSucceeded(vnetNow);
    return out;
}

std::string PrefixChange::keptBeyondText(const std::string& vnetName, const std::vector<std::string>& kept) {
    return "vnet " + vnetName + " holds " + fmt::to_string(fmt::join(kept, ", ")) +
           " beyond the prefix list of a record an earlier version made, which holds no change of its own: they "
           "are kept, and a removal owed among them is not made (run the command with --delete for it again)";
}

Dict addressPrefixesOf(const Dict& vnetDocument) {
    // Gives null for anything that is no object, so a gap at any depth falls through to the single
    // error below.
    const auto member = [](const Dict& d, const char* key) { return d.is_object() ? base::get(d, key) : Dict(); };
    const Dict prefixes = member(member(member(vnetDocument, "properties"), "addressSpace"), "addressPrefixes");
    if (isPrefixList(prefixes)) return prefixes;
    const Dict name = member(vnetDocument, "name");
    throw base::ValueError("vnet " + (name.is_string() ? name.get<std::string>() : std::string("(no name)")) +
                           " reads without a list of address prefixes");
}

// A missing or odd state counts as not succeeded, which makes onto ask for the write again. The
// case of the word does not matter.
bool readsSucceeded(const Dict& vnetNow) {
    const Dict properties = base::get(vnetNow, "properties", Dict::object());
    const Dict state = properties.is_object() ? base::get(properties, "provisioningState") : Dict();
    return state.is_string() && base::text::lower(state.get<std::string>()) == "succeeded";
}

// A VNet is gone as well when its whole resource group is, so either code counts.
bool namesVnetGone(const std::string& code) { return code == "ResourceNotFound" || code == "ResourceGroupNotFound"; }

PendingChangeFile::PendingChangeFile(fs::path file, std::string what, std::string removableOnce)
    : file_(std::move(file)), what_(std::move(what)), removableOnce_(std::move(removableOnce)) {}

// Never returns. The checks in read, fromRecord and readRecord lean on this and go on as if the
// condition they refused could not hold.
void PendingChangeFile::refuse(const std::string& why) const {
    throw base::ValueError(file_.string() + " cannot be read as a record of " + what_ + " (" + why +
                           "): mend it, or remove it once " + removableOnce_);
}

// Only a missing file gives an empty result. Whatever else prevents reading is refused, so a
// damaged record cannot pass for having nothing owed.
std::optional<Dict> PendingChangeFile::read() const {
    std::error_code error;
    const fs::file_status status = fs::status(file_, error);
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    if (error) refuse("whether it is there cannot be told: " + error.message());
    if (!fs::is_regular_file(status)) refuse("it is no regular file");
    std::string text;
    try {
        text = base::textfile::read(file_);
    } catch (const base::ValueError& e) {
        refuse(e.what());
    }
    try {
        return Dict::parse(text);
    } catch (const Dict::parse_error& e) {
        refuse("no JSON: " + firstLine(e.what()));
    }
}

void PendingChangeFile::write(const Dict& record) const {
    // A bare file name has no parent path, and then there is no folder to make.
    if (file_.has_parent_path()) makeFolders(file_.parent_path());
    base::writeJsonFileAtomically(file_.string(), record, base::FinalNewline::Yes);
}

void PendingChangeFile::remove() const {
    std::error_code error;
    // Removing a file that is not there is no error, so save may call this for a record that was
    // never written.
    fs::remove(file_, error);
    if (error) throw base::ValueError("cannot remove " + file_.string() + ": " + error.message());
}

namespace {

// The record the file holds, each VNet's entry checked for the members the next run reads.
Dict readRecord(const PendingChangeFile& file) {
    const auto doc = file.read();
    // No file reads as an empty object, so a new record and an absent one are the same to the
    // class below.
    if (!doc) return Dict::object();
    if (!doc->is_object()) file.refuse("no JSON object");
    for (const auto& [vnetId, entry] : doc->items()) {
        if (!entry.is_object()) file.refuse("the entry of " + vnetId + " is no JSON object");
        if (entry.contains("peeringSync") && !entry["peeringSync"].is_boolean())
            file.refuse("the peeringSync of " + vnetId + " is neither true nor false");
        if (entry.contains("addressSpace")) {
            // Called for its checks alone and the result dropped: a bad entry is refused on
            // loading, not halfway through a run when addressWrite reads it.
            PrefixChange::fromRecord(entry["addressSpace"],
                                     entry.contains(PrefixChange::kChangeKey) ? &entry[PrefixChange::kChangeKey] : nullptr,
                                     file, "the addressSpace of " + vnetId);
        }
        if (!entry.contains("hubConnections")) continue;
        if (!entry["hubConnections"].is_array()) file.refuse("the hubConnections of " + vnetId + " are no list");
        for (const auto& connection : entry["hubConnections"]) {
            if (!connection.is_object() || !isText(connection, "id") || !isText(connection, "name"))
                file.refuse("a hub connection of " + vnetId + " has no id or name");
        }
    }
    return *doc;
}

}  // namespace

// The entries are read through file_, and members are initialised in the order the class declares
// them, so file_ has to be declared before entries_.
VnetChangeRecord::VnetChangeRecord(fs::path file)
    : file_(std::move(file), "VNet changes",
            "the VNets it names have their hub connections and peerings back"),
      entries_(readRecord(file_)) {}

void VnetChangeRecord::addConnection(const std::string& vnetId, const Dict& connection) {
    // The brackets add the VNet's entry and its list when they are missing; a new list starts as
    // null, which the next line turns into an array.
    Dict& connections = entries_[vnetId]["hubConnections"];
    if (!connections.is_array()) connections = Dict::array();
    connections.push_back(connection);
    save();
}

void VnetChangeRecord::removeConnection(const std::string& vnetId, const std::string& connectionId) {
    // Needed because the brackets below would otherwise create an entry for a VNet that has none.
    if (!entries_.contains(vnetId)) return;
    Dict& connections = entries_[vnetId]["hubConnections"];
    if (!connections.is_array()) connections = Dict::array();
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        if (base::get(*it, "id") == connectionId) {
            connections.erase(it);
            // Erasing invalidates the iterator, so the loop must stop here; one call takes out one
            // connection at most.
            break;
        }
    }
    // This ends the life of the connections reference, as dropIfDone may too, so it must not be
    // used from here on.
    if (connections.empty()) entries_[vnetId].erase("hubConnections");
    dropIfDone(vnetId);
    save();
}

void VnetChangeRecord::setPeeringSync(const std::string& vnetId, bool pending) {
    if (pending) {
        entries_[vnetId]["peeringSync"] = true;
    } else if (entries_.contains(vnetId)) {
        // A finished sync is taken out, not stored as false, so that the entry can go once nothing
        // else is owed.
        entries_[vnetId].erase("peeringSync");
        dropIfDone(vnetId);
    }
    save();
}

void VnetChangeRecord::setAddressWrite(const std::string& vnetId, const PrefixChange& write) {
    Dict entries = entries_;  // held only once it is on disk: a write is owed only when recorded
    Dict& entry = entries[vnetId];
    entry["addressSpace"] = write.prefixes();
    if (const auto change = write.changeDict()) {
        entry[PrefixChange::kChangeKey] = *change;
    } else {
        // Clears the change of an earlier write, which would otherwise be read together with the
        // new list it does not belong to.
        entry.erase(PrefixChange::kChangeKey);
    }
    // If this throws, entries_ still matches the file on disk, which is why the move comes after
    // it.
    file_.write(entries);
    entries_ = std::move(entries);
}

void VnetChangeRecord::clearAddressWrite(const std::string& vnetId) {
    if (!holdsAddressWrite(vnetId)) return;
    entries_[vnetId].erase("addressSpace");
    // The change has meaning only beside its list, so both go together.
    entries_[vnetId].erase(PrefixChange::kChangeKey);
    dropIfDone(vnetId);
    save();
}

std::optional<PrefixChange> VnetChangeRecord::addressWrite(const std::string& vnetId) const {
    // entries_ cannot gain a key in a const method, so the lookups below need this check first.
    if (!holdsAddressWrite(vnetId)) return std::nullopt;
    const Dict& entry = entries_[vnetId];
    return PrefixChange::fromRecord(entry["addressSpace"],
                                    entry.contains(PrefixChange::kChangeKey) ? &entry[PrefixChange::kChangeKey] : nullptr,
                                    file_, "the addressSpace of " + vnetId);
}

// Gives up everything owed for the VNet at once: connections, peering sync and address write.
void VnetChangeRecord::dropVnet(const std::string& vnetId) {
    if (!holds(vnetId)) return;
    entries_.erase(vnetId);
    save();
}

bool VnetChangeRecord::holdsAddressWrite(const std::string& vnetId) const {
    return entries_.contains(vnetId) && entries_[vnetId].contains("addressSpace");
}

// The entry must exist, which the callers make sure of. An empty connection list counts as done.
// Nothing is written here; the callers save afterwards.
void VnetChangeRecord::dropIfDone(const std::string& vnetId) {
    const Dict& entry = entries_[vnetId];
    if (base::get(entry, "hubConnections", Dict::array()).empty() &&
        !base::isTrue(base::get(entry, "peeringSync")) && !entry.contains("addressSpace"))
        entries_.erase(vnetId);
}

void VnetChangeRecord::save() const {
    // An empty record is kept as no file at all, so recordsOf does not list it on the next run.
    if (entries_.empty()) {
        file_.remove();
        return;
    }
    file_.write(entries_);
}

VnetChangeRecords::VnetChangeRecords(const fs::path& folder, fs::path earlierFile,
                                     const std::vector<std::string>& subscriptions)
    : folder_(folder, kKind) {
    VnetChangeRecord earlier(std::move(earlierFile));
    // The shared earlier file is held on to only while it still has entries; new ones go to a file
    // per VNet.
    if (!earlier.empty()) earlier_.emplace(std::move(earlier));
    for (const auto& subscription : subscriptions)
        for (const auto& path : folder_.recordsOf(subscription)) own_.try_emplace(path, path);
}

// The pointers lead into this object's own records and must not outlive it. Records emptied during
// the run stay in own_ and are passed over here.
std::vector<VnetChangeRecord*> VnetChangeRecords::held() {
    std::vector<VnetChangeRecord*> out;
    if (earlier_ && !earlier_->empty()) out.push_back(&*earlier_);
    for (auto& [path, record] : own_)
        if (!record.empty()) out.push_back(&record);
    return out;
}

VnetChangeRecord& VnetChangeRecords::of(const std::string& vnetId) {
    // A VNet named in the earlier file goes on being recorded there, so what it owes is not split
    // between two files.
    if (earlier_ && earlier_->holds(vnetId)) return *earlier_;
    const cloud::azure::ResourceId id(vnetId);
    const fs::path path = folder_.fileOf(id.subscription(), id.name());
    // Returns the record already loaded for this path or loads it now. A VNet without a file gets
    // an empty record, and nothing reaches the disk until a change is saved.
    return own_.try_emplace(path, path).first->second;
}

// Asking may add an empty record to own_, which held leaves out.
bool VnetChangeRecords::owes(const std::string& vnetId) { return of(vnetId).holds(vnetId); }

}  // namespace kelvo::arm
