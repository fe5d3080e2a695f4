// A stateful fake of Azure Resource Manager and of the login service on loopback HTTPS: the
// cloud the Azure commands are tested on. Holds an ArmWorld, answers in ARM's shapes
// (long-running operations, nextLink paging, error bodies), checks bearer tokens, api-versions
// and bodies, records every request and plays a fault script.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "fakes/azure/arm_world.hpp"
#include "support/loopback_server.hpp"
#include "support/tls.hpp"

namespace fakes::azure {

// One request as the fake received it.
struct LoggedRequest {
    std::string method;
    std::string path;   // decoded
    Query query;        // decoded, in the order sent
    std::string body;   // a token request's client_secret is masked
    std::string app;    // the client id its bearer token (or token request) names; "" for none
};

// The n-th request (1-based) that matches method and path pattern, and `times` after it,
// gets this instead of its answer.
struct Fault {
    std::string method;       // empty: any
    std::string pathPattern;  // ECMAScript regex searched in the decoded path
    int nth = 1;
    int times = 1;
    int status = 0;        // 0: the normal answer (after holding, when holdSeconds is set)
    std::string code;      // ARM error code of the answer
    std::string message;
    std::string retryAfter;  // Retry-After header, when non-empty
    bool drop = false;       // close the connection without an answer
    double holdSeconds = 0;  // hold the answer back (cut short when the fake stops)
    // The normal answer with its JSON body edited so (an answer that lacks what it should carry).
    std::function<void(base::Dict& body)> editBody = {};

    // The nth matching request held back for five minutes and then refused (503): where a
    // test stops the client, the change that request asks for never made.
    static Fault heldBack(std::string method, std::string pathPattern, int nth = 1) {
        Fault f;
        f.method = std::move(method);
        f.pathPattern = std::move(pathPattern);
        f.nth = nth;
        f.holdSeconds = 300;
        f.status = 503;
        return f;
    }

    // The first matching request answered as usual, but only after that many seconds.
    static Fault late(std::string method, std::string pathPattern, double seconds) {
        Fault f;
        f.method = std::move(method);
        f.pathPattern = std::move(pathPattern);
        f.holdSeconds = seconds;
        return f;
    }

    // The first matching request answered as usual, its body edited first.
    static Fault edited(std::string method, std::string pathPattern, std::function<void(base::Dict& body)> edit) {
        Fault f;
        f.method = std::move(method);
        f.pathPattern = std::move(pathPattern);
        f.editBody = std::move(edit);
        return f;
    }

    // The first matching request refused with that status, ARM code and message.
    static Fault refusal(std::string method, std::string pathPattern, int status, std::string code,
                         std::string message) {
        Fault f;
        f.method = std::move(method);
        f.pathPattern = std::move(pathPattern);
        f.status = status;
        f.code = std::move(code);
        f.message = std::move(message);
        return f;
    }
};

struct FakeAzureOptions {
    std::size_t pageSize = 2;  // small, so that every listing a test makes pages
    long tokenLifetimeSeconds = 3599;
    // Retry-After of operation answers; 0 sends "retry-after-ms: 1" so that pollers hurry.
    int retryAfterSeconds = 0;
};

class FakeAzure {
public:
    explicit FakeAzure(FakeAzureOptions options = {});
    ~FakeAzure();
    FakeAzure(const FakeAzure&) = delete;
    FakeAzure& operator=(const FakeAzure&) = delete;

    // https://127.0.0.1:<port>: both the ARM endpoint and the authority host.
    std::string url() const;
    int port() const { return server_->port(); }
    // PEM file of the CA that signed the server certificate.
    const std::string& caBundle() const { return tls_.caCert; }

    ArmWorld& world() { return world_; }
    base::Dict dump() { return world_.dump(); }
    // Forgets the world, the tokens, the log and the faults, and lets every held answer go.
    void reset();

    std::vector<LoggedRequest> requests() const;
    void clearRequests();
    void addFault(Fault fault);
    // True once more than alreadyHeld requests a fault holds back wait (the change each asks
    // for not made), false when limit passes first: where a test stops the client.
    bool waitUntilHolding(std::chrono::seconds limit, int alreadyHeld = 0);
    // The requests held back right now (a held answer outlives the client that was stopped).
    int holding() const;
    // Every token handed out so far reads as expired from now on.
    void expireTokens();
    void setPageSize(std::size_t size);

    // Seeds a world (its JSON document) and answers what it made; throws for a world it refuses.
    using WorldSeeder = std::function<base::Dict(const base::Dict& world)>;
    // Opens the seeding route for tools in other processes: a POST of a world as JSON to
    // kSeedPath with the returned key in the kSeedKeyHeader header gets the seeder's answer
    // (400 {"error"} when it refuses the world, 403 for a missing or wrong key). Such requests
    // bypass the fault script and the request log: they are no Resource Manager traffic.
    std::string acceptWorlds(WorldSeeder seeder);
    static constexpr const char* kSeedPath = "/kelvo-fake/worlds";
    static constexpr const char* kSeedKeyHeader = "X-Kelvo-Seed-Key";

private:
    struct Token {
        std::string clientId;
        std::chrono::system_clock::time_point expiresOn;
    };
    struct Answer;

    void handle(const httplib::Request& req, httplib::Response& res);
    Answer answer(const httplib::Request& req, LoggedRequest& logged);
    Answer token(const std::string& tenant, const httplib::Request& req, LoggedRequest& logged);
    Answer openidConfiguration(const std::string& tenant) const;
    Answer arm(const httplib::Request& req, const App& app);
    Answer operationStatus(const std::string& provider, const std::string& kind, const std::string& operationId,
                           const std::string& apiVersion);
    Answer listing(const httplib::Request& req, const std::string& apiVersion);
    Answer started(const WriteResult& result, const std::string& subscription, const std::string& provider,
                   const std::string& apiVersion, const std::string& method);
    App authorize(const httplib::Request& req, LoggedRequest& logged);
    std::optional<Fault> faultFor(const std::string& method, const std::string& path);
    // Whether the request was one for the seeding route, answered into res.
    bool seedWorld(const httplib::Request& req, httplib::Response& res);

    FakeAzureOptions options_;
    testsupport::TlsFiles tls_;
    std::unique_ptr<testsupport::LoopbackServer> server_;
    ArmWorld world_;

    mutable std::mutex mutex_;
    // Replaced on reset, once the answers it holds are let go: a test's held answer does not
    // reach into the next test.
    std::shared_ptr<testsupport::AnswerHold> hold_ = std::make_shared<testsupport::AnswerHold>();
    std::map<std::string, Token> tokens_;
    std::vector<LoggedRequest> log_;
    struct ArmedFault {
        Fault fault;
        int seen = 0;
    };
    std::vector<ArmedFault> faults_;
    std::condition_variable holdingChanged_;
    int holding_ = 0;
    WorldSeeder seeder_;
    std::string seedKey_;
};

}  // namespace fakes::azure
