// The Azure Terraform writer's switch-traffic record: target folders, revert.json, the VNet
// file's switch_traffic line and its size for revert.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/statefile.hpp"
#include "base/textfile.hpp"
#include "cloud/aws/sigv4.hpp"
#include "kelvo/arm/res/Globals.hpp"
#include "kelvo/arm/terraform.hpp"
#include "kelvo/arm/terraform_detail.hpp"

namespace fs = std::filesystem;

namespace kelvo::arm {
namespace {

using terraform_detail::existsAt;
using terraform_detail::fileIn;
using terraform_detail::logger;
using terraform_detail::textOf;

const char* const kRevertFile = "revert.json";
const char* const kSizes = "vnetid-tf-size";
// The SHA-256 of each file's recorded part, under the same keys: what a revert may cut to.
const char* const kDigests = "vnetid-tf-sha256";
const char* const kFlagOff = "switch_traffic          = false";
const char* const kFlagOn = "switch_traffic          = true";

// A file that is not there is an error here: the record said it would be.
void removeExisting(const std::string& path) {
    if (!fs::remove(path))
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "cannot remove " + path);
}

std::string revertPath() { return Terraform::getTmp() + "/" + kRevertFile; }

// The name of the folder a path text ends in, without the final "/" and without "." or "..".
std::string lastFolderName(const std::string& folder) {
    fs::path path = fs::path(folder).lexically_normal();
    if (path.filename().empty()) path = path.parent_path();
    return path.filename().string();
}

// Whether a key of the record names "<base>/<filename>": the same text, or a lexically normal
// form that ends in "<account folder name>/<filename>": the same file of the account folder
// however its path was spelled (absolute, from another working folder, "./out", "out//") when
// it was recorded.
bool namesFile(const std::string& recorded, const std::string& base, const std::string& filename) {
    if (recorded == base + "/" + filename) return true;
    const fs::path path = fs::path(recorded).lexically_normal();
    return path.filename() == filename && path.parent_path().filename() == lastFolderName(base);
}

// The key under which revertInfo holds the file's size: "<base>/<filename>" as the record has
// it, else the first key that names the file. base::KeyError without the sizes.
std::optional<std::string> recordedKey(const base::Dict& revertInfo, const std::string& base,
                                       const std::string& filename) {
    const base::Dict& sizes = base::at(revertInfo, kSizes);
    const std::string key = base + "/" + filename;
    if (sizes.contains(key)) return key;
    for (const auto& [recorded, size] : sizes.items())
        if (namesFile(recorded, base, filename)) return recorded;
    return std::nullopt;
}

// Whether the VNet file holds a subnet association block, as the forward walk appends them.
bool holdsAssociationBlock(const std::string& path) {
    static const std::regex block(R"(^[ \t]*resource[ \t]+"azurerm_subnet_route_table_association")");
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, block)) return true;
    return false;
}

// The first n bytes of the file (fewer when it is shorter).
std::string leadingBytes(const std::string& path, std::uintmax_t n) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw base::ValueError("cannot read " + path);
    std::string bytes(static_cast<std::size_t>(n), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(n));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// Whether the file still starts with what was recorded of it (its digest, where the record
// holds one); after an error line naming it when not.
bool recordedPartIntact(const std::string& path, std::uintmax_t size, const base::Dict& digest) {
    const std::uintmax_t present = fs::file_size(path);
    if (present < size) {
        logger().error(fmt::format("  **Error** {} holds {} bytes, fewer than the {} recorded; not cut", path,
                                   present, size));
        return false;
    }
    if (digest.is_string() && cloud::aws::sha256Hex(leadingBytes(path, size)) != digest.get<std::string>()) {
        logger().error(fmt::format("  **Error** {} no longer starts with the {} bytes recorded; not cut", path, size));
        return false;
    }
    return true;
}

void writeRecord(const base::Dict& stInfo, bool withDetail) {
    if (Terraform::getDryRun()) return;
    const std::string path = revertPath();
    fs::create_directories(Terraform::getTmp());
    if (withDetail) logger().detail("- revert.json\n" + base::jsonIndented(stInfo));
    base::writeJsonFileAtomically(path, stInfo, base::FinalNewline::No);
}

bool startsWithKey(const std::string& line) {
    const auto first = line.find_first_not_of(" \t\r\n\f\v");
    return first != std::string::npos && line.compare(first, 14, "switch_traffic") == 0;
}

void replaceAll(std::string& line, const std::string& from, const std::string& to) {
    for (auto at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size()))
        line.replace(at, from.size(), to);
}

// The scratch copy reaches the disk before it takes the VNet file's place, so a crash leaves
// either the old file or the new one.
void syncAndRename(const std::string& scratch, const std::string& path) {
    const int fd = ::open(scratch.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        throw std::system_error(err, std::generic_category(), "cannot write " + scratch);
    }
    ::close(fd);
    if (std::rename(scratch.c_str(), path.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot replace " + path);
}

// The file's lines, each with its own terminator, with the flag lines turned; whether a line
// now reads the wanted flag.
bool flipLines(const std::string& path, std::ostream& out, bool on) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw base::ValueError("cannot read " + path);
    const std::string from = on ? kFlagOff : kFlagOn;
    const std::string to = on ? kFlagOn : kFlagOff;
    bool wanted = false;
    for (std::string line; std::getline(in, line);) {
        if (startsWithKey(line)) {
            replaceAll(line, from, to);
            wanted = wanted || line.find(to) != std::string::npos;
        }
        out << line;
        if (!in.eof()) out << '\n';
    }
    if (in.bad()) throw base::ValueError("cannot read " + path);
    return wanted;
}

// Streams the file through the scratch copy; whether a line now reads the wanted flag.
bool rewriteFlagLines(const std::string& path, const std::string& scratch, bool on) {
    std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
    if (!out) throw base::ValueError("cannot write " + scratch);
    const bool wanted = flipLines(path, out, on);
    out.close();
    if (!out) throw base::ValueError("cannot write " + scratch);
    return wanted;
}

// The VNet file of data (keys vnet_name, switch_traffic) and whether it is turned on.
std::pair<std::string, bool> switchTarget(const std::string& base, const base::Dict& data) {
    return {fileIn(base, textOf(base::at(data, "vnet_name")) + ".tf", "VNet name"),
            base::isTrue(base::at(data, "switch_traffic"))};
}

}  // namespace

void Terraform::setSwitchTrafficTargetFolder() {
    base_ = res::Globals::getAccountPath();
    tmp_ = res::Globals::getTmpPath();
    terraform_detail::forgetScriptSection();
}

bool Terraform::isRevertInfoExist() { return existsAt(revertPath()); }

base::Dict Terraform::defaultRevertInfo() {
    base::Dict record = base::Dict::object();
    for (const char* key : {kSizes, "gw_adv_cidr", "peering_prop", "peerings", "vhc_list"})
        record[key] = base::Dict::object();
    return record;
}

Terraform::RevertRecord Terraform::readRevertRecord(bool quiet) { return readRevertRecordAt(revertPath(), quiet); }

Terraform::RevertRecord Terraform::readRevertRecordAt(const std::string& path, bool quiet) {
    if (!existsAt(path)) return {defaultRevertInfo(), RecordFile::Missing};
    if (fs::is_directory(path)) throw base::ValueError("cannot read " + path + ": it is a folder");
    const std::string content = base::textfile::read(path);
    try {
        return {base::Dict::parse(content), RecordFile::Read};
    } catch (const base::Dict::parse_error& e) {
        if (!quiet) logger().error(fmt::format("**Alert** incorrect {} format - {}", kRevertFile, e.what()));
    }
    return {defaultRevertInfo(), RecordFile::Corrupt};
}

base::Dict Terraform::readRevertInfo() { return readRevertRecord().record; }

void Terraform::storeRevertInfo(const base::Dict& stInfo) { writeRecord(stInfo, true); }

void Terraform::saveRevertInfo(const base::Dict& stInfo) { writeRecord(stInfo, false); }

void Terraform::deleteRevertInfo() {
    const std::string path = revertPath();
    logger().info("- Remove " + path);
    if (DryRun_) return;
    removeExisting(path);
}

void Terraform::storeSwitchedFileSize(const base::Dict& data, base::Dict& revertInfo) {
    base::Dict& sizes = base::at(revertInfo, kSizes);
    const auto [path, on] = switchTarget(base_, data);
    std::string content;
    if (existsAt(path)) {
        std::ostringstream flipped;
        flipLines(path, flipped, on);
        content = std::move(flipped).str();
    } else if (!DryRun_) {
        // A missing file is recorded as empty; its revert removes it again.
        base::textfile::append(path, "");
    }
    sizes[path] = content.size();
    if (!revertInfo.contains(kDigests) || !revertInfo[kDigests].is_object()) revertInfo[kDigests] = base::Dict::object();
    revertInfo[kDigests][path] = cloud::aws::sha256Hex(content);
    logger().info(fmt::format("- Store {} size {} in revert info", path, content.size()));
}

bool Terraform::isFileSizeStored(const std::string& filename, const base::Dict& revertInfo) {
    return recordedKey(revertInfo, base_, filename).has_value();
}

std::vector<std::string> Terraform::recordedFileNames(const base::Dict& revertInfo) {
    std::vector<std::string> names;
    const base::Dict sizes = base::get(revertInfo, kSizes, base::Dict::object());
    if (!sizes.is_object()) return names;
    for (const auto& [recorded, size] : sizes.items()) {
        const std::string name = fs::path(recorded).lexically_normal().filename().string();
        if (namesFile(recorded, base_, name) && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    return names;
}

void Terraform::forgetFileSize(const std::string& filename, base::Dict& revertInfo) {
    for (const char* section : {kSizes, kDigests}) {
        if (!revertInfo.contains(section) || !revertInfo[section].is_object()) continue;
        base::Dict& entries = revertInfo[section];
        std::vector<std::string> keys;
        for (const auto& [recorded, value] : entries.items())
            if (namesFile(recorded, base_, filename)) keys.push_back(recorded);
        for (const std::string& key : keys) entries.erase(key);
    }
}

bool Terraform::revertFile(const std::string& filename, const base::Dict& revertInfo) {
    const auto key = recordedKey(revertInfo, base_, filename);
    const std::string path = fileIn(base_, filename, "file name");
    if (!key) {
        // Flipped without its size on disk (a stop between the two saves of earlier releases):
        // what the forward walk appended cannot be told from what was there before.
        if (!existsAt(path) || !holdsAssociationBlock(path)) return true;
        logger().error(fmt::format("  **Error** {} holds subnet associations and no size is recorded for it; not cut",
                                   path));
        return false;
    }
    const base::Dict& recorded = base::at(revertInfo, kSizes).at(*key);
    if (!recorded.is_number_integer() || recorded < 0)
        throw base::ValueError(fmt::format("the recorded size of {} is no size: {}", path, base::jsonCompact(recorded)));
    const auto size = recorded.get<std::uintmax_t>();
    logger().info("- Revert " + path);
    if (size == 0) {
        if (!DryRun_) removeExisting(path);
        return true;
    }
    const base::Dict digest = base::get(base::get(revertInfo, kDigests, base::Dict::object()), *key);
    if (!recordedPartIntact(path, size, digest)) return false;
    if (!DryRun_) fs::resize_file(path, size);
    return true;
}

void Terraform::updateSwitchTraffic(const base::Dict& data) {
    const auto [path, on] = switchTarget(base_, data);
    logger().info(fmt::format("- Set switch_traffic to {} in {}", on ? "true" : "false", path));
    if (DryRun_) return;
    if (!existsAt(path)) {
        logger().warning(fmt::format("  **Alert** {} not found", path));
        return;
    }
    const std::string scratch = path + ".output";
    const bool wanted = rewriteFlagLines(path, scratch, on);
    syncAndRename(scratch, path);
    if (!wanted)
        logger().warning(fmt::format("  **Alert** no line of {} reads \"{}\"", path, on ? kFlagOn : kFlagOff));
}

}  // namespace kelvo::arm
