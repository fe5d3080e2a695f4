// Where each AWS service of ours is reached and how requests to it are signed.
#include "cloud/aws/endpoints.hpp"

#include <array>
#include <cctype>
#include <cstdlib>
#include <regex>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/text.hpp"
#include "cloud/aws/profile.hpp"

namespace cloud::aws {
namespace {

using base::text::env;
using base::text::lower;

// One row ties together the names a service goes by, which can differ: cloudwatch is the model
// name, but its host and its signature both use monitoring. A new service needs its own row here,
// or serviceEntry throws.
struct ServiceEntry {
    const char* model;      // botocore model name
    const char* prefix;     // host name prefix
    const char* signing;    // SigV4 service name
    const char* serviceId;  // names the endpoint override variable
    bool global;            // one endpoint per partition
};

constexpr std::array<ServiceEntry, 8> kServices{{
    {"ec2", "ec2", "ec2", "EC2", false},
    {"s3", "s3", "s3", "S3", false},
    {"sts", "sts", "sts", "STS", false},
    {"iam", "iam", "iam", "IAM", true},
    {"elbv2", "elasticloadbalancing", "elasticloadbalancing", "Elastic Load Balancing v2", false},
    {"directconnect", "directconnect", "directconnect", "Direct Connect", false},
    {"service-quotas", "servicequotas", "servicequotas", "Service Quotas", false},
    {"cloudwatch", "monitoring", "monitoring", "CloudWatch", false},
}};

// The IAM host is stored whole because resolveEndpoint uses it as it stands and does not build it
// from the prefix and dnsSuffix.
struct Partition {
    const char* dnsSuffix;
    const char* iamHost;
    const char* iamRegion;
};

constexpr Partition kAws{"amazonaws.com", "iam.amazonaws.com", "us-east-1"};
constexpr Partition kAwsCn{"amazonaws.com.cn", "iam.cn-north-1.amazonaws.com.cn", "cn-north-1"};
constexpr Partition kAwsUsGov{"amazonaws.com", "iam.us-gov.amazonaws.com", "us-gov-west-1"};

// Goes by the form of the region name, so a new region needs no change here: cn-north-1 gives
// kAwsCn and us-gov-west-1 gives kAwsUsGov. Everything else falls to kAws, including the empty
// region that IAM may be called with.
const Partition& partitionOf(const std::string& region) {
    static const std::regex china(R"(^cn-\w+-\d+$)");
    static const std::regex usGov(R"(^us-gov-\w+-\d+$)");
    if (std::regex_match(region, china)) return kAwsCn;
    if (std::regex_match(region, usGov)) return kAwsUsGov;
    return kAws;
}

const ServiceEntry& serviceEntry(const std::string& service) {
    for (const auto& entry : kServices)
        if (service == entry.model) return entry;
    throw base::ValueError(fmt::format("Unknown service: '{}'", service));
}

// A region goes into a host name: anything but one DNS label could point the call elsewhere.
void checkRegion(const std::string& region) {
    // One to 63 characters (1 + 61 + 1), with no hyphen at either end and no dot, slash, colon or
    // @ anywhere.
    static const std::regex label(R"(^[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?$)");
    if (!std::regex_match(region, label))
        throw base::ValueError(
            fmt::format("Provided region_name '{}' doesn't match a supported format.", region));
}

// "Direct Connect" gives AWS_ENDPOINT_URL_DIRECT_CONNECT. The cast to unsigned char is needed
// because toupper is undefined for negative values.
std::string overrideVariable(const ServiceEntry& entry) {
    std::string name = "AWS_ENDPOINT_URL_";
    for (const char* c = entry.serviceId; *c; ++c)
        name += *c == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    return name;
}

std::string configuredUrl(const ServiceEntry& entry) {
    // The word true counts in any case; another value, such as 1, leaves the overrides in force.
    if (lower(env("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) == "true") return {};
    std::string url = env(overrideVariable(entry).c_str());
    if (url.empty()) url = env("AWS_ENDPOINT_URL");
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

Endpoint resolveEndpoint(const std::string& service, const std::string& region) {
    const ServiceEntry& entry = serviceEntry(service);
    // This has to come before checkRegion, which would reject an empty region with a less helpful
    // message.
    if (region.empty() && !entry.global) throw base::ValueError("You must specify a region.");
    if (!region.empty()) checkRegion(region);
    const Partition& partition = partitionOf(region);
    Endpoint endpoint;
    endpoint.signingName = entry.signing;
    if (entry.global) {
        endpoint.url = fmt::format("https://{}", partition.iamHost);
        // IAM is signed for the partition's fixed region, so a call with eu-west-1 is signed for
        // us-east-1.
        endpoint.signingRegion = partition.iamRegion;
    } else if (service == "s3" && region == "us-east-1") {
        endpoint.url = "https://s3.amazonaws.com";
        endpoint.signingRegion = region;
    } else {
        endpoint.url = fmt::format("https://{}.{}.{}", entry.prefix, region, partition.dnsSuffix);
        endpoint.signingRegion = region;
    }
    // Runs last so that it can replace the results above. With an override, IAM too is signed for
    // the caller's region; if that is empty, the partition's region stays.
    if (const std::string configured = configuredUrl(entry); !configured.empty()) {
        endpoint.url = configured;
        endpoint.configured = true;
        if (!region.empty()) endpoint.signingRegion = region;
    }
    return endpoint;
}

std::string caBundle() {
    const std::string bundle = env("AWS_CA_BUNDLE");
    return bundle.empty() ? configSetting("ca_bundle") : bundle;
}

}  // namespace cloud::aws
