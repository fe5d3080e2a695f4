// kelvo.discovery over accounts and regions on the moto cloud: credentials per account, the
// account folders and their common files, region inventories, VPCs that AWS refuses or that
// an earlier migration holds, and the failures that end a run.
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/yaml.hpp"
#include "fakes/aws/pass_through.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "scenario/discovery_run.hpp"
#include "support/moto/moto_server.hpp"
#include "support/tempdir.hpp"
#include "support/world/world.hpp"

namespace scenario {
namespace {

// Has the form of a VPC id but is not in the seeded world. The default run file lists it first,
// which is why runs with that file end with 40 even when the rest succeeds.
const char* const kMissingVpc = "vpc-0123456789abcdef0";

// What a run file may add to the plain two-account one.
struct RunFile {
    // The two section texts are pasted into the YAML as they are, so they bring their own
    // indentation and final line break. An empty mainVpcs selects the default list in yaml(),
    // while "[]" means an account region without VPCs.
    std::string norvalis;           // lines of the norvalis section
    std::string terraform;          // lines added to the terraform section
    std::string mainVpcs;           // the first account's us-east-1 VPC list
    std::string secondVpcs = "[]";  // the second account's eu-west-1 VPC list

    // These setters work on temporaries only and move the object along, so calls can be chained,
    // as in RunFile{}.withMainVpcs(a).withSecondVpcs(b). Each returns by value, so no reference to
    // the dead temporary is left behind.
    RunFile withNorvalis(std::string lines) && { return norvalis = std::move(lines), std::move(*this); }
    RunFile withTerraform(std::string lines) && { return terraform = std::move(lines), std::move(*this); }
    RunFile withMainVpcs(std::string list) && { return mainVpcs = std::move(list), std::move(*this); }
    RunFile withSecondVpcs(std::string list) && { return secondVpcs = std::move(list), std::move(*this); }
};

// Seeds two accounts, writes a run file for them and keeps all output under a temporary directory.
// Tests then judge a run by its status, its logs and the files in each account's folder.
class DiscoveryAccounts : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        MotoTest::SetUp();
        // migrated holds a gateway of an earlier migration; lone has private subnets in one
        // zone only.
        world_ = testsupport::world::seed(base::yaml::loadText(R"(
accounts:
  main:
    regions:
      us-east-1:
        vpcs:
          spoke:
            cidr: 10.1.0.0/16
            subnets:
              a: {cidr: 10.1.1.0/24, az: us-east-1a}
              b: {cidr: 10.1.2.0/24, az: us-east-1b}
          migrated:
            cidr: 10.2.0.0/16
            subnets:
              m: {cidr: 10.2.1.0/24, az: us-east-1a}
            instances:
              gw: {subnet: m, tags: {Name: spoke-gw, Norvalis-Created-Resource: "yes"}}
  second:
    id: "222222222222"
    role: kelvo-test
    regions:
      eu-west-1:
        vpcs:
          lone:
            cidr: 10.3.0.0/16
            subnets:
              l: {cidr: 10.3.1.0/24, az: eu-west-1a}
)"));
    }

    // The missing VPC first, then spoke, unless the run file names others.
    std::string yaml(const RunFile& run = {}) {
        // The default entries give gw_zones but no nrvs_cidr; tests that expect a VPC's Terraform
        // file pass a list of their own with that key.
        const std::string mainVpcs = run.mainVpcs.empty()
                                         ? std::string("[{vpc_id: ") + kMissingVpc +
                                               ", gw_zones: [a, b]}, {vpc_id: " + vpcId("spoke") +
                                               ", gw_zones: [a, b]}]"
                                         : run.mainVpcs;
        // The account order matters: main comes first and second comes second, and tests depend on
        // this to tell what was finished before a failure and what was never started.
        std::string text = runFileHead(output(), run.norvalis, run.terraform) +
                           "config:\n"
                           "  deploy_dummy_spokes: true\n"
                           "account_info:\n"
                           "  - account_id: \"123456789012\"\n"
                           "    account_name: main\n"
                           "    role_name: kelvo-main\n"
                           "    spoke_gw_size: t3.small\n"
                           "    regions: [{region: us-east-1, vpcs: " +
                           mainVpcs +
                           "}]\n"
                           "  - account_id: \"222222222222\"\n"
                           "    account_name: second\n"
                           "    role_name: kelvo-test\n"
                           "    spoke_gw_size: t3.small\n"
                           "    regions: [{region: eu-west-1, vpcs: " +
                           run.secondVpcs + "}]\n";
        // The path is the same on each call, so a later call replaces the earlier run file. Tests
        // that need an edit yaml() doesn't offer read the file, change the text and write it back
        // here.
        const std::string path = dir_.file("conf.yaml");
        writeFile(path, text);
        return path;
    }
    // Only lone belongs to the second account; any other name is looked up in main.
    std::string vpcId(const std::string& name) const {
        return world_.id(name == "lone" ? "second" : "main", "vpc", name);
    }
    std::string output() const { return dir_.file("out"); }
    // A run names each account's folder by the account id, directly below the output folder.
    std::string account(const std::string& id) const { return output() + "/" + id; }

    testsupport::world::World world_;
    testsupport::TempDir dir_;
};

TEST_F(DiscoveryAccounts, VpcThatFailsToLoadIsReportedAndTheRunGoesOn) {
    const DiscoveryOutcome outcome = runDiscovery({yaml(), "--discovery_only"});
    EXPECT_EQ(outcome.status, 40) << outcome.err;

    const std::string spoke = world_.id("main", "vpc", "spoke");
    const auto lines = logLines(output() + "/log/kelvo.log");
    const std::string refused = std::string("**Error** ") + kMissingVpc + " - InvalidVpcID.NotFound";
    // Once by the EIP check, once when its turn in the VPC loop comes.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), refused), 2);
    // The refusal comes before the line that announces a VPC, so the missing one never counts as
    // processed.
    EXPECT_FALSE(holdsLine(lines, std::string("- Process us-east-1/") + kMissingVpc));
    EXPECT_TRUE(holdsLine(lines, "- Process us-east-1/" + spoke));
    EXPECT_TRUE(holdsLine(logLines(output() + "/log/kelvo.alert.log"), refused));
    // The console shows the refusal and the processed VPC without the verbose option.
    EXPECT_NE(outcome.err.find(refused), std::string::npos);
    EXPECT_NE(outcome.err.find("- Process us-east-1/" + spoke), std::string::npos);
    // A discovery-only run writes no account file.
    for (const char* account : {"123456789012", "222222222222"})
        EXPECT_TRUE(fileTree(output() + "/" + account).empty()) << account;
}

TEST_F(DiscoveryAccounts, EachAccountGetsItsCredentialsHeaderAndCommonFiles) {
    // The first VPC id is unknown to AWS, so the run ends with 40 whatever else it does.
    const DiscoveryOutcome outcome = runDiscovery({yaml()});
    EXPECT_EQ(outcome.status, 40) << outcome.err;

    const auto lines = logLines(output() + "/log/kelvo.log");
    // Keeping just these four kinds of line turns the log into a sequence that can be compared
    // whole. It shows that credentials are chosen before the account header appears, and that the
    // second account is still visited although its VPC list is empty.
    std::vector<std::string> order;
    for (const auto& line : lines) {
        if (line == "- Use assume role for spoke account access" || line.starts_with("    Account ID :  ") ||
            line.starts_with("    Region     :  ") || line == "- Discover TGW")
            order.push_back(line);
    }
    EXPECT_EQ(order, (std::vector<std::string>{
                         "- Use assume role for spoke account access", "    Account ID :  123456789012",
                         "    Region     :  us-east-1", "- Discover TGW",
                         "- Use assume role for spoke account access", "    Account ID :  222222222222",
                         "    Region     :  eu-west-1", "- Discover TGW"}));
    // The module is shared: it lies once beside the account folders, not inside each of them.
    EXPECT_TRUE(fs::exists(output() + "/module_aws_brownfield_spoke_vpc/versions.tf"));
    for (const char* account : {"123456789012", "222222222222"}) {
        const auto files = fileTree(output() + "/" + account);
        for (const char* name : {"providers.tf", "variables.tf", "versions.tf", "terraform.tfvars",
                                 "tmp/discovery.yaml", "tmp/discovery.json"})
            EXPECT_TRUE(files.count(name)) << account << "/" << name;
        // Checks that each folder got its own account's id, not that of the account handled before
        // it.
        EXPECT_NE(files.at("terraform.tfvars").find(std::string("account_id = \"") + account + "\""),
                  std::string::npos);
        // The run file is kept beside the results byte for byte.
        EXPECT_EQ(files.at("tmp/discovery.yaml"), readFile(dir_.file("conf.yaml")));
    }
}

TEST_F(DiscoveryAccounts, EnvironmentCredentialsReplaceTheAssumedRole) {
    // Any STS call would fail: nothing listens there.
    testsupport::ScopedEnv env;
    // The status would not be 40 if the role were still assumed: with the same endpoint and no
    // access key option, RefusedRoleEndsTheRunBeforeAnyRecord ends with 1.
    env.set("AWS_ENDPOINT_URL_STS", "http://127.0.0.1:9");
    const DiscoveryOutcome outcome = runDiscovery(
        {yaml(RunFile{}.withNorvalis("  spoke_access_key_and_secret: true\n")), "--discovery_only"});
    EXPECT_EQ(outcome.status, 40) << outcome.err;
    const auto lines = logLines(output() + "/log/kelvo.log");
    // Two, because the choice is made again for each account.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "- Use AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY for spoke account access"),
              2);
    EXPECT_FALSE(holdsLine(lines, "- Use assume role for spoke account access"));
}

TEST_F(DiscoveryAccounts, MigratedVpcIsSkippedInANormalRunOnly) {
    const std::string migrated = vpcId("migrated");
    // Only the migrated VPC is listed, so whatever appears in the account's results would have to
    // come from it.
    const RunFile run =
        RunFile{}.withMainVpcs("[{vpc_id: " + migrated + ", nrvs_cidr: 10.2.200.0/24, gw_zones: [a, b]}]");
    const std::string found =
        "  **Error** VPC " + migrated + " already migrated, found an norvalis gateway spoke-gw";

    const DiscoveryOutcome normal = runDiscovery({yaml(run)});
    EXPECT_EQ(normal.status, 40) << normal.err;
    auto lines = logLines(output() + "/log/kelvo.log");
    EXPECT_TRUE(holdsLine(lines, found)) << normal.err;
    // The zone check comes after the migration check, so its absence shows that the VPC was
    // dropped at that point and not later.
    EXPECT_FALSE(holdsLine(lines, "- Check if az ['a', 'b'] exists in us-east-1"));
    const auto files = fileTree(account("123456789012"));
    EXPECT_FALSE(files.count("tmp/" + migrated + ".res"));
    EXPECT_FALSE(files.count("aws-us-east-1-" + migrated + ".tf"));
    // The record file is still written for an account whose only VPC was skipped, with its three
    // maps empty.
    EXPECT_EQ(files.at("tmp/discovery.json"),
              "{\n  \"subnetResourceNames\": {},\n  \"mainRtbSubnetAzRecords\": {},\n  "
              "\"hs_spoke_gw_infos\": {}\n}");

    // Clears the first run's logs and files; otherwise the lines looked for below might be left
    // over from it.
    fs::remove_all(output());
    const DiscoveryOutcome only = runDiscovery({yaml(run), "--discovery_only"});
    EXPECT_EQ(only.status, 40);
    lines = logLines(output() + "/log/kelvo.log");
    EXPECT_TRUE(holdsLine(lines, found));
    // In discovery-only mode the same error is reported, but the VPC is still examined further.
    EXPECT_TRUE(holdsLine(lines, "- Check if az ['a', 'b'] exists in us-east-1"));
}

TEST_F(DiscoveryAccounts, TooFewZonesEndTheRunAndKeepTheAccountsBefore) {
    // The first account has a usable VPC, so it can finish. In the second, lone names no gw_zones
    // and has a private subnet in one zone only: 0 + 1 is less than the 2 needed.
    const DiscoveryOutcome outcome = runDiscovery({yaml(
        RunFile{}
            .withMainVpcs("[{vpc_id: " + vpcId("spoke") + ", nrvs_cidr: 10.1.200.0/24, gw_zones: [a, b]}]")
            .withSecondVpcs("[{vpc_id: " + vpcId("lone") + ", nrvs_cidr: 10.3.200.0/24}]"))});
    EXPECT_EQ(outcome.status, 1);
    // The count, then where the zones can be named instead.
    const auto alerts = logLines(output() + "/log/kelvo.alert.log");
    const auto count = std::find(alerts.begin(), alerts.end(),
                                 "  **Error** number of AZs needed 2 > SUM(suggested AZs in gw_zones 0, other AZs "
                                 "found with private subnet 1)");
    // Both positions must exist before the line after the count is read; a failed assertion leaves
    // the test here and avoids reading past the end.
    ASSERT_NE(count, alerts.end());
    ASSERT_NE(count + 1, alerts.end());
    EXPECT_EQ(*(count + 1),
              "  **Error** " + vpcId("lone") + ": gw_zones in its VPC entry can name the zones for its spoke gateways");
    // The first account's results are already in place when the second one fails, and the failure
    // does not take them back.
    EXPECT_TRUE(fs::exists(account("123456789012") + "/tmp/discovery.json"));
    EXPECT_TRUE(fs::exists(account("123456789012") + "/aws-us-east-1-" + vpcId("spoke") + ".tf"));
    EXPECT_FALSE(fs::exists(account("222222222222") + "/tmp/discovery.json"));
}

// A spoke gateway name the option reader refuses as too long is named as such, not as missing.
TEST_F(DiscoveryAccounts, ASpokeGatewayNameTooLongIsSaidToBeSo) {
    const std::string spoke = vpcId("spoke");
    // The name is 60 characters long, over the limit of 50.
    std::string text = readFile(yaml(RunFile{}.withMainVpcs(
        "[{vpc_id: " + spoke + ", nrvs_cidr: 10.1.200.0/24, gw_zones: [a, b], transit_gw_name: transit-1, "
        "spoke_gw_name: " + std::string(60, 'g') + "}]")));
    // The 8 characters replaced are "config:" and its line break, so the new key becomes the first
    // entry of that section and deploy_dummy_spokes stays below it.
    text.replace(text.find("config:\n"), 8, "config:\n  configure_gw_name: true\n");
    writeFile(dir_.file("conf.yaml"), text);
    const DiscoveryOutcome outcome = runDiscovery({dir_.file("conf.yaml")});
    EXPECT_EQ(outcome.status, 40) << outcome.err;
    const auto lines = logLines(output() + "/log/kelvo.alert.log");
    const auto alert = std::find(lines.begin(), lines.end(),
                                 "  **Alert** Please modify the provided spoke gateway name in discovery.yaml. Spoke "
                                 "gateway name has to be shorter than 51 characters.");
    const auto error = std::find(lines.begin(), lines.end(),
                                 "  **Error** " + spoke +
                                     " has a spoke_gw_name longer than 50 characters: configure_gw_name is true");
    // This checks the order and also that the alert exists: a missing alert would be the end
    // position, which is not less than anything in the range.
    EXPECT_LT(alert, error);
    EXPECT_NE(error, lines.end());
    // Once the name is refused the tool could take it for absent, so the message for a missing
    // name must not appear as well.
    EXPECT_FALSE(holdsLine(lines, "  **Error** " + spoke + " has no spoke_gw_name: configure_gw_name is true"));
    EXPECT_FALSE(fs::exists(account("123456789012") + "/aws-us-east-1-" + spoke + ".tf"));
}

TEST_F(DiscoveryAccounts, KeptCommonFilesAreLeftAndImportScriptsRestarted) {
    // The switch protects files that exist already; the first run below still creates them, since
    // the test then reads them back.
    const RunFile run = RunFile{}.withTerraform("  regenerate_common_tf: false\n");
    ASSERT_EQ(runDiscovery({yaml(run)}).status, 40);
    const std::string folder = account("123456789012");
    // Appended to files between runs: it survives only where the next run leaves the file alone,
    // so its presence tells kept from rewritten.
    const std::string mark = "# kept by hand\n";
    for (const char* name : {"providers.tf", "terraform.tfvars", "terraform-import-subnets.sh"})
        writeFile(folder + "/" + name, readFile(folder + "/" + name) + mark);
    // The shared module lies outside the account folder, so it is marked separately to show that
    // the switch covers it too.
    writeFile(output() + "/module_aws_brownfield_spoke_vpc/versions.tf",
              readFile(output() + "/module_aws_brownfield_spoke_vpc/versions.tf") + mark);

    ASSERT_EQ(runDiscovery({yaml(run)}).status, 40);
    EXPECT_TRUE(readFile(folder + "/providers.tf").ends_with(mark));
    EXPECT_TRUE(readFile(folder + "/terraform.tfvars").ends_with(mark));
    EXPECT_TRUE(readFile(output() + "/module_aws_brownfield_spoke_vpc/versions.tf").ends_with(mark));
    // The import script is started afresh on each run, whatever the switch says about common
    // files.
    EXPECT_FALSE(readFile(folder + "/terraform-import-subnets.sh").ends_with(mark));

    // Without the switch every common file is written again.
    ASSERT_EQ(runDiscovery({yaml()}).status, 40);
    // The last call to yaml() rewrote the run file without the switch, so the marks from before
    // are gone.
    EXPECT_FALSE(readFile(folder + "/providers.tf").ends_with(mark));
    EXPECT_FALSE(readFile(output() + "/module_aws_brownfield_spoke_vpc/versions.tf").ends_with(mark));
}

// Tag values are cloud text: a line break in one must not start a forged line in the logs.
TEST_F(DiscoveryAccounts, TagTextsWithLineBreaksStayOnTheirLine) {
    // Holds a real line break, tab and escape character, and the text after the break imitates a
    // complete log entry with its own time stamp.
    const std::string forged = "\n2026-01-01 00:00:00,000 **Error** forged\t\x1b[0m";
    // The same text as the log must show it: each control character is written out as a backslash
    // sequence, so everything stays on one line.
    const std::string escaped = "\\n2026-01-01 00:00:00,000 **Error** forged\\t\\x1b[0m";
    auto ec2 = world_.client("main", "ec2", "us-east-1");
    // Sets the resource's Name tag through the cloud API, replacing the value it had, as with the
    // gateway seeded as spoke-gw.
    const auto tag = [&](const std::string& resource, const std::string& name) {
        ec2.call("CreateTags", {{"Resources", base::Dict::array({resource})},
                                {"Tags", base::Dict::array({{{"Key", "Name"}, {"Value", name}}})}});
    };
    // The two tags reach the log by different ways: the VPC's name in its description, the
    // instance's name inside the error about the earlier migration.
    tag(vpcId("spoke"), "spoke" + forged);
    tag(world_.id("main", "instance", "gw"), "spoke-gw" + forged);
    const RunFile run = RunFile{}.withMainVpcs("[{vpc_id: " + vpcId("spoke") + ", gw_zones: [a, b]}, {vpc_id: " +
                                               vpcId("migrated") + ", gw_zones: [a, b]}]");
    const DiscoveryOutcome outcome = runDiscovery({yaml(run), "--discovery_only"});
    const auto lines = logLines(output() + "/log/kelvo.log");
    EXPECT_TRUE(holdsLine(lines, "    Vpc Name : spoke" + escaped)) << outcome.err;
    EXPECT_TRUE(holdsLine(lines, "  **Error** VPC " + vpcId("migrated") +
                                     " already migrated, found an norvalis gateway spoke-gw" + escaped));
    for (const char* file : {"kelvo.log", "kelvo.alert.log"}) {
        for (const auto& line : logLines(output() + "/log/" + file)) {
            // No raw tab or escape character may remain on any line of either log, not just on the
            // two lines checked above.
            EXPECT_EQ(line.find_first_of("\t\x1b"), std::string::npos) << file;
            // Log lines are compared here without their time stamp, so a break that got through
            // would show up as a separate line starting with this text.
            EXPECT_FALSE(line.starts_with("**Error** forged")) << file;
        }
    }
}

TEST_F(DiscoveryAccounts, AccountIdThatIsNoAccountIdEndsTheRunBeforeAnyFile) {
    // The id names the account folder: one that leaves terraform_output, or any other text
    // than 12 digits, is refused before a folder, log or bucket object is made.
    for (const std::string bad : {"../x", "/tmp/x", "22222222222", "2222222222222", "22222222222x"}) {
        // The values cover a relative path, an absolute path, 11 digits, 13 digits, and 12
        // characters of which the last is a letter.
        SCOPED_TRACE(bad);
        std::string text = readFile(yaml());
        // The 14 characters are the 12 digits and their two quotes. The new value is quoted again,
        // so YAML reads it as text even when it is all digits.
        text.replace(text.find("\"222222222222\""), 14, "\"" + bad + "\"");
        writeFile(dir_.file("conf.yaml"), text);
        const DiscoveryOutcome outcome = runDiscovery({dir_.file("conf.yaml")});
        EXPECT_EQ(outcome.status, 1);
        // Index 1 is the second account. The first one is valid, yet nothing is written for it
        // either, so the whole list is checked before work on any account starts.
        EXPECT_NE(outcome.err.find(dir_.file("conf.yaml") + ": account_info[1].account_id: must be an AWS "
                                   "account id (12 digits), not \"" + bad + "\""),
                  std::string::npos)
            << outcome.err;
        // As no round leaves anything behind, the next one can run without cleaning up.
        EXPECT_FALSE(fs::exists(output()));
        // This is where "../x" would lead when taken from the output folder.
        EXPECT_FALSE(fs::exists(dir_.file("x")));
    }
}

// A key missing where the VPC's road looks it up ends the run with a line naming the key and
// the VPC; here AWS's description of the VPC lacks its CIDR blocks.
TEST_F(DiscoveryAccounts, AMissingKeyStopsTheRunWithALineNamingItAndTheVpc) {
    // Forwards each call to the moto cloud and removes one key from the description of the VPCs,
    // so the rest of the discovery sees real data and fails only where that key is needed.
    class WithoutCidrBlocks : public fakes::aws::PassThrough {
    public:
        base::Dict invoke(const cloud::aws::CallContext& ctx, const base::Dict& params) override {
            base::Dict reply = PassThrough::invoke(ctx, params);
            // Other operations are returned unchanged. The loop takes each VPC by reference so
            // that the key is erased from the reply itself.
            if (ctx.operation == "DescribeVpcs")
                for (auto& vpc : reply["Vpcs"]) vpc.erase("CidrBlockAssociationSet");
            return reply;
        }
    };
    fakes::aws::ScopedBackend scoped(std::make_shared<WithoutCidrBlocks>());
    const DiscoveryOutcome outcome = runDiscovery(
        {yaml(RunFile{}.withMainVpcs("[{vpc_id: " + vpcId("spoke") + ", nrvs_cidr: 10.1.200.0/24, gw_zones: [a, b]}]"))});
    // A missing key ends the run with 1, unlike a VPC that AWS refuses, which is reported while
    // the run goes on to 40.
    EXPECT_EQ(outcome.status, 1);
    const auto lines = logLines(output() + "/log/kelvo.log");
    EXPECT_TRUE(holdsLine(lines, "**Error** discovery stopped: missing key 'CidrBlockAssociationSet' (VPC " +
                                     vpcId("spoke") + ")"))
        << outcome.err;
}

TEST_F(DiscoveryAccounts, RefusedRoleEndsTheRunBeforeAnyRecord) {
    base::clock::FakeClock clock;  // the retries wait on it
    testsupport::ScopedEnv env;
    // Nothing answers at this address, and the default run file assumes roles, so the first
    // account already fails to get credentials.
    env.set("AWS_ENDPOINT_URL_STS", "http://127.0.0.1:9");
    const DiscoveryOutcome outcome = runDiscovery({yaml()});
    EXPECT_EQ(outcome.status, 1);
    const auto lines = logLines(output() + "/log/kelvo.log");
    // The role's own error line, then the line that the run stopped on it.
    const auto stopped = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("**Error** discovery stopped: ");
    });
    // The position is the upper bound of the search below, so it has to be a real line.
    ASSERT_NE(stopped, lines.end());
    // The search ends just before the line that reports the stop; that line is an error too and
    // would otherwise satisfy the check by itself.
    EXPECT_TRUE(std::any_of(lines.begin(), stopped,
                            [](const std::string& line) { return line.starts_with("**Error** "); }));
    // The account header is logged only after the credentials are in hand, so a refused role
    // leaves no such line.
    EXPECT_FALSE(holdsLine(lines, "    Account ID :  123456789012"));
    // The common files were written for the account folder being built, never put in place.
    EXPECT_FALSE(fs::exists(account("123456789012") + "/providers.tf"));
    EXPECT_FALSE(fs::exists(account("123456789012") + "/tmp/discovery.json"));
    // The second account is never started, so not even its folder exists.
    EXPECT_FALSE(fs::exists(account("222222222222")));
}

}  // namespace
}  // namespace scenario
