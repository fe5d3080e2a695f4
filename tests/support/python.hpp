// Runs a Python script with the first python3 on PATH, for tests that compare against it.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The script's standard output; args follow the script path, each passed as one word.
// Throws std::runtime_error when it cannot start or exits with a non-zero status.
std::string pythonOutput(const std::string& scriptPath, const std::vector<std::string>& args = {});

}  // namespace testsupport
