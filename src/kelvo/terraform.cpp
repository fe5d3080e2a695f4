// The AWS account folders: module folder, common files, VPC files, import scripts and state files.
#include "kelvo/terraform.hpp"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <unistd.h>

#include "base/error.hpp"
#include "base/hcl.hpp"
#include "base/log/log.hpp"
#include "base/shell.hpp"
#include "base/template.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/res/Globals.hpp"
#include "kelvo/res/RoutingTableAzGroup.hpp"

namespace fs = std::filesystem;

namespace kelvo {
namespace {

const char* const kModuleFolder = "module_aws_brownfield_spoke_vpc";
const char* const kTemplateFormat = "combined";
const char* const kImportScript = "terraform-import-subnets.sh";
const char* const kUndoImportScript = "terraform-undo-import-subnets.sh";
const char* const kAssociationTf = "subnet-associations.tf";
const char* const kAssociationImport = "terraform-import-associations.sh";
const char* const kUndoAssociationImport = "terraform-undo-import-associations.sh";
const char* const kDiscoveryFile = "discovery.json";
const char* const kRevertFile = "revert.json";

const char* const kScriptHeader =
    "#!/bin/bash\n"
    "# Run from the account folder after terraform init. set -e stops the script at the first\n"
    "# failing line; the lines before it stay done, so fix the cause and run the rest by hand.\n"
    "set -e\n";

base::log::Logger& logger() { return base::log::getLogger("kelvo.terraform"); }

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw base::ValueError(fmt::format("cannot read {}", path.string()));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A reader never sees a half-written file: the text goes to a temporary file beside the
// target, which then replaces it.
void writeFileAtomic(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    const fs::path tmp = path.parent_path() / fmt::format(".{}.{}.tmp", path.filename().string(), ::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            std::error_code ignored;
            fs::remove(tmp, ignored);
            throw base::ValueError(fmt::format("cannot write {}", path.string()));
        }
    }
    fs::rename(tmp, path);
}

void appendFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
    if (!out) throw base::ValueError(fmt::format("cannot write {}", path.string()));
}

void makeExecutable(const fs::path& path) {
    fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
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

// Null, a reference to the imported gateway, or the id between double quotes.
std::string hclIgwId(const base::Dict& v) {
    if (v.is_null() || v == "None") return "null";
    const std::string text = textOf(v);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return hclQuoted(v);
    return requireReference(text);
}

fs::path templatePath(const std::string& name) {
    return Terraform::getDataPath() / "templates" / kTemplateFormat / (name + ".tmpl");
}

std::string render(const std::string& name, const base::Dict& values) {
    return base::tmpl::substitute(readFile(templatePath(name)), values);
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

// fileName must stay inside the account folder.
fs::path confinedAccountFile(const std::string& fileName) {
    const fs::path rel = fs::path(fileName).lexically_normal();
    if (fileName.empty() || rel.is_absolute() || rel.empty() || *rel.begin() == "..") {
        throw base::ValueError(
            fmt::format("not a file of the account folder: {}", base::jsonCompact(fileName)));
    }
    return accountFile(rel.string());
}

base::Dict readJsonOr(const fs::path& path, base::Dict fallback) {
    if (!fs::exists(path)) return fallback;
    return base::Dict::parse(readFile(path));
}

void restartScript(const char* name) {
    if (Terraform::getDryRun()) return;
    const fs::path path = accountFile(name);
    writeFileAtomic(path, kScriptHeader);
    makeExecutable(path);
}

// Appends to a script, starting it first when an earlier run left none.
void appendScript(const char* name, const std::string& lines) {
    if (Terraform::getDryRun()) return;
    const fs::path path = accountFile(name);
    if (!fs::exists(path)) restartScript(name);
    appendFile(path, lines);
}

void writeRouteTablesHcl(const std::string& region, const std::string& vpcId, const std::string& text) {
    if (Terraform::getDryRun()) return;
    writeFileAtomic(accountFile(vpcFileBase(region, vpcId) + ".auto.tfvars"), text);
}

std::string providerReference(const std::string& provider) {
    static const std::regex pattern(R"(^aws\.[A-Za-z_][A-Za-z0-9_-]*$)");
    if (!std::regex_match(provider, pattern)) {
        throw base::ValueError(fmt::format("not an AWS provider reference: {}", base::jsonCompact(provider)));
    }
    return provider;
}

void writeAssociation(const base::Dict& record, bool withSubnet) {
    const std::string rname = requireName(textOf(base::at(record, "rname")), "resource name");
    const std::string provider = providerReference(textOf(base::at(record, "provider")));
    const std::string rtbRef = requireReference(textOf(base::at(record, "route_table_id_ref")));
    const std::string rtbId = textOf(base::at(record, "route_table_id"));
    std::string type;
    std::string body;
    std::string importId;
    if (withSubnet) {
        type = "aws_route_table_association";
        const std::string subnetRef = requireReference(textOf(base::at(record, "subnet_id_ref")));
        body = fmt::format("  provider       = {}\n  subnet_id      = {}\n  route_table_id = {}\n", provider,
                           subnetRef, rtbRef);
        importId = textOf(base::at(record, "subnet_id")) + "/" + rtbId;
    } else {
        type = "aws_main_route_table_association";
        body = fmt::format("  provider       = {}\n  vpc_id         = {}\n  route_table_id = {}\n", provider,
                           base::hcl::quote(textOf(base::at(record, "vpc_id"))), rtbRef);
        importId = textOf(base::at(record, "vpc_id"));
    }
    const bool importResources = base::truthy(base::at(record, "import_resources"));
    if (Terraform::getDryRun()) return;
    appendFile(accountFile(kAssociationTf),
               fmt::format("resource \"{}\" {} {{\n{}}}\n\n", type, base::hcl::quote(rname), body));
    if (!importResources) return;
    const std::string address = base::shell::quote(type + "." + rname);
    appendScript(kAssociationImport,
                 fmt::format("terraform import {} {}\n", address, base::shell::quote(importId)));
    appendScript(kUndoAssociationImport, fmt::format("terraform state rm {}\n", address));
}

}  // namespace

void Terraform::setDryRun() { dryRun_ = true; }

bool Terraform::getDryRun() { return dryRun_; }

void Terraform::setDataPath(const fs::path& path) { dataPath_ = path; }

fs::path Terraform::getDataPath() {
    if (!dataPath_) dataPath_ = Common::get_data_path();
    return *dataPath_;
}

void Terraform::setupAccountPath() {
    accountPath_ = res::Globals::getAccountPath();
    tmpPath_ = res::Globals::getTmpPath();
    if (dryRun_) return;
    fs::create_directories(accountPath_);
    fs::create_directories(tmpPath_);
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
    for (const char* f : {"main.tf", "variables.tf", "outputs.tf", "versions.tf"}) {
        if (!fs::exists(module / f)) return false;
    }
    return true;
}

void Terraform::generateModuleFolder(const std::string& terraform_output, const base::Dict& /*yaml*/) {
    if (dryRun_) return;
    const fs::path source = getDataPath() / kModuleFolder;
    const fs::path target = fs::path(terraform_output) / kModuleFolder;
    for (const auto& entry : fs::directory_iterator(source)) {
        if (entry.is_regular_file())
            writeFileAtomic(target / entry.path().filename(), readFile(entry.path()));
    }
}

void Terraform::generateModuleVersionsTf(const std::string& terraform_output, const base::Dict& yaml) {
    const std::string text =
        render("module-versions.tf", {{"aws_provider", hclQuoted(base::at(yaml, "aws_provider"))},
                                      {"norvalis_provider", hclQuoted(base::at(yaml, "norvalis_provider"))}});
    if (dryRun_) return;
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
    std::string mainTf;
    if (base::truthy(base::get(accYaml, "isMainTfRequired", false))) {
        if (base::isTrue(base::get(accYaml, "enable_s3_backend", false)) &&
            !base::get(accYaml, "s3_bucket").is_null()) {
            mainTf +=
                render("main-backend.tf", {{"s3_bucket", hclQuoted(base::at(accYaml, "s3_bucket"))},
                                           {"tf_state_key", hclQuoted(base::at(accYaml, "tf_state_key"))},
                                           {"s3_region", hclQuoted(base::at(accYaml, "s3_region"))}});
        }
        if (base::truthy(base::get(accYaml, "onboard_account", false))) {
            if (!mainTf.empty()) mainTf += "\n";
            mainTf +=
                render("main-onboard.tf", {{"account_name", hclQuoted(base::at(accYaml, "account_name"))}});
        }
    }
    if (dryRun_) return;
    writeFileAtomic(accountFile("providers.tf"), providers);
    writeFileAtomic(accountFile("variables.tf"), variables);
    if (base::truthy(base::get(accYaml, "isMainTfRequired", false)))
        writeFileAtomic(accountFile("main.tf"), mainTf);
}

void Terraform::generateVersionTf(const base::Dict& accYaml) {
    const std::string text =
        render("versions.tf", {{"terraform_version", hclQuoted(base::at(accYaml, "terraform_version"))},
                               {"aws_provider", hclQuoted(base::at(accYaml, "aws_provider"))},
                               {"norvalis_provider", hclQuoted(base::at(accYaml, "norvalis_provider"))}});
    if (dryRun_) return;
    writeFileAtomic(accountFile("versions.tf"), text);
}

void Terraform::copyYaml(const std::string& tmpFolder, const std::string& yamlPath) {
    const std::string text = readFile(yamlPath);
    if (dryRun_) return;
    writeFileAtomic(fs::path(tmpFolder) / "discovery.yaml", text);
}

void Terraform::generateTfVars(const base::Dict& vars) {
    std::string text;
    for (const char* key :
         {"account_id", "aws_account_role", "controller_ip", "controller_account", "ctrl_role_app",
          "ctrl_role_ec2", "gateway_role_app", "gateway_role_ec2", "tf_controller_access", "tf_cloud",
          "configure_spoke_gw_hs", "deploy_dummy_spokes", "deploy_2_spokes_only"}) {
        const base::Dict& v = base::at(vars, key);
        text += fmt::format("{} = {}\n", key,
                            v.is_string() ? base::hcl::quote(v.get<std::string>()) : hclValue(v));
    }
    if (dryRun_) return;
    writeFileAtomic(accountFile("terraform.tfvars"), text);
}

void Terraform::deleteTfImport() { restartScript(kImportScript); }

void Terraform::deleteUndoSubnetsTfImport() { restartScript(kUndoImportScript); }

std::string Terraform::regionAlias(const std::string& region) {
    std::string alias = "spoke_" + region;
    std::replace(alias.begin(), alias.end(), '-', '_');
    return alias;
}

void Terraform::generateVpcTf(const base::Dict& vpcYaml) {
    const std::string vpcId = requireName(textOf(base::at(vpcYaml, "vpc_id")), "VPC id");
    const std::string region = requireName(textOf(base::at(vpcYaml, "region")), "region");
    const std::string routeTables = requireName(textOf(base::at(vpcYaml, "route_tables")), "variable name");
    const std::string providers = providerReference(textOf(base::at(vpcYaml, "providers")));
    const base::Dict values = {
        {"vpc_id", vpcId},
        {"vpc_id_text", base::hcl::quote(vpcId)},
        {"module_source",
         hclQuoted(base::get(vpcYaml, "module_source", "../module_aws_brownfield_spoke_vpc"))},
        {"providers", providers},
        {"vpc_name", base::hcl::quote(textOf(base::at(vpcYaml, "vpc_name")))},
        {"region", base::hcl::quote(region)},
        {"account_name", hclQuoted(base::get(vpcYaml, "account_name", base::get(vpcYaml, "account_id", "")))},
        {"spoke_gw_name", hclQuoted(base::get(vpcYaml, "spoke_gw_name", vpcId))},
        {"spoke_gw_size", hclQuoted(base::get(vpcYaml, "spoke_gw_size"))},
        {"igw_id", hclIgwId(base::at(vpcYaml, "igw_id"))},
        {"igw_tags", hclFromText(base::at(vpcYaml, "igw_tags"))},
        {"route_tables", routeTables},
        {"nrvs_subnets", hclFromText(base::at(vpcYaml, "nrvs_subnets"))},
        {"gw_zones", hclFromText(base::at(vpcYaml, "gw_zones"))},
        {"eips", hclFromText(base::at(vpcYaml, "eips"))},
        {"spoke_gws", hclValue(base::get(vpcYaml, "spoke_gws"))},
        {"vpc_cidr", hclFromText(base::at(vpcYaml, "vpc_cidr"))},
        {"vpc_cidr_for_snat", hclFromText(base::at(vpcYaml, "vpc_cidr_for_snat"))},
        {"enable_spoke_egress", hclFromText(base::at(vpcYaml, "enable_spoke_egress"))},
        {"enable_jumbo_frame", hclFromText(base::at(vpcYaml, "enable_jumbo_frame"))},
    };
    const std::string vpcTf = render("vpc.tf", values);
    const std::string alias = providers.substr(4);
    const std::string providerTf = render(
        "region-provider.tf", {{"alias", base::hcl::quote(alias)}, {"region", base::hcl::quote(region)}});
    if (dryRun_) return;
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
    if (dryRun_) return;
    writeFileAtomic(accountFile(vpcFileBase(region, vpcId) + ".auto.tfvars.json"), text);
}

void Terraform::subnetsToHcl(const std::string& region, const std::string& vpcId, const Subnets& subnets) {
    std::ostringstream text;
    subnets.toHcl(text);
    if (dryRun_) return;
    writeFileAtomic(accountFile(vpcFileBase(region, vpcId) + "-subnets.tf"), text.str());
}

void Terraform::subnetsToTfImport(const Subnets& subnets, const res::Igw* igw) {
    std::ostringstream lines;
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

void Terraform::storeDiscoveryInfo(const base::Dict& info) {
    if (dryRun_) return;
    writeFileAtomic(tmpFile(kDiscoveryFile), base::jsonIndented(info));
}

base::Dict Terraform::readDiscoveryInfo() {
    return readJsonOr(tmpFile(kDiscoveryFile), {{"subnetResourceNames", base::Dict::object()},
                                                {"mainRtbSubnetAzRecords", base::Dict::object()},
                                                {"hs_spoke_gw_infos", base::Dict::object()}});
}

void Terraform::storeRevertInfo(const base::Dict& info) {
    if (dryRun_) return;
    writeFileAtomic(tmpFile(kRevertFile), base::jsonIndented(info));
}

base::Dict Terraform::readRevertInfo() {
    return readJsonOr(tmpFile(kRevertFile), {{"gw_adv_cidr", base::Dict::object()},
                                             {"static", base::Dict::object()},
                                             {"propagated", base::Dict::object()}});
}

void Terraform::deleteRevertInfo() {
    if (dryRun_) return;
    fs::remove(tmpFile(kRevertFile));
}

void Terraform::storeFileSize(const std::string& fileName, base::Dict& revertInfo) {
    const fs::path path = confinedAccountFile(fileName);
    revertInfo["file_sizes"][fileName] = fs::exists(path) ? fs::file_size(path) : 0;
}

void Terraform::revertFile(const std::string& fileName, const base::Dict& revertInfo) {
    const fs::path path = confinedAccountFile(fileName);
    const base::Dict size = base::get(base::get(revertInfo, "file_sizes", base::Dict::object()), fileName);
    if (!size.is_number_unsigned()) {
        logger().warning(fmt::format("  **Alert** no recorded size of {}, left as it is", fileName));
        return;
    }
    if (dryRun_ || !fs::exists(path)) return;
    if (fs::file_size(path) > size.get<std::uintmax_t>()) fs::resize_file(path, size.get<std::uintmax_t>());
}

void Terraform::updateSwitchTraffic(const base::Dict& info) {
    const fs::path path =
        accountFile(vpcFileBase(textOf(base::at(info, "region")), textOf(base::at(info, "vpc_id"))) + ".tf");
    const std::string value = base::isTrue(base::at(info, "switch_traffic")) ? "true" : "false";
    std::istringstream in(readFile(path));
    std::string out;
    bool done = false;
    for (std::string line; std::getline(in, line);) {
        const auto start = line.find_first_not_of(" \t");
        if (!done && start != std::string::npos && line.compare(start, 14, "switch_traffic") == 0) {
            line = line.substr(0, start) + "switch_traffic = " + value;
            done = true;
        }
        out += line + "\n";
    }
    if (!done) throw base::ValueError(fmt::format("no switch_traffic line in {}", path.string()));
    if (dryRun_) return;
    writeFileAtomic(path, out);
}

void Terraform::createSubnetAssociationTf(const base::Dict& record) { writeAssociation(record, true); }

void Terraform::createMainRtbAssociationTf(const base::Dict& record) { writeAssociation(record, false); }

void Terraform::deleteSubnetAssociationTf() {
    if (dryRun_) return;
    writeFileAtomic(accountFile(kAssociationTf), "");
    restartScript(kAssociationImport);
}

void Terraform::deleteUndoSubnetAssociationTf() { restartScript(kUndoAssociationImport); }

void Terraform::resetForTest() {
    dryRun_ = false;
    dataPath_.reset();
    accountPath_.clear();
    tmpPath_.clear();
}

}  // namespace kelvo
