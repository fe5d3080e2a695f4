// What switch traffic writes into an AWS account folder: the switch_traffic line of the VPC file
// (and the size that file will have, for the revert record), and the resources it brings under
// Terraform at the end of the VPC file with their lines in the switch-traffic scripts.
#include "kelvo/terraform.hpp"

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/hcl.hpp"
#include "base/shell.hpp"
#include "base/textfile.hpp"
#include "kelvo/terraform_detail.hpp"

namespace fs = std::filesystem;

namespace kelvo {
namespace {

using terraform_detail::accountFile;
using terraform_detail::appendToSwitchSection;
using terraform_detail::dropSwitchSection;
using terraform_detail::dryRun;
using terraform_detail::kSwitchImport;
using terraform_detail::kUndoSwitchImport;
using terraform_detail::providerReference;
using terraform_detail::requireName;
using terraform_detail::requireReference;
using terraform_detail::textOf;
using terraform_detail::vpcFileBase;
using terraform_detail::writeFileAtomic;

// The VPC file of a VPC id whatever its region: "aws-<region>-<vpc id>.tf".
fs::path vpcFileOf(const std::string& vpcId) {
    // The leading hyphen makes the id match as a whole part of the name: for vpc-0a1 the suffix is
    // "-vpc-0a1.tf", which a file of vpc-10a1 does not end with.
    const std::string suffix = "-" + requireName(vpcId, "VPC id") + ".tf";
    // With the error code, a folder that cannot be opened gives an empty range, so the search ends
    // in the ValueError below.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Terraform::getAccountPath(), ec)) {
        const std::string name = entry.path().filename().string();
        // The length test keeps prefix and suffix from sharing a hyphen, so a region must stand
        // between them: "aws-vpc-1.tf" has 12 characters, not more than 4 + 9, and is passed over.
        if (name.starts_with("aws-") && name.size() > 4 + suffix.size() && name.ends_with(suffix)) {
            return entry.path();
        }
    }
    throw base::ValueError(fmt::format("no Terraform file of {} in {}", vpcId, Terraform::getAccountPath()));
}

// A resource brought under Terraform during the switch: its block at the end of the VPC file,
// its import line and its state-removal line. An empty import id means the resource type
// cannot be imported; terraform apply then adopts it.
struct SwitchResource {
    std::string type;
    std::string name;
    // Whole lines, each with its line break; the opening line and closing brace are added when the
    // block is written.
    std::string body;
    std::string importId;
};

// Writes the block first, then the script lines, because terraform import needs the resource
// declared in the configuration. A repeated call adds nothing twice: the block is looked up by
// type and name, and appendToSwitchSection skips lines the script already holds.
void appendSwitchResource(const std::string& vpcId, const fs::path& vpcFile, const SwitchResource& r,
                          bool withImport) {
    if (dryRun()) return;
    if (!fs::exists(vpcFile)) throw base::ValueError(fmt::format("no Terraform file {}", vpcFile.string()));
    // A block left by a run that failed before its revert record was stored is not declared
    // twice: Terraform refuses duplicate resources.
    const std::string head =
        fmt::format("resource {} {} {{\n", base::hcl::quote(r.type), base::hcl::quote(r.name));
    // The line break before the head ties the match to the start of a line, so a commented-out or
    // indented copy does not count. In the append it also starts the block on its own line when
    // the file lacks a final line break. The bodies are not compared: a block already there keeps
    // its old one.
    if (base::textfile::read(vpcFile).find("\n" + head) == std::string::npos)
        base::textfile::append(vpcFile, "\n" + head + r.body + "}\n");
    if (!withImport) return;
    const std::string address = base::shell::quote(r.type + "." + r.name);
    if (r.importId.empty()) {
        // This note has further spaces after "# ", so isSectionHead does not take it for the head
        // of another VPC's section.
        appendToSwitchSection(kSwitchImport, vpcId,
                              fmt::format("# {} cannot be imported; terraform apply adopts it\n", r.type + "." + r.name));
    } else {
        appendToSwitchSection(kSwitchImport, vpcId,
                              fmt::format("terraform import {} {}\n", address, base::shell::quote(r.importId)));
    }
    // Written for a resource without an import id too, since terraform apply puts that one into
    // the state as well.
    appendToSwitchSection(kUndoSwitchImport, vpcId, fmt::format("terraform state rm {}\n", address));
}

// A Terraform name made of controller names, which may hold any character.
std::string resourceLabel(const std::string& text) {
    // Works byte by byte: "gw.1_transit a" becomes "gw_1_transit_a", and a character of two UTF-8
    // bytes becomes two underscores.
    std::string label;
    for (const char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '_' || c == '-';
        label += plain ? c : '_';
    }
    // An HCL identifier cannot start with a digit, so "1gw" becomes "_1gw"; an empty text becomes
    // "_".
    if (label.empty() || !base::hcl::isIdentifier(label)) label = "_" + label;
    return label;
}

// The value goes in as it stands, so the caller passes a quoted string or a reference. The width
// is the longest attribute name of the block, which lines up the equals signs: 14 for
// route_table_id.
std::string attribute(std::string_view name, const std::string& value, std::size_t width) {
    return fmt::format("  {:<{}} = {}\n", name, width, value);
}

// The record's values are read and checked before appendSwitchResource writes anything, so a
// refused name or reference leaves the VPC file and scripts untouched. The checks run in a dry run
// too.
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
        // The import id stays empty here, which makes appendSwitchResource write a note in place
        // of an import command.
        r.type = "aws_main_route_table_association";
        r.body += attribute("vpc_id", base::hcl::quote(vpcId), 14);
    }
    r.body += attribute("route_table_id", rtbRef, 14);
    appendSwitchResource(vpcId, vpcFile, r, base::truthy(base::at(record, "import_resources")));
}

// The callers know no region, so the file is searched for by VPC id. That search raises when there
// is no file, hence the dry run returns before it.
void writeControllerResource(const std::string& vpcId, SwitchResource r) {
    if (dryRun()) return;
    appendSwitchResource(vpcId, vpcFileOf(vpcId), r, true);
}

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
        // The first matching line alone is changed, keeping its indentation and the padding before
        // the equals sign; whatever followed the equals sign is replaced, a trailing comment
        // included.
        if (!done && std::regex_match(line, m, attributeLine)) {
            line = m[1].str() + "switch_traffic" + m[2].str() + "= " + value;
            done = true;
        }
        // A last line without a line break gains one, and the recorded size counts that byte.
        out += line + "\n";
    }
    if (!done) throw base::ValueError(fmt::format("no switch_traffic line in {}", path.string()));
    return out;
}

}  // namespace

// Computes the size without writing the file: turning false into true in a 1000-byte file that
// ends in a line break records 999. Call it before resource blocks are appended, because
// revertFile cuts the file back to this size and blocks already counted in it would stay. The
// entry is set in memory; storeRevertInfo writes it out.
void Terraform::storeSwitchedFileSize(const base::Dict& info, base::Dict& revertInfo) {
    const std::string name = switchFileName(info);
    // A missing file has no size: read raises, as a revert would otherwise cut the file to nothing.
    revertInfo["file_sizes"][name] = withSwitchTraffic(accountFile(name), info).size();
}

void Terraform::updateSwitchTraffic(const base::Dict& info) {
    const fs::path path = accountFile(switchFileName(info));
    // Built before the dry-run test, so a dry run also reports a missing switch_traffic line.
    const std::string text = withSwitchTraffic(path, info);
    if (dryRun()) return;
    writeFileAtomic(path, text);
}

void Terraform::createSubnetAssociationTf(const base::Dict& record) { writeAssociation(record, true); }

void Terraform::createMainRtbAssociationTf(const base::Dict& record) { writeAssociation(record, false); }

// Drops the VPC's whole section of the import script, with its attachment, policy and gateway
// lines, not just the associations. The blocks in the VPC file stay.
void Terraform::deleteSubnetAssociationTf(const std::string& vpcId) { dropSwitchSection(kSwitchImport, vpcId); }

void Terraform::deleteUndoSubnetAssociationTf(const std::string& vpcId) {
    dropSwitchSection(kUndoSwitchImport, vpcId);
}

// The label is cleaned of special characters, while the attributes and the import id
// "gw1~transit1" keep the controller's exact names.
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
    // The prefix belongs to both the attribute and the import id, as in "transit1~SPOKE:gw1", but
    // not to the label "gw1_transit1".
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

// Adds no block to the VPC file, since the address points at a gateway inside the module named
// after the VPC; just the two scripts get a line.
void Terraform::createImportSpokeTf(const std::string& vpcId, const std::string& index,
                                    const std::string& gwName) {
    // Accepts a resource name with a numeric index, such as "gw[0]". The address is then
    // shell-quoted because the brackets would otherwise act as a file name pattern.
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

// The index goes into the label alone, as in "gw1_snat_0"; the import id is the gateway name. The
// block lists no policies, so without ignore_changes terraform apply would plan to change those
// set on the controller.
void Terraform::updateImportTfWithSnat(const std::string& vpcId, const std::string& gwName, int index) {
    writeControllerResource(vpcId,
                            {"norvalis_gateway_snat", resourceLabel(fmt::format("{}_snat_{}", gwName, index)),
                             attribute("gw_name", base::hcl::quote(gwName), 9) +
                                 attribute("snat_mode", "\"customized_snat\"", 9) +
                                 "  # The policies are the controller's, set by switch traffic.\n"
                                 "  lifecycle {\n    ignore_changes = all\n  }\n",
                             gwName});
}

}  // namespace kelvo
