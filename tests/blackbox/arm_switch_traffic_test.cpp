// The installed kelvo.arm.switch_traffic as a process: how its start-up ends when the YAML,
// the login or a subscription's credential is missing, and its usage.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "scenario/discovery_run.hpp"
#include "scenario/peering_run.hpp"
#include "support/env.hpp"
#include "support/installation.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace {

using base::Dict;

// Runs the command as a child process against a fake controller and judges it by exit status,
// standard output and standard error. The controller is a function-local static, built on first
// use and shared by the tests here, so its state outlasts a single test and has to be reset before
// new replies are scripted. The fixture prepares the environment and a YAML file that points at
// this controller; a test then adjusts folders and replies, starts the command and compares the
// result.
fakes::FakeController& controller() {
    static fakes::FakeController fake;
    return fake;
}

class ArmSwitchTrafficStartUp : public testing::Test {
protected:
    void SetUp() override {
        controller().reset();
        // The YAML's secret_env names KELVO_TEST_NO_SUCH_SECRET, so that variable must stay unset:
        // a value inherited from the shell running the tests could change how the credential case
        // ends.
        env_.set("NORVALIS_CA_BUNDLE", controller().caBundle())
            .set("norvalis_controller_user", "admin")
            .set("norvalis_controller_password", "secret-pw")
            .unset("KELVO_TEST_NO_SUCH_SECRET");
        // The output folder and the subscription id together give the account folder, out/sub-1,
        // which the test creates or removes by that literal path. Change either one here and the
        // paths and expected messages in the case table must follow.
        const Dict doc = {
            {"label", "AZURE"},
            {"norvalis", {{"controller_ip", controller().address()}}},
            {"terraform", {{"terraform_output", dir_.file("out")}}},
            {"applications",
             Dict::array({{{"apps", "norvalis"},
                           {"dir_id", "tenant-1"},
                           {"app_id", "app-1"},
                           {"secret_env", "KELVO_TEST_NO_SUCH_SECRET"}}})},
            {"account_info", Dict::array({{{"subscription_id", "sub-1"}, {"vnets", Dict::array()}}})}};
        scenario::writeFile(yaml(), doc.dump());
    }

    std::string yaml() const { return dir_.file("switch.yaml"); }

    // The installed command's path goes first as argv[0], followed by the case's arguments. No
    // working folder is passed, so the cases use absolute or fixture-built paths.
    static testsupport::ProcessResult run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{testsupport::Installation::shared().command("kelvo.arm.switch_traffic")};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::runProcess(argv);
    }

    testsupport::TempDir dir_;
    testsupport::ScopedEnv env_;
};

TEST_F(ArmSwitchTrafficStartUp, EachEarlyStopHasItsStatusAndItsLine) {
    std::filesystem::create_directories(dir_.file("folder.yaml"));
    struct Case {
        std::string name;
        std::vector<std::string> args;
        bool loginAccepted;
        int status;
        // Compared only when the status is not 2; an empty string then demands that nothing at all
        // was printed.
        std::string out;  // standard output, whole
        std::string err;  // a line of standard error; empty: not looked at
        bool accountFolder = true;  // the subscription's folder, as discovery leaves it
    };
    // Expected for both a missing option and an empty value. The comparison is exact, so the two
    // spaces after "S3" matter.
    const std::string missing =
        "Missing input yaml! Please use --s3_yaml_download to download from S3  or --yaml_file to specify the local "
        "filename\n";
    for (const Case& c : std::vector<Case>{
             {"no YAML option", {}, true, 1, missing, ""},
             {"an empty --yaml_file", {"--yaml_file", ""}, true, 1, missing, ""},
             {"a folder as --yaml_file", {"--yaml_file", dir_.file("folder.yaml")}, true, 1,
              "YAML File " + dir_.file("folder.yaml") + " does not exist\n  " + dir_.file("folder.yaml") +
                  " is a directory\n",
              ""},
             {"a download that cannot start, the local file not tried",
              {"--s3_yaml_download", "a,b", "--yaml_file", yaml()}, true, 1,
              "Failed to download YAML File from S3 using the yaml info: a,b\n", ""},
             {"an unknown option", {"--yaml_file", yaml(), "--bogus"}, true, 2, "",
              "kelvo.arm.switch_traffic: error: unrecognized arguments: --bogus"},
             {"a value option without its value", {"--yaml_file"}, true, 2, "", ""},
             {"a refused login", {"--yaml_file", yaml()}, false, 1, "", ""},
             {"a subscription without a usable credential", {"--yaml_file", yaml()}, true, 1, "",
              "**Error** Failed to get Azure account credential for sub-1"},
             // Before its credential is formed, which asks for a token.
             {"a subscription without its account folder", {"--yaml_file", yaml()}, true, 1, "",
              "**Error** account folder " + dir_.file("out") + "/sub-1 not found", false},
         }) {
        SCOPED_TRACE(c.name);
        // The cases share one temporary folder, so a folder made for the previous case would
        // otherwise still be there for the last one, which needs it absent.
        std::filesystem::remove_all(dir_.file("out/sub-1"));
        if (c.accountFolder) std::filesystem::create_directories(dir_.file("out/sub-1"));
        // SetUp runs once for the whole table, not once per case, so replies scripted for one case
        // are cleared here before the next.
        controller().reset();
        if (c.loginAccepted) {
            scenario::scriptLogin(controller());
        } else {
            // Both the v2 token request and the v1 login are answered with return false, so
            // neither way of logging in succeeds.
            controller().script("v2", "get_api_token", {fakes::ControllerReply::json({{"return", false}})});
            controller().script("v1", "login",
                                {fakes::ControllerReply::json({{"return", false}, {"reason", "wrong password"}})});
        }
        const auto result = run(c.args);
        EXPECT_EQ(result.status, c.status) << result.err;
        if (c.status == 2) {
            EXPECT_TRUE(result.err.starts_with("usage: kelvo.arm.switch_traffic")) << result.err;
        } else {
            EXPECT_EQ(result.out, c.out);
        }
        if (!c.err.empty()) {
            // The added newline ties the match to the end of a line: "for sub-1" would not match
            // "for sub-10". The start is not tied, so other text may precede it on the line.
            EXPECT_NE(result.err.find(c.err + "\n"), std::string::npos) << result.err;
        }
    }
}

TEST_F(ArmSwitchTrafficStartUp, TheHelpNamesEveryOption) {
    const auto result = run({"-h"});
    EXPECT_EQ(result.status, 0);
    // Each text must appear unbroken in standard output, so a description wrapped in the middle of
    // a phrase fails; the order of the options is not checked.
    for (const std::string text :
         {"Switch subnet traffic to use new route tables", "--ctrl_user CTRL_USER", "Norvalis Controller username",
          "--s3_yaml_download S3_YAML_DOWNLOAD",
          "a list of comma separated strings in the form: <s3_account>,<s3_role>,<s3_bucket>,<spoke_account>",
          "At the end of switch_traffic, upload the generated account folder into S3",
          "At the beginning of switch_traffic, download the archived account folder from S3",
          "--yaml_file YAML_FILE", "specify input <yaml_file>", "revert route table migration",
          "Dry run traffic_switch logic and show what will be done", "Set logging to DEBUG"})
        EXPECT_NE(result.out.find(text), std::string::npos) << text;
}

}  // namespace
