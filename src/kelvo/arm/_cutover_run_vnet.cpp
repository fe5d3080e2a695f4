// kelvo.arm.switch_traffic: the steps of one VNet: its guard and gateway names, the revert's
// restores, route tables and propagation, locks and the transit detach, the VNet file and the
// subnets, then remote-gateway use, hub connections and peerings.
#include "kelvo/arm/_cutover_run_detail.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "kelvo/arm/commonkit.hpp"
#include "kelvo/arm/lib/subnet_grouping.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/arm/res/CaseBlindHelper.hpp"
#include "kelvo/arm/res/VWanManager.hpp"
#include "kelvo/arm/switchkit.hpp"
#include "kelvo/arm/terraform.hpp"

namespace kelvo::arm::_cutover_run::detail {

using base::Dict;

namespace {

// The peerings the controller makes: left to it.
const std::string kControllerPeering = "nr-peer-";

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

// The records of the VNet under one entry of the revert record, each as a map.
std::vector<Dict> recordsOf(const Dict& entry) {
    std::vector<Dict> records;
    for (const Dict& record : entry) records.push_back(record);
    return records;
}

}  // namespace

void CutoverRun::switchVnet(Subscription& sub, VnetTurn& turn) {
    if (!revert() && !passesSwitchGuard(sub, turn)) return;
    const std::size_t errorsBefore = errorLines_->count();
    settleGatewayNames(sub, turn);
    if (!revert() && !canRecordAdvertisedCidrs(turn)) return;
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
    sub.locksRestored = true;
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

}  // namespace kelvo::arm::_cutover_run::detail
