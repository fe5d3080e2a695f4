// Throw-away secrets for tests: new random text on every call, never a fixed value in the repo.
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

// `size` characters from [A-Za-z0-9+/].
std::string randomText(std::size_t size);

}  // namespace testsupport
