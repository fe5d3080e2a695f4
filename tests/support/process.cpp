// Commands run as processes, the way an operator runs them: arguments, working folder and the
// test's environment in; exit status, stdout and stderr out.
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testsupport {
namespace {

// Only async-signal-safe calls in the child: the test process may run other threads (fakes).
[[noreturn]] void execChild(char* const args[], const std::string& cwd, const std::string& in_,
                            const std::string& out, const std::string& err, bool ownSession,
                            const sigset_t& mask) {
    if (ownSession && ::setsid() < 0) ::_exit(126);
    // As from an operator's shell: a test run started in the background (Ctrl-C and SIGTERM
    // ignored) does not hand that on. They were blocked across the fork, so one sent right after
    // the start waits until here instead of being dropped.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    int in = ::open(in_.c_str(), O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || o < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(args[0], args);
    ::_exit(127);
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::string& cwd,
                 const std::optional<std::string>& input) {
    if (argv.empty()) throw std::runtime_error("process: no program given");
    const std::string out = files_.file("out"), err = files_.file("err");
    std::string in = "/dev/null";
    if (input) {
        in = files_.file("in");
        std::ofstream(in, std::ios::binary) << *input;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    sigset_t stops, mask;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stops, &mask);
    pid_ = ::fork();
    if (pid_ == 0) execChild(args.data(), cwd, in, out, err, input.has_value(), mask);
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    if (pid_ < 0) throw std::runtime_error("process: fork failed");
}

Process::~Process() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        reap(0);
    }
}

bool Process::reap(int flags) {
    int raw = 0;
    if (::waitpid(pid_, &raw, flags) != pid_) return false;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return true;
}

bool Process::running() { return status_ < 0 && !reap(WNOHANG); }

void Process::signal(int sig) {
    if (running()) ::kill(pid_, sig);
}

int Process::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            reap(0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status_;
}

namespace {

ProcessResult toTheEnd(Process& p, std::chrono::milliseconds timeout) {
    const int status = p.wait(timeout);
    return {status, p.out(), p.err()};
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         std::chrono::milliseconds timeout) {
    Process p(argv, cwd);
    return toTheEnd(p, timeout);
}

ProcessResult runProcessWithInput(const std::vector<std::string>& argv, const std::string& input,
                                  const std::string& cwd, std::chrono::milliseconds timeout) {
    Process p(argv, cwd, input);
    return toTheEnd(p, timeout);
}

}  // namespace testsupport
