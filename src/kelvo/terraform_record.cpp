// The state files of an AWS account's temporary folder: the discovery record discovery.json and
// the revert record revert.json, with each VPC's entries in it and the marks of reverts not
// finished.
#include "kelvo/terraform.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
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

// A missing state file reads as the fallback.
// The text last read is parsed once: a switch run reads discovery.json again for each VPC, and
// parsing it each time would make the run's cost grow with the square of its VPCs.
base::Dict readJsonOr(const fs::path& path, const base::Dict& fallback) {
    if (!fs::exists(path)) return fallback;
    static std::string lastText;
    static base::Dict lastParsed;
    std::string text = base::textfile::read(path);
    if (lastParsed.is_null() || text != lastText) {
        base::Dict stored;
        try {
            stored = base::Dict::parse(text);
        } catch (const base::Dict::parse_error& e) {
            throw base::ValueError(fmt::format("{} holds no JSON object: {}", path.string(), e.what()));
        }
        if (!stored.is_object()) throw base::ValueError(fmt::format("{} holds no JSON object", path.string()));
        lastParsed = std::move(stored);
        lastText = std::move(text);
    }
    return lastParsed;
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

void Terraform::storeRevertInfo(const base::Dict& info) { writeStateFile(tmpFile(kRevertFile), info); }

base::Dict Terraform::readRevertInfo() {
    const base::Dict empty = {{"gw_adv_cidr", base::Dict::object()},
                              {"static", base::Dict::object()},
                              {"propagated", base::Dict::object()}};
    base::Dict record = readJsonOr(tmpFile(kRevertFile), empty);
    // The revert steps read all three; a record stored without one of them recorded nothing there.
    for (const auto& [key, value] : empty.items()) {
        if (!record.contains(key)) record[key] = value;
    }
    return record;
}

void Terraform::deleteRevertInfo() {
    const fs::path path = tmpFile(kRevertFile);
    if (dryRun()) return;
    fs::remove(path);
}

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
