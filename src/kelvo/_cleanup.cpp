// The command kelvo.cleanup: start-up, the account, region and VPC walks, the per-VPC deletion
// steps and the per-region VPN-gateway phase. The deletions themselves, with their modes and
// retries, are CleanUp's; this body fixes their order and which failures it rides over.
#include "kelvo/_cleanup.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "base/statefile.hpp"
#include "base/textfile.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/aws.hpp"
#include "kelvo/cleanupkit.hpp"
#include "kelvo/commandstart.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/core/AppExitCode.hpp"
#include "kelvo/core/config.hpp"
#include "kelvo/discoverykit.hpp"
#include "kelvo/peeringkit.hpp"
#include "kelvo/res/Globals.hpp"
#include "kelvo/routingtables.hpp"
#include "kelvo/switchkit.hpp"
#include "kelvo/terraform.hpp"
#include "kelvo/testreset.hpp"

namespace kelvo::_cleanup {
namespace {

using base::Dict;
using cloud::aws::Client;
using cloud::aws::resources::Ec2Object;
using cloud::aws::resources::Ec2Resource;
using cloud::aws::resources::Vpc;

base::log::Logger& logger() { return base::log::getLogger("kelvo"); }

bool hasKeyword(const Dict& cleanupResources, const std::string& keyword) {
    if (!cleanupResources.is_array()) return false;
    for (const Dict& element : cleanupResources)
        if (element.is_string() && element.get<std::string>() == keyword) return true;
    return false;
}

// Runs one deletion whose failure is only an error line: the next step follows.
void logFailure(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& error) {
        logger().error(std::string("  **Error** ") + error.what());
    }
}

// Both marks of a table the platform made itself: such a table is left in place.
bool isPlatformTable(const Dict& tags) {
    bool marked = false, named = false;
    for (const Dict& tag : tags) {
        const std::string key = base::textForm(base::get(tag, "Key", ""));
        const Dict value = base::get(tag, "Value", "");
        if (key == "Norvalis-Created-Resource") marked = true;
        if (key == "Name" && value.is_string() && value.get<std::string>().starts_with("norvalis-"))
            named = true;
    }
    return marked && named;
}

std::optional<std::string> optionalText(const Dict& value) {
    if (value.is_null()) return std::nullopt;
    return base::textForm(value);
}

// The advertised CIDRs a spoke gateway goes back to: the VPC entry's spoke_advertisement when
// it gives one, else the VPC's allowed CIDRs, or none at all (advertise every CIDR of the VPC)
// when those are all of them. shown is the list the "- Revert" line names.
struct AdvertisedCidrs {
    std::string shown;
    std::optional<std::string> sent;
    bool all = false;
};

AdvertisedCidrs advertisedCidrs(const Dict& entry, const res::VpcCidrRecord& vpcCidrRecord) {
    const Dict advertisement = base::get(entry, "spoke_advertisement");
    if (!advertisement.is_null()) {
        if (!advertisement.is_array()) throw base::ValueError("spoke_advertisement must be a list of CIDRs");
        std::vector<std::string> cidrs;
        for (const Dict& cidr : advertisement) {
            if (!cidr.is_string()) throw base::ValueError("spoke_advertisement must be a list of CIDRs");
            cidrs.push_back(cidr.get<std::string>());
        }
        const std::string joined = fmt::to_string(fmt::join(cidrs, ","));
        return {joined, joined, false};
    }
    const std::string joined = fmt::to_string(fmt::join(vpcCidrRecord.getVpcCidrs(), ","));
    if (vpcCidrRecord.isAllCidrsInVpc()) return {joined, std::nullopt, true};
    return {joined, joined, false};
}

// What a clean-up of a VPC still owes after a change that a later run could no longer tell
// from the cloud, "<kind>-<vpc id>.json" in the account's temporary folder. Each is on disk
// before that change is sent, so a run stopped in between (a lost answer, a kill) leaves it to
// the next run: "release" (the spoke gateway's advertised CIDRs after the controller detach),
// "target-groups" (a load balancer's target groups once its listeners went),
// "attachment-subnets" (the subnets of a deleted attachment), "spoke-refresh" (the spoke
// gateway's refresh after a VPC CIDR block went).
std::string pendingPath(const std::string& kind, const std::string& vpcId) {
    res::Globals::checkPlainName("VPC id", vpcId);
    return res::Globals::getTmpPath() + "/" + kind + "-" + vpcId + ".json";
}

void storePending(const std::string& path, const Dict& record) {
    base::writeJsonFileAtomically(path, record, base::FinalNewline::Yes);
}

std::optional<Dict> pending(const std::string& path) {
    if (!std::filesystem::exists(path)) return std::nullopt;
    return Dict::parse(base::textfile::read(path));
}

// The subnets of the list that AWS still has.
std::vector<std::string> remainingSubnets(Client& ec2_client, const std::vector<std::string>& subnetIds) {
    const Dict reply = ec2_client.call(
        "DescribeSubnets", {{"Filters", Dict::array({{{"Name", "subnet-id"}, {"Values", Dict(subnetIds)}}})}});
    std::vector<std::string> remaining;
    for (const Dict& subnet : base::get(reply, "Subnets", Dict::array()))
        remaining.push_back(base::at(subnet, "SubnetId").get<std::string>());
    return remaining;
}

Dict toDict(const std::string& gw_name, const AdvertisedCidrs& cidrs) {
    return {{"gw_name", gw_name},
            {"shown", cidrs.shown},
            {"sent", cidrs.sent ? Dict(*cidrs.sent) : Dict()},
            {"all", cidrs.all}};
}

AdvertisedCidrs advertisedCidrsOf(const Dict& record) {
    const Dict sent = base::at(record, "sent");
    return {base::at(record, "shown").get<std::string>(),
            sent.is_null() ? std::nullopt : std::optional<std::string>(sent.get<std::string>()),
            base::at(record, "all").get<bool>()};
}

class Cleanup {
public:
    explicit Cleanup(Dict args) : args_(std::move(args)) {}

    int run(const std::string& commandLine);

private:
    // What a VPC's switch put into revert.json is found by these.
    struct CleanedVpc {
        std::string region;
        std::string vpcId;
        std::optional<std::string> gwName;
    };
    struct Region {
        const Dict* regionObj = nullptr;
        std::string name;
        Dict accountId;
        std::string target_location;
        Dict creds;
        std::optional<std::string> tgwInRegion;
        Dict cleanupResources;
        Dict vpcsInRegionObj;
    };

    bool dryRun() const { return args_["dry_run"].get<bool>(); }
    // Neither mode sends a change; nor is any record of one written.
    bool holdBack() const { return dryRun() || CleanUp::ReportOnly; }
    std::string inputFile() const;
    void buildOptions();
    void walkAccount(const Dict& account);
    void walkRegion(const Dict& account, const std::string& target_location, const Dict& creds,
                    const Dict& accYaml, const Dict& regionObj);
    bool takenUp(const Region& region, const Vpc& vpc) const;
    void useResourceLog(const Region& region, const Vpc& vpc) const {
        Common::initResourceLogger(accounts_data_, region.accountId, vpc.id(), "a");
    }
    std::optional<Dict> vpcEntry(const Region& region, const Vpc& vpc, const std::string& step) const;
    std::string spokeGatewayName(const Region& region, const Dict& entry, const Dict& vpcYaml) const;
    std::optional<std::string> recordedGatewayName(const Region& region, const Vpc& vpc, const Dict& vpcYaml) const;
    void forgetCleanedVpcs(const std::string& accountId, const std::string& target_location);
    bool releaseOnController(const Region& region, Client& ec2_client, Vpc& vpc, const Dict& vpcYaml);
    bool detachFromManagedTgw(const std::string& vpcId, const std::string& tgwName, const std::string& pending,
                              const Dict& release);
    void finishPendingRelease(const std::string& pending, bool holdBack);
    void revertAdvertisedCidrs(const std::string& gw_name, const AdvertisedCidrs& cidrs, bool send) const;
    void deleteVpcResources(Region& region, Client& ec2_client, Vpc& vpc, const Dict& vpcYaml);
    std::vector<std::string> deleteOriginRouteTables(Client& ec2_client, Vpc& vpc);
    void deleteLoadBalancers(const Region& region, Vpc& vpc);
    void deleteAttachment(const Region& region, Client& ec2_client, Vpc& vpc,
                          const std::vector<std::string>& handedOver);
    std::vector<std::string> collectAttachmentSubnets(const Region& region, Client& ec2_client, Vpc& vpc,
                                                      const std::string& pendingSubnets);
    void removeVpcCidrs(const Region& region, Client& ec2_client, Vpc& vpc, const Dict& vpcYaml);
    void deleteUnassociatedRouteTables(Client& ec2_client, Vpc& vpc,
                                       const std::vector<std::string>& handedOver,
                                       const std::vector<std::string>& attachmentSubnets);
    void deletePeerings(const Region& region, Client& ec2_client, Vpc& vpc, const Dict& vpcYaml);
    void removeVpnGateways(Region& region, Client& ec2_client, std::vector<Vpc>& vpcs);

    Dict args_;
    std::string input_file_;
    Dict accounts_data_;
    Dict YAML_ = Dict::object();
    Dict cleanup_vpc_cidrs_;
    ControllerSession controller_;
    std::string target_folder_;
    std::string vpcInWork_;  // named by the stop line of a missing key; empty between VPCs
    std::vector<CleanedVpc> cleaned_;  // of the account in work
    Dict revertRecord_;                // the account's revert.json as its walk began
};

std::string Cleanup::inputFile() const {
    // Without a YAML the empty name still reaches the file check, so both lines are shown.
    return CommandStart::requireRegularFile(
        CommandStart::chooseYamlSource(args_["s3_yaml_download"], args_["yaml_file"]).value_or(""));
}

int Cleanup::run(const std::string& commandLine) {
    if (dryRun()) {
        CleanUp::setDryRun();
        Terraform::setDryRun();
        PeeringKit::setDryRun();
        Aws::setDryRun();
    }
    input_file_ = inputFile();
    accounts_data_ = CommandStart::loadYamlAndSetUpLogs(input_file_, commandLine, core::checkCleanupResources);
    buildOptions();
    if (!accounts_data_.contains("cleanup")) {
        logger().error("Cleanup section in YAML File does not exist");
        return 1;
    }
    controller_ = CommandStart::loginToController(accounts_data_, args_);
    try {
        target_folder_ = base::textForm(base::at(base::at(accounts_data_, "terraform"), "terraform_output"));
        for (const Dict& account : base::at(accounts_data_, "account_info")) walkAccount(account);
    } catch (const std::exception& e) {
        // What was cleaned stays cleaned; a re-run takes up the rest.
        CommandStart::logStop(fmt::format("**Error** clean-up stopped: {}", CommandStart::stopReason(e, vpcInWork_)), e);
        return 1;
    }
    return core::AppExitCode().getStatus();
}

void Cleanup::buildOptions() {
    CommandStart::readCidrLimits(accounts_data_, YAML_);
    YAML_["template_type"] = Terraform::terraformTemplateExist(Common::getTemplateFormat(accounts_data_));
    if (accounts_data_.contains("cleanup")) {
        const Dict report_only = base::get(accounts_data_["cleanup"], "report_only");
        YAML_["report_only"] = report_only;
        if (base::equalsTrue(report_only)) {
            CleanUp::setReportOnly();
            // Report-only removes nothing: the peerings are only named, as in a dry run.
            PeeringKit::setDryRun();
        }
    }
    Common::readGlobalConfigOption(accounts_data_, YAML_);
    cleanup_vpc_cidrs_ = Common::getVpcCidrs(accounts_data_);
}

void Cleanup::walkAccount(const Dict& account) {
    Common::logAccountHeader(account);
    const Dict creds = CommandStart::accountCredentials(YAML_, account);
    const std::string accountId = base::textForm(base::at(account, "account_id"));
    // The account id names a folder: it must stay one plain name inside the output folder.
    res::Globals::checkPlainName("account id", accountId);
    const std::string target_location = target_folder_ + "/" + accountId;
    // Before the writer takes the folder up: it makes one that is not there.
    CommandStart::requireAccountFolder(target_location);
    Common::setupTargetFolder(accounts_data_, input_file_, target_location);
    Terraform::setupAccountPath();
    Dict accYaml = YAML_;
    Common::readAccountOption(account, accYaml);
    cleaned_.clear();
    revertRecord_ = Terraform::readRevertInfo();
    for (const Dict& regionObj : base::at(account, "regions"))
        walkRegion(account, target_location, creds, accYaml, regionObj);
    forgetCleanedVpcs(accountId, target_location);
}

// Only once the account's walk is through are the cleaned VPCs' entries of the switch-traffic
// revert record void: a run stopped before keeps them, and report-only removes nothing. The
// entries of VPCs this run did not clean stay for their revert; the file goes, locally and in
// the bucket, when no entry is left. The bucket copy follows the local file, so that a revert
// from a fresh folder finds no entry of a cleaned VPC either.
void Cleanup::forgetCleanedVpcs(const std::string& accountId, const std::string& target_location) {
    if (CleanUp::ReportOnly) {
        logger().info("  report only: revert.json of " + accountId + " kept");
        return;
    }
    Dict record = Terraform::readRevertInfo();
    for (const CleanedVpc& vpc : cleaned_)
        Terraform::dropVpcEntries(record, accountId, vpc.region, vpc.vpcId, vpc.gwName);
    const std::string revertFile = res::Globals::getRelativeTmpPath() + "/revert.json";
    if (!Terraform::recordsNothing(record)) {
        logger().info("  revert.json of " + accountId + " keeps the entries of the VPCs not cleaned");
        Terraform::storeRevertInfo(record);
        Aws::uploadBucketObj(accounts_data_, target_location, revertFile);
        return;
    }
    Terraform::deleteRevertInfo();
    Aws::deleteBucketObj(accounts_data_, target_location, revertFile);
}

void Cleanup::walkRegion(const Dict& account, const std::string& target_location, const Dict& creds,
                         const Dict& accYaml, const Dict& regionObj) {
    Common::logRegionHeader(regionObj);
    Region region;
    region.regionObj = &regionObj;
    region.name = base::textForm(base::at(regionObj, "region"));
    region.accountId = base::at(account, "account_id");
    region.target_location = target_location;
    region.creds = creds;
    Ec2Resource ec2_resource = Common::get_ec2_resource_handler(region.name, creds);
    Client& ec2_client = ec2_resource.client();
    region.tgwInRegion =
        optionalText(Common::getTgwInGivenRegion(regionObj, accounts_data_, region.accountId));
    region.cleanupResources = Common::getCleanupResources(accounts_data_);
    const Dict managedTgw = Common::getManagedTgwFlag(account);
    region.vpcsInRegionObj = Common::getVpcsInRegion(regionObj);
    std::vector<Vpc> taken;
    for (Vpc& vpc : ec2_resource.vpcs()) {
        if (!takenUp(region, vpc)) continue;
        Common::logVpcHeader(vpc.data());
        logger().warning("- Process " + region.name + "/" + vpc.id());
        Dict vpcYaml = accYaml;
        // A VPC taken up without an entry has no options of its own; the steps that need them say so.
        if (region.vpcsInRegionObj.contains(vpc.id()))
            Common::readVpcOption(region.vpcsInRegionObj, vpc.id(), vpcYaml);
        useResourceLog(region, vpc);
        vpcInWork_ = vpc.id();
        if (base::isTrue(managedTgw) && !releaseOnController(region, ec2_client, vpc, vpcYaml)) {
            logger().info("- Skip the deletions of " + vpc.id() + ": its release on the controller is not done");
            vpcInWork_.clear();
            continue;
        }
        taken.push_back(vpc);
        deleteVpcResources(region, ec2_client, vpc, vpcYaml);
        cleaned_.push_back({region.name, vpc.id(), recordedGatewayName(region, vpc, vpcYaml)});
        vpcInWork_.clear();
    }
    removeVpnGateways(region, ec2_client, taken);
}

// Listed (any VPC when the list is empty) and switched: its VPC file says switch_traffic =
// true. Until then its subnets still use what the clean-up deletes. A listed VPC that is not
// switched is an error line; with an empty list one that has a VPC file is named at INFO. A VPC
// whose revert is not finished is left to that revert, with an alert line, whatever its file
// says: its subnets may still be on the route tables the clean-up deletes.
bool Cleanup::takenUp(const Region& region, const Vpc& vpc) const {
    const bool listed = region.vpcsInRegionObj.contains(vpc.id());
    if (!region.vpcsInRegionObj.empty() && !listed) return false;
    if (Terraform::revertOwed(revertRecord_, Terraform::vpcRecordKey(base::textForm(region.accountId), region.name,
                                                                     vpc.id()))) {
        logger().warning("  **Alert** Skip " + vpc.id() +
                         ": revert.json records a revert of it that is not finished: run kelvo.switch_traffic "
                         "--revert first");
        return false;
    }
    const std::string file = Terraform::vpcFileName(region.name, vpc.id());
    const std::string path = region.target_location + "/" + file;
    std::string why;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        if (!listed) return false;
        why = "no " + file + " in " + region.target_location;
    } else if (Common::isAfterSwitchTraffic(path)) {
        return true;
    } else {
        why = "switch_traffic is not true in " + file;
    }
    if (listed)
        logger().error("  **Error** Skip " + vpc.id() + ": " + why);
    else
        logger().info("- Skip " + vpc.id() + ": " + why);
    return false;
}

std::optional<Dict> Cleanup::vpcEntry(const Region& region, const Vpc& vpc, const std::string& step) const {
    if (region.vpcsInRegionObj.contains(vpc.id())) return region.vpcsInRegionObj.at(vpc.id());
    logger().error("  **Error** " + vpc.id() + " has no entry in the vpcs list of " + region.name + ": " +
                   step + " skipped");
    return std::nullopt;
}

std::string Cleanup::spokeGatewayName(const Region& region, const Dict& entry, const Dict& vpcYaml) const {
    if (base::equalsTrue(base::get(vpcYaml, "configure_gw_name")))
        return base::textForm(base::at(entry, "spoke_gw_name"));
    return SwitchTraffic::deduceGwNameWithSubnetCidr(region.name, base::at(entry, "nrvs_cidr"));
}

// The gateway a switch of the VPC recorded advertised CIDRs for, named as the switch names it;
// none when the VPC has no entry to name it by (that gateway's entry then stays).
std::optional<std::string> Cleanup::recordedGatewayName(const Region& region, const Vpc& vpc,
                                                        const Dict& vpcYaml) const {
    if (!region.vpcsInRegionObj.contains(vpc.id())) return std::nullopt;
    try {
        return spokeGatewayName(region, region.vpcsInRegionObj.at(vpc.id()), vpcYaml);
    } catch (const std::exception&) {
        return std::nullopt;  // an entry that cannot name it: the switch could not have either
    }
}

// Detaches the VPC from the transit gateway the controller manages and reverts its spoke
// gateway's advertised CIDRs; a release an earlier run left half done is finished. Dry run and
// report-only send nothing but the lookup. False, after an error line, while the release is not
// done: the VPC's deletions and the drop of its revert.json entries wait for it.
bool Cleanup::releaseOnController(const Region& region, Client& ec2_client, Vpc& vpc, const Dict& vpcYaml) {
    const auto entry = vpcEntry(region, vpc, "controller release");
    if (!entry) return true;
    const res::VpcCidrRecord vpcCidrRecord = SwitchTraffic::discoverVpcCidr(ec2_client, vpc, vpcYaml);
    const std::string gw_name = spokeGatewayName(region, *entry, vpcYaml);
    // Checked before the detach, so a bad entry leaves the VPC attached rather than half released.
    AdvertisedCidrs cidrs;
    try {
        cidrs = advertisedCidrs(*entry, vpcCidrRecord);
    } catch (const base::ValueError& e) {
        logger().error("  **Error** " + vpc.id() + ": " + e.what() + ": controller release skipped");
        return false;
    }
    const std::string api_endpoint_url = controller_.api_ep_url + "api";
    const bool holdBack = this->holdBack();
    const std::string pending = pendingPath("release", vpc.id());
    const auto nrvTgwName = arm::Norvalis::list_tgw_name(api_endpoint_url, controller_.CID, vpc.id());
    if (!nrvTgwName) {
        logger().error("  **Error** the controller's transit-gateway attachments cannot be read: " + vpc.id() +
                       " is not released");
        return false;
    }
    if (nrvTgwName->empty()) {
        logger().warning("- No managed tgw attachment found for " + vpc.id() + " in the controller");
        if (std::filesystem::exists(pending)) finishPendingRelease(pending, holdBack);
        return true;
    }
    logger().info("- Detach tgw attachment found for " + vpc.id() + " from the controller");
    if (CleanUp::ReportOnly && !dryRun())
        logger().info("  report only: nothing is changed on the controller");
    if (!holdBack && !detachFromManagedTgw(vpc.id(), *nrvTgwName, pending, toDict(gw_name, cidrs))) return false;
    revertAdvertisedCidrs(gw_name, cidrs, !holdBack);
    if (!holdBack) std::filesystem::remove(pending);
    return true;
}

// Recorded before the detach: once detached, the VPC is no longer listed on the controller, and
// only this record tells a later run what its spoke gateway still needs. A refusal (the client's
// alert) is an error line and keeps the record for the next run; after a detach an earlier run
// sent, which may have gone through, a refusal saying the VPC is not attached counts as done.
bool Cleanup::detachFromManagedTgw(const std::string& vpcId, const std::string& tgwName, const std::string& pending,
                                   const Dict& release) {
    const bool sentBefore = std::filesystem::exists(pending);
    storePending(pending, release);
    const Dict response =
        arm::Norvalis::detach_vpc_to_aws_tgw(controller_.api_ep_url + "api", controller_.CID, vpcId, tgwName);
    if (base::isTrue(base::get(response, "return"))) return true;
    const std::string reason = base::textForm(base::get(response, "reason", ""));
    if (sentBefore && arm::Norvalis::refusalSaysUndone(reason, arm::Norvalis::Undo::Detach, tgwName)) {
        logger().info("  " + vpcId + " is detached already");
        return true;
    }
    logger().error(fmt::format("  **Error** {} is not detached from {}: {}/release-{}.json keeps its release owed; "
                               "run kelvo.cleanup again once the controller accepts it",
                               vpcId, tgwName, res::Globals::getRelativeTmpPath(), vpcId));
    return false;
}

void Cleanup::finishPendingRelease(const std::string& pending, bool holdBack) {
    const Dict record = *kelvo::_cleanup::pending(pending);
    logger().info("  An earlier run detached it but did not revert its spoke gateway's advertised cidrs");
    revertAdvertisedCidrs(base::at(record, "gw_name").get<std::string>(), advertisedCidrsOf(record),
                          !holdBack);
    if (!holdBack) std::filesystem::remove(pending);
}

void Cleanup::revertAdvertisedCidrs(const std::string& gw_name, const AdvertisedCidrs& cidrs,
                                    bool send) const {
    logger().info("- Revert " + gw_name + " advertized cidrs to " + cidrs.shown);
    if (cidrs.all) logger().info("  Set advertized cidrs to None to advertise all VPC cidrs");
    if (send)
        arm::Norvalis::edit_gw_adv_cidr(controller_.api_ep_url + "api", controller_.CID, gw_name, cidrs.sent);
}

void Cleanup::deleteVpcResources(Region& region, Client& ec2_client, Vpc& vpc, const Dict& vpcYaml) {
    const std::vector<std::string> handedOver = deleteOriginRouteTables(ec2_client, vpc);
    if (hasKeyword(region.cleanupResources, "INTERNAL_LB")) deleteLoadBalancers(region, vpc);
    logFailure([&] { CleanUp::deleteNatGw(ec2_client, vpc, region.cleanupResources); });

    deleteAttachment(region, ec2_client, vpc, handedOver);
    removeVpcCidrs(region, ec2_client, vpc, vpcYaml);
    logFailure([&] { CleanUp::detachVpnGateway(ec2_client, vpc, region.cleanupResources); });

    if (hasKeyword(region.cleanupResources, "PEERING") &&
        base::equalsTrue(base::get(vpcYaml, "configure_gw_name")))
        deletePeerings(region, ec2_client, vpc, vpcYaml);
}

void Cleanup::deleteLoadBalancers(const Region& region, Vpc& vpc) {
    Client elbv2_client = Common::get_elbv2_client(region.name, region.creds);
    const std::string pendingGroups = pendingPath("target-groups", vpc.id());
    Dict recorded = pending(pendingGroups).value_or(Dict::object());
    logFailure([&] {
        CleanUp::deleteInternalLb(elbv2_client, vpc, recorded, [&](const std::string& arn, const Dict& groups) {
            // Before the listeners go: AWS then no longer names the load balancer's groups.
            recorded[arn] = groups;
            storePending(pendingGroups, recorded);
        });
        // Returned: every internal load balancer went with its groups.
        if (!holdBack()) std::filesystem::remove(pendingGroups);
    });
}

// The tables handed over for deletion, so the later pass over unused tables leaves them out.
std::vector<std::string> Cleanup::deleteOriginRouteTables(Client& ec2_client, Vpc& vpc) {
    Dict rtb_target_rtb_map = Dict::object();
    CleanUp::lookupOrgRoutingTable(vpc, rtb_target_rtb_map);
    logger().info("- Delete original route tables");
    std::vector<std::string> handedOver;
    for (const auto& [origin, _] : rtb_target_rtb_map.items()) {
        CleanUp::deleteRoutingTable(ec2_client, origin);
        handedOver.push_back(origin);
    }
    return handedOver;
}

// The attachment, then its subnets; the unused route tables after them, since a table of the
// attachment's subnets alone is unused once they went.
void Cleanup::deleteAttachment(const Region& region, Client& ec2_client, Vpc& vpc,
                               const std::vector<std::string>& handedOver) {
    const std::string pendingSubnets = pendingPath("attachment-subnets", vpc.id());
    const std::vector<std::string> attachmentSubnets =
        collectAttachmentSubnets(region, ec2_client, vpc, pendingSubnets);
    const bool deleteSubnets = base::equalsTrue(
        base::get(base::get(accounts_data_, "config", Dict::object()), "filter_tgw_attachment_subnet"));
    // Recorded before the attachment goes: afterwards AWS no longer names its subnets, and only
    // this record tells a later run which to delete.
    const bool recorded = deleteSubnets && !attachmentSubnets.empty() && !holdBack();
    if (recorded) storePending(pendingSubnets, {{"subnets", attachmentSubnets}});
    if (!CleanUp::deleteVpcAttachement(ec2_client, vpc, region.tgwInRegion, region.cleanupResources)) {
        // The subnets, their record and their route tables stay with the attachment, for the re-run.
        deleteUnassociatedRouteTables(ec2_client, vpc, handedOver, {});
        return;
    }
    if (deleteSubnets) logFailure([&] { CleanUp::deleteSubnet(ec2_client, attachmentSubnets); });
    if (recorded) {
        const std::vector<std::string> remaining = remainingSubnets(ec2_client, attachmentSubnets);
        if (remaining.empty())
            std::filesystem::remove(pendingSubnets);
        else
            storePending(pendingSubnets, {{"subnets", remaining}});
    }
    deleteUnassociatedRouteTables(ec2_client, vpc, handedOver, attachmentSubnets);
}

// Looked up before the attachment goes: afterwards AWS no longer names its subnets; with them
// those an earlier run recorded and did not delete. Without a transit gateway of the region no
// attachment is deleted, so none of its subnets may go either.
std::vector<std::string> Cleanup::collectAttachmentSubnets(const Region& region, Client& ec2_client, Vpc& vpc,
                                                           const std::string& pendingSubnets) {
    const Dict filter =
        base::get(base::get(accounts_data_, "config", Dict::object()), "filter_tgw_attachment_subnet");
    if (!base::isTrue(filter)) return {};
    std::vector<std::string> subnets;
    if (const auto record = pending(pendingSubnets))
        for (const Dict& id : base::at(*record, "subnets")) subnets.push_back(id.get<std::string>());
    if (!region.tgwInRegion) return subnets;
    for (const std::string& id : Aws::getTgwAttachementSubnets(ec2_client, vpc, region.tgwInRegion))
        if (std::find(subnets.begin(), subnets.end(), id) == subnets.end()) subnets.push_back(id);
    return subnets;
}

// The listed blocks, then the spoke gateway's refresh, also the one a stopped run still owes.
// The record of an owed refresh goes only once the controller accepted it.
void Cleanup::removeVpcCidrs(const Region& region, Client& ec2_client, Vpc& vpc, const Dict& vpcYaml) {
    const std::string pendingRefresh = pendingPath("spoke-refresh", vpc.id());
    const bool owed = std::filesystem::exists(pendingRefresh);
    if (cleanup_vpc_cidrs_.is_null() && !owed) return;
    const auto entry = vpcEntry(region, vpc, "VPC CIDR removal");
    if (!entry) return;
    const std::string gw_name = spokeGatewayName(region, *entry, vpcYaml);
    const bool stillOwed = CleanUp::deleteVpcCidr(
        ec2_client, vpc, cleanup_vpc_cidrs_, controller_.api_ep_url + "api", controller_.CID, gw_name, owed, [&] {
            // Once the block is gone no block calls for the refresh.
            storePending(pendingRefresh, {{"gw_name", gw_name}});
        });
    if (holdBack()) return;
    if (!stillOwed) {
        std::filesystem::remove(pendingRefresh);
        return;
    }
    logger().error(fmt::format("  **Error** {} CIDRs are not refreshed: {}/spoke-refresh-{}.json keeps the refresh "
                               "owed; run kelvo.cleanup again once the controller accepts it (removing the file "
                               "gives it up)",
                               gw_name, res::Globals::getRelativeTmpPath(), vpc.id()));
}

void Cleanup::deleteUnassociatedRouteTables(Client& ec2_client, Vpc& vpc,
                                            const std::vector<std::string>& handedOver,
                                            const std::vector<std::string>& attachmentSubnets) {
    RoutingTables routingTables(vpc.id());
    logger().info("- Delete all non associated route tables");
    for (Ec2Object& rtb : vpc.routeTables()) {
        if (std::find(handedOver.begin(), handedOver.end(), rtb.id()) != handedOver.end()) continue;
        const auto associations =
            DiscoveryKit::discoverSubnetAssociations(vpc, routingTables, rtb, attachmentSubnets);
        if (associations.isMainRTB || associations.subnetAssociationCount != 0) continue;
        if (isPlatformTable(base::get(rtb.data(), "Tags", Dict::array()))) {
            logger().info("  " + rtb.id() + " - Norvalis-Created-Resource (skipped)");
            continue;
        }
        CleanUp::deleteRoutingTable(ec2_client, rtb.id());
    }
}

void Cleanup::deletePeerings(const Region& region, Client& ec2_client, Vpc& vpc, const Dict& vpcYaml) {
    const auto entry = vpcEntry(region, vpc, "peering deletion");
    if (!entry) return;
    std::vector<std::string> transit_gateways = {base::textForm(base::at(*entry, "transit_gw_name"))};
    if (const auto egress = optionalText(base::get(*entry, "transit_gw_egress_name")))
        transit_gateways.push_back(*egress);
    PeeringKit::deletePeering(ec2_client, controller_.api_ep_url, controller_.CID, transit_gateways, vpc,
                              vpcYaml);
}

void Cleanup::removeVpnGateways(Region& region, Client& ec2_client, std::vector<Vpc>& vpcs) {
    Client dc_client = Common::get_dc_client_handler(region.name, region.creds);
    Common::logVgwRemovalHeader();
    for (Vpc& vpc : vpcs) {
        // Each VPC's lines go into its own resource log, not into the region's last one.
        useResourceLog(region, vpc);
        try {
            CleanUp::waitUntilVgwDetached(ec2_client, vpc, region.cleanupResources);
        } catch (const std::exception&) {
            logger().info(
                "  Detaching VGW takes 10-15 minutes. Please try to rerun kelvo.cleanup after 30 min to "
                "make sure VGW is deleted.");
            continue;
        }
        try {
            CleanUp::deleteVpnConnection(ec2_client, vpc, region.cleanupResources);
            CleanUp::DEL_VIF = CleanUp::NOT_YET;
            CleanUp::deleteVif(ec2_client, dc_client, vpc, region.cleanupResources);
            CleanUp::deleteVpnGateway(ec2_client, vpc, region.cleanupResources);
        } catch (const cloud::aws::ClientError& error) {
            if (error.code() == "IncorrectState")
                logger().info(
                    "  Deleting VGW takes 10-15 minutes. Please try to rerun kelvo.cleanup after 30 min "
                    "to make sure VGW is deleted.");
        } catch (const std::exception&) {
            // The gateway stays for a later run; the operations logged why.
        }
    }
}

}  // namespace

base::cmdline::Parser makeParser() {
    base::cmdline::Parser parser("kelvo.cleanup",
                                 "Delete origin route tables, VPC attachments and TGWs after migration");
    parser.addOption("ctrl_user", {"--ctrl_user"}, "Norvalis Controller username");
    parser.addOption("s3_yaml_download", {"--s3_yaml_download"},
                     "a list of comma separated strings in the form: "
                     "<s3_account>,<s3_role>,<s3_bucket>,<spoke_account>");
    parser.addOption("yaml_file", {"--yaml_file"}, "specify input <yaml_file>");
    parser.addFlag("dry_run", {"--dry_run"}, "Dry run cleanup logic and show what will be done");
    return parser;
}

int main(const std::vector<std::string>& argv) {
    const std::vector<std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    Cleanup command(makeParser().parse(words));
    return command.run("kelvo.cleanup " + fmt::to_string(fmt::join(words, " ")));
}

void resetForTest() { resetAllForTest(); }

}  // namespace kelvo::_cleanup
