// The Resource Manager REST client: bearer-authenticated JSON requests to the cloud's ARM
// endpoint with azure-core's retries, and the single-shot form of the direct REST calls.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.hpp"
#include "cloud/azure/credentials.hpp"
#include "cloud/http/http.hpp"

namespace cloud::azure {

using Query = std::vector<std::pair<std::string, std::string>>;

// The text with every byte but letters, digits and "_.-~" as %XX: how the SDK puts a path
// parameter (a name with blanks, slashes or non-ASCII letters) into a URL.
std::string encodePathSegment(std::string_view text);
// The pattern with each "{}" replaced by the next argument, encoded as a path segment.
std::string armPath(std::string_view pattern, std::initializer_list<std::string_view> args);

// One request and the answer it got.
struct Exchange {
    std::string method;
    std::string url;
    http::Response response;

    // The body as JSON; null for an empty body; HttpResponseError for a body that is none.
    base::Dict json() const;
    // Throws the error the answer holds (ResourceNotFoundError for 404) unless its status is
    // one of these.
    const Exchange& expect(std::initializer_list<long> statuses) const;
};

// A request of the direct REST form: sent once, exactly with these headers after
// Authorization, the query in this order.
struct RawRequest {
    std::string method = "GET";
    std::string path;  // under the endpoint, already built (see armPath)
    Query query;
    http::Headers headers;
    std::optional<std::string> body;
};

class ArmClient {
public:
    // Sends through the credential's transport to its cloud's endpoint. Sends nothing yet.
    explicit ArmClient(ClientSecretCredential credential);

    // Sends method path?{extraQuery}&api-version=... with Authorization, Accept,
    // Content-Type (when there is a body), x-ms-client-request-id and User-Agent; retries
    // as azure-core does. Gives the last answer whatever its status; http::ConnectionError
    // when no attempt got one.
    Exchange send(const std::string& method, const std::string& path, const std::string& apiVersion,
                  const std::optional<base::Dict>& body = std::nullopt, const Query& extraQuery = {}) const;
    // GETs a URL Azure handed back (nextLink, Azure-AsyncOperation, Location) as given. A URL
    // off the endpoint's own scheme, host and port is a base::ValueError: nothing is sent
    // and the token goes nowhere else.
    Exchange follow(const std::string& url) const;
    // One request, no retry, the status not looked at; gives the body parsed as JSON
    // (base::ValueError naming the URL when it is not JSON).
    base::Dict sendRaw(const RawRequest& request) const;

    const Cloud& cloud() const { return credential_.cloud(); }
    const ClientSecretCredential& credential() const { return credential_; }

private:
    http::Headers headers(bool hasBody) const;
    Exchange sendWithRetries(http::Request request) const;
    http::Options options() const;

    ClientSecretCredential credential_;
};

}  // namespace cloud::azure
