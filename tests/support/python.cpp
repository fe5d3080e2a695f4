// Runs a Python script with the first python3 on PATH, for tests that compare against it.
#include "support/python.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace testsupport {

namespace {

std::string shellWord(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

std::string pythonOutput(const std::string& scriptPath, const std::vector<std::string>& args) {
    std::string command = "python3 " + shellWord(scriptPath);
    for (const auto& arg : args) command += " " + shellWord(arg);

    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot start: " + command);
    std::string out;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(command + " failed with status " + std::to_string(status));
    }
    return out;
}

}  // namespace testsupport
