// The Azure common library.
#include "kelvo/arm/commonkit.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "kelvo/arm/core/config.hpp"
#include "kelvo/arm/res/Globals.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/commonkit_detail.hpp"

namespace kelvo::arm {
namespace {

using base::Dict;
using commonkit_detail::item;

base::log::Logger& logger() { return base::log::getLogger("kelvo.arm.commonkit"); }

const Dict& section(const Dict& accounts_data, const char* name) { return item(accounts_data, name); }

std::string text(const Dict& value) { return base::textForm(value); }

// The credential fields of an application entry, as YamlSettings reads them.
Dict credentialEntry(const Dict& subscriptionId, const Dict& application) {
    // The sub_id is null when the entry describes the default application, which belongs to no
    // single subscription. getSubscription writes the real id into its copy before handing it on.
    return {{"sub_id", subscriptionId},
            {"dir_id", item(application, "dir_id")},
            {"app_id", item(application, "app_id")},
            {"secret_env", item(application, "secret_env")},
            {"secret_data_src", base::get(application, "secret_data_src")},
            {"apps", item(application, "apps")}};
}

// A provider alias Terraform accepts: letters, digits and "_" only.
std::string aliasFor(const std::string& subscriptionId) {
    // The id "1a2b-3c" becomes "sub_1a2b_3c". The "sub_" prefix matters because a Terraform
    // identifier may not begin with a digit, and a subscription id often does.
    std::string alias = "sub_" + subscriptionId;
    // The cast is needed because std::isalnum has undefined behaviour for a negative char, which a
    // byte outside ASCII can be.
    std::replace_if(alias.begin(), alias.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return alias;
}

Dict vnetCidrEntry(const Dict& rg, const Dict& cidrs) { return {{"vnet_rg", rg}, {"nrvs_cidr", cidrs}}; }

// "a,b" from a list of CIDR texts, as the controller request takes it; anything else as given.
Dict joinedCidrs(const Dict& value) {
    // A null passes through here too, so a VNet without the option keeps null and is not given an
    // empty text.
    if (!value.is_array()) return value;
    std::string joined;
    for (const auto& cidr : value) joined += (joined.empty() ? "" : ",") + text(cidr);
    return joined;
}

// The subnets a subnet group of the VNet takes over: the switch writes no Terraform association
// for them. None while the VNet's subnet grouping is off, as no group is created then; a group
// without a subnet is the subnet-group check's to report.
Dict groupedSubnetNames(const Dict& vnetYaml) {
    Dict names = Dict::array();
    // Both keys are read directly from a const dictionary, which cannot add a missing one, so
    // readVnetOption must have copied them before it calls this. Only a boolean true switches
    // grouping on; a text such as "true" does not compare equal to it.
    if (vnetYaml["configure_subnet_grouping"] != Dict(true)) return names;
    for (const auto& group : vnetYaml["subnet_grouping"])
        if (base::has(group, "subnet_name")) names.push_back(group["subnet_name"]);
    return names;
}

}  // namespace

Dict Common::convert_yaml_to_json(const std::string& file_path) {
    // Checking and default filling happen inside the load, so a malformed file throws from here
    // and the caller never receives a half-checked tree.
    return core::dump_to_dict(core::load_from_yaml(file_path));
}

Dict Common::getLabel(const Dict& accounts_data) { return kelvo::Common::getLabel(accounts_data); }

// The loader accepts either Azure kind and also a file without a label, so a well-formed file can
// still be the wrong one for the command. This comparison is what stops it.
void Common::expectYamlType(const Dict& accounts_data, const std::string& kind) {
    const Dict label = base::get(accounts_data, "label");
    if (label == kind) return;
    std::cout << fmt::format("YAML file of kind {} given, this command takes a file with label {}",
                             label.is_null() ? std::string("(no label)") : text(label), kind)
              << std::endl;
    throw base::Exit{1};
}

Dict& Common::initLogLocation(const Dict& accounts_data) { return kelvo::Common::initLogLocation(accounts_data); }

Dict& Common::intLogLocationMgmtVnetCidr(const Dict& accounts_data) {
    // The loader gives the VNet-CIDR file a terraform_output too (default "."), so the rule is one.
    return kelvo::Common::initLogLocation(accounts_data);
}

void Common::logCommandOptions(const std::string& command) { kelvo::Common::logCommandOptions(command); }

std::pair<std::string, std::string> Common::getCtrlCredential(const Dict& args) {
    return kelvo::Common::getCtrlCredential(args);
}

std::vector<base::ipnet::Network> Common::getAllowVpcCidr(const Dict& accounts_data) {
    return commonkit_detail::toNetworks(item(section(accounts_data, "config"), "allow_vnet_cidrs"));
}

// Joins two lists of the file: the applications are indexed by their apps label first, then each
// account looks up the label it names. The result is keyed by subscription id, which is the key
// getSubscription searches with.
Dict Common::getAzureSubscriptionInfo(const Dict& accounts_data) {
    // Two applications with the same label share one slot here, and the later one in the file
    // replaces the earlier.
    Dict applications = Dict::object();
    for (const auto& application : item(accounts_data, "applications"))
        applications[text(item(application, "apps"))] = application;
    Dict map = Dict::object();
    for (const auto& account : item(accounts_data, "account_info")) {
        const Dict& id = item(account, "subscription_id");
        const std::string apps = text(item(account, "apps"));
        // "norvalis" is the loader's default for apps, so an account may carry it without the file
        // saying so. When no such application is defined, that account is left out of the map
        // without an error here; getSubscription then finds neither an entry for it nor the
        // fallback.
        if (base::has(applications, apps))
            map[text(id)] = credentialEntry(id, applications[apps]);
        else if (apps != "norvalis")
            throw base::ValueError(fmt::format("subscription {} names application '{}', which applications does not define",
                                               text(id), apps));
    }
    // The fallback entry is added after the accounts and only when the application exists.
    // Accounts that use "norvalis" have an entry of their own as well, with their own id in it.
    if (base::has(applications, "norvalis")) map["norvalis"] = credentialEntry(nullptr, applications["norvalis"]);
    return map;
}

// Renames the arm_ keys to the names used by getAzureSubscriptionInfo, so getSubscription can take
// either map. The entries hold neither secret_data_src nor apps, and there is no "norvalis"
// fallback, so each subscription to be looked up must be listed in vnet_cidr.
Dict Common::getVnetCidrSubscriptionInfo(const Dict& accounts_data) {
    Dict map = Dict::object();
    for (const auto& account : item(accounts_data, "vnet_cidr")) {
        const Dict& id = item(account, "arm_subscription_id");
        map[text(id)] = {{"sub_id", id},
                         {"dir_id", item(account, "arm_directory_id")},
                         {"app_id", item(account, "arm_application_id")},
                         {"secret_env", item(account, "arm_application_secret_env")}};
    }
    return map;
}

Dict Common::getControllerPrivateIp(const Dict& accounts_data) {
    return item(section(accounts_data, "norvalis"), "ctrl_private_ip");
}

Dict Common::getPreStageDefaultRoutingTable(const Dict& accounts_data) {
    return item(section(accounts_data, "config"), "default_route_table");
}

Dict Common::getTransitPeeringMap(const Dict& accounts_data) {
    return item(section(accounts_data, "config"), "transit_peering");
}

Dict Common::getSWDeleteVnetLock(const Dict& accounts_data) {
    return item(section(accounts_data, "switch_traffic"), "delete_vnet_lock");
}

// Flattens keys of four sections (config, alert, switch_traffic and terraform) into one level,
// overwriting keys of the same name. The delete_vnet_lock stored here is the run-wide value that
// readVnetOption falls back on when it is given a dictionary that already holds these options.
void Common::readGlobalConfigOption(const Dict& accounts_data, Dict& YAML) {
    const Dict& config = section(accounts_data, "config");
    for (const char* key : {"manage_propagate_gateway_routes", "configure_shared_route_table_replication",
                            "configure_route_table_name", "import_resources"})
        YAML[key] = item(config, key);
    YAML["check_gateway_existence"] = item(section(accounts_data, "alert"), "check_gateway_existence");
    YAML["delete_vnet_lock"] = getSWDeleteVnetLock(accounts_data);
    YAML["terraform_output"] = item(section(accounts_data, "terraform"), "terraform_output");
}

void Common::readAccountOption(const Dict& account, Dict& accYaml) {
    accYaml["subscriptionId"] = item(account, "subscription_id");
    accYaml["vwan"] = item(account, "vwan");
    accYaml["fzm"] = base::lowerText(item(account, "fzm"));
    // Null is kept as null and not passed through lowerText, so a reader can still tell an unset
    // value from a text.
    const Dict& performance = item(account, "max_fzm_performance");
    accYaml["max_fzm_performance"] = performance.is_null() ? Dict() : Dict(base::lowerText(performance));
}

// The dictionary passed in should already hold the run options, because the lock fallback reads
// delete_vnet_lock from vnetYaml itself before overwriting it. Start each VNet from a fresh copy
// of those options: in a reused dictionary, one VNet's own lock setting would become the next
// one's fallback.
void Common::readVnetOption(const Dict& vnetsInYaml, const cloud::azure::VirtualNetwork& vnet, Dict& vnetYaml) {
    // The lookup uses the name reported by Azure, so vnetsInYaml must be keyed by that name. A
    // VNet object without a name is looked up as "".
    const Dict& entry = item(vnetsInYaml, vnet.name().value_or(""));
    vnetYaml["vnet_name"] = item(entry, "vnet_name");
    vnetYaml["vnet_rg"] = item(entry, "resource_group");
    for (const char* key : {"nrvs_cidr", "configure_gw_name", "skip_transit_attachment", "enable_spoke_egress",
                            "configure_subnet_grouping", "configure_staging_attachment",
                            "migrate_non_associated_subnet", "domain", "subnet_grouping",
                            "subnet_grouping_inspected", "retain_rts"})
        vnetYaml[key] = item(entry, key);
    // This has to follow the loop above, which copies the two grouping keys it works from.
    vnetYaml["subnet_in_subnet_grouping"] = groupedSubnetNames(vnetYaml);
    vnetYaml["spoke_advertisement"] = joinedCidrs(item(entry, "spoke_advertisement"));
    // The VNet's own lock switch, else the run's.
    vnetYaml["delete_vnet_lock"] =
        base::has(entry, "delete_vnet_lock") ? entry["delete_vnet_lock"] : base::get(vnetYaml, "delete_vnet_lock", false);
    // The gateway names are copied only when the entry has them. Otherwise the key is left
    // untouched, so readers must allow for its absence, and a value already in vnetYaml stays.
    for (const char* key : {"spoke_gw_name", "transit_gw_name"})
        if (base::has(entry, key)) vnetYaml[key] = entry[key];
}

Dict Common::getSubscription(const Dict& subscriptionMap, const std::string& subscriptionId, const Dict& account) {
    // The assignment makes a copy, so the changes below do not reach subscriptionMap, and several
    // subscriptions can draw on the one "norvalis" entry.
    Dict info = base::has(subscriptionMap, subscriptionId) ? subscriptionMap[subscriptionId]
                                                           : item(subscriptionMap, "norvalis");
    // Needed for the fallback, whose sub_id is null; for a subscription's own entry it writes the
    // same id again as text.
    info["sub_id"] = subscriptionId;
    const Dict alias = base::get(account, "alias");
    // An alias given by the account is used exactly as written. Only the one made from the id goes
    // through the character replacement in aliasFor.
    info["alias"] = alias.is_null() ? Dict(aliasFor(subscriptionId)) : alias;
    return info;
}

Dict Common::getSubscriptionVnets(const Dict& account) {
    Dict vnets = Dict::object();
    const Dict listed = base::get(account, "vnets");
    if (listed.is_object()) {
        for (const auto& [name, entry] : listed.items())
            vnets[name] = entry.is_object() ? vnetCidrEntry(base::get(entry, "vnet_rg"), item(entry, "nrvs_cidr"))
                                            : vnetCidrEntry(nullptr, entry);
        return vnets;
    }
    if (!listed.is_array()) return vnets;
    for (const auto& entry : listed) {
        if (base::has(entry, "vnet_name"))
            vnets[text(entry["vnet_name"])] = vnetCidrEntry(base::get(entry, "vnet_rg"), item(entry, "nrvs_cidr"));
        else
            for (const auto& [name, cidrs] : entry.items()) vnets[name] = vnetCidrEntry(nullptr, cidrs);
    }
    return vnets;
}

std::string Common::getTargetLocation(const Dict& subscriptionInfo, const Dict& accounts_data) {
    const std::string id = text(item(subscriptionInfo, "sub_id"));
    // The id becomes the last element of a path, so it is checked before it is joined on. The full
    // qualification is needed because a plain res:: in this namespace means kelvo::arm::res.
    kelvo::res::Globals::checkPlainName("subscription id", id);
    return text(item(section(accounts_data, "terraform"), "terraform_output")) + "/" + id;
}

void Common::setupTargetFolder(const Dict& accounts_data, const std::string& input_file,
                               const std::string& target_location) {
    res::Globals::setupAccountPath(target_location, getTmpFolderId(accounts_data, input_file));
}

std::optional<std::string> Common::getTmpFolderId(const Dict& data, const std::string& yamlFileName) {
    const Dict& id = item(section(data, "terraform"), "tmp_folder_id");
    if (id == "VPC_ID") {
        // The first VNet of the first account is used whatever subscription is being set up, so
        // the accounts of one file share the same folder id.
        const Dict account = commonkit_detail::elementAt(item(data, "account_info"), 0);
        const Dict vnet = commonkit_detail::elementAt(item(account, "vnets"), 0);
        return text(item(vnet, "vnet_name"));
    }
    if (id == "YAML_ID") {
        // When the name has no "/", rfind returns npos, and adding 1 wraps it to 0, so the whole
        // name is kept. For example, "conf/prod.v2.yaml" ends up as "prod-v2-yaml".
        std::string name = yamlFileName.substr(yamlFileName.rfind('/') + 1);
        std::replace(name.begin(), name.end(), '.', '-');
        return name;
    }
    // Reached for null and for any other value, since the loader accepts tmp_folder_id in any
    // shape.
    return std::nullopt;
}

bool Common::isBeforeSwitchTraffic(const std::string& fname) { return kelvo::Common::isBeforeSwitchTraffic(fname); }

bool Common::isAfterSwitchTraffic(const std::string& fname) {
    std::error_code ec;
    // The error_code overload reports a failed file lookup as false and does not throw. The &&
    // then keeps the shared reader from being called for a path that is not a regular file.
    return std::filesystem::is_regular_file(fname, ec) && kelvo::Common::isAfterSwitchTraffic(fname);
}

std::optional<std::string> Common::getCustomizedRoutingTableName(const std::string& option, const std::string& vnet,
                                                                 const std::string& subnetId,
                                                                 const std::string& /*rtbId*/) {
    if (!base::isTrue(res::YamlSettings().getGlobalContext(option))) return std::nullopt;
    // The name is built from the subnet and not from the route table, so two subnets that share a
    // table get two names, such as "v1-s1-rt" and "v1-s2-rt".
    return vnet + "-" + subnetId + "-rt";
}

std::optional<std::string> Common::getMainTablePrefix(const std::string& /*vnetName*/) { return std::nullopt; }

void Common::logSubscription(const std::string& subscriptionId) {
    // Logged at WARNING, while the VNet header below uses INFO, so the subscription still shows in
    // a log that filters out INFO.
    commonkit_detail::logHeaderBlock(logger(), base::log::WARNING, '+', {"    Subscription ID :  " + subscriptionId});
}

void Common::logVnetHeader(const cloud::azure::VirtualNetwork& vnet) {
    commonkit_detail::logHeaderBlock(logger(), base::log::INFO, '-',
                                     {"    VNet Name :  " + vnet.name().value_or(""),
                                      "    VNet ID   :  " + vnet.id().value_or(""),
                                      "    Location  :  " + vnet.location().value_or("")});
}

}  // namespace kelvo::arm
