// The process's working directory moved for the life of a scope and put back afterwards.
#pragma once

#include <filesystem>

namespace testsupport {

class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& dir);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::filesystem::path home_;
};

}  // namespace testsupport
