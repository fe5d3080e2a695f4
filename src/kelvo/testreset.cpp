// Tests only: the library's whole process-wide state back to its start-up values.
#include "kelvo/testreset.hpp"

#include "base/log/log.hpp"
#include "ferrox/core/CommandHistory.hpp"
#include "ferrox/core/Globals.hpp"
#include "kelvo/arm/alert.hpp"
#include "kelvo/arm/io.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/arm/prestagekit.hpp"
#include "kelvo/arm/res/Globals.hpp"
#include "kelvo/arm/res/RoutingTableGwGroup.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"
#include "kelvo/arm/switchkit.hpp"
#include "kelvo/arm/terraform.hpp"
#include "kelvo/arm/vnetsteward.hpp"
#include "kelvo/aws.hpp"
#include "kelvo/cleanupkit.hpp"
#include "kelvo/commands/CommandDirector.hpp"
#include "kelvo/commands/history.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/core/AppExitCode.hpp"
#include "kelvo/core/YamlSettings.hpp"
#include "kelvo/discoverykit.hpp"
#include "kelvo/logsetup.hpp"
#include "kelvo/peeringkit.hpp"
#include "kelvo/res/Globals.hpp"
#include "kelvo/res/RoutingTableAzGroup.hpp"
#include "kelvo/switchkit.hpp"
#include "kelvo/terraform.hpp"

namespace kelvo {

// Runs one reset after another and keeps no state, lock or result of its own: each callee restores
// its own values, and this function only settles which are reached and in what order. A class left
// out would carry what one in-process run stored into the next, so a test's outcome could hang on
// the tests before it. An exception leaving one call would skip the calls below it.
void resetAllForTest() {
    base::log::resetForTest();
    logsetup::resetForTest();
    res::Globals::resetForTest();
    res::RoutingTableAzManager::resetForTest();
    core::AppExitCode::resetForTest();
    core::YamlSettings::resetForTest();
    Common::resetForTest();
    DiscoveryKit::resetForTest();
    PeeringKit::resetForTest();
    CleanUp::resetForTest();
    SwitchTraffic::resetForTest();
    Aws::resetForTest();
    Terraform::resetForTest();
    arm::Norvalis::resetForTest();
    arm::ArmIO::resetForTest();
    arm::res::Globals::resetForTest();
    arm::res::RoutingTableGwGroupManager::resetForTest();
    // The arm:: prefix matters: plain Terraform here names kelvo::Terraform, reset above, and this
    // one would keep its state.
    arm::Terraform::resetForTest();
    arm::res::YamlSettings::resetForTest();
    arm::Alert::resetForTest();
    arm::SwitchTraffic::resetForTest();
    arm::VnetManager::resetForTest();
    arm::PreStage::resetForTest();
    commands::CommandDirector::resetForTest();
    commands::MementoHistory::resetForTest();
    // Spelled from ferrox on, because a bare core:: inside this namespace finds kelvo::core first.
    ferrox::core::Globals::resetForTest();
    ferrox::core::CommandHistory::resetForTest();
}

}  // namespace kelvo
