// A stateful fake of Azure Resource Manager and of the login service on loopback HTTPS.
#include "fakes/azure/fake_azure.hpp"

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <regex>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "support/form.hpp"
#include "support/random_text.hpp"

namespace fakes::azure {

using base::Dict;
using base::text::lower;

// Requests go through handle, which deals with a seeding call first, then applies an armed fault
// or has answer route the request: to the login endpoints or, once authorize has turned the bearer
// token into an app, to arm. Those give an Answer or throw ArmFailure; handle turns either into
// the HTTP response and logs the request. Resources and running operations live in world_, while
// tokens, faults, the log and the count of held requests are shared between server threads under
// mutex_. A client has to fetch a token before its Resource Manager calls, and polls a
// long-running write through the links that started puts in the headers.
struct FakeAzure::Answer {
    int status = 200;
    std::optional<Dict> body;  // JSON; none: an empty body
    httplib::Headers headers;

    // The result has no headers, so assigning it over an Answer drops those already set; headers
    // go on afterwards.
    static Answer json(Dict doc, int status = 200) {
        Answer a;
        a.status = status;
        a.body = std::move(doc);
        return a;
    }
    static Answer failure(const ArmFailure& f) { return json(f.body(), f.status()); }
};

namespace {

// The one api-version a Resource Graph query may carry; that path has no TypeRule to look its
// versions up by.
constexpr const char* kGraphVersion = "2021-03-01";

// The scheme matches in any letter case and "Bearer " is 7 characters, hence the cut. A missing
// header, another scheme and a "Bearer " with nothing after it all give "", which authorize
// reports as a missing header.
std::string bearerOf(const httplib::Request& req) {
    const std::string header = req.get_header_value("Authorization");
    if (header.size() > 7 && lower(header.substr(0, 7)) == "bearer ") return header.substr(7);
    return {};
}

// The login service's refusal shape.
Dict aadError(const std::string& error, long code, const std::string& description) {
    // The code goes out twice, as text and as a number in a one-element array: 700016 gives
    // "AADSTS700016: ..." and [700016].
    return {{"error", error},
            {"error_description", "AADSTS" + std::to_string(code) + ": " + description + "\r\nTrace ID: " +
                                      base::uuid4() + "\r\nCorrelation ID: " + base::uuid4()},
            {"error_codes", Dict::array({code})},
            {"trace_id", base::uuid4()},
            {"correlation_id", base::uuid4()}};
}

// The first match wins, its name in any letter case. `present` tells a missing parameter from an
// empty one: "?api-version=" gives "" with present true, so arm compares it with the accepted
// versions instead of reporting it missing.
std::string apiVersionOf(const testsupport::Pairs& query, bool& present) {
    present = false;
    for (const auto& [k, v] : query) {
        if (lower(k) == "api-version") {
            present = true;
            return v;
        }
    }
    return {};
}

}  // namespace

// Members are initialised in the order of their declaration, so tls_ has to be declared before
// server_, which is built from its certificate and key.
FakeAzure::FakeAzure(FakeAzureOptions options)
    : options_(options),
      tls_(testsupport::makeTlsFiles()),
      server_(std::make_unique<testsupport::LoopbackServer>(tls_.cert, tls_.key)) {
    // A dropped connection makes the server write into a closed socket.
    std::signal(SIGPIPE, SIG_IGN);
    // One handler serves every method registered below, so that logging, faults and routing happen
    // in one place. It captures this, so the server must be gone before the object's other members
    // are.
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    auto& s = server_->server();
    s.Get(".*", handler);
    s.Put(".*", handler);
    s.Post(".*", handler);
    s.Delete(".*", handler);
    s.Patch(".*", handler);
    // httplib closes a kept-alive connection after this many requests; the high limit lets a
    // client that polls a lot stay on one connection.
    s.set_keep_alive_max_count(10000);
    server_->start();
}

FakeAzure::~FakeAzure() {
    // Requests held by a fault sit in handle waiting on this object. They are let go first so that
    // the server does not go down with handlers still parked; the TLS files go last, and a failure
    // to delete them is ignored because a destructor must not throw.
    hold_->release();
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(tls_.dir, ignored);
}

std::string FakeAzure::url() const { return server_->url(); }

// Empties the world, tokens, log and faults, then lets held requests go. The page size and the
// accepted seeder with its key stay as they are.
void FakeAzure::reset() {
    world_.clear();
    std::unique_lock lock(mutex_);
    tokens_.clear();
    log_.clear();
    faults_.clear();
    // Requests already held keep the old hold object, which is released below, while later ones
    // wait on the new one. Without the exchange, a released hold would be left in place for the
    // next test.
    const auto held = std::exchange(hold_, std::make_shared<testsupport::AnswerHold>());
    lock.unlock();
    held->release();
    lock.lock();
    // A released request needs mutex_ to lower holding_, and wait_for gives the mutex up while it
    // waits. After ten seconds the reset returns even if some request is still counted.
    holdingChanged_.wait_for(lock, std::chrono::seconds(10), [this] { return holding_ == 0; });
}

std::vector<LoggedRequest> FakeAzure::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

void FakeAzure::clearRequests() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

// True once more than alreadyHeld requests are held, false when the limit runs out. With one
// request held already, passing 1 waits for the second; the default of comparing with a stale
// count would return at once.
bool FakeAzure::waitUntilHolding(std::chrono::seconds limit, int alreadyHeld) {
    std::unique_lock lock(mutex_);
    return holdingChanged_.wait_for(lock, limit, [this, alreadyHeld] { return holding_ > alreadyHeld; });
}

int FakeAzure::holding() const {
    std::lock_guard lock(mutex_);
    return holding_;
}

// The count of matches starts at zero here, so requests answered before the fault was added do not
// count towards its nth.
void FakeAzure::addFault(Fault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back({std::move(fault), 0});
}

// The tokens stay in the map with an expiry one second in the past, so authorize answers
// ExpiredAuthenticationToken; erasing them would give InvalidAuthenticationToken instead.
void FakeAzure::expireTokens() {
    std::lock_guard lock(mutex_);
    for (auto& [text, token] : tokens_) token.expiresOn = std::chrono::system_clock::now() - std::chrono::seconds(1);
}

void FakeAzure::setPageSize(std::size_t size) {
    std::lock_guard lock(mutex_);
    options_.pageSize = size;
}

// Gives a copy of the first fault that fires, so the caller can use it without the lock. The
// search ends there, so faults added later do not count that request as seen.
std::optional<Fault> FakeAzure::faultFor(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto& armed : faults_) {
        const Fault& f = armed.fault;
        // An empty method matches any request; otherwise the comparison is exact. The pattern is
        // searched for anywhere in the path, without the query, so it needs ^ and $ to match a
        // whole path.
        if (!f.method.empty() && f.method != method) continue;
        if (!std::regex_search(path, std::regex(f.pathPattern))) continue;
        ++armed.seen;
        // The fault fires for `times` matches from the nth on: with nth 2 and times 3 it hits the
        // 2nd, 3rd and 4th match, and the 5th gets its normal answer.
        if (armed.seen >= f.nth && armed.seen < f.nth + f.times) return f;
    }
    return std::nullopt;
}

// Each call makes a new key, so a key handed out earlier is refused from then on.
std::string FakeAzure::acceptWorlds(WorldSeeder seeder) {
    std::lock_guard lock(mutex_);
    seeder_ = std::move(seeder);
    seedKey_ = testsupport::randomText(32);
    return seedKey_;
}

// Returns true when the request has been answered here, refusals included, and false when handle
// should go on with it. Without a seeder the path is treated like any other.
bool FakeAzure::seedWorld(const httplib::Request& req, httplib::Response& res) {
    WorldSeeder seeder;
    std::string key;
    {
        // Copies are taken so that the seeder runs without mutex_ held.
        std::lock_guard lock(mutex_);
        seeder = seeder_;
        key = seedKey_;
    }
    if (!seeder || req.path != kSeedPath) return false;
    const auto refuse = [&](int status, const std::string& code, const std::string& message) {
        res.status = status;
        res.set_content(ArmFailure(status, code, message).body().dump(), "application/json; charset=utf-8");
        return true;
    };
    if (req.method != "POST") return refuse(405, "MethodNotAllowed", "Worlds are seeded with a POST.");
    if (req.get_header_value(kSeedKeyHeader) != key) {
        return refuse(403, "SeedKeyRefused", std::string("The ") + kSeedKeyHeader + " header does not hold this fake's key.");
    }
    try {
        // A body that is no JSON and an exception from the seeder end the same way, as a 400
        // InvalidWorld carrying the exception's text.
        res.set_content(seeder(Dict::parse(req.body)).dump(), "application/json; charset=utf-8");
        res.status = 200;
    } catch (const std::exception& e) {
        return refuse(400, "InvalidWorld", e.what());
    }
    return true;
}

void FakeAzure::handle(const httplib::Request& req, httplib::Response& res) {
    // Comes before the log and the faults, so seeding neither shows up in requests() nor uses up a
    // fault's count.
    if (seedWorld(req, res)) return;
    LoggedRequest logged;
    logged.method = req.method;
    logged.path = req.path;
    logged.query = testsupport::decodeForm(testsupport::queryOf(req.target));
    logged.body = req.body;
    {
        std::lock_guard lock(mutex_);
        // The app is looked up here as well as in authorize, so that a request answered by a fault
        // alone is still logged under its app.
        if (auto it = tokens_.find(bearerOf(req)); it != tokens_.end()) logged.app = it->second.clientId;
    }
    const auto fault = faultFor(req.method, req.path);
    Answer a;
    // A drop wins over the fault's other settings: the request is logged, but the world never sees
    // it.
    if (fault && fault->drop) {
        std::lock_guard lock(mutex_);
        log_.push_back(logged);
        testsupport::dropAnswer(res);
        return;
    }
    // The wait comes before the answer is worked out, so a held PUT has not changed the world yet.
    // After it, the same fault may still give an error status or edit the body.
    if (fault && fault->holdSeconds > 0) {
        std::shared_ptr<testsupport::AnswerHold> hold;
        {
            std::lock_guard lock(mutex_);
            ++holding_;
            // The shared pointer is copied under the lock because reset may swap hold_ while this
            // request waits; the copy keeps the old object alive.
            hold = hold_;
        }
        holdingChanged_.notify_all();
        hold->wait(fault->holdSeconds);
        {
            std::lock_guard lock(mutex_);
            --holding_;
        }
        holdingChanged_.notify_all();
    }
    // An error status replaces the real answer, so a PUT or DELETE that meets it changes nothing.
    if (fault && fault->status > 0) {
        a = Answer::json(ArmFailure(fault->status, fault->code, fault->message).body(), fault->status);
        if (!fault->retryAfter.empty()) a.headers.emplace("Retry-After", fault->retryAfter);
    } else {
        try {
            a = answer(req, logged);
        } catch (const ArmFailure& f) {
            a = Answer::failure(f);
        }
        // The world has already done its work here, so the edit alters what the client reads and
        // not what is stored. Error bodies are edited too.
        if (fault && fault->editBody && a.body) fault->editBody(*a.body);
    }
    {
        // Logged only now because token and authorize fill in the app and the masked body. The log
        // is therefore in order of answering, not of arrival, and an entry is there before its
        // client has the answer.
        std::lock_guard lock(mutex_);
        log_.push_back(logged);
    }
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    res.set_header("x-ms-request-id", base::uuid4());
    if (a.body) res.set_content(a.body->dump(), "application/json; charset=utf-8");
}

FakeAzure::Answer FakeAzure::answer(const httplib::Request& req, LoggedRequest& logged) {
    const auto s = pathSegments(req.path);
    if (s.size() == 4 && s[1] == "oauth2" && s[2] == "v2.0" && s[3] == "token" && req.method == "POST") {
        return token(s[0], req, logged);
    }
    if (s.size() == 4 && s[1] == "v2.0" && s[2] == ".well-known" && s[3] == "openid-configuration" &&
        req.method == "GET") {
        return openidConfiguration(s[0]);
    }
    // Authorization runs before arm does, so a bad token gives 401 even when the api-version is
    // missing as well.
    return arm(req, authorize(req, logged));
}

// ---- the login service

FakeAzure::Answer FakeAzure::openidConfiguration(const std::string& tenant) const {
    if (!world_.hasTenant(tenant)) {
        return Answer::json(aadError("invalid_tenant", 90002, "Tenant '" + tenant + "' not found."), 400);
    }
    const std::string base = url() + "/" + tenant;
    return Answer::json({{"token_endpoint", base + "/oauth2/v2.0/token"},
                         {"token_endpoint_auth_methods_supported", {"client_secret_post", "client_secret_basic"}},
                         {"jwks_uri", base + "/discovery/v2.0/keys"},
                         {"response_modes_supported", {"query", "fragment", "form_post"}},
                         {"subject_types_supported", {"pairwise"}},
                         {"id_token_signing_alg_values_supported", {"RS256"}},
                         {"response_types_supported", {"code", "id_token", "code id_token", "id_token token"}},
                         {"scopes_supported", {"openid", "profile", "email", "offline_access"}},
                         {"issuer", base + "/v2.0"},
                         {"authorization_endpoint", base + "/oauth2/v2.0/authorize"},
                         {"device_authorization_endpoint", base + "/oauth2/v2.0/devicecode"},
                         {"end_session_endpoint", base + "/oauth2/v2.0/logout"},
                         {"tenant_region_scope", nullptr},
                         {"cloud_instance_name", "127.0.0.1"}});
}

FakeAzure::Answer FakeAzure::token(const std::string& tenant, const httplib::Request& req, LoggedRequest& logged) {
    auto form = testsupport::decodeForm(req.body);
    const std::string clientId = testsupport::firstValue(form, "client_id");
    const std::string secret = testsupport::firstValue(form, "client_secret");
    const std::string scope = testsupport::firstValue(form, "scope");
    logged.app = clientId;
    // The secret stays out of the log: tests dump it.
    std::string masked;
    // Rebuilt from the decoded pairs and not encoded again: "client_id=a&client_secret=b" is
    // logged as "client_id=a&client_secret=***".
    for (auto& [k, v] : form) masked += (masked.empty() ? "" : "&") + k + "=" + (k == "client_secret" ? "***" : v);
    logged.body = masked;
    if (!world_.hasTenant(tenant)) {
        return Answer::json(aadError("invalid_request", 90002, "Tenant '" + tenant + "' not found."), 400);
    }
    if (testsupport::firstValue(form, "grant_type") != "client_credentials") {
        return Answer::json(aadError("unsupported_grant_type", 70003, "The app requested an unsupported grant type."),
                            400);
    }
    const auto app = world_.appByClientId(clientId);
    // An app of another tenant gets the same answer as an unknown client id.
    if (!app || lower(app->tenant) != lower(tenant)) {
        return Answer::json(aadError("unauthorized_client", 700016,
                                     "Application with identifier '" + clientId + "' was not found in the directory '" +
                                         tenant + "'."),
                            400);
    }
    if (secret != app->secret) {
        return Answer::json(aadError("invalid_client", 7000215,
                                     "Invalid client secret provided. Ensure the secret being sent in the request is "
                                     "the client secret value, not the client secret ID, for a secret added to app '" +
                                         clientId + "'."),
                            401);
    }
    // "/.default" is 9 characters. The length is checked first because size() - 9 would wrap
    // around for a shorter scope; for "x/.default", of size 10, the comparison starts at 1.
    if (scope.size() < 9 || scope.compare(scope.size() - 9, 9, "/.default") != 0) {
        return Answer::json(aadError("invalid_scope", 1002012, "The provided value for scope " + scope + " is not valid."),
                            400);
    }
    const std::string text = testsupport::randomText(48);
    {
        std::lock_guard lock(mutex_);
        // A new token leaves the app's earlier ones valid until they expire.
        tokens_[text] = {app->clientId,
                         std::chrono::system_clock::now() + std::chrono::seconds(options_.tokenLifetimeSeconds)};
    }
    return Answer::json({{"token_type", "Bearer"},
                         {"expires_in", options_.tokenLifetimeSeconds},
                         {"ext_expires_in", options_.tokenLifetimeSeconds},
                         {"access_token", text}});
}

App FakeAzure::authorize(const httplib::Request& req, LoggedRequest& logged) {
    const std::string bearer = bearerOf(req);
    if (bearer.empty()) {
        throw ArmFailure(401, "AuthenticationFailed", "Authentication failed. The 'Authorization' header is missing.");
    }
    Token token;
    {
        std::lock_guard lock(mutex_);
        auto it = tokens_.find(bearer);
        if (it == tokens_.end()) throw ArmFailure(401, "InvalidAuthenticationToken", "The access token is invalid.");
        token = it->second;
    }
    if (token.expiresOn <= std::chrono::system_clock::now()) {
        throw ArmFailure(401, "ExpiredAuthenticationToken",
                         "The access token expiry UTC time is earlier than current UTC time.");
    }
    logged.app = token.clientId;
    // The app is looked up on each call, so its current subscriptions apply rather than those at
    // the time the token was issued.
    auto app = world_.appByClientId(token.clientId);
    if (!app) throw ArmFailure(401, "InvalidAuthenticationToken", "The access token is invalid.");
    return *app;
}

// ---- Resource Manager

FakeAzure::Answer FakeAzure::arm(const httplib::Request& req, const App& app) {
    const auto query = testsupport::decodeForm(testsupport::queryOf(req.target));
    bool present = false;
    const std::string version = apiVersionOf(query, present);
    if (!present) {
        throw ArmFailure(400, "MissingApiVersionParameter",
                         "The api-version query parameter (?api-version=) is required for all requests.");
    }
    const auto s = pathSegments(req.path);
    const auto expectOneOf = [&](const std::vector<std::string>& wanted) {
        if (std::find(wanted.begin(), wanted.end(), version) == wanted.end()) {
            throw ArmFailure(400, "InvalidApiVersionParameter",
                             "The api-version '" + version + "' is invalid. The supported versions are '" +
                                 fmt::format("{}", fmt::join(wanted, ",")) + "'.");
        }
    };
    const auto expect = [&](const std::string& wanted) { expectOneOf({wanted}); };
    // A type's provider answers each version it accepts in the one shape the fake models.
    const auto expectFor = [&](const TypeRule* rule) {
        // A path without a rule is not held to any version here.
        if (rule != nullptr) expectOneOf(acceptedApiVersions(rule->provider));
    };
    // Has to come before the subscription check: this path names no subscription and would end as
    // a 404 there.
    if (s.size() == 3 && lower(s[0]) == "providers" && lower(s[1]) == "microsoft.resourcegraph" &&
        lower(s[2]) == "resources" && req.method == "POST") {
        expect(kGraphVersion);
        Dict body;
        try {
            body = Dict::parse(req.body);
        } catch (const Dict::exception&) {
            throw ArmFailure(400, "InvalidRequestFormat", "The request body is no JSON.");
        }
        return Answer::json(world_.graph(body, app));
    }
    const std::string subscription = ArmWorld::subscriptionOf(req.path);
    if (subscription.empty()) throw ArmFailure(404, "NotFound", "No route for " + req.path + ".");
    // The app's set holds lower-case ids, so the one from the path is folded before the lookup.
    if (!app.subscriptions.count(lower(subscription))) {
        throw ArmFailure(403, "AuthorizationFailed",
                         "The client '" + app.clientId + "' with object id '" + app.clientId +
                             "' does not have authorization to perform action '" + req.method + "' over scope '" +
                             req.path + "' or the scope is invalid. If access was recently granted, please refresh "
                             "your credentials.");
    }
    // The links made by started look like
    // subscriptions/<id>/providers/<provider>/locations/<location>/operations/<operation>, which
    // is 8 segments. They are caught before the type lookup, and the location in them is not
    // checked.
    if (s.size() == 8 && lower(s[2]) == "providers" && apiVersionOf(s[3]) != nullptr && lower(s[4]) == "locations" &&
        (s[6] == "operations" || s[6] == "operationResults") && req.method == "GET") {
        expectOneOf(acceptedApiVersions(s[3]));
        return operationStatus(s[3], s[6], s[7], version);
    }
    if (req.method == "POST") {
        // An action: POST <resource>/<action>.
        const std::string resource = req.path.substr(0, req.path.find_last_of('/'));
        const TypeRule* rule = world_.ruleFor(resource);
        expectFor(rule);
        // The action is what follows the last slash: ".../vm1/start" splits into the resource
        // ".../vm1" and "start", the + 1 skipping the slash.
        const WriteResult result = world_.act(resource, req.path.substr(resource.size() + 1));
        return started(result, subscription, rule->provider, version, "POST");
    }
    const TypeRule* rule = world_.ruleFor(req.path);
    expectFor(rule);
    if (req.method == "GET") {
        if (world_.isListing(req.path)) return listing(req, version);
        return Answer::json(world_.get(req.path));
    }
    if (req.method == "PUT") {
        Dict body;
        try {
            body = Dict::parse(req.body);
        } catch (const Dict::exception&) {
            throw ArmFailure(400, "InvalidRequestFormat", "The request body is no JSON.");
        }
        const WriteResult result = world_.put(req.path, body, query);
        return started(result, subscription, rule->provider, version, "PUT");
    }
    if (req.method == "DELETE") {
        const WriteResult result = world_.remove(req.path);
        return started(result, subscription, rule->provider, version, "DELETE");
    }
    throw ArmFailure(405, "MethodNotAllowed", "The fake does not answer " + req.method + " " + req.path + ".");
}

FakeAzure::Answer FakeAzure::listing(const httplib::Request& req, const std::string& apiVersion) {
    const auto query = testsupport::decodeForm(testsupport::queryOf(req.target));
    std::size_t skip = 0;
    for (const auto& [k, v] : query) {
        if (lower(k) == "$skiptoken") skip = std::stoul(v);
    }
    std::size_t pageSize;
    {
        std::lock_guard lock(mutex_);
        // Read once, so that the page and its nextLink agree even if setPageSize is called in
        // between.
        pageSize = options_.pageSize;
    }
    bool more = false;
    Dict page = {{"value", world_.list(req.path, skip, pageSize, more)}};
    if (more) {
        const std::string path = req.target.substr(0, req.target.find('?'));
        // The token is an absolute index: skip 100 with pages of 50 links to 150. A page size
        // changed between two pages therefore neither repeats nor skips items. The path comes from
        // the raw target to keep its percent-encoding.
        page["nextLink"] = url() + path + "?api-version=" + apiVersion + "&$skiptoken=" + std::to_string(skip + pageSize);
    }
    return Answer::json(page);
}

// Turns a world's write into an answer. Without an operation id the write is over, and no polling
// headers are added.
FakeAzure::Answer FakeAzure::started(const WriteResult& result, const std::string& subscription,
                                     const std::string& provider, const std::string& apiVersion,
                                     const std::string& method) {
    Answer a;
    a.status = result.status;
    if (!result.body.is_null()) a.body = result.body;
    if (!result.operation) return a;
    const std::string base = url() + "/subscriptions/" + subscription + "/providers/" + provider + "/locations/westeurope/";
    const std::string suffix = *result.operation + "?api-version=" + apiVersion;
    // A PUT normally gets Azure-AsyncOperation alone, a DELETE or POST gets Location as well, and
    // a location-only outcome gets just Location. The links repeat the request's api-version,
    // since the poll is checked against the same provider's versions.
    if (!result.locationOnly) a.headers.emplace("Azure-AsyncOperation", base + "operations/" + suffix);
    if (method != "PUT" || result.locationOnly) a.headers.emplace("Location", base + "operationResults/" + suffix);
    if (options_.retryAfterSeconds > 0) {
        a.headers.emplace("Retry-After", std::to_string(options_.retryAfterSeconds));
    } else {
        a.headers.emplace("retry-after-ms", "1");
    }
    // With no Azure-AsyncOperation header, 202 is what shows the client that the PUT is still
    // running, in place of the world's 200 or 201.
    if (result.locationOnly && method == "PUT") a.status = 202;
    return a;
}

// The two kinds report one operation differently. "operations" answers 200 with the status in the
// body, even for a failure; "operationResults" tells it by the HTTP status: 202 while running, 400
// when failed, then 204, an empty 200 or the resource.
FakeAzure::Answer FakeAzure::operationStatus(const std::string& provider, const std::string& kind,
                                             const std::string& operationId, const std::string& apiVersion) {
    const OperationStatus status = world_.poll(operationId);
    Answer a;
    // A configured Retry-After wins over the time left. Otherwise the milliseconds are rounded up,
    // 1.2345 seconds giving 1235, because rounding down could bring the client back just before
    // the end.
    const auto wait = [&] {
        if (options_.retryAfterSeconds > 0) {
            a.headers.emplace("Retry-After", std::to_string(options_.retryAfterSeconds));
        } else if (status.secondsLeft > 0) {
            // Back when a lasting operation is due, not a thousand polls a second until then.
            a.headers.emplace("retry-after-ms",
                              std::to_string(static_cast<long>(std::ceil(status.secondsLeft * 1000))));
        } else {
            a.headers.emplace("retry-after-ms", "1");
        }
    };
    if (kind == "operations") {
        Dict doc = {{"name", operationId}, {"status", status.status}};
        if (status.error) doc["error"] = *status.error;
        a = Answer::json(doc);
        // Must follow the assignment to a, which would wipe the headers that wait adds.
        if (status.status == "InProgress") wait();
        return a;
    }
    if (status.status == "InProgress") {
        a.status = 202;
        a.headers.emplace("Location", url() + "/subscriptions/" + ArmWorld::subscriptionOf(status.resourceId) +
                                          "/providers/" + provider + "/locations/westeurope/operationResults/" +
                                          operationId + "?api-version=" + apiVersion);
        wait();
        return a;
    }
    // Checked before deleting, so that a failed delete reads as an error and not as a 204.
    if (status.error) return Answer::json({{"error", *status.error}}, 400);
    if (status.deleting) {
        a.status = 204;
        return a;
    }
    // An action leaves no resource to read, so it ends with an empty 200.
    if (status.action) return a;
    return Answer::json(world_.get(status.resourceId));
}

}  // namespace fakes::azure
