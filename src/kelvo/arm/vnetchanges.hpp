// The VNet address changes under way, on disk from before each step until it is undone or
// finished. A run stopped at any point (an error, Ctrl-C, kill -9) leaves what the next run
// needs to finish the work.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/value.hpp"

namespace kelvo::arm {

// One JSON file that holds a change under way: written whole before the change goes out and
// removed once the change is undone or finished. Whatever keeps it from being read (it cannot
// be told whether it is there, it is no regular file, it cannot be read, it holds no such
// record) is a base::ValueError of one form that names the file and what to do:
// "<file> cannot be read as a record of <what> (<why>): mend it, or remove it once <when>".
class PendingChangeFile {
public:
    // what: the change it records; removableOnce: when the operator may remove it by hand.
    PendingChangeFile(std::filesystem::path file, std::string what, std::string removableOnce);

    const std::filesystem::path& path() const { return file_; }
    // The document the file holds; nullopt when there is no file.
    std::optional<base::Dict> read() const;
    // The error of the one form, for a document that is not the record it should be.
    [[noreturn]] void refuse(const std::string& why) const;
    // On disk when it returns (an atomic replace); missing folders are made, for this user only.
    void write(const base::Dict& record) const;
    // Gone when it returns; a file that cannot be removed is a base::ValueError.
    void remove() const;

private:
    std::filesystem::path file_;
    std::string what_, removableOnce_;
};

// The user's state folder, where the VNet-prefix commands keep their records so that a run from
// any working folder finds them: $XDG_STATE_HOME/kelvo, else ~/.local/state/kelvo. A relative
// XDG_STATE_HOME is passed over, as the XDG rules ask; without an absolute HOME then, the records
// have no place, a base::ValueError ("the records of <what> have no folder: ...") and never "no
// record".
std::filesystem::path userStateFolder(const std::string& what);

// The records one command keeps in a state folder, one per subscription and VNet name:
// "<kind>-pending.<subscription in lower case>.<vnet>.json". Commands of other kinds never take
// each other's.
class RecordFolder {
public:
    RecordFolder(std::filesystem::path folder, std::string kind);

    // A VNet name that could not name a file of its own is a base::ValueError.
    std::filesystem::path fileOf(const std::string& subscription, const std::string& vnetName) const;
    // Every record of the subscription, in name order; none while there is no folder, which must
    // then be one that can be made. A folder that cannot be read or made is a base::ValueError
    // naming it and what to do.
    std::vector<std::filesystem::path> recordsOf(const std::string& subscription) const;

private:
    std::string namePrefix(const std::string& subscription) const;

    std::filesystem::path folder_;
    std::string kind_;
};

// The address-space write a record holds until it has ended Succeeded: the whole prefix list it
// writes and, beside it, the change itself (the prefixes it adds and those it removes), so that a
// later run makes that change on the prefixes the VNet holds by then and keeps what was added
// meanwhile. A record of an earlier version holds the list alone.
class PrefixChange {
public:
    // The write of `after` to a VNet whose prefixes read `before`.
    static PrefixChange between(const base::Dict& before, const base::Dict& after);
    // As a record holds it: the list, and the change when there (kChangeKey); anything else is
    // file.refuse naming `where`.
    static PrefixChange fromRecord(const base::Dict& prefixes, const base::Dict* change, const PendingChangeFile& file,
                                   const std::string& where);

    // The member that holds the change beside the list: {"added": [...], "removed": [...]}.
    static constexpr const char* kChangeKey = "addressChange";
    const base::Dict& prefixes() const { return prefixes_; }
    // nullopt for an earlier version's record.
    std::optional<base::Dict> changeDict() const;

    // What is owed to the VNet as it reads now (its Resource Manager document).
    struct Rewrite;
    // A document without its prefix list is addressPrefixesOf's base::ValueError: nothing is
    // owed to a VNet whose prefixes are not known.
    Rewrite onto(const base::Dict& vnetNow) const;
    // The alert for Rewrite::keptBeyond.
    static std::string keptBeyondText(const std::string& vnetName, const std::vector<std::string>& kept);

private:
    base::Dict prefixes_ = base::Dict::array();
    std::optional<std::vector<std::string>> added_, removed_;  // nullopt: not recorded
};

struct PrefixChange::Rewrite {
    base::Dict prefixes;  // the prefixes read, the change made on them
    bool send = true;     // false when the change is in place and the VNet reads Succeeded
    // An earlier version's record: the prefixes read beyond its list, kept as they are.
    std::vector<std::string> keptBeyond;
    // The write of `prefixes` as a record holds it. For an earlier version's record, what its
    // list adds to the prefixes read: what they held beyond it is no part of the change.
    PrefixChange change;
};

// The prefix list of a VNet's Resource Manager document (properties.addressSpace.addressPrefixes);
// a document without one, or with anything but texts there, is a base::ValueError naming the
// VNet ("vnet <name> reads without a list of address prefixes"): it is never taken as empty.
base::Dict addressPrefixesOf(const base::Dict& vnetDocument);

// Whether a VNet document reads provisioningState Succeeded (any letter case).
bool readsSucceeded(const base::Dict& vnetNow);

// The codes of a 404 that say a VNet (or a virtual hub) is gone: its own (ResourceNotFound), or
// its resource group's (ResourceGroupNotFound). Any other failure of a read leaves it there as far
// as is known.
bool namesVnetGone(const std::string& code);

// The changes kelvo.arm.mgmt_vnet_cidr has under way in one file: per VNet, the virtual-hub
// connections taken down for the change, the address space whose write has not ended Succeeded,
// and whether the ends of its peerings have still to take up a written address space.
class VnetChangeRecord {
public:
    // The record the file holds; none yet: an empty record. A file that holds no such record
    // is the base::ValueError of PendingChangeFile.
    explicit VnetChangeRecord(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_.path(); }
    // {<vnet id>: {"hubConnections": [<serialised connection>, ...], "addressSpace": [<prefix>,
    // ...], "addressChange": {...}, "peeringSync": true}}, in the order recorded; a VNet leaves
    // it once it has none.
    const base::Dict& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    bool holds(const std::string& vnetId) const { return entries_.contains(vnetId); }

    // Each is on disk when it returns (an atomic replace); the file goes once nothing is left.
    void addConnection(const std::string& vnetId, const base::Dict& connection);
    void removeConnection(const std::string& vnetId, const std::string& connectionId);
    void setPeeringSync(const std::string& vnetId, bool pending);
    // The write, from before it goes out until it has ended Succeeded.
    void setAddressWrite(const std::string& vnetId, const PrefixChange& write);
    void clearAddressWrite(const std::string& vnetId);
    bool holdsAddressWrite(const std::string& vnetId) const;
    std::optional<PrefixChange> addressWrite(const std::string& vnetId) const;
    // Everything of a VNet that is gone: nothing of it is left to finish.
    void dropVnet(const std::string& vnetId);

private:
    void dropIfDone(const std::string& vnetId);
    void save() const;

    PendingChangeFile file_;
    base::Dict entries_ = base::Dict::object();
};

// Where kelvo.arm.mgmt_vnet_cidr keeps its changes: one record per subscription and VNet name in
// a state folder, and the one file an earlier version kept beside the logs, which is finished
// where it is.
class VnetChangeRecords {
public:
    static constexpr const char* kKind = "mgmt_vnet_cidr";
    // The earlier version's file name.
    static constexpr const char* kEarlierName = "mgmt_vnet_cidr-pending.json";

    // Reads at once the earlier version's file (when there) and every record of these
    // subscriptions in the folder; one that cannot be read is a base::ValueError.
    VnetChangeRecords(const std::filesystem::path& folder, std::filesystem::path earlierFile,
                      const std::vector<std::string>& subscriptions);

    // Each record read that holds something, the earlier version's first.
    std::vector<VnetChangeRecord*> held();
    // The record of a VNet: the earlier version's while that holds it, else its own file.
    VnetChangeRecord& of(const std::string& vnetId);
    // Whether a change of the VNet is still owed.
    bool owes(const std::string& vnetId);

private:
    RecordFolder folder_;
    std::optional<VnetChangeRecord> earlier_;
    std::map<std::filesystem::path, VnetChangeRecord> own_;
};

}  // namespace kelvo::arm
