// Internal helpers of the Azure Terraform writer, shared by its source files.
#pragma once

#include <string>

#include "base/log/log.hpp"
#include "base/value.hpp"

namespace kelvo::arm::terraform_detail {

// "kelvo.arm.terraform", taken anew on each use.
base::log::Logger& logger();

// folder + "/" + name for a name that must be one plain file name (no "/", not "." or "..",
// not empty, no NUL); base::ValueError naming what otherwise.
std::string fileIn(const std::string& folder, const std::string& name, const std::string& what);
// folder + "/" + name for a relative name that may hold sub-folders but never leaves folder.
std::string pathBelow(const std::string& folder, const std::string& name, const std::string& what);

// A text value as it is, any other value in its text form.
std::string textOf(const base::Dict& v);

// Whether something (file, folder, or anything else) is found under the path.
bool existsAt(const std::string& path);
// Removes the file when one is there; an existing file that cannot be removed is an error.
void removeWhenPresent(const std::string& path);
// Replaces to with the whole content of from.
void copyFile(const std::string& from, const std::string& to);

// The association scripts' next lines start a new VNet section, whatever the last one was
// (other scripts, or none yet).
void forgetScriptSection();

}  // namespace kelvo::arm::terraform_detail
