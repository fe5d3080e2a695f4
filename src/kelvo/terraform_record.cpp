// The state files of an AWS account's temporary folder: the discovery record discovery.json and
// the revert record revert.json, with each VPC's entries in it and the marks of reverts not
// finished.
#include "kelvo/terraform.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "base/statefile.hpp"
#include "base/textfile.hpp"
#include "kelvo/terraform_detail.hpp"

namespace fs = std::filesystem;

namespace kelvo {
namespace {

using terraform_detail::accountFile;
using terraform_detail::dryRun;
using terraform_detail::tmpFile;
using terraform_detail::writeTarget;

const char* const kDiscoveryFile = "discovery.json";
const char* const kRevertFile = "revert.json";
const char* const kRevertOwed = "revert_owed";
const char* const kRevertReleased = "revert_released";

base::log::Logger& logger() { return base::log::getLogger("kelvo.terraform"); }

// fileName must stay inside the account folder.
fs::path confinedAccountFile(const std::string& fileName) {
    const fs::path rel = fs::path(fileName).lexically_normal();
    if (fileName.empty() || rel.is_absolute() || rel.empty() || *rel.begin() == "..") {
        throw base::ValueError(
            fmt::format("not a file of the account folder: {}", base::jsonCompact(fileName)));
    }
    return accountFile(rel.string());
}

base::Dict parseStateText(const std::string& text, const fs::path& path) {
    base::Dict stored;
    try {
        stored = base::Dict::parse(text);
    } catch (const base::Dict::parse_error& e) {
        throw base::ValueError(fmt::format("{} holds no JSON object: {}", path.string(), e.what()));
    }
    if (!stored.is_object()) throw base::ValueError(fmt::format("{} holds no JSON object", path.string()));
    return stored;
}

// A missing state file reads as the fallback.
// The text last read is parsed once: a switch run reads discovery.json again for each VPC, and
// parsing it each time would make the run's cost grow with the square of its VPCs.
base::Dict readJsonOr(const fs::path& path, const base::Dict& fallback) {
    if (!fs::exists(path)) return fallback;
    static std::string lastText;
    static base::Dict lastParsed;
    std::string text = base::textfile::read(path);
    if (lastParsed.is_null() || text != lastText) {
        lastParsed = parseStateText(text, path);
        lastText = std::move(text);
    }
    return lastParsed;
}

// What tells one content of a file from another without reading it: a replace gives the file a
// new inode, an edit in place a new size or modification time.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

// nullopt when there is no file; a ValueError when it cannot be looked at.
std::optional<FileIdentity> identityOf(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw base::ValueError(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
    }
    return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                        st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

// revert.json as this process last read or wrote it: its identity then (looked at before a
// read, so a write in between shows as a change) and its text, empty when there was none.
struct RevertFileSeen {
    fs::path path;
    std::optional<FileIdentity> identity;
    std::string text;
};

RevertFileSeen& revertFileSeen() {
    static RevertFileSeen seen;
    return seen;
}

RevertFileSeen readRevertFile(const fs::path& path) {
    RevertFileSeen file{path, identityOf(path), ""};
    if (file.identity) file.text = base::textfile::read(path);
    return file;
}

// The record a revert.json holds; the three maps the revert steps read are always there (a
// record stored without one of them recorded nothing there).
base::Dict revertRecordOf(const RevertFileSeen& file) {
    base::Dict record = base::Dict::object();
    if (file.identity) record = parseStateText(file.text, file.path);
    for (const char* key : {"gw_adv_cidr", "static", "propagated"})
        if (!record.contains(key)) record[key] = base::Dict::object();
    return record;
}

// Applies on the map `now` what `mine` changed of `base`, map by map: a key this process added,
// removed or gave another value; a changed list or plain value replaces what `now` holds there.
// A map `now` no longer holds comes back with this process's changes only, when there are any.
void applyChanges(const base::Dict& base, const base::Dict& mine, base::Dict& now) {
    for (const auto& [key, value] : base.items())
        if (!mine.contains(key)) now.erase(key);
    for (const auto& [key, value] : mine.items()) {
        const base::Dict before = base::get(base, key);
        if (before == value) continue;
        if (!before.is_object() || !value.is_object()) {
            now[key] = value;
            continue;
        }
        base::Dict into = base::get(now, key);
        if (!into.is_object()) into = base::Dict::object();
        applyChanges(before, value, into);
        if (!into.empty() || now.contains(key)) now[key] = std::move(into);
    }
}

// Another process may have written revert.json since this one last read or wrote it (an
// operator's release, a run beside this one): then the record is read again and this process's
// changes since are applied on what it holds now. This process writes each change through, so
// the file holds all of them unless that other writer took them out. A stat when nothing
// changed, not a parse.
void takeUpOtherWrites(const fs::path& path, base::Dict& record) {
    RevertFileSeen& seen = revertFileSeen();
    if (seen.path != path || identityOf(path) == seen.identity) return;
    RevertFileSeen file = readRevertFile(path);
    base::Dict now = revertRecordOf(file);
    applyChanges(revertRecordOf(seen), record, now);
    record = std::move(now);
    seen = std::move(file);
}

void writeStateFile(const fs::path& path, const base::Dict& record) {
    if (dryRun()) return;
    const fs::path target = writeTarget(path);
    fs::create_directories(target.parent_path());
    base::writeJsonFileAtomically(target.string(), record, base::FinalNewline::No);
}

base::Dict recordedSize(const std::string& fileName, const base::Dict& revertInfo) {
    return base::get(base::get(revertInfo, "file_sizes", base::Dict::object()), fileName);
}

// A map of marks keyed by record key; the map goes with its last mark.
void clearMark(base::Dict& revertInfo, const char* marks, const std::string& recordKey) {
    if (!revertInfo.contains(marks)) return;
    revertInfo[marks].erase(recordKey);
    if (revertInfo[marks].empty()) revertInfo.erase(marks);
}

}  // namespace

void Terraform::storeDiscoveryInfo(const base::Dict& info) { writeStateFile(tmpFile(kDiscoveryFile), info); }

base::Dict Terraform::readDiscoveryInfo() {
    return readJsonOr(tmpFile(kDiscoveryFile), {{"subnetResourceNames", base::Dict::object()},
                                                {"mainRtbSubnetAzRecords", base::Dict::object()},
                                                {"hs_spoke_gw_infos", base::Dict::object()}});
}

// The identity is looked at after the rename: a write by another process in between would pass
// for this one's.
void Terraform::storeRevertInfo(base::Dict& info) {
    if (dryRun()) return;
    const fs::path target = writeTarget(tmpFile(kRevertFile));
    takeUpOtherWrites(target, info);
    std::string text = base::jsonStateText(target.string(), info, base::FinalNewline::No);
    fs::create_directories(target.parent_path());
    base::textfile::replace(target, text);
    revertFileSeen() = {target, identityOf(target), std::move(text)};
}

void Terraform::refreshRevertInfo(base::Dict& info) { takeUpOtherWrites(tmpFile(kRevertFile), info); }

base::Dict Terraform::readRevertInfo() {
    RevertFileSeen file = readRevertFile(tmpFile(kRevertFile));
    base::Dict record = revertRecordOf(file);
    revertFileSeen() = std::move(file);
    return record;
}

void Terraform::deleteRevertInfo() {
    const fs::path path = tmpFile(kRevertFile);
    if (dryRun()) return;
    fs::remove(path);
    revertFileSeen() = {path, std::nullopt, ""};
}

namespace terraform_detail {

void forgetRevertFile() { revertFileSeen() = {}; }

}  // namespace terraform_detail

std::string Terraform::vpcRecordKey(const std::string& accountId, const std::string& region,
                                    const std::string& vpcId) {
    return accountId + "-" + region + "-" + vpcId;
}

void Terraform::dropVpcEntries(base::Dict& revertInfo, const std::string& accountId, const std::string& region,
                               const std::string& vpcId, const std::optional<std::string>& gwName) {
    const std::string recordKey = vpcRecordKey(accountId, region, vpcId);
    base::Dict& statics = base::at(revertInfo, "static");
    for (auto entry = statics.begin(); entry != statics.end();)
        entry = entry.key().starts_with(recordKey + "-") ? statics.erase(entry) : std::next(entry);
    base::at(revertInfo, "propagated").erase(recordKey);
    if (gwName) base::at(revertInfo, "gw_adv_cidr").erase(*gwName);
    if (gwName && revertInfo.contains("domains")) revertInfo["domains"].erase(*gwName);
    if (revertInfo.contains("file_sizes")) revertInfo["file_sizes"].erase(vpcFileName(region, vpcId));
    clearRevertReleased(revertInfo, recordKey);
}

bool Terraform::recordsNothing(const base::Dict& revertInfo) {
    return std::all_of(revertInfo.begin(), revertInfo.end(),
                       [](const base::Dict& entries) { return entries.is_structured() && entries.empty(); });
}

bool Terraform::revertOwed(const base::Dict& revertInfo, const std::string& recordKey) {
    return base::get(revertInfo, kRevertOwed, base::Dict::object()).contains(recordKey);
}

base::Dict& Terraform::markRevertOwed(base::Dict& revertInfo, const std::string& recordKey) {
    base::Dict& marks = revertInfo[kRevertOwed];
    if (!marks.contains(recordKey)) marks[recordKey] = base::Dict::object();
    return marks[recordKey];
}

base::Dict Terraform::revertOwedNotes(const base::Dict& revertInfo, const std::string& recordKey) {
    return base::get(base::get(revertInfo, kRevertOwed, base::Dict::object()), recordKey, base::Dict::object());
}

void Terraform::clearRevertOwed(base::Dict& revertInfo, const std::string& recordKey) {
    clearMark(revertInfo, kRevertOwed, recordKey);
}

bool Terraform::revertReleased(const base::Dict& revertInfo, const std::string& recordKey) {
    return base::get(base::get(revertInfo, kRevertReleased, base::Dict::object()), recordKey) == true;
}

void Terraform::markRevertReleased(base::Dict& revertInfo, const std::string& recordKey) {
    revertInfo[kRevertReleased][recordKey] = true;
}

void Terraform::clearRevertReleased(base::Dict& revertInfo, const std::string& recordKey) {
    clearMark(revertInfo, kRevertReleased, recordKey);
}

bool Terraform::recordsFileSize(const std::string& fileName, const base::Dict& revertInfo) {
    return recordedSize(fileName, revertInfo).is_number_unsigned();
}

void Terraform::revertFile(const std::string& fileName, const base::Dict& revertInfo) {
    const fs::path path = confinedAccountFile(fileName);
    const base::Dict size = recordedSize(fileName, revertInfo);
    if (!size.is_number_unsigned()) {
        logger().warning(fmt::format("  **Alert** no recorded size of {}, left as it is", fileName));
        return;
    }
    if (dryRun() || !fs::exists(path)) return;
    if (fs::file_size(path) > size.get<std::uintmax_t>()) fs::resize_file(path, size.get<std::uintmax_t>());
}

}  // namespace kelvo
