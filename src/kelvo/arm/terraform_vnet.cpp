// The Azure Terraform writer: VNet files, the discovery record and the subnet import scripts.
#include <regex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/hcl.hpp"
#include "base/shell.hpp"
#include "base/statefile.hpp"
#include "base/textfile.hpp"
#include "kelvo/arm/terraform.hpp"
#include "kelvo/arm/terraform_detail.hpp"

namespace fs = std::filesystem;

namespace kelvo::arm {

using namespace terraform_detail;

namespace {

const char* const kImportSubnets = "terraform-import-subnets.sh";
// The name stops short of an extension because undoScript puts the tag between it and ".sh".
const char* const kUndoImportSubnets = "terraform-undo-import-subnets";
const char* const kDiscoveryFile = "discovery.json";

// The three writers of a VNet's file take their path from here, so text that one appends lands in
// the file another has started.
std::string vnetFile(const std::string& vnetName) { return fileIn(Terraform::getBase(), vnetName + ".tf", "VNet name"); }

std::string quoted(const base::Dict& v) { return base::hcl::quote(textOf(v)); }

// The address space arrives as HCL list text; only a list of address texts may pass unchanged.
std::string addressSpace(const std::string& text) {
    static const std::regex list(R"(^\[\s*("[0-9A-Fa-f.:/]+"\s*(,\s*"[0-9A-Fa-f.:/]+"\s*)*)?\]$)");
    if (!std::regex_match(text, list)) {
        throw base::ValueError(fmt::format("not an address-space list: {}", base::jsonCompact(text)));
    }
    return text;
}

// The alias is written without quotes, as in `azurerm.<alias>`, so escaping cannot help and
// anything but an identifier is refused.
std::string providerAlias(const std::string& alias) {
    if (!base::hcl::isIdentifier(alias)) {
        throw base::ValueError(fmt::format("not a usable provider alias: {}", base::jsonCompact(alias)));
    }
    return alias;
}

// Hands back the reference it was given, so a caller can check and bind in one step; the result
// lives only as long as the document passed in. The key serves the error message alone.
const base::Dict& expectKind(const base::Dict& v, bool isMap, const char* key) {
    if (isMap ? !v.is_object() : !v.is_array()) {
        throw base::TypeError(fmt::format("{} must be a {}, not {}", key, isMap ? "map" : "list", base::jsonCompact(v)));
    }
    return v;
}

std::string vnetName(const cloud::azure::VirtualNetwork& vnet) {
    const auto name = vnet.name();
    if (!name) throw base::KeyError("name");
    return *name;
}

// The label after the dot is the VNet name, as in the block generateVnetResourceTf writes; the two
// must stay alike or the scripts would name a resource the configuration does not have. It is
// quoted because it becomes a shell argument.
std::string vnetAddress(const cloud::azure::VirtualNetwork& vnet) {
    return base::shell::quote("azurerm_virtual_network." + vnetName(vnet));
}

// "" without a tag, else "-" and the tag's text form.
std::string composeTag(const base::Dict& tag) {
    if (tag.is_null()) return "";
    const std::string text = textOf(tag);
    // The tag becomes part of a file name: a slash would point the path into another folder, and a
    // NUL would end it early in the system call.
    if (text.find('/') != std::string::npos || text.find('\0') != std::string::npos) {
        throw base::ValueError(fmt::format("not a usable tag: {}", base::jsonCompact(text)));
    }
    return "-" + text;
}

// A tag with the text v1 gives terraform-undo-import-subnets-v1.sh, and a null tag gives
// terraform-undo-import-subnets.sh. Writing and deleting both come here, so a script is found
// again only with the same tag.
std::string undoScript(const base::Dict& tag) {
    return Terraform::getTmp() + "/" + kUndoImportSubnets + composeTag(tag) + ".sh";
}

// Gives readers the key with an empty map, so a missing or broken record looks like one that has
// found nothing yet.
base::Dict emptyDiscoveryRecord() { return {{"rtbSubnetGwGroupInfos", base::Dict::object()}}; }

}  // namespace

// ---- VNet file -------------------------------------------------------------------------------

void Terraform::generateVnetTf(const base::Dict& data) {
    // The template puts the alias into the providers block as it is.
    providerAlias(textOf(base::at(data, "provider")));
    // The text is rendered in full before the file is touched, so a failure here leaves the
    // earlier file as it was.
    const std::string text = loadTemplate("vnet_id.tf").render(data);
    // This starts the file afresh, while the resource and subnet writers append to it. It has to
    // run before them, or their blocks are lost.
    base::textfile::replace(vnetFile(textOf(base::at(data, "vnet_name"))), text + "\n\n");
}

// Reads and checks the whole input first and appends the finished block last, so a missing key or
// a wrong kind throws with nothing written. A second call for the same VNet adds a second block
// with the same label, which Terraform rejects.
void Terraform::generateVnetResourceTf(const base::Dict& data) {
    const std::string name = textOf(base::at(data, "vnet_name"));
    const base::Dict& region = base::at(data, "region");
    const base::Dict& resourceGroup = base::at(data, "resource_group");
    const std::string cidr = addressSpace(textOf(base::at(data, "vnet_cidr")));
    const base::Dict& tags = expectKind(base::at(data, "tags"), true, "tags");
    const base::Dict& dnsServers = expectKind(base::at(data, "dns_servers"), false, "dns_servers");
    const std::string provider = providerAlias(textOf(base::at(data, "provider")));
    const std::string path = vnetFile(name);

    std::string block = fmt::format("resource \"azurerm_virtual_network\" {} {{\n", base::hcl::quote(name));
    block += fmt::format("  location            = {}\n", quoted(region));
    block += fmt::format("  name                = {}\n", base::hcl::quote(name));
    block += fmt::format("  resource_group_name = {}\n", quoted(resourceGroup));
    block += fmt::format("  address_space       = {}\n", cidr);
    if (!dnsServers.empty()) {
        std::string servers;
        for (const base::Dict& server : dnsServers) servers += (servers.empty() ? "" : ",") + quoted(server);
        block += fmt::format("  dns_servers         = [{}]\n", servers);
    }
    if (tags.empty()) {
        // This literal does not go through fmt::format, so its braces are single, unlike the
        // doubled one in the resource line above.
        block += "  tags                = {}\n";
    } else {
        block += "  tags                = {\n";
        for (const auto& [key, value] : tags.items()) {
            block += fmt::format("    {} = {}\n", base::hcl::objectKey(key), quoted(value));
        }
        block += "  }\n";
    }
    // Tags are set when Terraform creates the VNet; later differences are ignored, so tags changed
    // elsewhere are not set back.
    block += "  lifecycle {\n    ignore_changes = [tags]\n  }\n";
    block += fmt::format("  provider            = azurerm.{}\n", provider);
    block += "}\n\n";
    base::textfile::append(path, block);
}

void Terraform::subnetsToHcl(const std::string& vnetName, const SubnetCollection& subnets) {
    const std::string path = vnetFile(vnetName);
    std::ostringstream text;
    subnets.toHcl(text);
    base::textfile::append(path, text.str());
}

// ---- Discovery record --------------------------------------------------------------------------

void Terraform::storeDiscoveryInfo(const base::Dict& stInfo) {
    // A dry run leaves before the folder is made and before the record is logged.
    if (DryRun_) return;
    const std::string& tmp = getTmp();
    if (!existsAt(tmp)) fs::create_directories(tmp);
    logger().detail(std::string("- ") + kDiscoveryFile + "\n" + base::jsonIndented(stInfo));
    base::writeJsonFileAtomically(tmp + "/" + kDiscoveryFile, stInfo, base::FinalNewline::No);
}

base::Dict Terraform::readDiscoveryInfo() {
    const std::string path = getTmp() + "/" + kDiscoveryFile;
    if (!existsAt(path)) return emptyDiscoveryRecord();
    // A file that cannot be opened is the caller's problem; unreadable content is not.
    const std::string text = base::textfile::read(path);
    // Broken JSON is logged and then treated like an absent file, so a damaged record does not
    // stop the run.
    try {
        return base::Dict::parse(text);
    } catch (const base::Dict::parse_error& e) {
        logger().error(fmt::format("**Alert** incorrect {} format - {}", kDiscoveryFile, e.what()));
        return emptyDiscoveryRecord();
    }
}

// ---- Subnet import scripts ----------------------------------------------------------------------

void Terraform::subnetsToTfImport(const cloud::azure::VirtualNetwork& vnet, const SubnetCollection& subnets) {
    // The id is checked before any text is built, so a VNet without one adds no half-made lines to
    // the script.
    const auto id = vnet.id();
    if (!id) throw base::KeyError("id");
    std::ostringstream lines;
    lines << "terraform import " << vnetAddress(vnet) << " " << base::shell::quote(*id) << "\n";
    subnets.toTfImport(lines);
    const std::string script = getBase() + "/" + kImportSubnets;
    const std::string copy = getTmp() + "/" + kImportSubnets;
    // The script in the base folder grows with each call, and the copy is taken after the append
    // so that it holds all lines so far. Lines of an earlier run stay unless deleteTfImport is
    // called first.
    base::textfile::append(script, lines.str());
    copyFile(script, copy);
}

// Needs only the VNet's name, not its id, and appends straight to the script in the temporary
// folder, with no second copy.
void Terraform::undoSubnetsToTfImport(const cloud::azure::VirtualNetwork& vnet, const SubnetCollection& subnets,
                                      const base::Dict& tag) {
    const std::string path = undoScript(tag);
    std::ostringstream lines;
    lines << "terraform state rm " << vnetAddress(vnet) << "\n";
    subnets.toUndoTfimport(lines);
    base::textfile::append(path, lines.str());
}

// Removes the script in the base folder only; the copy in the temporary folder stays until the
// next import overwrites it.
void Terraform::deleteTfImport() { removeWhenPresent(getBase() + "/" + kImportSubnets); }

void Terraform::deleteUndoSubnetsTfImport(const base::Dict& tag) { removeWhenPresent(undoScript(tag)); }

}  // namespace kelvo::arm
