// The backend that talks to AWS: resolves credentials and endpoint, serializes, signs,
// sends with retries and parses.
#include "cloud/aws/real_backend.hpp"

#include <stdexcept>

namespace cloud::aws {
namespace {

// Stands in until the HTTP transport and signing land; every call fails plainly.
class UnavailableBackend : public Backend {
public:
    base::Dict invoke(const CallContext& ctx, const base::Dict&) override {
        throw std::runtime_error("cannot call " + ctx.operation + ": the AWS transport is not built yet");
    }
};

}  // namespace

std::shared_ptr<Backend> makeRealBackend() { return std::make_shared<UnavailableBackend>(); }

}  // namespace cloud::aws
