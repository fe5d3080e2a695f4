/*
 * Checks when a spoke counts as defined and which status line it logs. Either a transit name or a
 * private IP is enough for isDefined, but checkStatus wants both and looks at the private IP
 * first.
 */
#include "kelvo/res/SpokeRecord.hpp"

#include <gtest/gtest.h>

#include "support/logcapture.hpp"

namespace kelvo::res {
namespace {

using base::log::ERROR;
using base::log::INFO;
using Lines = std::vector<std::pair<int, std::string>>;

TEST(Spoke, DefinedAndStatusFollowPrivateIpThenTransit) {
    struct Case {
        std::string gwName;
        std::optional<std::string> transitName;
        std::string privateIp;
        bool defined;
        std::pair<int, std::string> status;
    };
    // With transit-1 but no private IP the spoke is defined, yet its status is still the
    // private_ip error. An absent transit name behaves like an empty one.
    const std::vector<Case> cases{
        {"", "", "", false, {ERROR, "  **Error** spoke  private_ip not found"}},
        {"spoke-a", "", "", false, {ERROR, "  **Error** spoke spoke-a private_ip not found"}},
        {"spoke-a", "transit-1", "", true, {ERROR, "  **Error** spoke spoke-a private_ip not found"}},
        {"spoke-a", "", "10.0.0.5", true, {ERROR, "  **Error** spoke spoke-a is not attached to a transit"}},
        {"spoke-a",
         std::nullopt,
         "10.0.0.5",
         true,
         {ERROR, "  **Error** spoke spoke-a is not attached to a transit"}},
        {"spoke-a", std::nullopt, "", false, {ERROR, "  **Error** spoke spoke-a private_ip not found"}},
        {"spoke-a", "transit-1", "10.0.0.5", true, {INFO, "  found transit-1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gwName + "/" + c.transitName.value_or("<absent>") + "/" + c.privateIp);
        Spoke spoke;
        spoke.gw_name = c.gwName;
        spoke.transit_name = c.transitName;
        spoke.private_ip = c.privateIp;
        testsupport::LogCapture log("kelvo.res.SpokeRecord");
        EXPECT_EQ(spoke.isDefined(), c.defined);
        spoke.checkStatus();
        // The second call must log the same line again, which shows that checking the status
        // neither changes the spoke nor silences later checks.
        spoke.checkStatus();
        EXPECT_EQ(log.lines(), (Lines{c.status, c.status}));
    }
}

}  // namespace
}  // namespace kelvo::res
