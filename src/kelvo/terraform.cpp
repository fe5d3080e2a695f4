// The AWS account folders: module folder, common files, VPC files, import scripts and state files.
#include "kelvo/terraform.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/hcl.hpp"
#include "base/log/log.hpp"
#include "base/shell.hpp"
#include "base/statefile.hpp"
#include "base/template.hpp"
#include "base/textfile.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/core/basics.hpp"
#include "kelvo/res/Globals.hpp"
#include "kelvo/res/RoutingTableAzGroup.hpp"

namespace fs = std::filesystem;

namespace kelvo {
namespace {

const char* const kModuleFolder = "module_aws_brownfield_spoke_vpc";
const char* const kTemplateFormat = "combined";
const char* const kImportScript = "terraform-import-subnets.sh";
const char* const kUndoImportScript = "terraform-undo-import-subnets.sh";
const char* const kSwitchImport = "terraform-import-switch-traffic.sh";
const char* const kUndoSwitchImport = "terraform-undo-import-switch-traffic.sh";
const char* const kDiscoveryFile = "discovery.json";
const char* const kRevertFile = "revert.json";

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

base::log::Logger& logger() { return base::log::getLogger("kelvo.terraform"); }

bool dryRun() { return Terraform::getDryRun(); }

// Discovery builds an account folder in these two folders inside it (dot folders: neither
// Terraform nor the backup upload looks into them): the one being built, and the one finished
// whose files are being moved into place.
const char* const kBuildingFolder = ".discovery-run";
const char* const kFinishedFolder = ".discovery-done";

// The folder being built; empty while writes go straight into the account folder.
std::string& buildingFolder() {
    static std::string folder;
    return folder;
}

// Where a write to path goes: a file of the account folder that discovery is building goes to
// the same place in the folder being built.
fs::path writeTarget(const fs::path& path) {
    if (buildingFolder().empty()) return path;
    const fs::path rel =
        path.lexically_normal().lexically_relative(fs::path(Terraform::getAccountPath()).lexically_normal());
    if (rel.empty() || rel == "." || *rel.begin() == "..") return path;
    return fs::path(buildingFolder()) / rel;
}

// The writer makes the folders of the files it writes.
void writeFileAtomic(const fs::path& path, const std::string& text) {
    const fs::path target = writeTarget(path);
    fs::create_directories(target.parent_path());
    base::textfile::replace(target, text);
}

// Moves what a finished discovery of the account left in its finished folder into place. Each
// file is renamed over the one it replaces, so a run killed half-way leaves the rest for the
// next command that sets up the account.
void moveFinishedFiles(const fs::path& accountFolder) {
    const fs::path finished = accountFolder / kFinishedFolder;
    std::error_code ec;
    if (!fs::is_directory(finished, ec)) return;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(finished)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    for (const fs::path& file : files) {
        const fs::path target = accountFolder / fs::relative(file, finished);
        fs::create_directories(target.parent_path());
        fs::rename(file, target);
    }
    fs::remove_all(finished);
}

// Names that become file names and Terraform names must be single plain words.
const std::string& requireName(const std::string& text, std::string_view what) {
    if (!base::hcl::isIdentifier(text)) {
        throw base::ValueError(fmt::format("not a usable {}: {}", what, base::jsonCompact(text)));
    }
    return text;
}

std::string textOf(const base::Dict& v) { return v.is_string() ? v.get<std::string>() : base::textForm(v); }

// A Terraform reference such as aws_subnet.x.id or module.m.r["k"].id; anything else could
// inject text into the file.
const std::string& requireReference(const std::string& ref) {
    static const std::regex pattern(
        R"(^[A-Za-z_][A-Za-z0-9_-]*(\.[A-Za-z_][A-Za-z0-9_-]*)+(\["[A-Za-z0-9_.:/-]*"\])?(\.[A-Za-z_][A-Za-z0-9_-]*)*$)");
    if (!std::regex_match(ref, pattern)) {
        throw base::ValueError(fmt::format("not a Terraform reference: {}", base::jsonCompact(ref)));
    }
    return ref;
}

std::string providerReference(const std::string& provider) {
    static const std::regex pattern(R"(^aws\.[A-Za-z_][A-Za-z0-9_-]*$)");
    if (!std::regex_match(provider, pattern)) {
        throw base::ValueError(fmt::format("not an AWS provider reference: {}", base::jsonCompact(provider)));
    }
    return provider;
}

// Any dictionary value as an HCL expression.
std::string hclValue(const base::Dict& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_number()) return v.dump();
    if (v.is_string()) return base::hcl::quote(v.get<std::string>());
    std::string out = v.is_array() ? "[" : "{";
    bool first = true;
    if (v.is_array()) {
        for (const auto& item : v) {
            out += (first ? "" : ", ") + hclValue(item);
            first = false;
        }
        return out + "]";
    }
    for (const auto& [key, item] : v.items()) {
        out += fmt::format("{}{} = {}", first ? "" : ", ", base::hcl::quote(key), hclValue(item));
        first = false;
    }
    return out + "}";
}

// The option values that arrive already between double quotes ("\"2.21.0\"") are quoted
// again from their content, so a quote inside cannot end the string early.
std::string hclQuoted(const base::Dict& v) {
    if (v.is_null()) return "null";
    std::string text = textOf(v);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return base::hcl::quote(text);
}

// The texts discovery hands over: "None", a JSON text (list text, "true", an object) or a
// plain text such as a comma-joined CIDR list.
std::string hclFromText(const base::Dict& v) {
    if (v.is_null()) return "null";
    if (!v.is_string()) return hclValue(v);
    const std::string& text = v.get_ref<const std::string&>();
    if (text == "None") return "null";
    base::Dict parsed = base::Dict::parse(text, nullptr, false);
    if (parsed.is_discarded() || parsed.is_number()) return base::hcl::quote(text);
    return hclValue(parsed);
}

// The gateway's tags as discovery hands them: a JSON object text, or a dictionary.
base::Dict igwTags(const base::Dict& v) {
    const base::Dict tags = v.is_string() ? base::Dict::parse(v.get<std::string>(), nullptr, false) : v;
    return tags.is_object() ? tags : base::Dict::object();
}

// The address discovery's import script gives the VPC's internet gateway.
std::string igwAddress(const std::string& vpcId) { return "aws_internet_gateway.igw-" + vpcId; }

// Null, the id between double quotes, or the reference to the gateway the subnet script
// imports; any other reference would dangle.
std::string hclIgwId(const base::Dict& v, const std::string& vpcId) {
    if (v.is_null() || v == "None") return "null";
    const std::string text = textOf(v);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return hclQuoted(v);
    if (text != igwAddress(vpcId) + ".id") {
        throw base::ValueError(
            fmt::format("not the internet gateway of {}: {}", vpcId, base::jsonCompact(text)));
    }
    return text;
}

// Spoke gateways as the module reads them: the planned fields only, texts or null.
std::string hclSpokeGateways(const base::Dict& gws) {
    if (!gws.is_array()) return "null";
    std::string out = "[";
    for (const auto& gw : gws) {
        if (out.size() > 1) out += ",";
        out += "\n    {";
        bool first = true;
        for (const char* key : {"gw_zone", "nrvs_cidr", "nrvs_gw_size", "eip", "nat_id"}) {
            const base::Dict value = base::get(gw, key);
            // The module tells the gateways of a NAT-gateway replacement by their NAT gateway.
            if (value.is_null() && std::string_view(key) == "nat_id") continue;
            out += fmt::format("{}{} = {}", first ? "" : ", ", key,
                               value.is_null() ? "null" : base::hcl::quote(textOf(value)));
            first = false;
        }
        out += "}";
    }
    return out + (gws.empty() ? "]" : "\n  ]");
}

// The spoke gateway attributes that depend on the Norvalis provider version, by the version
// switches of the global options (absent ones count as a current provider).
std::string versionAttributes(const base::Dict& yaml) {
    auto before = [&](const char* key) { return base::isTrue(base::get(yaml, key, false)); };
    auto line = [](std::string_view name, std::string_view value) {
        return fmt::format("  {:<32} = {}\n", name, value);
    };
    std::string lines;
    if (before("pre_v2_21_0")) lines += line("enable_braidlink", "false");
    if (!before("pre_v2_22_3")) lines += line("enable_max_performance", "var.max_fzm_performance");
    if (before("pre_v3_0_0")) lines += line("manage_transit_gateway_attachment", "false");
    return lines;
}

// A switch the readers hand on as "true" or "false" (or a boolean); anything else is unset.
std::string hclSwitch(const base::Dict& v) {
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    return v == "true" || v == "false" ? v.get<std::string>() : "null";
}

fs::path templatePath(const std::string& name) {
    return Terraform::getDataPath() / "templates" / kTemplateFormat / (name + ".tmpl");
}

std::string render(const std::string& name, const base::Dict& values) {
    return base::tmpl::substitute(base::textfile::read(templatePath(name)), values);
}

fs::path accountFile(const std::string& name) {
    if (Terraform::getAccountPath().empty()) throw base::ValueError("no account folder set up");
    return fs::path(Terraform::getAccountPath()) / name;
}

fs::path tmpFile(const std::string& name) {
    if (Terraform::getTmpPath().empty()) throw base::ValueError("no account folder set up");
    return fs::path(Terraform::getTmpPath()) / name;
}

std::string vpcFileBase(const std::string& region, const std::string& vpcId) {
    return fmt::format("aws-{}-{}", requireName(region, "region"), requireName(vpcId, "VPC id"));
}

// The VPC file of a VPC id whatever its region: "aws-<region>-<vpc id>.tf".
fs::path vpcFileOf(const std::string& vpcId) {
    const std::string suffix = "-" + requireName(vpcId, "VPC id") + ".tf";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Terraform::getAccountPath(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("aws-") && name.size() > 4 + suffix.size() && name.ends_with(suffix)) {
            return entry.path();
        }
    }
    throw base::ValueError(fmt::format("no Terraform file of {} in {}", vpcId, Terraform::getAccountPath()));
}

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

void restartScript(const char* name) {
    if (dryRun()) return;
    writeScript(name, headerOf(name));
}

// Appends to a script, starting it first when an earlier run left none. Lines the script
// holds already are not added twice: a second import of the same address would fail.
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

// Where the VPC's section lies, its head included: [first, last); both are the end when the
// script has none.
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

void writeRouteTablesHcl(const std::string& region, const std::string& vpcId, const std::string& text) {
    if (dryRun()) return;
    writeFileAtomic(accountFile(vpcFileBase(region, vpcId) + ".auto.tfvars"), text);
}

// A resource brought under Terraform during the switch: its block at the end of the VPC file,
// its import line and its state-removal line. An empty import id means the resource type
// cannot be imported; terraform apply then adopts it.
struct SwitchResource {
    std::string type;
    std::string name;
    std::string body;
    std::string importId;
};

void appendSwitchResource(const std::string& vpcId, const fs::path& vpcFile, const SwitchResource& r,
                          bool withImport) {
    if (dryRun()) return;
    if (!fs::exists(vpcFile)) throw base::ValueError(fmt::format("no Terraform file {}", vpcFile.string()));
    // A block left by a run that failed before its revert record was stored is not declared
    // twice: Terraform refuses duplicate resources.
    const std::string head =
        fmt::format("resource {} {} {{\n", base::hcl::quote(r.type), base::hcl::quote(r.name));
    if (base::textfile::read(vpcFile).find("\n" + head) == std::string::npos)
        base::textfile::append(vpcFile, "\n" + head + r.body + "}\n");
    if (!withImport) return;
    const std::string address = base::shell::quote(r.type + "." + r.name);
    if (r.importId.empty()) {
        appendToSwitchSection(kSwitchImport, vpcId,
                              fmt::format("# {} cannot be imported; terraform apply adopts it\n", r.type + "." + r.name));
    } else {
        appendToSwitchSection(kSwitchImport, vpcId,
                              fmt::format("terraform import {} {}\n", address, base::shell::quote(r.importId)));
    }
    appendToSwitchSection(kUndoSwitchImport, vpcId, fmt::format("terraform state rm {}\n", address));
}

// A Terraform name made of controller names, which may hold any character.
std::string resourceLabel(const std::string& text) {
    std::string label;
    for (const char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '_' || c == '-';
        label += plain ? c : '_';
    }
    if (label.empty() || !base::hcl::isIdentifier(label)) label = "_" + label;
    return label;
}

std::string attribute(std::string_view name, const std::string& value, std::size_t width) {
    return fmt::format("  {:<{}} = {}\n", name, width, value);
}

void writeAssociation(const base::Dict& record, bool withSubnet) {
    const std::string vpcId = textOf(base::at(record, "vpc_id"));
    const fs::path vpcFile = accountFile(vpcFileBase(textOf(base::at(record, "region")), vpcId) + ".tf");
    const std::string rname = requireName(textOf(base::at(record, "rname")), "resource name");
    const std::string provider = providerReference(textOf(base::at(record, "provider")));
    const std::string rtbRef = requireReference(textOf(base::at(record, "route_table_id_ref")));
    SwitchResource r;
    r.name = rname;
    r.body = attribute("provider", provider, 14);
    if (withSubnet) {
        r.type = "aws_route_table_association";
        r.body += attribute("subnet_id", requireReference(textOf(base::at(record, "subnet_id_ref"))), 14);
        r.importId = textOf(base::at(record, "subnet_id")) + "/" + textOf(base::at(record, "route_table_id"));
    } else {
        r.type = "aws_main_route_table_association";
        r.body += attribute("vpc_id", base::hcl::quote(vpcId), 14);
    }
    r.body += attribute("route_table_id", rtbRef, 14);
    appendSwitchResource(vpcId, vpcFile, r, base::truthy(base::at(record, "import_resources")));
}

void writeControllerResource(const std::string& vpcId, SwitchResource r) {
    if (dryRun()) return;
    appendSwitchResource(vpcId, vpcFileOf(vpcId), r, true);
}

}  // namespace

void Terraform::setDryRun() { dryRun_ = true; }

bool Terraform::getDryRun() { return dryRun_ || res::Globals::getDryRun(); }

void Terraform::setDataPath(const fs::path& path) { dataPath_ = path; }

fs::path Terraform::getDataPath() {
    if (!dataPath_) dataPath_ = Common::get_data_path();
    return *dataPath_;
}

void Terraform::setupAccountPath() {
    accountPath_ = res::Globals::getAccountPath();
    tmpPath_ = res::Globals::getTmpPath();
    buildingFolder().clear();
    // Also in dry run: the run's resource logs are written there.
    fs::create_directories(accountPath_);
    fs::create_directories(tmpPath_);
    if (!dryRun()) moveFinishedFiles(accountPath_);
}

void Terraform::buildAccountFolderBeside() {
    if (dryRun()) return;
    const fs::path building = accountFile(kBuildingFolder);
    // What a run that stopped before its end built is dropped.
    fs::remove_all(building);
    fs::create_directories(building);
    buildingFolder() = building.string();
    knownScripts().clear();
}

void Terraform::finishAccountFolder() {
    if (buildingFolder().empty()) return;
    const fs::path account = accountPath_;
    buildingFolder().clear();
    // The rename is the moment the new folder counts as finished.
    fs::rename(account / kBuildingFolder, account / kFinishedFolder);
    moveFinishedFiles(account);
}

void Terraform::abandonAccountFolder() {
    if (buildingFolder().empty()) return;
    const fs::path building = buildingFolder();
    buildingFolder().clear();
    std::error_code ec;
    fs::remove_all(building, ec);
}

void Terraform::keepSubnetImports(const std::string& vpcId) {
    for (const char* name : {kImportScript, kUndoImportScript}) {
        const fs::path inPlace = accountFile(name);
        if (!fs::exists(inPlace)) continue;
        std::vector<std::string> lines;
        std::istringstream in(base::textfile::read(inPlace));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        const auto [first, last] = sectionOf(lines, vpcId);
        std::string section;
        for (std::size_t i = first; i < last; ++i) section += lines[i] + "\n";
        appendScript(name, section);
    }
}

const std::string& Terraform::getAccountPath() { return accountPath_; }

const std::string& Terraform::getTmpPath() { return tmpPath_; }

std::string Terraform::terraformTemplateExist(const std::string& format) {
    if (format != kTemplateFormat || !fs::is_directory(getDataPath() / "templates" / format)) {
        throw base::ValueError(
            fmt::format("no Terraform templates of the format {}", base::jsonCompact(format)));
    }
    return format;
}

bool Terraform::isModuleFilesExist(const std::string& terraform_output, const base::Dict& /*yaml*/) {
    const fs::path module = fs::path(terraform_output) / kModuleFolder;
    for (const char* f : {"main.tf", "variables.tf", "outputs.tf", "spoke-gateways.tf", "versions.tf"}) {
        if (!fs::exists(module / f)) return false;
    }
    return true;
}

void Terraform::generateModuleFolder(const std::string& terraform_output, const base::Dict& yaml) {
    const fs::path source = getDataPath() / kModuleFolder;
    if (!fs::is_directory(source))
        throw base::ValueError(fmt::format("no module folder {}", source.string()));
    // The primary gateway and those after it are two resources of one form: the NAT-gateway
    // replacement's import record names the second gateway ha1[0].
    const auto gatewayResource = [&](const char* label, const char* gateways, const char* which) {
        return render("module-spoke-gateways.tf", {{"label", label},
                                                   {"gateways", gateways},
                                                   {"which", which},
                                                   {"version_attributes", versionAttributes(yaml)}});
    };
    const std::string gateways =
        gatewayResource("primary", "primary_gateways", "primary spoke gateway") + "\n" +
        gatewayResource("ha1", "ha_gateways", "spoke gateways after the primary one, ha1[0] the second");
    if (dryRun()) return;
    const fs::path target = fs::path(terraform_output) / kModuleFolder;
    for (const auto& entry : fs::directory_iterator(source)) {
        if (entry.is_regular_file())
            writeFileAtomic(target / entry.path().filename(), base::textfile::read(entry.path()));
    }
    writeFileAtomic(target / "spoke-gateways.tf", gateways);
}

void Terraform::generateModuleVersionsTf(const std::string& terraform_output, const base::Dict& yaml) {
    const std::string text =
        render("module-versions.tf", {{"aws_provider", hclQuoted(base::at(yaml, "aws_provider"))},
                                      {"norvalis_provider", hclQuoted(base::at(yaml, "norvalis_provider"))}});
    if (dryRun()) return;
    writeFileAtomic(fs::path(terraform_output) / kModuleFolder / "versions.tf", text);
}

bool Terraform::isCommonVpcFilesExist(const std::string& accountFolder, const base::Dict& isMainTfRequired) {
    const fs::path folder(accountFolder);
    for (const char* f : {"providers.tf", "variables.tf", "versions.tf", "terraform.tfvars"}) {
        if (!fs::exists(folder / f)) return false;
    }
    return !base::truthy(isMainTfRequired) || fs::exists(folder / "main.tf");
}

void Terraform::setupAccountFolder(const base::Dict& accYaml) {
    const std::string providers = render("providers.tf", base::Dict::object());
    const std::string variables = render("variables.tf", base::Dict::object());
    const bool mainRequired = base::truthy(base::get(accYaml, "isMainTfRequired", false));
    std::string mainTf;
    if (mainRequired && base::isTrue(base::get(accYaml, "enable_s3_backend", false)) &&
        !base::get(accYaml, "s3_bucket").is_null()) {
        // One state per account folder, even when the YAML gives all accounts one key.
        const std::string key =
            fmt::format("{}/{}/terraform.tfstate", textOf(base::at(accYaml, "tf_state_key")),
                        fs::path(accountPath_).filename().string());
        mainTf += render("main-backend.tf", {{"s3_bucket", hclQuoted(base::at(accYaml, "s3_bucket"))},
                                             {"tf_state_key", base::hcl::quote(key)},
                                             {"s3_region", hclQuoted(base::at(accYaml, "s3_region"))}});
    }
    if (mainRequired && base::isTrue(base::get(accYaml, "onboard_account", false))) {
        if (!mainTf.empty()) mainTf += "\n";
        mainTf += render("main-onboard.tf", {{"account_name", hclQuoted(base::at(accYaml, "account_name"))}});
    }
    if (dryRun()) return;
    writeFileAtomic(accountFile("providers.tf"), providers);
    writeFileAtomic(accountFile("variables.tf"), variables);
    if (mainRequired) writeFileAtomic(accountFile("main.tf"), mainTf);
}

void Terraform::generateVersionTf(const base::Dict& accYaml) {
    const std::string text =
        render("versions.tf", {{"terraform_version", hclQuoted(base::at(accYaml, "terraform_version"))},
                               {"aws_provider", hclQuoted(base::at(accYaml, "aws_provider"))},
                               {"norvalis_provider", hclQuoted(base::at(accYaml, "norvalis_provider"))}});
    if (dryRun()) return;
    writeFileAtomic(accountFile("versions.tf"), text);
}

void Terraform::copyYaml(const std::string& tmpFolder, const std::string& yamlPath) {
    const std::string text = base::textfile::read(yamlPath);
    if (dryRun()) return;
    writeFileAtomic(fs::path(tmpFolder) / "discovery.yaml", text);
}

void Terraform::generateTfVars(const base::Dict& vars) {
    std::string text;
    for (const char* key :
         {"account_id", "aws_account_role", "controller_ip", "controller_account", "ctrl_role_app",
          "ctrl_role_ec2", "gateway_role_app", "gateway_role_ec2", "tf_controller_access", "tf_cloud",
          "configure_spoke_gw_hs", "deploy_dummy_spokes", "deploy_2_spokes_only"}) {
        text += fmt::format("{} = {}\n", key, hclValue(base::at(vars, key)));
    }
    if (dryRun()) return;
    writeFileAtomic(accountFile("terraform.tfvars"), text);
}

void Terraform::deleteTfImport() { restartScript(kImportScript); }

void Terraform::deleteUndoSubnetsTfImport() { restartScript(kUndoImportScript); }

std::string Terraform::regionAlias(const std::string& region) { return core::regionAlias(region); }

void Terraform::generateVpcTf(const base::Dict& vpcYaml) {
    const std::string vpcId = requireName(textOf(base::at(vpcYaml, "vpc_id")), "VPC id");
    const std::string region = requireName(textOf(base::at(vpcYaml, "region")), "region");
    const std::string routeTables = requireName(textOf(base::at(vpcYaml, "route_tables")), "variable name");
    const std::string providers = providerReference(textOf(base::at(vpcYaml, "providers")));
    const std::string igwId = hclIgwId(base::at(vpcYaml, "igw_id"), vpcId);
    const base::Dict values = {
        {"vpc_id", vpcId},
        {"vpc_id_text", base::hcl::quote(vpcId)},
        {"module_source",
         hclQuoted(base::get(vpcYaml, "module_source", "../module_aws_brownfield_spoke_vpc"))},
        {"providers", providers},
        {"vpc_name", base::hcl::quote(textOf(base::at(vpcYaml, "vpc_name")))},
        {"region", base::hcl::quote(region)},
        {"account_name", hclQuoted(base::get(vpcYaml, "account_name"))},
        {"spoke_gw_name", hclQuoted(base::get(vpcYaml, "spoke_gw_name"))},
        {"spoke_gw_size", hclQuoted(base::get(vpcYaml, "spoke_gw_size"))},
        {"igw_id", igwId},
        {"route_tables", routeTables},
        {"nrvs_cidr", hclQuoted(base::get(vpcYaml, "nrvs_cidr"))},
        {"nrvs_subnets", hclFromText(base::at(vpcYaml, "nrvs_subnets"))},
        {"gw_zones", hclFromText(base::at(vpcYaml, "gw_zones"))},
        {"eips", hclFromText(base::at(vpcYaml, "eips"))},
        {"spoke_gws", hclSpokeGateways(base::get(vpcYaml, "spoke_gws"))},
        {"vpc_cidr", hclFromText(base::at(vpcYaml, "vpc_cidr"))},
        {"vpc_cidr_for_snat", hclFromText(base::at(vpcYaml, "vpc_cidr_for_snat"))},
        {"enable_spoke_egress", hclFromText(base::at(vpcYaml, "enable_spoke_egress"))},
        {"enable_jumbo_frame", hclFromText(base::at(vpcYaml, "enable_jumbo_frame"))},
        {"max_fzm_performance", hclSwitch(base::get(vpcYaml, "max_fzm_performance"))},
    };
    std::string vpcTf = render("vpc.tf", values);
    if (igwId != "null" && igwId.front() != '"') {
        vpcTf +=
            "\n" + render("vpc-igw.tf", {{"name", base::hcl::quote("igw-" + vpcId)},
                                         {"providers", providers},
                                         {"vpc_id_text", base::hcl::quote(vpcId)},
                                         {"igw_tags", hclValue(igwTags(base::at(vpcYaml, "igw_tags")))}});
    }
    const bool assumeRole = !base::isTrue(base::get(vpcYaml, "spoke_access_key_and_secret", false));
    const std::string providerTf =
        render(assumeRole ? "region-provider.tf" : "region-provider-keys.tf",
               {{"alias", base::hcl::quote(providers.substr(4))}, {"region", base::hcl::quote(region)}});
    if (dryRun()) return;
    writeFileAtomic(accountFile(vpcFileBase(region, vpcId) + ".tf"), vpcTf);
    writeFileAtomic(accountFile(fmt::format("aws-{}-provider.tf", region)), providerTf);
}

void Terraform::routingTablesToHcl(const std::string& region, const std::string& vpcId,
                                   const RoutingTables& rtbs) {
    std::ostringstream text;
    rtbs.toHcl(text);
    writeRouteTablesHcl(region, vpcId, text.str());
}

void Terraform::routingTablesWithAzAffinityToHcl(const std::string& region, const std::string& vpcId,
                                                 const RoutingTables& rtbs) {
    // The registry collects across calls: each VPC starts from an empty one.
    res::RoutingTableAzManager::getRtbAzGroup().clear();
    res::RoutingTableAzManager::createRtbAzGroup(rtbs);
    std::ostringstream text;
    res::RoutingTableAzManager::toHcl(vpcId, text);
    writeRouteTablesHcl(region, vpcId, text.str());
}

void Terraform::routingTablesToDict(const std::string& region, const std::string& vpcId,
                                    const RoutingTables& rtbs) {
    const std::string text = base::jsonIndented(rtbs.toDict()) + "\n";
    if (dryRun()) return;
    writeFileAtomic(accountFile(vpcFileBase(region, vpcId) + ".auto.tfvars.json"), text);
}

void Terraform::subnetsToHcl(const std::string& region, const std::string& vpcId, const Subnets& subnets) {
    std::ostringstream text;
    subnets.toHcl(text);
    if (dryRun()) return;
    writeFileAtomic(accountFile(vpcFileBase(region, vpcId) + "-subnets.tf"), text.str());
}

void Terraform::subnetsToTfImport(const Subnets& subnets, const res::Igw* igw) {
    std::ostringstream lines;
    lines << "# " << requireName(subnets.vpcId, "VPC id") << "\n";
    subnets.toTfImport(lines);
    if (igw != nullptr) igw->toTfImport(lines);
    appendScript(kImportScript, lines.str());
}

void Terraform::undoSubnetsToTfImport(const std::string& vpcId, const Subnets& subnets, const res::Igw* igw) {
    std::ostringstream lines;
    lines << "# " << requireName(vpcId, "VPC id") << "\n";
    subnets.toUndoTfImport(lines);
    if (igw != nullptr) igw->toUndoTfImport(lines);
    appendScript(kUndoImportScript, lines.str());
}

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
}

bool Terraform::recordsNothing(const base::Dict& revertInfo) {
    return std::all_of(revertInfo.begin(), revertInfo.end(),
                       [](const base::Dict& entries) { return entries.is_structured() && entries.empty(); });
}

namespace {

const char* const kRevertOwed = "revert_owed";

}  // namespace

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
    if (!revertInfo.contains(kRevertOwed)) return;
    revertInfo[kRevertOwed].erase(recordKey);
    if (revertInfo[kRevertOwed].empty()) revertInfo.erase(kRevertOwed);
}

namespace {

base::Dict recordedSize(const std::string& fileName, const base::Dict& revertInfo) {
    return base::get(base::get(revertInfo, "file_sizes", base::Dict::object()), fileName);
}

}  // namespace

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

std::string Terraform::vpcFileName(const std::string& region, const std::string& vpcId) {
    return vpcFileBase(region, vpcId) + ".tf";
}

namespace {

// "aws-<region>-<vpc id>.tf" of the keys region and vpc_id.
std::string switchFileName(const base::Dict& info) {
    return Terraform::vpcFileName(textOf(base::at(info, "region")), textOf(base::at(info, "vpc_id")));
}

// The VPC file's text with its switch_traffic line set as info says.
std::string withSwitchTraffic(const fs::path& path, const base::Dict& info) {
    const std::string value = base::isTrue(base::at(info, "switch_traffic")) ? "true" : "false";
    // The attribute itself, not one whose name merely begins with it.
    static const std::regex attributeLine(R"(^([ \t]*)switch_traffic([ \t]*)=.*$)");
    std::istringstream in(base::textfile::read(path));
    std::string out;
    bool done = false;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!done && std::regex_match(line, m, attributeLine)) {
            line = m[1].str() + "switch_traffic" + m[2].str() + "= " + value;
            done = true;
        }
        out += line + "\n";
    }
    if (!done) throw base::ValueError(fmt::format("no switch_traffic line in {}", path.string()));
    return out;
}

}  // namespace

void Terraform::storeSwitchedFileSize(const base::Dict& info, base::Dict& revertInfo) {
    const std::string name = switchFileName(info);
    // A missing file has no size: read raises, as a revert would otherwise cut the file to nothing.
    revertInfo["file_sizes"][name] = withSwitchTraffic(accountFile(name), info).size();
}

void Terraform::updateSwitchTraffic(const base::Dict& info) {
    const fs::path path = accountFile(switchFileName(info));
    const std::string text = withSwitchTraffic(path, info);
    if (dryRun()) return;
    writeFileAtomic(path, text);
}

void Terraform::createSubnetAssociationTf(const base::Dict& record) { writeAssociation(record, true); }

void Terraform::createMainRtbAssociationTf(const base::Dict& record) { writeAssociation(record, false); }

void Terraform::deleteSubnetAssociationTf(const std::string& vpcId) { dropSwitchSection(kSwitchImport, vpcId); }

void Terraform::deleteUndoSubnetAssociationTf(const std::string& vpcId) {
    dropSwitchSection(kUndoSwitchImport, vpcId);
}

void Terraform::createImportAttachment(const std::string& vpcId, const std::string& gwName,
                                       const std::string& transitName) {
    writeControllerResource(vpcId,
                            {"norvalis_spoke_transit_attachment", resourceLabel(gwName + "_" + transitName),
                             attribute("spoke_gw_name", base::hcl::quote(gwName), 15) +
                                 attribute("transit_gw_name", base::hcl::quote(transitName), 15),
                             gwName + "~" + transitName});
}

void Terraform::createImportScrutixPolicy(const std::string& vpcId, const std::string& gwName,
                                          const std::string& transitName) {
    const std::string inspected = "SPOKE:" + gwName;
    writeControllerResource(vpcId,
                            {"norvalis_transit_scrutix_policy", resourceLabel(gwName + "_" + transitName),
                             attribute("transit_scrutix_gateway_name", base::hcl::quote(transitName), 28) +
                                 attribute("inspected_resource_name", base::hcl::quote(inspected), 28),
                             transitName + "~" + inspected});
}

void Terraform::createImportNetworkDomain(const std::string& vpcId, const std::string& domain,
                                          const std::string& gwName) {
    writeControllerResource(
        vpcId, {"norvalis_segmentation_network_domain_association", resourceLabel(domain + "_" + gwName),
                attribute("network_domain_name", base::hcl::quote(domain), 19) +
                    attribute("attachment_name", base::hcl::quote(gwName), 19),
                domain + "~" + gwName});
}

void Terraform::createImportSpokeTf(const std::string& vpcId, const std::string& index,
                                    const std::string& gwName) {
    static const std::regex indexPattern(R"(^[A-Za-z_][A-Za-z0-9_-]*\[[0-9]+\]$)");
    if (!std::regex_match(index, indexPattern)) {
        throw base::ValueError(fmt::format("not a gateway index: {}", base::jsonCompact(index)));
    }
    const std::string address = base::shell::quote(
        fmt::format("module.{}.norvalis_spoke_gateway.{}", requireName(vpcId, "VPC id"), index));
    appendToSwitchSection(kSwitchImport, vpcId,
                          fmt::format("terraform import {} {}\n", address, base::shell::quote(gwName)));
    appendToSwitchSection(kUndoSwitchImport, vpcId, fmt::format("terraform state rm {}\n", address));
}

void Terraform::updateImportTfWithSnat(const std::string& vpcId, const std::string& gwName, int index) {
    writeControllerResource(vpcId,
                            {"norvalis_gateway_snat", resourceLabel(fmt::format("{}_snat_{}", gwName, index)),
                             attribute("gw_name", base::hcl::quote(gwName), 9) +
                                 attribute("snat_mode", "\"customized_snat\"", 9) +
                                 "  # The policies are the controller's, set by switch traffic.\n"
                                 "  lifecycle {\n    ignore_changes = all\n  }\n",
                             gwName});
}

void Terraform::resetForTest() {
    dryRun_ = false;
    dataPath_.reset();
    accountPath_.clear();
    tmpPath_.clear();
    buildingFolder().clear();
}

}  // namespace kelvo
