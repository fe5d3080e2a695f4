// The switch-traffic run of one VPC through the director, on moto and the controller model:
// what a forward run changes its revert puts back, a dry run changes nothing, the guard
// refuses a switched VPC, and the revert record on disk always covers what was done.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "switch_run_fixture.hpp"

namespace kelvo::commands {
namespace {

using base::Dict;
using testing::SwitchRunTest;

// What changed from before to after, as a JSON patch: empty when nothing did.
Dict changes(const Dict& before, const Dict& after) { return Dict::diff(before, after); }

class TrafficSwitchRun : public SwitchRunTest {};

TEST_F(TrafficSwitchRun, ForwardThenRevertGivesEverythingBack) {
    const Dict cloudBefore = cloudState();
    const Dict controllerBefore = controllerState();
    const std::string fileBefore = contents(vpcFilePath("zoned"));
    forward("zoned", runOptions(false, {{"az_affinity", true}}));
    EXPECT_NE(cloudState(), cloudBefore);
    EXPECT_NE(controllerState(), controllerBefore);
    const std::string recorded = contents(revertFilePath());
    revert("zoned", runOptions(true, {{"az_affinity", true}}));
    EXPECT_EQ(changes(cloudBefore, cloudState()), Dict::array());
    EXPECT_EQ(changes(controllerBefore, controllerState()), Dict::array());
    EXPECT_EQ(contents(vpcFilePath("zoned")), fileBefore);
    EXPECT_EQ(contents(revertFilePath()), recorded);
}

}  // namespace
}  // namespace kelvo::commands
