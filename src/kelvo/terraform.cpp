// The AWS account folders: module folder, common files, VPC files and discovery's subnet import
// scripts, and the account folder that discovery builds beside the one in place.
#include "kelvo/terraform.hpp"

#include <regex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/hcl.hpp"
#include "base/template.hpp"
#include "base/textfile.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/core/basics.hpp"
#include "kelvo/res/Globals.hpp"
#include "kelvo/res/RoutingTableAzGroup.hpp"
#include "kelvo/terraform_detail.hpp"

namespace fs = std::filesystem;

namespace kelvo {
namespace {

// Writes the Terraform files of AWS account folders from templates, YAML values and discovered
// objects. setupAccountPath has to run first, because file names are resolved against the folders
// it stores. The template-based generators render before they look at the dry-run flag, so
// unusable input fails in a dry run too. During a discovery, buildAccountFolderBeside redirects
// writes meant for the account folder into a folder of their own; finishAccountFolder then moves
// the result into place, or abandonAccountFolder drops it. Paths, flag and redirection are static
// state shared between calls.
const char* const kModuleFolder = "module_aws_brownfield_spoke_vpc";
// The one template format known here: the name that terraformTemplateExist accepts, and the folder
// under templates that templatePath reads from.
const char* const kTemplateFormat = "combined";

// Discovery builds an account folder in these two folders inside it (dot folders: neither
// Terraform nor the backup upload looks into them): the one being built, and the one finished
// whose files are being moved into place.
const char* const kBuildingFolder = ".discovery-run";
const char* const kFinishedFolder = ".discovery-done";

// The folder being built; empty while writes go straight into the account folder.
std::string& buildingFolder() {
    // Handed out by reference, so that the same call serves to test, set and clear the one value
    // of the process.
    static std::string folder;
    return folder;
}

}  // namespace

namespace terraform_detail {

bool dryRun() { return Terraform::getDryRun(); }

// Maps a path inside the account folder to the same relative path in the folder being built and
// leaves other paths alone. With the account folder /out/acc, /out/acc/main.tf goes to
// /out/acc/.discovery-run/main.tf, while /out/module/main.tf stays where it is.
fs::path writeTarget(const fs::path& path) {
    if (buildingFolder().empty()) return path;
    // Both sides are normalized because lexically_relative compares path parts as text. It does
    // not look at the disk, so the file need not exist yet.
    const fs::path rel =
        path.lexically_normal().lexically_relative(fs::path(Terraform::getAccountPath()).lexically_normal());
    // Empty means that no relative path could be formed, a dot is the account folder itself, and a
    // leading .. lies outside it. The empty test has to come first, since begin() may only be
    // dereferenced when there is a part.
    if (rel.empty() || rel == "." || *rel.begin() == "..") return path;
    return fs::path(buildingFolder()) / rel;
}

// The writer makes the folders of the files it writes.
void writeFileAtomic(const fs::path& path, const std::string& text) {
    const fs::path target = writeTarget(path);
    fs::create_directories(target.parent_path());
    base::textfile::replace(target, text);
}

// Returns its argument so that the check can stand inside an expression. The result refers to that
// same string: a caller that passes a temporary, as generateVpcTf does with textOf, has to copy it
// within the same statement.
const std::string& requireName(const std::string& text, std::string_view what) {
    if (!base::hcl::isIdentifier(text)) {
        throw base::ValueError(fmt::format("not a usable {}: {}", what, base::jsonCompact(text)));
    }
    return text;
}

std::string textOf(const base::Dict& v) { return v.is_string() ? v.get<std::string>() : base::textForm(v); }

// Takes a dotted name of at least two parts, then optionally one index in double quotes and
// further attributes, such as aws_subnet.a.id or module.vpc["a/b"].id. A single name or a numeric
// index, as in a.b[0], is refused.
const std::string& requireReference(const std::string& ref) {
    static const std::regex pattern(
        R"(^[A-Za-z_][A-Za-z0-9_-]*(\.[A-Za-z_][A-Za-z0-9_-]*)+(\["[A-Za-z0-9_.:/-]*"\])?(\.[A-Za-z_][A-Za-z0-9_-]*)*$)");
    if (!std::regex_match(ref, pattern)) {
        throw base::ValueError(fmt::format("not a Terraform reference: {}", base::jsonCompact(ref)));
    }
    return ref;
}

// aws.us_east_1 passes, while aws alone and aws.x.y do not. generateVpcTf relies on the leading
// four characters when it cuts the alias out of the result.
std::string providerReference(const std::string& provider) {
    static const std::regex pattern(R"(^aws\.[A-Za-z_][A-Za-z0-9_-]*$)");
    if (!std::regex_match(provider, pattern)) {
        throw base::ValueError(fmt::format("not an AWS provider reference: {}", base::jsonCompact(provider)));
    }
    return provider;
}

fs::path accountFile(const std::string& name) {
    // With an empty account path the name would resolve against the current directory, so it is
    // refused instead.
    if (Terraform::getAccountPath().empty()) throw base::ValueError("no account folder set up");
    return fs::path(Terraform::getAccountPath()) / name;
}

fs::path tmpFile(const std::string& name) {
    if (Terraform::getTmpPath().empty()) throw base::ValueError("no account folder set up");
    return fs::path(Terraform::getTmpPath()) / name;
}

// The common stem of a VPC's files: us-east-1 and vpc-1 give aws-us-east-1-vpc-1, to which the
// writers add .tf, -subnets.tf, .auto.tfvars or .auto.tfvars.json.
std::string vpcFileBase(const std::string& region, const std::string& vpcId) {
    return fmt::format("aws-{}-{}", requireName(region, "region"), requireName(vpcId, "VPC id"));
}

}  // namespace terraform_detail

namespace {

using terraform_detail::accountFile;
using terraform_detail::appendScript;
using terraform_detail::dryRun;
using terraform_detail::forgetKnownScripts;
using terraform_detail::kImportScript;
using terraform_detail::kUndoImportScript;
using terraform_detail::providerReference;
using terraform_detail::requireName;
using terraform_detail::restartScript;
using terraform_detail::sectionOf;
using terraform_detail::textOf;
using terraform_detail::vpcFileBase;
using terraform_detail::writeFileAtomic;

// Moves what a finished discovery of the account left in its finished folder into place. Each
// file is renamed over the one it replaces, so a run killed half-way leaves the rest for the
// next command that sets up the account.
void moveFinishedFiles(const fs::path& accountFolder) {
    const fs::path finished = accountFolder / kFinishedFolder;
    std::error_code ec;
    // With an error_code a missing folder simply reads as false instead of throwing; there is then
    // nothing to move.
    if (!fs::is_directory(finished, ec)) return;
    // The files are listed before the first one is moved, because it is unspecified whether a
    // running directory iteration notices entries that are renamed away.
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(finished)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    for (const fs::path& file : files) {
        const fs::path target = accountFolder / fs::relative(file, finished);
        fs::create_directories(target.parent_path());
        fs::rename(file, target);
    }
    // This has to come last: as long as the folder exists, a later setup of the account knows that
    // files are still waiting to be moved.
    fs::remove_all(finished);
}

// Any dictionary value as an HCL expression.
std::string hclValue(const base::Dict& v) {
    // Lists and objects are handled by recursion: {"a": [1, true, null]} becomes {"a" = [1, true,
    // null]}. Object keys are quoted just as string values are.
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
    // The size test keeps a lone quote character, which is both first and last, from passing as a
    // pair; the length given to substr would wrap round for it.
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
    // With these arguments parse returns a discarded value for text that is no JSON, instead of
    // throwing.
    base::Dict parsed = base::Dict::parse(text, nullptr, false);
    if (parsed.is_discarded() || parsed.is_number()) return base::hcl::quote(text);
    return hclValue(parsed);
}

// The gateway's tags as discovery hands them: a JSON object text, or a dictionary.
base::Dict igwTags(const base::Dict& v) {
    // Text that is no JSON gives a discarded value, which is no object, and so ends as an empty
    // set of tags just as null or a list does.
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
    // The one bare text let through is the id attribute of this VPC's own gateway resource.
    // generateVpcTf recognises it by the missing leading quote and then writes that resource too.
    if (text != igwAddress(vpcId) + ".id") {
        throw base::ValueError(
            fmt::format("not the internet gateway of {}: {}", vpcId, base::jsonCompact(text)));
    }
    return text;
}

// Spoke gateways as the module reads them: the planned fields only, texts or null.
std::string hclSpokeGateways(const base::Dict& gws) {
    // Anything but a list is written as null; an empty list stays [], which is a different value
    // to Terraform.
    if (!gws.is_array()) return "null";
    std::string out = "[";
    for (const auto& gw : gws) {
        // out starts as the single opening bracket, so a longer text means that a gateway has been
        // written and a comma is due.
        if (out.size() > 1) out += ",";
        out += "\n    {";
        bool first = true;
        // This order is the order in the output, whatever the dictionary has. A field without a
        // value is still written, as null, so the objects have the same attributes apart from
        // nat_id.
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
        // Padding the name to 32 characters lines up the equals signs.
        return fmt::format("  {:<32} = {}\n", name, value);
    };
    std::string lines;
    // The switches are read independently, so setting the oldest one does not imply the later
    // ones. With none set, just enable_max_performance is written; with all three set, that line
    // is left out and the other two are written as false.
    if (before("pre_v2_21_0")) lines += line("enable_braidlink", "false");
    if (!before("pre_v2_22_3")) lines += line("enable_max_performance", "var.max_fzm_performance");
    if (before("pre_v3_0_0")) lines += line("manage_transit_gateway_attachment", "false");
    return lines;
}

// A switch the readers hand on as "true" or "false" (or a boolean); anything else is unset.
std::string hclSwitch(const base::Dict& v) {
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    // Only these exact texts count: True or yes gives null.
    return v == "true" || v == "false" ? v.get<std::string>() : "null";
}

// The name vpc.tf leads to templates/combined/vpc.tf.tmpl under the data path.
fs::path templatePath(const std::string& name) {
    return Terraform::getDataPath() / "templates" / kTemplateFormat / (name + ".tmpl");
}

std::string render(const std::string& name, const base::Dict& values) {
    return base::tmpl::substitute(base::textfile::read(templatePath(name)), values);
}

// Both HCL route-table writers end here and use the same file name, so for one VPC the later call
// replaces what the earlier one wrote. Terraform loads files ending in .auto.tfvars without being
// told to.
void writeRouteTablesHcl(const std::string& region, const std::string& vpcId, const std::string& text) {
    if (dryRun()) return;
    writeFileAtomic(accountFile(vpcFileBase(region, vpcId) + ".auto.tfvars"), text);
}

}  // namespace

void Terraform::setDryRun() { dryRun_ = true; }

// Either flag is enough: the one set through this class, or the global one that the SNAT
// operations also heed.
bool Terraform::getDryRun() { return dryRun_ || res::Globals::getDryRun(); }

void Terraform::setDataPath(const fs::path& path) { dataPath_ = path; }

fs::path Terraform::getDataPath() {
    // The default is looked up at first use and then kept, so a setDataPath made earlier means
    // that the lookup never takes place.
    if (!dataPath_) dataPath_ = Common::get_data_path();
    return *dataPath_;
}

void Terraform::setupAccountPath() {
    accountPath_ = res::Globals::getAccountPath();
    tmpPath_ = res::Globals::getTmpPath();
    // Ends a redirection that may still be open, so that writes for the account set up now cannot
    // land in a folder being built for another one.
    buildingFolder().clear();
    // Also in dry run: the run's resource logs are written there.
    fs::create_directories(accountPath_);
    fs::create_directories(tmpPath_);
    // Completes a move that a stopped run left half done, before the command goes on to work with
    // the account's files. A dry run leaves them as they are.
    if (!dryRun()) moveFinishedFiles(accountPath_);
}

void Terraform::buildAccountFolderBeside() {
    if (dryRun()) return;
    // accountFile throws when no account folder is set up, so the removal below cannot run on a
    // path relative to the current directory.
    const fs::path building = accountFile(kBuildingFolder);
    // What a run that stopped before its end built is dropped.
    fs::remove_all(building);
    fs::create_directories(building);
    // From here on writeTarget redirects; the value is set only after the fresh, empty folder has
    // been made.
    buildingFolder() = building.string();
    forgetKnownScripts();
}

void Terraform::finishAccountFolder() {
    // There is nothing to finish when no build was started, as in a dry run.
    if (buildingFolder().empty()) return;
    const fs::path account = accountPath_;
    // Cleared before the move, so that later writes go to the account folder itself even if the
    // rename throws.
    buildingFolder().clear();
    // The rename is the moment the new folder counts as finished.
    fs::rename(account / kBuildingFolder, account / kFinishedFolder);
    // A stop during this move is made good by setupAccountPath, which finds the finished folder
    // and carries on. A stop before the rename leaves only the folder being built, which the next
    // build removes.
    moveFinishedFiles(account);
}

void Terraform::abandonAccountFolder() {
    if (buildingFolder().empty()) return;
    // The path is copied, because the next line clears the string it comes from.
    const fs::path building = buildingFolder();
    buildingFolder().clear();
    std::error_code ec;
    // Passing an error_code keeps a failed removal from throwing, so this can be called while
    // another error is being handled. Whatever stays behind is removed by the next
    // buildAccountFolderBeside.
    fs::remove_all(building, ec);
}

void Terraform::keepSubnetImports(const std::string& vpcId) {
    for (const char* name : {kImportScript, kUndoImportScript}) {
        // This path is not passed through writeTarget, so the script is read from the account
        // folder itself even while a new folder is being built.
        const fs::path inPlace = accountFile(name);
        if (!fs::exists(inPlace)) continue;
        std::vector<std::string> lines;
        std::istringstream in(base::textfile::read(inPlace));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        const auto [first, last] = sectionOf(lines, vpcId);
        std::string section;
        // getline took the line ends off, and they are put back here, so the section ends in a
        // newline even if the file did not. last is exclusive: equal bounds give an empty section.
        for (std::size_t i = first; i < last; ++i) section += lines[i] + "\n";
        appendScript(name, section);
    }
}

const std::string& Terraform::getAccountPath() { return accountPath_; }

const std::string& Terraform::getTmpPath() { return tmpPath_; }

std::string Terraform::terraformTemplateExist(const std::string& format) {
    // The name is compared first, so a folder is looked for only under the known format. The
    // result is the same name or an exception, not a yes or no.
    if (format != kTemplateFormat || !fs::is_directory(getDataPath() / "templates" / format)) {
        throw base::ValueError(
            fmt::format("no Terraform templates of the format {}", base::jsonCompact(format)));
    }
    return format;
}

bool Terraform::isModuleFilesExist(const std::string& terraform_output, const base::Dict& /*yaml*/) {
    const fs::path module = fs::path(terraform_output) / kModuleFolder;
    // The list takes in what both generateModuleFolder and generateModuleVersionsTf write; one
    // file missing is enough for false.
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
    // Rendered ahead of the dry-run check, so that a missing template or value shows up in a dry
    // run as well.
    const std::string gateways =
        gatewayResource("primary", "primary_gateways", "primary spoke gateway") + "\n" +
        gatewayResource("ha1", "ha_gateways", "spoke gateways after the primary one, ha1[0] the second");
    if (dryRun()) return;
    const fs::path target = fs::path(terraform_output) / kModuleFolder;
    // This iterator does not go into subfolders, so just the files directly in the source folder
    // are copied.
    for (const auto& entry : fs::directory_iterator(source)) {
        if (entry.is_regular_file())
            writeFileAtomic(target / entry.path().filename(), base::textfile::read(entry.path()));
    }
    // Written after the copying, so that the rendered gateways replace a file of this name that
    // came from the source folder.
    writeFileAtomic(target / "spoke-gateways.tf", gateways);
}

void Terraform::generateModuleVersionsTf(const std::string& terraform_output, const base::Dict& yaml) {
    // The versions may arrive with or without their own double quotes; hclQuoted gives the same
    // string for both.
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
    // setupAccountFolder writes main.tf under this same condition, so asking for it in other cases
    // would report a complete folder as incomplete.
    return !base::truthy(isMainTfRequired) || fs::exists(folder / "main.tf");
}

void Terraform::setupAccountFolder(const base::Dict& accYaml) {
    const std::string providers = render("providers.tf", base::Dict::object());
    const std::string variables = render("variables.tf", base::Dict::object());
    const bool mainRequired = base::truthy(base::get(accYaml, "isMainTfRequired", false));
    // This may stay empty: when main.tf is required but neither the backend nor onboarding is
    // switched on, an empty file is written, and isCommonVpcFilesExist is satisfied by it.
    std::string mainTf;
    if (mainRequired && base::isTrue(base::get(accYaml, "enable_s3_backend", false)) &&
        !base::get(accYaml, "s3_bucket").is_null()) {
        // One state per account folder, even when the YAML gives all accounts one key.
        const std::string key =
            fmt::format("{}/{}/terraform.tfstate", textOf(base::at(accYaml, "tf_state_key")),
                        fs::path(accountPath_).filename().string());
        // With the tf_state_key net and an account folder named 1234, the state key is
        // net/1234/terraform.tfstate.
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
    // Read before the dry-run check, so an unreadable YAML file is noticed in a dry run too.
    // Whatever the source is called, the copy is named discovery.yaml.
    const std::string text = base::textfile::read(yamlPath);
    if (dryRun()) return;
    writeFileAtomic(fs::path(tmpFolder) / "discovery.yaml", text);
}

void Terraform::generateTfVars(const base::Dict& vars) {
    std::string text;
    // The order here is the order of the lines in the file. hclValue keeps the type of each value:
    // a boolean stays bare, a text is quoted.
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
    // The VPC id, the variable name and the provider reference go into the template without
    // quotes, and the region and VPC id become parts of file names, so all four are checked before
    // anything is rendered.
    const std::string vpcId = requireName(textOf(base::at(vpcYaml, "vpc_id")), "VPC id");
    const std::string region = requireName(textOf(base::at(vpcYaml, "region")), "region");
    const std::string routeTables = requireName(textOf(base::at(vpcYaml, "route_tables")), "variable name");
    const std::string providers = providerReference(textOf(base::at(vpcYaml, "providers")));
    const std::string igwId = hclIgwId(base::at(vpcYaml, "igw_id"), vpcId);
    // The conversion depends on how a value is handed over: hclQuoted for options that may carry
    // their own quotes, hclFromText for the texts from discovery, hclSwitch for true or false.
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
    // hclIgwId gives null, a quoted id or a bare reference, so front() has a character to read.
    // Only the reference needs the gateway resource in this file; without the block it would point
    // at nothing.
    if (igwId != "null" && igwId.front() != '"') {
        vpcTf +=
            "\n" + render("vpc-igw.tf", {{"name", base::hcl::quote("igw-" + vpcId)},
                                         {"providers", providers},
                                         {"vpc_id_text", base::hcl::quote(vpcId)},
                                         {"igw_tags", hclValue(igwTags(base::at(vpcYaml, "igw_tags")))}});
    }
    const bool assumeRole = !base::isTrue(base::get(vpcYaml, "spoke_access_key_and_secret", false));
    // substr(4) drops the aws. that providerReference made sure of: aws.us_east_1 gives the alias
    // us_east_1.
    const std::string providerTf =
        render(assumeRole ? "region-provider.tf" : "region-provider-keys.tf",
               {{"alias", base::hcl::quote(providers.substr(4))}, {"region", base::hcl::quote(region)}});
    if (dryRun()) return;
    writeFileAtomic(accountFile(vpcFileBase(region, vpcId) + ".tf"), vpcTf);
    // This file is named after the region alone, so the VPCs of a region share it and each call
    // writes it again. One file per VPC would declare the same provider alias more than once.
    writeFileAtomic(accountFile(fmt::format("aws-{}-provider.tf", region)), providerTf);
}

void Terraform::routingTablesToHcl(const std::string& region, const std::string& vpcId,
                                   const RoutingTables& rtbs) {
    std::ostringstream text;
    // The text is collected in memory, so an exception on the way leaves the existing file as it
    // was.
    rtbs.toHcl(text);
    writeRouteTablesHcl(region, vpcId, text.str());
}

void Terraform::routingTablesWithAzAffinityToHcl(const std::string& region, const std::string& vpcId,
                                                 const RoutingTables& rtbs) {
    // The registry collects across calls: each VPC starts from an empty one.
    res::RoutingTableAzManager::getRtbAzGroup().clear();
    // toHcl below is given no tables: it writes what this call has put into the registry, so the
    // two have to stay in this order.
    res::RoutingTableAzManager::createRtbAzGroup(rtbs);
    std::ostringstream text;
    res::RoutingTableAzManager::toHcl(vpcId, text);
    writeRouteTablesHcl(region, vpcId, text.str());
}

void Terraform::routingTablesToDict(const std::string& region, const std::string& vpcId,
                                    const RoutingTables& rtbs) {
    const std::string text = base::jsonIndented(rtbs.toDict()) + "\n";
    if (dryRun()) return;
    // Terraform also loads files ending in .auto.tfvars.json by itself and reads them as JSON.
    writeFileAtomic(accountFile(vpcFileBase(region, vpcId) + ".auto.tfvars.json"), text);
}

void Terraform::subnetsToHcl(const std::string& region, const std::string& vpcId, const Subnets& subnets) {
    std::ostringstream text;
    // Runs in a dry run too, so a resource name or region that Terraform cannot take throws there
    // as well.
    subnets.toHcl(text);
    if (dryRun()) return;
    writeFileAtomic(accountFile(vpcFileBase(region, vpcId) + "-subnets.tf"), text.str());
}

void Terraform::subnetsToTfImport(const Subnets& subnets, const res::Igw* igw) {
    std::ostringstream lines;
    // The comment line with the VPC id heads this VPC's lines in the script, which is shared by
    // the VPCs of the account.
    lines << "# " << requireName(subnets.vpcId, "VPC id") << "\n";
    subnets.toTfImport(lines);
    // A null igw means that there is no gateway to import; the subnet lines are written all the
    // same.
    if (igw != nullptr) igw->toTfImport(lines);
    appendScript(kImportScript, lines.str());
}

void Terraform::undoSubnetsToTfImport(const std::string& vpcId, const Subnets& subnets, const res::Igw* igw) {
    std::ostringstream lines;
    // The heading uses vpcId as passed and not subnets.vpcId, so both have to name the same VPC if
    // the undo lines are to stand under the same heading as the import lines.
    lines << "# " << requireName(vpcId, "VPC id") << "\n";
    subnets.toUndoTfImport(lines);
    if (igw != nullptr) igw->toUndoTfImport(lines);
    appendScript(kUndoImportScript, lines.str());
}

// Gives the bare name of the file that generateVpcTf writes, without the account folder.
std::string Terraform::vpcFileName(const std::string& region, const std::string& vpcId) {
    return vpcFileBase(region, vpcId) + ".tf";
}

void Terraform::resetForTest() {
    dryRun_ = false;
    // With the path reset, the next getDataPath looks the default up again.
    dataPath_.reset();
    accountPath_.clear();
    tmpPath_.clear();
    buildingFolder().clear();
    terraform_detail::forgetRevertFile();
}

}  // namespace kelvo
