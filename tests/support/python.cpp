// Runs a Python script with the first python3 on PATH, for tests that compare against it.
#include "support/python.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace testsupport {

namespace {

// Single quotes keep the shell from expanding anything in the text. A quote inside it closes the
// word, adds an escaped quote and opens the word again, so it's becomes 'it'\''s'.
std::string shellWord(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

std::string pythonOutput(const std::string& scriptPath, const std::vector<std::string>& args,
                         const std::string& interpreter) {
    std::string command = shellWord(interpreter) + " " + shellWord(scriptPath);
    for (const auto& arg : args) command += " " + shellWord(arg);

    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot start: " + command);
    std::string out;
    char buffer[65536];
    // Reads up to the end of the script's output before pclose collects the exit status; append
    // takes the count, so NUL bytes in the output are kept.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = pclose(pipe);
    // A script ended by a signal counts as failed too, and its partial output is dropped.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(command + " failed with status " + std::to_string(status));
    }
    return out;
}

std::string pythonImporting(const std::string& module) {
    for (const char* interpreter : {"python3", "/usr/bin/python3"}) {
        const std::string command =
            shellWord(interpreter) + " -c " + shellWord("import " + module) + " >/dev/null 2>&1";
        // Zero means that the interpreter started and the import worked; a missing interpreter
        // gives the shell's non-zero status, so the next one is tried.
        if (std::system(command.c_str()) == 0) return interpreter;
    }
    return {};
}

}  // namespace testsupport
