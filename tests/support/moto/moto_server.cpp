// The moto test cloud: one moto_server per test executable on a free loopback port, reset
// between tests, with the environment that points our AWS client at it.
#include "support/moto/moto_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

namespace testsupport::moto {
namespace {

using Clock = std::chrono::steady_clock;

// A cold start of moto imports a few hundred modules; a loaded CI machine needs the margin.
constexpr auto kStartTimeout = std::chrono::seconds(60);
constexpr auto kPoll = std::chrono::milliseconds(20);

// moto's server, but an EC2 request that carries DryRun true gets the answer AWS gives one that
// would have succeeded, "DryRunOperation", and changes nothing: moto itself carries many of them
// out (a peering deleted on a dry-run request). Processes run against it, as on the test cloud.
constexpr const char* kLauncher = R"(import os
import sys
# moto reads no profile of the user's; one that does not exist would stop its start.
for setting in ("AWS_PROFILE", "AWS_DEFAULT_PROFILE"):
    os.environ.pop(setting, None)
import botocore.session
from moto.core.utils import camelcase_to_underscores
from moto.ec2.responses import EC2Response
from moto.server import main

def refusing_dry_run(action):
    def gated(self):
        self.error_on_dryrun()
        return action(self)
    return gated

for operation in botocore.session.get_session().get_service_model("ec2").operation_names:
    name = camelcase_to_underscores(operation)
    if hasattr(EC2Response, name):
        setattr(EC2Response, name, refusing_dry_run(getattr(EC2Response, name)))
main(sys.argv[1:])
)";

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string makeLogFile() {
    const char* dir = std::getenv("TMPDIR");
    std::string path = fmt::format("{}/kelvo-moto-XXXXXX", dir && *dir ? dir : "/tmp");
    int fd = ::mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("moto: cannot create a log file in " + path);
    ::close(fd);
    return path;
}

// The child: its own process group (so stop() reaches anything it starts), killed when the
// test process dies without stopping it, output into the log file.
[[noreturn]] void execServer(const std::string& logPath, pid_t parent, char* const argv[]) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // A parent that waits for its stop signals keeps them blocked; the server must not inherit that.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = ::open("/dev/null", O_RDONLY);
    int log = ::open(logPath.c_str(), O_WRONLY | O_TRUNC);
    if (devnull < 0 || log < 0) ::_exit(127);
    ::dup2(devnull, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execvp(argv[0], argv);
    ::_exit(127);
}

}  // namespace

MotoServer::MotoServer() : owner_(::getpid()), logPath_(makeLogFile()) {
    std::string python = "python3", dashC = "-c", launcher = kLauncher, dashH = "-H", host = "127.0.0.1",
                dashP = "-p", anyPort = "0";
    char* argv[] = {python.data(), dashC.data(), launcher.data(), dashH.data(),
                    host.data(),   dashP.data(), anyPort.data(),  nullptr};
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("moto: fork failed");
    if (pid_ == 0) execServer(logPath_, parent, argv);
    ::setpgid(pid_, pid_);  // also here, so stop() cannot race the child's own setpgid
    try {
        waitUntilAnswering(logPath_);
    } catch (const std::exception&) {  // a half-started server must not outlive the failed start
        stop();
        throw;
    }
    // The log only serves the start. Unnamed now, it goes with the server even when the test
    // process dies without stopping it.
    ::unlink(logPath_.c_str());
    logPath_.clear();
}

MotoServer::~MotoServer() { stop(); }

MotoServer& MotoServer::shared() {
    static MotoServer server;
    return server;
}

std::string MotoServer::endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }

void MotoServer::waitUntilAnswering(const std::string& logPath) {
    static const std::regex running(R"(Running on http://127\.0\.0\.1:(\d+))");
    const auto deadline = Clock::now() + kStartTimeout;
    while (Clock::now() < deadline) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("moto: the server exited at start:\n" + logTail());
        }
        std::smatch m;
        std::string log = readFile(logPath);
        if (port_ == 0 && std::regex_search(log, m, running)) port_ = std::stoi(m[1].str());
        if (port_ != 0) {
            httplib::Client cli("127.0.0.1", port_);
            cli.set_connection_timeout(1);
            if (auto r = cli.Get("/moto-api/"); r && r->status == 200) return;
        }
        std::this_thread::sleep_for(kPoll);
    }
    throw std::runtime_error("moto: no answer within the start time-out:\n" + logTail());
}

std::string MotoServer::logTail() const {
    std::string log = readFile(logPath_);
    constexpr std::size_t keep = 4000;
    return log.size() > keep ? log.substr(log.size() - keep) : log;
}

void MotoServer::reset() { control("/moto-api/reset", "reset"); }

void MotoServer::seedIds(int seed) { control(fmt::format("/moto-api/seed?a={}", seed), "seeding"); }

void MotoServer::control(const std::string& path, const char* what) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_connection_timeout(5);
    auto r = cli.Post(path);
    if (!r || r->status != 200)
        throw std::runtime_error(fmt::format("moto: {} failed ({})", what,
                                             r ? std::to_string(r->status) : httplib::to_string(r.error())));
}

void MotoServer::stop() {
    if (::getpid() == owner_ && pid_ > 0) {
        // moto keeps nothing worth a graceful shutdown, and its SIGTERM handler takes a second.
        // The leader is not reaped yet, so the group id is still ours alone.
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    if (::getpid() == owner_ && !logPath_.empty()) ::unlink(logPath_.c_str());
    logPath_.clear();
}

void pointAwsAt(const MotoServer& server, ScopedEnv& env) {
    env.unsetPrefixed("AWS_")
        .set("AWS_ENDPOINT_URL", server.endpoint())
        .set("AWS_ACCESS_KEY_ID", "testing")
        .set("AWS_SECRET_ACCESS_KEY", "testing")
        .set("AWS_DEFAULT_REGION", kDefaultRegion)
        .set("AWS_REGION", kDefaultRegion)
        .set("AWS_SHARED_CREDENTIALS_FILE", "/dev/null")
        .set("AWS_CONFIG_FILE", "/dev/null")
        .set("AWS_EC2_METADATA_DISABLED", "true");
}

void MotoTest::SetUpTestSuite() { MotoServer::shared(); }

void MotoTest::SetUp() {
    moto().reset();
    env_ = std::make_unique<ScopedEnv>();
    pointAwsAt(moto(), *env_);
}

void MotoTest::TearDown() { env_.reset(); }

}  // namespace testsupport::moto
