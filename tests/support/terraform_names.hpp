// The names a Terraform folder declares and uses, and the check that none of them dangles.
#pragma once

#include <filesystem>

namespace testsupport {

// Every name the account folder and the module use is declared, every variable set is
// declared, and every required one is set (read from the text of the top-level blocks).
void expectNoDanglingNames(const std::filesystem::path& account, const std::filesystem::path& module);

}  // namespace testsupport
