// Account folders, the data folder, the switch-traffic marker and the controller credentials
// of the common library.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/res/Globals.hpp"
#include "support/env.hpp"
#include "support/logcapture.hpp"
#include "support/tempdir.hpp"
#include "switch_traffic_rule_cases.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using base::Dict;
using kelvo::Common;
using Lines = std::vector<std::pair<int, std::string>>;

// Two accounts with different VPCs, so a result of vpc-first shows that the first account of the
// list was used, whatever account a run is working on.
Dict withTmpFolderId(const Dict& id) {
    return {
        {"terraform", {{"tmp_folder_id", id}, {"enable_s3_backend", false}}},
        {"account_info",
         Dict::array({{{"account_id", "111"},
                       {"regions", Dict::array({{{"vpcs", Dict::array({{{"vpc_id", "vpc-first"}}})}}})}},
                      {{"account_id", "222"},
                       {"regions", Dict::array({{{"vpcs", Dict::array({{{"vpc_id", "vpc-other"}}})}}})}}})}};
}

TEST(CommonFolders, TemporaryFolderIdFromTheYamlOption) {
    struct Case {
        Dict id;
        std::string file;
        std::optional<std::string> result;
    };
    // YAML_ID takes the file name without its folder and turns each dot into a dash:
    // "/cfg/prod.yaml" becomes "prod.yaml", then "prod-yaml". The option is matched exactly, so
    // lower-case "vpc_id" gives no id, and neither does null.
    const std::vector<Case> cases{
        {"VPC_ID", "/cfg/prod.yaml", "vpc-first"},
        {"YAML_ID", "/cfg/prod.yaml", "prod-yaml"},
        {"YAML_ID", "/tmp/discovery.yaml", "discovery-yaml"},
        {"YAML_ID", "a.b.c.d", "a-b-c-d"},
        {"YAML_ID", "/cfg/plain", "plain"},
        {"vpc_id", "/cfg/prod.yaml", std::nullopt},
        {"", "/cfg/prod.yaml", std::nullopt},
        {nullptr, "/cfg/prod.yaml", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Common::getTmpFolderId(withTmpFolderId(c.id), c.file), c.result) << c.id;

    // With no VPC in the first region the look-up fails; it does not move on to vpc-other in the
    // second account. The kind of error is left open.
    Dict noVpcs = withTmpFolderId("VPC_ID");
    noVpcs["account_info"][0]["regions"][0]["vpcs"] = Dict::array();
    EXPECT_ANY_THROW(Common::getTmpFolderId(noVpcs, "x.yaml"));
    // An absent option is an error, while a null one just means no id.
    EXPECT_THROW(Common::getTmpFolderId({{"terraform", Dict::object()}}, "x.yaml"), base::KeyError);
}

TEST(CommonFolders, EveryAccountOfARunSharesTheFirstVpcId) {
    const Dict data = withTmpFolderId("VPC_ID");
    // The target is account 222's folder, yet the subfolder is named after the first VPC of
    // account 111.
    Common::setupTargetFolder(data, "/cfg/prod.yaml", "/out/222");
    EXPECT_EQ(kelvo::res::Globals::getTmpPath(), "/out/222/tmp/vpc-first");
    // An option value that yields no id leaves the plain tmp folder, without a subfolder.
    Common::setupTargetFolder(withTmpFolderId("other"), "/cfg/prod.yaml", "/out/111");
    EXPECT_EQ(kelvo::res::Globals::getTmpPath(), "/out/111/tmp");
    // A failing look-up leaves the folders as they were.
    EXPECT_THROW(Common::setupTargetFolder(Dict::object(), "/cfg/prod.yaml", "/out/333"), base::KeyError);
    // Still the path of the call before: the id is worked out before any path is stored.
    EXPECT_EQ(kelvo::res::Globals::getAccountPath(), "/out/111");
    // The paths are static and would otherwise carry over into later tests of the same program.
    kelvo::res::Globals::resetForTest();
}

// Either reason is enough: a matching account entry with onboard_account true, or the S3 backend,
// which holds even for an account that is not listed.
TEST(CommonFolders, MainTfWhenOnboardedOrOnTheS3Backend) {
    auto data = [](const Dict& s3, const Dict& accounts) {
        return Dict{{"terraform", {{"enable_s3_backend", s3}}}, {"account_info", accounts}};
    };
    // Account 111 appears twice, first with false, so a search that stopped at its first entry
    // would give the wrong answer. Account 222 has no flag, which counts as false.
    const Dict twoEntries = Dict::array({{{"account_id", "111"}, {"onboard_account", false}},
                                         {{"account_id", "111"}, {"onboard_account", true}},
                                         {{"account_id", "222"}}});
    EXPECT_TRUE(Common::isMainTfRequired(data(false, twoEntries), "111"));
    EXPECT_FALSE(Common::isMainTfRequired(data(false, twoEntries), "222"));
    EXPECT_FALSE(Common::isMainTfRequired(data(false, twoEntries), "333"));
    EXPECT_TRUE(Common::isMainTfRequired(data(true, twoEntries), "333"));
    // The flag must be the boolean true; the text "true" does not switch the S3 backend on.
    EXPECT_FALSE(Common::isMainTfRequired(data("true", twoEntries), "222"));
    EXPECT_FALSE(Common::isMainTfRequired(data(false, twoEntries), 111));  // ids compare by type too

    // Every entry is visited: one without an id fails even after a match.
    const Dict broken =
        Dict::array({{{"account_id", "111"}, {"onboard_account", true}}, {{"regions", Dict::array()}}});
    EXPECT_THROW(Common::isMainTfRequired(data(false, broken), "111"), base::KeyError);
}

// The function is handed to a shared helper that holds the expectations for this rule.
TEST(CommonFolders, SwitchTrafficMarkerRule) { testsupport::expectSwitchTrafficRule(Common::isBeforeSwitchTraffic); }

// Switched only when the flag reads true itself: anything else may still route the old way.
TEST(CommonFolders, SwitchedOnlyWhenTheMarkerSaysTrue) {
    struct Case {
        std::string text;
        bool after;
    };
    testsupport::TempDir dir;
    // Spacing and a trailing comment do not matter, but the value must be the bare word true:
    // "truely", a quoted "true" and "True" all fail. With false followed by true the file counts
    // as not switched, and a commented-out assignment does not count.
    for (const Case& c : std::vector<Case>{
             {"module \"x\" {\n  switch_traffic          = true\n}\n", true},
             {"switch_traffic=true", true},
             {"  switch_traffic = true   # since the switch\n", true},
             {"  switch_traffic = false\n", false},
             {"  switch_traffic = truely\n", false},
             {"  switch_traffic = \"true\"\n", false},
             {"  switch_traffic = True\n", false},
             {"  switch_traffic = false\n  switch_traffic = true\n", false},
             {"# switch_traffic = true\n", false},
         }) {
        SCOPED_TRACE(c.text);
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the check reads it; trunc removes the text of the case before.
        std::ofstream(dir.file("vpc.tf"), std::ios::trunc) << c.text;
        testsupport::LogCapture capture("kelvo");
        EXPECT_EQ(Common::isAfterSwitchTraffic(dir.file("vpc.tf")), c.after);
        // Holds for the commented-out case too: a missing marker is no error line here, unlike in
        // isBeforeSwitchTraffic.
        EXPECT_EQ(capture.lines(), Lines{});
    }
}

TEST(CommonFolders, MissingMarkerIsAnErrorLineAndUnreadableFileAnError) {
    testsupport::TempDir dir;
    // The second text has the marker in a comment alone, which is treated as missing.
    for (const std::string text : {"", "resource \"x\" {}\n# switch_traffic = false\n"}) {
        std::ofstream(dir.file("vpc.tf"), std::ios::trunc) << text;
        testsupport::LogCapture capture("kelvo");
        EXPECT_FALSE(Common::isBeforeSwitchTraffic(dir.file("vpc.tf")));
        EXPECT_EQ(capture.lines(),
                  (Lines{{base::log::ERROR,
                          "  **Error** switch_traffic attribute is missing in " + dir.file("vpc.tf")}}));
    }
    // A fresh capture, since the error lines expected in the loop must not count here.
    testsupport::LogCapture capture("kelvo");
    EXPECT_THROW(Common::isBeforeSwitchTraffic(dir.file("absent.tf")), fs::filesystem_error);
    // A directory exists but cannot be read as a file, so a check for existence alone would let it
    // through.
    EXPECT_THROW(Common::isBeforeSwitchTraffic(dir.path()), fs::filesystem_error);
    EXPECT_EQ(capture.lines(), Lines{});
}

TEST(CommonFolders, DataFolderIsTheFirstThatExists) {
    testsupport::TempDir dir;
    const fs::path user = dir.file("user"), prefix = dir.file("prefix"), beside = dir.file("beside");
    // Each base is a root to which the same fixed subfolder is added; the base itself is not the
    // data folder.
    EXPECT_EQ(kelvo::_data_path_from_base("/opt/k"), fs::path("/opt/k/migration/kelvo"));
    try {
        // None of the three exists yet. The message stays general, and the places tried follow in
        // a note, in the order they were tried.
        Common::get_data_path({user, prefix, beside});
        ADD_FAILURE() << "no error";
    } catch (const kelvo::FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "Kelvo data directory could not be found.");
        EXPECT_EQ(base::notesOf(e), std::vector<std::string>{"  places tried: " + (user / "migration/kelvo").string() +
                                                             ", " + (prefix / "migration/kelvo").string() + ", " +
                                                             (beside / "migration/kelvo").string()});
    }
    // The last choice is created first and found; once the others exist too, the first in the list
    // wins. So position in the list decides, not which folder was there earlier.
    fs::create_directories(beside / "migration/kelvo");
    EXPECT_EQ(Common::get_data_path({user, prefix, beside}), beside / "migration/kelvo");
    fs::create_directories(prefix / "migration/kelvo");
    fs::create_directories(user / "migration/kelvo");
    EXPECT_EQ(Common::get_data_path({user, prefix, beside}), user / "migration/kelvo");
}

// The build tree is laid out like an installation: its base beside the test program leads to
// the repository's data folder.
TEST(CommonFolders, BuildTreeBaseHoldsTheRepositoryDataFolder) {
    const auto& paths = kelvo::BASE_PATHS();
    // Fatal on a mismatch, because back() below must not be called on an empty list.
    ASSERT_EQ(paths.size(), 3u);
    // Compares the directories themselves, so two spellings of one path still match.
    EXPECT_TRUE(fs::equivalent(kelvo::_data_path_from_base(paths.back()),
                               fs::path(KELVO_SOURCE_DATA_DIR) / "migration" / "kelvo"));
    // The same address means that the second call returned the stored list and did not build a new
    // one.
    EXPECT_EQ(&kelvo::BASE_PATHS(), &paths) << "worked out once";
}

class ControllerCredentials : public ::testing::Test {
protected:
    void SetUp() override {
        // The stub answers at once instead of waiting for a terminal, and records each prompt so a
        // test can tell whether one was shown.
        Common::setPasswordPromptForTest([this](const std::string& prompt) {
            prompts.push_back(prompt);
            return std::string("typed-pw");
        });
        // Variables set on the machine running the tests would otherwise decide the outcome.
        env.unset("norvalis_controller_user").unset("norvalis_controller_password");
    }
    // The stub holds a pointer to this fixture, so the reset has to come while the fixture still
    // exists.
    void TearDown() override { Common::resetForTest(); }

    testsupport::ScopedEnv env;
    std::vector<std::string> prompts;
};

TEST_F(ControllerCredentials, OptionPromptsElseTheEnvironmentDecides) {
    using Pair = std::pair<std::string, std::string>;
    struct Case {
        std::string name;
        Dict args;
        std::optional<std::string> user, password;
        Pair result;
        bool prompted;
    };
    // Once a user is given as an option, both environment values are ignored and the password is
    // prompted for: env-user and env-pw give way to admin and typed-pw. A null option counts as
    // not given.
    const std::vector<Case> cases{
        {"option beats the environment",
         {{"ctrl_user", "admin"}},
         "env-user",
         "env-pw",
         {"admin", "typed-pw"},
         true},
        {"option without environment",
         {{"ctrl_user", "admin"}},
         std::nullopt,
         std::nullopt,
         {"admin", "typed-pw"},
         true},
        {"environment", {{"ctrl_user", nullptr}}, "env-user", "env-pw", {"env-user", "env-pw"}, false},
        {"empty option", {{"ctrl_user", ""}}, "env-user", "env-pw", {"env-user", "env-pw"}, false},
        {"empty environment values", Dict::object(), "", "", {"", ""}, false},
    };
    for (const auto& c : cases) {
        // All cases run in one fixture, so an earlier prompt would otherwise be counted again.
        prompts.clear();
        // Each case sets or unsets both variables, so no value is left over from the case before.
        c.user ? env.set("norvalis_controller_user", *c.user) : env.unset("norvalis_controller_user");
        c.password ? env.set("norvalis_controller_password", *c.password)
                   : env.unset("norvalis_controller_password");
        testsupport::LogCapture capture("kelvo");
        EXPECT_EQ(Common::getCtrlCredential(c.args), c.result) << c.name;
        EXPECT_EQ(prompts, c.prompted ? std::vector<std::string>{"Norvalis Controller Password:"}
                                      : std::vector<std::string>{})
            << c.name;
        EXPECT_EQ(capture.lines(), Lines{}) << c.name;
    }
}

TEST_F(ControllerCredentials, MissingCredentialsEndTheCommandWithoutThePassword) {
    // One half is missing in each round. Either gap ends the command with the same line, which
    // holds no part of the password that was set.
    for (const bool userSet : {true, false}) {
        userSet ? env.set("norvalis_controller_user", "env-user").unset("norvalis_controller_password")
                : env.unset("norvalis_controller_user").set("norvalis_controller_password", "env-pw");
        testsupport::LogCapture capture("kelvo");
        try {
            Common::getCtrlCredential(Dict::object());
            ADD_FAILURE() << "returned";
        } catch (const base::Exit& e) {
            EXPECT_EQ(e.status, 1);
        }
        EXPECT_EQ(capture.lines(),
                  (Lines{{base::log::ERROR, "Missing Norvalis controller username: --ctrl_user <user>"}}));
    }
}

TEST_F(ControllerCredentials, PromptFailureReachesTheCaller) {
    // The return type has to be written out: a body that just throws would be deduced as void and
    // would not fit the prompt's type. This stub replaces the one from SetUp.
    Common::setPasswordPromptForTest([](const std::string&) -> std::string {
        throw std::runtime_error("end of input at the password prompt");
    });
    EXPECT_THROW(Common::getCtrlCredential({{"ctrl_user", "admin"}}), std::runtime_error);
}

// What the terminal shows until `until` appears, the output ends or five seconds pass.
std::string readTerminal(int master, const std::string& until = "") {
    std::string seen;
    char buf[512];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        // The five seconds run anew for each wait, so steady output can keep the loop going for
        // longer.
        if (poll(&p, 1, 5000) <= 0) return seen;
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) return seen;  // EIO once the child has closed the terminal
        seen.append(buf, static_cast<std::size_t>(n));
        // Searches all the text so far, since the prompt may arrive split over two reads.
        if (!until.empty() && seen.find(until) != std::string::npos) return seen;
    }
}

// Runs only in the child of the test below, on its pseudo-terminal.
TEST(ControllerPasswordPrompt, DISABLED_ChildReadsFromItsTerminal) {
    const std::string password = Common::readPasswordFromTerminal("Norvalis Controller Password:");
    // The exit status is the child's whole answer to the parent: 0 for the right password, 3 for
    // another. _Exit leaves at once, before the test framework reports.
    std::_Exit(password == "s3cret-typed" ? 0 : 3);
}

TEST(ControllerPasswordPrompt, TypedPasswordIsNotEchoed) {
    // The test program starts itself again, so the child needs no helper binary of its own.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    int master = -1;
    // The child gets the new terminal as its standard input, output and error; the parent keeps
    // the master end, where it reads what a user would see and writes what a user would type.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A sharded run's share would leave the child's one test out.
        unsetenv("GTEST_TOTAL_SHARDS");
        unsetenv("GTEST_SHARD_INDEX");
        // The child test is disabled so that ordinary runs skip it, so it needs both the flag that
        // admits disabled tests and a filter naming it alone.
        execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests",
              "--gtest_filter=ControllerPasswordPrompt.DISABLED_ChildReadsFromItsTerminal", nullptr);
        // Reached just when exec fails. _exit skips the exit handlers and buffered output copied
        // from the parent, and 127 makes the status check below fail.
        _exit(127);
    }
    // Typing waits for the prompt: bytes sent earlier could arrive while the terminal still echoes
    // them.
    std::string seen = readTerminal(master, "Norvalis Controller Password:");
    // The newline completes the line, as the Enter key would.
    const std::string typed = "s3cret-typed\n";
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // Collects the rest, including any echo, until the child ends. Closing the master before that
    // would hang up the child's terminal.
    seen += readTerminal(master);
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);

    // Shows that the child did receive the password; without this, a child that read nothing would
    // pass the echo check as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    EXPECT_NE(seen.find("Norvalis Controller Password:"), std::string::npos) << seen;
    // Looks for the first part alone, so a partial echo is caught too.
    EXPECT_EQ(seen.find("s3cret"), std::string::npos) << seen;
}

}  // namespace
