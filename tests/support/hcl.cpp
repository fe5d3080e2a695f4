// Test checks that Terraform text is valid HCL2, through the hclcheck tool.
#include "support/hcl.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/tempdir.hpp"
#include "test_paths.hpp"

extern char** environ;

namespace testsupport {
namespace {

struct Outcome {
    int status = -1;  // the exit status, -1 when the tool did not end normally
    std::string output;
};

// Runs the checker on one file without a shell, its stdout and stderr read together.
Outcome runChecker(const std::string& path) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {-1, "cannot make a pipe"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::string tool = KELVO_HCLCHECK;
    std::string file = path;
    char* argv[] = {tool.data(), file.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    Outcome outcome;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) outcome.output.append(buffer, n);
    close(fds[0]);
    if (spawned != 0) return {-1, "cannot start " + tool};
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    return outcome;
}

::testing::AssertionResult verdict(const Outcome& outcome, const std::string& what) {
    if (outcome.status == 0) return ::testing::AssertionSuccess();
    if (outcome.status == 1)
        return ::testing::AssertionFailure() << what << " is not valid HCL2:\n" << outcome.output;
    return ::testing::AssertionFailure()
           << "hclcheck failed on " << what << " (status " << outcome.status << "):\n"
           << outcome.output;
}

}  // namespace

::testing::AssertionResult isValidHcl2(const std::string& text) {
    const TempDir dir;
    const std::string path = dir.file("text.tf");
    std::ofstream(path, std::ios::binary) << text;
    Outcome outcome = runChecker(path);
    // Diagnostics name the text, not the throw-away file.
    for (auto at = outcome.output.find(path); at != std::string::npos; at = outcome.output.find(path, at)) {
        outcome.output.replace(at, path.size(), "<text>");
    }
    return verdict(outcome, "the text");
}

::testing::AssertionResult isValidHcl2File(const std::string& path) {
    return verdict(runChecker(path), path);
}

}  // namespace testsupport
