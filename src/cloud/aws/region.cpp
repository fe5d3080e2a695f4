// The region a client uses when it is given none.
#include "cloud/aws/region.hpp"

#include <cstdlib>

#include "cloud/aws/profile.hpp"

namespace cloud::aws {

std::string defaultRegion() {
    for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"})
        if (const char* value = std::getenv(name); value && *value) return value;
    return configSetting("region");
}

}  // namespace cloud::aws
