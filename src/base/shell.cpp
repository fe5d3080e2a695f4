// Quoting texts for the shell scripts the tools write, and running a command line through bash.
#include "base/shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace base::shell {
namespace {

// Starts a bash child with its output on pipes and collects what it writes. run forks; the child
// sets up its signals and descriptors in execShell and becomes bash, while the parent learns from
// a third pipe whether that worked, then drains the two output pipes and reaps the child. The
// parent has to close its own write ends first, or its reads would never see end of file. quote
// shares nothing with this and only builds text.
const char* const kBash = "/bin/bash";

// A pipe whose ends are closed when they go out of scope.
struct Pipe {
    std::array<int, 2> fd{-1, -1};
    Pipe() {
        // Close-on-exec leaves bash with just the copies dup2 makes, which do not carry the flag,
        // and makes a successful exec close the failure pipe's write end.
        if (::pipe2(fd.data(), O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    }
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void closeEnd(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        // The -1 marks the end as closed, so the destructor cannot close a number that has since
        // been given to another descriptor.
        fd[i] = -1;
    }
};

// Only async-signal-safe calls between fork and exec: the parent may have other threads.
[[noreturn]] void execShell(const char* cwd, char* const argv[], const Pipe& out, const Pipe& err,
                            const Pipe& failure) {
    // Ignored signals and the blocked mask both survive exec, so they are reset here or bash would
    // inherit the parent's.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int devNull = ::open("/dev/null", O_RDONLY);
    // The chain stops at the first step that fails, so errno still belongs to that step when it is
    // read below.
    if (devNull >= 0 && ::chdir(cwd) == 0 && ::dup2(devNull, 0) == 0 && ::dup2(out.fd[1], 1) == 1 &&
        ::dup2(err.fd[1], 2) == 2) {
        ::execv(kBash, argv);
    }
    const int reason = errno;
    [[maybe_unused]] const ssize_t n = ::write(failure.fd[1], &reason, sizeof reason);
    ::_exit(127);
}

// errno of a failed start, 0 once the shell runs (the pipe closes at exec).
int startFailure(Pipe& failure) {
    // While the parent held a write end itself, the read below would wait for ever after a
    // successful exec.
    failure.closeEnd(1);
    int reason = 0;
    ssize_t n;
    do n = ::read(failure.fd[0], &reason, sizeof reason);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof reason) ? reason : 0;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    return status;
}

// Reads both pipes to their end, keeping standard error and, when asked, standard output.
void drain(Pipe& out, Pipe& err, RunResult& result, bool keepOutput) {
    std::array<char, 65536> buffer{};
    std::array<pollfd, 2> fds{pollfd{out.fd[0], POLLIN, 0}, pollfd{err.fd[0], POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fds[i].fd = -1;  // poll skips a negative descriptor
                continue;
            }
            if (i == 1 || keepOutput)
                (i == 1 ? result.err : result.out).append(buffer.data(), static_cast<std::size_t>(n));
        }
    }
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

RunResult run(const std::string& cwd, const std::string& command, bool keepOutput) {
    Pipe out, err, failure;
    // execv wants writable char pointers, and the copies are made before the fork because the
    // child must not allocate.
    std::string name = kBash, flag = "-c", text = command;
    std::array<char*, 4> argv{name.data(), flag.data(), text.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) execShell(cwd.c_str(), argv.data(), out, err, failure);
    out.closeEnd(1);
    err.closeEnd(1);
    if (const int reason = startFailure(failure)) {
        // The child has already given up, but it stays a zombie until it is reaped.
        waitFor(pid);
        throw std::system_error(reason, std::generic_category(),
                                std::string("cannot start ") + kBash + " in " + cwd);
    }
    RunResult result;
    drain(out, err, result, keepOutput);
    const int status = waitFor(pid);
    result.signaled = WIFSIGNALED(status);
    // A shell killed by SIGKILL (9) gives 137; one that exits with 137 gives the same status, and
    // signaled tells them apart.
    result.status = result.signaled ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return result;
}

}  // namespace base::shell
