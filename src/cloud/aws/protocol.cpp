// The AWS wire protocols our services speak (ec2, query, json, rest-xml): requests from validated
// params, results and errors from replies, all driven by the service model.
#include "cloud/aws/protocol.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/text.hpp"
#include "cloud/aws/protocol_internal.hpp"
#include "cloud/aws/protocol_restxml.hpp"
#include "cloud/aws/wire.hpp"

namespace cloud::aws::protocol {
namespace detail {

// Picks the protocol implementation for a service and finishes what it returns. serialize,
// parseResult and parseError each check the protocol, then branch to rest-xml, json or the query
// parser shared by ec2 and query. parseResult puts ResponseMetadata on top of the parsed output,
// while parseError falls back to the HTTP status when no error document was read. The detail
// helpers ahead of them convert timestamps and build result objects for the protocol
// implementations.
base::Dict timestampParam(const base::Dict& value, std::string_view format) {
    auto t = wire::parseTimestamp(value);
    if (!t) throw base::ValueError(fmt::format("not a timestamp: {}", base::textForm(value)));
    auto f = base::text::lower(format);
    // The format was lower-cased, so the model's "unixTimestamp" matches here. A format that
    // matches neither test, an empty one included, falls through to ISO 8601.
    if (f == "unixtimestamp") return wire::unixSeconds(*t);
    if (f == "rfc822") return wire::rfc822(*t);
    return wire::iso8601Z(*t);
}

std::string timestampResult(std::string_view text) {
    auto t = wire::parseTimestampText(text);
    return t ? wire::isoText(*t) : std::string(text);
}

// Does not look for an existing member of that name, so the caller must not append a name twice.
// The value must already be an object: get_ref throws on a null one.
void appendMember(base::Dict& object, std::string_view name, base::Dict&& value) {
    object.get_ref<base::Dict::object_t&>().emplace_back(std::string(name), std::move(value));
}

// Reserving up front keeps appends from reallocating, which would copy the members already there
// because their keys are const.
base::Dict objectWithRoom(std::size_t members) {
    base::Dict object(base::Dict::value_t::object);
    object.get_ref<base::Dict::object_t&>().reserve(members);
    return object;
}

base::Dict arrayWithRoom(std::size_t items) {
    base::Dict array(base::Dict::value_t::array);
    array.get_ref<base::Dict::array_t&>().reserve(items);
    return array;
}

std::string reasonPhrase(long status) {
    switch (status) {
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 413: return "Request Entity Too Large";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

}  // namespace detail

namespace {

base::Dict responseMetadata(const std::string& requestId, const http::Response& response,
                            const std::string* hostId = nullptr) {
    base::Dict headers = base::Dict::object();
    for (const auto& [k, v] : response.headers) {
        std::string key = base::text::lower(k);
        // Header names differing only in case share one entry: "X-A: 1" and "x-a: 2" become "x-a":
        // "1, 2". The right side of an assignment is evaluated first, so contains() runs before
        // operator[] on the left creates the entry.
        headers[key] = headers.contains(key) ? headers[key].get<std::string>() + ", " + v : v;
    }
    base::Dict meta = base::Dict::object();
    if (!requestId.empty()) meta["RequestId"] = requestId;
    // A given host id is recorded even when it is empty, whereas an empty request id leaves
    // RequestId out.
    if (hostId) meta["HostId"] = *hostId;
    meta["HTTPStatusCode"] = response.status;
    meta["HTTPHeaders"] = std::move(headers);
    return meta;
}

// A member added to an object at full capacity would copy every member on the way (their
// keys are const, so the vector cannot move them): the whole result tree, for a big reply.
// The members are moved into an object with room instead.
void setMember(base::Dict& object, const std::string& name, base::Dict value) {
    if (object.is_null()) object = base::Dict::object();
    auto& members = object.get_ref<base::Dict::object_t&>();
    for (auto& [key, member] : members)
        if (key == name) {
            // An existing member keeps its position and only its value is replaced.
            member.swap(value);
            return;
        }
    // With 3 members at capacity 3, the new vector gets room for 4, so the append below does not
    // reallocate. Keys are copied and values moved.
    if (members.size() == members.capacity()) {
        base::Dict::object_t roomy;
        roomy.reserve(members.size() + 1);
        for (auto& [key, member] : members) roomy.emplace_back(key, std::move(member));
        members.swap(roomy);
    }
    detail::appendMember(object, name, std::move(value));
}

bool isJson(const model::ServiceModel& svc) { return svc.protocol == "json"; }
bool isRestXml(const model::ServiceModel& svc) { return svc.protocol == "rest-xml"; }

// Runs first in each entry point, so a service that is neither rest-xml nor json can be taken for
// ec2 or query afterwards.
void requireSupported(const model::ServiceModel& svc) {
    if (svc.protocol != "ec2" && svc.protocol != "query" && svc.protocol != "json" &&
        !isRestXml(svc))
        throw std::logic_error(
            fmt::format("the {} protocol of {} is not spoken here", svc.protocol, svc.service));
}

bool isBlank(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

}  // namespace

WireRequest serialize(const model::ServiceModel& svc, const model::Operation& op, const base::Dict& params) {
    requireSupported(svc);
    if (isRestXml(svc)) return detail::serializeRestXml(svc, op, params);
    return isJson(svc) ? detail::serializeJson(svc, op, params) : detail::serializeQuery(svc, op, params);
}

base::Dict parseResult(const model::ServiceModel& svc, const model::Operation& op,
                       const http::Response& response) {
    requireSupported(svc);
    std::string requestId;
    base::Dict result;
    if (isRestXml(svc)) {
        result = detail::parseRestXmlResult(svc, op, response);
        // S3 names its request by x-amz-request-id, with the host id beside it.
        requestId = response.header("x-amzn-requestid");
        if (requestId.empty()) {
            requestId = response.header("x-amz-request-id");
            if (!requestId.empty()) {
                auto hostId = response.header("x-amz-id-2");
                setMember(result, "ResponseMetadata", responseMetadata(requestId, response, &hostId));
                return result;
            }
        }
    } else if (isJson(svc)) {
        result = detail::parseJsonResult(svc, op, response.body);
        requestId = response.header("x-amzn-requestid");
    } else {
        // The query parser hands the request id back through its last argument; the other branches
        // take it from headers.
        result = detail::parseQueryResult(svc, op, response.body, requestId);
    }
    // Set after parsing, so it comes last, unless the output already has a member of this name,
    // which is then overwritten in place.
    setMember(result, "ResponseMetadata", responseMetadata(requestId, response));
    return result;
}

WireError parseError(const model::ServiceModel& svc, const http::Response& response) {
    requireSupported(svc);
    WireError error;
    std::string_view body = response.body;
    // A 5xx with a blank or HTML body skips the protocol parsers. The blank test must come first:
    // on a blank body find_first_not_of can return npos, and substr would then throw.
    bool generic = response.status >= 500 &&
                   (isBlank(body) || body.substr(body.find_first_not_of(" \t\r\n")).rfind("<html>", 0) == 0);
    bool parsed = !generic && (isRestXml(svc) ? detail::parseRestXmlError(response, error)
                               : isJson(svc)  ? detail::parseJsonError(response, error)
                                              : detail::parseQueryError(body, error));
    if (!parsed) {
        // A 503 with an empty body gives code "503" and message "Service Unavailable"; a status
        // missing from the table leaves the message empty.
        error.code = std::to_string(response.status);
        error.message = detail::reasonPhrase(response.status);
    }
    // Headers only fill a gap, so an id found by the parser wins.
    if (error.requestId.empty()) error.requestId = response.header("x-amzn-requestid");
    if (error.requestId.empty()) error.requestId = response.header("x-amz-request-id");
    return error;
}

}  // namespace cloud::aws::protocol
