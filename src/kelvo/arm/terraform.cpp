// The Azure Terraform writer: its frame, the account folder and the common account files.
#include "kelvo/arm/terraform.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/hcl.hpp"
#include "base/statefile.hpp"
#include "base/template.hpp"
#include "base/textfile.hpp"
#include "kelvo/CrossCloudCommonKit.hpp"
#include "kelvo/arm/res/Globals.hpp"
#include "kelvo/arm/terraform_detail.hpp"

namespace fs = std::filesystem;

namespace kelvo::arm {

namespace terraform_detail {

// Fills an account folder with Terraform files by rendering or substituting templates from a
// cached template folder and replacing each target whole. The folder paths and the dry-run flag
// are static state shared by every caller, so a target-folder setter has to run before the writers
// that join onto them. Names from outside pass through fileIn or pathBelow before they become
// paths, and the JSON records live in the temporary folder rather than the account folder.
base::log::Logger& logger() { return base::log::getLogger("kelvo.arm.terraform"); }

// For a single path component: "spoke1" gives "<folder>/spoke1", while "a/b", ".." and "" throw.
// The message quotes the name as JSON, so control characters in it stay readable.
std::string fileIn(const std::string& folder, const std::string& name, const std::string& what) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        throw base::ValueError(fmt::format("not a usable {}: {}", what, base::jsonCompact(name)));
    }
    return folder + "/" + name;
}

// Looser than fileIn, as sub-folders are allowed: "a/b.json" passes. Whole components are
// compared, so "a..b" passes too, but "a/../b" throws even though it would end up inside the
// folder.
std::string pathBelow(const std::string& folder, const std::string& name, const std::string& what) {
    bool leaves = name.empty() || name.front() == '/' || name.find('\0') != std::string::npos;
    for (const auto& part : fs::path(name)) leaves = leaves || part == "..";
    if (leaves) throw base::ValueError(fmt::format("not a usable {}: {}", what, base::jsonCompact(name)));
    return folder + "/" + name;
}

// A string is returned as it is; other kinds of value go through textForm.
std::string textOf(const base::Dict& v) { return v.is_string() ? v.get<std::string>() : base::textForm(v); }

// Looks at the entry itself without following a symbolic link, so a dangling link counts as
// present. A status error, such as a parent that may not be searched, gives false rather than an
// exception.
bool existsAt(const std::string& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// A link is removed itself, not its target. A folder that still has entries makes fs::remove
// throw.
void removeWhenPresent(const std::string& path) {
    if (existsAt(path)) fs::remove(path);
}

void copyFile(const std::string& from, const std::string& to) { base::textfile::replace(to, base::textfile::read(from)); }

}  // namespace terraform_detail

using namespace terraform_detail;

namespace {

const char* const kModuleTemplates = "module_arm_brownfield_spoke_vnet";

// Whatever already stands at the path, even a plain file, keeps the folder from being made.
void makeFolderWhenAbsent(const std::string& path) {
    if (!existsAt(path)) fs::create_directories(path);
}

std::string render(const std::string& file, const base::Dict& data) { return Terraform::loadTemplate(file).render(data); }

// <folder>/<module_name>, module_name read before anything is made.
std::string moduleFolder(const std::string& folder, const base::Dict& data) {
    return fileIn(folder, textOf(base::at(data, "module_name")), "module_name");
}

}  // namespace

// ---- Frame ----------------------------------------------------------------------------------

void Terraform::setDryRun() { DryRun_ = true; }

bool Terraform::getDryRun() { return DryRun_; }

// The test bases matter only while nothing is cached; resetForTest clears the cache so that new
// ones take effect.
const fs::path& Terraform::getKelvoPath() {
    if (!KelvoPath_) {
        const fs::path data = basePathsForTest_ ? crosscloud::Common::get_data_path(*basePathsForTest_)
                                                : crosscloud::Common::get_data_path();
        KelvoPath_ = data / "vnet_template";
    }
    return *KelvoPath_;
}

const std::string& Terraform::getBase() { return base_; }

const std::string& Terraform::getTmp() {
    if (!tmp_) throw base::ValueError("the writer's temporary folder is not set yet");
    return *tmp_;
}

void Terraform::setOutputBase(const std::string& base) { base_ = base; }

// Makes the temporary folder but not the account folder.
void Terraform::setDiscoveryTargetFolder() {
    base_ = res::Globals::getAccountPath();
    tmp_ = res::Globals::getTmpPath();
    makeFolderWhenAbsent(*tmp_);
}

base::jinja::Template Terraform::loadTemplate(const std::string& file) {
    // The template folder reached through its parent, as the loader has always named it.
    return base::jinja::load(getKelvoPath().string() + "/../vnet_template", file);
}

void Terraform::copyYaml(const std::string& base, const std::string& yaml) {
    makeFolderWhenAbsent(base);
    const std::string source = fs::path(yaml).is_absolute() ? yaml : "./" + yaml;
    base::textfile::replace(base + "/discovery.yaml", base::textfile::read(source));
}

// Replaces variables.tf whole, so it has to run before updateVariablesTf, whose appended blocks
// would otherwise be lost.
void Terraform::initAccountFolder(const base::Dict& YAML) {
    base::textfile::replace(base_ + "/variables.tf", render("variables.tf", YAML) + "\n");
    if (!base::truthy(base::at(YAML, "isMainTfRequired"))) return;
    base::textfile::replace(base_ + "/main.tf", render("main.tf", YAML));
}

// ---- Common account files ---------------------------------------------------------------------

void Terraform::generateProviderTf(const base::Dict& YAML) {
    base::textfile::replace(base_ + "/providers.tf", render("providers.tf", YAML) + "\n");
}

void Terraform::generateVersionTf(const base::Dict& data) {
    base::textfile::replace(base_ + "/versions.tf", render("versions.tf", data));
}

void Terraform::generateModuleFolder(const std::string& base, const base::Dict& data) {
    // Resolved first, so a missing or unusable module_name throws before a folder or file is made.
    const std::string target = moduleFolder(base, data);
    makeFolderWhenAbsent(target);
    // Each text is rendered before its file is replaced; if the variables template fails, the new
    // main.tf is already in place.
    const std::string main = render(std::string(kModuleTemplates) + "/main.tf", data);
    base::textfile::replace(target + "/main.tf", main + "\n");
    const std::string variables = render(std::string(kModuleTemplates) + "/variables.tf", data);
    base::textfile::replace(target + "/variables.tf", variables + "\n");
}

// Makes no folder itself, unlike generateModuleFolder, which resolves the same target from
// module_name.
void Terraform::generateModuleVersionsTf(const std::string& base, const base::Dict& data) {
    const std::string target = moduleFolder(base, data);
    const std::string text =
        base::textfile::read(getKelvoPath().string() + "/" + kModuleTemplates + "/versions.tf");
    base::textfile::replace(target + "/versions.tf", base::tmpl::substitute(text, data));
}

bool Terraform::isAllCommonFilesExist(const std::string& base, bool isMainTfRequired) {
    // Set even when the answer is false, so later writers go to this folder either way.
    base_ = base;
    if (isMainTfRequired && !existsAt(base + "/main.tf")) return false;
    for (const char* name : {"variables.tf", "versions.tf", "providers.tf", "terraform.tfvars"}) {
        if (!existsAt(base + "/" + name)) return false;
    }
    return true;
}

// ---- Variables, onboarding and JSON files -------------------------------------------------------

void Terraform::generateTfVars(const base::Dict& data) {
    // The one writer in this source that honours the dry run; the others write regardless.
    if (DryRun_) return;
    // Rendering and the tf_cloud lookup come before the removal, so a failure in either leaves
    // both files untouched.
    const std::string text = render("terraform.tfvars", data);
    const bool local = base::at(data, "tf_cloud").is_null();
    // Terraform loads both names by itself and lets the .auto.tfvars values win, so a leftover
    // could override the new file. With tf_cloud null, terraform.auto.tfvars is removed and
    // terraform.tfvars written.
    removeWhenPresent(base_ + (local ? "/terraform.auto.tfvars" : "/terraform.tfvars"));
    base::textfile::replace(base_ + (local ? "/terraform.tfvars" : "/terraform.auto.tfvars"), text);
}

void Terraform::updateVariablesTf(const std::string& name) {
    // Written bare between quotes: only a Terraform name keeps the file what it says.
    if (!base::hcl::isIdentifier(name)) {
        throw base::ValueError(fmt::format("not a usable variable name: {}", base::jsonCompact(name)));
    }
    // Earlier blocks are not looked at: a second call with the same name adds a second block, and
    // Terraform rejects a variable declared twice in a module.
    base::textfile::append(base_ + "/variables.tf", fmt::format("variable \"{}\" {{}}\n", name));
}

// Fills the template by $-substitution instead of the Jinja rendering initAccountFolder uses, and
// replaces the same main.tf, so the later of the two calls decides its content.
void Terraform::generateOnboardAccountTf(bool isGenerate) {
    const std::string text = base::textfile::read(getKelvoPath().string() + "/main.tf");
    base::textfile::replace(base_ + "/main.tf", base::tmpl::substitute(text, {{"count", isGenerate ? 1 : 0}}));
}

void Terraform::storeJsonInfo(const std::string& fname, const base::Dict& info) {
    // Makes the temporary folder alone; a sub-folder named in fname is not made here.
    makeFolderWhenAbsent(getTmp());
    base::writeJsonFileAtomically(pathBelow(getTmp(), fname, "file name"), info, base::FinalNewline::No);
}

base::Dict Terraform::readJsonInfo(const std::string& fname) {
    const std::string path = pathBelow(getTmp(), fname, "file name");
    // A record not stored yet reads as an empty object, so callers need no check of their own
    // before a first run.
    if (!existsAt(path)) return base::Dict::object();
    return base::Dict::parse(base::textfile::read(path));
}

// Clears the script-section state kept outside the class as well, so one test's section does not
// carry into the next.
void Terraform::resetForTest(std::optional<std::vector<fs::path>> basePaths) {
    DryRun_ = false;
    KelvoPath_.reset();
    base_.clear();
    tmp_.reset();
    basePathsForTest_ = std::move(basePaths);
    terraform_detail::forgetScriptSection();
}

}  // namespace kelvo::arm
