// The model-driven AWS client: one service in one region, called by operation name with
// dictionaries keyed by the model's member names.
#include "cloud/aws/client.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "cloud/aws/jmespath.hpp"
#include "cloud/aws/model.hpp"
#include "cloud/aws/real_backend.hpp"

namespace cloud::aws {
namespace {

// Turns an operation name and a dictionary of parameters into a backend call. Client::call looks
// for a noted interrupt, renames an aliased filter parameter, validates against the service model
// and passes the backend its own copy of the context. paginate and wait are loops around call,
// steered by the model's paginator and waiter entries, so each page and each poll takes that same
// path. The backend is chosen once, in the constructor: the one passed in, else the process-wide
// override, else a real one. An override therefore has to be set before the client is made.
struct Override {
    std::mutex mutex;
    // Null means no override is set.
    std::shared_ptr<Backend> backend;
};

Override& backendOverride() {
    static Override o;
    return o;
}

// The lock lasts until the return value is built, makeRealBackend() included. The mutex is not
// recursive, so that function must not come back to the override.
std::shared_ptr<Backend> defaultBackend() {
    auto& o = backendOverride();
    std::lock_guard lock(o.mutex);
    return o.backend ? o.backend : makeRealBackend();
}

// EC2 operations whose filter member is singular still take the plural name, as the SDKs
// accept it.
base::Dict withParameterAliases(const model::ServiceModel& svc, const model::Operation& op,
                                const base::Dict& params) {
    if (svc.protocol != "ec2" || !op.input || !params.is_object() || !params.contains("Filters"))
        return params;
    const auto& input = svc.shape(*op.input);
    // The rename applies only where the model has Filter and lacks Filters; an operation that
    // really has a Filters member gets its params untouched.
    if (!input.findMember("Filter") || input.findMember("Filters")) return params;
    // With both given, the rename below would let one silently overwrite the other.
    if (params.contains("Filter"))
        throw base::ValueError(fmt::format("Parameter alias Filters and Filter both given for {}", op.name));
    base::Dict out = base::Dict::object();
    for (const auto& [k, v] : params.items()) out[k == "Filters" ? "Filter" : k] = v;
    return out;
}

// A paginator may name one token as a string or several as an array: "NextToken" becomes
// {"NextToken"}. Anything else throws a JSON type error.
std::vector<std::string> asList(const nlohmann::json& v) {
    if (v.is_array()) return v.get<std::vector<std::string>>();
    return {v.get<std::string>()};
}

// The params of the next page, or nullopt after the last one.
std::optional<base::Dict> nextPageParams(const nlohmann::json& config, const base::Dict& page,
                                         base::Dict params, base::Dict& previousTokens) {
    // Where the paginator has a more_results expression, a false answer ends the paging even if
    // the page still carries a token.
    if (config.contains("more_results") &&
        !base::truthy(jmespath::search(config["more_results"].get<std::string>(), page)))
        return std::nullopt;
    auto inputs = asList(config.at("input_token"));
    auto outputs = asList(config.at("output_token"));
    base::Dict tokens = base::Dict::object();
    bool any = false;
    // Input and output tokens pair up by position: the value found by outputs[i] is sent back as
    // inputs[i].
    for (std::size_t i = 0; i < inputs.size() && i < outputs.size(); ++i) {
        auto token = jmespath::search(outputs[i], page);
        if (!base::truthy(token)) token = nullptr;
        any = any || !token.is_null();
        tokens[inputs[i]] = token;
    }
    // One live token is enough to go on. With {"A": "x", "B": null} the next request sends A and
    // drops B, so B's value from the page before is not sent again.
    if (!any) return std::nullopt;
    // An unchanged token set would request the same page forever. Only the directly preceding set
    // is compared, and on the first page that is a null value, which equals no object.
    if (tokens == previousTokens)
        throw base::ValueError(
            fmt::format("The same next token was received twice: {}", base::jsonCompact(tokens)));
    previousTokens = tokens;
    for (const auto& [name, token] : tokens.items()) {
        if (token.is_null()) {
            params.erase(name);
        } else {
            params[name] = token;
        }
    }
    return params;
}

// Waiter replies as the acceptors see them: the result, or the error with its status.
base::Dict errorReply(const ClientError& e) {
    // Shaped like a result so that the error and status matchers can read both kinds of reply
    // through the same keys.
    return {{"Error", {{"Code", e.code()}, {"Message", e.message()}}},
            {"ResponseMetadata", {{"HTTPStatusCode", e.httpStatus()}}}};
}

bool acceptorMatches(const nlohmann::json& acceptor, const base::Dict& reply, bool isError) {
    const auto matcher = acceptor.at("matcher").get<std::string>();
    const base::Dict expected = acceptor.at("expected");
    if (matcher == "error") {
        // A boolean tells only whether the call failed: true matches any ClientError, false any
        // result. Otherwise the expected value is compared with the error code.
        if (expected.is_boolean()) return expected.get<bool>() == isError;
        return isError && reply["Error"]["Code"] == expected;
    }
    if (matcher == "status") {
        auto meta = base::get(reply, "ResponseMetadata", base::Dict::object());
        return base::get(meta, "HTTPStatusCode") == expected;
    }
    // The remaining matchers search the operation's output, which an error reply does not have.
    if (isError) return false;
    auto found = jmespath::search(acceptor.at("argument").get<std::string>(), reply);
    if (matcher == "path") return found == expected;
    // all_of is true for an empty range, so without this check pathAll would match a reply that
    // lists nothing.
    if (!found.is_array() || found.empty()) return false;
    if (matcher == "pathAll")
        return std::all_of(found.begin(), found.end(), [&](const base::Dict& v) { return v == expected; });
    if (matcher == "pathAny")
        return std::any_of(found.begin(), found.end(), [&](const base::Dict& v) { return v == expected; });
    throw base::ValueError(fmt::format("unknown waiter matcher {}", matcher));
}

// Splits off a call-level config member (PaginationConfig, WaiterConfig) from the params.
base::Dict takeConfig(base::Dict& params, const char* name) {
    // An absent member yields an empty object, so callers can loop over it or look up defaults
    // without a test. A present one is removed from the params, because it is no member of the
    // operation's input and validation would refuse it.
    if (!params.is_object() || !params.contains(name)) return base::Dict::object();
    auto config = params[name];
    params.erase(name);
    return config;
}

}  // namespace

// The base class is initialized before the members, so the message is formatted while the strings
// are still intact; only then are they moved.
ClientError::ClientError(std::string code, std::string message, std::string operation, long httpStatus,
                         std::string requestId)
    : std::runtime_error(
          fmt::format("An error occurred ({}) when calling the {} operation: {}", code, operation, message)),
      code_(std::move(code)),
      message_(std::move(message)),
      operation_(std::move(operation)),
      httpStatus_(httpStatus),
      requestId_(std::move(requestId)) {}

// Clients that already exist keep the backend they hold. Passing null removes the override.
void setBackendOverride(std::shared_ptr<Backend> backend) {
    auto& o = backendOverride();
    std::lock_guard lock(o.mutex);
    o.backend = std::move(backend);
}

Client::Client(std::string service, std::string region, Credentials credentials)
    : Client(std::move(service), std::move(region), std::move(credentials), nullptr) {}

// The two empty braces are the operation and the streams, which call fills in on its own copy. A
// null backend selects the default one.
Client::Client(std::string service, std::string region, Credentials credentials,
               std::shared_ptr<Backend> backend)
    : ctx_{std::move(service), std::move(region), {}, std::move(credentials), {}},
      backend_(std::move(backend)) {
    model::service(ctx_.service);  // an unknown service fails here, not at the first call
    if (!backend_) backend_ = defaultBackend();
}

base::Dict Client::call(const std::string& operation, const base::Dict& params) {
    return call(operation, params, Streams{});
}

base::Dict Client::call(const std::string& operation, const base::Dict& params, const Streams& streams) {
    // A command that notes Ctrl-C sends nothing more; the real backend also gives up the
    // request in flight.
    base::interrupt::stopIfNoted();
    const auto& svc = model::service(ctx_.service);
    const auto& op = svc.operation(operation);
    // The rename must come before validation, which would reject Filters as an unknown member.
    auto input = withParameterAliases(svc, op, params);
    model::validate(svc, op, input);
    // Working on a copy keeps one call's operation and streams out of the next.
    CallContext ctx = ctx_;
    ctx.operation = operation;
    ctx.streams = streams;
    return backend_->invoke(ctx, input);
}

void Client::paginate(const std::string& operation, const base::Dict& params,
                      const std::function<bool(const base::Dict& page)>& onPage) {
    const auto& paginators = model::service(ctx_.service).paginators();
    if (!paginators.contains(operation))
        throw base::ValueError(fmt::format("Operation cannot be paginated: {}", operation));
    const auto& config = paginators[operation];
    base::Dict current = params;
    auto paging = takeConfig(current, "PaginationConfig");
    for (const auto& [key, value] : paging.items()) {
        // Settings other than PageSize are refused instead of ignored, and so is PageSize itself
        // when the paginator has no limit_key. With limit_key "MaxResults", a PageSize of 50 is
        // sent as MaxResults = 50.
        if (key != "PageSize" || !config.contains("limit_key"))
            throw base::ValueError(
                fmt::format("PaginationConfig {} is not supported for {}", key, operation));
        current[config["limit_key"].get<std::string>()] = value;
    }
    base::Dict previousTokens;
    for (;;) {
        auto page = call(operation, current);
        // Stopping here skips the token check, so a repeated token raises no error once the caller
        // has had enough.
        if (!onPage(page)) return;
        auto next = nextPageParams(config, page, current, previousTokens);
        if (!next) return;
        current = std::move(*next);
    }
}

void Client::wait(const std::string& waiter, const base::Dict& params) {
    const auto& waiters = model::service(ctx_.service).waiters();
    if (!waiters.contains(waiter)) throw base::ValueError(fmt::format("Waiter does not exist: {}", waiter));
    const auto& config = waiters[waiter];
    base::Dict input = params;
    auto overrides = takeConfig(input, "WaiterConfig");
    // The caller's WaiterConfig wins over the model's values; the delay is in seconds.
    double delay = base::get(overrides, "Delay", config.at("delay")).get<double>();
    int maxAttempts = base::get(overrides, "MaxAttempts", config.at("maxAttempts")).get<int>();
    const auto operation = config.at("operation").get<std::string>();
    // The limit is tested at the bottom, so at least one call is made. With maxAttempts 3 there
    // are calls 1, 2 and 3, pauses after the first two, and the exception straight after the
    // third.
    for (int attempt = 1;; ++attempt) {
        base::Dict reply;
        bool isError = false;
        std::string errorText;
        try {
            // Only ClientError becomes a reply for the acceptors; a ValueError from validation
            // leaves the loop at once.
            reply = call(operation, input);
        } catch (const ClientError& e) {
            reply = errorReply(e);
            isError = true;
            errorText = fmt::format("An error occurred ({}): {}", e.code(), e.message());
        }
        const nlohmann::json* matched = nullptr;
        // The first acceptor that matches decides, so their order in the model matters.
        for (const auto& acceptor : config.at("acceptors"))
            if (acceptorMatches(acceptor, reply, isError)) {
                matched = &acceptor;
                break;
            }
        if (matched) {
            auto state = matched->at("state").get<std::string>();
            if (state == "success") return;
            if (state == "failure")
                throw WaiterError(
                    fmt::format("Waiter {} failed: Waiter encountered a terminal failure state", waiter));
        } else if (isError) {
            // An error that no acceptor expects ends the wait. A matched state other than success
            // or failure, or an unmatched result, goes on to the next attempt.
            throw WaiterError(fmt::format("Waiter {} failed: {}", waiter, errorText));
        }
        if (attempt >= maxAttempts)
            throw WaiterError(fmt::format("Waiter {} failed: Max attempts exceeded", waiter));
        base::interrupt::pause(base::clock::Seconds{delay});
    }
}

}  // namespace cloud::aws
