// A scripted controller on loopback HTTPS: answers the v1 and v2 form APIs per action and
// records every request it receives.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/value.hpp"
#include "support/form.hpp"
#include "support/loopback_server.hpp"
#include "support/tls.hpp"

namespace fakes {

using Pairs = testsupport::Pairs;

// One scripted answer.
struct ControllerReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    bool drop = false;       // close the connection after the status line, before the body
    bool cut = false;        // close the connection before any byte of an answer
    bool done = false;       // with drop or cut: the fallback (the model) acts on the request first
    double hangSeconds = 0;  // hold the answer back (cut short when the fake stops)

    static ControllerReply json(const base::Dict& answer, int status = 200);
    static ControllerReply text(std::string body, int status = 200);
    static ControllerReply dropped();
    // Closed before the status line: a client that reused the connection may send it again.
    static ControllerReply cutOff();
    // The controller does what it was asked, but its answer is lost.
    static ControllerReply doneAnswerLost();
    static ControllerReply hung(double seconds);
};

// One request as the fake received it.
struct ControllerRequest {
    std::string method;
    std::string path;
    Pairs fields;   // query (GET) or form body (POST), decoded, in the order sent
    Pairs headers;  // names as sent

    bool hasField(const std::string& name) const;
    // First value of that field; throws std::out_of_range when absent.
    std::string field(const std::string& name) const;
    std::vector<std::string> fieldNames() const;
    bool hasHeader(const std::string& name) const;      // name compared without case
    std::string header(const std::string& name) const;  // empty when absent
};

class FakeController {
public:
    // The certificate names the server presents; the default suits https://127.0.0.1:<port>.
    explicit FakeController(const std::string& subjectAltNames = "IP:127.0.0.1,DNS:localhost");
    ~FakeController();
    FakeController(const FakeController&) = delete;
    FakeController& operator=(const FakeController&) = delete;

    // "127.0.0.1:<port>": what a caller passes where a controller address goes.
    std::string address() const;
    // https://127.0.0.1:<port>/<version>/api
    std::string url(const std::string& version = "v1") const;
    // PEM file of the CA that signed the server certificate.
    const std::string& caBundle() const { return tls_.caCert; }

    // Answers for one action on one API version ("v1" or "v2"), used in order; the last one
    // answers every later request. An action without a script gets status 501.
    void script(const std::string& version, const std::string& action, std::vector<ControllerReply> replies);
    void script(const std::string& action, std::vector<ControllerReply> replies) {
        script("v1", action, std::move(replies));
    }

    // The TLS handshakes the fake completed since it started, and those of them that resumed an
    // earlier session instead of making a new one.
    struct Handshakes {
        long all = 0;
        long resumed = 0;
        bool operator==(const Handshakes&) const = default;
        // Those since earlier, a count taken before.
        Handshakes since(const Handshakes& earlier) const { return {all - earlier.all, resumed - earlier.resumed}; }
        Handshakes& operator+=(const Handshakes& more) {
            all += more.all;
            resumed += more.resumed;
            return *this;
        }
    };
    Handshakes handshakes() const;

    std::vector<ControllerRequest> requests() const;
    // Forgets scripts and recorded requests; the fallback stays.
    void reset();

    // Answers the requests whose action has no script (a stateful model); nullopt leaves them
    // to the status 501 of an unscripted action. Called on the server's thread; an empty
    // function takes it away.
    using Fallback = std::function<std::optional<ControllerReply>(const ControllerRequest&)>;
    void setFallback(Fallback fallback);

private:
    static void countHandshake(const SSL* ssl, int where, int ret);
    void handle(const httplib::Request& req, httplib::Response& res);
    std::optional<ControllerReply> scriptedReply(const std::string& version, const std::string& action);
    ControllerReply nextReply(const std::string& version, const ControllerRequest& request);

    testsupport::TlsFiles tls_;
    std::unique_ptr<testsupport::LoopbackServer> server_;
    std::atomic<long> handshakes_ = 0, resumedHandshakes_ = 0;

    mutable std::mutex mutex_;
    testsupport::AnswerHold hold_;
    std::map<std::pair<std::string, std::string>, std::vector<ControllerReply>> scripts_;
    std::vector<ControllerRequest> record_;
    Fallback fallback_;
};

}  // namespace fakes
