// The moto test cloud: one moto_server per test executable on a free loopback port, reset
// between tests, with the environment that points our AWS client at it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/env.hpp"

namespace testsupport::moto {

// The account moto gives the default test credentials.
inline constexpr const char* kDefaultAccountId = "123456789012";
inline constexpr const char* kDefaultRegion = "us-east-1";

class MotoServer {
public:
    // Starts `python3 -m moto.server` (first python3 on PATH) in a process group of its own
    // and waits until it answers; std::runtime_error with the server's output when it cannot.
    MotoServer();
    // Stops it (see stop()).
    ~MotoServer();
    MotoServer(const MotoServer&) = delete;
    MotoServer& operator=(const MotoServer&) = delete;

    // The one server of this process, started on first use and stopped at exit.
    static MotoServer& shared();

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string endpoint() const;  // "http://127.0.0.1:<port>"

    // Forgets every resource in every account and region.
    void reset();
    // Makes the ids moto hands out from now on a function of seed and of the calls made, so
    // two seedings of one world get the same ids.
    void seedIds(int seed);
    // Terminates the whole process group and reaps the server; idempotent. A copy of this
    // object in a forked child never stops its parent's server.
    void stop();

private:
    void waitUntilAnswering(const std::string& logPath);
    // A POST to moto's control API; std::runtime_error naming what failed.
    void control(const std::string& path, const char* what);
    std::string logTail() const;

    pid_t pid_ = -1;
    pid_t owner_ = -1;
    int port_ = 0;
    std::string logPath_;
};

// Points the AWS client at a moto server with throw-away credentials, and keeps whatever the
// developer's machine has configured (profiles, shared files, other endpoints) out of the way.
void pointAwsAt(const MotoServer& server, ScopedEnv& env);

// Fixture for tests against moto: the shared server, reset before each test, and the AWS
// environment pointing at it while the test runs.
class MotoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    MotoServer& moto() { return MotoServer::shared(); }

private:
    std::unique_ptr<ScopedEnv> env_;
};

}  // namespace testsupport::moto
