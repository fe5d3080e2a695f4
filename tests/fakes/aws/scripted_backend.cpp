// A scripted AWS backend for tests: canned replies, scripted faults and a record of every
// call, at the client's backend seam.
#include "fakes/aws/scripted_backend.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "cloud/aws/model.hpp"
#include "cloud/http/http.hpp"

namespace fakes::aws {
namespace {

namespace model = cloud::aws::model;

// Tests add rules with on(), and invoke logs a call, picks the newest rule that takes it and lets
// answer turn that rule into a result or an exception. A result is checked against the service
// model before the caller gets it. ScopedBackend puts a backend into the client's override for as
// long as it lives. The mutex guards the rule list and the call log and is released before a reply
// function runs, so such a function can itself ask for calls() without a deadlock.
bool holds(const base::Dict& actual, const base::Dict& wanted) {
    // Unless both sides are objects they are compared whole, so a list must agree in length and
    // order.
    if (!wanted.is_object() || !actual.is_object()) return actual == wanted;
    // Extra members of actual are ignored: wanted {"a": 1} holds in {"a": 1, "b": 2}, and an empty
    // wanted holds in any object.
    for (const auto& [k, v] : wanted.items())
        if (!actual.contains(k) || !holds(actual[k], v)) return false;
    return true;
}

struct Throttling {
    const char* code;
    const char* message;
    long status;
};

// The protocol in the service model decides the error, so a new service needs no entry here; a
// protocol not named below gets the last answer.
Throttling throttlingOf(const std::string& service) {
    auto protocol = model::service(service).protocol;
    if (protocol == "ec2") return {"RequestLimitExceeded", "Request limit exceeded.", 503};
    if (protocol == "json") return {"ThrottlingException", "Rate exceeded", 400};
    if (protocol == "rest-xml") return {"SlowDown", "Please reduce your request rate.", 503};
    return {"Throttling", "Rate exceeded", 400};
}

// The metadata every real result carries, so code reading it behaves as against AWS.
base::Dict responseMetadata(std::size_t callNumber) {
    return {{"RequestId", fmt::format("scripted-{:08d}", callNumber)},
            {"HTTPStatusCode", 200},
            {"HTTPHeaders", base::Dict::object()}};
}

// As the HTTP layer does, a body file that cannot be read fails the call before it is sent.
void checkBodyFile(const std::string& path) {
    if (!std::ifstream(path, std::ios::binary))
        throw std::runtime_error(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
}

// Beside the target and renamed, so the file appears only once whole.
void writeResponseFile(const std::string& path, const std::string& body) {
    // Staying in the target's directory keeps both names on one file system, which rename needs.
    const std::string part = path + ".part-scripted";
    {
        // The inner scope closes the stream before the rename, and the explicit flush brings a
        // write error to light here instead of losing it in the destructor.
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        if (!out || !out.write(body.data(), static_cast<std::streamsize>(body.size())).flush())
            throw std::runtime_error(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
    }
    if (std::rename(part.c_str(), path.c_str()) != 0) {
        std::remove(part.c_str());
        throw std::runtime_error(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
    }
}

std::string describe(const Call& call) {
    return fmt::format("{} {} in {} with {}", call.service, call.operation, call.region,
                       base::jsonCompact(call.params));
}

}  // namespace

Rule& Rule::service(std::string name) {
    service_ = std::move(name);
    return *this;
}

Rule& Rule::region(std::string name) {
    region_ = std::move(name);
    return *this;
}

Rule& Rule::where(base::Dict params) {
    where_ = std::move(params);
    return *this;
}

Rule& Rule::onCall(int n) {
    // first_ and last_ are an inclusive range: onCall(2) selects 2 to 2, fromCall(2) selects 2
    // with no upper end.
    first_ = n;
    last_ = n;
    return *this;
}

Rule& Rule::fromCall(int n) {
    first_ = n;
    // Drops the end an earlier onCall may have set, which would still cap the range.
    last_.reset();
    return *this;
}

void Rule::reply(base::Dict result) {
    // Each call gets its own copy, so what answer changes in a result (Body, ResponseMetadata)
    // does not show up in later replies.
    reply([result = std::move(result)](const Call&) { return result; });
}

void Rule::reply(ReplyFn fn) {
    action_ = Action::Reply;
    reply_ = std::move(fn);
    scripted_ = true;
}

void Rule::fail(std::string code, std::string message, long httpStatus) {
    action_ = Action::Fail;
    code_ = std::move(code);
    message_ = std::move(message);
    httpStatus_ = httpStatus;
    scripted_ = true;
}

void Rule::throttle() {
    action_ = Action::Throttle;
    scripted_ = true;
}

void Rule::drop() {
    action_ = Action::Drop;
    scripted_ = true;
}

bool Rule::matches(const Call& call) const {
    // A rule without an action yet matches nothing, so it neither answers nor counts calls.
    return scripted_ && call.operation == operation_ && (!service_ || *service_ == call.service) &&
           (!region_ || *region_ == call.region) && holds(call.params, where_);
}

Rule& ScriptedBackend::on(const std::string& operation) {
    std::lock_guard lock(mutex_);
    // The rule sits behind a unique_ptr, so the returned reference stays valid when later rules
    // make the vector grow.
    rules_.push_back(std::make_unique<Rule>(operation));
    return *rules_.back();
}

base::Dict ScriptedBackend::invoke(const cloud::aws::CallContext& ctx, const base::Dict& params) {
    // Runs before the call is logged, so an unreadable body file leaves no record and moves no
    // rule's count.
    if (!ctx.streams.bodyFile.empty()) checkBodyFile(ctx.streams.bodyFile);
    Call call{ctx.service, ctx.region, ctx.operation, params, ctx.credentials, ctx.streams};
    Rule* chosen = nullptr;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        // Every rule counts the calls it matches, whichever rule answers them.
        for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
            Rule& rule = **it;
            if (!rule.matches(call)) continue;
            ++rule.seen_;
            // With a general reply and a newer onCall(2) rule, call 1 brings the newer rule's
            // seen_ to 1, outside its range, and the older one answers; call 2 brings it to 2 and
            // it is chosen. The loop still goes on, so the older rule counts call 2 as well.
            if (!chosen && rule.selects(rule.seen_)) chosen = &rule;
        }
        if (!chosen) {
            auto what = "no scripted answer for " + describe(call);
            // Marks the test as failed even if the code under test catches the exception that
            // follows.
            ADD_FAILURE() << what;
            throw std::logic_error(what);
        }
    }
    return answer(*chosen, call);
}

base::Dict ScriptedBackend::answer(Rule& rule, const Call& call) const {
    switch (rule.action_) {
        case Rule::Action::Fail:
            throw cloud::aws::ClientError(rule.code_, rule.message_, call.operation, rule.httpStatus_);
        case Rule::Action::Throttle: {
            auto t = throttlingOf(call.service);
            throw cloud::aws::ClientError(t.code, t.message, call.operation, t.status);
        }
        case Rule::Action::Drop:
            throw cloud::http::ConnectionError("Connection was closed before a response arrived (scripted)");
        case Rule::Action::Reply: break;
    }
    base::Dict result = rule.reply_(call);
    try {
        validateReply(call.service, call.operation, result);
    } catch (const base::ValueError& e) {
        ADD_FAILURE() << e.what();
        throw std::logic_error(e.what());
    }
    // Comes after validation, so a reply of the wrong shape leaves no file behind.
    if (!call.streams.responseFile.empty()) {
        writeResponseFile(call.streams.responseFile, base::get(result, "Body", "").get<std::string>());
        result["Body"] = "";
    }
    if (!result.contains("ResponseMetadata")) {
        // invoke has already released the mutex, so the log size needs it again. With three calls
        // logged the id becomes "scripted-00000003"; metadata supplied by the reply is kept.
        std::lock_guard lock(mutex_);
        result["ResponseMetadata"] = responseMetadata(calls_.size());
    }
    return result;
}

std::vector<Call> ScriptedBackend::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> ScriptedBackend::operations() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& c : calls_) names.push_back(c.operation);
    return names;
}

std::vector<Call> ScriptedBackend::callsTo(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    std::vector<Call> out;
    for (const auto& c : calls_)
        if (c.operation == operation) out.push_back(c);
    return out;
}

void ScriptedBackend::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

ScopedBackend::ScopedBackend(std::shared_ptr<cloud::aws::Backend> backend) {
    cloud::aws::setBackendOverride(std::move(backend));
}

// Clears the override instead of restoring an earlier one, so a scope nested in another ends the
// outer one's effect too.
ScopedBackend::~ScopedBackend() { cloud::aws::setBackendOverride(nullptr); }

void validateReply(const std::string& service, const std::string& operation, const base::Dict& reply) {
    const auto& svc = model::service(service);
    // The output shape checked by the same rules the client applies to input.
    model::Operation asInput = svc.operation(operation);
    // asInput is a copy, so swapping its shape leaves the shared model as it was.
    asInput.input = asInput.output;
    base::Dict members = reply;
    // The output shape is checked without this member, and members is a copy, so the caller's
    // reply keeps it.
    if (members.is_object()) members.erase("ResponseMetadata");
    try {
        model::validate(svc, asInput, members);
    } catch (const base::ValueError& e) {
        throw base::ValueError(
            fmt::format("reply to {} does not fit its output shape: {}", operation, e.what()));
    }
}

}  // namespace fakes::aws
