// The AWS wire protocols our services speak (ec2, query, json, rest-xml): requests from validated
// params, results and errors from replies, all driven by the service model.
#pragma once

#include <string>

#include "base/value.hpp"
#include "cloud/aws/model.hpp"
#include "cloud/http/http.hpp"

namespace cloud::aws::protocol {

// A request before it has a host, a date and a signature.
struct WireRequest {
    std::string method = "POST";
    std::string path = "/";  // with the query string, if any
    http::Headers headers;
    std::string body;
};

struct WireError {
    std::string code;
    std::string message;
    std::string requestId;
};

// params must have passed model::validate.
WireRequest serialize(const model::ServiceModel& svc, const model::Operation& op, const base::Dict& params);

// An answer with a status below 300: the output members in model order (members the model
// does not know are left out), then ResponseMetadata (RequestId, HTTPStatusCode, HTTPHeaders).
base::Dict parseResult(const model::ServiceModel& svc, const model::Operation& op,
                       const http::Response& response);

// Any other answer. A body that carries no error document gives the HTTP status as the code
// and its reason phrase as the message.
WireError parseError(const model::ServiceModel& svc, const http::Response& response);

}  // namespace cloud::aws::protocol
