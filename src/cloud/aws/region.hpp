// The region a client uses when it is given none.
#pragma once

#include <string>

namespace cloud::aws {

// AWS_REGION, else AWS_DEFAULT_REGION, else the selected profile's `region` in the config
// file; empty when none is set.
std::string defaultRegion();

}  // namespace cloud::aws
