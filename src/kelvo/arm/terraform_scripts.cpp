// The Azure Terraform writer's association scripts: the writers of their import and
// state-removal lines, and the two runners that hand a script to bash.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/hcl.hpp"
#include "base/shell.hpp"
#include "base/template.hpp"
#include "base/textfile.hpp"
#include "kelvo/arm/terraform.hpp"
#include "kelvo/arm/terraform_detail.hpp"

namespace fs = std::filesystem;

namespace kelvo::arm {
namespace {

using terraform_detail::copyFile;
using terraform_detail::existsAt;
using terraform_detail::fileIn;
using terraform_detail::logger;
using terraform_detail::removeWhenPresent;
using terraform_detail::textOf;

const char* const kImportScript = "terraform-import-associations.sh";
const char* const kUndoScript = "terraform-undo-import-associations.sh";

std::string importScript() { return Terraform::getBase() + "/" + kImportScript; }
std::string undoScript() { return Terraform::getTmp() + "/" + kUndoScript; }

std::string text(const base::Dict& data, const char* key) { return textOf(base::at(data, key)); }
std::string word(const std::string& text) { return base::shell::quote(text); }

// The list under key; none or any other value cannot be walked as one.
const base::Dict& listAt(const base::Dict& data, const char* key) {
    const base::Dict& list = base::at(data, key);
    if (!list.is_array()) throw base::TypeError(fmt::format("{} is not a list: {}", key, base::jsonCompact(list)));
    return list;
}

std::string importLine(const std::string& address, const std::string& id) {
    return fmt::format("terraform import {} {}\n", word(address), word(id));
}
std::string undoLine(const std::string& address) { return fmt::format("terraform state rm {}\n", word(address)); }

const std::string kHead = "# ";
const std::string kStateRm = "terraform state rm ";

// A line the writers write: blank, a VNet's head "# <vnet>" (a comment to the shell), or a
// terraform import or state removal whose words after the fixed ones are single-quoted shell
// words, optionally joined to plain name characters. Nothing else can expand, redirect or
// start a second command.
bool isWriterLine(const std::string& line) {
    static const std::string w = R"((?:'[^']*'|\\'|[A-Za-z0-9_./:-])+)";
    static const std::regex pattern("^(terraform import " + w + " " + w + "|terraform state rm " + w + "|# .+)?$");
    return std::regex_match(line, pattern);
}

// The VNet a head line names; nullopt for any other line.
std::optional<std::string> headOf(const std::string& line) {
    if (!line.starts_with(kHead) || line.size() == kHead.size()) return std::nullopt;
    return line.substr(kHead.size());
}

// A script's lines, each with the section it lies in: the VNet of the head above it, "" above
// the first head. Heads are of their own section.
struct ScriptLine {
    std::string section;
    std::string text;
};

std::vector<ScriptLine> linesOf(const std::string& script) {
    std::vector<ScriptLine> lines;
    std::istringstream in(script);
    std::string section;
    for (std::string line; std::getline(in, line);) {
        if (const auto head = headOf(line)) section = *head;
        lines.push_back({section, line});
    }
    return lines;
}

// The address of a removal line, its one shell word unquoted; nullopt for any other line.
std::optional<std::string> removedAddress(const std::string& line) {
    if (!line.starts_with(kStateRm)) return std::nullopt;
    std::string address;
    for (std::size_t at = kStateRm.size(); at < line.size();) {
        if (line[at] == '\'') {
            const auto end = line.find('\'', at + 1);
            if (end == std::string::npos) return std::nullopt;
            address += line.substr(at + 1, end - at - 1);
            at = end + 1;
        } else if (line.compare(at, 2, "\\'") == 0) {
            address += '\'';
            at += 2;
        } else {
            address += line[at++];
        }
    }
    return address;
}

// The section the writers' lines go into now: the VNet whose head was written last.
std::optional<std::string>& lastSection() {
    static std::optional<std::string> section;
    return section;
}

// The number (from 1) of the first line of text that no writer writes.
std::optional<std::size_t> firstForeignLine(const std::string& text) {
    std::istringstream in(text);
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (!isWriterLine(line)) return number;
    }
    return std::nullopt;
}

// A value holding a line break would split its line into one the runners refuse.
void requireWriterLines(const std::string& lines) {
    if (firstForeignLine(lines))
        throw base::ValueError("not an import line this tool can run: " + base::jsonCompact(lines));
}

// Whether the import script's copy in tmp is as long as the script: then it holds what the
// script holds, and the next lines go on both alike.
bool copyKeepsUp(const std::string& copy) {
    std::error_code error;
    const auto scriptSize = fs::file_size(importScript(), error);
    if (error) return false;
    const auto copySize = fs::file_size(copy, error);
    return !error && copySize == scriptSize;
}

// The writers' common order: import lines, the same lines on the import script's copy in tmp,
// undo lines. Each line is written once to each script, so a run writes bytes in proportion to
// its lines. The copy is made whole from the script when it does not keep up with it: a new
// script (the copy holds the last run's), or a copy left behind by a stop between the two.
// Empty lines still create the scripts.
void appendScriptLines(const std::string& vnet, std::string importLines, std::string undoLines) {
    requireWriterLines(importLines);
    requireWriterLines(undoLines);
    const bool newSection = (!importLines.empty() || !undoLines.empty()) && lastSection() != vnet;
    if (newSection) {
        const std::string head = kHead + vnet + "\n";
        requireWriterLines(head);
        importLines.insert(0, head);
        undoLines.insert(0, head);
    }
    const std::string copy = Terraform::getTmp() + "/" + kImportScript;
    const bool appendToCopy = copyKeepsUp(copy);
    base::textfile::append(importScript(), importLines);
    if (appendToCopy) {
        base::textfile::append(copy, importLines);
    } else {
        copyFile(importScript(), copy);
    }
    base::textfile::append(undoScript(), undoLines);
    if (newSection) lastSection() = vnet;
}

// The script without the lines of those sections; removed when no line is left but blanks.
void removeSections(const std::string& path, const std::vector<std::string>& sections) {
    if (!existsAt(path)) return;
    std::string kept;
    bool any = false;
    for (const ScriptLine& line : linesOf(base::textfile::read(path))) {
        if (std::find(sections.begin(), sections.end(), line.section) != sections.end()) continue;
        kept += line.text + "\n";
        any = any || !line.text.empty();
    }
    if (any) {
        base::textfile::replace(path, kept);
    } else {
        removeWhenPresent(path);
    }
}

// Whether terraform state list shows the address no more (a listing that fails tells nothing).
bool isGoneFromState(const std::string& address) {
    const base::shell::RunResult listed = base::shell::run(Terraform::getBase(), "terraform state list " + word(address), true);
    if (listed.status != 0) return false;
    std::istringstream in(listed.out);
    for (std::string line; std::getline(in, line);)
        if (line == address) return false;
    return true;
}

// One undo line in the account folder; a failed removal of an address the state no longer
// holds is what a run stopped after it (or an operator) left: it is undone all the same.
bool runUndoLine(const std::string& line) {
    const base::shell::RunResult result = base::shell::run(Terraform::getBase(), line);
    if (result.status == 0) return true;
    if (const auto address = removedAddress(line); address && isGoneFromState(*address)) {
        logger().info(fmt::format("  {} is not in the Terraform state -- counted as undone", *address));
        return true;
    }
    logger().error(" " + result.err);
    return false;
}

// A script that holds a line the writers do not write is not run.
bool isRunnable(const std::string& path) {
    const auto foreign = firstForeignLine(base::textfile::read(path));
    if (!foreign) return true;
    logger().error(fmt::format("  **Error** {} line {} is not an import line this tool writes; nothing run",
                               path, *foreign));
    return false;
}

// tmp below base, compared component by component: "." when they are the same folder.
std::string tmpRelativeToBase() {
    const std::string& tmp = Terraform::getTmp();
    const fs::path rel = fs::path(tmp).lexically_normal().lexically_relative(fs::path(Terraform::getBase()).lexically_normal());
    if (rel.empty() || *rel.begin() == "..")
        throw base::ValueError(
            fmt::format("the temporary folder {} is not inside the account folder {}", tmp, Terraform::getBase()));
    return rel.string();
}

// A Terraform reference as the association blocks use it: dotted names, each perhaps indexed
// by a number or a quoted plain name (module.v.azurerm_route_table_norvalis_managed["rt"].id).
void requireReference(const base::Dict& data, const char* key) {
    static const std::regex pattern(
        R"(^[A-Za-z0-9_-]+(\[[0-9]+\]|\["[A-Za-z0-9_.()-]*"\])?(\.[A-Za-z0-9_-]+(\[[0-9]+\]|\["[A-Za-z0-9_.()-]*"\])?)+$)");
    if (base::has(data, key) && !std::regex_match(text(data, key), pattern))
        throw base::ValueError(fmt::format("{} is not a Terraform reference: {}", key, base::jsonCompact(data[key])));
}

// An Azure id that goes between the quotes of an HCL string and stays one plain string there:
// letters beyond ASCII (a resource group may hold them) are plain text to HCL too.
void requirePlainId(const base::Dict& data, const char* key) {
    const auto plain = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x80 || std::isalnum(byte) != 0 || std::strchr("_./:()-", c) != nullptr;
    };
    if (!base::has(data, key)) return;
    const std::string id = text(data, key);
    if (!std::all_of(id.begin(), id.end(), plain))
        throw base::ValueError(fmt::format("{} is not a plain Azure id: {}", key, base::jsonCompact(data[key])));
}

// The values the association templates put into the VNet file cannot change its HCL.
void requireAssociationValues(const base::Dict& data) {
    requireReference(data, "subnet_ref");
    requireReference(data, "route_table_ref");
    requirePlainId(data, "subnet_id");
    requirePlainId(data, "route_table_id");
    if (base::has(data, "provider") && !base::hcl::isIdentifier(text(data, "provider")))
        throw base::ValueError(fmt::format("provider is not a provider alias: {}", base::jsonCompact(data["provider"])));
}

// data with every value as one single-quoted shell word, for the import-line template.
base::Dict shellWords(const base::Dict& data) {
    base::Dict words = base::Dict::object();
    for (const auto& [key, value] : data.items()) words[key] = word(textOf(value));
    return words;
}

std::string fill(const std::string& templateName, const base::Dict& data) {
    return base::tmpl::substitute(base::textfile::read(Terraform::getKelvoPath().string() + "/" + templateName), data);
}

std::string subnetGroupAddress(const std::string& vnet, const std::string& group) {
    return fmt::format("module.{}.norvalis_spoke_gateway_subnet_group.subnet_group[{}]", vnet, base::hcl::quote(group));
}

std::string groupPolicyAddress(const std::string& vnet, const std::string& group) {
    return fmt::format("module.{}.norvalis_transit_scrutix_policy.subnet_group_policy[{}]", vnet,
                       base::hcl::quote(group));
}

// What one association record adds: the block of the VNet file, the import line and its undo.
struct AssociationText {
    std::string vnetFile, block, importLine, undoLine;
};

// Every check the record must pass, before anything is written.
AssociationText associationText(const base::Dict& data) {
    AssociationText out;
    out.vnetFile = fileIn(Terraform::getBase(), text(data, "vnet_name") + ".tf", "VNet name");
    const bool importResources = base::equalsTrue(base::at(data, "import_resources"));
    const std::string rname = text(data, "rname");
    if (!base::hcl::isIdentifier(rname))
        throw base::ValueError("rname is not a Terraform name: " + base::jsonCompact(rname));
    requireAssociationValues(data);
    out.block = fill(importResources ? "subnet-associations.tf" : "subnet-associations-subnet-id.tf", data);
    out.importLine = fill(kImportScript, shellWords(data)) + "\n";
    out.undoLine = undoLine("azurerm_subnet_route_table_association." + rname);
    requireWriterLines(out.importLine);
    requireWriterLines(out.undoLine);
    return out;
}

}  // namespace

void terraform_detail::forgetScriptSection() { lastSection().reset(); }

void Terraform::checkSubnetAssociationTf(const base::Dict& data) { (void)associationText(data); }

void Terraform::createSubnetAssociationTf(const base::Dict& data) {
    if (DryRun_) return;
    const AssociationText association = associationText(data);
    base::textfile::append(association.vnetFile, association.block + "\n");
    appendScriptLines(text(data, "vnet_name"), association.importLine, association.undoLine);
}

void Terraform::deleteSubnetAssociationTf() {
    if (DryRun_) return;
    removeWhenPresent(importScript());
    terraform_detail::forgetScriptSection();
}

void Terraform::deleteUndoSubnetAssociationTf() {
    if (DryRun_) return;
    removeWhenPresent(undoScript());
    terraform_detail::forgetScriptSection();
}

void Terraform::createImportSubnetGroup(const base::Dict& data, const std::string& gw_name) {
    if (DryRun_) return;
    std::string imports, undos;
    for (const base::Dict& entry : listAt(data, "subnet_grouping")) {
        const std::string group = text(entry, "group_name");
        const std::string address = subnetGroupAddress(text(data, "vnet_name"), group);
        imports += importLine(address, gw_name + "~" + group);
        undos += undoLine(address);
    }
    appendScriptLines(text(data, "vnet_name"), imports, undos);
}

void Terraform::createImportSubnetGroupPolicy(const base::Dict& data, const std::string& gw_name,
                                              const std::string& transit_name) {
    if (DryRun_) return;
    if (base::at(data, "subnet_grouping_inspected").is_null()) return;
    std::string imports, undos;
    for (const base::Dict& item : listAt(data, "subnet_grouping_inspected")) {
        const std::string group = textOf(item);
        const std::string address = groupPolicyAddress(text(data, "vnet_name"), group);
        imports += importLine(address, transit_name + "~SPOKE_SUBNET_GROUP:" + gw_name + "~~" + group);
        undos += undoLine(address);
    }
    appendScriptLines(text(data, "vnet_name"), imports, undos);
}

void Terraform::createImportAttachment(const base::Dict& data) {
    if (DryRun_) return;
    const std::string address =
        fmt::format("module.{}.norvalis_spoke_transit_attachment.attachment[0]", text(data, "vnet_name"));
    const std::string id = text(data, "spoke_gw_name") + "~" + text(data, "transit_gw_name");
    appendScriptLines(text(data, "vnet_name"), importLine(address, id), undoLine(address));
}

void Terraform::createDomainAssociation(const base::Dict& data) {
    if (DryRun_) return;
    const std::string address =
        fmt::format("module.{}.norvalis_segmentation_network_domain_association.spoke[0]", text(data, "vnet_name"));
    const std::string id = text(data, "domain") + "~" + text(data, "attachment_name");
    appendScriptLines(text(data, "vnet_name"), importLine(address, id), undoLine(address));
}

void Terraform::createMainRtbAssociationTf(const base::Dict& data) {
    if (DryRun_) return;
    const std::string fragment = fill("main-rtb-associations.tf", data);
    const std::string vpcId = text(data, "vpc_id");
    const std::string region = text(data, "region");
    fileIn(base_, vpcId, "VPC id");
    fileIn(base_, region, "region");
    base::textfile::append(base_ + "/aws-" + region + "-" + vpcId + ".tf", fragment + "\n");
}

void Terraform::runImportAssociationScript() {
    logger().info(std::string("- Run source ./") + kImportScript);
    logger().info("  base directory: " + base_);
    const std::string path = importScript();
    if (!existsAt(path)) {
        logger().info(fmt::format("  **Alert** {} not found", kImportScript));
        return;
    }
    if (!isRunnable(path) || DryRun_) return;
    // set -e: a failing line stops the script and its status is reported.
    exec_cmd(base_, {std::string("set -e; source ./") + kImportScript});
}

Terraform::UndoScript Terraform::openUndoImportAssociationScript() {
    const std::string relative = tmpRelativeToBase();
    logger().info(fmt::format("- Run source ./{}/{}", relative, kUndoScript));
    logger().info("  base directory: " + base_);
    const std::string path = undoScript();
    if (!existsAt(path)) {
        logger().info(fmt::format("  **Alert** {} not found", path));
        return UndoScript::Missing;
    }
    if (!isRunnable(path)) return UndoScript::Refused;
    return DryRun_ ? UndoScript::DryRun : UndoScript::Ready;
}

std::vector<std::string> Terraform::undoImportSections() {
    std::vector<std::string> sections;
    if (!existsAt(undoScript())) return sections;
    for (const ScriptLine& line : linesOf(base::textfile::read(undoScript()))) {
        if (line.text.empty() && line.section.empty()) continue;
        if (std::find(sections.begin(), sections.end(), line.section) == sections.end()) sections.push_back(line.section);
    }
    return sections;
}

bool Terraform::runUndoImportSection(const std::string& vnet, const UndoNotes& notes) {
    logger().info(vnet.empty() ? std::string("  undo the imports before the first VNet head")
                               : "  undo the imports of " + vnet);
    for (const ScriptLine& line : linesOf(base::textfile::read(undoScript()))) {
        if (line.section != vnet || line.text.empty() || headOf(line.text) || notes.done(line.text)) continue;
        if (!runUndoLine(line.text)) {
            logger().error(fmt::format("  **Error** the undo of the imports of {} stopped at: {}",
                                       vnet.empty() ? std::string("the account") : vnet, line.text));
            return false;
        }
        notes.noteDone(line.text);
    }
    return true;
}

void Terraform::removeImportSections(const std::vector<std::string>& vnets, bool undo) {
    if (DryRun_ || vnets.empty()) return;
    removeSections(importScript(), vnets);
    removeSections(getTmp() + "/" + kImportScript, vnets);
    if (undo) removeSections(undoScript(), vnets);
}

bool Terraform::exec_cmd(const std::string& cdpath, const std::vector<std::string>& cmds) {
    if (cmds.empty()) throw base::ValueError("exec_cmd: no command line");
    const base::shell::RunResult result = base::shell::run(cdpath, cmds.front());
    if (result.status != 0) logger().error(" " + result.err);
    return result.status == 0;
}

}  // namespace kelvo::arm
