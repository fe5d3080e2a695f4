// The model-driven AWS client: one service in one region, called by operation name with
// dictionaries keyed by the model's member names.
#include "cloud/aws/client.hpp"

#include <mutex>

#include <fmt/format.h>

#include "base/error.hpp"
#include "cloud/aws/model.hpp"
#include "cloud/aws/real_backend.hpp"

namespace cloud::aws {
namespace {

struct Override {
    std::mutex mutex;
    std::shared_ptr<Backend> backend;
};

Override& backendOverride() {
    static Override o;
    return o;
}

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
    if (!input.findMember("Filter") || input.findMember("Filters")) return params;
    if (params.contains("Filter"))
        throw base::ValueError(fmt::format("Parameter alias Filters and Filter both given for {}", op.name));
    base::Dict out = base::Dict::object();
    for (const auto& [k, v] : params.items()) out[k == "Filters" ? "Filter" : k] = v;
    return out;
}

}  // namespace

ClientError::ClientError(std::string code, std::string message, std::string operation, long httpStatus,
                         std::string requestId)
    : std::runtime_error(
          fmt::format("An error occurred ({}) when calling the {} operation: {}", code, operation, message)),
      code_(std::move(code)),
      message_(std::move(message)),
      operation_(std::move(operation)),
      httpStatus_(httpStatus),
      requestId_(std::move(requestId)) {}

void setBackendOverride(std::shared_ptr<Backend> backend) {
    auto& o = backendOverride();
    std::lock_guard lock(o.mutex);
    o.backend = std::move(backend);
}

Client::Client(std::string service, std::string region, Credentials credentials)
    : Client(std::move(service), std::move(region), std::move(credentials), nullptr) {}

Client::Client(std::string service, std::string region, Credentials credentials,
               std::shared_ptr<Backend> backend)
    : ctx_{std::move(service), std::move(region), {}, std::move(credentials)}, backend_(std::move(backend)) {
    model::service(ctx_.service);  // an unknown service fails here, not at the first call
    if (!backend_) backend_ = defaultBackend();
}

base::Dict Client::call(const std::string& operation, const base::Dict& params) {
    const auto& svc = model::service(ctx_.service);
    const auto& op = svc.operation(operation);
    auto input = withParameterAliases(svc, op, params);
    model::validate(svc, op, input);
    CallContext ctx = ctx_;
    ctx.operation = operation;
    return backend_->invoke(ctx, input);
}

}  // namespace cloud::aws
