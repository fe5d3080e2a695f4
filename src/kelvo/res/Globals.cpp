// Process-wide state of the AWS commands: the account folders, the dry-run flag and the
// endpoint types of the region in work.
#include "kelvo/res/Globals.hpp"

#include <fmt/format.h>

#include "base/error.hpp"

namespace kelvo::res {

void Globals::setupAccountPath(const std::string& target_location, const std::optional<std::string>& id) {
    if (id) checkPlainName("temporary folder id", *id);
    accountPath_ = target_location;
    relativeTmpPath_ = id ? "tmp/" + *id : "tmp";
}

void Globals::checkPlainName(const std::string& what, const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw base::ValueError(fmt::format("{} '{}' is not a plain file name", what, name));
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
