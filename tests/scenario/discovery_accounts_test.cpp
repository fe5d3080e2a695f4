// kelvo.discovery over accounts and regions on the moto cloud: credentials per account, the
// account folders and their common files, region inventories, and a VPC that AWS refuses.
#include <gtest/gtest.h>

#include "base/yaml.hpp"
#include "scenario/discovery_run.hpp"
#include "support/moto/moto_server.hpp"
#include "support/tempdir.hpp"
#include "support/world/world.hpp"

namespace scenario {
namespace {

const char* const kMissingVpc = "vpc-0123456789abcdef0";

class DiscoveryAccounts : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        MotoTest::SetUp();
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
  second:
    id: "222222222222"
    role: kelvo-test
    regions:
      eu-west-1: {}
)"));
    }

    std::string yaml(const std::string& extraNorvalis = "") {
        const std::string path = dir_.file("conf.yaml");
        writeFile(path, runFileHead(output(), extraNorvalis) +
                            "config:\n"
                            "  deploy_dummy_spokes: true\n"
                            "account_info:\n"
                            "  - account_id: \"123456789012\"\n"
                            "    account_name: main\n"
                            "    role_name: kelvo-main\n"
                            "    regions:\n"
                            "      - region: us-east-1\n"
                            "        vpcs:\n"
                            "          - {vpc_id: " +
                            kMissingVpc +
                            ", gw_zones: [a, b]}\n"
                            "          - {vpc_id: " +
                            world_.id("main", "vpc", "spoke") +
                            ", gw_zones: [a, b]}\n"
                            "  - account_id: \"222222222222\"\n"
                            "    account_name: second\n"
                            "    role_name: kelvo-test\n"
                            "    regions:\n"
                            "      - {region: eu-west-1, vpcs: []}\n");
        return path;
    }
    std::string output() const { return dir_.file("out"); }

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
    EXPECT_TRUE(fs::exists(output() + "/module_aws_brownfield_spoke_vpc/versions.tf"));
    for (const char* account : {"123456789012", "222222222222"}) {
        const auto files = fileTree(output() + "/" + account);
        for (const char* name : {"providers.tf", "variables.tf", "versions.tf", "terraform.tfvars",
                                 "tmp/discovery.yaml", "tmp/discovery.json"})
            EXPECT_TRUE(files.count(name)) << account << "/" << name;
        EXPECT_NE(files.at("terraform.tfvars").find(std::string("account_id = \"") + account + "\""),
                  std::string::npos);
        EXPECT_EQ(files.at("tmp/discovery.yaml"), readFile(dir_.file("conf.yaml")));
    }
}

TEST_F(DiscoveryAccounts, EnvironmentCredentialsReplaceTheAssumedRole) {
    // Any STS call would fail: nothing listens there.
    testsupport::ScopedEnv env;
    env.set("AWS_ENDPOINT_URL_STS", "http://127.0.0.1:9");
    const DiscoveryOutcome outcome =
        runDiscovery({yaml("  spoke_access_key_and_secret: true\n"), "--discovery_only"});
    EXPECT_EQ(outcome.status, 40) << outcome.err;
    const auto lines = logLines(output() + "/log/kelvo.log");
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "- Use AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY for spoke account access"),
              2);
    EXPECT_FALSE(holdsLine(lines, "- Use assume role for spoke account access"));
}

}  // namespace
}  // namespace scenario
