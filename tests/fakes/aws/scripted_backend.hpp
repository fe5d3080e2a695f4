// A scripted AWS backend for tests: canned replies, scripted faults and a record of every
// call, at the client's backend seam.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "cloud/aws/client.hpp"

namespace fakes::aws {

// One call as the backend saw it (params already validated by the client).
struct Call {
    std::string service;
    std::string region;
    std::string operation;
    base::Dict params;
    cloud::aws::Credentials credentials;
    cloud::aws::Streams streams;  // the files a transfer streams from or into
};

using ReplyFn = std::function<base::Dict(const Call&)>;

// What the calls a rule takes get, and which calls it takes. Made by ScriptedBackend::on;
// the filters return the rule so they chain, the action ends the chain.
class Rule {
public:
    explicit Rule(std::string operation) : operation_(std::move(operation)) {}

    Rule& service(std::string name);
    Rule& region(std::string name);
    // Only calls whose params hold these members: maps are compared member by member,
    // everything else (lists included) must be equal.
    Rule& where(base::Dict params);
    // Only the nth call (1-based) that passes the filters above, or the nth and all later.
    Rule& onCall(int n);
    Rule& fromCall(int n);

    // The result, checked against the operation's output shape when a call gets it.
    void reply(base::Dict result);
    void reply(ReplyFn fn);
    // A cloud::aws::ClientError as AWS would send it.
    void fail(std::string code, std::string message = "scripted failure", long httpStatus = 400);
    // The service's own throttling error (RequestLimitExceeded on EC2, Throttling on query
    // services, ThrottlingException on JSON ones, SlowDown on S3).
    void throttle();
    // No answer at all: cloud::http::ConnectionError.
    void drop();

private:
    friend class ScriptedBackend;
    enum class Action { Reply, Fail, Throttle, Drop };

    bool matches(const Call& call) const;  // the filters, not the call numbers
    bool selects(int nth) const { return nth >= first_ && (!last_ || nth <= *last_); }

    std::string operation_;
    std::optional<std::string> service_, region_;
    base::Dict where_ = base::Dict::object();
    int first_ = 1;
    std::optional<int> last_;
    Action action_ = Action::Reply;
    ReplyFn reply_;
    std::string code_, message_;
    long httpStatus_ = 400;
    bool scripted_ = false;  // an action was given
    int seen_ = 0;           // calls that passed the filters so far
};

class ScriptedBackend : public cloud::aws::Backend {
public:
    // A new rule for this operation. The newest rule that takes a call answers it, so a
    // general reply followed by `on(op).onCall(2).fail(...)` fails just the second call.
    Rule& on(const std::string& operation);

    // Answers from the script. A call no rule takes fails the running test and throws
    // std::logic_error; so does a canned reply that does not fit the output shape. A call
    // with a response file gets the reply's "Body" written there, as the HTTP layer does:
    // only for an answer, never for a fault.
    base::Dict invoke(const cloud::aws::CallContext& ctx, const base::Dict& params) override;

    // Every call so far, answered or not, in order.
    std::vector<Call> calls() const;
    std::vector<std::string> operations() const;
    std::vector<Call> callsTo(const std::string& operation) const;
    // Forgets the calls; the script stays.
    void clearCalls();

private:
    base::Dict answer(Rule& rule, const Call& call) const;

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Rule>> rules_;
    std::vector<Call> calls_;
};

// Every client made while this lives uses the backend (cloud::aws::setBackendOverride).
class ScopedBackend {
public:
    explicit ScopedBackend(std::shared_ptr<cloud::aws::Backend> backend);
    ~ScopedBackend();
    ScopedBackend(const ScopedBackend&) = delete;
    ScopedBackend& operator=(const ScopedBackend&) = delete;
};

// Throws base::ValueError listing every member of reply that does not fit the operation's
// output shape. ResponseMetadata, which every real result carries, is allowed.
void validateReply(const std::string& service, const std::string& operation, const base::Dict& reply);

}  // namespace fakes::aws
