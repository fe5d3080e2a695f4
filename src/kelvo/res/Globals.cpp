// Process-wide state of the AWS commands: the account folders, the dry-run flag and the
// endpoint types of the region in work.
#include "kelvo/res/Globals.hpp"

#include <fmt/format.h>

#include "base/error.hpp"

namespace kelvo::res {

// Keeps the settings that the commands share in static members, so callers need no instance. The
// folder getters rely on setupAccountPath having run: until then the account path is empty and
// getTmpPath returns "/tmp". The dry-run flag and the endpoint map are set and read independently
// of the folders.
void AccountFolders::setup(const std::string& target_location, const std::optional<std::string>& id) {
    // Runs before either member is assigned, so a rejected id leaves the earlier paths intact. An
    // id that is present but empty is rejected too.
    if (id) Globals::checkPlainName("temporary folder id", *id);
    accountPath_ = target_location;
    relativeTmpPath_ = id ? "tmp/" + *id : "tmp";
}

void Globals::setupAccountPath(const std::string& target_location, const std::optional<std::string>& id) {
    folders_.setup(target_location, id);
}

void Globals::checkPlainName(const std::string& what, const std::string& name) {
    // Dots are refused only as the whole name: ".." fails, "a..b" passes.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw base::ValueError(fmt::format("{} '{}' is not a plain file name", what, name));
}

const std::string& Globals::getAccountPath() { return folders_.accountPath(); }

std::string Globals::getTmpPath() { return folders_.tmpPath(); }

const std::string& Globals::getRelativeTmpPath() { return folders_.relativeTmpPath(); }

void Globals::setDryRun(bool flag) { dryRun_ = flag; }

bool Globals::getDryRun() { return dryRun_; }

void Globals::setEndPointTypeMap(const base::Dict& map) {
    if (!map.is_object()) throw base::TypeError("the endpoint type map must be a mapping");
    endPointTypes_ = map;
}

std::optional<std::string> Globals::getEndPointType(const std::string& endpointId) {
    const auto it = endPointTypes_.find(endpointId);
    // A value that is not text, such as null, also gives none.
    if (it == endPointTypes_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void Globals::resetForTest() {
    folders_ = AccountFolders();
    dryRun_ = false;
    endPointTypes_ = base::Dict::object();
}

}  // namespace kelvo::res
