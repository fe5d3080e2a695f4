// The switch-traffic run of one VPC: each row of the run a small operation of SwitchRun, in
// the order _common calls them. The revert record is stored before every change it records, so
// a forward run that fails, loses an answer or is killed half-way can still be reverted. A
// revert works on the record the command marked the VPC in before its first change, and notes
// there that this stage is undone once it met no refusal; the command takes the mark off once
// every stage is, so a refused restore stays owed to the next revert.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log/log.hpp"
#include "cloud/aws/client.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/aws.hpp"
#include "kelvo/commands/NatGwMigrateCmd.hpp"
#include "kelvo/commands/TrafficSwitchCmd.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/core/ErrorFlagHandler.hpp"
#include "kelvo/switchkit.hpp"
#include "kelvo/terraform.hpp"

namespace kelvo::commands {

using arm::Norvalis;
using base::Dict;

namespace {

base::log::Logger& logger() { return base::log::getLogger("kelvo.commands.TrafficSwitchCmd"); }

// The boolean false itself (a none or a text is not).
bool isFalse(const Dict& v) { return v.is_boolean() && !v.get<bool>(); }

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
    return out;
}

std::vector<std::string> texts(const Dict& list) {
    std::vector<std::string> out;
    for (const Dict& item : list) out.push_back(base::textForm(item));
    return out;
}

// The bracketed list of the log lines: ['a', 'b'].
std::string printed(const std::vector<std::string>& items) { return base::textForm(Dict(items)); }

// "false" for none or "true", "true" for anything else: the controller's flag is the negation.
std::string performanceFlag(const Dict& maxPerformance) {
    return maxPerformance.is_null() || maxPerformance == "true" ? "false" : "true";
}

class SwitchRun {
public:
    SwitchRun(TrafficSwitchInputs& in, StageContext& context)
        : in_(in), context_(context), args_(*in.args), vpcYaml_(*in.vpcYaml) {}

    void run();

private:
    Dict option(const char* key) const { return base::get(args_, key); }
    bool dryRun() const { return base::truthy(option("dry_run")); }
    // The direction handed to the library and the Aws operations: anything but false reverts.
    bool reverting() const { return !base::equalsFalse(option("revert")); }
    std::string region() const { return base::textForm(base::at(*in_.regionObj, "region")); }
    std::string vpcId() const { return in_.vpc->id(); }
    std::string vpcFile() const { return Terraform::vpcFileName(region(), vpcId()); }
    std::string controllerUrl() const { return in_.api_ep_url + "api"; }
    std::string routeTableText() const { return joined(stagedRtLst_); }
    std::optional<std::string> tgwId() const {
        if (in_.tgwInRegion.is_null()) return std::nullopt;
        return base::textForm(in_.tgwInRegion);
    }
    std::string accountId() const { return base::textForm(base::at(*in_.account, "account_id")); }
    std::string recordKey() const { return Terraform::vpcRecordKey(accountId(), region(), vpcId()); }
    // The account's record, in both directions: what revert.json holds, as the command read it
    // once for the account and wrote every change of it through since. A revert's VPC is marked
    // in it before the revert's first change, so that a refusal, a failure or a kill from there
    // on leaves a VPC that the next revert takes up and that no forward run or clean-up touches
    // meanwhile.
    Dict& record() { return *in_.revertInfo; }
    // Each step stores the record once, with all it is about to change, before the first change:
    // a forward run ends with the record stored, and writes it per step, not per item.
    void storeRecord() {
        Terraform::storeRevertInfo(record());
        if (revertRun()) storedNotes_ = Terraform::revertOwedNotes(record(), recordKey());
    }
    bool revertRun() const { return base::truthy(option("revert")); }
    // The record notes a release by hand from a revert that had not finished.
    bool released() { return Terraform::revertReleased(record(), recordKey()); }
    // The notes of this revert's mark (fetched anew: the record may have grown meanwhile).
    Dict& owedNotes() { return Terraform::markRevertOwed(record(), recordKey()); }

    bool inspection() const {
        const Dict& v = base::at(vpcYaml_, "inspection");
        return !v.is_null() && v == "true";
    }
    std::optional<std::string> egressName() const {
        if (!base::truthy(base::at(vpcYaml_, "configure_transit_gw_egress"))) return std::nullopt;
        const Dict& name = base::at(vpcYaml_, "transit_gw_egress_name");
        if (name.is_null()) return std::nullopt;
        return base::textForm(name);
    }
    std::optional<std::string> domain() const {
        const Dict& v = base::at(vpcYaml_, "domain");
        if (v.is_null() || base::textForm(v).empty()) return std::nullopt;
        return base::textForm(v);
    }
    bool stagingAttachment() const { return base::truthy(base::at(vpcYaml_, "configure_staging_attachment")); }

    bool passesGuard() const;
    void noteUndone();
    bool laterStageMayChange() const;
    void owedIfRefused(const cloud::http::Response& response, const std::string& what);
    bool attachedTo(const std::string& transit) const;
    void detachFrom(const std::string& transit, const std::string& line);
    void noteSent(const std::string& restore);
    void undoOnce(const std::string& restore, const std::function<void()>& send);
    void associateDomain(const std::string& name);
    void disassociateDomain(const std::string& name);
    void startRecordAfresh();
    void switchVpcFile();
    void settleNames();
    void discoverRouteTables();
    void attach();
    void attachFirstTime();
    void attachEgress(const std::string& egress, const std::string& flag);
    void addInspection();
    void publishSnatCidrs();
    void setSnat();
    void switchSubnets();
    void assureAzAffinity();
    void configureAdvertisedCidrs();
    std::optional<std::string> advertisedCidrs();
    void restoreTgwRoutes();
    void waitBeforeRouteRemoval();
    void removeTgwRoutes();
    void removeStaticRoutesOfListedVpcs(cloud::aws::Client& tgwClient);
    Aws::Recorded storingThen(const char* map);
    void revertAdvertisedCidrs();
    void undoSnat();
    void revertAttachment();

    TrafficSwitchInputs& in_;
    StageContext& context_;
    const Dict& args_;
    Dict& vpcYaml_;
    Dict storedNotes_;  // a revert's notes in its mark as revert.json holds them
    std::string gw_name_;
    std::string transit_name_;
    std::vector<cloud::aws::resources::Ec2Object> routeTables_;  // the VPC's, as the run found them
    Dict rtb_target_rtb_map_ = Dict::object();
    Dict rtb_assocs_map_ = Dict::object();
    Dict mainRtb_;
    std::vector<std::string> stagedRtLst_;
    res::VpcCidrRecord vpcCidrRecord_;
    const core::ErrorLines errorLines_;  // a revert that met none owes nothing more of this stage
};

void SwitchRun::run() {
    Common::logOperation(TrafficSwitchCmd::CLASS_NAME);
    // The guard comes before the scripts are restarted: a refused run must not wipe the
    // import lines an earlier switch of the VPC wrote.
    if (!revertRun() && !passesGuard()) throw SwitchRefused(vpcId() + " is switched already");
    if (revertRun()) storedNotes_ = Terraform::revertOwedNotes(record(), recordKey());
    Terraform::deleteSubnetAssociationTf(vpcId());
    if (!revertRun()) Terraform::deleteUndoSubnetAssociationTf(vpcId());
    // The names first: the record a forward run starts is keyed by the gateway name too.
    settleNames();
    switchVpcFile();
    discoverRouteTables();
    if (base::equalsFalse(option("revert")) && !stagingAttachment()) attach();
    publishSnatCidrs();
    if (base::equalsFalse(option("revert"))) setSnat();
    switchSubnets();
    if (base::truthy(option("az_affinity"))) assureAzAffinity();
    if (isFalse(option("revert"))) {
        configureAdvertisedCidrs();
    } else {
        restoreTgwRoutes();
    }
    waitBeforeRouteRemoval();
    if (isFalse(option("revert"))) {
        removeTgwRoutes();
    } else {
        revertAdvertisedCidrs();
        undoSnat();
    }
    if (base::isTrue(option("revert")) && !stagingAttachment()) revertAttachment();
    if (revertRun()) noteUndone();
}

// Every refusal of a revert is an error line; with none this stage is undone, and the next
// revert of a VPC still owed for its later stages leaves it be. The notes of what could not be
// read back are stored once they changed, before any later stage changes anything. A stage
// undone whole, with no later stage to change anything, leaves the store to the command: it
// takes the VPC's mark off and stores the record next, so that one write does for both. A
// stop in between leaves the stage owed on disk, as a stop just before this store does.
void SwitchRun::noteUndone() {
    const bool undone = errorLines_.count() == 0;
    if (undone) owedNotes()[TrafficSwitchCmd::UNDONE_NOTE] = "done";
    if (Terraform::revertOwedNotes(record(), recordKey()) == storedNotes_) return;
    if (undone && !laterStageMayChange()) return;
    storeRecord();
}

// A by-stage revert stops after this stage: the next run takes the later ones up.
bool SwitchRun::laterStageMayChange() const {
    return base::truthy(option("by_stage")) || NatGwMigrateCmd::revertMayChange(context_);
}

// A refused call of a revert leaves something owed: an error line. A forward run's refusals stay
// the controller client's alerts.
void SwitchRun::owedIfRefused(const cloud::http::Response& response, const std::string& what) {
    if (!revertRun()) return;
    if (const auto reason = Norvalis::refusalOf(response))
        logger().error(fmt::format("  **Error** {}: {}", what, *reason));
}

// false, after the error line, for a VPC whose file says it is switched already: when the
// record holds a run of it that stopped part-way, the line says what to do.
bool SwitchRun::passesGuard() const {
    if (Common::isBeforeSwitchTraffic(in_.target_location + "/" + vpcFile())) return true;
    const std::string why = Terraform::recordsFileSize(vpcFile(), *in_.revertInfo)
                                ? "and revert.json records an earlier run of it that stopped part-way: run "
                                  "kelvo.switch_traffic --revert first."
                                : "and without a revert.json. Most likely this VPC has been migrated and "
                                  "kelvo.cleanup has been done.";
    logger().error(fmt::format(
        "**Error** Cannot perform kelvo.switch_traffic for {} because the switch_traffic attribute is already "
        "set to true in {} {}",
        vpcId(), vpcFile(), why));
    return false;
}

// What an earlier switch of the VPC recorded is out of the record: the guard let this run in,
// and the director runs it only with an empty slot, so that switch was reverted (or never got
// past its VPC file). Its revert must give back only what this run changes. A VPC released from
// a revert that had not finished keeps its entries: what that revert did not put back is owed
// still, and this run records only on top of them.
void SwitchRun::startRecordAfresh() {
    if (released()) {
        logger().info(fmt::format("  {} was released from a revert that had not finished: revert.json keeps what "
                                  "that revert still owes",
                                  vpcId()));
        return;
    }
    Terraform::dropVpcEntries(record(), accountId(), region(), vpcId(), gw_name_);
}

// Forward: the record, with the size the file will have, is on disk before the file says true,
// so a stop anywhere after leaves a record that the revert takes up. Revert: a file that says
// false already was cut back by the revert that set it so.
void SwitchRun::switchVpcFile() {
    const std::string file = vpcFile();
    if (revertRun()) {
        if (Common::isBeforeSwitchTraffic(in_.target_location + "/" + file)) {
            logger().info(fmt::format("  {} says switch_traffic = false already", file));
            return;
        }
        Terraform::revertFile(file, record());
        Terraform::updateSwitchTraffic({{"vpc_id", vpcId()}, {"region", region()}, {"switch_traffic", false}});
        return;
    }
    const Dict switched = {{"vpc_id", vpcId()}, {"region", region()}, {"switch_traffic", true}};
    startRecordAfresh();
    Terraform::storeSwitchedFileSize(switched, record());
    storeRecord();
    Terraform::updateSwitchTraffic(switched);
}

void SwitchRun::settleNames() {
    if (base::equalsTrue(base::at(vpcYaml_, "configure_gw_name"))) {
        const Dict& entry = base::at(*in_.vpcsInRegionObj, vpcId());
        gw_name_ = base::textForm(base::at(entry, "spoke_gw_name"));
        transit_name_ = base::textForm(base::at(entry, "transit_gw_name"));
    } else {
        gw_name_ = SwitchTraffic::deduceGwNameWithSubnetCidr(region(), base::at(vpcYaml_, "nrvs_cidr"));
        transit_name_ = SwitchTraffic::deduceTransitNameWithRegion(region());
    }
    context_.INT_STATE()["gw_name"] = gw_name_;
}

// Read once: a revert's alert about subnets moved by hand looks at them too.
void SwitchRun::discoverRouteTables() {
    std::tie(mainRtb_, stagedRtLst_) =
        SwitchTraffic::discoverRoutingTable(base::truthy(option("revert")), *in_.vpc, routeTables_,
                                            rtb_target_rtb_map_, rtb_assocs_map_, *in_.regionObj);
}

void SwitchRun::attach() {
    logger().info("- configure_staging_attachment False");
    attachFirstTime();
    if (inspection()) {
        addInspection();
        if (!dryRun()) Terraform::createImportScrutixPolicy(vpcId(), gw_name_, transit_name_);
    }
    if (const auto egress = egressName()) {
        attachEgress(*egress, performanceFlag(base::at(vpcYaml_, "max_fzm_performance")));
        if (!dryRun()) Terraform::createImportAttachment(vpcId(), gw_name_, *egress);
    }
    if (const auto name = domain()) {
        logger().info(fmt::format("  Associate attachment {} to domain {}", gw_name_, *name));
        if (!dryRun()) {
            associateDomain(*name);
            Terraform::createImportNetworkDomain(vpcId(), *name, gw_name_);
        }
    }
}

// The controller cannot be asked afterwards whether the attachment is in the domain: the record
// says so, "sent" on disk before the request goes, then "done" once the controller accepted it or
// "refused" once it refused (the client's alert), which leaves the revert nothing to undo. A note
// kept from a switch whose revert did not finish stays unless this run's says done: that switch
// may have associated it (its "done" or "sent"), and this run's refusal then says only that.
void SwitchRun::associateDomain(const std::string& name) {
    Dict& note = record()["domains"][gw_name_][name];
    const Dict kept = note;
    if (kept != "done") {
        note = "sent";
        storeRecord();
    }
    const auto refusal = Norvalis::refusalOf(
        Norvalis::associate_attachment_to_multi_cloud_security_domain(controllerUrl(), in_.CID, gw_name_, name));
    const Dict noted = !refusal ? Dict("done") : kept.is_string() ? kept : Dict("refused");
    // Looked up anew: the store before the request may have read the record again.
    Dict& current = record()["domains"][gw_name_][name];
    if (noted == current) return;
    current = noted;
    storeRecord();
}

// Nothing after this attach may move the VPC's subnets onto a spoke that is not attached: a
// failure or a refusal ends the run here, with the record the VPC file's step stored.
void SwitchRun::attachFirstTime() {
    logger().info(fmt::format("  Attach {} to {}", gw_name_, transit_name_));
    logger().info("  with route tables " + printed(stagedRtLst_));
    const std::string flag = performanceFlag(base::at(vpcYaml_, "max_fzm_performance"));
    if (dryRun()) return;
    std::optional<std::string> failure;
    try {
        failure = Norvalis::refusalOf(Norvalis::attach_spoke_to_transit_gw(controllerUrl(), in_.CID, gw_name_,
                                                                           transit_name_, routeTableText(), flag));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        const std::string line = fmt::format("  **Error** {} is not attached to {}: {}", gw_name_, transit_name_, *failure);
        logger().error(line);
        throw base::ValueError(line.substr(2));
    }
    Terraform::createImportAttachment(vpcId(), gw_name_, transit_name_);
}

void SwitchRun::attachEgress(const std::string& egress, const std::string& flag) {
    logger().info(fmt::format("  Re-attach {} to transit gateway egress {}", gw_name_, egress));
    logger().info("  with route tables " + printed(stagedRtLst_));
    if (dryRun()) return;
    owedIfRefused(
        Norvalis::attach_spoke_to_transit_gw(controllerUrl(), in_.CID, gw_name_, egress, routeTableText(), flag),
        fmt::format("{} is not attached to transit gateway egress {}", gw_name_, egress));
}

void SwitchRun::addInspection() {
    logger().info(fmt::format("  Re-add SPOKE:{} to {} for inspection", gw_name_, transit_name_));
    if (dryRun()) return;
    owedIfRefused(
        Norvalis::add_spoke_to_transit_scrutix_inspection(controllerUrl(), in_.CID, "SPOKE:" + gw_name_, transit_name_),
        fmt::format("SPOKE:{} is not under the inspection of {}", gw_name_, transit_name_));
}

bool SwitchRun::attachedTo(const std::string& transit) const {
    const Dict names = Norvalis::list_attached_spoke(controllerUrl(), in_.CID, transit);
    return std::find(names.begin(), names.end(), Dict(gw_name_)) != names.end();
}

// A revert detaches only a spoke the controller lists as attached there; a forward run always.
void SwitchRun::detachFrom(const std::string& transit, const std::string& line) {
    logger().info(line);
    if (revertRun() && !attachedTo(transit)) {
        logger().info(fmt::format("  {} is not attached to {}", gw_name_, transit));
        return;
    }
    if (dryRun()) return;
    const cloud::http::Response response =
        Norvalis::detach_spoke_from_transit_gw(controllerUrl(), in_.CID, gw_name_, transit);
    // The request routine sends again after a 5xx: a detach the controller carried out before
    // its answer failed comes back refused as not attached, which leaves nothing to undo.
    const auto reason = Norvalis::refusalOf(response);
    if (revertRun() && reason && Norvalis::refusalSaysUndone(*reason, Norvalis::Undo::Detach, transit)) {
        logger().info(fmt::format("  {} is detached from {} already: {}", gw_name_, transit, *reason));
        return;
    }
    owedIfRefused(response, fmt::format("{} is not detached from {}", gw_name_, transit));
}

void SwitchRun::publishSnatCidrs() {
    vpcCidrRecord_ = SwitchTraffic::discoverVpcCidr(*in_.ec2_client, *in_.vpc, vpcYaml_);
    vpcYaml_["vpc_cidr_for_snat"] = vpcCidrRecord_.getVpcCidrsForSnat();
    context_.INT_STATE()["vpc_cidr_for_snat"] = vpcYaml_["vpc_cidr_for_snat"];
}

void SwitchRun::setSnat() {
    if (base::truthy(base::at(vpcYaml_, "customized_single_ip_snat"))) {
        SwitchTraffic::configureCustomSingleIpSnat(*in_.vpc, vpcYaml_, in_.api_ep_url, in_.CID, gw_name_);
    } else if (base::truthy(base::at(vpcYaml_, "enable_spoke_egress"))) {
        if (base::truthy(base::at(vpcYaml_, "snat_policies"))) {
            SwitchTraffic::configureCustomSnat(*in_.vpc, vpcYaml_, in_.api_ep_url, in_.CID, gw_name_);
        } else {
            SwitchTraffic::enableSingleIPSnat(controllerUrl(), in_.CID, gw_name_);
        }
    } else if (base::truthy(base::at(vpcYaml_, "snat_policies"))) {
        SwitchTraffic::configureCustomSnat(*in_.vpc, vpcYaml_, in_.api_ep_url, in_.CID, gw_name_);
    }
}

void SwitchRun::switchSubnets() {
    cloud::aws::Client& ec2 = *in_.ec2_client;
    if (!base::truthy(base::at(vpcYaml_, "az_affinity"))) {
        Aws::updateSubnetAssociation(reverting(), ec2, region(), in_.regionAlias, vpcId(), rtb_target_rtb_map_,
                                     rtb_assocs_map_, vpcYaml_);
    } else if (base::equalsFalse(option("revert"))) {
        Aws::updateSubnetAssociationWithAz(reverting(), ec2, region(), in_.regionAlias, *in_.vpc,
                                           rtb_target_rtb_map_, rtb_assocs_map_, vpcYaml_, mainRtb_);
        Aws::updateImplicitSubnetAssociation(reverting(), ec2, region(), in_.regionAlias, *in_.vpc,
                                             rtb_target_rtb_map_, *in_.YAML, mainRtb_);
    } else {
        Aws::revertSubnetAssociationWithAz(ec2, *in_.vpc, rtb_target_rtb_map_, rtb_assocs_map_);
    }
    if (revertRun()) Aws::alertSubnetsOffTheCopies(vpcId(), routeTables_, rtb_target_rtb_map_, vpcYaml_);
}

void SwitchRun::assureAzAffinity() {
    logger().info("- Assure AZ Affinity");
    // A spoke that a revert detached already has nothing to be re-attached with.
    if (revertRun() && !attachedTo(transit_name_)) {
        logger().info(fmt::format("  {} is not attached to {}: nothing to re-attach", gw_name_, transit_name_));
        return;
    }
    detachFrom(transit_name_, fmt::format("  Detach {} from {}", gw_name_, transit_name_));
    const auto egress = egressName();
    if (egress) detachFrom(*egress, fmt::format("  Detach {} from transit gateway egress {}", gw_name_, *egress));
    logger().info(fmt::format("- Re-attach {} to {}", gw_name_, transit_name_));
    logger().info("  with route tables " + printed(stagedRtLst_));
    const std::string flag = performanceFlag(base::at(vpcYaml_, "max_fzm_performance"));
    if (!dryRun())
        owedIfRefused(Norvalis::attach_spoke_to_transit_gw(controllerUrl(), in_.CID, gw_name_, transit_name_,
                                                           routeTableText(), flag),
                      fmt::format("{} is not attached to {}", gw_name_, transit_name_));
    if (inspection()) addInspection();
    if (egress) attachEgress(*egress, flag);
}

// The gateway's earlier CIDRs reach revert.json before the controller is asked to change them;
// an empty earlier list is recorded too, so that the revert knows it was empty. An entry kept
// from a switch whose revert did not finish holds the CIDRs from before that switch: it stays.
void SwitchRun::configureAdvertisedCidrs() {
    if (!in_.spoke_gw_adv_cidr->contains(gw_name_)) {
        logger().warning(fmt::format("  **Alert** {} not found in controller", gw_name_));
        return;
    }
    Dict& recorded = base::at(record(), "gw_adv_cidr");
    if (!recorded.contains(gw_name_)) {
        recorded[gw_name_] = (*in_.spoke_gw_adv_cidr)[gw_name_];
        storeRecord();
    }
    const std::optional<std::string> cidrs = advertisedCidrs();
    if (!dryRun()) Norvalis::edit_gw_adv_cidr(controllerUrl(), in_.CID, gw_name_, cidrs);
}

// The cidr field to send: nullopt advertises every CIDR of the VPC.
std::optional<std::string> SwitchRun::advertisedCidrs() {
    std::vector<std::string> vpc_cidrs = vpcCidrRecord_.getVpcCidrs();
    std::optional<std::vector<std::string>> override;
    if (base::equalsTrue(base::at(vpcYaml_, "configure_spoke_advertisement")) && !in_.vpcsInRegionObj->empty()) {
        const Dict& entry = base::at(*in_.vpcsInRegionObj, vpcId());
        if (entry.contains("spoke_advertisement") && !entry["spoke_advertisement"].is_null())
            override = texts(entry["spoke_advertisement"]);
    }
    const std::string configure = fmt::format("- Configure {} with advertised cidrs ", gw_name_);
    if (base::isTrue(in_.managedTgw)) {
        if (override) vpc_cidrs = *override;
        const std::vector<std::string> split_cidrs = Common::getCidrSplitLst(Dict(vpc_cidrs));
        if (split_cidrs.empty()) {
            logger().error("- Failed to find split cidr for " + printed(vpc_cidrs));
            return joined(vpc_cidrs);
        }
        logger().info(configure + joined(split_cidrs));
        return joined(split_cidrs);
    }
    if (override) {
        logger().info(configure + joined(*override));
        return joined(*override);
    }
    logger().info(configure + joined(vpc_cidrs));
    if (!vpcCidrRecord_.isAllCidrsInVpc()) return joined(vpc_cidrs);
    logger().info("  Set advertized cidrs to None to advertise all VPC cidrs");
    return std::nullopt;
}

bool anyKeyBeginsWith(const Dict& map, const std::string& prefix) {
    for (const auto& [key, value] : map.items())
        if (key.starts_with(prefix)) return true;
    return false;
}

// Every static route the record holds of the VPC, its own and those of the listed VPCs'
// attachments towards it, then its propagations. AWS refusing a read they rely on is an error
// line, and the revert goes on with the rest.
void SwitchRun::restoreTgwRoutes() {
    const std::string key = recordKey();
    const auto guarded = [this](const std::string& what, const std::function<void()>& restore) {
        try {
            restore();
        } catch (const cloud::aws::ClientError& e) {
            logger().error(fmt::format("  **Error** {} of {} not restored: {}", what, vpcId(), e.what()));
        }
    };
    if (anyKeyBeginsWith(base::at(record(), "static"), key)) {
        cloud::aws::Client tgwClient = Common::getDiyEc2Client(*in_.ec2_client, *in_.regionObj, *in_.accounts_data);
        guarded("the transit-gateway static routes",
                [&] { Aws::restoreTgwAttachementStaticRoute(base::at(record(), "static"), key, tgwClient); });
    }
    if (anyKeyBeginsWith(base::at(record(), "propagated"), key)) {
        cloud::aws::Client tgwClient = Common::getDiyEc2Client(*in_.ec2_client, *in_.regionObj, *in_.accounts_data);
        guarded("the transit-gateway route table propagations", [&] {
            Aws::mgmtTgwAttachementPropagatedRoute(reverting(), base::at(record(), "propagated"), key, tgwClient,
                                                   *in_.vpc, tgwId());
        });
    }
}

void SwitchRun::waitBeforeRouteRemoval() {
    if (base::truthy(option("dry_run")) || base::truthy(option("revert"))) return;
    const Dict& delay = base::at(vpcYaml_, "tgwDeleteRouteDelay");
    logger().info(fmt::format("- sleep {} sec", base::textForm(delay)));
    base::clock::sleep(base::clock::Seconds(delay.get<double>()));
}

void SwitchRun::removeTgwRoutes() {
    const bool statics = base::isTrue(option("rm_static_route"));
    if (!statics && !base::isTrue(option("rm_propagated_route"))) return;
    if (Aws::getTgwAttachementSubnets(*in_.ec2_client, *in_.vpc, tgwId()).empty()) return;
    const std::string key = recordKey();
    cloud::aws::Client tgwClient = Common::getDiyEc2Client(*in_.ec2_client, *in_.regionObj, *in_.accounts_data);
    if (statics) {
        Aws::mgmtTgwAttachmentStaticRoute(false, base::at(record(), "static"), key, tgwClient, vpcId(), tgwId(), {},
                                          storingThen("static"));
        removeStaticRoutesOfListedVpcs(tgwClient);
    }
    if (base::isTrue(option("rm_propagated_route")))
        Aws::mgmtTgwAttachementPropagatedRoute(false, base::at(record(), "propagated"), key, tgwClient, *in_.vpc,
                                               tgwId(), storingThen("propagated"));
}

// Stores the record and hands back its map as it stands then: a store may read the record anew.
Aws::Recorded SwitchRun::storingThen(const char* map) {
    return [this, map]() -> Dict& {
        storeRecord();
        return base::at(record(), map);
    };
}

// The routes of the listed VPCs' attachments towards this VPC's CIDRs; one AWS error ends
// the walk over the list.
void SwitchRun::removeStaticRoutesOfListedVpcs(cloud::aws::Client& tgwClient) {
    const Dict& listed = base::at(vpcYaml_, "delete_tgw_route_to_vpcs");
    std::string handled = listed.empty() ? vpcId() : base::textForm(listed.front());
    try {
        const Dict reply = in_.ec2_client->call("DescribeVpcs", {{"VpcIds", Dict::array({vpcId()})}});
        std::vector<std::string> vpc_cidrs;
        for (const Dict& block : base::at(base::at(reply, "Vpcs").at(0), "CidrBlockAssociationSet"))
            if (base::at(base::at(block, "CidrBlockState"), "State") == "associated")
                vpc_cidrs.push_back(base::textForm(base::at(block, "CidrBlock")));
        for (const Dict& other : listed) {
            handled = base::textForm(other);
            Aws::mgmtTgwAttachmentStaticRoute(false, base::at(record(), "static"), recordKey(), tgwClient, handled,
                                              tgwId(), vpc_cidrs, storingThen("static"));
        }
    } catch (const cloud::aws::ClientError& e) {
        logger().error(fmt::format("- Delete static route to {} in tgw route table", handled));
        logger().error(fmt::format("  **Error** - {}", e.what()));
    }
}

// Only what a forward run recorded is set back; a gateway it did not record is left alone, and
// one that the controller reports with those CIDRs already gets no request. Without the
// controller's list the request goes: nothing says they are back.
void SwitchRun::revertAdvertisedCidrs() {
    const Dict& recorded = base::at(record(), "gw_adv_cidr");
    if (!recorded.contains(gw_name_)) {
        logger().warning(fmt::format("  **Alert** no advertised cidrs recorded for {}, left as they are", gw_name_));
        return;
    }
    const std::vector<std::string> wanted = texts(recorded[gw_name_]);
    const std::string cidrs = joined(wanted);
    logger().info(fmt::format("- Revert {} advertised cidrs to {}", gw_name_, cidrs));
    const Dict& listed = *in_.spoke_gw_adv_cidr;
    if (listed.is_object() && listed.contains(gw_name_) && texts(listed.at(gw_name_)) == wanted) {
        logger().info(fmt::format("  {} advertises them already", gw_name_));
        return;
    }
    if (!dryRun()) Norvalis::edit_gw_adv_cidr(controllerUrl(), in_.CID, gw_name_, cidrs);
}

// On disk before the request goes; one an earlier revert sent and never heard back of is noted so
// already.
void SwitchRun::noteSent(const std::string& restore) {
    if (base::get(owedNotes(), restore) == "sent") return;
    owedNotes()[restore] = "sent";
    storeRecord();
}

// What the controller cannot be asked about afterwards (a gateway's SNAT) is noted sent in the
// mark before it goes, and done once it went without an error line (the client takes a refusal
// saying SNAT is off already for done); a note done is not sent again.
void SwitchRun::undoOnce(const std::string& restore, const std::function<void()>& send) {
    if (base::get(owedNotes(), restore) == "done") {
        logger().info("  " + restore + " undone by an earlier revert");
        return;
    }
    const core::ErrorLines refusals;
    if (!dryRun()) noteSent(restore);
    send();
    if (!dryRun() && refusals.count() == 0) owedNotes()[restore] = "done";
}

// The same tests as setSnat, so every SNAT a forward run set is taken off. A gateway list the
// controller does not give leaves the gateways' SNAT owed; one without the gateway leaves none.
void SwitchRun::undoSnat() {
    const auto disableCustomSnat = [this](bool ownOnly) {
        const auto spokes = SwitchTraffic::getSpokeRecord(controllerUrl(), in_.CID, gw_name_);
        if (!spokes) {
            logger().error(fmt::format("  **Error** SNAT of {} is not taken off: the controller did not list its "
                                       "spoke gateways",
                                       gw_name_));
            return;
        }
        for (const res::Spoke& spoke : *spokes)
            if (!ownOnly || spoke.gw_name == gw_name_)
                undoOnce("SNAT of " + spoke.gw_name,
                         [&] { SwitchTraffic::disableCustomSnat(controllerUrl(), in_.CID, spoke.gw_name); });
    };
    if (base::truthy(base::at(vpcYaml_, "customized_single_ip_snat"))) {
        disableCustomSnat(true);
    } else if (base::truthy(base::at(vpcYaml_, "enable_spoke_egress"))) {
        if (base::truthy(base::at(vpcYaml_, "snat_policies"))) {
            disableCustomSnat(false);
        } else {
            undoOnce("SNAT of " + gw_name_, [this] { SwitchTraffic::disableSnat(controllerUrl(), in_.CID, gw_name_); });
        }
    } else if (base::truthy(base::at(vpcYaml_, "snat_policies"))) {
        disableCustomSnat(false);
    }
}

void SwitchRun::revertAttachment() {
    logger().info("- configure_staging_attachment False");
    detachFrom(transit_name_, fmt::format("  Detach {} from {}", gw_name_, transit_name_));
    if (const auto egress = egressName())
        detachFrom(*egress, fmt::format("  Detach {} from transit gateway egress {}", gw_name_, *egress));
    if (const auto name = domain()) disassociateDomain(*name);
}

// The controller cannot be asked whether the attachment is in the domain: the mark notes the
// removal as sent before it goes, and as done once accepted or once refused with a reason saying
// the attachment is not in the domain or the domain does not exist; any other refusal is owed.
// An association the forward run saw refused has nothing to undo; a record from before these
// notes holds none, and the removal is sent.
void SwitchRun::disassociateDomain(const std::string& name) {
    const std::string restore = "domain " + name;
    if (base::get(owedNotes(), restore) == "done") {
        logger().info(fmt::format("  {} left domain {} with an earlier revert", gw_name_, name));
        return;
    }
    if (base::get(base::get(base::get(record(), "domains"), gw_name_), name) == "refused") {
        logger().info(fmt::format("  {} was not associated to domain {}: the controller refused it", gw_name_, name));
        return;
    }
    logger().info(fmt::format("  Dis-associate attachment {} from domain {}", gw_name_, name));
    if (dryRun()) return;
    noteSent(restore);
    const auto refusal = Norvalis::refusalOf(
        Norvalis::disassociate_attachment_from_multi_cloud_security_domain(controllerUrl(), in_.CID, gw_name_, name));
    if (refusal && !Norvalis::refusalSaysUndone(*refusal, Norvalis::Undo::LeaveDomain, name)) {
        logger().error(fmt::format("  **Error** {} is not dis-associated from domain {}: {}", gw_name_, name, *refusal));
        return;
    }
    if (refusal) logger().info(fmt::format("  {} is not in domain {}", gw_name_, name));
    owedNotes()[restore] = "done";
}

}  // namespace

void TrafficSwitchCmd::_common(TrafficSwitchInputs& inputs) { SwitchRun(inputs, context_).run(); }

}  // namespace kelvo::commands
