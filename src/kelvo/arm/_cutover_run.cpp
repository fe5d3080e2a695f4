// The command kelvo.arm.switch_traffic: start-up, then per subscription its account folder,
// the VNets the YAML selects and the record stored (forward) or left (revert). The record's
// rules, the steps of a VNet and those of its spoke gateway at the controller are in
// _cutover_run_record.cpp, _cutover_run_vnet.cpp and _cutover_run_gateways.cpp.
#include "kelvo/arm/_cutover_run.hpp"

#include "kelvo/arm/_cutover_run_detail.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "base/text.hpp"
#include "cloud/azure/network.hpp"
#include "kelvo/arm/commonkit.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/arm/res/CaseBlindHelper.hpp"
#include "kelvo/arm/res/Globals.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"
#include "kelvo/arm/switchkit.hpp"
#include "kelvo/arm/terraform.hpp"
#include "kelvo/aws.hpp"
#include "kelvo/commandstart.hpp"
#include "kelvo/core/AppExitCode.hpp"

namespace kelvo::arm::_cutover_run {

namespace detail {

using base::Dict;
using cloud::azure::VirtualNetwork;
using res::Globals;
using res::YamlSettings;

base::log::Logger& logger() { return base::log::getLogger("kelvo"); }

std::string joined(const std::vector<std::string>& texts) { return fmt::to_string(fmt::join(texts, ",")); }

// The mode goes into Globals first, and the YAML is loaded before the logs are set up because the
// logging configuration comes out of it. From the dry-run switches on, a std::exception is logged
// and becomes exit status 1; one thrown earlier leaves this method.
int CutoverRun::run(const std::string& commandLine) {
    Globals::setRevert(revert());
    const auto chosen = CommandStart::chooseYamlSource(args_["s3_yaml_download"], args_["yaml_file"]);
    if (!chosen) throw base::Exit{1};
    input_file_ = CommandStart::requireRegularFile(*chosen);
    loadYaml();
    setUpLogs(commandLine);
    try {
        // These steps depend on their order: the dry-run switches are set before the login and any
        // cloud work, and setYamlContext reads the subscription map that buildRunOptions puts into
        // YAML_.
        setDryRunFlags();
        logIn();
        buildRunOptions();
        setYamlContext();
        // Accounts are handled one after another. An early return inside switchSubscription moves
        // on to the next account, while an exception leaves the loop and the remaining accounts
        // are not started.
        for (const Dict& account : base::at(accounts_data_, "account_info")) switchSubscription(account);
    } catch (const std::exception& e) {
        // In the log files too, not only on the console: the reason is what a revert starts from.
        CommandStart::logStop(fmt::format("**Error** switch traffic stopped: {}", base::text::oneLine(e.what())), e);
        return 1;
    }
    // A refused VNet is logged as an error without an exception, so reaching this line does not by
    // itself mean success; the status is asked for rather than fixed at 0.
    return core::AppExitCode().getStatus();
}

void CutoverRun::loadYaml() {
    accounts_data_ = Common::convert_yaml_to_json(input_file_);
    Common::expectYamlType(accounts_data_, "AZURE");
}

void CutoverRun::setUpLogs(const std::string& commandLine) {
    // Held by reference, so the level changes below edit the same configuration that applyConfig
    // receives. They must come before that call to take effect.
    Dict& logging_config = Common::initLogLocation(accounts_data_);
    Dict& handlers = logging_config["handlers"];
    handlers["consoleHandler"]["level"] = base::log::INFO;
    if (flag("debug")) {
        handlers["consoleHandler"]["level"] = base::log::DEBUG;
        handlers["logConsoleHandler"]["level"] = base::log::DEBUG;
    }
    base::log::applyConfig(logging_config);
    errorLines_.emplace();
    Common::logCommandOptions(commandLine);
}

void CutoverRun::setDryRunFlags() {
    // Each of these classes is told separately, so another class that changes something needs its
    // own call here. Globals gets its dry-run setting in logIn.
    if (!flag("dry_run")) return;
    Aws::setDryRun();
    SwitchTraffic::setDryRun();
    Terraform::setDryRun();
    YamlSettings().setDryRun();
    Norvalis::setDryRun();
}

void CutoverRun::logIn() {
    controller_ = CommandStart::loginToController(accounts_data_, args_);
    Globals::CID = controller_.CID;
    // The suffix is joined without a separator: a controller value ending in "/v1/" gives
    // "/v1/api".
    Globals::api_ep_url = controller_.api_ep_url + "api";
    Globals::setDryRun(flag("dry_run"));
}

// Fills the options shared by the whole run. startSubscription copies YAML_ for each account, so
// what an account adds to its copy does not reach the next one.
void CutoverRun::buildRunOptions() {
    const Dict& switchSection = base::at(accounts_data_, "switch_traffic");
    YAML_["allow_vnet_cidrs"] = CommandStart::networkTexts(Common::getAllowVpcCidr(accounts_data_));
    YAML_["subscriptionMap"] = Common::getAzureSubscriptionInfo(accounts_data_);
    YAML_["ctrl_private_ip"] = Common::getControllerPrivateIp(accounts_data_);
    YAML_["default_route_table"] = Common::getPreStageDefaultRoutingTable(accounts_data_);
    YAML_["transitPeeringMap"] = Common::getTransitPeeringMap(accounts_data_);
    YAML_["delete_vnet_lock"] = Common::getSWDeleteVnetLock(accounts_data_);
    YAML_["delete_peering"] = base::at(switchSection, "delete_peering");
    YAML_["manage_terraform_import"] = base::at(switchSection, "manage_terraform_import");
}

void CutoverRun::setYamlContext() {
    // Must happen before the first switchSubscription, which asks YamlSettings for a credential by
    // subscription id alone.
    YamlSettings().setSubscriptionMap(YAML_["subscriptionMap"]);
    Common::readGlobalConfigOption(accounts_data_, YAML_);
    YamlSettings().setGlobalContext(accounts_data_);
}

// Takes one account from its folder to its finished record. Everything that can refuse the
// subscription or one of its VNets up front runs before switchVnets, and finishSubscription is
// reached only if the guard and the record preparation both agree.
void CutoverRun::switchSubscription(const Dict& account) {
    Subscription sub;
    sub.account = account;
    startSubscription(sub);
    if (flag("s3download")) downloadAccountFolder(sub);
    // Before the credential (forming it asks Azure for a token) and the guard: a folder that is
    // not there (a relative terraform_output taken from another working folder) holds no record
    // either, and a revert would end 0 with nothing reverted.
    CommandStart::requireAccountFolder(sub.target_location);
    sub.cred.emplace(YamlSettings().generateAzureCredential(sub.subscriptionId));
    if (!passesRevertGuard(sub)) return;
    // Read at most once per run: the first forward subscription to get here fills the value and
    // later ones reuse it. A revert does not read it.
    if (!revert() && !spoke_gw_adv_cidr_) spoke_gw_adv_cidr_ = readAdvertisedCidrs();
    sub.network_client.emplace(*sub.cred->getCSC(), sub.cred->getSubId());
    // Built from the network client, which therefore has to be emplaced first.
    sub.routeTables.emplace(*sub.network_client);
    std::vector<VnetTurn> turns = selectVnets(sub);
    // Runs over all selected VNets before the first one is switched, so a VNet that cannot be
    // recorded is known while it is still unchanged.
    if (!revert()) refuseUnrecordableVnets(sub, turns);
    if (!prepareRevertRecord(sub, turns)) return;
    // The record is handed to Globals before any VNet is switched, and finishSubscription stores
    // it after a forward run.
    Globals::setRevertInfo(sub.revertInfo);
    switchVnets(sub, turns);
    finishSubscription(sub);
}

void CutoverRun::startSubscription(Subscription& sub) {
    const Dict& account = sub.account;
    sub.accYaml = YAML_;
    Common::logSubscription(base::textForm(base::at(account, "subscription_id")));
    sub.subscriptionId = base::textForm(base::at(account, "subscription_id"));
    Dict& accYaml = sub.accYaml;
    accYaml["subscriptionInfo"] = Common::getSubscription(accYaml["subscriptionMap"], sub.subscriptionId, account);
    accYaml["subscriptionId"] = sub.subscriptionId;
    accYaml["provider"] = base::at(accYaml["subscriptionInfo"], "alias");
    accYaml["vwan"] = base::at(account, "vwan");
    accYaml["fzm"] = base::lowerText(base::at(account, "fzm"));
    // The key is set to null first, so it replaces whatever the shared options held when the
    // account gives no value. Only a non-null value is lowercased, for example "ABC" to "abc".
    accYaml["max_fzm_performance"] = nullptr;
    const Dict& maxFzm = base::at(account, "max_fzm_performance");
    if (!maxFzm.is_null()) accYaml["max_fzm_performance"] = base::lowerText(maxFzm);
    sub.target_location = Common::getTargetLocation(accYaml["subscriptionInfo"], accounts_data_);
    Common::setupTargetFolder(accounts_data_, input_file_, sub.target_location);
    // Comes after setupTargetFolder, which is given the account's folder worked out just above.
    Terraform::setSwitchTrafficTargetFolder();
}

// The bucket's record is fetched separately only in a dry run that finds no revert record on disk.
// It is then kept in sub.bucketRecord, apart from the account folder.
void CutoverRun::downloadAccountFolder(Subscription& sub) {
    Aws::downloadAllFiles(accounts_data_, sub.target_location);
    // A dry run downloads nothing into the account folder, yet its guard must see what a real
    // run would find there.
    if (flag("dry_run") && !Terraform::isRevertInfoExist())
        sub.bucketRecord = Aws::downloadBucketObjPrivately(accounts_data_, sub.target_location,
                                                           Globals::getRelativeTmpPath() + "/revert.json");
}

std::vector<VnetTurn> CutoverRun::selectVnets(Subscription& sub) {
    // Indexes the YAML entries by VNet name. If a name appears twice, the later entry replaces the
    // earlier one.
    for (const Dict& entry : base::at(sub.account, "vnets"))
        sub.vnetsInYaml[base::textForm(base::at(entry, "vnet_name"))] = entry;
    std::vector<VnetTurn> turns;
    // Turns follow the order of Azure's listing, not that of the YAML file.
    for (const VirtualNetwork& vnet : sub.network_client->virtual_networks().list_all()) {
        if (std::optional<VnetTurn> turn = selectVnet(sub, vnet)) turns.push_back(std::move(*turn));
    }
    if (!revert()) return turns;
    // A name the subscription has no VNet of (a typo) would otherwise pass unseen.
    for (const auto& [name, entry] : sub.vnetsInYaml.items()) {
        // A VNet that exists but was passed over because its resource group differs from vnet_rg
        // has no turn either, so its name is also reported here.
        if (std::none_of(turns.begin(), turns.end(), [&](const VnetTurn& turn) { return turn.name == name; }))
            logger().warning("**Alert** no VNet " + name + " in subscription " + sub.subscriptionId +
                             " as the YAML names it -- nothing of it reverted");
    }
    return turns;
}

void CutoverRun::switchVnets(Subscription& sub, std::vector<VnetTurn>& turns) {
    for (VnetTurn& turn : turns) {
        // Skips only the refused VNet; the others of the subscription are still switched.
        if (sub.unrecordable.contains(turn.name)) continue;
        // Read again at its turn: the steps of the VNets before it may have changed it (a
        // peering deleted from its other end).
        const cloud::azure::ResourceId id(turn.vnet.id().value_or(""));
        // Only the VNet object is refreshed. The options in turn.vnetYaml stay as they were at
        // selection.
        turn.vnet = sub.network_client->virtual_networks().get(id.resourceGroup(), turn.name);
        Common::logVnetHeader(turn.vnet);
        // A plain pointer into the turns vector, set for the duration of switchVnet and cleared
        // after it. The vector must not grow or shrink while it is set.
        Globals::yaml = &turn.vnetYaml;
        switchVnet(sub, turn);
        Globals::yaml = nullptr;
    }
}

// Works out the subnet associations each VNet would need and checks every one against the
// Terraform files. A failure puts the VNet's name into sub.unrecordable, which switchVnets
// consults.
void CutoverRun::refuseUnrecordableVnets(Subscription& sub, std::vector<VnetTurn>& turns) {
    for (VnetTurn& turn : turns) {
        // A VNet its file marks as switched is refused by its own guard.
        if (!Common::isBeforeSwitchTraffic(sub.target_location + "/" + turn.name + ".tf")) continue;
        Globals::yaml = &turn.vnetYaml;
        RouteTableMap map;
        SwitchTraffic::discoverRoutingTable(*sub.routeTables, false, turn.vnet, map);
        std::vector<Dict> records;
        try {
            records = SwitchTraffic::plannedSubnetAssociations(turn.vnetYaml, *sub.network_client, turn.vnet, map);
        } catch (const std::exception& e) {
            // A table the walk would move a subnet to and cannot read (a copy that is not
            // there): nothing of the VNet is changed.
            Globals::yaml = nullptr;
            logger().error(fmt::format("**Error** {} not switched: its route tables cannot be read - {}", turn.name,
                                       base::text::oneLine(e.what())));
            sub.unrecordable.insert(turn.name);
            continue;
        }
        Globals::yaml = nullptr;
        // The loop carries on after a refusal, so each refused subnet gets its own error line.
        // Inserting the same VNet name again changes nothing.
        for (const Dict& record : records) {
            try {
                Terraform::checkSubnetAssociationTf(record);
            } catch (const std::exception& e) {
                // The message shows only the text after the last slash: ".../subnets/app" becomes
                // "app". Without a slash rfind gives npos, adding 1 wraps to 0, and the whole text
                // is shown.
                const std::string subnetId = base::textForm(base::get(record, "subnet_id", ""));
                logger().error(fmt::format("**Error** {} not switched: the Terraform record of subnet {} is refused - {}",
                                           turn.name, subnetId.substr(subnetId.rfind('/') + 1),
                                           base::text::oneLine(e.what())));
                sub.unrecordable.insert(turn.name);
            }
        }
    }
}

// Returns a turn only for a VNet the YAML names and, where vnet_rg is given, only if it lies in
// that resource group. The name is checked first, so other VNets cost no option reading.
std::optional<VnetTurn> CutoverRun::selectVnet(const Subscription& sub, const VirtualNetwork& vnet) {
    const std::string name = vnet.name().value_or("");
    if (!sub.vnetsInYaml.contains(name)) return std::nullopt;
    VnetTurn turn{vnet, sub.accYaml, name, {}, std::nullopt, {}, {}, false, false, {}};
    Common::readVnetOption(sub.vnetsInYaml, vnet, turn.vnetYaml);
    const std::string id = vnet.id().value_or("");
    const auto parts = base::text::split(id, '/');
    // An id with too few parts gives an empty group name instead of an out-of-range access; such a
    // VNet then fails the comparison with a non-empty vnet_rg.
    const std::string rgName(parts.size() > static_cast<std::size_t>(Common::RG_I) ? parts[Common::RG_I] : "");
    const Dict vnet_rg = base::get(turn.vnetYaml, "vnet_rg");
    // A null vnet_rg leaves the choice to the name alone. Case is ignored as Azure does for
    // resource group names, so "RG-Net" matches "rg-net".
    if (!vnet_rg.is_null() && res::case_insensitive_not_equal(base::textForm(vnet_rg), rgName)) return std::nullopt;
    return turn;
}

// A revert ends in finishRevert and skips the storing, import and upload below. In a forward run
// the record is stored first, so the import script and the upload come after it.
void CutoverRun::finishSubscription(Subscription& sub) {
    if (revert()) {
        finishRevert(sub);
        return;
    }
    Terraform::storeRevertInfo(sub.revertInfo);
    if (base::truthy(base::get(sub.accYaml, "manage_terraform_import"))) Terraform::runImportAssociationScript();
    if (flag("s3backup")) Aws::uploadAllFiles("switch", accounts_data_, sub.target_location);
}

}  // namespace detail

using detail::CutoverRun;

// The first argument of each option is the key by which the run looks it up, as in flag("dry_run")
// or args_["yaml_file"], so renaming one means changing those lookups too.
base::cmdline::Parser makeParser() {
    base::cmdline::Parser parser("kelvo.arm.switch_traffic", "Switch subnet traffic to use new route tables");
    parser.addOption("ctrl_user", {"--ctrl_user"}, "Norvalis Controller username");
    parser.addOption("s3_yaml_download", {"--s3_yaml_download"},
                     "a list of comma separated strings in the form: <s3_account>,<s3_role>,<s3_bucket>,<spoke_account>");
    parser.addFlag("s3backup", {"--s3backup"}, "At the end of switch_traffic, upload the generated account folder into S3");
    parser.addFlag("s3download", {"--s3download"},
                   "At the beginning of switch_traffic, download the archived account folder from S3");
    parser.addOption("yaml_file", {"--yaml_file"}, "specify input <yaml_file>");
    parser.addFlag("revert", {"--revert"}, "revert route table migration");
    parser.addFlag("dry_run", {"--dry_run"}, "Dry run traffic_switch logic and show what will be done");
    parser.addFlag("debug", {"--debug"}, "Set logging to DEBUG");
    return parser;
}

int main(const std::vector<std::string>& argv) {
    // Drops the program name: {"prog", "--revert"} leaves {"--revert"}. An empty argv uses offset
    // 0, which keeps the start iterator from passing the end.
    const std::vector<std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    // Parsing comes before run, so a usage error ends the command before the YAML is read or a log
    // is set up.
    CutoverRun command(makeParser().parse(words));
    return command.run("kelvo.arm.switch_traffic " + fmt::to_string(fmt::join(words, " ")));
}

}  // namespace kelvo::arm::_cutover_run
