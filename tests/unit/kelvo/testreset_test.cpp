// The commands' test resets: state left by one in-process run is gone before the next.
#include "kelvo/testreset.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "kelvo/_discovery.hpp"
#include "kelvo/_tfassist.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/res/RoutingTableAzGroup.hpp"
#include "kelvo/routingtable.hpp"

namespace kelvo {
namespace {

TEST(CommandTestReset, LeavesNoControllerModeOrZoneGroupsBehind) {
    for (const auto& [name, reset] : std::vector<std::pair<const char*, std::function<void()>>>{
             {"discovery", _discovery::resetForTest}, {"tfassist", _tfassist::resetForTest}}) {
        SCOPED_TRACE(name);
        arm::Norvalis::setDryRun();
        res::RoutingTableAzManager::addRtbAzGroup(nullptr, RoutingTable("rtb-0a1", base::Dict::array()));
        reset();
        EXPECT_FALSE(arm::Norvalis::DryRun());
        EXPECT_TRUE(res::RoutingTableAzManager::getRtbAzGroup().empty());
    }
}

}  // namespace
}  // namespace kelvo
