// The backend that talks to AWS: resolves credentials and endpoint, serializes, signs,
// sends with retries and parses.
#include "cloud/aws/real_backend.hpp"

#include <strings.h>

#include <fmt/format.h>

#include "base/clock.hpp"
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
        if (m.ref.idempotencyToken && !out.contains(std::string(m.name))) out[std::string(m.name)] = base::uuid4();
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

class RealBackend : public Backend {
public:
    base::Dict invoke(const CallContext& ctx, const base::Dict& params) override {
        const auto& svc = model::service(ctx.service);
        const auto& op = svc.operation(ctx.operation);
        const auto credentials = resolveCredentials(ctx.credentials);
        const bool isS3 = ctx.service == "s3";
        const std::string bucket =
            isS3 && params.contains("Bucket") ? params["Bucket"].get<std::string>() : "";
        auto wireRequest = protocol::serialize(svc, op, withIdempotencyTokens(svc, op, params));
        if (isS3) protocol::detail::addRequiredChecksum(op, wireRequest);
        http::Request request;
        request.method = wireRequest.method;
        request.headers = wireRequest.headers;
        request.body = wireRequest.body;
        if (!ctx.streams.bodyFile.empty()) request.bodyFile = ctx.streams.bodyFile;
        if (!ctx.streams.responseFile.empty()) request.responseFile = ctx.streams.responseFile;
        Endpoint endpoint;
        auto aimAt = [&](const std::string& region) {
            endpoint = resolveEndpoint(ctx.service, region);
            request.url = isS3 ? s3::requestUrl(endpoint, bucket, wireRequest.path)
                               : joinUrl(endpoint.url, wireRequest.path);
        };
        std::string region = ctx.region.empty() ? defaultRegion() : ctx.region;
        aimAt(isS3 ? s3::bucketRegion(bucket, region) : region);
        bool redirected = false;
        http::Options options;
        options.caBundle = caBundle();
        const RetryPolicy policy;
        auto& log = base::log::getLogger("kelvo.cloud.aws");
        for (int attempt = 1;; ++attempt) {
            http::Request signedRequest = request;
            signV4(signedRequest, credentials, endpoint.signingRegion, endpoint.signingName,
                   base::clock::now());
            http::Response response;
            try {
                response = http::send(signedRequest, options);
            } catch (const http::ConnectionError& e) {
                if (attempt >= policy.maxAttempts() || !policy.shouldRetry(attempt, 0, "", true)) throw;
                log.debug(fmt::format("{} {}: no answer ({}), attempt {} of {}", ctx.service, ctx.operation,
                                      e.what(), attempt, policy.maxAttempts()));
                base::clock::sleep(policy.delay(attempt));
                continue;
            }
            if (response.status >= 300) {
                auto error = protocol::parseError(svc, response);
                // A bucket in another region: once more there, not counted as an attempt.
                if (isS3 && !redirected) {
                    auto bucketRegion =
                        s3::redirectRegion(ctx.operation, bucket, endpoint.signingRegion, response, error);
                    if (!bucketRegion.empty()) {
                        log.debug(
                            fmt::format("s3 {}: bucket {} is in {}", ctx.operation, bucket, bucketRegion));
                        aimAt(bucketRegion);
                        redirected = true;
                        --attempt;
                        continue;
                    }
                }
                if (attempt < policy.maxAttempts() &&
                    policy.shouldRetry(attempt, response.status, error.code, false)) {
                    log.debug(fmt::format("{} {}: {} ({}), attempt {} of {}", ctx.service, ctx.operation,
                                          error.code, response.status, attempt, policy.maxAttempts()));
                    base::clock::sleep(policy.delay(attempt));
                    continue;
                }
                const std::vector<std::string> secrets{credentials.secretAccessKey, credentials.sessionToken,
                                                       signatureOf(signedRequest)};
                throw ClientError(withoutSecrets(error.code, secrets), withoutSecrets(error.message, secrets),
                                  ctx.operation, response.status, error.requestId);
            }
            auto result = protocol::parseResult(svc, op, response);
            result["ResponseMetadata"]["RetryAttempts"] = attempt - 1;
            if (ctx.service == "iam" && op.output) decodePolicyDocuments(svc, svc.shape(*op.output), result);
            return result;
        }
    }
};

}  // namespace

std::shared_ptr<Backend> makeRealBackend() { return std::make_shared<RealBackend>(); }

}  // namespace cloud::aws
