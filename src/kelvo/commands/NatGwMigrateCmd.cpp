// The two NAT-gateway stages of an AWS switch-traffic run for one VPC, and their mementos.
#include "kelvo/commands/NatGwMigrateCmd.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "ferrox/core/ConfigAdaptorVpcMigration.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/natgw_migration/natgw_replace.hpp"
#include "kelvo/switchkit.hpp"
#include "kelvo/terraform.hpp"

namespace kelvo::commands {
namespace {

using base::Dict;
using natgw_migration::NatGwMigration;

base::log::Logger& logger() { return base::log::getLogger("kelvo.commands.NatGwMigrateCmd"); }

bool natgwReplaceOn(const Dict& vpcYaml) { return base::isTrue(base::get(vpcYaml, "natgw_replace_eip")); }

// A revert undoes what the undo stack holds: the forward run may have had other options.
bool undoesAnything(const Dict& vpcYaml, const Dict& natgw_config) {
    // The option is tested first, so the undo stack is looked up only when the option is off.
    return natgwReplaceOn(vpcYaml) || NatGwMigration::isUndoRecorded(natgw_config);
}

std::size_t position(StageContext& context, const char* key) { return *context.EXT_STATE().get<std::size_t>(key); }

// Picks one VPC's configuration out of the accounts data by its three positions. Those must match
// accounts_data as EXT_STATE holds it now, or the stage would work on another VPC.
Dict natgwConfig(StageContext& context, const Dict& accounts_data) {
    const std::size_t aindex = position(context, "aindex");
    const std::size_t rindex = position(context, "rindex");
    const std::size_t vindex = position(context, "vindex");
    return ferrox::core::ConfigAdaptorMultipleVpcMigration(accounts_data, aindex, rindex, vindex).getConfig();
}

// The VPC's spoke gateway infos from the discovery record, or none after the error line.
std::optional<Dict> spokeGwInfos(const Dict& discovery, const std::string& vpcId) {
    // The record may lack the whole section or only this VPC's entry; each case has its own error
    // line, and forward turns both into a failure of the stage.
    if (!base::has(discovery, "hs_spoke_gw_infos")) {
        logger().error("**Error** missing hs_spoke_gw_infos in discovery.json");
        return std::nullopt;
    }
    if (!base::has(discovery["hs_spoke_gw_infos"], vpcId)) {
        logger().error(fmt::format("**Error** missing hs_spoke_gw_infos of {} in discovery.json", vpcId));
        return std::nullopt;
    }
    return discovery["hs_spoke_gw_infos"][vpcId];
}

}  // namespace

// The initialisers are matched to the struct's members by position. snapshot_routes and revert
// have the same signature, so swapping them would still compile and would run the wrong operation.
NatGwStageCalls NatGwStageCalls::real() {
    return {NatGwMigration::snapshot_routes,       NatGwMigration::replace_natgw,
            NatGwMigration::revert,                NatGwMigration::upload_backup,
            Terraform::readDiscoveryInfo,          SwitchTraffic::configureCustomSnatOnAGateway,
            Terraform::updateImportTfWithSnat};
}

// One table for the process, handed out by reference, so a call replaced through it stays replaced
// for later stages.
NatGwStageCalls& natGwStageCalls() {
    static NatGwStageCalls calls = NatGwStageCalls::real();
    return calls;
}

// ---- route snapshot ------------------------------------------------------------------------

NatGwSnapshotCmd::NatGwSnapshotCmd(NatGwSnapshotInputs dataDict, StageContext& context)
    : data_(std::move(dataDict)), context_(context) {}

NatGwSnapshotInputs NatGwSnapshotCmd::getInputs(StageContext& context) {
    const ExtState& ext = context.EXT_STATE();
    NatGwSnapshotInputs in;
    in.vpcYaml = ext.get<Dict>("vpcYaml");
    in.accounts_data = ext.get<Dict>("accounts_data");
    in.args = ext.get<Dict>("args");
    in.CID = *ext.get<std::string>("CID");
    return in;
}

// A memento is made even when _common had nothing to do, because do_cmd treats a null one as an
// error.
std::unique_ptr<Memento> NatGwSnapshotCmd::switch_traffic() {
    _common(data_);
    return std::make_unique<NatGwSnapshotMemento>(context_.INT_STATE());
}

void NatGwSnapshotCmd::_common(const NatGwSnapshotInputs& in) {
    if (!natgwReplaceOn(*in.vpcYaml)) return;
    Common::logOperation(CLASS_NAME);
    const Dict natgw_config = natgwConfig(context_, *in.accounts_data);
    // Forward runs only: the snapshot is the entry that lies beneath the replacement group on the
    // undo stack, where NatGwMigrateCmd::undo reaches it last.
    if (!base::truthy(base::get(*in.args, "revert"))) natGwStageCalls().snapshot_routes(natgw_config, in.CID);
}

// ---- replacement ---------------------------------------------------------------------------

NatGwMigrateCmd::NatGwMigrateCmd(NatGwMigrateInputs dataDict, StageContext& context)
    : data_(std::move(dataDict)), context_(context) {}

// An undo taken up after a switch stage that saved nothing has neither the gateway name nor
// the SNAT CIDRs, and needs neither: only the replacement asks for them.
NatGwMigrateInputs NatGwMigrateCmd::getInputs(StageContext& context) {
    const ExtState& ext = context.EXT_STATE();
    std::shared_ptr<Dict> vpcYaml = ext.get<Dict>("vpcYaml");
    // Read here but written into vpcYaml only after the EXT_STATE reads have succeeded, so a
    // missing key leaves the options as they were. The map is shared with EXT_STATE, and through
    // it the CIDRs reach the SNAT call in forward.
    const Dict cidrs = base::get(context.INT_STATE(), "vpc_cidr_for_snat");
    NatGwMigrateInputs in;
    in.vpcYaml = vpcYaml;
    in.accounts_data = ext.get<Dict>("accounts_data");
    in.args = ext.get<Dict>("args");
    in.api_ep_url = *ext.get<std::string>("api_ep_url");
    in.vpc = ext.get<cloud::aws::resources::Vpc>("vpc");
    in.CID = *ext.get<std::string>("CID");
    // A missing name is left unset rather than refused, since the undo uses these inputs too.
    if (const Dict name = base::get(context.INT_STATE(), "gw_name"); !name.is_null()) in.gw_name = base::textForm(name);
    (*vpcYaml)["vpc_cidr_for_snat"] = cidrs;
    return in;
}

// Serves both directions: do_cmd calls it for the forward work, and a memento's restore calls it
// again in a revert run, where the revert option turns it into the undo. If _common throws, no
// memento comes back and the slot stays as it was.
std::unique_ptr<Memento> NatGwMigrateCmd::switch_traffic() {
    _common(data_);
    return std::make_unique<NatGwMigrationMemento>(context_.INT_STATE());
}

void NatGwMigrateCmd::_common(NatGwMigrateInputs& in) {
    const bool revert = base::truthy(base::get(*in.args, "revert"));
    // A forward run needs the option itself; entries on the undo stack matter only to a revert,
    // which the next test lets through for either reason.
    if (!revert && !natgwReplaceOn(*in.vpcYaml)) return;
    Dict natgw_config = natgwConfig(context_, *in.accounts_data);
    if (!undoesAnything(*in.vpcYaml, natgw_config)) return;
    Common::logOperation(CLASS_NAME);
    // Holds the reason of a stopped undo until the backup is uploaded, so the backup is also taken
    // after a partial undo. An exception from forward is not held back and skips the upload.
    std::optional<std::string> stopped;
    if (revert) {
        logger().info("- NATgw migration revert");
        // In a dry run the undo is left out and stopped stays empty, so the stage ends normally
        // after the upload.
        if (!base::truthy(base::get(*in.args, "dry_run"))) stopped = undo(in, natgw_config);
    } else {
        forward(in, natgw_config);
    }
    natGwStageCalls().upload_backup(natgw_config);
    // Passes through the memento's restore into revert_cmd before the slot is emptied, which keeps
    // it filled for another try.
    if (stopped) throw NatGwUndoStopped(*stopped);
}

bool NatGwMigrateCmd::revertMayChange(StageContext& context) {
    const ExtState& ext = context.EXT_STATE();
    // Looked for first because reading a missing key throws; without these values the answer
    // cannot be worked out, so it is the cautious true.
    for (const char* key : {"vpcYaml", "accounts_data", "aindex", "rindex", "vindex"})
        if (!ext.contains(key)) return true;
    return undoesAnything(*ext.get<Dict>("vpcYaml"), natgwConfig(context, *ext.get<Dict>("accounts_data")));
}

// The replacement group first, then the route snapshot beneath it. An entry that cannot be
// undone stays on the stack with those beneath it: nothing deeper is tried, and the reason
// comes back after its error line.
std::optional<std::string> NatGwMigrateCmd::undo(const NatGwMigrateInputs& in, const Dict& natgw_config) {
    try {
        // Each call undoes one level of the stack. If the first throws, the second is skipped,
        // since it would otherwise meet the same entry again.
        natGwStageCalls().revert(natgw_config, in.CID);
        natGwStageCalls().revert(natgw_config, in.CID);
    } catch (const std::exception& e) {
        const std::string line = fmt::format("**Error** the NAT-gateway undo of {} stopped: {}", in.vpc->id(), e.what());
        logger().error("  " + line);
        // Returned instead of thrown, so that _common can still upload the backup.
        return line;
    }
    return std::nullopt;
}

void NatGwMigrateCmd::forward(NatGwMigrateInputs& in, Dict& natgw_config) {
    NatGwStageCalls& calls = natGwStageCalls();
    const Dict discovery = calls.readDiscoveryInfo();
    // Checked before replace_natgw, so a missing name fails the stage with no gateway touched.
    if (!in.gw_name) throw base::KeyError("gw_name");
    // natgw_config is the caller's own, so the name set here also goes into the upload that
    // _common makes afterwards.
    if (base::equalsFalse(base::get(*in.vpcYaml, "configure_gw_name")))
        natgw_config["vpc"]["spoke_gw_name"] = *in.gw_name;
    const std::string vpcId = in.vpc->id();
    const std::optional<Dict> spokes = spokeGwInfos(discovery, vpcId);
    // A plain return would yield a memento, fill slot 0 and make the next forward run skip the
    // replacement; throwing keeps the slot empty.
    if (!spokes)
        throw std::runtime_error(fmt::format(
            "{}: no spoke gateway infos in discovery.json; the replacement runs again on the next forward run",
            vpcId));
    const std::optional<std::string> deployed = calls.replace_natgw(natgw_config, in.CID, *spokes);
    // No gateway deployed: no SNAT and no Terraform record for a gateway that does not exist.
    if (!deployed) return;
    // Without SNAT policies the new gateway stays in place, but the Terraform update is skipped
    // too, as it records the gateway together with its SNAT.
    if (!base::truthy(base::get(*in.vpcYaml, "snat_policies"))) return;
    calls.configureCustomSnatOnAGateway(*in.vpc, *in.vpcYaml, in.api_ep_url, in.CID, *deployed);
    // Last, so a failed SNAT set-up leaves no Terraform record of it.
    calls.updateImportTfWithSnat(vpcId, *deployed, 1);
}

}  // namespace kelvo::commands
