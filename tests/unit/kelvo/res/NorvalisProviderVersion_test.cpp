/*
 * Checks how a provider version is read from a configured text and then compared with a threshold.
 * The constructor takes the leading number out of the text and logs the outcome. lessThan compares
 * that number part by part and logs the comparison, followed by a message if one was given. The
 * configured text is read leniently, while a threshold has to be a plain dotted number. The tests
 * therefore check the log lines as closely as the results.
 */
#include "kelvo/res/NorvalisProviderVersion.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "support/logcapture.hpp"

namespace kelvo::res {
namespace {

using base::log::ERROR;
using base::log::INFO;
using Lines = std::vector<std::pair<int, std::string>>;

TEST(NorvalisProviderVersion, ParsesTheLeadingVersionOfTheConfiguredValue) {
    struct Case {
        std::string configured;  // as the configuration reader passes it: in double quotes
        Lines expected;
    };
    // Operators and blanks before the number are skipped, but a letter or underscore right in
    // front of it makes parsing fail. Leading zeros go, so 02.021.0 becomes 2.21.0, and the
    // 24-digit part comes back whole, which a 64-bit integer could not hold.
    const std::vector<Case> cases{
        {R"("2.21.3")", {{INFO, "- Provider version 2.21.3"}}},
        {R"("2.21.3-prerelease")", {{INFO, "- Provider version 2.21.3"}}},
        {R"("2.21.3 ")", {{INFO, "- Provider version 2.21.3"}}},
        {R"("~> 2.21")", {{INFO, "- Provider version 2.21"}}},
        {R"(">= 3")", {{INFO, "- Provider version 3"}}},
        {R"("02.021.0")", {{INFO, "- Provider version 2.21.0"}}},
        {R"("123456789012345678901234.0")", {{INFO, "- Provider version 123456789012345678901234.0"}}},
        // A dot without digits ends the version.
        {R"("2.x")", {{INFO, "- Provider version 2"}}},
        {R"("2.22..3")", {{INFO, "- Provider version 2.22"}}},
        {R"("latest")", {{ERROR, R"(- Failed to parse Norvalis provider version "latest")"}}},
        {R"("None")", {{ERROR, R"(- Failed to parse Norvalis provider version "None")"}}},
        {R"("_2.21")", {{ERROR, R"(- Failed to parse Norvalis provider version "_2.21")"}}},
        {R"("v2.21")", {{ERROR, R"(- Failed to parse Norvalis provider version "v2.21")"}}},
        {R"("")", {{ERROR, R"(- Failed to parse Norvalis provider version "")"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        testsupport::LogCapture log("kelvo");
        NorvalisProviderVersion version(c.configured);
        EXPECT_EQ(log.lines(), c.expected);
    }
}

TEST(NorvalisProviderVersion, ComparesNumericallyWithTrailingZerosIgnored) {
    struct Case {
        std::string configured;
        std::string threshold;
        bool less;
        std::string line;
    };
    // Parts compare as numbers, so 2.9 is below 2.10, and missing parts count as zero, so 2.21
    // equals 2.21.0. A text that failed to parse compares as 0.0.0: it is below 2.21.0 but not
    // below 0.
    const std::vector<Case> cases{
        {R"("2.22.3")", "2.23.0", true, "- Compare Norvalis provider version 2.22.3 < 2.23.0 is True"},
        {R"("2.23.0")", "2.23.0", false, "- Compare Norvalis provider version 2.23.0 < 2.23.0 is False"},
        {R"("~> 2.21")", "2.21.0", false, "- Compare Norvalis provider version 2.21 < 2.21.0 is False"},
        {R"("2.21.0.0")", "2.21", false, "- Compare Norvalis provider version 2.21.0.0 < 2.21 is False"},
        {R"("2.9")", "2.10", true, "- Compare Norvalis provider version 2.9 < 2.10 is True"},
        {R"("2.10")", "2.9", false, "- Compare Norvalis provider version 2.10 < 2.9 is False"},
        {R"("2.21")", "2.21.1", true, "- Compare Norvalis provider version 2.21 < 2.21.1 is True"},
        {R"("3")", "2.99.99", false, "- Compare Norvalis provider version 3 < 2.99.99 is False"},
        {R"("10")", "9.0.0", false, "- Compare Norvalis provider version 10 < 9.0.0 is False"},
        {R"("latest")", "2.21.0", true, "- Compare Norvalis provider version 0.0.0 < 2.21.0 is True"},
        {R"("latest")", "0", false, "- Compare Norvalis provider version 0.0.0 < 0 is False"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured + " < " + c.threshold);
        testsupport::LogCapture log("kelvo");
        const NorvalisProviderVersion version(c.configured);
        // The constructor has already logged its parse line, which must go so that the comparison
        // line stands alone.
        log.clear();
        EXPECT_EQ(version.lessThan(c.threshold), c.less);
        EXPECT_EQ(log.lines(), (Lines{{INFO, c.line}}));
    }
}

TEST(NorvalisProviderVersion, LogsTheMessageAfterTheComparison) {
    const NorvalisProviderVersion version(R"("2.22.3")");
    // The capture starts after construction, so the parse line is not in it.
    testsupport::LogCapture log("kelvo");
    EXPECT_TRUE(version.lessThan("2.23.0", "spoke gateway attributes renamed"));
    EXPECT_EQ(log.lines(), (Lines{{INFO, "- Compare Norvalis provider version 2.22.3 < 2.23.0 is True"},
                                  {INFO, "  spoke gateway attributes renamed"}}));
}

TEST(NorvalisProviderVersion, RejectsAThresholdThatIsNoReleaseVersion) {
    const NorvalisProviderVersion version(R"("2.22.3")");
    // The whole threshold must be digits joined by single dots. A suffix such as -rc1 or a leading
    // blank, which the configured text may carry, throws here.
    for (const std::string threshold : {"", "2.", ".1", "2..1", "v2", "2.1-rc1", " 2.1"}) {
        SCOPED_TRACE(threshold);
        EXPECT_THROW(version.lessThan(threshold), base::ValueError);
    }
}

}  // namespace
}  // namespace kelvo::res
