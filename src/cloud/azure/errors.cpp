// Errors Azure answers with, read from the shapes Resource Manager and the login service use.
#include "cloud/azure/errors.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace cloud::azure {
namespace {

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// An absent or null member gives an empty string; a value that isn't text is kept as its JSON, so
// 42 becomes "42".
std::string textOf(const base::Dict& doc, const char* key) {
    const auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string whatOf(const ErrorFields& f) {
    if (!f.fromBody) return firstLine(f.message);
    return firstLine(fmt::format("({}) {}", f.code.empty() ? "None" : f.code, f.message));
}

// Parsed error bodies carry a code or a message; a body with neither is no error document.
bool readBody(const std::string& body, ErrorFields& f) {
    auto doc = base::Dict::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return false;
    if (const auto inner = doc.find("error"); inner != doc.end()) {
        if (!inner->is_object()) return false;
        doc = *inner;
    }
    f.code = textOf(doc, "code");
    f.message = textOf(doc, "message");
    if (f.code.empty() && f.message.empty()) return false;
    f.target = textOf(doc, "target");
    if (const auto details = doc.find("details"); details != doc.end() && details->is_array())
        f.details = *details;
    return true;
}

}  // namespace

// The base class is initialised first, so whatOf reads the fields before they are moved into the
// member.
HttpResponseError::HttpResponseError(ErrorFields fields)
    : std::runtime_error(whatOf(fields)),
      fields_(std::move(fields)) {}

ErrorFields errorFields(const http::Response& response, const std::string& method, const std::string& url,
                        const std::string& standIn) {
    ErrorFields f;
    f.status = response.status;
    f.requestId = response.header("x-ms-request-id");
    f.method = method;
    f.url = http::redactedUrl(url);
    f.fromBody = readBody(response.body, f);
    if (!f.fromBody) {
        f.code.clear();
        f.target.clear();
        f.message = !standIn.empty() ? standIn
                                     : fmt::format("Operation returned an invalid status '{}'",
                                                   reasonPhrase(response.status));
    }
    return f;
}

void raiseFor(const http::Response& response, const std::string& method, const std::string& url,
              const std::string& standIn) {
    auto fields = errorFields(response, method, url, standIn);
    if (fields.status == 404) throw ResourceNotFoundError(std::move(fields));
    if (fields.status == 409) throw ResourceExistsError(std::move(fields));
    if (fields.status == 401) throw ClientAuthenticationError(std::move(fields));
    throw HttpResponseError(std::move(fields));
}

std::string reasonPhrase(long status) {
    // The size must match the number of rows: a larger one would add a {0, nullptr} row, which
    // status 0 would match, and no string can be built from a null pointer.
    static constexpr std::array<std::pair<long, const char*>, 21> kPhrases{{
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {304, "Not Modified"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {412, "Precondition Failed"},
        {413, "Request Entity Too Large"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
    }};
    for (const auto& [code, phrase] : kPhrases)
        if (code == status) return phrase;
    // An unlisted status such as 418 makes the default message of errorFields end in empty quotes.
    return {};
}

}  // namespace cloud::azure
