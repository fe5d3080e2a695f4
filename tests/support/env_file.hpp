// Shell environment files of the test tools: what "set -a; . <file>; set +a" reads.
#pragma once

#include <string>

namespace testsupport {

// Written whole under a temporary name first, so a reader polling for the file never sees half
// of it, and readable by the owner alone from its first byte: such files hold secrets.
// std::runtime_error naming the file when it cannot be written.
void writePrivateFile(const std::string& path, const std::string& text);

}  // namespace testsupport
