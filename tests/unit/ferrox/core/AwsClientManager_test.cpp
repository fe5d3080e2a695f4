// Which credentials the VPC's clients and the bucket's client act with.
#include "ferrox/core/AwsClientManager.hpp"

#include <gtest/gtest.h>

#include "fakes/aws/scripted_backend.hpp"

namespace ferrox::core {
namespace {

using base::Dict;

// Checks which region and which credentials the client manager gives to the EC2, CloudWatch and S3
// clients it creates. This helper shapes an AssumeRole reply whose secret and token are derived
// from the key id, so a client's credentials show which role they came from. The tests script such
// replies, ask the manager for clients and then count the AssumeRole calls.
Dict credentials(const std::string& key) {
    return {{"Credentials",
             {{"AccessKeyId", key},
              {"SecretAccessKey", "secret-" + key},
              {"SessionToken", "token-" + key},
              {"Expiration", "2030-01-01T00:00:00Z"}}}};
}

TEST(AwsClientManager, AccountRoleOnceForTheVpcAndTheBucketsOwnRoleForS3) {
    auto backend = std::make_shared<fakes::aws::ScriptedBackend>();
    // The manager takes only a configuration and makes its clients itself, so the scripted backend
    // reaches them through this scope.
    fakes::aws::ScopedBackend scope(backend);
    backend->on("AssumeRole").reply(credentials("ASIAVPCVPCVPCVPC1"));
    // The narrower reply answers only the bucket's role, whose ARN is put together from the
    // bucket's account and role name; any other role gets the reply above.
    backend->on("AssumeRole")
        .where({{"RoleArn", "arn:aws:iam::333333333333:role/s3r"}})
        .reply(credentials("ASIAS3S3S3S3S3S31"));
    const Dict config = {
        {"region", "eu-west-1"},
        {"account", {{"account_id", "111111111111"}, {"role_arn", "arn:aws:iam::111111111111:role/app"}}},
        {"backup",
         {{"s3",
           {{"bucket", "bk"}, {"region", "us-west-2"}, {"account", "333333333333"}, {"role_name", "s3r"}}}}}};
    AwsClientManager manager(config);

    const auto ec2 = manager.getEc2Client();
    const auto cw = manager.getCwClient();
    const auto s3 = manager.getS3Client();
    EXPECT_EQ(ec2.region(), "eu-west-1");
    EXPECT_EQ(cw.service(), "cloudwatch");
    EXPECT_EQ(ec2.credentials().accessKeyId, "ASIAVPCVPCVPCVPC1");
    EXPECT_EQ(cw.credentials().sessionToken, "token-ASIAVPCVPCVPCVPC1");
    EXPECT_EQ(s3.region(), "us-west-2");
    EXPECT_EQ(s3.credentials().accessKeyId, "ASIAS3S3S3S3S3S31");
    const auto assumed = backend->callsTo("AssumeRole");
    // Three clients but two calls: EC2 and CloudWatch share the credentials of one assumed role.
    ASSERT_EQ(assumed.size(), 2u);
    EXPECT_EQ(assumed[0].params["RoleArn"], "arn:aws:iam::111111111111:role/app");
}

TEST(AwsClientManager, WithoutRolesTheDefaultChainSigns) {
    auto backend = std::make_shared<fakes::aws::ScriptedBackend>();
    fakes::aws::ScopedBackend scope(backend);
    AwsClientManager manager(
        {{"region", "eu-west-1"},
         {"account", {{"account_id", "111111111111"}, {"role_arn", nullptr}}},
         {"backup",
          {{"s3",
            {{"bucket", "bk"}, {"region", "us-west-2"}, {"account", nullptr}, {"role_name", nullptr}}}}}});
    // Empty credentials mean that no role was assumed.
    EXPECT_TRUE(manager.getEc2Client().credentials().empty());
    EXPECT_TRUE(manager.getS3Client().credentials().empty());
    EXPECT_EQ(manager.getS3Client().region(), "us-west-2");
    AwsClientManager noBucket(
        {{"region", "eu-west-1"}, {"account", {{"role_arn", nullptr}}}, {"backup", {{"s3", nullptr}}}});
    // Without a bucket the S3 client falls back to the VPC's region.
    EXPECT_EQ(noBucket.getS3Client().region(), "eu-west-1");
    EXPECT_TRUE(backend->calls().empty());
}

}  // namespace
}  // namespace ferrox::core
