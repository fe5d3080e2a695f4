// The one HTTPS client of the system: a thin wrapper over libcurl with TLS verification
// always on.
#pragma once

#include <functional>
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
    // Sent as given (no Content-Type is added when absent); a value with a line break is a
    // ValueError.
    Headers headers;
    std::string body;
    // Streams the request body from this file instead of `body` (uploads).
    std::optional<std::string> bodyFile;
    // Streams a 2xx response body into this file instead of Response::body (downloads). The
    // file appears only once the whole answer has arrived; any other status leaves the file
    // alone and puts the (error) body into Response::body.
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
    // 0: no total limit.
    double totalTimeoutSeconds = 120;
    // Gives up when no byte moves either way for this long; 0: no such limit.
    double readInactivitySeconds = 0;
    // Gives the transfer up (a ConnectionError) once this says so: asked whenever bytes move and
    // about once a second while none do. Empty: never.
    std::function<bool()> giveUpWhen;
    // Sends over a new connection. libcurl sends a request again by itself when a reused
    // connection dies before any byte of the answer, and only then: a request that must go out
    // once (one that changes something) takes a fresh connection, and such a death is then a
    // ConnectionError like any other.
    bool freshConnection = false;
};

// No HTTP answer at all (refused, reset, DNS, TLS, time-out), as opposed to an HTTP error status.
// The text names the method and the URL without its query; never headers or bodies.
class ConnectionError : public std::runtime_error {
public:
    // Tls: the TLS handshake failed or its checks refused the peer (its certificate, its name,
    // our trust store), which no second attempt mends.
    enum class Kind { Refused, Timeout, Tls, Dns, Other };
    explicit ConnectionError(const std::string& what, Kind kind = Kind::Other, bool requestSent = false)
        : std::runtime_error(what), kind_(kind), requestSent_(requestSent) {}
    [[nodiscard]] Kind kind() const { return kind_; }
    // The request went out before the failure, so the peer may have acted on it.
    [[nodiscard]] bool requestSent() const { return requestSent_; }

private:
    Kind kind_;
    bool requestSent_;
};

// The kind as log lines name it: "refused", "timeout", "tls", "dns", "other".
[[nodiscard]] const char* kindName(ConnectionError::Kind kind);

// Sends one request and returns whatever status the peer answered; throws ConnectionError
// when there is no answer. Connections are kept per thread and CA bundle, and reused.
[[nodiscard]] Response send(const Request& request, const Options& options = {});

// The URL without query string, fragment or user info: the form fit for logs and errors.
std::string redactedUrl(const std::string& url);

// The system's CA file, which libcurl trusts by default: the one it was built with, else the
// usual place.
[[nodiscard]] std::string systemCaFile();

}  // namespace cloud::http
