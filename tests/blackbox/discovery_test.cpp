// kelvo.discovery as an operator runs it: the installed command as a process against moto with a
// seeded world, judged by its exit status, its output, its log files and the files it writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "blackbox/run_record.hpp"
#include "scenario/discovery_run.hpp"
#include "support/env.hpp"
#include "support/hcl.hpp"
#include "support/installation.hpp"
#include "support/moto/holding_proxy.hpp"
#include "support/moto/moto_server.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/world/placeholders.hpp"
#include "support/world/world.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using blackbox::RunRecord;
namespace world = testsupport::world;
using scenario::fileTree;
using scenario::readFile;
using scenario::writeFile;
using testing::HasSubstr;
using testing::StartsWith;

const fs::path kExamples = KELVO_EXAMPLES_DIR;
const fs::path kScenarioFixtures = fs::path(KELVO_TEST_FIXTURES) / "discovery";
constexpr int kIdSeed = 2217;
const std::string kUsage =
    "usage: kelvo.discovery [-h] [--s3backup] [-v] [--discovery_only] [--tfvars_json] yaml_file_path\n";

class DiscoveryCommand : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        MotoTest::SetUp();
        // The installed data folder, not one the developer has under ~/.local/share.
        env_.set("XDG_DATA_HOME", dir_.file("xdg"));
        fs::create_directories(work());
    }

    // The installed command, run in an empty working folder.
    testsupport::ProcessResult discovery(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{testsupport::Installation::shared().command("kelvo.discovery")};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::runProcess(argv, work());
    }

    // Seeds the world into a reset cloud and writes its migration file as yaml().
    void seed(const fs::path& worldFile, const fs::path& migrationTemplate,
              std::map<std::string, std::string> vars = {}) {
        moto().reset();
        moto().seedIds(kIdSeed);
        vars["out"] = output();
        world_ = world::seedFile(worldFile);
        placeholders_.emplace(world_, vars);
        writeFile(yaml(), placeholders_->fill(readFile(migrationTemplate)));
    }

    // Time stamps dropped. Both seedings of a world get the same ids (moto seeded alike); they
    // read as placeholders so that a difference names the resource.
    RunRecord record(int status, const std::string& out, const std::string& err) const {
        RunRecord r{status, normalized(out), normalized(err), {}};
        for (const auto& [name, text] : fileTree(output())) r.files[name] = normalized(text);
        return r;
    }

    std::string normalized(const std::string& text) const {
        static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})");
        return std::regex_replace(placeholders_->normalized(text), stamp, "@time@");
    }

    std::string work() const { return dir_.file("work"); }
    std::string output() const { return dir_.file("out"); }
    std::string yaml() const { return dir_.file("kelvo.yaml"); }

    testsupport::TempDir dir_;
    testsupport::ScopedEnv env_;
    world::World world_;
    std::optional<world::Placeholders> placeholders_;
};

// A proxy in front of moto that holds back the first request that fires holds (an EC2 operation
// and one word of its form) until released, and then sends it on; every other request passes.
class HeldRequest {
public:
    HeldRequest(std::string target, std::string operation, std::string word)
        : target_(std::move(target)), operation_(std::move(operation)), word_(std::move(word)) {
        const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            if (holds(request)) {
                std::unique_lock lock(mutex_);
                changed_.notify_all();
                changed_.wait(lock, [this] { return released_; });
            }
            testsupport::moto::forwardRequest(target_, request, response);
        };
        server_.server().Get(".*", handler).Post(".*", handler).Put(".*", handler).Delete(".*", handler);
        server_.server().Options(".*", handler).Patch(".*", handler);
        server_.start();
    }
    ~HeldRequest() { release(); }
    HeldRequest(const HeldRequest&) = delete;
    HeldRequest& operator=(const HeldRequest&) = delete;

    std::string url() const { return server_.url(); }
    bool waitUntilHolding(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return held_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    bool holds(const httplib::Request& request) {
        if (testsupport::moto::ec2Operation(request) != operation_ || request.body.find(word_) == std::string::npos)
            return false;
        std::lock_guard lock(mutex_);
        return !std::exchange(held_, true);
    }

    std::string target_, operation_, word_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    testsupport::LoopbackServer server_;
};

TEST_F(DiscoveryCommand, EarlyStopsAsAProcess) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        testing::Matcher<std::string> out, err;
    };
    fs::create_directories(dir_.file("folder.yaml"));
    const std::vector<Case> cases{
        {"no arguments", {}, 2, "", StartsWith(kUsage)},
        {"help", {"-h"}, 0, StartsWith(kUsage + "\nGet VPC info from account(s)\n"), ""},
        {"folder as YAML path", {dir_.file("folder.yaml"), "-v"}, 1,
         "YAML File does not exist\n  " + dir_.file("folder.yaml") + " is a directory\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = discovery(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_THAT(run.out, c.out);
        EXPECT_THAT(run.err, c.err);
        EXPECT_TRUE(fileTree(work()).empty());
    }
}

// The scenario test's world and migration file, run in this process and then as the installed
// command on a new seeding of the same world: same status, console, logs and account folders.
TEST_F(DiscoveryCommand, ProcessRunMatchesTheInProcessScenario) {
    const std::vector<std::string> args{yaml(), "--s3backup"};
    seed(kScenarioFixtures / "world.yaml", kScenarioFixtures / "migration.yaml");
    const auto inProcess = scenario::runDiscovery(args);
    const RunRecord expected = record(inProcess.status, inProcess.out, inProcess.err);
    ASSERT_EQ(expected.status, 0) << expected.err;

    fs::remove_all(output());
    seed(kScenarioFixtures / "world.yaml", kScenarioFixtures / "migration.yaml");
    const auto run = discovery(args);
    const RunRecord actual = record(run.status, run.out, run.err);

    blackbox::expectSameRun(actual, expected);
}

// What scripts/demo runs: the demo network is discovered without an error line.
TEST_F(DiscoveryCommand, DiscoversTheDemoNetwork) {
    seed(kExamples / "demo" / "world.yaml", kExamples / "demo" / "kelvo.yaml",
         {{"controller", "127.0.0.1:9"}});
    const auto run = discovery({yaml()});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string account = output() + "/" + testsupport::moto::kDefaultAccountId;
    for (const auto& [name, text] : fileTree(account)) {
        if (name.ends_with(".tf")) {
            EXPECT_TRUE(testsupport::isValidHcl2(text)) << name;
        }
    }
    const auto record = base::Dict::parse(readFile(account + "/tmp/discovery.json"));
    for (const char* vpc : {"shop", "data"}) {
        EXPECT_TRUE(record["subnetResourceNames"].contains(world_.id("demo", "vpc", vpc))) << vpc;
    }
}

// A re-run stopped while it waits for an answer in the second VPC of the first account: Ctrl-C
// and SIGTERM end it with the line that names the account left and 130, a kill ends it at once;
// each account folder stays as the finished run left it, and the next run finishes it anew.
TEST_F(DiscoveryCommand, AStoppedReRunLeavesTheFoldersOfTheLastFinishedRun) {
    seed(kScenarioFixtures / "world.yaml", kScenarioFixtures / "migration.yaml");
    ASSERT_EQ(discovery({yaml()}).status, 0);
    // Every file the run wrote but the logs; what a killed run was building is not in place.
    const auto folders = [&] {
        auto files = fileTree(output());
        std::erase_if(files, [](const auto& file) {
            return file.first.starts_with("log/") || file.first.ends_with(".res") ||
                   file.first.find("/.discovery-run/") != std::string::npos;
        });
        return files;
    };
    const auto before = folders();
    std::string text = readFile(yaml());
    text.replace(text.find("spoke_gw_size: t3.small"), 23, "spoke_gw_size: t3.large");
    writeFile(yaml(), text);
    const std::string shopFile =
        output() + "/123456789012/aws-us-east-1-" + world_.id("main", "vpc", "shop") + ".tf";

    for (const auto& [sig, status] : std::vector<std::pair<int, int>>{{SIGINT, 130}, {SIGTERM, 130}, {SIGKILL, 137}}) {
        SCOPED_TRACE(strsignal(sig));
        HeldRequest held(moto().endpoint(), "DescribeRouteTables", world_.id("main", "vpc", "data"));
        testsupport::ScopedEnv throughProxy;
        throughProxy.set("AWS_ENDPOINT_URL", held.url());
        testsupport::Process process({testsupport::Installation::shared().command("kelvo.discovery"), yaml()}, work());
        ASSERT_TRUE(held.waitUntilHolding(std::chrono::seconds(60))) << process.err();
        process.signal(sig);
        held.release();
        EXPECT_EQ(process.wait(), status) << process.err();
        EXPECT_EQ(folders(), before);
        if (sig == SIGKILL) continue;
        const auto lines = scenario::logLines(output() + "/log/kelvo.log");
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], std::string("**Error** discovery stopped: interrupted by ") +
                                               (sig == SIGINT ? "SIGINT" : "SIGTERM"));
        EXPECT_EQ(lines.back(), "**Error** account 123456789012 left unfinished: its folder is still as the last "
                                "run that finished it left it");
        EXPECT_THAT(process.err(), HasSubstr("left unfinished"));
        EXPECT_FALSE(fs::exists(output() + "/123456789012/.discovery-run"));
    }
    ASSERT_EQ(discovery({yaml()}).status, 0);
    EXPECT_THAT(readFile(shopFile), HasSubstr("\"t3.large\""));
    EXPECT_FALSE(fs::exists(output() + "/123456789012/.discovery-run"));
}

}  // namespace
