// The Azure common library: YAML loading and its kind, log set-up and section headers, the run
// options, the subscription map and entries, the account folder, and the option readers that
// fill the run, subscription and VNet option dictionaries.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/ipnet.hpp"
#include "base/value.hpp"
#include "cloud/azure/models.hpp"

namespace kelvo::arm {

class Common {
public:
    Common() = delete;

    // Positions in a resource id split on "/"; PEER_I counts from the end (the last element).
    static constexpr int SUB_I = 2;
    static constexpr int RG_I = 4;
    static constexpr int VNET_I = 8;
    static constexpr int PEER_I = -1;
    // Subnets Azure reserves for its own services: never associated or grouped.
    static inline const std::set<std::string> AZURE_SUBNET = {
        "GatewaySubnet", "AzureFirewallSubnet", "AzureFirewallManagementSubnet", "AzureBastionSubnet",
        "RouteServerSubnet"};
    // The global option that names staged route tables after their first subnet.
    static inline const std::string CONFIG_RTB_NAME = "configure_route_table_name";

    // The file through the Azure loader (kelvo::arm::core), with its defaults.
    static base::Dict convert_yaml_to_json(const std::string& file_path);
    static base::Dict getLabel(const base::Dict& accounts_data);
    // Ends the command (base::Exit{1}) after a line on standard output when the file's label
    // is not kind: the logs are not set up yet.
    static void expectYamlType(const base::Dict& accounts_data, const std::string& kind);

    // As the AWS Common: DETAIL added once, <terraform_output>/log made, the two log files
    // placed there; the caller applies the returned table.
    static base::Dict& initLogLocation(const base::Dict& accounts_data);
    static base::Dict& intLogLocationMgmtVnetCidr(const base::Dict& accounts_data);
    static void logCommandOptions(const std::string& command);
    static std::pair<std::string, std::string> getCtrlCredential(const base::Dict& args);

    // Run options.
    static std::vector<base::ipnet::Network> getAllowVpcCidr(const base::Dict& accounts_data);
    // Subscription id -> {sub_id, dir_id, app_id, secret_env, secret_data_src, apps} of the
    // application that serves it, and "norvalis" -> the default application. An account that
    // names an application the file does not define is a base::ValueError.
    static base::Dict getAzureSubscriptionInfo(const base::Dict& accounts_data);
    // The same shape from a "MGMT_VNET_CIDR" file's own credential keys.
    static base::Dict getVnetCidrSubscriptionInfo(const base::Dict& accounts_data);
    static base::Dict getControllerPrivateIp(const base::Dict& accounts_data);
    static base::Dict getPreStageDefaultRoutingTable(const base::Dict& accounts_data);
    static base::Dict getTransitPeeringMap(const base::Dict& accounts_data);
    static base::Dict getSWDeleteVnetLock(const base::Dict& accounts_data);

    // Option readers: each adds flat keys to the dictionary it is given, in place.
    static void readGlobalConfigOption(const base::Dict& accounts_data, base::Dict& YAML);
    static void readAccountOption(const base::Dict& account, base::Dict& accYaml);
    // vnetsInYaml: VNet name -> its entry of the file. Every VNet option the switch-traffic,
    // pre-stage and subnet-group steps read, vnet_rg included; the subnet groups are
    // vnetYaml's own copy, which the subnet-group check completes in place.
    static void readVnetOption(const base::Dict& vnetsInYaml, const cloud::azure::VirtualNetwork& vnet,
                               base::Dict& vnetYaml);

    // The subscription's own entry, else the "norvalis" one, as a copy carrying alias (the
    // account's, else one made from the id); base::KeyError when neither exists.
    static base::Dict getSubscription(const base::Dict& subscriptionMap, const std::string& subscriptionId,
                                      const base::Dict& account = nullptr);
    // VNet name -> {vnet_rg, nrvs_cidr}, from a list of entries or short {name: cidrs} ones,
    // or from a map of name to entry or to cidrs; empty when the account has no VNet.
    static base::Dict getSubscriptionVnets(const base::Dict& account);

    // <terraform_output>/<sub_id>; the id must be a plain file name.
    static std::string getTargetLocation(const base::Dict& subscriptionInfo, const base::Dict& accounts_data);
    static void setupTargetFolder(const base::Dict& accounts_data, const std::string& input_file,
                                  const std::string& target_location);
    // "YAML_ID": the file name with "." as "-"; "VPC_ID": the first VNet's name; else none.
    static std::optional<std::string> getTmpFolderId(const base::Dict& data, const std::string& yamlFileName);
    static bool isBeforeSwitchTraffic(const std::string& fname);
    // Whether the file's switch_traffic line says true; false, without a line, for a file
    // without one (or no file).
    static bool isAfterSwitchTraffic(const std::string& fname);

    // The staged route-table name of one subnet, "<vnet>-<subnetId>-rt", when the global option
    // named option (CONFIG_RTB_NAME) is true; none when it is false. The option missing from the
    // global context is YamlSettings' error.
    static std::optional<std::string> getCustomizedRoutingTableName(const std::string& option, const std::string& vnet,
                                                                    const std::string& subnetId,
                                                                    const std::string& rtbId);
    // Always none: the main route tables carry the VNet's own name ("<vnet>-main-1" and -2), which
    // the propagation step of switch traffic names directly.
    static std::optional<std::string> getMainTablePrefix(const std::string& vnetName);

    static void logSubscription(const std::string& subscriptionId);
    static void logVnetHeader(const cloud::azure::VirtualNetwork& vnet);
};

}  // namespace kelvo::arm
