// The VNet address changes under way.
#include "kelvo/arm/vnetchanges.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/error.hpp"
#include "base/statefile.hpp"
#include "base/textfile.hpp"

namespace kelvo::arm {
namespace {

namespace fs = std::filesystem;
using base::Dict;

// Each missing folder of the path, made with no access for anyone but this user.
void makeFolders(const fs::path& folder) {
    fs::path made;
    for (const auto& part : folder) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
            throw base::ValueError("cannot make the folder " + made.string() + ": " + std::strerror(errno));
    }
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

bool isText(const Dict& d, const char* key) { return d.contains(key) && d[key].is_string(); }

}  // namespace

PendingChangeFile::PendingChangeFile(fs::path file, std::string what, std::string removableOnce)
    : file_(std::move(file)), what_(std::move(what)), removableOnce_(std::move(removableOnce)) {}

void PendingChangeFile::refuse(const std::string& why) const {
    throw base::ValueError(file_.string() + " cannot be read as a record of " + what_ + " (" + why +
                           "): mend it, or remove it once " + removableOnce_);
}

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
    if (file_.has_parent_path()) makeFolders(file_.parent_path());
    base::writeJsonFileAtomically(file_.string(), record, base::FinalNewline::Yes);
}

void PendingChangeFile::remove() const {
    std::error_code error;
    fs::remove(file_, error);
    if (error) throw base::ValueError("cannot remove " + file_.string() + ": " + error.message());
}

namespace {

// The record the file holds, each VNet's entry checked for the members the next run reads.
Dict readRecord(const PendingChangeFile& file) {
    const auto doc = file.read();
    if (!doc) return Dict::object();
    if (!doc->is_object()) file.refuse("no JSON object");
    for (const auto& [vnetId, entry] : doc->items()) {
        if (!entry.is_object()) file.refuse("the entry of " + vnetId + " is no JSON object");
        if (entry.contains("peeringSync") && !entry["peeringSync"].is_boolean())
            file.refuse("the peeringSync of " + vnetId + " is neither true nor false");
        if (entry.contains("addressSpace")) {
            const Dict& space = entry["addressSpace"];
            if (!space.is_array() || space.empty() ||
                !std::all_of(space.begin(), space.end(), [](const Dict& p) { return p.is_string(); }))
                file.refuse("the addressSpace of " + vnetId + " is no list of prefixes");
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

VnetChangeRecord::VnetChangeRecord(fs::path file)
    : file_(std::move(file), "VNet changes",
            "the VNets it names have their hub connections and peerings back"),
      entries_(readRecord(file_)) {}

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
    if (connections.empty()) entries_[vnetId].erase("hubConnections");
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

void VnetChangeRecord::setAddressWrite(const std::string& vnetId, const Dict& prefixes) {
    Dict entries = entries_;  // held only once it is on disk: a write is owed only when recorded
    entries[vnetId]["addressSpace"] = prefixes;
    file_.write(entries);
    entries_ = std::move(entries);
}

void VnetChangeRecord::clearAddressWrite(const std::string& vnetId) {
    if (!holdsAddressWrite(vnetId)) return;
    entries_[vnetId].erase("addressSpace");
    dropIfDone(vnetId);
    save();
}

bool VnetChangeRecord::holdsAddressWrite(const std::string& vnetId) const {
    return entries_.contains(vnetId) && entries_[vnetId].contains("addressSpace");
}

void VnetChangeRecord::dropIfDone(const std::string& vnetId) {
    const Dict& entry = entries_[vnetId];
    if (base::get(entry, "hubConnections", Dict::array()).empty() &&
        !base::isTrue(base::get(entry, "peeringSync")) && !entry.contains("addressSpace"))
        entries_.erase(vnetId);
}

void VnetChangeRecord::save() const {
    if (entries_.empty()) {
        file_.remove();
        return;
    }
    file_.write(entries_);
}

}  // namespace kelvo::arm
