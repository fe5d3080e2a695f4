// A test harness registered with the legacy VNet tools for the life of a scope.
#pragma once

#include <initializer_list>
#include <map>
#include <string>

#include "kelvo/arm/lib/vnet_tools.hpp"

namespace kelvo::arm::lib::testing {

class ScopedHarness {
public:
    // The table is read through this object at every call, so a test may change it in between.
    explicit ScopedHarness(std::initializer_list<std::pair<const std::string, std::string>> settings)
        : settings_(settings) {
        registerTestHarness({[this] { return settings_; }, {}});
    }
    ~ScopedHarness() { unregisterTestHarness(); }
    ScopedHarness(const ScopedHarness&) = delete;
    ScopedHarness& operator=(const ScopedHarness&) = delete;

    std::map<std::string, std::string>& settings() { return settings_; }

private:
    std::map<std::string, std::string> settings_;
};

}  // namespace kelvo::arm::lib::testing
