// Commands run as processes, the way an operator runs them: arguments, working folder and the
// test's environment in; exit status, stdout and stderr out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/tempdir.hpp"

namespace testsupport {

struct ProcessResult {
    int status;  // the exit status, or 128 + the signal that ended the process
    std::string out, err;
};

// A started process with stdin from /dev/null (or a given text) and stdout and stderr captured
// in files.
class Process {
public:
    // Starts argv[0] (a path) in cwd (the test's own when empty) with the test's environment;
    // std::runtime_error when it cannot be started. With input, that text is its standard input
    // and it runs in a session of its own, without a controlling terminal, so that what it
    // reads (a password prompt included) comes from that text.
    explicit Process(const std::vector<std::string>& argv, const std::string& cwd = {},
                     const std::optional<std::string>& input = std::nullopt);
    // Kills a process still running and reaps it.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig);
    // Waits for the end (killed when the time-out passes first); its status as in ProcessResult.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(120));

    // What it has written so far.
    std::string out() const { return files_.read("out"); }
    std::string err() const { return files_.read("err"); }

private:
    bool reap(int flags);

    TempDir files_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Runs the process to its end.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& cwd = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(120));
// The same with input as its standard input (see Process).
ProcessResult runProcessWithInput(const std::vector<std::string>& argv, const std::string& input,
                                  const std::string& cwd = {},
                                  std::chrono::milliseconds timeout = std::chrono::seconds(120));

}  // namespace testsupport
