// Environment variables set for the life of a scope and put back as they were afterwards.
#include "support/env.hpp"

#include <cstdlib>
#include <cstring>

// Changes made through ScopedEnv are undone from a log: each change first appends the variable's
// current value, or nullopt if it was unset, and the destructor replays the log backwards.
extern char** environ;

namespace testsupport {

ScopedEnv::~ScopedEnv() {
    // With X=a, setting b and then c logs a and b; undoing writes b, then a.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

void ScopedEnv::remember(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
    return *this;
}

ScopedEnv& ScopedEnv::unsetPrefixed(const std::string& prefix) {
    std::vector<std::string> names;
    // Names are collected before any is unset, because unsetenv changes the environ array this
    // loop walks.
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        std::string name(*e, eq ? static_cast<std::size_t>(eq - *e) : std::strlen(*e));
        if (name.starts_with(prefix)) names.push_back(std::move(name));
    }
    for (const auto& n : names) unset(n);
    return *this;
}

}  // namespace testsupport
