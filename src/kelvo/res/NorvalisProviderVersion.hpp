// The configured Norvalis Terraform provider version and its comparison with release thresholds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.hpp"

namespace kelvo::res {

// Non-negative integers joined by single dots. Trailing zeros do not count in comparisons
// (2.21 == 2.21.0); each number compares numerically, whatever its size.
class ReleaseVersion {
public:
    ReleaseVersion();  // 0.0.0
    // ValueError unless text is digits separated by single dots.
    static ReleaseVersion parse(std::string_view text);
    // Numbers without leading zeros, as many as were written.
    std::string text() const;
    friend bool operator<(const ReleaseVersion& a, const ReleaseVersion& b);

private:
    std::vector<std::string> numbers_;  // decimal digits without leading zeros ("0" for zero)
};

class NorvalisProviderVersion {
public:
    // verString is the configured value, typically in double quotes. A value that does not
    // start with a number (after any quotes, blanks or constraint signs) is logged as an
    // error and compares as 0.0.0.
    explicit NorvalisProviderVersion(const std::string& verString);

    // Whether the configured version is older than verString (a plain release version;
    // ValueError otherwise), with its log lines.
    bool lessThan(const std::string& verString, const std::string& mesg = "") const;

    base::log::Logger& logger;
    ReleaseVersion verObj;
};

}  // namespace kelvo::res
