// Runs the discovery command in this process as a fresh process would, on the moto test cloud,
// and reads back what it wrote: exit status, console, log files and account folders.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "kelvo/_discovery.hpp"
#include "kelvo/terraform.hpp"
#include "test_paths.hpp"

namespace scenario {

namespace fs = std::filesystem;

struct DiscoveryOutcome {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error: the console log lines
};

// Every process-wide state back to start-up, so each run starts as a new process.
inline void resetProcessState() {
    kelvo::_discovery::resetForTest();
    kelvo::Terraform::setDataPath(fs::path(KELVO_SOURCE_DATA_DIR) / "migration" / "kelvo");
}

// The terraform and norvalis sections of a run file writing below output, each with the
// lines given added; a controller_ip among the extra norvalis lines takes the default's place
// (a key given twice is refused).
inline std::string runFileHead(const std::string& output, const std::string& extraNorvalis = "",
                               const std::string& extraTerraform = "") {
    const bool ownController = extraNorvalis.find("controller_ip:") != std::string::npos;
    return "terraform:\n  terraform_output: " + output +
           "\n"
           "  terraform_version: \">= 1.5\"\n"
           "  norvalis_provider: 2.22.0\n"
           "  aws_provider: \"~> 5.0\"\n" +
           extraTerraform + "norvalis:\n" + (ownController ? "" : "  controller_ip: 127.0.0.1\n") +
           "  controller_account: ops\n" + extraNorvalis;
}

// kelvo.discovery with these arguments (the program name is added).
inline DiscoveryOutcome runDiscovery(const std::vector<std::string>& args) {
    resetProcessState();
    std::vector<std::string> argv = {"kelvo.discovery"};
    argv.insert(argv.end(), args.begin(), args.end());
    DiscoveryOutcome outcome;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    outcome.status = base::runCommand([&] { return kelvo::_discovery::main(argv); });
    outcome.out = testing::internal::GetCapturedStdout();
    outcome.err = testing::internal::GetCapturedStderr();
    resetProcessState();  // closes the log files
    return outcome;
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The lines of a log file without their time stamps.
inline std::vector<std::string> logLines(const fs::path& path) {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )");
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(std::regex_replace(line, stamp, ""));
    return lines;
}

inline bool holdsLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Every file below root: relative path -> content.
inline std::map<std::string, std::string> fileTree(const fs::path& root) {
    std::map<std::string, std::string> files;
    if (!fs::exists(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), root).string()] = readFile(entry.path());
    }
    return files;
}

}  // namespace scenario
