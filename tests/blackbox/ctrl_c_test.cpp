// Ctrl-C while AWS does not answer: the installed AWS commands as processes against a loopback
// peer that takes every connection and never answers. Each ends at once with 130; discovery,
// which notes the signal, says so in its log, and none sends another request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "fakes/controller/fake_controller.hpp"
#include "scenario/discovery_run.hpp"
#include "scenario/peering_run.hpp"
#include "support/env.hpp"
#include "support/installation.hpp"
#include "support/loopback_server.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "test_paths.hpp"

namespace {

using testing::HasSubstr;

fakes::FakeController& controller() {
    static fakes::FakeController fake;
    return fake;
}

// The demo's migration file with a clean-up section, its cloud ids made up: the first request
// of every command hangs, so nothing of the world is read.
std::string migrationFile(const std::string& output) {
    std::string text = scenario::readFile(std::string(KELVO_EXAMPLES_DIR) + "/demo/kelvo.yaml");
    for (const auto& [placeholder, value] :
         std::vector<std::pair<std::string, std::string>>{{"@out@", output},
                                                          {"@controller@", controller().address()},
                                                          {"@transitGateway.hub@", "tgw-0123456789abcdef0"},
                                                          {"@vpc.shop@", "vpc-0aaaaaaaaaaaaaaa1"},
                                                          {"@vpc.data@", "vpc-0aaaaaaaaaaaaaaa2"}})
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder))
            text.replace(at, placeholder.size(), value);
    return text + "\ncleanup:\n  resources: [NAT]\n";
}

TEST(CtrlC, EndsEachAwsCommandAtOnceWhileAwsDoesNotAnswer) {
    testsupport::SilentPeer aws;
    testsupport::TempDir dir;
    controller().reset();
    scenario::scriptLogin(controller());
    testsupport::ScopedEnv env;
    env.unsetPrefixed("AWS_")
        .set("AWS_ENDPOINT_URL", aws.url())
        .set("AWS_ACCESS_KEY_ID", "testing")
        .set("AWS_SECRET_ACCESS_KEY", "testing")
        .set("AWS_DEFAULT_REGION", "us-east-1")
        .set("AWS_EC2_METADATA_DISABLED", "true")
        .set("AWS_CONFIG_FILE", "/dev/null")
        .set("AWS_SHARED_CREDENTIALS_FILE", "/dev/null")
        .set("NORVALIS_CA_BUNDLE", controller().caBundle())
        .set("norvalis_controller_user", "admin")
        .set("norvalis_controller_password", "secret-pw");
    const std::string yaml = dir.file("kelvo.yaml");
    scenario::writeFile(yaml, migrationFile(dir.file("out")));

    struct Case {
        std::string command;
        std::vector<std::string> args;
        std::string logLine;  // the last line of kelvo.log, when the command notes the signal
    };
    for (const Case& c : std::vector<Case>{
             {"kelvo.discovery", {yaml}, "**Error** discovery stopped: interrupted by SIGINT"},
             {"kelvo.switch_traffic", {yaml, "--dry_run"}, ""},
             {"kelvo.cleanup", {"--yaml_file", yaml, "--dry_run"}, ""},
         }) {
        SCOPED_TRACE(c.command);
        const int before = aws.connections();
        std::vector<std::string> argv{testsupport::Installation::shared().command(c.command)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testsupport::Process process(argv, dir.path());
        ASSERT_TRUE(aws.waitForConnections(before + 1, std::chrono::seconds(60))) << process.err();
        const auto sent = std::chrono::steady_clock::now();
        process.signal(SIGINT);
        EXPECT_EQ(process.wait(std::chrono::seconds(30)), 130) << process.err();
        // At once: a second for the request in flight, the rest room for a loaded machine.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count(), 5.0);
        EXPECT_EQ(aws.connections(), before + 1);
        if (!c.logLine.empty()) {
            const auto lines = scenario::logLines(dir.file("out/log/kelvo.log"));
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), c.logLine);
            EXPECT_THAT(process.err(), HasSubstr(c.logLine));
        }
    }
}

}  // namespace
