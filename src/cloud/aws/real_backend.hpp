// The backend that talks to AWS: resolves credentials and endpoint, serializes, signs,
// sends with retries and parses.
#pragma once

#include <memory>

#include "cloud/aws/client.hpp"

namespace cloud::aws {

std::shared_ptr<Backend> makeRealBackend();

}  // namespace cloud::aws
