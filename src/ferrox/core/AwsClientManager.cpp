// The AWS clients of one VPC's NAT-gateway migration: its account and region, and the
// backup bucket's.
#include "ferrox/core/AwsClientManager.hpp"

#include "kelvo/aws.hpp"
#include "kelvo/commonkit.hpp"

namespace ferrox::core {
namespace {

using base::Dict;

// Missing optional members arrive here as null and become empty text, as does a value of another
// type such as a number.
std::string textOr(const Dict& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

cloud::aws::Credentials credentialsOf(const Dict& record) {
    return {textOr(base::get(record, "AccessKeyId")), textOr(base::get(record, "SecretAccessKey")),
            textOr(base::get(record, "SessionToken"))};
}

}  // namespace

// The sections "account" and "backup" must exist, but "role_arn" and "s3" inside them may be null.
// Each null selects a fallback later, in accountCredentials() and getS3Client().
AwsClientManager::AwsClientManager(const Dict& config)
    : region_(base::at(config, "region").get<std::string>()),
      roleArn_(base::get(base::at(config, "account"), "role_arn")),
      s3_(base::get(base::at(config, "backup"), "s3")) {}

cloud::aws::Credentials AwsClientManager::accountCredentials() {
    // The result is kept even when it is the empty Credentials of a configuration without a role.
    // If assuming the role throws, nothing is kept and the next request tries again.
    if (!credentials_)
        credentials_ =
            roleArn_.is_string()
                ? credentialsOf(kelvo::Common::get_temp_creds_for_account(roleArn_.get<std::string>()))
                : cloud::aws::Credentials{};
    return *credentials_;
}

cloud::aws::Client AwsClientManager::getEc2Client() { return {"ec2", region_, accountCredentials()}; }

cloud::aws::Client AwsClientManager::getCwClient() { return {"cloudwatch", region_, accountCredentials()}; }

cloud::aws::Client AwsClientManager::getS3Client() {
    // The account credentials are not used for S3: this client and the last one below are built
    // without any, whatever role the EC2 and CloudWatch clients use.
    if (s3_.is_null()) return {"s3", region_};
    const std::string region = s3_["region"].get<std::string>();
    const std::string account = textOr(base::get(s3_, "account"));
    const std::string role = textOr(base::get(s3_, "role_name"));
    // The role is used only when both account and role name are given. With one of them missing,
    // the client still gets the bucket's region but no role.
    if (!account.empty() && !role.empty()) return kelvo::Aws::getS3Client(account, role, region);
    return {"s3", region};
}

}  // namespace ferrox::core
