// The VNet address changes under way.
#include "kelvo/arm/vnetchanges.hpp"

#include <system_error>

#include "base/error.hpp"
#include "base/statefile.hpp"
#include "base/textfile.hpp"

namespace kelvo::arm {
namespace {

using base::Dict;

Dict readRecord(const std::filesystem::path& file) {
    std::error_code ignored;
    if (!std::filesystem::exists(file, ignored)) return Dict::object();
    Dict entries;
    try {
        entries = Dict::parse(base::textfile::read(file));
    } catch (const Dict::parse_error&) {
        entries = nullptr;
    }
    if (!entries.is_object())
        throw base::ValueError(file.string() + " holds no record of VNet changes: mend it, or remove it once the VNets "
                               "it names have their hub connections and peerings back");
    return entries;
}

}  // namespace

VnetChangeRecord::VnetChangeRecord(std::filesystem::path file) : file_(std::move(file)), entries_(readRecord(file_)) {}

void VnetChangeRecord::addConnection(const std::string& vnetId, const Dict& connection) {
    Dict& connections = entries_[vnetId]["hubConnections"];
    if (!connections.is_array()) connections = Dict::array();
    connections.push_back(connection);
    save();
}

void VnetChangeRecord::removeConnection(const std::string& vnetId, const std::string& connectionId) {
    if (!entries_.contains(vnetId)) return;
    Dict& connections = entries_[vnetId]["hubConnections"];
    if (!connections.is_array()) connections = Dict::array();
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        if (base::get(*it, "id") == connectionId) {
            connections.erase(it);
            break;
        }
    }
    dropIfDone(vnetId);
    save();
}

void VnetChangeRecord::setPeeringSync(const std::string& vnetId, bool pending) {
    if (pending) {
        entries_[vnetId]["peeringSync"] = true;
    } else if (entries_.contains(vnetId)) {
        entries_[vnetId].erase("peeringSync");
        dropIfDone(vnetId);
    }
    save();
}

void VnetChangeRecord::dropIfDone(const std::string& vnetId) {
    const Dict& entry = entries_[vnetId];
    if (base::get(entry, "hubConnections", Dict::array()).empty() && !base::isTrue(base::get(entry, "peeringSync")))
        entries_.erase(vnetId);
}

void VnetChangeRecord::save() const {
    if (!entries_.empty()) {
        base::writeJsonFileAtomically(file_.string(), entries_, base::FinalNewline::Yes);
        return;
    }
    std::error_code error;
    std::filesystem::remove(file_, error);
    if (error) throw base::ValueError("cannot remove " + file_.string() + ": " + error.message());
}

}  // namespace kelvo::arm
