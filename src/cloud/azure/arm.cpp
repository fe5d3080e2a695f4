// The Resource Manager REST client.
#include "cloud/azure/arm.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "cloud/azure/errors.hpp"
#include "cloud/azure/retry.hpp"
#include "cloud/http/url.hpp"

namespace cloud::azure {
namespace {

// Builds Resource Manager requests, sends them through the credential's transport and hands back
// the answers. send and follow put together a URL and headers and pass them to sendWithRetries,
// which repeats the request until the retry state gives no further wait. The resulting Exchange
// leaves the status to the caller, who usually checks it with expect before reading json. sendRaw
// goes to the transport directly, once, and parses the answer itself.
base::log::Logger& logger() { return base::log::getLogger("kelvo.cloud.azure"); }

// Decides which finished requests are logged at debug level; reads are left out.
bool changes(const std::string& method) { return method != "GET" && method != "HEAD"; }

// Names and values are both percent-encoded, so a '&' or '=' in a value cannot split the query; a
// space becomes %20, not '+'.
std::string queryText(const Query& query) {
    std::string out;
    for (const auto& [name, value] : query)
        out += (out.empty() ? "" : "&") + encodePathSegment(name) + "=" + encodePathSegment(value);
    return out;
}

// Same scheme, host and port, and no user info that could name another identity.
bool sameOrigin(const std::string& url, const std::string& endpoint) {
    const auto given = http::Url::parse(url);
    const auto home = http::Url::parse(endpoint);
    const auto prefix = given.scheme() + "://" + given.host();
    return !given.host().empty() && url.compare(0, prefix.size(), prefix) == 0 &&
           base::text::lower(given.scheme()) == base::text::lower(home.scheme()) &&
           given.hostHeader() == home.hostHeader();
}

}  // namespace

std::string encodePathSegment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned bytes keep isalnum defined and the shifts below within kHex: '/' is 0x2F, giving
    // kHex[2] and kHex[15], so "%2F".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string armPath(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    auto arg = args.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.compare(i, 2, "{}") == 0) {
            if (arg == args.end()) throw std::logic_error("armPath: too few arguments");
            // Encoding keeps an argument within one segment: "/a/{}/b" with "x/y" gives
            // "/a/x%2Fy/b". Arguments are not scanned for "{}" themselves.
            out += encodePathSegment(*arg++);
            ++i;
        } else {
            out += pattern[i];
        }
    }
    // A count that does not match the pattern is a programming error, hence logic_error and not
    // the ValueError used for bad input.
    if (arg != args.end()) throw std::logic_error("armPath: too many arguments");
    return out;
}

base::Dict Exchange::json() const {
    if (response.body.empty()) return nullptr;
    // The last argument makes a parse failure come back as a discarded value instead of an
    // exception, so the error raised can carry the response, method and URL.
    auto doc = base::Dict::parse(response.body, nullptr, false);
    if (doc.is_discarded()) raiseFor(response, method, url, "Error occurred in deserializing the response body.");
    return doc;
}

const Exchange& Exchange::expect(std::initializer_list<long> statuses) const {
    for (long s : statuses)
        if (s == response.status) return *this;
    // raiseFor has to throw, since nothing is returned after it. The reference given on success is
    // to this Exchange, so a chained call on a temporary must be finished within the same
    // expression.
    raiseFor(response, method, url);
}

ArmClient::ArmClient(ClientSecretCredential credential) : credential_(std::move(credential)) {}

http::Options ArmClient::options() const {
    http::Options o;
    o.caBundle = cloud().caBundle;
    return o;
}

http::Headers ArmClient::headers(bool hasBody) const {
    http::Headers h{{"Authorization", "Bearer " + credential_.getToken().token}, {"Accept", "application/json"}};
    if (hasBody) h.emplace_back("Content-Type", "application/json");
    // Made once per request, not per attempt: sendWithRetries resends the same headers, so retries
    // share this id and the token.
    h.emplace_back("x-ms-client-request-id", base::uuid4());
    h.emplace_back("User-Agent", "kelvo/" KELVO_VERSION);
    return h;
}

Exchange ArmClient::send(const std::string& method, const std::string& path, const std::string& apiVersion,
                         const std::optional<base::Dict>& body, const Query& extraQuery) const {
    Query query = extraQuery;
    query.emplace_back("api-version", apiVersion);
    http::Request request;
    request.method = method;
    // The path is used as it stands and must already be encoded, as armPath does; only the query
    // is encoded here.
    request.url = cloud().armEndpoint + path + "?" + queryText(query);
    if (body) request.body = body->dump();
    request.headers = headers(body.has_value());
    return sendWithRetries(std::move(request));
}

Exchange ArmClient::follow(const std::string& url) const {
    // Checked before headers() asks for a token, so a refused URL costs no token request.
    if (!sameOrigin(url, cloud().armEndpoint))
        throw base::ValueError(fmt::format("refusing to follow {}: not on the Resource Manager endpoint {}",
                                           http::redactedUrl(url), cloud().armEndpoint));
    http::Request request;
    request.url = url;
    request.headers = headers(false);
    return sendWithRetries(std::move(request));
}

Exchange ArmClient::sendWithRetries(http::Request request) const {
    Retries retries(request.method);
    for (;;) {
        http::Response response;
        try {
            response = credential_.transport()->send(request, options());
        } catch (const http::ConnectionError& e) {
            const auto wait = retries.afterNoAnswer();
            // No wait means the retries are used up or not allowed, and the last connection error
            // goes to the caller unchanged. Other exceptions are not caught and end the loop at
            // once.
            if (!wait) throw;
            announceAndWait(request.method, request.url, fmt::format("no answer ({})", e.what()), retries.retried(),
                            *wait);
            continue;
        }
        // An answer that brings no wait is final, even with an error status; judging it is left to
        // expect.
        if (const auto wait = retries.afterAnswer(response)) {
            announceAndWait(request.method, request.url, std::to_string(response.status), retries.retried(), *wait);
            continue;
        }
        if (changes(request.method))
            logger().debug(fmt::format("{} {}: {}", request.method, http::redactedUrl(request.url), response.status));
        return {request.method, request.url, std::move(response)};
    }
}

base::Dict ArmClient::sendRaw(const RawRequest& raw) const {
    http::Request request;
    request.method = raw.method;
    // No api-version is added here, so the caller's query must hold it when the call needs one.
    request.url = cloud().armEndpoint + raw.path + (raw.query.empty() ? "" : "?" + queryText(raw.query));
    request.headers = {{"Authorization", "Bearer " + credential_.getToken().token}};
    request.headers.insert(request.headers.end(), raw.headers.begin(), raw.headers.end());
    if (raw.body) request.body = *raw.body;
    const auto response = credential_.transport()->send(request, options());
    if (changes(request.method))
        logger().debug(fmt::format("{} {}: {}", request.method, http::redactedUrl(request.url), response.status));
    // An error answer with a JSON body is returned like any other, without its status. Unlike
    // json(), there is no special case for an empty body.
    auto doc = base::Dict::parse(response.body, nullptr, false);
    if (doc.is_discarded())
        throw base::ValueError(fmt::format("{} {}: the answer (HTTP {}) is not JSON", request.method,
                                           http::redactedUrl(request.url), response.status));
    return doc;
}

}  // namespace cloud::azure
