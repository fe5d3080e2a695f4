// A scripted controller on loopback HTTPS: answers the v1 and v2 form APIs per action and
// records every request it receives.
#include "fakes/controller/fake_controller.hpp"

#include <httplib.h>

#include <strings.h>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <stdexcept>

namespace fakes {

using testsupport::decodeForm;
using testsupport::firstValue;
using testsupport::queryOf;

// Serves GET and POST on /v1/api and /v2/api over loopback TLS and turns each request into a
// record entry and a reply. The path runs from handle, which decodes and records the form, to
// nextReply, which prefers a script, then the fallback, then a 501 body; the reply's flags then
// decide whether the answer is dropped, cut, delayed or sent. Scripts, record and fallback share
// mutex_, while the handshake counts are atomics raised from an OpenSSL callback.
ControllerReply ControllerReply::json(const base::Dict& answer, int status) {
    ControllerReply r;
    r.status = status;
    r.body = answer.dump();
    return r;
}

ControllerReply ControllerReply::text(std::string body, int status) {
    ControllerReply r;
    r.status = status;
    r.body = std::move(body);
    r.contentType = "text/html";
    return r;
}

ControllerReply ControllerReply::dropped() {
    ControllerReply r;
    r.drop = true;
    return r;
}

ControllerReply ControllerReply::cutOff() {
    ControllerReply r;
    r.cut = true;
    return r;
}

// The done flag makes nextReply run the fallback before it returns this reply, so the state
// changes although the client gets no body.
ControllerReply ControllerReply::doneAnswerLost() {
    ControllerReply r = dropped();
    r.done = true;
    return r;
}

ControllerReply ControllerReply::hung(double seconds) {
    ControllerReply r = json({{"return", true}});
    r.hangSeconds = seconds;
    return r;
}

bool ControllerRequest::hasField(const std::string& name) const {
    return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
}

// The check keeps an absent field, which throws, apart from a field sent empty, which returns an
// empty string.
std::string ControllerRequest::field(const std::string& name) const {
    if (!hasField(name)) throw std::out_of_range("no field " + name + " in the " + method + " request");
    return firstValue(fields, name);
}

std::vector<std::string> ControllerRequest::fieldNames() const {
    std::vector<std::string> names;
    for (const auto& f : fields) names.push_back(f.first);
    return names;
}

bool ControllerRequest::hasHeader(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
}

// The first match wins. An empty result can also mean a header sent without a value; hasHeader
// tells the two apart.
std::string ControllerRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return {};
}

namespace {

// Where an SSL_CTX of the fake keeps its fake.
int fakeIndex() {
    // One ex_data slot is reserved for the whole process on the first call; each fake stores its
    // own pointer in that slot of its own SSL_CTX.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

FakeController::FakeController(const std::string& subjectAltNames)
    : tls_(testsupport::makeTlsFiles(subjectAltNames)),
      server_(std::make_unique<testsupport::LoopbackServer>(tls_.cert, tls_.key)) {
    // A dropped connection makes the server write into a closed socket.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* context = dynamic_cast<httplib::SSLServer&>(server_->server()).ssl_context();
    // OpenSSL's info callback takes no user argument, so the fake's address travels in the
    // context. This and the routes are set before start(), so the first connection is already
    // counted and answered.
    SSL_CTX_set_ex_data(context, fakeIndex(), this);
    SSL_CTX_set_info_callback(context, &FakeController::countHandshake);
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_->server().Get(R"(/v[12]/api)", handler);
    server_->server().Post(R"(/v[12]/api)", handler);
    // Keep connections: every new one costs the client a full certificate check.
    server_->server().set_keep_alive_max_count(10000);
    server_->start();
}

FakeController::~FakeController() {
    // Lets a handler waiting in a hung reply return, so that stopping the server need not sit out
    // the rest of its delay.
    hold_.release();
    // Members declared after server_ would be destroyed before it. Ending the server here keeps
    // the lock, the scripts and the hold alive while its handlers may still use them.
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(tls_.dir, ignored);
}

std::string FakeController::address() const { return "127.0.0.1:" + std::to_string(server_->port()); }

std::string FakeController::url(const std::string& version) const {
    return "https://" + address() + "/" + version + "/api";
}

// Replaces what was left of an earlier script for the same version and action. An empty list
// counts as no script.
void FakeController::script(const std::string& version, const std::string& action,
                            std::vector<ControllerReply> replies) {
    std::lock_guard lock(mutex_);
    scripts_[{version, action}] = std::move(replies);
}

void FakeController::countHandshake(const SSL* ssl, int where, int /*ret*/) {
    // OpenSSL reports many handshake steps through this callback, and where is a bit mask; other
    // events than a finished handshake are passed over.
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
    auto* fake = static_cast<FakeController*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), fakeIndex()));
    ++fake->handshakes_;
    if (SSL_session_reused(ssl) == 1) ++fake->resumedHandshakes_;
}

FakeController::Handshakes FakeController::handshakes() const { return {handshakes_, resumedHandshakes_}; }

std::vector<ControllerRequest> FakeController::requests() const {
    std::lock_guard lock(mutex_);
    return record_;
}

void FakeController::reset() {
    std::lock_guard lock(mutex_);
    scripts_.clear();
    record_.clear();
}

void FakeController::setFallback(Fallback fallback) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(fallback);
}

std::optional<ControllerReply> FakeController::scriptedReply(const std::string& version,
                                                              const std::string& action) {
    std::lock_guard lock(mutex_);
    auto it = scripts_.find({version, action});
    if (it == scripts_.end() || it->second.empty()) return std::nullopt;
    ControllerReply reply = it->second.front();
    // With replies A and B, the first request takes A and erases it; B is then the last one left
    // and answers each later request.
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    return reply;
}

ControllerReply FakeController::nextReply(const std::string& version, const ControllerRequest& request) {
    const std::string action = firstValue(request.fields, "action");
    std::optional<ControllerReply> scripted = scriptedReply(version, action);
    if (scripted && !scripted->done) return *scripted;
    Fallback fallback;
    {
        std::lock_guard lock(mutex_);
        fallback = fallback_;
    }
    // Outside the lock: the model takes its own.
    const std::optional<ControllerReply> modelled = fallback ? fallback(request) : std::nullopt;
    // A script that gets this far has done set: the fallback has acted on the request, and its own
    // answer is discarded for the scripted one.
    if (scripted) return *scripted;
    if (modelled) return *modelled;
    return ControllerReply::json(
        {{"return", false}, {"reason", "fake controller: nothing scripted for " + action}}, 501);
}

void FakeController::handle(const httplib::Request& req, httplib::Response& res) {
    ControllerRequest seen;
    seen.method = req.method;
    seen.path = req.path;
    seen.fields = decodeForm(req.method == "GET" ? queryOf(req.target) : req.body);
    for (const auto& [k, v] : req.headers) seen.headers.emplace_back(k, v);
    {
        std::lock_guard lock(mutex_);
        // Recorded before a reply is chosen, so requests that end dropped, cut, hung or with 501
        // are in the record too.
        record_.push_back(seen);
    }
    // The route pattern admits just v1 and v2, so "/v1/api" yields "v1", the key that script()
    // stores under.
    const std::string version = req.path.substr(1, 2);
    const ControllerReply reply = nextReply(version, seen);
    if (reply.drop) {
        testsupport::dropAnswer(res);
        return;
    }
    if (reply.cut) {
        testsupport::cutBeforeAnswer(req);
        return;
    }
    // No lock is held here, so a test can still read requests() or add scripts during the delay.
    if (reply.hangSeconds > 0) hold_.wait(reply.hangSeconds);
    res.status = reply.status;
    res.set_content(reply.body, reply.contentType.c_str());
}

}  // namespace fakes
