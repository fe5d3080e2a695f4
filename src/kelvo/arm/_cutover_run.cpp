// The command kelvo.arm.switch_traffic: start-up, then per subscription the account folder, the
// revert-record guard and the record, per selected VNet its options and steps, and per
// subscription the record stored (forward) or removed (revert).
#include "kelvo/arm/_cutover_run.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "base/text.hpp"
#include "cloud/azure/network.hpp"
#include "kelvo/arm/commonkit.hpp"
#include "kelvo/arm/lib/subnet_grouping.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/arm/res/CaseBlindHelper.hpp"
#include "kelvo/arm/res/Globals.hpp"
#include "kelvo/arm/res/VWanManager.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"
#include "kelvo/arm/switchkit.hpp"
#include "kelvo/arm/terraform.hpp"
#include "kelvo/aws.hpp"
#include "kelvo/commandstart.hpp"
#include "kelvo/core/AppExitCode.hpp"
#include "kelvo/core/ErrorFlagHandler.hpp"

namespace kelvo::arm::_cutover_run {

namespace {

using base::Dict;
using cloud::azure::NetworkManagementClient;
using cloud::azure::VirtualNetwork;
using res::AzureCredential;
using res::Globals;
using res::YamlSettings;

const char* const kAssociationScript = "terraform-import-associations.sh";
// The peerings the controller makes: left to it.
const std::string kControllerPeering = "nr-peer-";

base::log::Logger& logger() { return base::log::getLogger("kelvo"); }

std::string joined(const std::vector<std::string>& texts) { return fmt::to_string(fmt::join(texts, ",")); }

// The peering records a step returned, put into the VNet's entry beside the ones the step
// saved while it worked: each peering once, none of the saved ones lost.
void mergeRecords(Dict& entry, const std::vector<Dict>& records) {
    if (!entry.is_array()) entry = Dict::array();
    for (const Dict& record : records) {
        const auto same = std::find_if(entry.begin(), entry.end(), [&](const Dict& kept) {
            return base::get(kept, "localPeeringName") == base::get(record, "localPeeringName");
        });
        if (same == entry.end()) entry.push_back(record);
    }
}

// A hub connection put into the VNet's entry by its id, in place of an earlier one of that id.
void mergeHubConnection(Dict& entry, const Dict& connection) {
    const std::string id = base::textForm(base::at(connection, "id"));
    const auto same = std::find_if(entry.begin(), entry.end(), [&](const Dict& kept) {
        return res::case_insensitive_equal(base::textForm(base::get(kept, "id", "")), id);
    });
    if (same == entry.end()) {
        entry.push_back(connection);
    } else {
        *same = connection;
    }
}

// The removals a revert sent to the controller, under "removed" of the record, saved at each
// change: a revert run again after a stop asks for none of them twice.
class RecordedRemovals : public Norvalis::RemovalLog {
public:
    explicit RecordedRemovals(RevertSink& sink) : sink_(sink) {}
    State state(const std::string& removal) const override {
        const Dict value = base::get(base::get(sink_.record, kRemoved, Dict::object()), removal);
        if (value == Dict("done")) return State::Done;
        return value == Dict("sent") ? State::Sent : State::Unsent;
    }
    void set(const std::string& removal, State state) override {
        Dict& removed = sink_.record[kRemoved];
        if (!removed.is_object()) removed = Dict::object();
        if (state == State::Unsent) {
            removed.erase(removal);
        } else {
            removed[removal] = state == State::Done ? "done" : "sent";
        }
        sink_.save(sink_.record);
    }

private:
    static constexpr const char* kRemoved = "removed";
    RevertSink& sink_;
};

// A VNet a revert put back without an error line, and what its give-back settled.
struct RevertedVnet {
    std::string name;
    std::string gw_name;
    PropagationGiveBack givenBack;
};

// The VNet's name in a key of the record: "<subscription>:<vnet>" or the VNet's id.
std::string vnetNameOf(const std::string& key) {
    const auto cut = key.find_last_of(key.starts_with('/') ? '/' : ':');
    return cut == std::string::npos ? key : key.substr(cut + 1);
}

// The VNets the record holds something of, each once, by name: their files' sizes, their
// peering and hub-connection lists ("<subscription>:<vnet>"), their tables' propagation and
// their lifted locks (by VNet id).
std::vector<std::string> vnetsInRecord(const Dict& record) {
    std::vector<std::string> names;
    const auto add = [&](const std::string& name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    for (const std::string& file : Terraform::recordedFileNames(record))
        add(std::filesystem::path(file).stem().string());
    for (const char* section : {"peering_prop", "peerings", "vhc_list", "rtb_prop", "vnet_locks"}) {
        const Dict entries = base::get(record, section, Dict::object());
        if (!entries.is_object()) continue;
        for (const auto& [key, entry] : entries.items()) add(vnetNameOf(key));
    }
    return names;
}

// The VNets the account's record (or that copy of the bucket's) holds something of; none for a
// record that cannot be read.
std::vector<std::string> vnetsInStoredRecord(const std::optional<std::string>& copy) {
    try {
        return vnetsInRecord(copy ? Terraform::readRevertRecordAt(*copy, true).record : Terraform::readRevertRecord(true).record);
    } catch (const std::exception&) {
        return {};
    }
}

// What one subscription's turn works with.
struct Subscription {
    Dict account;
    Dict accYaml;
    std::string subscriptionId;
    std::optional<AzureCredential> cred;
    std::string target_location;
    Dict revertInfo;
    // revertInfo as this run last saved it.
    Dict saved;
    std::optional<NetworkManagementClient> network_client;
    std::optional<RouteTableListing> routeTables;
    Dict vnetsInYaml = Dict::object();
    // Dry runs with --s3download: a private copy of the bucket's record, when the account
    // folder holds none, standing for the one a real run would download.
    std::optional<std::string> bucketRecord;
    // False once a VNet of a revert could not be put back: its record must then stay.
    bool restoredAll = true;
    // Revert runs: the VNets put back, whose entries leave the record at the end.
    std::vector<RevertedVnet> reverted;
    // Forward runs: the VNets left out before the first change, for a record Terraform would refuse.
    std::set<std::string> unrecordable;
    // Revert runs: the VNets whose undo-import lines did not all run; their record stays.
    std::set<std::string> undoOwed;
};

// What one selected VNet's steps work with.
struct VnetTurn {
    VirtualNetwork vnet;
    Dict vnetYaml;
    std::string name;
    std::string gw_name;
    std::optional<std::string> transit_name;
    RouteTableMap rtb_target_rtb_map;
    RoutingTableDiscovery routeTables;
    bool isVnetWithVngVpn = false;
    // Gateway-route propagation turned on for the steps and not yet off again.
    bool propagationOn = false;
    // Revert runs: what the VNet's close gave back of the tables' propagation.
    PropagationGiveBack givenBack;
};

class CutoverRun {
public:
    explicit CutoverRun(Dict args) : args_(std::move(args)) {}

    int run(const std::string& commandLine);

private:
    bool flag(const char* name) const { return base::truthy(base::get(args_, name)); }
    bool revert() const { return flag("revert"); }

    void loadYaml();
    void setUpLogs(const std::string& commandLine);
    void setDryRunFlags();
    void logIn();
    void buildRunOptions();
    void setYamlContext();

    void switchSubscription(const Dict& account);
    void startSubscription(Subscription& sub);
    void downloadAccountFolder(Subscription& sub);
    // False, after its warning, for an account whose record does not fit the direction.
    bool passesRevertGuard(const Subscription& sub);
    // False when a revert finds a record it cannot read: that account is left as it is.
    bool prepareRevertRecord(Subscription& sub, const std::vector<VnetTurn>& turns);
    // The association scripts' sections of the VNets a revert works on: with
    // manage_terraform_import their undo lines run, each once per record; then the sections go.
    void undoImports(Subscription& sub, const std::vector<VnetTurn>& turns);
    // The undo lines of those sections, one section after the other, each once per record; the
    // sections whose lines all ran (or that the script has none of).
    std::vector<std::string> runUndoSections(Subscription& sub, const std::vector<std::string>& sections,
                                             const std::vector<std::string>& names);
    void switchVnets(Subscription& sub, std::vector<VnetTurn>& turns);
    // The subscription's VNets that the YAML names, in Azure's order, with their options; a
    // revert alerts for each name the subscription has no VNet of.
    std::vector<VnetTurn> selectVnets(Subscription& sub);
    // nullopt for a VNet the YAML does not name, or names in another resource group.
    std::optional<VnetTurn> selectVnet(const Subscription& sub, const VirtualNetwork& vnet);
    // Forward runs, before the subscription's first change (in a dry run too): every
    // association record a VNet's walk will write must be one the Terraform writer takes; a
    // VNet with one it refuses is left out, after an error line for each.
    void refuseUnrecordableVnets(Subscription& sub, std::vector<VnetTurn>& turns);
    void switchVnet(Subscription& sub, VnetTurn& turn);
    // The VNet's steps from the route tables to the peerings.
    void runVnetSteps(Subscription& sub, VnetTurn& turn, RevertSink& sink);
    // False, after its error line, for a forward run on a VNet its file marks as switched.
    bool passesSwitchGuard(const Subscription& sub, const VnetTurn& turn);
    // Revert runs: true, after its line, for a VNet whose file does not say switched and of
    // which the record holds nothing (put back by an earlier revert, or never switched).
    bool isBackAlready(const Subscription& sub, const VnetTurn& turn) const;
    // Whether the VNet's file in the account folder says switch_traffic true.
    bool isSwitched(const Subscription& sub, const std::string& vnet) const;
    void settleGatewayNames(const Subscription& sub, VnetTurn& turn);
    // The restore steps that come before the route tables; the VNet's locks lifted first.
    void restoreVnet(Subscription& sub, VnetTurn& turn, RevertSink& sink);
    void flipVnetFile(Subscription& sub, const VnetTurn& turn);
    void revertAdvertisedCidrs(const Subscription& sub, const VnetTurn& turn);
    RevertSink recordSink(Subscription& sub) const;
    // manage_propagate_gateway_routes on and no VPN gateway in the VNet.
    bool withPropagation(const VnetTurn& turn) const;
    // Gateway-route propagation on or off in the VNet's route tables in play.
    void setPropagation(const Subscription& sub, VnetTurn& turn, bool on, RevertSink& sink);
    void moveSubnets(Subscription& sub, VnetTurn& turn, RevertSink& sink);
    void liftLocksAndDetach(Subscription& sub, const VnetTurn& turn, RevertSink& sink);
    void closeVnet(Subscription& sub, VnetTurn& turn, RevertSink& sink);
    void attachToTransit(const VnetTurn& turn);
    cloud::http::Response sendAttach(const VnetTurn& turn);
    // Whether an undo of a revert is done: accepted (no refusal), refused with a reason that says
    // so about subject (the domain, the transit gateway), or sent by a forward run, whose refusals
    // stay the client's alerts. Else an error line, "<what> - <reason>": the VNet stays in the
    // record and the next revert asks again.
    bool isUndone(const std::optional<std::string>& refusal, Norvalis::Undo undo, const std::string& subject,
                  const std::string& what) const;
    void configureGroupsAndImports(VnetTurn& turn);
    // Forward runs on a VNet with a transit attachment and without subnet groups.
    bool setsAdvertisedCidrs(const VnetTurn& turn) const;
    bool isKnownToController(const VnetTurn& turn) const;
    // The gateway's advertised CIDRs before the switch, into the record when there are any.
    void recordAdvertisedCidrs(Subscription& sub, const VnetTurn& turn);
    void advertiseCidrs(const Subscription& sub, const VnetTurn& turn);
    void checkTransitReceived(const VnetTurn& turn, const std::vector<std::string>& vnet_cidrs);
    void removeHubConnections(Subscription& sub, const VnetTurn& turn);
    void finishSubscription(Subscription& sub);
    // The record removed once it holds nothing of any VNet; else kept without what this run
    // put back, for the revert of the rest.
    void finishRevert(Subscription& sub);
    // Takes out of the record the entries of the VNets this revert put back.
    static void forgetReverted(Subscription& sub);
    // Forward runs: the record on disk as it is now, before the next change is sent; a record
    // the run saved unchanged already is not written again.
    void saveRecord(Subscription& sub) const;

    Dict args_;
    std::string input_file_;
    Dict accounts_data_;
    ControllerSession controller_;
    Dict YAML_ = Dict::object();
    // The run's error lines, so a revert can tell whether a VNet came back whole; counted from
    // once the logging table is applied.
    std::optional<kelvo::core::ErrorLines> errorLines_;
    // Fetched once, for the first subscription that passes the guard.
    std::optional<Dict> spoke_gw_adv_cidr_;
};

int CutoverRun::run(const std::string& commandLine) {
    Globals::setRevert(revert());
    const auto chosen = CommandStart::chooseYamlSource(args_["s3_yaml_download"], args_["yaml_file"]);
    if (!chosen) throw base::Exit{1};
    input_file_ = CommandStart::requireRegularFile(*chosen);
    loadYaml();
    setUpLogs(commandLine);
    try {
        setDryRunFlags();
        logIn();
        buildRunOptions();
        setYamlContext();
        for (const Dict& account : base::at(accounts_data_, "account_info")) switchSubscription(account);
    } catch (const std::exception& e) {
        // In the log files too, not only on the console: the reason is what a revert starts from.
        CommandStart::logStop(fmt::format("**Error** switch traffic stopped: {}", base::text::oneLine(e.what())), e);
        return 1;
    }
    return core::AppExitCode().getStatus();
}

void CutoverRun::loadYaml() {
    accounts_data_ = Common::convert_yaml_to_json(input_file_);
    Common::expectYamlType(accounts_data_, "AZURE");
}

void CutoverRun::setUpLogs(const std::string& commandLine) {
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
    Globals::api_ep_url = controller_.api_ep_url + "api";
    Globals::setDryRun(flag("dry_run"));
}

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
    YamlSettings().setSubscriptionMap(YAML_["subscriptionMap"]);
    Common::readGlobalConfigOption(accounts_data_, YAML_);
    YamlSettings().setGlobalContext(accounts_data_);
}

void CutoverRun::switchSubscription(const Dict& account) {
    Subscription sub;
    sub.account = account;
    startSubscription(sub);
    if (flag("s3download")) downloadAccountFolder(sub);
    if (!passesRevertGuard(sub)) return;
    if (!spoke_gw_adv_cidr_)
        spoke_gw_adv_cidr_ = Norvalis::get_spoke_gw_adv_cidr(controller_.api_ep_url + "api", controller_.CID);
    sub.network_client.emplace(*sub.cred->getCSC(), sub.cred->getSubId());
    sub.routeTables.emplace(*sub.network_client);
    std::vector<VnetTurn> turns = selectVnets(sub);
    if (!revert()) refuseUnrecordableVnets(sub, turns);
    if (!prepareRevertRecord(sub, turns)) return;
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
    accYaml["max_fzm_performance"] = nullptr;
    const Dict& maxFzm = base::at(account, "max_fzm_performance");
    if (!maxFzm.is_null()) accYaml["max_fzm_performance"] = base::lowerText(maxFzm);
    sub.cred.emplace(YamlSettings().generateAzureCredential(sub.subscriptionId));
    sub.target_location = Common::getTargetLocation(accYaml["subscriptionInfo"], accounts_data_);
    Common::setupTargetFolder(accounts_data_, input_file_, sub.target_location);
    Terraform::setSwitchTrafficTargetFolder();
}

void CutoverRun::downloadAccountFolder(Subscription& sub) {
    Aws::downloadAllFiles(accounts_data_, sub.target_location);
    // A dry run downloads nothing into the account folder, yet its guard must see what a real
    // run would find there.
    if (flag("dry_run") && !Terraform::isRevertInfoExist())
        sub.bucketRecord = Aws::downloadBucketObjPrivately(accounts_data_, sub.target_location,
                                                           Globals::getRelativeTmpPath() + "/revert.json");
}

bool CutoverRun::passesRevertGuard(const Subscription& sub) {
    const bool recorded = Terraform::isRevertInfoExist() || sub.bucketRecord;
    const std::string id = base::textForm(base::at(sub.account, "subscription_id"));
    if (!revert() && recorded) {
        logger().warning("**Alert** revert.json found for account " + id +
                         ". Please revert first (switch_traffic --revert) before rerunning switch_traffic for this "
                         "account.");
        // A revert of some VNets keeps the record for the others: name them.
        if (const std::vector<std::string> owed = vnetsInStoredRecord(sub.bucketRecord); !owed.empty())
            logger().warning("**Alert** revert.json of account " + id + " still holds " +
                             fmt::to_string(fmt::join(owed, ", ")) + ": revert them first");
        return false;
    }
    if (revert() && !recorded) {
        logger().warning("**Alert** revert.json NOT found for account " + id + ", nothing to revert for this account.");
        return false;
    }
    return true;
}

bool CutoverRun::prepareRevertRecord(Subscription& sub, const std::vector<VnetTurn>& turns) {
    sub.revertInfo = Terraform::defaultRevertInfo();
    if (revert()) {
        // Read before the scripts are touched: a record that does not parse leaves the account,
        // its scripts and the bucket's copy as they are, for a later revert to finish.
        Terraform::RevertRecord stored =
            sub.bucketRecord ? Terraform::readRevertRecordAt(*sub.bucketRecord) : Terraform::readRevertRecord();
        if (stored.file == Terraform::RecordFile::Corrupt) {
            logger().error("**Error** revert.json of account " + sub.subscriptionId +
                           " cannot be read, nothing reverted for this account");
            return false;
        }
        sub.revertInfo = std::move(stored.record);
        undoImports(sub, turns);
        return true;
    }
    Terraform::deleteSubnetAssociationTf();
    Terraform::deleteUndoSubnetAssociationTf();
    return true;
}

void CutoverRun::undoImports(Subscription& sub, const std::vector<VnetTurn>& turns) {
    std::vector<std::string> names;
    for (const VnetTurn& turn : turns) names.push_back(turn.name);
    // Lines before the first head (scripts of earlier releases have no heads) may be any VNet's:
    // only the revert of every VNet the record holds takes them.
    const std::vector<std::string> recorded = vnetsInRecord(sub.revertInfo);
    const bool takesAll = std::all_of(recorded.begin(), recorded.end(), [&](const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    });
    std::vector<std::string> sections = names;
    if (takesAll) sections.insert(sections.begin(), "");
    if (!base::truthy(base::get(sub.accYaml, "manage_terraform_import"))) {
        // The undo lines are the operator's to run: only the import lines go.
        Terraform::removeImportSections(sections, false);
        return;
    }
    RevertSink sink = recordSink(sub);
    RecordedRemovals removals(sink);
    // The note of earlier releases, which ran the whole script at once.
    if (removals.state("state of the association imports") == Norvalis::RemovalLog::State::Done) {
        logger().info("- Undo of the association imports already run -- skipped");
        Terraform::removeImportSections(sections, true);
        return;
    }
    switch (Terraform::openUndoImportAssociationScript()) {
        case Terraform::UndoScript::DryRun:
            return;
        case Terraform::UndoScript::Missing:
            Terraform::removeImportSections(sections, true);
            return;
        case Terraform::UndoScript::Refused:
            sub.undoOwed.insert(names.begin(), names.end());
            sub.restoredAll = false;
            return;
        case Terraform::UndoScript::Ready:
            Terraform::removeImportSections(runUndoSections(sub, sections, names), true);
            return;
    }
}

std::vector<std::string> CutoverRun::runUndoSections(Subscription& sub, const std::vector<std::string>& sections,
                                                     const std::vector<std::string>& names) {
    RevertSink sink = recordSink(sub);
    RecordedRemovals removals(sink);
    using State = Norvalis::RemovalLog::State;
    const Terraform::UndoNotes notes{[&](const std::string& line) { return removals.state(line) == State::Done; },
                                     [&](const std::string& line) { removals.set(line, State::Done); }};
    const std::vector<std::string> inScript = Terraform::undoImportSections();
    std::vector<std::string> undone;
    for (const std::string& section : sections) {
        const std::string note = "state of the association imports of " + (section.empty() ? "the account" : section);
        if (std::find(inScript.begin(), inScript.end(), section) == inScript.end() || removals.state(note) == State::Done) {
            undone.push_back(section);
            continue;
        }
        if (!Terraform::runUndoImportSection(section, notes)) {
            // What is not undone stays owed, with the record of each VNet it may be of.
            sub.restoredAll = false;
            if (section.empty()) {
                sub.undoOwed.insert(names.begin(), names.end());
            } else {
                for (auto rest = std::find(sections.begin(), sections.end(), section); rest != sections.end(); ++rest)
                    sub.undoOwed.insert(*rest);
            }
            break;
        }
        removals.set(note, State::Done);
        undone.push_back(section);
    }
    return undone;
}

std::vector<VnetTurn> CutoverRun::selectVnets(Subscription& sub) {
    for (const Dict& entry : base::at(sub.account, "vnets"))
        sub.vnetsInYaml[base::textForm(base::at(entry, "vnet_name"))] = entry;
    std::vector<VnetTurn> turns;
    for (const VirtualNetwork& vnet : sub.network_client->virtual_networks().list_all()) {
        if (std::optional<VnetTurn> turn = selectVnet(sub, vnet)) turns.push_back(std::move(*turn));
    }
    if (!revert()) return turns;
    // A name the subscription has no VNet of (a typo) would otherwise pass unseen.
    for (const auto& [name, entry] : sub.vnetsInYaml.items()) {
        if (std::none_of(turns.begin(), turns.end(), [&](const VnetTurn& turn) { return turn.name == name; }))
            logger().warning("**Alert** no VNet " + name + " in subscription " + sub.subscriptionId +
                             " as the YAML names it -- nothing of it reverted");
    }
    return turns;
}

void CutoverRun::switchVnets(Subscription& sub, std::vector<VnetTurn>& turns) {
    for (VnetTurn& turn : turns) {
        if (sub.unrecordable.contains(turn.name)) continue;
        // Read again at its turn: the steps of the VNets before it may have changed it (a
        // peering deleted from its other end).
        const cloud::azure::ResourceId id(turn.vnet.id().value_or(""));
        turn.vnet = sub.network_client->virtual_networks().get(id.resourceGroup(), turn.name);
        Common::logVnetHeader(turn.vnet);
        Globals::yaml = &turn.vnetYaml;
        switchVnet(sub, turn);
        Globals::yaml = nullptr;
    }
}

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
        for (const Dict& record : records) {
            try {
                Terraform::checkSubnetAssociationTf(record);
            } catch (const std::exception& e) {
                const std::string subnetId = base::textForm(base::get(record, "subnet_id", ""));
                logger().error(fmt::format("**Error** {} not switched: the Terraform record of subnet {} is refused - {}",
                                           turn.name, subnetId.substr(subnetId.rfind('/') + 1),
                                           base::text::oneLine(e.what())));
                sub.unrecordable.insert(turn.name);
            }
        }
    }
}

std::optional<VnetTurn> CutoverRun::selectVnet(const Subscription& sub, const VirtualNetwork& vnet) {
    const std::string name = vnet.name().value_or("");
    if (!sub.vnetsInYaml.contains(name)) return std::nullopt;
    VnetTurn turn{vnet, sub.accYaml, name, {}, std::nullopt, {}, {}, false, false, {}};
    Common::readVnetOption(sub.vnetsInYaml, vnet, turn.vnetYaml);
    const std::string id = vnet.id().value_or("");
    const auto parts = base::text::split(id, '/');
    const std::string rgName(parts.size() > static_cast<std::size_t>(Common::RG_I) ? parts[Common::RG_I] : "");
    const Dict vnet_rg = base::get(turn.vnetYaml, "vnet_rg");
    if (!vnet_rg.is_null() && res::case_insensitive_not_equal(base::textForm(vnet_rg), rgName)) return std::nullopt;
    return turn;
}

void CutoverRun::switchVnet(Subscription& sub, VnetTurn& turn) {
    if (!revert() && !passesSwitchGuard(sub, turn)) return;
    const std::size_t errorsBefore = errorLines_->count();
    settleGatewayNames(sub, turn);
    if (revert() && isBackAlready(sub, turn)) return;
    RevertSink sink = recordSink(sub);
    // The locks lifted for this VNet's steps go back on, forward and revert, and propagation
    // turned on for them off again, also when a step ends the run.
    try {
        if (revert()) restoreVnet(sub, turn, sink);
        runVnetSteps(sub, turn, sink);
    } catch (...) {
        if (turn.propagationOn) setPropagation(sub, turn, false, sink);
        SwitchTraffic::restoreVnetLocks(sink);
        throw;
    }
    SwitchTraffic::restoreVnetLocks(sink);
    if (!revert()) return;
    // Any error line of a revert's VNet: something of it may not be back, and all of its
    // record stays; so it does while its undo-import lines have not all run.
    if (errorLines_->count() != errorsBefore || sub.undoOwed.contains(turn.name)) {
        sub.restoredAll = false;
        return;
    }
    sub.reverted.push_back({turn.name, turn.gw_name, std::move(turn.givenBack)});
}

void CutoverRun::runVnetSteps(Subscription& sub, VnetTurn& turn, RevertSink& sink) {
    if (!revert()) recordAdvertisedCidrs(sub, turn);
    moveSubnets(sub, turn, sink);
    revertAdvertisedCidrs(sub, turn);
    attachToTransit(turn);
    if (!revert()) {
        if (base::truthy(base::get(turn.vnetYaml, "enable_spoke_egress")))
            SwitchTraffic::enableSingleIPSnat(controller_.api_ep_url + "api", controller_.CID, turn.gw_name);
        configureGroupsAndImports(turn);
        advertiseCidrs(sub, turn);
    }
    closeVnet(sub, turn, sink);
}

RevertSink CutoverRun::recordSink(Subscription& sub) const {
    return RevertSink{sub.revertInfo, [this, &sub](const Dict&) { saveRecord(sub); }};
}

bool CutoverRun::withPropagation(const VnetTurn& turn) const {
    return base::truthy(base::get(turn.vnetYaml, "manage_propagate_gateway_routes")) && !turn.isVnetWithVngVpn;
}

void CutoverRun::setPropagation(const Subscription& sub, VnetTurn& turn, bool on, RevertSink& sink) {
    // A forward run records each table's flag before its first change; the revert gives it back,
    // and leaves alone a copy that another VNet, still switched, uses as its switch left it.
    const std::function<bool(const std::string&)> switchedOther = [&](const std::string& vnet) {
        return vnet != turn.name && isSwitched(sub, vnet);
    };
    SwitchTraffic::setDisableAllRoutingTablePropagationInVnet(
        revert(), *sub.network_client, turn.vnet, turn.routeTables.stagedUdrLst, turn.rtb_target_rtb_map, !on,
        revert() ? nullptr : &sink, revert() ? switchedOther : nullptr);
    turn.propagationOn = on;
}

void CutoverRun::moveSubnets(Subscription& sub, VnetTurn& turn, RevertSink& sink) {
    turn.routeTables =
        SwitchTraffic::discoverRoutingTable(*sub.routeTables, revert(), turn.vnet, turn.rtb_target_rtb_map);
    turn.isVnetWithVngVpn = SwitchTraffic::isVnetWithVng(*sub.cred, turn.vnet, SwitchTraffic::VPN);
    if (withPropagation(turn)) setPropagation(sub, turn, true, sink);
    if (base::equalsTrue(base::get(turn.vnetYaml, "delete_vnet_lock"))) liftLocksAndDetach(sub, turn, sink);
    flipVnetFile(sub, turn);
    SwitchTraffic::updateSubnetAssociation(turn.vnetYaml, revert(), *sub.network_client, turn.vnet,
                                           turn.rtb_target_rtb_map, turn.routeTables.orgRoutingTableInfo);
}

void CutoverRun::liftLocksAndDetach(Subscription& sub, const VnetTurn& turn, RevertSink& sink) {
    SwitchTraffic::deleteVnetLock(sub.cred, turn.vnet, sink);
    if (!turn.transit_name) return;
    const std::string url = controller_.api_ep_url + "api";
    const TransitVnet transit = SwitchTraffic::getTransitVnet(url, controller_.CID, *turn.transit_name);
    if (transit.cred) SwitchTraffic::deleteVnetLock(transit.cred, transit.vnet, sink);
    const Dict attached = Norvalis::list_attached_spoke(url, controller_.CID, *turn.transit_name);
    const bool isAttached = attached.is_array() && std::find(attached.begin(), attached.end(), Dict(turn.gw_name)) != attached.end();
    if (!isAttached) {
        logger().info("- Spoke gateway " + turn.gw_name + " is not attached");
        return;
    }
    // A revert sends no detach while the spoke may still be in its domain: once detached, the
    // next revert would no longer find it attached and would not ask for the domain again.
    const auto leftDomain = SwitchTraffic::attach_spoke_domain(false);
    const std::string domain = base::textForm(base::get(turn.vnetYaml, "domain"));
    if (!isUndone(leftDomain, Norvalis::Undo::LeaveDomain, domain,
                  turn.gw_name + " is still in domain " + domain + ", not detached from " + *turn.transit_name))
        return;
    logger().info("- Detach " + turn.gw_name + " from " + *turn.transit_name);
    if (flag("dry_run")) return;
    const auto detached = Norvalis::detach_spoke_from_transit_gw(url, controller_.CID, turn.gw_name, *turn.transit_name);
    isUndone(Norvalis::refusalOf(detached), Norvalis::Undo::Detach, *turn.transit_name,
             turn.gw_name + " is not detached from " + *turn.transit_name);
}

bool CutoverRun::isUndone(const std::optional<std::string>& refusal, Norvalis::Undo undo, const std::string& subject,
                          const std::string& what) const {
    if (!revert() || !refusal || Norvalis::refusalSaysUndone(*refusal, undo, subject)) return true;
    logger().error("  **Error** " + what + " - " + *refusal);
    return false;
}

void CutoverRun::closeVnet(Subscription& sub, VnetTurn& turn, RevertSink& sink) {
    const std::string sub_vnet_key = sub.subscriptionId + ":" + turn.name;
    if (!revert() && !SwitchTraffic::isVnetWithVng(*sub.cred, turn.vnet, SwitchTraffic::ER)) {
        const auto records =
            SwitchTraffic::disableUseRemoteGwInPeering(sub.subscriptionId, *sub.network_client, turn.vnet, sink, kControllerPeering);
        // Each change was saved before it was sent; what is merged here reaches the disk with
        // the next save.
        mergeRecords(sub.revertInfo["peering_prop"][sub_vnet_key], records);
    }
    if (revert()) {
        // Propagation stays on for the give-back, which waits for the last switched VNet on a
        // shared copy.
        std::vector<RouteTablePlace> copies;
        for (const RouteTablePair& pair : turn.rtb_target_rtb_map.pairs()) copies.push_back(pair.from);
        turn.givenBack = SwitchTraffic::giveBackRoutingTablePropagation(
            *sub.network_client, turn.vnet, sub.revertInfo, copies,
            [&](const std::string& vnet) { return isSwitched(sub, vnet); });
        return;
    }
    if (withPropagation(turn)) setPropagation(sub, turn, false, sink);
    removeHubConnections(sub, turn);
    if (base::get(YAML_, "delete_peering") != Dict("no")) {
        const auto pairs =
            SwitchTraffic::deletePeerings(YAML_, sub.subscriptionId, turn.vnet, sink, *sub.network_client, kControllerPeering);
        mergeRecords(sub.revertInfo["peerings"][sub_vnet_key], pairs);
    }
}

bool CutoverRun::passesSwitchGuard(const Subscription& sub, const VnetTurn& turn) {
    if (Common::isBeforeSwitchTraffic(sub.target_location + "/" + turn.name + ".tf")) return true;
    logger().error("**Error** Cannot perform kelvo.arm.switch_traffic for " + turn.name +
                   " because the switch_traffic attribute is already set to true in " + turn.name +
                   ".tf and without a revert.json. Most likely this VNET has been migrated and kelvo.arm.cleanup has "
                   "been done.");
    return false;
}

bool CutoverRun::isBackAlready(const Subscription& sub, const VnetTurn& turn) const {
    if (isSwitched(sub, turn.name)) return false;
    const std::vector<std::string> recorded = vnetsInRecord(sub.revertInfo);
    if (std::find(recorded.begin(), recorded.end(), turn.name) != recorded.end()) return false;
    const Dict cidrs = base::get(sub.revertInfo, "gw_adv_cidr", Dict::object());
    if (cidrs.is_object() && cidrs.contains(turn.gw_name)) return false;
    logger().info("- " + turn.name + " is not switched and revert.json holds nothing of it -- skipped");
    return true;
}

bool CutoverRun::isSwitched(const Subscription& sub, const std::string& vnet) const {
    return Common::isAfterSwitchTraffic(sub.target_location + "/" + vnet + ".tf");
}

void CutoverRun::settleGatewayNames(const Subscription& sub, VnetTurn& turn) {
    const Dict& entry = base::at(sub.vnetsInYaml, turn.name);
    const bool attaches = !base::truthy(base::get(turn.vnetYaml, "skip_transit_attachment"));
    if (base::equalsTrue(base::get(turn.vnetYaml, "configure_gw_name"))) {
        turn.gw_name = base::textForm(base::at(entry, "spoke_gw_name"));
        if (attaches) turn.transit_name = base::textForm(base::at(entry, "transit_gw_name"));
        return;
    }
    const std::string location = turn.vnet.location().value_or("");
    turn.gw_name = SwitchTraffic::deduceGwNameWithSubnetCidr(location, base::textForm(base::at(entry, "nrvs_cidr")));
    if (attaches) turn.transit_name = SwitchTraffic::deduceTransitNameWithRegion(location);
}

namespace {

// The records of the VNet under one entry of the revert record, each as a map.
std::vector<Dict> recordsOf(const Dict& entry) {
    std::vector<Dict> records;
    for (const Dict& record : entry) records.push_back(record);
    return records;
}

}  // namespace

void CutoverRun::restoreVnet(Subscription& sub, VnetTurn& turn, RevertSink& sink) {
    const std::string sub_vnet_key = sub.subscriptionId + ":" + turn.name;
    // Before the first write: a ReadOnly lock refuses each one, at either end of a peering.
    const bool liftLocks = base::equalsTrue(base::get(turn.vnetYaml, "delete_vnet_lock"));
    if (liftLocks) SwitchTraffic::deleteVnetLock(sub.cred, turn.vnet, sink);
    const Dict& peerings = base::at(sub.revertInfo, "peerings");
    if (peerings.contains(sub_vnet_key))
        SwitchTraffic::addPeerings(recordsOf(peerings.at(sub_vnet_key)), liftLocks ? &sink : nullptr);
    const Dict& vhc_list = base::at(sub.revertInfo, "vhc_list");
    if (vhc_list.contains(sub_vnet_key)) res::VWanManager::restoreVhcConnection(turn.vnet, turn.vnetYaml, vhc_list.at(sub_vnet_key));
    const Dict& peering_prop = base::at(sub.revertInfo, "peering_prop");
    if (peering_prop.contains(sub_vnet_key))
        SwitchTraffic::restoreUseRemoteGwInPeering(*sub.network_client, recordsOf(peering_prop.at(sub_vnet_key)));
    if (turn.transit_name) {
        RecordedRemovals removals(sink);
        lib::SubnetGrouping::revert(turn.vnet, turn.vnetYaml, turn.gw_name, *turn.transit_name, controller_.api_ep_url,
                                    controller_.CID, &removals);
    }
    if (base::equalsTrue(base::get(turn.vnetYaml, "enable_spoke_egress")))
        SwitchTraffic::disableSnat(controller_.api_ep_url + "api", controller_.CID, turn.gw_name);
}

void CutoverRun::flipVnetFile(Subscription& sub, const VnetTurn& turn) {
    const std::string fileName = turn.name + ".tf";
    if (!revert()) {
        // The record, with the size and digest of the file as the flip writes it, is on disk
        // before the file says true: a run stopped anywhere after leaves an account that a
        // revert (not a new forward run) takes up and cuts right.
        const Dict switched = {{"vnet_name", turn.name}, {"switch_traffic", true}};
        Terraform::storeSwitchedFileSize(switched, sub.revertInfo);
        saveRecord(sub);
        Terraform::updateSwitchTraffic(switched);
        return;
    }
    // Cut only a file that still says true: a revert repeated after a stop must not cut the
    // file it already put back. A file that cannot be cut keeps saying true, so the next
    // revert cuts it once it is mended.
    if (!Common::isBeforeSwitchTraffic(sub.target_location + "/" + fileName) &&
        !Terraform::revertFile(fileName, sub.revertInfo))
        return;
    Terraform::updateSwitchTraffic({{"vnet_name", turn.name}, {"switch_traffic", false}});
}

void CutoverRun::revertAdvertisedCidrs(const Subscription& sub, const VnetTurn& turn) {
    if (!revert() || !turn.transit_name) return;
    // The CIDRs are set after the VNet file is flipped: a VNet the forward run did not flip
    // (it stopped before) still advertises what it did.
    if (!Terraform::isFileSizeStored(turn.name + ".tf", sub.revertInfo)) {
        logger().info("- " + turn.name + " was not switched, " + turn.gw_name + " keeps its advertized cidrs");
        return;
    }
    const Dict recorded = base::get(base::at(sub.revertInfo, "gw_adv_cidr"), turn.gw_name, Dict::array());
    std::vector<std::string> cidrs;
    for (const Dict& cidr : recorded) cidrs.push_back(base::textForm(cidr));
    const std::string vnet_cidrs_str = joined(cidrs);
    logger().info("- Revert " + turn.gw_name + " advertized cidrs to " +
                  (vnet_cidrs_str.empty() ? std::string("NO advertized cidr") : vnet_cidrs_str));
    if (flag("dry_run") || base::truthy(base::get(turn.vnetYaml, "configure_subnet_grouping"))) return;
    try {
        Norvalis::edit_gw_adv_cidr(controller_.api_ep_url + "api", controller_.CID, turn.gw_name, vnet_cidrs_str);
    } catch (const std::exception& e) {
        logger().error("  **Error** Failed to configure " + turn.gw_name + " with advertized cidrs -" + e.what());
    }
}

void CutoverRun::attachToTransit(const VnetTurn& turn) {
    const Dict& options = turn.vnetYaml;
    if (!turn.transit_name || (revert() && !base::truthy(base::get(options, "configure_staging_attachment")))) return;
    logger().info("- Attach " + turn.gw_name + " to " + *turn.transit_name);
    // A revert's re-attach that is refused leaves the spoke out of its domain too.
    if (!flag("dry_run") && !isUndone(Norvalis::refusalOf(sendAttach(turn)), Norvalis::Undo::Attach, *turn.transit_name,
                                      turn.gw_name + " is not attached to " + *turn.transit_name))
        return;
    SwitchTraffic::attach_spoke_domain(true);
}

cloud::http::Response CutoverRun::sendAttach(const VnetTurn& turn) {
    const Dict& options = turn.vnetYaml;
    const std::string url = controller_.api_ep_url + "api";
    if (base::truthy(base::get(options, "configure_subnet_grouping")))
        return Norvalis::attach_spoke_to_transit_gw(url, controller_.CID, turn.gw_name, *turn.transit_name);
    const std::string route_table_list = joined(turn.routeTables.stagedUdrLst);
    const Dict max_fzm_performance = base::get(options, "max_fzm_performance");
    if (max_fzm_performance == Dict("false")) {
        logger().info("  with max_fzm_performance False");
        return Norvalis::attach_spoke_to_transit_gw(url, controller_.CID, turn.gw_name, *turn.transit_name,
                                                    route_table_list, "true");
    }
    return Norvalis::attach_spoke_to_transit_gw(url, controller_.CID, turn.gw_name, *turn.transit_name,
                                                route_table_list);
}

void CutoverRun::configureGroupsAndImports(VnetTurn& turn) {
    if (!turn.transit_name) return;
    lib::SubnetGrouping::configure(turn.vnet, turn.vnetYaml, turn.gw_name, *turn.transit_name, controller_.api_ep_url,
                                   controller_.CID);
    if (base::truthy(base::get(turn.vnetYaml, "configure_staging_attachment"))) return;
    Terraform::createImportAttachment(
        {{"vnet_name", turn.name}, {"spoke_gw_name", turn.gw_name}, {"transit_gw_name", *turn.transit_name}});
    const Dict domain = base::get(turn.vnetYaml, "domain");
    if (base::truthy(domain))
        Terraform::createDomainAssociation({{"vnet_name", turn.name}, {"attachment_name", turn.gw_name}, {"domain", domain}});
}

bool CutoverRun::setsAdvertisedCidrs(const VnetTurn& turn) const {
    return !revert() && turn.transit_name && !base::truthy(base::get(turn.vnetYaml, "configure_subnet_grouping"));
}

bool CutoverRun::isKnownToController(const VnetTurn& turn) const {
    const Dict& known = *spoke_gw_adv_cidr_;
    return known.is_object() && known.contains(turn.gw_name);
}

void CutoverRun::recordAdvertisedCidrs(Subscription& sub, const VnetTurn& turn) {
    // Into the record before the VNet's first change, and on disk with the save before its
    // file is flipped: a revert gives the CIDRs back only for a flipped file.
    if (!setsAdvertisedCidrs(turn) || !isKnownToController(turn)) return;
    const Dict& org_vnet_cidrs = spoke_gw_adv_cidr_->at(turn.gw_name);
    if (org_vnet_cidrs.empty()) return;
    sub.revertInfo["gw_adv_cidr"][turn.gw_name] = org_vnet_cidrs;
}

void CutoverRun::advertiseCidrs(const Subscription& sub, const VnetTurn& turn) {
    if (!setsAdvertisedCidrs(turn)) return;
    std::vector<base::ipnet::Network> allowed;
    for (const Dict& range : base::at(turn.vnetYaml, "allow_vnet_cidrs"))
        allowed.push_back(base::ipnet::Network::parse(base::textForm(range)));
    std::vector<std::string> vnet_cidrs = SwitchTraffic::discoverVpcCidr(turn.vnet, allowed);
    const std::string nrvs_cidr = base::textForm(base::at(base::at(sub.vnetsInYaml, turn.name), "nrvs_cidr"));
    if (!nrvs_cidr.empty() && std::find(vnet_cidrs.begin(), vnet_cidrs.end(), nrvs_cidr) == vnet_cidrs.end())
        vnet_cidrs.push_back(nrvs_cidr);
    if (!isKnownToController(turn)) {
        logger().warning("  **Alert** " + turn.gw_name + " not found in controller");
    } else {
        std::string vnet_cidrs_str = joined(vnet_cidrs);
        const Dict spoke_advertisement = base::get(turn.vnetYaml, "spoke_advertisement");
        if (spoke_advertisement.is_string() && !spoke_advertisement.get<std::string>().empty())
            vnet_cidrs_str = spoke_advertisement.get<std::string>();
        logger().info("- Configure " + turn.gw_name + " with advertized cidrs " + vnet_cidrs_str);
        if (!flag("dry_run")) {
            try {
                Norvalis::edit_gw_adv_cidr(controller_.api_ep_url + "api", controller_.CID, turn.gw_name,
                                           vnet_cidrs_str);
            } catch (const std::exception& e) {
                logger().error("  **Error** Failed to configure " + turn.gw_name + " with advertized cidrs -" +
                               e.what());
            }
        }
    }
    checkTransitReceived(turn, vnet_cidrs);
}

void CutoverRun::checkTransitReceived(const VnetTurn& turn, const std::vector<std::string>& vnet_cidrs) {
    const Dict peers = base::get(turn.vnetYaml, "transitPeeringMap", Dict::object());
    if (!peers.is_object() || !peers.contains(*turn.transit_name)) return;
    const std::string peerTransitGw = base::textForm(peers.at(*turn.transit_name));
    for (const std::string& cidr : vnet_cidrs) {
        logger().info("- Check " + peerTransitGw + " for spoke adv. cidr " + cidr);
        if (flag("dry_run")) continue;
        try {
            Norvalis::check_transit_received_cidr(controller_.api_ep_url + "api", controller_.CID, peerTransitGw, cidr);
        } catch (const std::exception& e) {
            logger().error("  **Error** " + peerTransitGw + " did not receive spoke adv. cidr " + cidr + " -" + e.what());
        }
    }
}

void CutoverRun::removeHubConnections(Subscription& sub, const VnetTurn& turn) {
    // Each connection is recorded as the one about to be deleted, on disk before its delete is
    // sent; the VNet's entry is there (empty) for one without any, which costs no write.
    const std::string sub_vnet_key = sub.subscriptionId + ":" + turn.name;
    Dict& vhc_list = sub.revertInfo["vhc_list"];
    if (!vhc_list.contains(sub_vnet_key) || !vhc_list[sub_vnet_key].is_array()) vhc_list[sub_vnet_key] = Dict::array();
    try {
        res::VWanManager::deleteVHubConnection(turn.vnet, turn.vnetYaml, [&](const auto& connection) {
            mergeHubConnection(sub.revertInfo["vhc_list"][sub_vnet_key], connection.serialize());
            saveRecord(sub);
        });
    } catch (const res::VWanManager::LookupFailed& e) {
        logger().error(fmt::format("  **Error** {} -- the hub connections of {} are left in place",
                                   base::text::oneLine(e.what()), turn.name));
    }
}

void CutoverRun::saveRecord(Subscription& sub) const {
    if (!sub.saved.is_null() && sub.saved == sub.revertInfo) return;
    Terraform::saveRevertInfo(sub.revertInfo);
    sub.saved = sub.revertInfo;
}

void CutoverRun::finishSubscription(Subscription& sub) {
    if (revert()) {
        finishRevert(sub);
        return;
    }
    Terraform::storeRevertInfo(sub.revertInfo);
    if (base::truthy(base::get(sub.accYaml, "manage_terraform_import"))) Terraform::runImportAssociationScript();
    if (flag("s3backup")) Aws::uploadAllFiles("switch", accounts_data_, sub.target_location);
}

void CutoverRun::finishRevert(Subscription& sub) {
    forgetReverted(sub);
    const std::vector<std::string> owed = vnetsInRecord(sub.revertInfo);
    if (sub.restoredAll && owed.empty()) {
        Terraform::deleteRevertInfo();
        if (flag("s3backup")) Aws::uploadAllFiles("switch", accounts_data_, sub.target_location);
        Aws::deleteBucketObj(accounts_data_, sub.target_location, kAssociationScript);
        Aws::deleteBucketObj(accounts_data_, sub.target_location, Globals::getRelativeTmpPath() + "/revert.json");
        return;
    }
    // What is not back yet is only in this record: it stays, without what this run put back,
    // here and in the bucket.
    Terraform::storeRevertInfo(sub.revertInfo);
    if (!sub.restoredAll) {
        logger().error("**Error** revert of account " + sub.subscriptionId +
                       " is not complete, revert.json kept for the next revert");
    } else {
        logger().warning("**Alert** revert.json of account " + sub.subscriptionId + " kept for " +
                         fmt::to_string(fmt::join(owed, ", ")) + ": their revert is still to come");
    }
    if (flag("s3backup")) Aws::uploadAllFiles("switch", accounts_data_, sub.target_location);
}

void CutoverRun::forgetReverted(Subscription& sub) {
    Dict& record = sub.revertInfo;
    const auto erase = [&](const char* section, const std::string& key) {
        if (record.contains(section) && record[section].is_object()) record[section].erase(key);
    };
    for (const RevertedVnet& vnet : sub.reverted) {
        Terraform::forgetFileSize(vnet.name + ".tf", record);
        erase("gw_adv_cidr", vnet.gw_name);
        for (const char* section : {"peering_prop", "peerings", "vhc_list"})
            erase(section, sub.subscriptionId + ":" + vnet.name);
        SwitchTraffic::forgetGivenBackPropagation(record, vnet.givenBack);
    }
}

}  // namespace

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
    const std::vector<std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    CutoverRun command(makeParser().parse(words));
    return command.run("kelvo.arm.switch_traffic " + fmt::to_string(fmt::join(words, " ")));
}

}  // namespace kelvo::arm::_cutover_run
