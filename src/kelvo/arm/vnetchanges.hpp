// The VNet address changes under way, on disk from before each step until it is undone or
// finished. A run stopped at any point (an error, Ctrl-C, kill -9) leaves what the next run
// needs to finish the work.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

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

// The changes kelvo.arm.mgmt_vnet_cidr has under way: per VNet, the virtual-hub connections
// taken down for the change, the address space whose write has not ended Succeeded, and whether
// the ends of its peerings have still to take up a written address space.
class VnetChangeRecord {
public:
    // The record the file holds; none yet: an empty record. A file that holds no such record
    // is the base::ValueError of PendingChangeFile.
    explicit VnetChangeRecord(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_.path(); }
    // {<vnet id>: {"hubConnections": [<serialised connection>, ...], "addressSpace": [<prefix>,
    // ...], "peeringSync": true}}, in the order recorded; a VNet leaves it once it has none.
    const base::Dict& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

    // Each is on disk when it returns (an atomic replace); the file goes once nothing is left.
    void addConnection(const std::string& vnetId, const base::Dict& connection);
    void removeConnection(const std::string& vnetId, const std::string& connectionId);
    void setPeeringSync(const std::string& vnetId, bool pending);
    // The prefixes to write, from before the write goes out until it has ended Succeeded.
    void setAddressWrite(const std::string& vnetId, const base::Dict& prefixes);
    void clearAddressWrite(const std::string& vnetId);
    bool holdsAddressWrite(const std::string& vnetId) const;

private:
    void dropIfDone(const std::string& vnetId);
    void save() const;

    PendingChangeFile file_;
    base::Dict entries_ = base::Dict::object();
};

}  // namespace kelvo::arm
