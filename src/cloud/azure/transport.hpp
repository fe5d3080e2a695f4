// The seam under the Azure client: everything it sends to Azure (tokens included) passes here.
#pragma once

#include <memory>

#include "cloud/http/http.hpp"

namespace cloud::azure {

class Transport {
public:
    virtual ~Transport() = default;
    // One request, one answer; http::ConnectionError when there is none.
    virtual http::Response send(const http::Request& request, const http::Options& options) = 0;
};

// The transport over cloud::http.
std::shared_ptr<Transport> realTransport();

// The transport clients use unless given one: the test override when set, else the real one.
std::shared_ptr<Transport> defaultTransport();

// Tests only: every client made while an override is set uses it; nullptr clears it.
void setTransportOverride(std::shared_ptr<Transport> transport);

}  // namespace cloud::azure
