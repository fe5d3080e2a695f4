// The import scripts of an AWS account folder: written whole or appended to without repeating a
// line, in one section per VPC.
#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "base/textfile.hpp"
#include "kelvo/terraform_detail.hpp"

namespace fs = std::filesystem;

namespace kelvo::terraform_detail {
namespace {

const char* const kImportHeader =
    "#!/bin/bash\n"
    "# Brings existing resources of this account folder under Terraform; run it after\n"
    "# \"terraform init\". With set -e the script stops at the first command that fails: the\n"
    "# commands before it stay done, so after fixing the cause run only the remaining lines.\n"
    "set -e\n"
    "cd -- \"$(dirname -- \"$0\")\"\n";

const char* const kUndoHeader =
    "#!/bin/bash\n"
    "# Takes the imported resources out of the Terraform state again (AWS is not touched).\n"
    "# With set -e the script stops at the first command that fails: the commands before it\n"
    "# stay done, so after fixing the cause run only the remaining lines.\n"
    "set -e\n"
    "cd -- \"$(dirname -- \"$0\")\"\n";

const char* headerOf(const char* script) {
    return std::string_view(script).find("undo") == std::string_view::npos ? kImportHeader : kUndoHeader;
}

fs::path scriptFile(const char* name) { return writeTarget(accountFile(name)); }

// The lines of each script as our last write left it, so an append does not read the whole
// script again. A script whose size or time stamp is no longer the one we left is read afresh.
// The first line is left out: a line only counts as present after a line break.
struct KnownScript {
    std::uintmax_t size = 0;
    fs::file_time_type written;
    std::unordered_set<std::string> lines;
};

std::map<std::string, KnownScript>& knownScripts() {
    static std::map<std::string, KnownScript> known;
    return known;
}

void addLines(KnownScript& known, const std::string& text, bool skipFirst) {
    std::istringstream in(text);
    std::string line;
    if (skipFirst) std::getline(in, line);
    while (std::getline(in, line)) known.lines.insert(line);
}

void noteWritten(KnownScript& known, const fs::path& path) {
    known.size = fs::file_size(path);
    known.written = fs::last_write_time(path);
}

KnownScript& knownScript(const fs::path& path) {
    KnownScript& known = knownScripts()[path.string()];
    std::error_code sizeError, timeError;
    const auto size = fs::file_size(path, sizeError);
    const auto written = fs::last_write_time(path, timeError);
    if (sizeError || timeError || size != known.size || written != known.written) {
        known.lines.clear();
        addLines(known, base::textfile::read(path), true);
        noteWritten(known, path);
    }
    return known;
}

void writeScript(const char* name, const std::string& text) {
    const fs::path path = scriptFile(name);
    fs::create_directories(path.parent_path());
    base::textfile::replace(path, text);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// The switch scripts hold one section per VPC, headed "# <vpc id>": a VPC's switch or revert
// starts its own section afresh and leaves those of the account's other VPCs alone, and a later
// stage of one VPC adds to its own section whichever VPC came last.
bool isSectionHead(const std::string& line) {
    return line.starts_with("# ") && line.size() > 2 && line.find(' ', 2) == std::string::npos;
}

// The script's lines, or its header's when there is none yet.
std::vector<std::string> scriptLines(const char* name) {
    const fs::path path = scriptFile(name);
    std::istringstream in(fs::exists(path) ? base::textfile::read(path) : std::string(headerOf(name)));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void writeScriptLines(const char* name, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    writeScript(name, text);
}

}  // namespace

void restartScript(const char* name) {
    if (dryRun()) return;
    writeScript(name, headerOf(name));
}

void appendScript(const char* name, const std::string& lines) {
    if (dryRun() || lines.empty()) return;
    const fs::path path = scriptFile(name);
    if (!fs::exists(path)) restartScript(name);
    KnownScript& known = knownScript(path);
    std::istringstream in(lines);
    std::string fresh;
    for (std::string line; std::getline(in, line);) {
        if (!known.lines.contains(line)) fresh += line + "\n";
    }
    base::textfile::append(path, fresh);
    addLines(known, fresh, false);
    noteWritten(known, path);
}

std::pair<std::size_t, std::size_t> sectionOf(const std::vector<std::string>& lines, const std::string& vpcId) {
    // The id heads a line of a shell script: one plain name.
    const auto head = std::find(lines.begin(), lines.end(), "# " + requireName(vpcId, "VPC id"));
    if (head == lines.end()) return {lines.size(), lines.size()};
    const auto next = std::find_if(head + 1, lines.end(), isSectionHead);
    return {static_cast<std::size_t>(head - lines.begin()), static_cast<std::size_t>(next - lines.begin())};
}

void dropSwitchSection(const char* name, const std::string& vpcId) {
    if (dryRun()) return;
    std::vector<std::string> lines = scriptLines(name);
    const auto [first, last] = sectionOf(lines, vpcId);
    // A script without the section stays as it is: each write rewrites all VPCs' sections.
    if (first == last && fs::exists(scriptFile(name))) return;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.begin() + static_cast<std::ptrdiff_t>(last));
    writeScriptLines(name, lines);
}

// Lines the script holds already are not added twice: a second import of the same address
// would fail.
void appendToSwitchSection(const char* name, const std::string& vpcId, const std::string& text) {
    if (dryRun()) return;
    std::vector<std::string> lines = scriptLines(name);
    auto [first, last] = sectionOf(lines, vpcId);
    if (first == last) {
        lines.push_back("# " + vpcId);
        last = lines.size();
    }
    std::istringstream in(text);
    std::vector<std::string> fresh;
    for (std::string line; std::getline(in, line);) {
        if (std::find(lines.begin(), lines.end(), line) == lines.end() &&
            std::find(fresh.begin(), fresh.end(), line) == fresh.end())
            fresh.push_back(line);
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last), fresh.begin(), fresh.end());
    writeScriptLines(name, lines);
}

void forgetKnownScripts() { knownScripts().clear(); }

}  // namespace kelvo::terraform_detail
