// The commands as an operator has them: this build installed with `cmake --install` into a
// throw-away prefix, once per test executable.
#include "support/installation.hpp"

#include <stdexcept>

#include "support/env.hpp"
#include "support/process.hpp"
#include "test_paths.hpp"

namespace testsupport {

Installation::Installation() {
    ScopedEnv env;
    env.unset("DESTDIR");  // would move the installation out of the prefix
    const auto run = runProcess({KELVO_CMAKE_COMMAND, "--install", KELVO_BUILD_DIR, "--prefix", dir_.path()});
    if (run.status != 0)
        throw std::runtime_error("cmake --install failed (" + std::to_string(run.status) + "):\n" + run.out +
                                 run.err);
}

const Installation& Installation::shared() {
    static const Installation installation;
    return installation;
}

std::string Installation::command(const std::string& name) const { return dir_.path() + "/bin/" + name; }

}  // namespace testsupport
