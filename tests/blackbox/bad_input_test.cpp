// Bad input as a new user gives it, to the installed commands as processes on moto and the
// controller model: an account folder looked for in another working folder, a YAML path that
// names no file, a log file that cannot be opened, a YAML key given twice. Each ends the command
// with status 1 and lines that name the cause, and leaves the account folders as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/yaml.hpp"
#include "fakes/controller/controller_model.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "scenario/arm_discovery_run.hpp"
#include "scenario/discovery_run.hpp"
#include "scenario/peering_run.hpp"
#include "scenario/switch_run.hpp"
#include "support/env.hpp"
#include "support/filetree.hpp"
#include "support/installation.hpp"
#include "support/moto/moto_server.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/world/world.hpp"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

fakes::FakeController& controller() {
    static fakes::FakeController fake;
    return fake;
}

Lines lines(const std::string& text) { return scenario::splitLines(text); }

class BadInput : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        MotoTest::SetUp();
        world = testsupport::world::seed(base::yaml::loadText(scenario::kSwitchWorld));
        model = scenario::startSwitchController(controller(), env);
        scenario::writeSwitchAccountFolder(world, dir.file("out/" + scenario::kSwitchAccount));
    }
    void TearDown() override {
        model.reset();
        MotoTest::TearDown();
    }

    // The AWS migration file over the first VPC, its output folder as given, with a clean-up section.
    std::string awsYaml(const std::string& output) const {
        return scenario::switchYaml(world, output, controller().address(), {"first"}) +
               "cleanup:\n  report_only: false\n";
    }
    static testsupport::ProcessResult run(const std::string& command, const Lines& args, const std::string& cwd) {
        Lines argv{testsupport::Installation::shared().command(command)};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::runProcess(argv, cwd);
    }

    testsupport::TempDir dir;
    testsupport::world::World world;
    std::unique_ptr<fakes::ControllerModel> model;
    testsupport::ScopedEnv env;
};

// The YAML names a relative output folder and the command runs in another working folder: each
// command that reads the account folder stops before it reads or writes there, whatever it is
// asked to do, and says where it looked. kelvo.delete_peer_route may start a folder, and its
// revert finds nothing to put back in one a stopped run never reached: it only says where it looked.
TEST_F(BadInput, AnAccountFolderNotThereStopsEveryCommandThatReadsOne) {
    scenario::writeFile(dir.file("migration.yaml"), awsYaml("out"));
    const std::string elsewhere = dir.file("elsewhere");
    fs::create_directories(elsewhere);
    const std::string yaml = dir.file("migration.yaml");
    const std::string missing = "**Error** account folder out/" + scenario::kSwitchAccount + " not found in " +
                                elsewhere + ": a relative terraform_output is taken from the working folder";
    struct Case {
        std::string command;
        Lines args;
        Lines before = {};  // the lines right before the error line
    };
    const testsupport::FileTree accountFolder = testsupport::fileTree(dir.file("out"));
    const std::size_t requestsBefore = controller().requests().size();
    for (const Case& c : std::vector<Case>{
             {"kelvo.switch_traffic", {yaml, "--dry_run"}},
             {"kelvo.switch_traffic", {yaml, "--revert"}},
             // The download has nothing to fetch from: the folder is still not there.
             {"kelvo.switch_traffic", {yaml, "--s3download"}, {"  **Alert** failed to read S3 bucket name for download"}},
             {"kelvo.cleanup", {"--yaml_file", yaml}},
             {"kelvo.tfhelper", {yaml, "--pre_destroy"}},
             {"kelvo.tfhelper", {yaml, "--post_destroy", "--dry_run"}},
             {"kelvo.tfhelper", {yaml, "--restore"}},
         }) {
        SCOPED_TRACE(c.command + " " + c.args.back());
        fs::remove_all(elsewhere + "/out");
        const auto result = run(c.command, c.args, elsewhere);
        EXPECT_EQ(result.status, 1) << result.err;
        Lines expected = c.before;
        expected.push_back(missing);
        const Lines console = lines(result.err);
        ASSERT_GE(console.size(), expected.size()) << result.err;
        EXPECT_EQ(Lines(console.end() - static_cast<std::ptrdiff_t>(expected.size()), console.end()), expected);
        // Only the log folder was made there; the real account folder is untouched.
        for (const auto& entry : fs::directory_iterator(elsewhere + "/out"))
            EXPECT_EQ(entry.path().filename(), "log");
        EXPECT_EQ(testsupport::fileTree(dir.file("out")), accountFolder);
    }
    const auto requests = controller().requests();
    for (std::size_t i = requestsBefore; i < requests.size(); ++i) {
        const auto& request = requests[i];
        const std::string action = request.hasField("action") ? request.field("action") : "";
        EXPECT_TRUE(action.empty() || action == "login" || action.starts_with("get") || action.starts_with("list"))
            << action;
    }

    fs::remove_all(elsewhere + "/out");
    const auto revert = run("kelvo.delete_peer_route", {"--yaml_file", yaml, "--revert"}, elsewhere);
    EXPECT_EQ(revert.status, 0) << revert.err;
    const Lines console = lines(revert.err);
    ASSERT_GE(console.size(), 2u);
    EXPECT_EQ(Lines(console.end() - 2, console.end()),
              (Lines{"**Alert** peer-route-revert.json NOT found for account " + scenario::kSwitchAccount +
                         ", nothing to revert for this account.",
                     "  **Alert** " + missing.substr(std::string("**Error** ").size())}));
    EXPECT_EQ(testsupport::fileTree(dir.file("out")), accountFolder);

    // An output folder given whole: the line names it, nothing more is to be said.
    scenario::writeFile(yaml, awsYaml(dir.file("gone")));
    const auto absolute = run("kelvo.tfhelper", {yaml, "--pre_destroy"}, dir.path());
    EXPECT_EQ(absolute.status, 1);
    EXPECT_EQ(lines(absolute.err).back(),
              "**Error** account folder " + dir.file("gone/" + scenario::kSwitchAccount) + " not found");
}

// Every command that says "YAML File ... does not exist" says next why: the path is a directory,
// or no file of that name is there (a relative one in the working folder named).
TEST_F(BadInput, AYamlPathThatNamesNoFileIsExplained) {
    fs::create_directories(dir.file("folder.yaml"));
    struct Command {
        std::string name;
        Lines before, after;  // the words around the path
        bool namesThePath;    // "YAML File <path> does not exist"
        bool logged = false;  // its lines are log lines on the console, after the command line
    };
    const std::vector<Command> commands = {
        {"kelvo.discovery", {}, {}, false},
        {"kelvo.tfhelper", {}, {"--pre_destroy"}, false},
        {"kelvo.arm.discovery", {}, {}, false},
        {"kelvo.arm.mgmt_vnet_cidr", {}, {}, false},
        {"kelvo.stage", {}, {"--revert"}, false, true},
        {"kelvo.switch_traffic", {}, {}, true},
        {"kelvo.cleanup", {"--yaml_file"}, {}, true},
        {"kelvo.delete_peer_route", {"--yaml_file"}, {}, true},
        {"kelvo.arm.switch_traffic", {"--yaml_file"}, {}, true},
        {"kelvo.arm.prestage", {"--yaml_file"}, {}, true},
    };
    const std::pair<std::string, std::string> paths[] = {
        {dir.file("folder.yaml"), "  " + dir.file("folder.yaml") + " is a directory"},
        {"none.yaml", "  there is no file none.yaml in the working folder " + dir.path()},
        {dir.file("none.yaml"), "  there is no file " + dir.file("none.yaml")},
    };
    for (const Command& command : commands) {
        for (const auto& [path, why] : paths) {
            SCOPED_TRACE(command.name + " " + path);
            Lines args = command.before;
            args.push_back(path);
            args.insert(args.end(), command.after.begin(), command.after.end());
            const auto result = run(command.name, args, dir.path());
            EXPECT_EQ(result.status, 1);
            const Lines expected = {command.namesThePath ? "YAML File " + path + " does not exist"
                                                         : "YAML File does not exist",
                                    why};
            if (command.logged) {
                const Lines console = lines(result.err);
                ASSERT_GE(console.size(), 2u);
                EXPECT_EQ(Lines(console.end() - 2, console.end()), expected);
            } else {
                EXPECT_EQ(lines(result.out), expected);
            }
        }
    }
}

// A log file that cannot be opened is one line naming the file and the cause, status 1, in every
// command that writes one: below the output folder of the YAML, or in the working folder.
TEST_F(BadInput, ALogFileThatCannotBeOpenedIsOneLine) {
    const std::string out = dir.file("out");
    scenario::writeFile(out + "/log", "a file where the log folder goes\n");
    const std::string aws = dir.file("aws.yaml"), azure = dir.file("azure.yaml");
    scenario::writeFile(aws, awsYaml(out));
    scenario::writeFile(azure, scenario::fillMarks(scenario::readFile(scenario::kArmDiscoveryFixtures / "migration.yaml"),
                                                   {{"@out@", out}, {"@tenant@", "t"}, {"@client@", "c"}}));
    const std::string underOutput = "Cannot open the log file " + out + "/log/kelvo.log: " + out + "/log is not a folder";
    const std::string work = dir.file("work");
    fs::create_directories(work + "/kelvo.log");
    const std::string inWorkingFolder = "Cannot open the log file " + work + "/kelvo.log: Is a directory";
    const testsupport::FileTree before = testsupport::fileTree(out);
    struct Case {
        std::string command;
        Lines args;
        std::string line;
    };
    for (const Case& c : std::vector<Case>{
             {"kelvo.discovery", {aws}, underOutput},
             {"kelvo.switch_traffic", {aws}, underOutput},
             {"kelvo.cleanup", {"--yaml_file", aws}, underOutput},
             {"kelvo.delete_peer_route", {"--yaml_file", aws}, underOutput},
             {"kelvo.tfhelper", {aws, "--restore"}, underOutput},
             {"kelvo.arm.discovery", {azure}, underOutput},
             {"kelvo.arm.switch_traffic", {"--yaml_file", azure}, underOutput},
             {"kelvo.arm.prestage", {"--yaml_file", azure}, underOutput},
             {"kelvo.arm.mgmt_vnet_cidr", {azure}, underOutput},
             {"kelvo.delete_route", {"123456789012", "role", "us-east-1", "vpc-1", "10.0.0.0/8"}, inWorkingFolder},
             {"kelvo.add_vpce_route", {"us-east-1", "arn:aws:iam::123456789012:role/r", "vpce-1", "rtb-1"},
              inWorkingFolder},
             {"kelvo.arm.add_nrvs_cidr", {"--help"}, inWorkingFolder},
             {"kelvo.stage", {azure, "--revert"}, inWorkingFolder},
         }) {
        SCOPED_TRACE(c.command);
        const auto result = run(c.command, c.args, work);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.line + "\n");
        EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(testsupport::fileTree(out), before);
}

// Two sections of one name: the run stops before any log, naming the key and both lines.
TEST_F(BadInput, AKeyGivenTwiceStopsTheRunBeforeAnyLog) {
    const std::string yaml = dir.file("migration.yaml");
    scenario::writeFile(yaml, awsYaml(dir.file("out")) + "terraform:\n  terraform_output: " + dir.file("other") + "\n");
    const std::size_t second = lines(scenario::readFile(yaml)).size() - 1;
    const auto result = run("kelvo.discovery", {yaml}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, yaml + ":" + std::to_string(second) +
                              ":1: key 'terraform' is given twice in one mapping, on line 1 and on line " +
                              std::to_string(second) + "\n");
    EXPECT_FALSE(fs::exists(dir.file("out/log")));
    EXPECT_FALSE(fs::exists(dir.file("other")));
}

}  // namespace
