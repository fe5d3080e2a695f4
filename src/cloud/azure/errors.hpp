// Errors Azure answers with, read from the shapes Resource Manager and the login service use.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "base/value.hpp"
#include "cloud/http/http.hpp"

namespace cloud::azure {

struct ErrorFields {
    long status = 0;
    std::string code;     // empty when the body named none
    std::string message;  // the body's message, or the text standing in for it
    std::string target;
    base::Dict details = base::Dict::array();  // the body's "details", as sent
    std::string requestId;                     // x-ms-request-id of the answer
    std::string method;
    std::string url;  // without query: fit for logs
    bool fromBody = false;  // code and message came from an error document
};

// A refused or failed request. what() is "(<code>) <message>" cut at the first line break
// ("(None) <message>" when the body had a message but no code), or the stand-in text when
// the body had neither.
class HttpResponseError : public std::runtime_error {
public:
    explicit HttpResponseError(ErrorFields fields);
    long status() const { return fields_.status; }
    const std::string& code() const { return fields_.code; }
    const std::string& message() const { return fields_.message; }
    const std::string& target() const { return fields_.target; }
    const base::Dict& details() const { return fields_.details; }
    const std::string& requestId() const { return fields_.requestId; }
    const std::string& method() const { return fields_.method; }
    const std::string& url() const { return fields_.url; }

private:
    ErrorFields fields_;
};

// 404: the resource (or its parent) is not there.
class ResourceNotFoundError : public HttpResponseError {
public:
    using HttpResponseError::HttpResponseError;
};

// 409: the resource exists already or is busy.
class ResourceExistsError : public HttpResponseError {
public:
    using HttpResponseError::HttpResponseError;
};

// 401 from Resource Manager, or the login service refused the credential; then what() is
// "<error>: <first line of error_description>".
class ClientAuthenticationError : public HttpResponseError {
public:
    using HttpResponseError::HttpResponseError;
};

// The fields of an error answer: {"error": {code, message, target, details}}, a top-level
// {code, message}, or anything else, when `standIn` (if given) or "Operation returned an
// invalid status '<reason>'" is the message.
ErrorFields errorFields(const http::Response& response, const std::string& method, const std::string& url,
                        const std::string& standIn = {});

// Throws the error for that answer: ResourceNotFoundError for 404, ResourceExistsError for
// 409, ClientAuthenticationError for 401, else HttpResponseError.
[[noreturn]] void raiseFor(const http::Response& response, const std::string& method, const std::string& url,
                           const std::string& standIn = {});

// The one rule for a read that may find nothing: only Azure's 404 (ResourceNotFoundError) means
// the resource is not there, and gives nullopt, after onAbsent (when given) has seen the answer.
// Every other failure reaches the caller: the resource may well be there.
template <typename Read>
auto readIfPresent(const Read& read, const std::function<void(const ResourceNotFoundError&)>& onAbsent = {})
    -> std::optional<std::invoke_result_t<const Read&>> {
    try {
        return read();
    } catch (const ResourceNotFoundError& e) {
        if (onAbsent) onAbsent(e);
        return std::nullopt;
    }
}

// The standard reason phrase of an HTTP status ("Not Found"); empty for one it does not know.
std::string reasonPhrase(long status);

}  // namespace cloud::azure
