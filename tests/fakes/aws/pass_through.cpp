// A recording pass-through to the real backend.
#include "fakes/aws/pass_through.hpp"

#include <utility>

#include "cloud/aws/real_backend.hpp"

namespace fakes::aws {

// Logs the name of each operation, then passes the call to a script registered for it or, failing
// that, to the real backend created here. Recording comes before forwarding, so a call that throws
// is still listed. The mutex covers the log and the script table but is released before a backend
// runs.
PassThrough::PassThrough() : real_(cloud::aws::makeRealBackend()) {}

base::Dict PassThrough::invoke(const cloud::aws::CallContext& ctx, const base::Dict& params) {
    record(ctx.operation);
    return forward(ctx, params);
}

void PassThrough::answerFrom(const std::string& service, std::shared_ptr<cloud::aws::Backend> script) {
    std::lock_guard lock(mutex_);
    scripts_[service] = std::move(script);
}

void PassThrough::answerFrom(const std::string& service, const std::string& operation,
                             std::shared_ptr<cloud::aws::Backend> script) {
    std::lock_guard lock(mutex_);
    // Erasing instead of storing null lets scriptOf fall back to a script set for the whole
    // service; a null entry would be found first and hide it.
    if (script) {
        scripts_[service + "." + operation] = std::move(script);
    } else {
        scripts_.erase(service + "." + operation);
    }
}

std::vector<std::string> PassThrough::operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
}

void PassThrough::clear() {
    std::lock_guard lock(mutex_);
    operations_.clear();
}

void PassThrough::record(const std::string& operation) {
    std::lock_guard lock(mutex_);
    operations_.push_back(operation);
}

std::shared_ptr<cloud::aws::Backend> PassThrough::scriptOf(const cloud::aws::CallContext& ctx) const {
    std::lock_guard lock(mutex_);
    // The narrower key wins: "ec2.DescribeVpcs" is looked up before "ec2".
    if (const auto found = scripts_.find(ctx.service + "." + ctx.operation); found != scripts_.end())
        return found->second;
    if (const auto whole = scripts_.find(ctx.service); whole != scripts_.end()) return whole->second;
    return nullptr;
}

bool PassThrough::scripted(const cloud::aws::CallContext& ctx) const { return scriptOf(ctx) != nullptr; }

base::Dict PassThrough::forward(const cloud::aws::CallContext& ctx, const base::Dict& params) {
    // The local shared pointer keeps the script alive if answerFrom replaces it during the call.
    const std::shared_ptr<cloud::aws::Backend> script = scriptOf(ctx);
    return (script ? script : real_)->invoke(ctx, params);
}

}  // namespace fakes::aws
