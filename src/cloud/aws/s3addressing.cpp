// Where an S3 request goes: virtual-hosted or path-style addressing, and the region a
// bucket lives in as redirects tell it.
#include "cloud/aws/s3addressing.hpp"

#include <map>
#include <mutex>
#include <regex>

#include <pugixml.hpp>

#include "cloud/http/url.hpp"

namespace cloud::aws::s3 {
namespace {

// The one process-wide record of learnt regions, keyed by bucket name. redirectRegion writes it,
// bucketRegion reads it and forgetBucketRegions empties it; regions must be touched only while
// mutex is held.
struct RegionMemory {
    std::mutex mutex;
    std::map<std::string, std::string> regions;
};

// A function-local static is built on first use, and the language makes that first build
// thread-safe. Later use of the map still needs the mutex.
RegionMemory& memory() {
    static RegionMemory m;
    return m;
}

// The <Region> some redirect and signing errors carry in their body.
std::string regionInBody(const std::string& body) {
    pugi::xml_document doc;
    // A body that is empty or does not parse as XML gives an empty region, which redirectRegion
    // takes as no region named.
    if (body.empty() || !doc.load_buffer(body.data(), body.size())) return {};
    return doc.document_element().child_value("Region");
}

}  // namespace

bool isVirtualHostable(const std::string& bucket) {
    // One first character, 1 to 61 in the middle and one last add up to 3 to 63. Static, so the
    // pattern is compiled once.
    static const std::regex label(R"(^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$)");
    return std::regex_match(bucket, label);
}

std::string requestUrl(const Endpoint& endpoint, const std::string& bucket, const std::string& wirePath) {
    const std::string bucketPath = "/" + bucket;
    // The character after the prefix must end the bucket segment. For bucket "pics", "/pics/a" and
    // "/pics?x" match, while "/pics2/a" does not and stays path-style.
    bool addressesBucket = !bucket.empty() && wirePath.compare(0, bucketPath.size(), bucketPath) == 0 &&
                           (wirePath.size() == bucketPath.size() || wirePath[bucketPath.size()] == '/' ||
                            wirePath[bucketPath.size()] == '?');
    if (!addressesBucket || endpoint.configured || !isVirtualHostable(bucket)) return endpoint.url + wirePath;
    std::string rest = wirePath.substr(bucketPath.size());
    // The remainder must begin with a slash once the bucket is gone: "/pics?x" leaves "?x", which
    // becomes "/?x".
    if (rest.empty() || rest[0] == '?') rest = "/" + rest;
    return http::Url::parse(endpoint.url).withHostLabel(bucket) + rest;
}

std::string bucketRegion(const std::string& bucket, const std::string& clientRegion) {
    auto& m = memory();
    std::lock_guard lock(m.mutex);
    auto it = m.regions.find(bucket);
    return it == m.regions.end() ? clientRegion : it->second;
}

std::string redirectRegion(const std::string& operation, const std::string& bucket,
                           const std::string& usedRegion, const http::Response& response,
                           const protocol::WireError& error) {
    if (bucket.empty()) return {};
    long status = response.status;
    // The answer to a HEAD request has no body and so no error code, which is why a plain 400
    // counts for HeadBucket.
    bool redirect = status == 301 || status == 302 || status == 307 || error.code == "PermanentRedirect" ||
                    error.code == "AuthorizationHeaderMalformed" ||
                    (status == 400 && operation == "HeadBucket");
    if (!redirect) return {};
    std::string region = response.header("x-amz-bucket-region");
    if (region.empty()) region = regionInBody(response.body);
    // The region already used is no news: returning it would point the caller back to where the
    // request just failed.
    if (region.empty() || region == usedRegion) return {};
    auto& m = memory();
    std::lock_guard lock(m.mutex);
    m.regions[bucket] = region;
    return region;
}

void forgetBucketRegions() {
    auto& m = memory();
    std::lock_guard lock(m.mutex);
    m.regions.clear();
}

}  // namespace cloud::aws::s3
