// The VNet CIDR command kelvo.arm.mgmt_vnet_cidr.
#include "kelvo/arm/_vnet_cidr_mgmt.hpp"

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "base/yaml.hpp"
#include "cloud/azure/network.hpp"
#include "kelvo/arm/commonkit.hpp"
#include "kelvo/arm/imp/VnetCidrManagerImpl.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"
#include "kelvo/arm/vnetchanges.hpp"
#include "kelvo/arm/vnetsteward.hpp"
#include "kelvo/commandstart.hpp"
#include "kelvo/core/AppExitCode.hpp"

namespace kelvo::arm::_vnet_cidr_mgmt {
namespace {

using base::Dict;

base::log::Logger& logger() { return base::log::getLogger("kelvo"); }

// The source for the file's label; nullptr for any other label (or none).
std::unique_ptr<inf::VnetCidrManagerIface> sourceFor(const Dict& label) {
    if (label == "MGMT_VNET_CIDR") return std::make_unique<imp::ClusterVnetCidrMgmt>();
    if (label == "AZURE") return std::make_unique<imp::MigrateVnetCidrMgmt>();
    return nullptr;
}

VnetCidrArgs optionsOf(const Dict& parsed) {
    VnetCidrArgs args;
    args.file_path = parsed["file_path"].get<std::string>();
    args.deleteMode = parsed["delete"].get<bool>();
    args.dry_run = parsed["dry_run"].get<bool>();
    return args;
}

// Gives the folder of the log files.
std::filesystem::path setUpLogs(inf::VnetCidrManagerIface& source, const Dict& accounts_data) {
    Dict& table = source.intLogLocation(accounts_data);
    table["handlers"]["consoleHandler"]["level"] = base::log::INFO;
    base::log::applyConfig(table);
    return std::filesystem::path(table["handlers"]["logConsoleHandler"]["filename"].get<std::string>()).parent_path();
}

// The records of the changes under way, of the file's subscriptions: in the user's state
// folder, found from any working folder, and the one an earlier version kept beside the logs,
// finished where it is. One that cannot be had stops the run before any request.
void setUpChangeRecords(const std::filesystem::path& logFolder, const Dict& accounts) {
    std::vector<std::string> subscriptions;
    for (const auto& account : accounts) subscriptions.push_back(base::textForm(base::at(account, "arm_subscription_id")));
    try {
        VnetManager::setChangeRecords(userStateFolder("VNet changes"), logFolder / VnetChangeRecords::kEarlierName,
                                      subscriptions);
    } catch (const base::ValueError& e) {
        logger().error(std::string("**Error** ") + e.what());
        throw base::Exit{1};
    }
}

void changeVnets(const VnetCidrArgs& args, const Dict& account, Dict& YAML) {
    const Dict vnets = Common::getSubscriptionVnets(account);
    if (vnets.empty()) return;
    const std::string subscriptionId = base::textForm(base::at(account, "arm_subscription_id"));
    Common::logSubscription(subscriptionId);
    YAML["vwan"] = base::at(account, "vwan");
    const auto cred = res::YamlSettings().generateAzureCredential(subscriptionId);
    const cloud::azure::NetworkManagementClient network_client(*cred.getCSC(), cred.getSubId());
    for (const auto& [vnetName, entry] : vnets.items()) {
        const std::string cidrs = base::textForm(base::at(entry, "nrvs_cidr"));
        if (cidrs.empty()) {  // an AZURE file's VNet without a spoke range of its own
            logger().info("  no nrvs_cidr for vnet " + vnetName + ": nothing to change");
            continue;
        }
        const Dict& group = base::at(entry, "vnet_rg");
        const auto vnet = VnetManager::getVnet(
            vnetName, network_client, group.is_null() ? std::nullopt : std::optional(base::textForm(group)));
        if (!vnet) {
            logger().error("**Error** vnet " + vnetName + " not found");
            continue;
        }
        Common::logVnetHeader(*vnet);
        // A VNet whose change fails leaves its hub connections in place (the guard puts them
        // back) and the others are still handled; a stop (base::Exit) still ends the run.
        try {
            VnetManager::updateVnetCidr(args, cidrs, YAML, *vnet);
        } catch (const std::exception& e) {
            logger().error("**Error** vnet " + vnetName + ": " + e.what());
        }
    }
}

}  // namespace

base::cmdline::Parser makeParser() {
    base::cmdline::Parser parser("kelvo.arm.mgmt_vnet_cidr", "add nrvs_cidr to vnet");
    parser.addFlag("delete", {"--delete"}, "remove given cidrs");
    parser.addFlag("dry_run", {"--dry_run"}, "Dry run mgmt_vnet_cidr logic and show what will be done");
    parser.addPositional("file_path", "yaml_file_path");
    return parser;
}

int main(const std::vector<std::string>& argv) {
    const std::vector<std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    const VnetCidrArgs args = optionsOf(makeParser().parse(words));
    CommandStart::requireRegularFile(args.file_path, "YAML File does not exist");
    // The label is read before the file's rules are checked: a file of another kind gets the
    // same answer whether or not it would pass them.
    auto source = sourceFor(Common::getLabel(base::yaml::loadFile(args.file_path)));
    if (!source) {
        std::cout << "**Alert** expecting MGMT_VNET_CIDR or AZURE type yaml" << std::endl;
        return 1;
    }
    const Dict accounts_data = Common::convert_yaml_to_json(args.file_path);
    const auto logFolder = setUpLogs(*source, accounts_data);
    std::string commandLine = "kelvo.arm.mgmt_vnet_cidr";
    for (const auto& word : words) commandLine += " " + word;
    Common::logCommandOptions(commandLine);
    if (args.dry_run) {
        VnetManager::setDryRun();
        res::YamlSettings().setDryRun();
    }
    Dict YAML = {{"subscriptionMap", source->getVnetCidrSubscriptionInfo(accounts_data)}};
    res::YamlSettings().setSubscriptionMap(YAML["subscriptionMap"]);
    // What a stopped run took down and did not put back comes before any new change.
    const Dict accounts = source->getAccountList(accounts_data);
    setUpChangeRecords(logFolder, accounts);
    VnetManager::finishRecordedChanges();
    for (const auto& account : accounts) changeVnets(args, account, YAML);
    return core::AppExitCode().getStatus();
}

}  // namespace kelvo::arm::_vnet_cidr_mgmt
