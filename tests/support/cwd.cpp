// The process's working directory moved for the life of a scope and put back afterwards.
#include "support/cwd.hpp"

namespace testsupport {

ScopedCwd::ScopedCwd(const std::filesystem::path& dir) : home_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
    std::error_code error;  // a destructor does not throw; the next test fails on a wrong folder
    std::filesystem::current_path(home_, error);
}

}  // namespace testsupport
