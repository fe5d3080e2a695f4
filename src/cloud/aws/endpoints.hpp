// Where each AWS service of ours is reached and how requests to it are signed.
#pragma once

#include <string>

namespace cloud::aws {

struct Endpoint {
    std::string url;            // scheme and host (and port), no trailing slash
    std::string signingRegion;  // region in the SigV4 scope
    std::string signingName;    // service in the SigV4 scope
    bool configured = false;    // the URL came from AWS_ENDPOINT_URL(_<SERVICE>)
};

// The endpoint of a service (model name: ec2, s3, sts, iam, elbv2, directconnect,
// service-quotas, cloudwatch) in a region of the aws, aws-cn or aws-us-gov partition. IAM is
// global per partition and takes an empty region. AWS_ENDPOINT_URL_<SERVICE ID> and then
// AWS_ENDPOINT_URL replace the URL unless AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is true.
// ValueError for an unknown service, a missing region or one that is no host label.
Endpoint resolveEndpoint(const std::string& service, const std::string& region);

// Extra CA bundle for AWS calls: AWS_CA_BUNDLE, else the selected profile's `ca_bundle`;
// empty when none.
std::string caBundle();

}  // namespace cloud::aws
