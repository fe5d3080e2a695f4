// Helpers shared by the source files of the AWS account-folder writer; not part of its interface.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.hpp"

namespace kelvo::terraform_detail {

// Discovery's subnet import script and the switch-traffic import script, each with its undo.
inline constexpr const char* kImportScript = "terraform-import-subnets.sh";
inline constexpr const char* kUndoImportScript = "terraform-undo-import-subnets.sh";
inline constexpr const char* kSwitchImport = "terraform-import-switch-traffic.sh";
inline constexpr const char* kUndoSwitchImport = "terraform-undo-import-switch-traffic.sh";

// The writer's own dry run, or the process-wide one of Globals.
bool dryRun();

// Where a write to path goes: a file of the account folder that discovery is building goes to
// the same place in the folder being built.
std::filesystem::path writeTarget(const std::filesystem::path& path);
// Replaces the file there atomically, making its folders first.
void writeFileAtomic(const std::filesystem::path& path, const std::string& text);

// Names that become file names and Terraform names must be single plain words: the text, else a
// ValueError naming what it was to be.
const std::string& requireName(const std::string& text, std::string_view what);
// A text as it is, any other value in its text form.
std::string textOf(const base::Dict& v);
// A Terraform reference such as aws_subnet.x.id or module.m.r["k"].id, else a ValueError:
// anything else could inject text into the file.
const std::string& requireReference(const std::string& ref);
// "aws.<alias>", else a ValueError.
std::string providerReference(const std::string& provider);

// A file of the account folder, or of its temporary folder; ValueError before they are set up.
std::filesystem::path accountFile(const std::string& name);
std::filesystem::path tmpFile(const std::string& name);
// "aws-<region>-<vpc id>": the VPC's files are named so, with their own endings.
std::string vpcFileBase(const std::string& region, const std::string& vpcId);

// The import scripts, each written where writeTarget says, and not at all in dry run.
// The script afresh: its header alone.
void restartScript(const char* name);
// Appends lines, starting the script first when an earlier run left none; lines the script
// holds already are not added twice (a second import of the same address would fail).
void appendScript(const char* name, const std::string& lines);
// A script holds one section per VPC, headed "# <vpc id>". Where the VPC's section lies in the
// script's lines, its head included: [first, last); both are the end when it has none.
std::pair<std::size_t, std::size_t> sectionOf(const std::vector<std::string>& lines, const std::string& vpcId);
// The VPC's section taken out of the script; those of the account's other VPCs stay.
void dropSwitchSection(const char* name, const std::string& vpcId);
// Lines added at the end of the VPC's section (made when missing), none the script holds already.
void appendToSwitchSection(const char* name, const std::string& vpcId, const std::string& text);
// What the writer knows of the scripts' lines is forgotten: each is read afresh.
void forgetKnownScripts();
// What the writer knows of revert.json is forgotten, as in a process that has not read it yet.
void forgetRevertFile();

}  // namespace kelvo::terraform_detail
