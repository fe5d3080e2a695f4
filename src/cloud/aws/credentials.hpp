// AWS credentials and the default chain that finds them.
#pragma once

#include <string>

namespace cloud::aws {

struct Credentials {
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string sessionToken;
    // All fields empty: resolve through the default chain at call time.
    bool empty() const { return accessKeyId.empty() && secretAccessKey.empty() && sessionToken.empty(); }
};

}  // namespace cloud::aws
