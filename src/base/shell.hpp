// Quoting texts for the shell scripts the tools write, and running a command line through bash.
#pragma once

#include <string>
#include <string_view>

namespace base::shell {

// The text as one single-quoted shell word ('...', with ' written as '\''), safe whatever it holds.
std::string quote(std::string_view text);

// How a command line run by `run` ended.
struct RunResult {
    int status = 0;         // the exit status, or 128 + the signal that ended the shell
    bool signaled = false;  // ended by a signal
    std::string err;        // the whole standard error, byte for byte
    std::string out;        // the whole standard output, when run was asked to keep it
};

// Runs command with `/bin/bash -c` (Debian's sh has no `source`) in the folder cwd, with the
// process's environment, standard input from /dev/null (so a prompt cannot wait for ever) and
// the default action for SIGPIPE. Standard output is read and dropped unless keepOutput; both
// pipes are drained together, so a child that fills either one cannot stall. Waits for the
// shell's end with no time limit. std::system_error when bash cannot be started there (a
// missing folder, no bash).
RunResult run(const std::string& cwd, const std::string& command, bool keepOutput = false);

}  // namespace base::shell
