// The Azure clouds kelvo can work in: where Resource Manager and the login service are, and
// the scope a token must be asked for.
#include "cloud/azure/cloud.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/text.hpp"

namespace cloud::azure {
namespace {

using base::text::env;

// A bare host gets https://; any other scheme is refused, since the secret and the bearer
// token travel to these hosts.
std::string httpsBase(const char* variable, std::string url) {
    if (url.find("://") == std::string::npos) url = "https://" + url;
    if (url.rfind("https://", 0) != 0)
        throw base::ValueError(fmt::format("{} must be an https URL, not '{}'", variable, url));
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

Cloud publicCloud() {
    return {"public", "https://management.azure.com", "https://login.microsoftonline.com",
            "https://management.azure.com/.default", ""};
}

Cloud chinaCloud() {
    return {"china", "https://management.chinacloudapi.cn", "https://login.chinacloudapi.cn",
            "https://management.chinacloudapi.cn/.default", ""};
}

Cloud cloudFromEnvironment() {
    const std::string name = env("ARM_ENVIRONMENT");
    Cloud cloud;
    if (name.empty() || name == "public") {
        cloud = publicCloud();
    } else if (name == "china") {
        cloud = chinaCloud();
    } else {
        throw base::ValueError(
            fmt::format("ARM_ENVIRONMENT must be one of public, china, not '{}'", name));
    }
    if (const auto authority = env("AZURE_AUTHORITY_HOST"); !authority.empty())
        cloud.authorityHost = httpsBase("AZURE_AUTHORITY_HOST", authority);
    // The token keeps the cloud's scope: a test endpoint stands in for that cloud's ARM.
    if (const auto endpoint = env("KELVO_ARM_ENDPOINT"); !endpoint.empty())
        cloud.armEndpoint = httpsBase("KELVO_ARM_ENDPOINT", endpoint);
    cloud.caBundle = env("KELVO_AZURE_CA_BUNDLE");
    return cloud;
}

}  // namespace cloud::azure
