// Environment variables set for the life of a scope and put back as they were afterwards.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    ScopedEnv& set(const std::string& name, const std::string& value);
    ScopedEnv& unset(const std::string& name);
    // Unsets every variable whose name starts with prefix.
    ScopedEnv& unsetPrefixed(const std::string& prefix);

private:
    void remember(const std::string& name);
    // First value seen per name; restored in reverse order so repeated names end as they began.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testsupport
