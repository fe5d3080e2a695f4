// kelvo.cleanup run in this process as a fresh process would: the early stops of its start-up,
// the modes it sets, and the per-VPC deletion steps over an "after switch" world on moto.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/value.hpp"
#include "base/yaml.hpp"
#include "fakes/aws/pass_through.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "kelvo/_cleanup.hpp"
#include "kelvo/aws.hpp"
#include "kelvo/cleanupkit.hpp"
#include "kelvo/peeringkit.hpp"
#include "kelvo/terraform.hpp"
#include "scenario/cleanup_run.hpp"
#include "scenario/command_run.hpp"
#include "scenario/discovery_run.hpp"
#include "scenario/peering_run.hpp"
#include "support/env.hpp"
#include "support/moto/moto_server.hpp"
#include "support/tempdir.hpp"
#include "support/world/world.hpp"

namespace scenario {
namespace {

using base::Dict;
using Lines = std::vector<std::string>;

// Expected start of the output when no file name reaches the command. The line after it reads
// "YAML File  does not exist" with two spaces, because the empty name is printed between them.
const char* const kMissingInput =
    "Missing input yaml! Please use --s3_yaml_download to download from S3  or --yaml_file to specify the "
    "local "
    "filename\n";

// Fixture for runs that stop at start-up or have no account to walk, so it needs no moto world.
// The environment changes go through `env`, which a test can alter further after `SetUp`.
class CleanupStartUp : public testing::Test {
protected:
    void SetUp() override { useCleanupController(env); }
    std::string output() const { return dir.file("out"); }
    std::string yaml() const { return dir.file("cleanup.yaml"); }

    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
};

TEST_F(CleanupStartUp, MissingInputStopsBeforeAnyLog) {
    // A directory whose name ends in .yaml exists on disk, so a bare existence check would let it
    // through. The last case expects it to be refused with its own reason.
    std::filesystem::create_directories(dir.file("folder.yaml"));
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    for (const Case& c : std::vector<Case>{
             {{}, std::string(kMissingInput) + "YAML File  does not exist\n"},
             {{"--yaml_file", ""}, std::string(kMissingInput) + "YAML File  does not exist\n"},
             {{"--yaml_file", dir.file("none.yaml")},
              "YAML File " + dir.file("none.yaml") + " does not exist\n  there is no file " + dir.file("none.yaml") +
                  "\n"},
             {{"--yaml_file", dir.file("folder.yaml")},
              "YAML File " + dir.file("folder.yaml") + " does not exist\n  " + dir.file("folder.yaml") +
                  " is a directory\n"},
         }) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        const auto outcome = runCleanup(c.args);
        EXPECT_EQ(outcome.status, 1);
        // The whole output is compared, so an extra line fails the case as surely as a missing
        // one.
        EXPECT_EQ(outcome.out, c.out);
    }
    // A download that cannot even start (no four fields) is a stop too, whatever --yaml_file says.
    writeFile(yaml(), cleanupHead(output()) + "cleanup: {}\naccount_info: []\n");
    // An empty value still counts as asking for a download. The YAML written just above is
    // readable, so falling back to it would get past this stop, and the test would fail.
    const auto download = runCleanup({"--s3_yaml_download", "", "--yaml_file", yaml()});
    EXPECT_EQ(download.status, 1);
    EXPECT_TRUE(download.out.ends_with("Failed to download YAML File from S3 using the yaml info: \n"))
        << download.out;
    // Nothing in the test clears the folder or the controller's requests between runs, so these
    // two checks cover the four cases above and the download. A stop this early leaves no output
    // folder and makes no login.
    EXPECT_FALSE(std::filesystem::exists(output()));
    EXPECT_TRUE(cleanupController().requests().empty());
}

TEST_F(CleanupStartUp, NoCleanupSectionStopsAfterTheCommandLineAndBeforeTheLogin) {
    writeFile(yaml(), cleanupHead(output()) + "account_info: []\n");
    // `--dry_run` is passed so that the logged command line can be checked with an option after
    // the file name.
    const auto outcome = runCleanup({"--yaml_file", yaml(), "--dry_run"});
    EXPECT_EQ(outcome.status, 1);
    const Lines log = logLines(output() + "/log/kelvo.log");
    EXPECT_NE(std::find(log.begin(), log.end(), "kelvo.cleanup --yaml_file " + yaml() + " --dry_run"),
              log.end());
    // `back()` on an empty vector is undefined behaviour, so a missing log has to end the test
    // here.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Cleanup section in YAML File does not exist");
    EXPECT_TRUE(cleanupController().requests().empty());
}

// A report_only that reads as neither true nor false could mean either: no guess, no run.
TEST_F(CleanupStartUp, AReportOnlyThatIsNoBooleanStopsBeforeTheLogin) {
    // `value` is the raw YAML text put after `report_only:`, and `shown` is how the message prints
    // the parsed value. Quotes make "True" a string rather than a boolean, single quotes come back
    // as double ones, and no text at all parses to null. The number 2 is refused, while 1 and 0
    // are accepted, as `ReportOnlyTrueOrOneRecordsAndKeepsTheTables` shows.
    struct Case {
        std::string value, shown;
    };
    for (const Case& c : std::vector<Case>{
             {"maybe", "\"maybe\""},
             {"\"True\"", "\"True\""},
             {"'false'", "\"false\""},
             {"2", "2"},
             {"", "null"},
         }) {
        SCOPED_TRACE(c.value);
        // Cleared for each case, so that a folder left by one case cannot decide the check on the
        // next.
        std::filesystem::remove_all(output());
        writeFile(yaml(), cleanupHead(output()) + "cleanup:\n  report_only: " + c.value +
                              "\naccount_info:\n  - {account_id: \"123456789012\", regions: []}\n");
        const auto outcome = runCleanup({"--yaml_file", yaml()});
        EXPECT_EQ(outcome.status, 1);
        // The refusal is a single console line that starts with the path of the YAML file. It
        // comes before the log folder is made, unlike a missing cleanup section, which is reported
        // in kelvo.log.
        EXPECT_EQ(outcome.console,
                  Lines{yaml() + ": cleanup.report_only: must be true or false, not " + c.shown});
        EXPECT_FALSE(std::filesystem::exists(output()));
        EXPECT_TRUE(cleanupController().requests().empty());
    }
}

// A resource list that is no list, or a keyword the clean-up does not know (a misspelt one, a
// lower-case nat), would leave what the operator meant to delete: no run. VGW passes in any
// case, as the VPN-gateway steps read it so.
TEST_F(CleanupStartUp, ResourcesMustBeAListOfKnownKeywords) {
    struct Case {
        std::string resources;  // the line under cleanup:, empty for none
        std::string problem;    // empty: the run goes on to the login
    };
    // The index in a message counts from zero: in [NAT, BANANA] the second entry is reported as
    // resources[1]. A wrong entry is printed with its type, so the number 1 appears without
    // quotes. A missing key, a null value and an empty list all pass.
    for (const Case& c : std::vector<Case>{
             {"resources: NAT", "cleanup.resources: must be a list, not \"NAT\""},
             {"resources: {NAT: true}", "cleanup.resources: must be a list, not {\"NAT\": true}"},
             {"resources: [NAT, BANANA]",
              "cleanup.resources[1]: must be one of VGW, NAT, TGW_ATTACHMENT, INTERNAL_LB, PEERING, not \"BANANA\""},
             {"resources: [nat]",
              "cleanup.resources[0]: must be one of VGW, NAT, TGW_ATTACHMENT, INTERNAL_LB, PEERING, not \"nat\""},
             {"resources: [VGW, 1]",
              "cleanup.resources[1]: must be one of VGW, NAT, TGW_ATTACHMENT, INTERNAL_LB, PEERING, not 1"},
             {"", ""},
             {"resources:", ""},
             {"resources: []", ""},
             {"resources: [VGW, vgw, Vgw, NAT, TGW_ATTACHMENT, INTERNAL_LB, PEERING]", ""},
         }) {
        SCOPED_TRACE(c.resources);
        std::filesystem::remove_all(output());
        // The request checks below are meant for one case at a time. A login remembered from an
        // earlier accepted case would satisfy the check of the next one.
        useCleanupController(env);
        writeFile(yaml(), cleanupHead(output()) + "cleanup:\n  report_only: false\n  " + c.resources +
                              "\naccount_info: []\n");
        const auto outcome = runCleanup({"--yaml_file", yaml(), "--dry_run"});
        // With no accounts listed there is nothing to clean, so a login request and status 0 are
        // the evidence that the list was accepted.
        if (c.problem.empty()) {
            EXPECT_EQ(outcome.status, 0) << fmt::format("{}", fmt::join(outcome.console, "\n"));
            EXPECT_FALSE(cleanupController().requests().empty());
            continue;
        }
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.console, Lines{yaml() + ": " + c.problem});
        EXPECT_FALSE(std::filesystem::exists(output()));
        EXPECT_TRUE(cleanupController().requests().empty());
    }
}

TEST_F(CleanupStartUp, NoControllerUserOrARefusedLoginStopsBeforeAnyAccount) {
    // One account is listed on purpose: with an empty list, the count of "Account ID" lines at the
    // end would be zero even if the walk had begun.
    writeFile(yaml(), cleanupHead(output()) +
                          "cleanup: {}\naccount_info:\n  - {account_id: \"123456789012\", role_name: r, "
                          "account_name: a, regions: []}\n");
    struct Case {
        std::string name;
        bool user;
        bool loginAccepted;
        std::string lastLine;
    };
    for (const Case& c : std::vector<Case>{
             {"no user", false, true, "Missing Norvalis controller username: --ctrl_user <user>"},
             {"refused login", true, false, "Check your Controller password"},
         }) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(output());
        // The first case takes the user out of the environment, and the second needs it back to
        // get as far as the login. The unset and the scripted refusal must therefore follow this
        // call.
        useCleanupController(env);
        if (!c.user) env.unset("norvalis_controller_user");
        // The refusal is in the body of the reply, as `return` set to false; the reply itself is
        // well-formed JSON.
        if (!c.loginAccepted)
            cleanupController().script(
                "v1", "login", {fakes::ControllerReply::json({{"return", false}, {"reason", "bad"}})});
        const auto outcome = runCleanup({"--yaml_file", yaml()});
        EXPECT_EQ(outcome.status, 1) << fmt::format("{}", fmt::join(outcome.console, "\n"));
        // By this stage the reason for the stop goes to kelvo.log, and `out` stays empty.
        EXPECT_EQ(outcome.out, "");
        const Lines log = logLines(output() + "/log/kelvo.log");
        ASSERT_FALSE(log.empty()) << fmt::format("{}", fmt::join(outcome.console, "\n"));
        EXPECT_EQ(log.back(), c.lastLine);
        // The walk never began: no account header.
        EXPECT_EQ(
            std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.find("Account ID") != std::string::npos; }),
            0);
    }
}

// Fixture for runs that reach the deletion steps. It seeds the `kAfterSwitch` world on moto, and
// the tests judge a run by which of its route tables are left.
class CleanupSteps : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        // The base set-up comes first because the seeding below creates its resources on moto.
        MotoTest::SetUp();
        world = testsupport::world::seed(base::yaml::loadText(kAfterSwitch));
        useCleanupController(env);
    }
    std::string output() const { return dir.file("out"); }
    std::string account() const { return world.account("main").id; }
    // Both arguments are pasted in as YAML text, so a caller can pass "1" as well as "true". The
    // VPC id comes from the current world, so the file has to be written again after a new
    // seeding.
    void writeYaml(const std::string& resources, const std::string& reportOnly = "false") const {
        writeFile(dir.file("cleanup.yaml"),
                  cleanupHead(output()) + "cleanup:\n  report_only: " + reportOnly +
                      "\n  resources: " + resources + "\naccount_info:\n  - account_id: \"" + account() +
                      "\"\n    role_name: kelvo-role\n    account_name: ops-main\n    regions:\n      - "
                      "region: us-east-1\n        vpcs: [{vpc_id: " +
                      world.id("main", "vpc", "app") + ", transit_gw_name: transit-1}]\n");
        // The clean-up passes over a VPC whose VPC file does not say it is switched, and the
        // tables would then stay. The mark is written under `output()`, so clearing that folder
        // must come before `writeYaml`, not after.
        markSwitched(output() + "/" + account(), "us-east-1", world.id("main", "vpc", "app"));
    }
    // Returns the names of the seeded tables that still exist, in the fixed order of the list
    // below, so callers can compare the result directly with an ordered list.
    Lines tables() const {
        Lines names;
        for (const char* name : {"app-main", "private", "private-copy", "loose", "own", "half"}) {
            // Looked up with a filter because EC2 answers a filter that matches nothing with an
            // empty list, whereas asking for a deleted table by its id is an error.
            const Dict reply =
                world.client("main", "ec2", "us-east-1")
                    .call("DescribeRouteTables", {{"Filters",
                                                   {{{"Name", "route-table-id"},
                                                     {"Values", {world.id("main", "routeTable", name)}}}}}});
            if (!reply["RouteTables"].empty()) names.push_back(name);
        }
        return names;
    }

    testsupport::TempDir dir;
    testsupport::world::World world;
    testsupport::ScopedEnv env;
};

TEST_F(CleanupSteps, OriginAndUnassociatedTablesGoAndACaughtFailureLetsTheLaterStepsRun) {
    writeYaml("[INTERNAL_LB]");
    const std::string revert = output() + "/" + account() + "/tmp/revert.json";
    writeFile(revert, "{}");
    CommandOutcome outcome;
    {
        // The refusal lasts for this block alone, so the table lookups afterwards do not go
        // through it.
        fakes::aws::ScopedBackend scoped(std::make_shared<CleanupCloud>("DescribeLoadBalancers"));
        outcome = runCleanup({"--yaml_file", dir.file("cleanup.yaml")});
    }
    // The caught load-balancer failure is an error line of the run.
    EXPECT_EQ(outcome.status, 40) << fmt::format("{}", fmt::join(outcome.console, "\n"));
    // private, loose and half are gone. own stays although the step came to it: the log line
    // checked below names it as skipped.
    EXPECT_EQ(tables(), (Lines{"app-main", "private-copy", "own"}));
    // The caught failure raises the status to 40 but does not hold back the removal of the revert
    // record.
    EXPECT_FALSE(std::filesystem::exists(revert));
    const Lines log = logLines(output() + "/log/kelvo.log");
    // Gives the position of a line in the log, or the size of the log if the line is absent. The
    // `ASSERT_LT` checks against `end` are needed for that reason: without them, a missing second
    // line would still satisfy "first before second".
    const auto at = [&](const std::string& line) {
        return std::find(log.begin(), log.end(), line) - log.begin();
    };
    const auto end = static_cast<long>(log.size());
    const std::string own = world.id("main", "routeTable", "own");
    ASSERT_LT(at("- Delete original route tables"), end);
    ASSERT_LT(at("- Delete all non associated route tables"), end);
    ASSERT_LT(at("  " + own + " - Norvalis-Created-Resource (skipped)"), end);
    EXPECT_LT(at("- Delete original route tables"), at("- Delete all non associated route tables"));
    const auto error = std::find_if(log.begin(), log.end(),
                                    [](const std::string& l) { return l.starts_with("  **Error** "); });
    ASSERT_NE(error, log.end());
    // The error stands before the header of the non-associated step, which shows that this step
    // ran after the failure and not before it.
    EXPECT_LT(error - log.begin(), at("- Delete all non associated route tables"));
}

TEST_F(CleanupSteps, TheBucketCopyWinsOverALocalFile) {
    writeYaml("[]");
    auto s3 = world.client("main", "s3", "us-east-1");
    s3.call("CreateBucket", {{"Bucket", "kelvo-yaml"}});
    s3.call("PutObject", {{"Bucket", "kelvo-yaml"},
                          {"Key", "kelvo/" + account() + "/tmp/discovery.yaml"},
                          {"Body", readFile(dir.file("cleanup.yaml"))}});
    // The local file named here does not exist, and by itself would stop the run with status 1.
    // Success therefore means that the YAML came from the bucket, which is the third of the four
    // comma-separated fields.
    const auto outcome = runCleanup({"--s3_yaml_download", account() + ",kelvo-role,kelvo-yaml," + account(),
                                     "--yaml_file", dir.file("none.yaml")});
    EXPECT_EQ(outcome.status, 0) << fmt::format("{}", fmt::join(outcome.console, "\n"));
    EXPECT_EQ(outcome.out, "");
    // An empty resource list does not turn off the route-table steps: the same three tables go as
    // in the INTERNAL_LB run.
    EXPECT_EQ(tables(), (Lines{"app-main", "private-copy", "own"}));
}

TEST_F(CleanupSteps, DryRunDeletesNothingAndKeepsTheRevertRecord) {
    writeYaml("[INTERNAL_LB, NAT, TGW_ATTACHMENT, VGW]");
    const std::string revert = output() + "/" + account() + "/tmp/revert.json";
    writeFile(revert, "{}");
    const auto outcome = runCleanup({"--yaml_file", dir.file("cleanup.yaml"), "--dry_run"});
    EXPECT_EQ(outcome.status, 0) << fmt::format("{}", fmt::join(outcome.console, "\n"));
    // All six tables are still there, including the three that a real run deletes.
    EXPECT_EQ(tables(), (Lines{"app-main", "private", "private-copy", "loose", "own", "half"}));
    EXPECT_TRUE(std::filesystem::exists(revert));
    // The login is part of every run.
    EXPECT_FALSE(cleanupController().requests().empty());
}

TEST_F(CleanupSteps, ReportOnlyTrueOrOneRecordsAndKeepsTheTables) {
    struct Case {
        std::string value;
        bool reportOnly;
    };
    for (const Case& c :
         std::vector<Case>{{"true", true}, {"1", true}, {"false", false}, {"0", false}}) {
        SCOPED_TRACE(c.value);
        // A case that is not report-only deletes tables, so the world is rebuilt for each one. The
        // order matters: the YAML takes its ids from the new world, and the switched mark must be
        // written after the output folder is cleared.
        moto().reset();
        world = testsupport::world::seed(base::yaml::loadText(kAfterSwitch));
        std::filesystem::remove_all(output());
        writeYaml("[]", c.value);
        const std::string revert = output() + "/" + account() + "/tmp/revert.json";
        writeFile(revert, "{}");
        const auto outcome = runCleanup({"--yaml_file", dir.file("cleanup.yaml")});
        // Report-only removes nothing, the revert record included.
        EXPECT_EQ(std::filesystem::exists(revert), c.reportOnly);
        EXPECT_EQ(outcome.status, 0) << fmt::format("{}", fmt::join(outcome.console, "\n"));
        const Lines kept = c.reportOnly ? Lines{"app-main", "private", "private-copy", "loose", "own", "half"}
                                        : Lines{"app-main", "private-copy", "own"};
        EXPECT_EQ(tables(), kept);
        const std::string loose = world.id("main", "routeTable", "loose");
        const std::string res =
            readFile(output() + "/" + account() + "/tmp/" + world.id("main", "vpc", "app") + ".res");
        // The id of loose must be in the VPC's .res file in both modes, so a table that was really
        // deleted is still on record there.
        EXPECT_NE(res.find(loose), std::string::npos) << res;
    }
}

}  // namespace
}  // namespace scenario
