// Runs a Python script (the first python3 on PATH unless told another), for tests that compare against it.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The script's standard output; args follow the script path, each passed as one word.
// Throws std::runtime_error when it cannot start or exits with a non-zero status.
std::string pythonOutput(const std::string& scriptPath, const std::vector<std::string>& args = {},
                         const std::string& interpreter = "python3");

// The first of python3 on PATH and Debian's /usr/bin/python3 that can import the module;
// empty when neither can.
std::string pythonImporting(const std::string& module);

}  // namespace testsupport
