// The seam under the Azure client: everything it sends to Azure (tokens included) passes here.
#include "cloud/azure/transport.hpp"

#include <mutex>

namespace cloud::azure {
namespace {

// Lets the process swap the object that carries Azure requests: one guarded slot holds an
// override, and while it is empty callers share a single stateless forwarder to http::send.
class RealTransport : public Transport {
public:
    http::Response send(const http::Request& request, const http::Options& options) override {
        return http::send(request, options);
    }
};

struct Override {
    std::mutex mutex;
    std::shared_ptr<Transport> transport;
};

Override& override() {
    static Override o;
    return o;
}

}  // namespace

std::shared_ptr<Transport> realTransport() {
    static const auto real = std::make_shared<RealTransport>();
    return real;
}

std::shared_ptr<Transport> defaultTransport() {
    // Held across both reads, so the override cannot be cleared between the test and the copy.
    std::lock_guard lock(override().mutex);
    return override().transport ? override().transport : realTransport();
}

void setTransportOverride(std::shared_ptr<Transport> transport) {
    std::lock_guard lock(override().mutex);
    // The replaced transport may be destroyed here under the lock, so its destructor must not call
    // defaultTransport().
    override().transport = std::move(transport);
}

}  // namespace cloud::azure
