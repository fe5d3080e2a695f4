// Process-wide state of the AWS commands: the account folders, the dry-run flag and the
// endpoint types of the region in work.
#include "kelvo/res/Globals.hpp"

#include <fmt/format.h>

#include "base/error.hpp"

namespace kelvo::res {
namespace {

// The id names a folder inside the account folder: it must not climb out of it.
void checkFolderId(const std::string& id) {
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
        id.find('\0') != std::string::npos)
        throw base::ValueError(fmt::format("temporary folder id '{}' is not a plain folder name", id));
}

}  // namespace

void Globals::setupAccountPath(const std::string& target_location, const std::optional<std::string>& id) {
    if (id) checkFolderId(*id);
    accountPath_ = target_location;
    relativeTmpPath_ = id ? "tmp/" + *id : "tmp";
}

const std::string& Globals::getAccountPath() { return accountPath_; }

std::string Globals::getTmpPath() { return accountPath_ + "/" + relativeTmpPath_; }

const std::string& Globals::getRelativeTmpPath() { return relativeTmpPath_; }

void Globals::setDryRun(bool flag) { dryRun_ = flag; }

bool Globals::getDryRun() { return dryRun_; }

void Globals::setEndPointTypeMap(const base::Dict& map) {
    if (!map.is_object()) throw base::TypeError("the endpoint type map must be a mapping");
    endPointTypes_ = map;
}

std::optional<std::string> Globals::getEndPointType(const std::string& endpointId) {
    const auto it = endPointTypes_.find(endpointId);
    if (it == endPointTypes_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void Globals::resetForTest() {
    accountPath_.clear();
    relativeTmpPath_ = "tmp";
    dryRun_ = false;
    endPointTypes_ = base::Dict::object();
}

}  // namespace kelvo::res
