// One VPC's NAT-gateway migration configuration from the YAML, its view, and where its
// backup folder lies.
#include "ferrox/core/ConfigAdaptor.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/yaml.hpp"
#include "ferrox/core/ConfigAdaptorVpcMigration.hpp"

namespace ferrox::core {
namespace {

using base::Dict;

// Turns a YAML text with two accounts into the configuration of a single VPC, chosen by account,
// region and VPC position, and then reads that configuration through the view that also locates
// the backup folder. The first account has one region and one VPC with plain values. The second
// holds the awkward ones: an account id without quotes, no account name, and a VPC whose own
// account name is blank.
const char* kYaml = R"(
terraform: {terraform_output: /srv/out}
norvalis: {controller_ip: 10.0.0.9}
config: {}
account_info:
  - account_id: "111111111111"
    role_name: app-role
    account_name: first
    regions:
      - region: us-east-1
        vpcs: [{vpc_id: vpc-a}]
  - account_id: 222222222222
    role_name: other-role
    regions:
      - region: eu-west-1
        vpcs: [{vpc_id: vpc-b}, {vpc_id: vpc-c, spoke_gw_name: gw-c, account_name: "  "}]
)";

// Parsed anew on each call, so a test may edit its copy without touching another case.
Dict yaml() { return base::yaml::loadText(kYaml); }

TEST(ConfigAdaptorVpcMigration, CutsOneVpcOutOfTheYaml) {
    // Picks vpc-c in the second account. The unquoted account id comes out as a string, and since
    // the VPC's account name is only blanks and the account has none, the name is made from the id
    // as aws-222222222222. The backup folder defaults to natgw_backups below the Terraform output.
    EXPECT_EQ(ConfigAdaptorMultipleVpcMigration(yaml(), 1, 0, 1).getConfig(), Dict::parse(R"({
        "version": "v2", "hs_mode": 1, "controller_ip": "10.0.0.9",
        "account": {"account_id": "222222222222", "account_name": "aws-222222222222",
                    "role_arn": "arn:aws:iam::222222222222:role/other-role"},
        "region": "eu-west-1",
        "vpc": {"vpc_id": "vpc-c", "spoke_gw_name": "gw-c"},
        "backup": {"folder": "/srv/out/natgw_backups", "s3": null}})"));
}

TEST(ConfigAdaptorVpcMigration, CredentialsBackupFolderAndBucketFollowTheYaml) {
    struct Case {
        std::string name;
        // Changes the parsed YAML before the conversion; an empty edit checks the text as it
        // stands.
        std::function<void(Dict&)> edit;
        const char* path;  // in the configuration
        Dict expected;
    };
    const std::vector<Case> cases{
        {"the operator's own keys", [](Dict& y) { y["norvalis"]["spoke_access_key_and_secret"] = true; },
         "/account/role_arn", nullptr},
        {"an assumed role", [](Dict&) {}, "/account/role_arn", "arn:aws:iam::111111111111:role/app-role"},
        {"the account's name", [](Dict&) {}, "/account/account_name", "first"},
        {"the VPC's name before the account's",
         [](Dict& y) { y["account_info"][0]["regions"][0]["vpcs"][0]["account_name"] = "own"; },
         "/account/account_name", "own"},
        {"a backup folder of its own", [](Dict& y) { y["config"]["natgw_backup_dir"] = "/var/natgw"; },
         "/backup/folder", "/var/natgw"},
        {"no spoke gateway name", [](Dict&) {}, "/vpc/spoke_gw_name", nullptr},
        {"a whole bucket",
         [](Dict& y) {
             // The account is given as a number here and expected back as the string 333.
             y["aws"] = {
                 {"s3", {{"name", "bk"}, {"region", "us-west-2"}, {"account", 333}, {"role_name", "s3r"}}}};
         },
         "/backup/s3",
         {{"bucket", "bk"}, {"region", "us-west-2"}, {"account", "333"}, {"role_name", "s3r"}}},
        {"a bucket without a region is none",
         [](Dict& y) {
             // A name alone does not describe a usable bucket, so the whole s3 entry becomes null
             // instead of a partly filled one.
             y["aws"] = {{"s3", {{"name", "bk"}}}};
         },
         "/backup/s3", nullptr},
        {"no controller", [](Dict& y) { y.erase("norvalis"); }, "/controller_ip", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dict y = yaml();
        c.edit(y);
        EXPECT_EQ(ConfigAdaptorMultipleVpcMigration(y, 0, 0, 0).getConfig()[Dict::json_pointer(c.path)],
                  c.expected);
    }
}

TEST(ConfigAdaptorVpcMigration, PositionsPastTheirListsAreRefused) {
    // Each call goes exactly one past the end of one list: there are two accounts, and the first
    // has one region with one VPC.
    EXPECT_THROW(ConfigAdaptorMultipleVpcMigration(yaml(), 2, 0, 0), base::ValueError);
    EXPECT_THROW(ConfigAdaptorMultipleVpcMigration(yaml(), 0, 1, 0), base::ValueError);
    EXPECT_THROW(ConfigAdaptorMultipleVpcMigration(yaml(), 0, 0, 1), base::ValueError);
}

TEST(ConfigAdaptor, ViewAndBackupFolder) {
    Dict y = yaml();
    y["aws"] = {{"s3", {{"name", "bk"}, {"region", "us-west-2"}, {"account", "333"}}}};
    const ConfigAdaptor view(ConfigAdaptorMultipleVpcMigration(y, 0, 0, 0).getConfig());
    EXPECT_EQ(view.vpc_id, "vpc-a");
    EXPECT_EQ(view.region, "us-east-1");
    EXPECT_EQ(view.aws_account_name, "first");
    EXPECT_EQ(view.controller_ip, "10.0.0.9");
    EXPECT_EQ(view.s3_bucket, "bk");
    EXPECT_EQ(view.hs_mode, 1);
    // The folder is the backup root followed by account, region and VPC, so VPCs do not share a
    // folder.
    EXPECT_EQ(view.backup_descriptor.getAbsolutePath(),
              "/srv/out/natgw_backups/111111111111/us-east-1/vpc-a");
    // The key prefix ends in a slash; without it a listing for vpc-a would also match a VPC whose
    // id merely begins that way.
    EXPECT_EQ(view.backup_descriptor.keyPrefix(), "ferrox/111111111111/us-east-1/vpc-a/");
    EXPECT_EQ(view.backup_descriptor.bucketOwner(), "333");
}

TEST(ConfigAdaptor, IdsThatWouldLeadOutOfTheBackupFolderAreRefused) {
    // The VPC id becomes a path component. A slash or two dots would lead elsewhere, and an empty
    // id would name the region's folder, shared by all its VPCs.
    for (const char* vpcId : {"../../etc", "a/b", "..", ""}) {
        SCOPED_TRACE(vpcId);
        Dict y = yaml();
        y["account_info"][0]["regions"][0]["vpcs"][0]["vpc_id"] = vpcId;
        // Conversion and view are built in one expression, so the test does not fix which of the
        // two refuses the id.
        EXPECT_THROW(ConfigAdaptor(ConfigAdaptorMultipleVpcMigration(y, 0, 0, 0).getConfig()),
                     base::ValueError);
    }
}

}  // namespace
}  // namespace ferrox::core
