// The pre-stage command kelvo.arm.prestage: start-up, then per subscription entry its
// credential, client and VNet listing, and per VNet of the file the two PreStage steps.
#include "kelvo/arm/_stage_prep.hpp"

#include <optional>

#include "base/log/log.hpp"
#include "cloud/azure/network.hpp"
#include "kelvo/arm/commonkit.hpp"
#include "kelvo/arm/discoverykit.hpp"
#include "kelvo/arm/prestagekit.hpp"
#include "kelvo/arm/res/CaseBlindHelper.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"
#include "kelvo/commandstart.hpp"
#include "kelvo/core/AppExitCode.hpp"

namespace kelvo::arm::_stage_prep {
namespace {

using base::Dict;
using cloud::azure::NetworkManagementClient;
using cloud::azure::VirtualNetwork;
using res::AzureCredential;
using res::YamlSettings;

// What one subscription entry's turn works with.
struct Subscription {
    // Refers into the run's accounts_data_, so a Subscription must not outlive it; it lasts for
    // one stageSubscription() call.
    const Dict& entry;
    // The run's options with this entry's account options laid over them; selected() starts from
    // it for each VNet.
    Dict accYaml;
    AzureCredential cred;
    NetworkManagementClient network_client;
    // The file's VNet entries keyed by vnet_name as spelled there; lookups are exact, case
    // included.
    Dict vnetsInYaml = Dict::object();
};

// Carries two layers of options. YAML_ holds those of the whole run plus the current
// subscriptionId, and it is what the PreStage steps receive; account and VNet options are laid
// over copies of it and decide in selected() which VNets are handled.
class PreStageRun {
public:
    explicit PreStageRun(Dict args) : args_(std::move(args)) {}

    int run(const std::string& commandLine) {
        const auto chosen = CommandStart::chooseYamlSource(args_["s3_yaml_download"], args_["yaml_file"]);
        // No chosen source becomes an empty path, which is left to requireRegularFile to refuse.
        const std::string input_file = CommandStart::requireRegularFile(chosen.value_or(""));
        accounts_data_ = Common::convert_yaml_to_json(input_file);
        // Cannot come earlier, because the log location is taken from the YAML just read. Stops
        // before this point therefore have no log to write to.
        setUpLogs(commandLine);
        Common::expectYamlType(accounts_data_, "AZURE");
        // Must be set before the first subscription: the PreStage steps take no dry-run argument
        // and depend on this switch.
        if (flag("dry_run")) PreStage::setDryRun();
        buildRunOptions();
        for (const Dict& entry : base::at(accounts_data_, "account_info")) stageSubscription(entry);
        return core::AppExitCode().getStatus();
    }

private:
    bool flag(const char* name) const { return base::truthy(base::get(args_, name)); }

    void setUpLogs(const std::string& commandLine) {
        // Held by reference, so the console level set next lands in the table that applyConfig
        // reads; the console then shows INFO whatever level the table had.
        Dict& logging_config = Common::initLogLocation(accounts_data_);
        logging_config["handlers"]["consoleHandler"]["level"] = base::log::INFO;
        base::log::applyConfig(logging_config);
        Common::logCommandOptions(commandLine);
    }

    void buildRunOptions() {
        YAML_["allow_vnet_cidrs"] = CommandStart::networkTexts(Common::getAllowVpcCidr(accounts_data_));
        YAML_["subscriptionMap"] = Common::getAzureSubscriptionInfo(accounts_data_);
        YAML_["ctrl_private_ip"] = Common::getControllerPrivateIp(accounts_data_);
        YAML_["default_route_table"] = Common::getPreStageDefaultRoutingTable(accounts_data_);
        // Needed before stageSubscription(), since generateAzureCredential is given only a
        // subscription id and nothing else from the file.
        YamlSettings().setSubscriptionMap(YAML_["subscriptionMap"]);
        Common::readGlobalConfigOption(accounts_data_, YAML_);
    }

    void stageSubscription(const Dict& entry) {
        const std::string subscriptionId = base::textForm(base::at(entry, "subscription_id"));
        Common::logSubscription(subscriptionId);
        // Rewritten for each entry, so the entries have to be handled one after another.
        YAML_["subscriptionId"] = subscriptionId;
        // A copy taken after subscriptionId is set: the account options read into it do not reach
        // the next entry.
        Dict accYaml = YAML_;
        Common::readAccountOption(entry, accYaml);
        AzureCredential cred = YamlSettings().generateAzureCredential(subscriptionId);
        NetworkManagementClient client(*cred.getCSC(), cred.getSubId());
        Subscription sub{entry, std::move(accYaml), std::move(cred), std::move(client)};
        // Of two entries with the same name the later one stands.
        for (const Dict& vnet : base::at(entry, "vnets")) sub.vnetsInYaml[base::textForm(base::at(vnet, "vnet_name"))] = vnet;
        // The whole listing is collected before the first VNet is changed.
        const std::vector<VirtualNetwork> vnets = sub.network_client.virtual_networks().list_all().all();
        for (const VirtualNetwork& vnet : vnets) stageVnet(sub, vnet);
    }

    // False for a VNet the file does not name (exactly), or names in another resource group.
    bool selected(const Subscription& sub, const VirtualNetwork& vnet) const {
        // Tested first so that readVnetOption is called only for a VNet that has an entry in the
        // file.
        if (!sub.vnetsInYaml.contains(vnet.name().value_or(""))) return false;
        Dict vnetYaml = sub.accYaml;
        Common::readVnetOption(sub.vnetsInYaml, vnet, vnetYaml);
        // The resource group is cut out of the VNet's resource id:
        // ".../resourceGroups/Net-RG/providers/..." gives "Net-RG". A vnet_rg of "net-rg" then
        // matches, "hub-rg" does not, and null accepts any group.
        const std::string rg = cloud::azure::ResourceId(vnet.id().value_or("")).at(DiscoveryKit::RG_I);
        const Dict& vnet_rg = base::at(vnetYaml, "vnet_rg");
        return vnet_rg.is_null() || !res::case_insensitive_not_equal(base::textForm(vnet_rg), rg);
    }

    void stageVnet(const Subscription& sub, const VirtualNetwork& vnet) {
        if (!selected(sub, vnet)) return;
        // With the check on, a VNet in which a spoke gateway is found is left alone, on a revert
        // as well. With it off, discoverSpokeGw is not called.
        if (base::isTrue(base::at(YAML_, "check_gateway_existence")) && DiscoveryKit::discoverSpokeGw(sub.cred, vnet))
            return;
        Common::logVnetHeader(vnet);
        // A VNet "app" with default_route_table "main" gives "app-main". A revert derives the name
        // in the same way, so the setting must still be what it was in the forward run.
        const std::string defaultRtbName =
            vnet.name().value_or("") + "-" + base::textForm(base::at(YAML_, "default_route_table"));
        const bool revert = flag("revert");
        if (revert) {
            // The subnets let go of the table first, because Azure refuses to delete a route table
            // that is still associated with a subnet.
            PreStage::updateSubnetAssociation(YAML_, revert, sub.network_client, vnet, defaultRtbName);
            PreStage::createRoutingTable(YAML_, revert, sub.network_client, vnet, defaultRtbName);
        } else {
            // The forward order is the reverse: the table has to exist before subnets can be
            // associated with it.
            PreStage::createRoutingTable(YAML_, revert, sub.network_client, vnet, defaultRtbName);
            PreStage::updateSubnetAssociation(YAML_, revert, sub.network_client, vnet, defaultRtbName);
        }
    }

    Dict args_;
    // Must stay unchanged while subscriptions are handled, as Subscription::entry points into it.
    Dict accounts_data_;
    Dict YAML_ = Dict::object();
};

}  // namespace

base::cmdline::Parser makeParser() {
    base::cmdline::Parser parser("kelvo.arm.prestage",
                                 "Associate subnet without UDR to a default route table with route propagation enable");
    parser.addOption("s3_yaml_download", {"--s3_yaml_download"},
                     "a list of comma separated strings in the form: "
                     "<s3_account>,<s3_role>,<s3_bucket>,<spoke_account>");
    parser.addOption("yaml_file", {"--yaml_file"}, "specify input <yaml_file>");
    parser.addFlag("revert", {"--revert"}, "revert subnet to default route table association");
    parser.addFlag("dry_run", {"--dry_run"}, "Dry run prestaging logic and show what will be done");
    return parser;
}

int main(const std::vector<std::string>& argv) {
    const std::vector<std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    // Usage errors and -h end the command here, before any file is fetched or read.
    const Dict args = makeParser().parse(words);
    std::string commandLine = "kelvo.arm.prestage";
    for (const auto& word : words) commandLine += " " + word;
    return PreStageRun(args).run(commandLine);
}

}  // namespace kelvo::arm::_stage_prep
