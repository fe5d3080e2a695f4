// Transports for Azure client tests: one that records every request and answers from a
// script (the login service's token requests by itself), one that records what passes to another.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/azure/credentials.hpp"
#include "cloud/azure/transport.hpp"

namespace testsupport {

class ScriptedTransport : public cloud::azure::Transport {
public:
    // Status 0 stands for no answer: send throws http::ConnectionError.
    ScriptedTransport& answer(long status, std::string body = {}, cloud::http::Headers headers = {});
    // Token requests get this answer instead of a fresh token (once per call).
    ScriptedTransport& answerToken(long status, std::string body);

    cloud::http::Response send(const cloud::http::Request& request, const cloud::http::Options& options) override;

    // Every request but the token requests, in order.
    std::vector<cloud::http::Request> armRequests() const;
    std::vector<cloud::http::Request> tokenRequests() const;
    // Answers still queued.
    std::size_t pending() const;
    // The token handed out by the n-th token request (0-based): "token-<n>".
    static std::string tokenText(std::size_t n) { return "token-" + std::to_string(n); }

private:
    mutable std::mutex mutex_;
    std::deque<cloud::http::Response> answers_, tokenAnswers_;
    std::vector<cloud::http::Request> arm_, token_;
};

// Passes every request on to another transport (the real one, say) and keeps both sides.
class RecordingTransport : public cloud::azure::Transport {
public:
    explicit RecordingTransport(std::shared_ptr<cloud::azure::Transport> next) : next_(std::move(next)) {}
    cloud::http::Response send(const cloud::http::Request& request, const cloud::http::Options& options) override;

    struct Exchange {
        cloud::http::Request request;
        std::optional<cloud::http::Response> response;  // none: no answer
    };
    std::vector<Exchange> exchanges() const;

private:
    std::shared_ptr<cloud::azure::Transport> next_;
    mutable std::mutex mutex_;
    std::vector<Exchange> exchanges_;
};

// A credential for tenant "tenant-1" that reaches everything (tokens too) through `transport`,
// aimed at a loopback-looking cloud "https://arm.test" / "https://login.test".
cloud::azure::ClientSecretCredential scriptedCredential(std::shared_ptr<ScriptedTransport> transport,
                                                        const std::string& secret = "s3cret-value");
cloud::azure::Cloud testCloud();

// Value of the first header of that name (any case) in a request; empty when absent.
std::string headerOf(const cloud::http::Request& request, const std::string& name);

}  // namespace testsupport
