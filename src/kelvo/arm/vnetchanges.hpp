// The VNet address changes under way, on disk from before each step until it is undone or
// finished: per VNet, the virtual-hub connections taken down for the change and whether the
// far sides of its peerings have still to take up a written address space. A run stopped at
// any point (an error, Ctrl-C, kill -9) leaves what the next run needs to finish the work.
#pragma once

#include <filesystem>
#include <string>

#include "base/value.hpp"

namespace kelvo::arm {

class VnetChangeRecord {
public:
    // The record the file holds; none yet: an empty record. A file that holds no record is a
    // base::ValueError naming it.
    explicit VnetChangeRecord(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }
    // {<vnet id>: {"hubConnections": [<serialised connection>, ...], "peeringSync": true}}, in
    // the order recorded; a VNet leaves it once it has neither.
    const base::Dict& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

    // Each is on disk when it returns (an atomic replace); the file goes once nothing is left.
    void addConnection(const std::string& vnetId, const base::Dict& connection);
    void removeConnection(const std::string& vnetId, const std::string& connectionId);
    void setPeeringSync(const std::string& vnetId, bool pending);

private:
    void dropIfDone(const std::string& vnetId);
    void save() const;

    std::filesystem::path file_;
    base::Dict entries_ = base::Dict::object();
};

}  // namespace kelvo::arm
