// Folders of generated files, read whole and held against their reviewed copies.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace testsupport {

// Every file below root: relative path -> content; empty when root does not exist.
using FileTree = std::map<std::string, std::string>;
FileTree fileTree(const std::filesystem::path& root);

// Each reviewed file is there with the same content, no other file is, and every .tf and
// .tfvars file parses as HCL2.
void expectReviewedTerraform(const FileTree& files, const FileTree& reviewed);

}  // namespace testsupport
