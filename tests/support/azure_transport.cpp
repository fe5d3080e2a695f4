// Transports for Azure client tests: scripted answers, and a recorder in front of another.
#include "support/azure_transport.hpp"

#include <strings.h>

namespace testsupport {
namespace {

// Answers Azure clients from queued replies, or notes what passes to another transport, so that
// tests can check the requests sent. ScriptedTransport sorts requests by URL: token requests and
// the others each have their own queue and log, so a login does not use up an answer meant for the
// call behind it. Both classes guard their state with a mutex and hand out copies of their logs.
bool isTokenRequest(const cloud::http::Request& request) {
    return request.url.find("/oauth2/v2.0/token") != std::string::npos;
}

}  // namespace

ScriptedTransport& ScriptedTransport::answer(long status, std::string body, cloud::http::Headers headers) {
    std::lock_guard lock(mutex_);
    answers_.push_back({status, std::move(headers), std::move(body)});
    return *this;
}

ScriptedTransport& ScriptedTransport::answerToken(long status, std::string body) {
    std::lock_guard lock(mutex_);
    tokenAnswers_.push_back({status, {}, std::move(body)});
    return *this;
}

cloud::http::Response ScriptedTransport::send(const cloud::http::Request& request, const cloud::http::Options&) {
    std::lock_guard lock(mutex_);
    if (isTokenRequest(request)) {
        token_.push_back(request);
        if (!tokenAnswers_.empty()) {
            auto reply = tokenAnswers_.front();
            tokenAnswers_.pop_front();
            return reply;
        }
        // This request is already in token_, hence the minus 1: the first gives token-0. Scripted
        // token answers count too, so after one of them the next fresh token is token-1.
        return {200, {{"Content-Type", "application/json"}},
                R"({"token_type": "Bearer", "expires_in": 3599, "access_token": ")" + tokenText(token_.size() - 1) +
                    "\"}"};
    }
    // Logged before the answer is chosen, so a request that ends in ConnectionError is still seen.
    arm_.push_back(request);
    if (answers_.empty()) return {200, {}, "{}"};
    auto reply = answers_.front();
    answers_.pop_front();
    // The answer is off the queue by now, so a retry meets the next one.
    if (reply.status == 0) throw cloud::http::ConnectionError(request.method + " " + request.url + ": reset");
    return reply;
}

std::vector<cloud::http::Request> ScriptedTransport::armRequests() const {
    std::lock_guard lock(mutex_);
    return arm_;
}

std::vector<cloud::http::Request> ScriptedTransport::tokenRequests() const {
    std::lock_guard lock(mutex_);
    return token_;
}

std::size_t ScriptedTransport::pending() const {
    std::lock_guard lock(mutex_);
    return answers_.size();
}

cloud::http::Response RecordingTransport::send(const cloud::http::Request& request,
                                               const cloud::http::Options& options) {
    std::size_t at = 0;
    {
        // The lock is released while next_ works, so parallel sends do not wait for each other. An
        // index is kept because the vector may reallocate meanwhile; if next_ throws, the response
        // stays empty.
        std::lock_guard lock(mutex_);
        at = exchanges_.size();
        exchanges_.push_back({request, std::nullopt});
    }
    auto response = next_->send(request, options);
    std::lock_guard lock(mutex_);
    exchanges_[at].response = response;
    return response;
}

std::vector<RecordingTransport::Exchange> RecordingTransport::exchanges() const {
    std::lock_guard lock(mutex_);
    return exchanges_;
}

cloud::azure::Cloud testCloud() {
    return {"public", "https://arm.test", "https://login.test", "https://management.azure.com/.default", ""};
}

cloud::azure::ClientSecretCredential scriptedCredential(std::shared_ptr<ScriptedTransport> transport,
                                                        const std::string& secret) {
    return cloud::azure::ClientSecretCredential("tenant-1", "app-1", secret, testCloud(), std::move(transport));
}

// HTTP header names ignore case. A header with an empty value reads like an absent one.
std::string headerOf(const cloud::http::Request& request, const std::string& name) {
    for (const auto& [key, value] : request.headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return {};
}

}  // namespace testsupport
