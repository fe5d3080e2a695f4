// Shared by the _cutover_run files only: the run, its per-subscription and per-VNet state, and
// the removals of a revert as its record keeps them.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "base/value.hpp"
#include "cloud/azure/network.hpp"
#include "cloud/http/http.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"
#include "kelvo/arm/switchkit.hpp"
#include "kelvo/commandstart.hpp"
#include "kelvo/core/ErrorFlagHandler.hpp"

namespace kelvo::arm::_cutover_run::detail {

// The command's lines: the logger "kelvo".
base::log::Logger& logger();
// The texts joined by ",", as the controller takes lists.
std::string joined(const std::vector<std::string>& texts);

// The removals a revert sent to the controller, under "removed" of the record, saved at each
// change: a revert run again after a stop asks for none of them twice.
class RecordedRemovals : public Norvalis::RemovalLog {
public:
    explicit RecordedRemovals(RevertSink& sink) : sink_(sink) {}
    State state(const std::string& removal) const override;
    void set(const std::string& removal, State state) override;

private:
    RevertSink& sink_;
};

// A VNet a revert put back without an error line, and what its give-back settled.
struct RevertedVnet {
    std::string name;
    std::string gw_name;
    PropagationGiveBack givenBack;
};

// What one subscription's turn works with.
struct Subscription {
    base::Dict account;
    base::Dict accYaml;
    std::string subscriptionId;
    std::optional<res::AzureCredential> cred;
    std::string target_location;
    base::Dict revertInfo;
    // revertInfo as this run last saved it.
    base::Dict saved;
    std::optional<cloud::azure::NetworkManagementClient> network_client;
    std::optional<RouteTableListing> routeTables;
    base::Dict vnetsInYaml = base::Dict::object();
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
    // Revert runs: whether a VNet's turn has tried to put back the lifted locks the record held,
    // all of them, whichever VNet's they are.
    bool locksRestored = false;
};

// What one selected VNet's steps work with.
struct VnetTurn {
    cloud::azure::VirtualNetwork vnet;
    base::Dict vnetYaml;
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
    explicit CutoverRun(base::Dict args) : args_(std::move(args)) {}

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

    void switchSubscription(const base::Dict& account);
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
    std::optional<VnetTurn> selectVnet(const Subscription& sub, const cloud::azure::VirtualNetwork& vnet);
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
    // The spoke gateways' advertised CIDRs; null when the controller gives no list of them, its
    // reason kept for the forward run's error lines (a revert does not read them).
    base::Dict readAdvertisedCidrs();
    // False, after its error line, for a forward run on a VNet whose advertised CIDRs it would set
    // without the controller's list of them: they could not be recorded before they change.
    bool canRecordAdvertisedCidrs(const VnetTurn& turn) const;
    bool isKnownToController(const VnetTurn& turn) const;
    // The gateway's advertised CIDRs before the switch, into the record when there are any.
    void recordAdvertisedCidrs(Subscription& sub, const VnetTurn& turn);
    void advertiseCidrs(const Subscription& sub, const VnetTurn& turn);
    void checkTransitReceived(const VnetTurn& turn, const std::vector<std::string>& vnet_cidrs);
    void removeHubConnections(Subscription& sub, const VnetTurn& turn);
    void finishSubscription(Subscription& sub);
    // Revert runs: the locks the record holds as lifted (by a run that stopped), put back when no
    // VNet's turn did, as when every VNet is back already; one that is not put back is an error
    // line, and the record stays.
    void putBackLiftedLocks(Subscription& sub);
    // The record removed once it holds nothing of any VNet; else kept without what this run
    // put back, for the revert of the rest.
    void finishRevert(Subscription& sub);
    // Takes out of the record the entries of the VNets this revert put back.
    static void forgetReverted(Subscription& sub);
    // Forward runs: the record on disk as it is now, before the next change is sent; a record
    // the run saved unchanged already is not written again.
    void saveRecord(Subscription& sub) const;

    base::Dict args_;
    std::string input_file_;
    base::Dict accounts_data_;
    ControllerSession controller_;
    base::Dict YAML_ = base::Dict::object();
    // The run's error lines, so a revert can tell whether a VNet came back whole; counted from
    // once the logging table is applied.
    std::optional<kelvo::core::ErrorLines> errorLines_;
    // Fetched once, for the first subscription that passes the guard (readAdvertisedCidrs).
    std::optional<base::Dict> spoke_gw_adv_cidr_;
    std::string spokesUnlisted_;  // why the controller gave no list, when it gave none
};

}  // namespace kelvo::arm::_cutover_run::detail
