// The AWS common library: YAML loading, the global, account and VPC option readers, gateway
// names and the gateway address plan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/ipnet.hpp"
#include "base/value.hpp"

namespace kelvo {

// Installation bases searched for the data folder, in order: the per-user base, the
// installation prefix, then the base beside the running program when it can be resolved.
extern const std::vector<std::filesystem::path> BASE_PATHS;

// The list above from its three sources; ownFile is the running program. A file that cannot
// be found leaves the third entry out; any other resolution failure throws.
std::vector<std::filesystem::path> makeBasePaths(const std::filesystem::path& userBase,
                                                 const std::filesystem::path& prefix,
                                                 const std::filesystem::path& ownFile);

// The backup bucket's location, members null when they were not read.
struct S3BucketInfo {
    base::Dict account;
    base::Dict region;
    base::Dict role_name;
};

class Common {
public:
    Common() = delete;

    static constexpr int VPC_NAME_MAX_LENGTH = 50;
    // (option key, type word) of the global switches, in check order.
    static const std::vector<std::pair<std::string, std::string>> GLOBAL_ATTRIBUTE_LIST;
    static inline const std::string generic_template = "generic";
    static inline const std::string nameless_template = "nameless";
    static inline const std::string DEFAULT_MODULE_SOURCE = "../module_aws_brownfield_spoke_vpc";

    // YAML loading and global options.
    static base::Dict convert_yaml_to_json(const std::string& file_path, bool discovery_only = false);
    static void validateBoolean(const base::Dict& scope, const base::Dict& name, const base::Dict& input);
    static void validateString(const base::Dict& scope, const base::Dict& name, const base::Dict& input);
    // data is not const: the SNAT policies are normalised in place.
    static void readGlobalConfigOption(base::Dict& data, base::Dict& YAML);
    static base::Dict getSnatPolicies(base::Dict& data);
    static base::Dict getVpcCidrs(const base::Dict& accounts_data);

    // Account and VPC options.
    static void readAccountOption(const base::Dict& account, base::Dict& YAML);
    // vpcId is the id of the VPC resource in work; the map is not const because reading the
    // spoke advertisement sorts that list in the VPC entry.
    static void readVpcOption(base::Dict& vpcsInRegionObj, const std::string& vpcId, base::Dict& YAML);
    // Ends the command (base::Exit{1}) when a name matches no VPC.
    static void filterVpcInConfig(base::Dict& config, const std::vector<std::string>& vpcs);
    static base::Dict getVpcsInRegion(const base::Dict& regionObj);
    static base::Dict getFilterCidrs(const base::Dict& yamlAccountObj);
    static base::Dict getAccountName(const base::Dict& vpcsInRegionObj, const std::string& vpcId);
    static base::Dict getManagedTgwFlag(const base::Dict& yamlObj);

    // Global option accessors.
    static base::Dict getCleanupResources(const base::Dict& accounts_data);
    static S3BucketInfo getS3BucketInfo(const base::Dict& yamlObj);
    static base::Dict getS3BucketName(const base::Dict& yamlObj);
    static base::Dict getFilterAttachmentSubnetFlag(const base::Dict& yamlObj);
    static std::vector<base::ipnet::Network> getExpectVpcPrefixes(const base::Dict& yamlObj);
    static base::Dict getExpectDestCidrs(const base::Dict& yamlObj);
    static std::string getTemplateFormat(const base::Dict& yamlObj);
    static std::vector<base::ipnet::Network> getAllowVpcCidr(const base::Dict& yamlObj);
    static base::Dict getSubnetTags(const base::Dict& yamlObj);
    static base::Dict getRoutingTableTags(const base::Dict& yamlObj);
    static std::int64_t getTgwDeleteRouteDelay(const base::Dict& yamlObj);
    static base::Dict getEnableS3Backend(const base::Dict& yamlObj);
    static base::Dict getLabel(const base::Dict& accounts_data);
    static base::Dict getTerraformModuleSrcAttribute(const base::Dict& accounts_data);
    static bool getReGenerateCommonTf(const base::Dict& accounts_data);

    // Per-VPC gateway settings.
    static base::Dict getNrvsCidr(const base::Dict& vpcsInRegionObj, const std::string& vpcId);
    static base::Dict getFrenzoAz(const base::Dict& vpcsInRegionObj, const std::string& vpcId);
    static base::Dict getSpokeAdvertisement(base::Dict& vpcsInRegionObj, const std::string& vpcId);
    static base::Dict getSpokeRoutes(const base::Dict& vpcsInRegionObj, const std::string& vpcId);
    static base::Dict getSecurityDomain(const base::Dict& vpcsInRegionObj, const std::string& vpcId);
    static base::Dict getInspection(const base::Dict& vpcsInRegionObj, const std::string& vpcId);
    static base::Dict get_encrypt(const base::Dict& vpcs_in_region, const std::string& vpc_id);
    // JSON text of the tags, or an empty map when none are set or they cannot be read.
    static base::Dict getSpokeGatewayTags(const base::Dict& vpcsInRegionObj, const std::string& vpcId);

    // Gateway names and address plan.
    static base::Dict getSpokeGatewayName(const base::Dict& vpcsInRegionObj, const std::string& vpcId,
                                          int maxLength);
    static base::Dict getTransitGatewayName(const base::Dict& vpcsInRegionObj, const std::string& vpcId);
    static std::vector<std::string> getCidrSplitLst(const base::Dict& vpcCidr);
    static void deduceNrvsSubnetCidrs(const base::Dict& yaml, base::Dict& spoke_gw_infos);

    // Tests only: back to the state at start-up (the library keeps no state of its own yet).
    static void resetForTest();
};

}  // namespace kelvo
