// The installed kelvo.arm.discovery as a process on the fake Azure: the same status, console,
// logs and account folders as the run in this process; its usage and early stops.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "blackbox/run_record.hpp"
#include "cloud/azure/credentials.hpp"
#include "scenario/arm_discovery_run.hpp"
#include "support/azure_fixture.hpp"
#include "support/filetree.hpp"
#include "support/installation.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using blackbox::RunRecord;

const std::string kUsage = "usage: kelvo.arm.discovery [-h] [-v] yaml_file_path\n";

class ArmDiscoveryCommand : public testsupport::FakeAzureTest {
protected:
    void SetUp() override {
        // The installed data folder, not one the developer has under ~/.local/share.
        env_.set("XDG_DATA_HOME", dir_.file("xdg"));
        fs::create_directories(work());
        seed();
    }
    void TearDown() override { cloud::azure::resetTokenCacheForTest(); }

    void seed() {
        seedWorld(scenario::readFile(scenario::kArmDiscoveryFixtures / "world.yaml"));
        env_.set(scenario::kArmDiscoverySecretEnv, world_.app("migrator").secret);
        scenario::writeFile(yaml(), scenario::armDiscoveryMigration(output(), world_.app("migrator")));
    }

    // The installed command, run in an empty working folder.
    testsupport::ProcessResult discovery(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{testsupport::Installation::shared().command("kelvo.arm.discovery")};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::runProcess(argv, work());
    }

    // Time stamps dropped.
    RunRecord record(int status, const std::string& out, const std::string& err) const {
        RunRecord r{status, normalized(out), normalized(err), {}};
        for (const auto& [name, text] : testsupport::fileTree(output())) r.files[name] = normalized(text);
        return r;
    }
    // Each seeding gives the app a client id of its own.
    std::string normalized(std::string text) const {
        static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})");
        const std::string client = world_.app("migrator").clientId;
        for (auto at = text.find(client); at != std::string::npos; at = text.find(client, at))
            text.replace(at, client.size(), "@client@");
        return std::regex_replace(text, stamp, "@time@");
    }

    std::string work() const { return dir_.file("work"); }
    std::string output() const { return dir_.file("out"); }
    std::string yaml() const { return dir_.file("kelvo-azure.yaml"); }

    testsupport::TempDir dir_;
};

TEST_F(ArmDiscoveryCommand, ProcessRunMatchesTheInProcessRun) {
    const std::vector<std::string> args{yaml(), "-v"};
    const auto inProcess = scenario::runArmDiscovery(args);
    std::string console;
    for (const auto& line : inProcess.console) console += line + "\n";
    const RunRecord expected = record(inProcess.status, inProcess.out, console);
    ASSERT_EQ(expected.status, 0) << expected.err;

    fs::remove_all(output());
    seed();
    const auto run = discovery(args);
    const RunRecord actual = record(run.status, run.out, run.err);

    blackbox::expectSameRun(actual, expected);
    EXPECT_TRUE(testsupport::fileTree(work()).empty());
}

TEST_F(ArmDiscoveryCommand, UsageAndEarlyStopsAsAProcess) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::string out;  // the start of standard output
        std::string err;  // the start of standard error (usage errors), else one of its lines
        std::string secret = "";  // the secret the environment holds; empty: the app's
        bool logs = false;        // whether the log folder is made
    };
    fs::create_directories(dir_.file("folder.yaml"));
    const std::string prod = sub("prod");
    for (const Case& c : std::vector<Case>{
             {"no arguments", {}, 2, "", kUsage},
             {"an unknown option", {yaml(), "--s3backup"}, 2, "", kUsage},
             {"help", {"-h"}, 0, kUsage + "\nGet VNet info from subscription(s)\n", ""},
             {"a folder as YAML path", {dir_.file("folder.yaml")}, 1, "YAML File does not exist\n", ""},
             {"a refused secret", {yaml()}, 1, "", "**Error** Failed to get Azure account credential for " + prod,
              "not-the-secret", true},
         }) {
        SCOPED_TRACE(c.name);
        fs::remove_all(output());
        env_.set(scenario::kArmDiscoverySecretEnv, c.secret.empty() ? world_.app("migrator").secret : c.secret);
        const auto run = discovery(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_TRUE(run.out.starts_with(c.out)) << run.out;
        if (c.status == 2) {
            EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
        } else if (!c.err.empty()) {
            EXPECT_NE(run.err.find(c.err + "\n"), std::string::npos) << run.err;
        }
        EXPECT_EQ(fs::exists(output() + "/log"), c.logs);
        EXPECT_FALSE(fs::exists(output() + "/" + prod));
    }
}

}  // namespace
