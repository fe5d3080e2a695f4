/*
 * Tests how long a moto server lives and how the AWS environment is set up around it. The
 * lifecycle test forks two owner processes, learns each server's pid and port through a pipe,
 * reaps the owner, then polls until the server process is gone and its port no longer accepts. The
 * reset test makes a VPC through the client and expects it to vanish. The environment test nests
 * two scopes, so that ending the inner one must bring back what the outer one set.
 */
#include "support/moto/moto_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/aws/client.hpp"

namespace testsupport::moto {
namespace {

bool processGone(pid_t pid) {
    // Signal 0 delivers nothing and just asks whether the pid exists. A zombie still exists, so
    // success here settles nothing and the state has to be read below.
    if (::kill(pid, 0) != 0) return true;
    // Reparented servers may sit as zombies until init gets round to them.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidField, comm, state;
    stat >> pidField >> comm >> state;
    // The third word of the stat line is the state, which needs a command name without spaces. If
    // the file cannot be read, the process went away after the kill() above, and that counts as
    // gone too.
    return !stat || state == "Z";
}

bool portRefuses(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
    ::close(fd);
    return refused;
}

template <class Pred>
bool eventually(Pred pred) {
    // The predicate runs at least once, and the deadline is looked at after a failed try. The
    // steady clock keeps a change of system time from cutting the wait short.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

enum class OwnerEnd { Exits, Killed };

struct Owner {
    OwnerEnd end;
    // Stays -1 when the pipe or the fork fails, which the test turns into a failure before it
    // reads anything.
    pid_t pid = -1;
    int reports = -1;  // read end: the owner writes its server's pid and port
};

// A process that starts a server of its own, reports it, and ends as told.
Owner startOwner(OwnerEnd end) {
    int fds[2];
    if (::pipe(fds) != 0) return {end};
    // The child ends through exit(), which flushes stdio. Output still buffered at the fork would
    // otherwise be printed twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid != 0) {
        ::close(fds[1]);
        return {end, pid, fds[0]};
    }
    ::close(fds[0]);
    static std::optional<MotoServer> server;  // destroyed by exit(), as the shared one is
    int reply[2] = {-1, -1};
    try {
        server.emplace();
        reply[0] = server->pid();
        reply[1] = server->port();
    } catch (const std::exception&) {
    }
    // Sent even when the start failed: the pid is then still -1, and the test reports that instead
    // of waiting on a silent pipe.
    if (::write(fds[1], reply, sizeof reply) != sizeof reply) ::_exit(3);
    // SIGKILL cannot be caught, so no destructor runs on this path. The report has to be written
    // before it.
    if (end == OwnerEnd::Killed) ::raise(SIGKILL);
    std::exit(0);
}

// However the test process owning a server ends (normally, or killed without clean-up), the
// server goes with it and leaves its port free. Both owners run at once to save a start.
TEST(MotoLifecycle, ServerEndsWithItsOwner) {
    std::vector<Owner> owners{startOwner(OwnerEnd::Exits), startOwner(OwnerEnd::Killed)};
    for (auto& owner : owners) {
        SCOPED_TRACE(owner.end == OwnerEnd::Exits ? "owner exits" : "owner killed");
        ASSERT_GT(owner.pid, 0);
        int reply[2] = {-1, -1};
        ASSERT_EQ(::read(owner.reports, reply, sizeof reply), static_cast<ssize_t>(sizeof reply));
        ::close(owner.reports);
        ::waitpid(owner.pid, nullptr, 0);
        ASSERT_GT(reply[0], 0) << "the server did not start";
        // The owner has been reaped by now, but its server may take a moment longer to end, hence
        // the polling.
        EXPECT_TRUE(eventually([&] { return processGone(reply[0]); }));
        EXPECT_TRUE(eventually([&] { return portRefuses(reply[1]); }));
    }
}

class MotoHarness : public MotoTest {};

TEST_F(MotoHarness, ResetForgetsWhatEarlierTestsMade) {
    cloud::aws::Client ec2("ec2", kDefaultRegion);
    auto vpc = ec2.call("CreateVpc", {{"CidrBlock", "10.77.0.0/16"}})["Vpc"]["VpcId"];
    auto described = [&] {
        return ec2.call(
            "DescribeVpcs",
            {{"Filters", base::Dict::array({{{"Name", "cidr"}, {"Values", {"10.77.0.0/16"}}}})}})["Vpcs"];
    };
    // Proves that the filter finds the VPC. Without this, the empty list after the reset would
    // show nothing.
    ASSERT_EQ(described().size(), 1U);
    EXPECT_EQ(described()[0]["VpcId"], vpc);
    moto().reset();
    EXPECT_TRUE(described().empty());
}

TEST(MotoEnvironment, PointsTheClientAtMotoAndPutsTheDevelopersSettingsBack) {
    ScopedEnv outer;
    outer.set("AWS_PROFILE", "prod")
        .set("AWS_ENDPOINT_URL_EC2", "https://ec2.example")
        .unset("AWS_ENDPOINT_URL");
    {
        ScopedEnv env;
        pointAwsAt(MotoServer::shared(), env);
        EXPECT_EQ(std::getenv("AWS_PROFILE"), nullptr);
        EXPECT_EQ(std::getenv("AWS_ENDPOINT_URL_EC2"), nullptr);
        EXPECT_EQ(std::string(std::getenv("AWS_ENDPOINT_URL")), MotoServer::shared().endpoint());
        EXPECT_EQ(std::string(std::getenv("AWS_ACCESS_KEY_ID")), "testing");
        EXPECT_EQ(std::string(std::getenv("AWS_CONFIG_FILE")), "/dev/null");
    }
    // The inner scope has ended here while the outer one still holds, so these are the outer
    // values and not the developer's own.
    EXPECT_EQ(std::string(std::getenv("AWS_PROFILE")), "prod");
    EXPECT_EQ(std::string(std::getenv("AWS_ENDPOINT_URL_EC2")), "https://ec2.example");
    // A variable that was unset must come back as unset, not as an empty string.
    EXPECT_EQ(std::getenv("AWS_ENDPOINT_URL"), nullptr);
}

}  // namespace
}  // namespace testsupport::moto
