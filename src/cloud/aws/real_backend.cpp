// The backend that talks to AWS: resolves credentials and endpoint, serializes, signs,
// sends with retries and parses.
#include "cloud/aws/real_backend.hpp"

#include <strings.h>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/interrupt.hpp"
#include "base/log/log.hpp"
#include "base/uuid.hpp"
#include "cloud/aws/credentials.hpp"
#include "cloud/aws/endpoints.hpp"
#include "cloud/aws/model.hpp"
#include "cloud/aws/protocol.hpp"
#include "cloud/aws/protocol_restxml.hpp"
#include "cloud/aws/region.hpp"
#include "cloud/aws/retry.hpp"
#include "cloud/aws/s3addressing.hpp"
#include "cloud/aws/sigv4.hpp"
#include "cloud/aws/wire.hpp"
#include "cloud/http/http.hpp"

namespace cloud::aws {
namespace {

// Members the model marks as idempotency tokens get a fresh one when the caller gave none,
// so that a retried create cannot create twice.
base::Dict withIdempotencyTokens(const model::ServiceModel& svc, const model::Operation& op,
                                 const base::Dict& params) {
    if (!op.input) return params;
    base::Dict out = params;
    for (const auto& m : svc.shape(*op.input).members)
        if (m.ref.idempotencyToken && !out.contains(std::string(m.name)))
            out[std::string(m.name)] = base::uuid4();
    return out;
}

// IAM hands policy documents over URL-encoded; callers get the JSON document itself.
void decodePolicyDocuments(const model::ServiceModel& svc, const model::Shape& shape, base::Dict& value) {
    if (shape.type == model::Type::List && value.is_array()) {
        for (auto& item : value) decodePolicyDocuments(svc, svc.shape(shape.member), item);
        return;
    }
    if (shape.type != model::Type::Structure || !value.is_object()) return;
    for (const auto& m : shape.members) {
        auto it = value.find(std::string(m.name));
        if (it == value.end()) continue;
        const auto& target = svc.shape(m.ref);
        if (target.type == model::Type::String && target.name == "policyDocumentType" && it->is_string()) {
            auto text = wire::urlDecode(it->get<std::string>());
            auto doc = base::Dict::parse(text, nullptr, false);
            if (!doc.is_discarded()) *it = std::move(doc);
        } else {
            decodePolicyDocuments(svc, target, *it);
        }
    }
}

// Error texts come from the peer; whatever it echoes of our secrets does not leave here.
std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "***");
    }
    return text;
}

std::string signatureOf(const http::Request& request) {
    for (const auto& [name, value] : request.headers) {
        auto at = value.find("Signature=");
        if (at != std::string::npos && strcasecmp(name.c_str(), "Authorization") == 0)
            return value.substr(at + 10);
    }
    return {};
}

std::string joinUrl(std::string base, const std::string& path) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + path;
}

// Where the request goes: the endpoint of the region in work, and for S3 the bucket's host.
struct Target {
    std::string service;
    std::string bucket;
    std::string wirePath;
    Endpoint endpoint;

    void aimAt(const std::string& region, http::Request& request) {
        endpoint = resolveEndpoint(service, region);
        request.url =
            service == "s3" ? s3::requestUrl(endpoint, bucket, wirePath) : joinUrl(endpoint.url, wirePath);
    }
};

// What every attempt of one call shares.
struct Call {
    const CallContext& ctx;
    const model::ServiceModel& svc;
    Credentials credentials;
    http::Options options;
};

// The last attempt: its answer (an error answer parsed into `error`) and the request as signed.
struct Attempt {
    int number = 0;
    http::Request sent;
    http::Response response;
    protocol::WireError error;
};

// The request as serialized, aimed at the region of the call (for S3, the bucket's known region).
http::Request buildRequest(const model::ServiceModel& svc, const model::Operation& op, const CallContext& ctx,
                           const base::Dict& params, Target& target) {
    auto wireRequest = protocol::serialize(svc, op, withIdempotencyTokens(svc, op, params));
    if (ctx.service == "s3") protocol::detail::addRequiredChecksum(op, wireRequest);
    http::Request request;
    request.method = wireRequest.method;
    request.headers = wireRequest.headers;
    request.body = wireRequest.body;
    if (!ctx.streams.bodyFile.empty()) request.bodyFile = ctx.streams.bodyFile;
    if (!ctx.streams.responseFile.empty()) request.responseFile = ctx.streams.responseFile;
    target.wirePath = wireRequest.path;
    const std::string region = ctx.region.empty() ? defaultRegion() : ctx.region;
    target.aimAt(ctx.service == "s3" ? s3::bucketRegion(target.bucket, region) : region, request);
    return request;
}

base::log::Logger& logger() { return base::log::getLogger("kelvo.cloud.aws"); }

void logRetry(const CallContext& ctx, const std::string& why, int attempt, const RetryPolicy& policy) {
    logger().debug("{} {}: {}, attempt {} of {}", ctx.service, ctx.operation, why, attempt,
                   policy.maxAttempts());
}

// Sends until an answer that is no retried error: a region redirect of S3 once more to the
// bucket's region (not counted as an attempt), throttling and transient failures as the policy
// says. A connection failure on the last attempt (or one not retried) reaches the caller. Once
// Ctrl-C is noted nothing more is sent and the attempt in flight is given up: base::Exit.
Attempt sendWithRetries(http::Request request, Target& target, const RetryPolicy& policy, const Call& call) {
    const CallContext& ctx = call.ctx;
    bool redirected = false;
    for (int number = 1;; ++number) {
        base::interrupt::stopIfNoted();
        Attempt attempt{number, request, {}, {}};
        signV4(attempt.sent, call.credentials, target.endpoint.signingRegion, target.endpoint.signingName,
               base::clock::now());
        try {
            attempt.response = http::send(attempt.sent, call.options);
        } catch (const http::ConnectionError& e) {
            base::interrupt::stopIfNoted();
            if (!policy.shouldRetry(number, RetryPolicy::Failure::of(e))) throw;
            // A warning, so an operator sees why the run waits.
            logger().warning(fmt::format("{} {}: no answer ({}: {}), attempt {} of {}, trying again",
                                         ctx.service, ctx.operation, http::kindName(e.kind()), e.what(), number,
                                         policy.maxAttempts()));
            base::interrupt::pause(policy.delay(number));
            continue;
        }
        if (attempt.response.status < 300) return attempt;
        attempt.error = protocol::parseError(call.svc, attempt.response);
        if (ctx.service == "s3" && !redirected) {
            const auto bucketRegion = s3::redirectRegion(
                ctx.operation, target.bucket, target.endpoint.signingRegion, attempt.response, attempt.error);
            if (!bucketRegion.empty()) {
                logger().debug("s3 {}: bucket {} is in {}", ctx.operation, target.bucket, bucketRegion);
                target.aimAt(bucketRegion, request);
                redirected = true;
                --number;
                continue;
            }
        }
        if (!policy.shouldRetry(number, {attempt.response.status, attempt.error.code})) return attempt;
        logRetry(ctx, fmt::format("{} ({})", attempt.error.code, attempt.response.status), number, policy);
        base::interrupt::pause(policy.delay(number));
    }
}

// An error answer as the caller sees it, without whatever the peer echoed of our secrets.
[[noreturn]] void throwClientError(const Attempt& attempt, const Call& call) {
    const std::vector<std::string> secrets{call.credentials.secretAccessKey, call.credentials.sessionToken,
                                           signatureOf(attempt.sent)};
    throw ClientError(withoutSecrets(attempt.error.code, secrets),
                      withoutSecrets(attempt.error.message, secrets), call.ctx.operation,
                      attempt.response.status, attempt.error.requestId);
}

class RealBackend : public Backend {
public:
    base::Dict invoke(const CallContext& ctx, const base::Dict& params) override {
        const auto& svc = model::service(ctx.service);
        const auto& op = svc.operation(ctx.operation);
        Call call{ctx, svc, resolveCredentials(ctx.credentials), {}};
        Target target;
        target.service = ctx.service;
        if (ctx.service == "s3" && params.contains("Bucket"))
            target.bucket = params["Bucket"].get<std::string>();
        http::Request request = buildRequest(svc, op, ctx, params, target);
        call.options.caBundle = caBundle();
        // The SDKs' read limit: a peer silent for a minute is a failed attempt, while a long
        // transfer that keeps moving has no total limit.
        call.options.totalTimeoutSeconds = 0;
        call.options.readInactivitySeconds = 60;
        call.options.giveUpWhen = [] { return base::interrupt::noted() != 0; };
        const RetryPolicy policy;
        const Attempt last = sendWithRetries(std::move(request), target, policy, call);
        if (last.response.status >= 300) throwClientError(last, call);
        auto result = protocol::parseResult(svc, op, last.response);
        result["ResponseMetadata"]["RetryAttempts"] = last.number - 1;
        if (ctx.service == "iam" && op.output) decodePolicyDocuments(svc, svc.shape(*op.output), result);
        return result;
    }
};

}  // namespace

std::shared_ptr<Backend> makeRealBackend() { return std::make_shared<RealBackend>(); }

}  // namespace cloud::aws
