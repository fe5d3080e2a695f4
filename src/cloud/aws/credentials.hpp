// AWS credentials and the default chain that finds them.
#pragma once

#include <stdexcept>
#include <string>

namespace cloud::aws {

struct Credentials {
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string sessionToken;
    // All fields empty: resolve through the default chain at call time.
    bool empty() const { return accessKeyId.empty() && secretAccessKey.empty() && sessionToken.empty(); }
};

// Nothing in the chain had credentials.
class NoCredentialsError : public std::runtime_error {
public:
    NoCredentialsError() : std::runtime_error("Unable to locate credentials") {}
};

// A source was configured but gave no usable credentials (a missing named profile, half a
// key pair, a container endpoint that fails). The text never holds a key or token.
class CredentialRetrievalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `given` when it is not empty; else the default chain, first hit wins: the environment
// (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN), the selected profile in the
// shared credentials file, then in the config file, container credentials
// (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI / _FULL_URI), then the instance metadata service
// (IMDSv2; AWS_EC2_METADATA_SERVICE_ENDPOINT, AWS_EC2_METADATA_DISABLED). Credentials with
// an expiry (container, instance) are kept until shortly before it.
[[nodiscard]] Credentials resolveCredentials(const Credentials& given);

// Tests only: forget cached container and instance credentials.
void resetCredentialCacheForTest();

}  // namespace cloud::aws
