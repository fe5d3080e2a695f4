// The AWS common library: YAML loading, the global, account and VPC option readers, gateway
// names and the gateway address plan, credentials and clients, log set-up and section headers,
// account folders and the data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/ipnet.hpp"
#include "base/log/log.hpp"
#include "base/value.hpp"
#include "cloud/aws/client.hpp"
#include "cloud/aws/resources.hpp"

namespace kelvo {

// Installation bases searched for the data folder, in order: the per-user base, the
// installation prefix, then the base beside the running program when it can be resolved.
// Worked out on first use (not while the program starts) and kept for the process.
const std::vector<std::filesystem::path>& BASE_PATHS();

// The list above from its three sources; ownFile is the running program. A file that cannot
// be found leaves the third entry out; any other resolution failure throws.
std::vector<std::filesystem::path> makeBasePaths(const std::filesystem::path& userBase,
                                                 const std::filesystem::path& prefix,
                                                 const std::filesystem::path& ownFile);

// No data folder under any installation base; its notes say where it was looked for.
class FileNotFoundError : public std::runtime_error, public base::Noted {
public:
    explicit FileNotFoundError(const std::string& message, std::vector<std::string> notes = {})
        : std::runtime_error(message), notes_(std::move(notes)) {}
    const std::vector<std::string>& notes() const override { return notes_; }

private:
    std::vector<std::string> notes_;
};

// The data folder candidate under one installation base: <base>/migration/kelvo.
std::filesystem::path _data_path_from_base(const std::filesystem::path& base_path);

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

    // AWS credentials and clients. A credentials record is the Credentials member of an
    // AssumeRole reply; one whose three fields are empty stands for the default chain.
    static inline const std::string DEFAULT_ROLE_NAME = "norvalis-role-app";
    static inline const std::string ROLE_SESSION_NAME = "NorvalisMigration";
    static std::string get_role_arn(const base::Dict& account_info);
    static std::string get_default_role_arn(const base::Dict& account_id);
    // Logs "**Error** <error text>" and rethrows when the role cannot be assumed; creds (a
    // credentials record) signs the call instead of the default chain.
    static base::Dict get_temp_creds_for_account(const std::string& role_arn,
                                                 const std::string& region_name = "us-east-1",
                                                 const std::optional<base::Dict>& creds = std::nullopt);
    static cloud::aws::resources::Ec2Resource get_ec2_resource_handler(const std::string& aws_region,
                                                                       const base::Dict& creds);
    static cloud::aws::resources::S3Resource get_s3_resource_handler(const std::string& aws_region,
                                                                     const base::Dict& creds);
    static cloud::aws::Client get_dc_client_handler(const std::string& aws_region, const base::Dict& creds);
    static cloud::aws::Client get_sq_client_handler(const std::string& aws_region, const base::Dict& creds);
    static cloud::aws::Client get_elbv2_client(const std::string& aws_region, const base::Dict& creds);
    static cloud::aws::Client get_iam_client(const base::Dict& creds);
    static base::Dict getTgwByRegion(const base::Dict& accounts_data);
    // Null, with an alert line, when neither the tgw section nor the region names one.
    static base::Dict getTgwInGivenRegion(const base::Dict& regionObj, const base::Dict& accounts_data,
                                          const base::Dict& accountId);
    // The EC2 client of the account that owns the region's transit gateway, else ec2_client.
    static cloud::aws::Client getDiyEc2Client(const cloud::aws::Client& ec2_client,
                                              const base::Dict& regionObj, const base::Dict& accounts_data);

    // Controller credentials: (user, password). args holds the member ctrl_user when the
    // operator gave --ctrl_user; then the password is asked for without echo. Otherwise the
    // environment gives both, or the command ends (base::Exit{1}).
    static std::pair<std::string, std::string> getCtrlCredential(const base::Dict& args);
    // Reads a password without echo after showing the prompt; end of input is an error.
    using PasswordPrompt = std::function<std::string(const std::string& prompt)>;
    static std::string readPasswordFromTerminal(const std::string& prompt);
    // The password after the prompt: from the test's prompt when one is set, else the terminal.
    static std::string askPassword(const std::string& prompt);
    // Tests only: replaces the terminal prompt (an empty function restores it).
    static void setPasswordPromptForTest(PasswordPrompt prompt);

    // Logging set-up.
    static void addLoggingLevel(const std::string& levelName, int levelNum,
                                const std::string& methodName = "");
    // Adds DETAIL, creates <terraform_output>/log and points the two log files there; the
    // caller applies the returned table.
    static base::Dict& initLogLocation(const base::Dict& accounts_data);
    // The logger "res", writing to <tmp>/<vpcId>.res only; mode "w" or "a".
    static base::log::Logger& initResourceLogger(const base::Dict& accounts_data, const base::Dict& accountId,
                                                 const std::string& vpcId, const std::string& mode);

    // Section headers and banners.
    static void logCommandOptions(const std::string& command);
    static void logAccountHeader(const base::Dict& account);
    static void logRegionHeader(const base::Dict& regionObj);
    // Returns the VPC's Name tag, or empty text.
    static std::string logVpcHeader(const base::Dict& vpc);
    static void logVgwRemovalHeader();
    static void logOperation(const std::string& command);

    // Account folders, data path and switch-traffic marker.
    static void setupTargetFolder(const base::Dict& accounts_data, const std::string& input_file,
                                  const std::string& target_location);
    static std::optional<std::string> getTmpFolderId(const base::Dict& data, const std::string& yamlFileName);
    static bool isMainTfRequired(const base::Dict& accounts_data, const base::Dict& accountId);
    // True while the file's switch_traffic line still sets it to false.
    static bool isBeforeSwitchTraffic(const std::string& fname);
    // True once the file's switch_traffic line sets it to true (the value alone, then at most
    // blanks or a comment); false for any other value and for a file without the line.
    static bool isAfterSwitchTraffic(const std::string& fname);
    // The first data folder that exists under BASE_PATHS; FileNotFoundError when none does.
    static std::filesystem::path get_data_path();
    static std::filesystem::path get_data_path(const std::vector<std::filesystem::path>& basePaths);

    // Tests only: back to the state at start-up.
    static void resetForTest();
};

}  // namespace kelvo
