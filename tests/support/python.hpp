// Runs a Python script with the first python3 on PATH, for tests that compare against it.
#pragma once

#include <string>

namespace testsupport {

// The script's standard output; throws std::runtime_error when it cannot start or exits
// with a non-zero status.
std::string pythonOutput(const std::string& scriptPath);

}  // namespace testsupport
