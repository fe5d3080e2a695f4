// The common library of the Azure side: kelvo::Common's logic with this module's logger, the
// Azure loader and the Azure process state.
#include "kelvo/CrossCloudCommonKit.hpp"

#include "base/log/log.hpp"
#include "kelvo/arm/commonkit.hpp"
#include "kelvo/arm/res/Globals.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/commonkit_detail.hpp"

namespace kelvo::crosscloud {
namespace {

using base::Dict;
namespace shared = kelvo::commonkit_detail;

// The shared helpers take the logger as an argument; passing this one puts their lines under this
// module's name while the logic stays in one place.
base::log::Logger& logger() { return base::log::getLogger("kelvo.CrossCloudCommonKit"); }

}  // namespace

// The one loader call of this class goes to the Azure side and not to kelvo::Common, so a file is
// read by the Azure loader's rules.
Dict Common::convert_yaml_to_json(const std::string& file_path) {
    return kelvo::arm::Common::convert_yaml_to_json(file_path);
}

std::filesystem::path Common::get_data_path() { return kelvo::Common::get_data_path(); }

// The caller's base folders take the place of the installation bases that the overload above
// relies on.
std::filesystem::path Common::get_data_path(const std::vector<std::filesystem::path>& basePaths) {
    return kelvo::Common::get_data_path(basePaths);
}

void Common::logCommandOptions(const std::string& command) {
    // The command becomes a block of one line, framed with '#' and logged at WARNING, so it still
    // shows when the log level hides INFO.
    shared::logHeaderBlock(logger(), base::log::WARNING, '#', {command});
}

void Common::addLoggingLevel(const std::string& levelName, int levelNum, const std::string& methodName) {
    // Forwarded so that both classes share one registration: a level added through kelvo::Common
    // already counts as added here.
    kelvo::Common::addLoggingLevel(levelName, levelNum, methodName);
}

// Hands on the reference kelvo::Common returns, not a copy, so a change made through it reaches
// the same object.
Dict& Common::initLogLocation(const Dict& accounts_data) { return kelvo::Common::initLogLocation(accounts_data); }

Dict Common::getLabel(const Dict& accounts_data) { return shared::getLabel(logger(), accounts_data); }

Dict Common::getSubnetTags(const Dict& yamlObj) { return kelvo::Common::getSubnetTags(yamlObj); }

Dict Common::getRoutingTableTags(const Dict& yamlObj) { return kelvo::Common::getRoutingTableTags(yamlObj); }

Dict Common::getTerraformModuleSrcAttribute(const Dict& accounts_data) {
    // Goes to the shared helper and not to kelvo::Common because the helper accepts this module's
    // logger; the same holds for the other calls here that pass logger().
    return shared::getTerraformModuleSrcAttribute(logger(), accounts_data);
}

bool Common::getReGenerateCommonTf(const Dict& accounts_data) {
    return shared::getReGenerateCommonTf(logger(), accounts_data);
}

void Common::validateBoolean(const Dict& scope, const Dict& name, const Dict& input) {
    shared::validateBoolean(logger(), scope, name, input);
}

void Common::validateString(const Dict& scope, const Dict& name, const Dict& input) {
    shared::validateString(logger(), scope, name, input);
}

std::vector<base::ipnet::Network> Common::getAllowVpcCidr(const Dict& yamlObj) {
    return kelvo::Common::getAllowVpcCidr(yamlObj);
}

Dict Common::getCleanupResources(const Dict& accounts_data) {
    return kelvo::Common::getCleanupResources(accounts_data);
}

Dict Common::getSpokeGatewayName(const Dict& vpcsInRegionObj, const std::string& vpcId, int maxLength) {
    // maxLength is handed on as given; VPC_NAME_MAX_LENGTH is not applied here, so a caller that
    // wants that limit has to pass it.
    return shared::getSpokeGatewayName(logger(), vpcsInRegionObj, vpcId, maxLength);
}

Dict Common::getTransitGatewayName(const Dict& vpcsInRegionObj, const std::string& vpcId) {
    return kelvo::Common::getTransitGatewayName(vpcsInRegionObj, vpcId);
}

Dict Common::getSpokeGatewayTags(const Dict& vpcsInRegionObj, const std::string& vpcId) {
    return kelvo::Common::getSpokeGatewayTags(vpcsInRegionObj, vpcId);
}

void Common::setupTargetFolder(const Dict& accounts_data, const std::string& input_file,
                               const std::string& target_location) {
    // Not forwarded to kelvo::Common like its neighbours, because the folder has to be recorded in
    // the Azure process state, where the Azure code looks for it. The folder id is worked out
    // first and handed on even when it is nullopt.
    kelvo::arm::res::Globals::setupAccountPath(target_location, getTmpFolderId(accounts_data, input_file));
}

std::optional<std::string> Common::getTmpFolderId(const Dict& data, const std::string& yamlFileName) {
    return kelvo::Common::getTmpFolderId(data, yamlFileName);
}

std::pair<std::string, std::string> Common::getCtrlCredential(const Dict& args) {
    // The pair is returned as the shared helper gives it; only the logger is chosen here.
    return shared::getCtrlCredential(logger(), args);
}

// Takes no logger from here, which is why its lines appear under "kelvo".
bool Common::isBeforeSwitchTraffic(const std::string& fname) { return kelvo::Common::isBeforeSwitchTraffic(fname); }

}  // namespace kelvo::crosscloud
