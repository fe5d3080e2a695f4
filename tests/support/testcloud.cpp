/*
 * Starts the test cloud as a child process and hands its environment to the test. The cloud's
 * environment file is the signal that it is ready: the constructor polls for it, then has bash
 * source it and keeps the resulting variables. The destructor asks the process to stop and gives
 * it time to do so.
 */
#include "support/testcloud.hpp"

#include <signal.h>

#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> cloudCommand(bool belowShell, const std::string& envFile, const std::string& azureWorld) {
    // bash -c takes the words after the script as $0 and $1. The wait keeps the shell alive as the
    // parent, so the started pid is the shell's.
    if (belowShell) return {"/bin/bash", "-c", "\"$0\" \"$1\" & wait", kTestCloud, envFile};
    if (azureWorld.empty()) return {kTestCloud, envFile};
    return {kTestCloud, envFile, azureWorld};
}

}  // namespace

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::map<std::string, std::string> sourcedEnvironment(const std::string& envFile) {
    // set -a exports what the file assigns, so env shows it; -0 ends entries with NUL, which keeps
    // values with newlines whole.
    const auto run = runProcess({"/bin/bash", "-c", "set -a; . \"$1\"; env -0", "_", envFile});
    EXPECT_EQ(run.status, 0) << run.err;
    std::map<std::string, std::string> vars;
    for (std::size_t start = 0; start < run.out.size();) {
        const auto end = run.out.find('\0', start);
        const std::string entry = run.out.substr(start, end - start);
        vars[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
        start = end + 1;
    }
    return vars;
}

StartedCloud::StartedCloud(bool belowShell, const std::string& azureWorld)
    : process(cloudCommand(belowShell, dir.file("cloud.env"), azureWorld)) {
    // A process that ends early also stops the wait, hence the second look for the file.
    if (!waitFor([&] { return fs::exists(envFile()) || !process.running(); }, std::chrono::seconds(90)) ||
        !fs::exists(envFile()))
        throw std::runtime_error("the test cloud did not start:\n" + process.out() + process.err());
    vars = sourcedEnvironment(envFile());
}

StartedCloud::~StartedCloud() {
    if (!process.running()) return;
    process.signal(SIGTERM);
    process.wait(std::chrono::seconds(20));
}

}  // namespace testsupport
