// What the protocol implementations share; not for use outside src/cloud/aws/protocol*.
#pragma once

#include <string>
#include <string_view>

#include "cloud/aws/protocol.hpp"
#include "cloud/aws/xmlpull.hpp"

namespace cloud::aws::protocol::detail {

// A timestamp param as the request wants it (format: the model's timestampFormat or the
// protocol's default, "iso8601", "unixTimestamp" or "rfc822").
base::Dict timestampParam(const base::Dict& value, std::string_view format);
// A timestamp from a reply as results carry it (ISO-8601 text); text that is no time stays.
std::string timestampResult(std::string_view text);

// Results are built member by member in model order, so a member is appended without the
// look-up operator[] does, its key moved in rather than copied.
void appendMember(base::Dict& object, std::string_view name, base::Dict&& value);
base::Dict objectWithRoom(std::size_t members);
base::Dict arrayWithRoom(std::size_t items);

// The standard reason phrase of an HTTP status ("" when unknown).
std::string reasonPhrase(long status);

WireRequest serializeQuery(const model::ServiceModel& svc, const model::Operation& op,
                           const base::Dict& params);
base::Dict parseQueryResult(const model::ServiceModel& svc, const model::Operation& op, std::string_view body,
                            std::string& requestId);
// false when the body holds no error document of these protocols.
bool parseQueryError(std::string_view body, WireError& error);

WireRequest serializeJson(const model::ServiceModel& svc, const model::Operation& op,
                          const base::Dict& params);
base::Dict parseJsonResult(const model::ServiceModel& svc, const model::Operation& op, std::string_view body);
bool parseJsonError(const http::Response& response, WireError& error);

// The reply's root element as a value of that shape, read as the query protocols read their
// results (rest-xml bodies follow the same rules).
base::Dict readXml(const model::ServiceModel& svc, xml::PullReader& in, const model::Ref& ref);

}  // namespace cloud::aws::protocol::detail
