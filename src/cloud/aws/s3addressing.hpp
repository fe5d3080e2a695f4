// Where an S3 request goes: virtual-hosted or path-style addressing, and the region a
// bucket lives in as redirects tell it.
#pragma once

#include <string>

#include "cloud/aws/endpoints.hpp"
#include "cloud/aws/protocol.hpp"
#include "cloud/http/http.hpp"

namespace cloud::aws::s3 {

// A name that can stand as a host label over HTTPS: 3 to 63 lower-case letters, digits and
// hyphens, starting and ending with a letter or digit (a dot would break the certificate).
bool isVirtualHostable(const std::string& bucket);

// The URL of a request built path-style ("/<bucket>/<key>?<query>") on this endpoint: the
// bucket moves into the host name unless its name does not allow it or the endpoint is a
// configured override (local stand-ins answer path-style only).
std::string requestUrl(const Endpoint& endpoint, const std::string& bucket, const std::string& wirePath);

// The region requests for this bucket go to: the one an earlier redirect told, else the
// client's own.
std::string bucketRegion(const std::string& bucket, const std::string& clientRegion);

// When this error answer is a region redirect (301, 302, 307, PermanentRedirect, a wrong
// signing region, a 400 to HeadBucket) that names the bucket's region: that region, which is
// also remembered for the bucket. Empty otherwise, or when it names the region already used.
std::string redirectRegion(const std::string& operation, const std::string& bucket,
                           const std::string& usedRegion, const http::Response& response,
                           const protocol::WireError& error);

// Tests only: forget the regions learnt from redirects.
void forgetBucketRegions();

}  // namespace cloud::aws::s3
