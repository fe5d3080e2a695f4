// The common library of the Azure side: the helpers of the AWS common library over a file loaded
// by the Azure loader, with the account folder kept in the Azure process state. Every
// operation logs through "kelvo.CrossCloudCommonKit" (isBeforeSwitchTraffic through "kelvo").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ipnet.hpp"
#include "base/value.hpp"

namespace kelvo::crosscloud {

// The module's `Common`; a namespace of its own beside kelvo::Common, whose logic it shares.
class Common {
public:
    Common() = delete;

    static constexpr int VPC_NAME_MAX_LENGTH = 50;
    static inline const std::string DEFAULT_MODULE_SOURCE = "../module_aws_brownfield_spoke_vpc";

    // The file through the Azure loader (kelvo::arm::core); its failures reach the caller.
    static base::Dict convert_yaml_to_json(const std::string& file_path);

    // The first data folder that exists under the installation bases (kelvo::BASE_PATHS);
    // kelvo::FileNotFoundError "Kelvo data directory could not be found." when none does.
    static std::filesystem::path get_data_path();
    static std::filesystem::path get_data_path(const std::vector<std::filesystem::path>& basePaths);

    // Logging set-up: DETAIL can be added once per process, by this class or kelvo::Common.
    static void logCommandOptions(const std::string& command);
    static void addLoggingLevel(const std::string& levelName, int levelNum, const std::string& methodName = "");
    static base::Dict& initLogLocation(const base::Dict& accounts_data);

    // Option accessors.
    static base::Dict getLabel(const base::Dict& accounts_data);
    static base::Dict getSubnetTags(const base::Dict& yamlObj);
    static base::Dict getRoutingTableTags(const base::Dict& yamlObj);
    static base::Dict getTerraformModuleSrcAttribute(const base::Dict& accounts_data);
    static bool getReGenerateCommonTf(const base::Dict& accounts_data);
    static void validateBoolean(const base::Dict& scope, const base::Dict& name, const base::Dict& input);
    static void validateString(const base::Dict& scope, const base::Dict& name, const base::Dict& input);
    static std::vector<base::ipnet::Network> getAllowVpcCidr(const base::Dict& yamlObj);
    static base::Dict getCleanupResources(const base::Dict& accounts_data);

    // Gateway names and tags of one VPC or VNet entry of vpcsInRegionObj.
    static base::Dict getSpokeGatewayName(const base::Dict& vpcsInRegionObj, const std::string& vpcId,
                                          int maxLength);
    static base::Dict getTransitGatewayName(const base::Dict& vpcsInRegionObj, const std::string& vpcId);
    static base::Dict getSpokeGatewayTags(const base::Dict& vpcsInRegionObj, const std::string& vpcId);

    // The account folder, recorded in kelvo::arm::res::Globals.
    static void setupTargetFolder(const base::Dict& accounts_data, const std::string& input_file,
                                  const std::string& target_location);
    static std::optional<std::string> getTmpFolderId(const base::Dict& data, const std::string& yamlFileName);

    static std::pair<std::string, std::string> getCtrlCredential(const base::Dict& args);
    static bool isBeforeSwitchTraffic(const std::string& fname);
};

}  // namespace kelvo::crosscloud
