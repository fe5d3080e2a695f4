// Random (version 4) UUIDs for request ids and idempotency tokens.
#pragma once

#include <string>

namespace base {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower-case hex.
std::string uuid4();

}  // namespace base
