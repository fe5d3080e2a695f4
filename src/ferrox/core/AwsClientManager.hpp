// The AWS clients of one VPC's NAT-gateway migration: its account and region, and the
// backup bucket's.
#pragma once

#include <optional>

#include "base/value.hpp"
#include "cloud/aws/client.hpp"
#include "cloud/aws/credentials.hpp"

namespace ferrox::core {

class AwsClientManager {
public:
    // Takes the configuration of ConfigAdaptorMultipleVpcMigration::getConfig().
    explicit AwsClientManager(const base::Dict& config);

    // The role of the configuration is assumed on the first request and its credentials kept
    // for the manager's life; without a role the default credential chain signs.
    cloud::aws::Client getEc2Client();
    cloud::aws::Client getCwClient();
    // The bucket's region and role; without a bucket, a client of the VPC's region.
    cloud::aws::Client getS3Client();

private:
    cloud::aws::Credentials accountCredentials();

    std::string region_;
    base::Dict roleArn_;
    base::Dict s3_;
    std::optional<cloud::aws::Credentials> credentials_;
};

}  // namespace ferrox::core
