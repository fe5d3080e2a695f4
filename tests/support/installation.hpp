// The commands as an operator has them: this build installed with `cmake --install` into a
// throw-away prefix, once per test executable.
#pragma once

#include <string>

#include "support/tempdir.hpp"

namespace testsupport {

class Installation {
public:
    // Installs on first use; std::runtime_error with cmake's output when that fails.
    static const Installation& shared();

    const std::string& prefix() const { return dir_.path(); }
    // <prefix>/bin/<name>
    std::string command(const std::string& name) const;

private:
    Installation();
    TempDir dir_;
};

}  // namespace testsupport
