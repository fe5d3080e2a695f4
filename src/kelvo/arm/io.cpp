// Terraform files in the AWS layout for the Azure staging tools, and their small JSON files.
#include "kelvo/arm/io.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/hcl.hpp"
#include "base/log/log.hpp"
#include "base/shell.hpp"
#include "base/template.hpp"
#include "base/textfile.hpp"
#include "kelvo/commonkit.hpp"

namespace fs = std::filesystem;

namespace kelvo::arm {
namespace {

// Writes the Terraform files of an account folder from templates and routing tables, and keeps
// small JSON files beside the working folder's other files. An operation first makes sure the data
// folder is found, then takes the account folder from base_, then renders its text and only after
// that writes. Some files are replaced whole and others grow by appended blocks, so
// setupAccountFolder or initSwitchTrafficTf has to run before the appends that build on their
// files. The state is static and has no lock.
const char* const kTgwRouteInfo = "aws-tgw-route-info.json";
// The leading slash matters: these names are joined directly to the account folder, while the one
// above has none because it is relative to the working folder.
const char* const kSubnetAssociations = "/subnet-associations.tf";
const char* const kMainRtbAssociations = "/main-rtb-associations.tf";
const char* const kImportScript = "/terraform_import.sh";

// The first use of the class stands for loading it: without a data folder nothing runs.
void load() { ArmIO::getKelvoPath(); }

// Every account-folder path is "<base>" + "/<file>"; an empty base would put them at the root.
const std::string& accountFolder(std::string_view operation) {
    if (ArmIO::getBase().empty()) {
        throw base::ValueError(fmt::format(
            "{}: no account folder set (setupAccountFolder, copyYaml or initSwitchTrafficTf first)", operation));
    }
    return ArmIO::getBase();
}

// Callers assign the result to base_, so a refused empty folder throws before the assignment and
// the earlier base_ stays.
const std::string& requireFolder(std::string_view operation, const std::string& folder) {
    if (folder.empty()) throw base::ValueError(fmt::format("{}: the account folder is empty", operation));
    return folder;
}

// A text that becomes part of a file name of the account folder must not leave it.
std::string fileNamePart(const base::Dict& value, std::string_view what) {
    const std::string text = base::textForm(value);
    // The length 2 is given because the set holds a NUL, which would otherwise end the literal and
    // drop out of the search. A region "us/east" is refused here.
    if (text.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        throw base::ValueError(fmt::format("not a usable {} for a file name: {}", what, base::jsonCompact(text)));
    }
    return text;
}

// Region us-east-1 and VPC vpc-1 give "/aws-us-east-1-vpc-1"; the caller puts the folder before it
// and the file ending after it.
std::string vpcFileBase(const base::Dict& region, const base::Dict& vpcId) {
    return "/aws-" + fileNamePart(region, "region") + "-" + fileNamePart(vpcId, "VPC id");
}

// The identifier check keeps quotes and line breaks out of the declaration. The doubled braces are
// fmt's escape: rt_a gives variable "rt_a" {}.
std::string variableDeclaration(std::string_view operation, const base::Dict& name) {
    const std::string text = base::textForm(name);
    if (!base::hcl::isIdentifier(text)) {
        throw base::ValueError(fmt::format("{}: not a variable name: {}", operation, base::jsonCompact(text)));
    }
    return fmt::format("variable \"{}\" {{}}\n", text);
}

std::string templateText(const std::string& name) {
    return base::textfile::read(ArmIO::getKelvoPath().string() + "/vpc_template/" + name);
}

std::string render(const std::string& name, const base::Dict& data) {
    return base::tmpl::substitute(templateText(name), data);
}

// Each value as one shell word, whatever it holds.
std::string renderShell(const std::string& name, const base::Dict& data) {
    // Quoting goes into a copy because the caller renders the same data unquoted for Terraform.
    // Data that is no object leaves the copy empty.
    base::Dict quoted = base::Dict::object();
    if (data.is_object()) {
        for (const auto& [key, value] : data.items()) quoted[key] = base::shell::quote(base::textForm(value));
    }
    return base::tmpl::substitute(templateText(name), quoted);
}

void copyContent(const std::string& from, const std::string& to) {
    base::textfile::replace(to, base::textfile::read(from));
}

void createFolderWhenAbsent(const std::string& folder) {
    // Missing parent folders are created as well.
    if (!fs::exists(folder)) fs::create_directories(folder);
}

void empty(const std::string& path) {
    // Opening with trunc creates a missing file but not a missing folder; that case ends in the
    // error below.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw base::ValueError(fmt::format("cannot write {}", path));
}

base::Dict parseJsonFile(const std::string& path) {
    // Read outside the try: only a parse failure is reworded to name the file, and a read failure
    // passes on as it is.
    const std::string text = base::textfile::read(path);
    try {
        return base::Dict::parse(text);
    } catch (const base::Dict::parse_error& e) {
        throw base::ValueError(fmt::format("{} is not valid JSON: {}", path, e.what()));
    }
}

}  // namespace

void ArmIO::setDryRun() {
    // Comes before the flag, so a missing data folder throws with DryRun_ unchanged.
    load();
    DryRun_ = true;
}

void ArmIO::routingTablesToHcl(const base::Dict& region, const base::Dict& vpcId,
                               const RoutingTables& routingTables) {
    load();
    // Terraform loads files ending in .auto.tfvars or .auto.tfvars.json from its folder without
    // being told to.
    const std::string path = accountFolder("routingTablesToHcl") + vpcFileBase(region, vpcId) + ".auto.tfvars";
    // The text is built in memory first, so a failure in toHcl leaves the previous file untouched.
    std::ostringstream text;
    routingTables.toHcl(text);
    base::textfile::replace(path, text.str());
}

void ArmIO::routingTablesToDict(const base::Dict& region, const base::Dict& vpcId,
                                const RoutingTables& routingTables) {
    load();
    const std::string path =
        accountFolder("routingTablesToDict") + vpcFileBase(region, vpcId) + ".auto.tfvars.json";
    base::textfile::replace(path, base::jsonIndented(routingTables.toDict()));
}

void ArmIO::storeTgwRouteInfo(const base::Dict& tgwRtbInfo) {
    load();
    if (DryRun_) return;
    base::textfile::replace(kTgwRouteInfo, base::jsonIndented(tgwRtbInfo));
}

base::Dict ArmIO::readTgwRouteInfo() {
    load();
    if (fs::exists(kTgwRouteInfo)) return parseJsonFile(kTgwRouteInfo);
    // Both keys are present even without a file, so a caller can look them up without testing
    // first.
    return {{"static", base::Dict::object()}, {"propagated", base::Dict::object()}};
}

void ArmIO::checkTgwRouteInfo() {
    load();
    // A dry run may go on beside an old file, since storeTgwRouteInfo will not overwrite it then.
    if (DryRun_) return;
    if (!fs::exists(kTgwRouteInfo)) return;
    base::log::getLogger("kelvo.arm.io")
        .info("Please remove or backup the last aws-tgw-route-info.json before re-running traffic_switch.");
    throw base::Exit{1};
}

void ArmIO::storeJsonInfo(const std::string& fname, const base::Dict& info) {
    load();
    base::textfile::replace(fname, base::jsonIndented(info));
}

base::Dict ArmIO::readJsonInfo(const std::string& fname) {
    load();
    // A missing file and a file holding {} look the same to the caller.
    if (!fs::exists(fname)) return base::Dict::object();
    return parseJsonFile(fname);
}

void ArmIO::generateVpcTf(const base::Dict& data) {
    load();
    const std::string folder = accountFolder("generateVpcTf");
    // Rendering and the key lookups precede the first write, so a missing key or an unreadable
    // template leaves the folder as it was.
    const std::string text = render("vpc_id.tf", data);
    const base::Dict& vpcId = base::at(data, "vpc_id");
    const base::Dict& region = base::at(data, "region");
    const std::string path = folder + vpcFileBase(region, vpcId) + ".tf";
    // The declaration is checked before the VPC file is written: no VPC file without its variable.
    const std::string declaration = variableDeclaration("generateVpcTf", base::at(data, "route_tables"));
    base::textfile::replace(path, text);
    // Adds one declaration per call. setupAccountFolder copies the template over variables.tf and
    // so starts the list afresh.
    base::textfile::append(folder + "/variables.tf", declaration);
}

void ArmIO::generateTfVars(const base::Dict& data) {
    load();
    const std::string folder = accountFolder("generateTfVars");
    base::textfile::replace(folder + "/terraform.tfvars", render("terraform.tfvars", data));
}

void ArmIO::updateVariablesTf(const base::Dict& name) {
    load();
    const std::string folder = accountFolder("updateVariablesTf");
    base::textfile::append(folder + "/variables.tf", variableDeclaration("updateVariablesTf", name));
}

void ArmIO::updateProvidersTf(const base::Dict& data) {
    load();
    const std::string folder = accountFolder("updateProvidersTf");
    // The leading newline keeps the block off the last line of providers.tf, should that line have
    // no line end.
    base::textfile::append(folder + "/providers.tf", "\n" + render("provider.template", data));
}

void ArmIO::setupAccountFolder(const std::string& base) {
    load();
    // Set before the folder is created and filled, so base_ names this folder even when a copy
    // below fails.
    base_ = requireFolder("setupAccountFolder", base);
    createFolderWhenAbsent(base_);
    for (const char* name : {"/versions.tf", "/main.tf", "/variables.tf", "/providers.tf"}) {
        // Replaces each file, which drops the variables and providers appended by earlier calls.
        copyContent(getKelvoPath().string() + "/vpc_template" + name, base_ + name);
    }
}

void ArmIO::copyYaml(const std::string& base, const std::string& yaml) {
    load();
    base_ = requireFolder("copyYaml", base);
    createFolderWhenAbsent(base_);
    copyContent(yaml, base_ + "/discovery.yaml");
}

void ArmIO::initSwitchTrafficTf(const std::string& base) {
    load();
    // A dry run returns with base_ unchanged. The two association writers also return before
    // asking for the folder, so they do not fail for want of one.
    if (DryRun_) return;
    base_ = requireFolder("initSwitchTrafficTf", base);
    // The association writers only append, so blocks of an earlier run would otherwise stay and be
    // imported again. The folder must exist: nothing here creates it.
    for (const char* name : {kSubnetAssociations, kMainRtbAssociations, kImportScript}) empty(base_ + name);
}

void ArmIO::createSubnetAssociationTf(const base::Dict& data) {
    load();
    if (DryRun_) return;
    const std::string folder = accountFolder("createSubnetAssociationTf");
    // Both rendered first: a bad template or value leaves neither file with half a pair.
    const std::string association = render("subnet-associations.tf", data);
    // The same data in its second form: plain in the Terraform block, quoted word by word in the
    // script.
    const std::string importEntry = renderShell("terraform_import.sh", data);
    base::textfile::append(folder + kSubnetAssociations, "\n\n" + association);
    base::textfile::append(folder + kImportScript, "\n" + importEntry);
}

void ArmIO::createMainRtbAssociationTf(const base::Dict& data) {
    load();
    if (DryRun_) return;
    const std::string folder = accountFolder("createMainRtbAssociationTf");
    base::textfile::append(folder + kMainRtbAssociations, "\n\n" + render("main-rtb-associations.tf", data));
}

bool ArmIO::getDryRun() { return DryRun_; }

const fs::path& ArmIO::getKelvoPath() {
    // Looked up once and then kept. When the lookup throws, KelvoPath_ stays unset and the next
    // call searches again.
    if (!KelvoPath_) {
        KelvoPath_ = basePathsForTest_ ? Common::get_data_path(*basePathsForTest_) : Common::get_data_path();
    }
    return *KelvoPath_;
}

const std::string& ArmIO::getBase() { return base_; }

void ArmIO::resetForTest(std::optional<std::vector<fs::path>> basePaths) {
    DryRun_ = false;
    KelvoPath_.reset();
    base_.clear();
    basePathsForTest_ = std::move(basePaths);
}

}  // namespace kelvo::arm
