// kelvo.discovery start-up: usage errors, the YAML file test, the log set-up and the backup
// bucket check, each stopping the command before any account is touched.
#include <gtest/gtest.h>

#include "base/yaml.hpp"
#include "scenario/command_run.hpp"
#include "scenario/discovery_run.hpp"
#include "support/moto/moto_server.hpp"
#include "support/tempdir.hpp"
#include "support/world/world.hpp"

namespace scenario {
namespace {

// Starts the discovery command in this process through runDiscovery and checks the runs that end
// early by their exit status, console text, log lines and the folders they leave. Argument and
// path errors are tested without a cloud, while the bucket tests run on the moto fixture. The run
// files come from yamlWithBucket and write below a temporary "out" folder, so what is found there
// shows how far a run got.
const char* const kUsage =
    "usage: kelvo.discovery [-h] [--s3backup] [-v] [--discovery_only] [--tfvars_json] yaml_file_path\n";

// A run file whose backup bucket exists but is neither versioned nor closed to the public.
std::string yamlWithBucket(const std::string& output) {
    // The head ends inside the norvalis section with a line break, so "aws:" starts a new
    // top-level key. account_info has to stay the last section: the test for an empty account list
    // cuts the text there and puts its own list in its place.
    return runFileHead(output) +
           "aws:\n"
           "  s3: {account: \"123456789012\", role_name: kelvo-backup, region: us-east-1, name: "
           "kelvo-open-bucket}\n"
           "account_info:\n"
           "  - account_id: \"123456789012\"\n"
           "    regions: [{region: us-east-1, vpcs: []}]\n";
}

TEST(DiscoveryStartUp, UsageErrorsAndHelp) {
    const DiscoveryOutcome none = runDiscovery({});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, std::string(kUsage) +
                            "kelvo.discovery: error: the following arguments are required: "
                            "yaml_file_path\n");
    EXPECT_EQ(none.out, "");

    // The path comes first and is acceptable as an argument, so the unknown option alone causes
    // the usage error. It ends with status 2, unlike a path that is no file, which ends with 1.
    const DiscoveryOutcome unknown = runDiscovery({"conf.yaml", "--s3download"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err,
              std::string(kUsage) + "kelvo.discovery: error: unrecognized arguments: --s3download\n");

    // Help was asked for, so it goes to standard output with status 0; the usage errors above go
    // to standard error.
    const DiscoveryOutcome help = runDiscovery({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out,
              std::string(kUsage) +
                  "\n"
                  "Get VPC info from account(s)\n"
                  "\n"
                  "positional arguments:\n"
                  "  yaml_file_path\n"
                  "\n"
                  "options:\n"
                  "  -h, --help        show this help message and exit\n"
                  "  --s3backup        At the end of discovery, backup all generated files into S3\n"
                  "  -v, --verbose     verbose mode\n"
                  "  --discovery_only  Run discovery without generating terraform script\n"
                  "  --tfvars_json     Output route table in tfvars.json\n");
}

TEST(DiscoveryStartUp, YamlPathThatIsNoFileStopsBeforeAnyLog) {
    testsupport::TempDir dir;
    const std::string output = dir.file("out");
    writeFile(dir.file("conf.yaml"), yamlWithBucket(output));
    fs::create_directories(dir.file("folder.yaml"));
    for (const auto& [path, why] : {std::pair{dir.file("folder.yaml"), dir.file("folder.yaml") + " is a directory"},
                                    std::pair{dir.file("missing.yaml"), "there is no file " + dir.file("missing.yaml")}}) {
        const DiscoveryOutcome outcome = runDiscovery({path, "--discovery_only"});
        EXPECT_EQ(outcome.status, 1) << path;
        // The reason is plain text on standard output. Standard error carries the console log
        // lines and stays empty, because the run stops before the log is set up.
        EXPECT_EQ(outcome.out, "YAML File does not exist\n  " + why + "\n");
        EXPECT_EQ(outcome.err, "");
    }
    EXPECT_FALSE(fs::exists(output));
}

class DiscoveryBucketCheck : public testsupport::moto::MotoTest {};

TEST_F(DiscoveryBucketCheck, UnusableBucketStopsEveryKindOfRun) {
    // The bucket has the name that yamlWithBucket gives under aws.s3, so the check finds it and
    // has to refuse it for its settings.
    testsupport::world::seed(base::yaml::loadText(R"(
accounts:
  main:
    regions:
      us-east-1:
        buckets: {kelvo-open-bucket: {}}
)"));
    testsupport::TempDir dir;
    const std::string output = dir.file("out");
    const std::string yaml = dir.file("conf.yaml");
    writeFile(yaml, yamlWithBucket(output));

    // Neither round passes --s3backup, so the bucket is checked even when no backup was asked for.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--discovery_only", "-v"}, std::vector<std::string>{}}) {
        std::vector<std::string> args = {yaml};
        args.insert(args.end(), options.begin(), options.end());
        const DiscoveryOutcome outcome = runDiscovery(args);
        EXPECT_EQ(outcome.status, 1);

        const auto lines = logLines(output + "/log/kelvo.log");
        std::string command = "kelvo.discovery " + yaml;
        for (const auto& option : options) command += " " + option;
        // The log opens with seven lines: the command line as it was typed, between two rules of
        // 45 signs, with blank lines around each. In the first round the command ends in
        // "--discovery_only -v".
        const std::vector<std::string> header = {"", std::string(45, '#'), "", command,
                                                 "", std::string(45, '#'), ""};
        // An ASSERT, because the next line reads seven entries from the start and would run past
        // the end of a shorter log.
        ASSERT_GE(lines.size(), header.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7), header);
        EXPECT_TRUE(holdsLine(lines, "- Check if S3 bucket kelvo-open-bucket exists"));
        // The INFO line reaches the console only in verbose mode.
        EXPECT_EQ(outcome.err.find("- Check if S3 bucket kelvo-open-bucket exists") != std::string::npos,
                  !options.empty());
        EXPECT_FALSE(fs::exists(output + "/123456789012"));
        // Both rounds write below the same output folder, so the log goes and the second header is
        // looked for in a fresh file.
        fs::remove_all(output + "/log");
    }
}

// A file that lists no account would run over nothing and end as if it had done its work.
TEST_F(DiscoveryBucketCheck, AFileListingNoAccountStopsBeforeTheBucketCheck) {
    testsupport::TempDir dir;
    const std::string output = dir.file("out");
    const std::string yaml = dir.file("conf.yaml");
    std::string text = yamlWithBucket(output);
    // Everything before account_info is kept, the bucket section included, so the run has a bucket
    // it could check and must stop before doing so.
    writeFile(yaml, text.substr(0, text.find("account_info:")) + "account_info: []\n");
    const DiscoveryOutcome outcome = runDiscovery({yaml, "-v"});
    EXPECT_EQ(outcome.status, 1);
    const std::vector<std::string> expected = {"", std::string(45, '#'), "", "kelvo.discovery " + yaml + " -v",
                                               "", std::string(45, '#'), "",
                                               "**Error** " + yaml + " lists no account: account_info is empty"};
    EXPECT_EQ(logLines(output + "/log/kelvo.log"), expected);
    // With -v the console shows the same lines as the log file, but without time stamps: only the
    // log's lines have to be stripped before the comparison.
    EXPECT_EQ(splitLines(outcome.err), expected);
    // The log folder only: no module folder, no bucket asked for.
    std::vector<std::string> made;
    for (const auto& entry : fs::directory_iterator(output)) made.push_back(entry.path().filename().string());
    EXPECT_EQ(made, std::vector<std::string>{"log"});
}

}  // namespace
}  // namespace scenario
