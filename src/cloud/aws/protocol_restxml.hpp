// The rest-xml protocol (S3): members placed in the URI, the query string, headers and an
// XML or raw body; results read from headers, the status and the body.
#pragma once

#include <string>
#include <string_view>

#include "cloud/aws/protocol.hpp"

namespace cloud::aws::protocol::detail {

WireRequest serializeRestXml(const model::ServiceModel& svc, const model::Operation& op,
                             const base::Dict& params);
base::Dict parseRestXmlResult(const model::ServiceModel& svc, const model::Operation& op,
                              const http::Response& response);
// false when the body holds no error document (HEAD answers never do).
bool parseRestXmlError(const http::Response& response, WireError& error);

// The checksum header an operation that requires one is sent with (x-amz-checksum-crc32 of
// the in-memory body); nothing for other operations.
void addRequiredChecksum(const model::Operation& op, WireRequest& request);

// Percent-encoding of URI labels and query members: unreserved characters kept, and '/'
// too where keepSlash (greedy labels such as an object key).
std::string uriEncode(std::string_view text, bool keepSlash = false);

}  // namespace cloud::aws::protocol::detail
