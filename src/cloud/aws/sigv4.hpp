// AWS Signature Version 4: signs an HTTP request in place.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "cloud/aws/credentials.hpp"
#include "cloud/http/http.hpp"

namespace cloud::aws {

// Adds X-Amz-Date, X-Amz-Security-Token (when there is a session token), Host (from the URL),
// X-Amz-Content-SHA256 (signing name "s3": the hash of the body or of the body file) and
// Authorization, replacing earlier ones, so a retried request can be signed again. Every
// other header present is signed (but the hop-by-hop ones and User-Agent). The URL must
// carry its path and query already percent-encoded as AWS expects; for services other than
// s3 the path is normalised and encoded once more, as the canonical form requires.
void signV4(http::Request& request, const Credentials& credentials, const std::string& region,
            const std::string& signingName, base::clock::TimePoint when);

// Lower-case hex SHA-256 of the bytes, or of a file's content (std::runtime_error when it
// cannot be read).
std::string sha256Hex(std::string_view bytes);
std::string sha256FileHex(const std::string& path);

}  // namespace cloud::aws
