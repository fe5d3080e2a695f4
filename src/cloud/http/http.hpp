// The one HTTPS client of the system: a thin wrapper over libcurl with TLS verification
// always on.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace cloud::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // Streams the request body from this file instead of `body` (uploads).
    std::optional<std::string> bodyFile;
    // Streams the response body into this file instead of Response::body (downloads).
    std::optional<std::string> responseFile;
};

struct Response {
    long status = 0;
    Headers headers;
    std::string body;
    // First header of that name, compared without case; empty when absent.
    std::string header(const std::string& name) const;
};

struct Options {
    // Extra CA bundle (PEM file) trusted beside the system store; empty: system store only.
    std::string caBundle;
    double connectTimeoutSeconds = 10;
    double totalTimeoutSeconds = 120;
};

// No HTTP answer at all (refused, reset, DNS, TLS, time-out), as opposed to an HTTP error status.
class ConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Sends one request and returns whatever status the peer answered; throws ConnectionError
// when there is no answer.
Response send(const Request& request, const Options& options = {});

}  // namespace cloud::http
