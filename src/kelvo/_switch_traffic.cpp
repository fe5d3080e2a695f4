// The command kelvo.switch_traffic: per account in file order it reads the account's revert
// record once, then per region and VPC of the YAML fills the director's inputs and runs one
// director on the VPC's own memento file.
#include "kelvo/_switch_traffic.hpp"

#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "cloud/aws/client.hpp"
#include "cloud/aws/resources.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/aws.hpp"
#include "ferrox/core/ConfigAdaptorVpcMigration.hpp"
#include "kelvo/commands/CommandDirector.hpp"
#include "kelvo/commands/NatGwMigrateCmd.hpp"
#include "kelvo/commands/TrafficSwitchCmd.hpp"
#include "kelvo/commandstart.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/core/AppExitCode.hpp"
#include "kelvo/core/ErrorFlagHandler.hpp"
#include "kelvo/natgw_migration/natgw_replace.hpp"
#include "kelvo/res/Globals.hpp"
#include "kelvo/terraform.hpp"
#include "kelvo/testreset.hpp"

namespace kelvo::_switch_traffic {

std::string mementoFileName(const std::string& vpcId) { return "memento-" + vpcId + ".json"; }

namespace {

using base::Dict;
using cloud::aws::resources::Ec2Resource;
using cloud::aws::resources::Vpc;
using commands::CommandDirector;

base::log::Logger& logger() { return base::log::getLogger("kelvo"); }

// Whether the VPC file says switch_traffic = true, by the rule the clean-up reads it with; a VPC
// without a file is not switched.
bool switchedOn(const std::string& fname) {
    std::error_code ec;
    return std::filesystem::exists(fname, ec) && Common::isAfterSwitchTraffic(fname);
}

// The director's slots of the switch-traffic stage and of the NAT-gateway replacement.
constexpr int kSwitchSlot = 1;
constexpr int kNatGwSlot = 0;

void logStoppedPartWay(const std::string& vpcId) {
    logger().warning(fmt::format("  **Alert** {}: an earlier run stopped part-way, reverting what it recorded", vpcId));
}

bool revertOwed(const VpcOnRecord& vpc) {
    return Terraform::revertOwed(vpc.revertInfo, Terraform::vpcRecordKey(vpc.accountId, vpc.region, vpc.vpcId));
}

std::string vpcFilePath(const VpcOnRecord& vpc) {
    return vpc.target_location + "/" + Terraform::vpcFileName(vpc.region, vpc.vpcId);
}

bool switchedOn(const VpcOnRecord& vpc) { return switchedOn(vpcFilePath(vpc)); }

void logRevertOwed(const std::string& vpcId) {
    logger().warning(
        fmt::format("  **Alert** {}: an earlier revert did not finish, reverting what it still owes", vpcId));
}

// The state the switch-traffic stage saved in its slot (empty when it saved none).
Dict switchStageState(CommandDirector& director) {
    const Dict& slot = director.getMementoHistory()[kSwitchSlot];
    return base::get(base::get(slot, "attributes", Dict::object()), "state", Dict::object());
}

std::string recordKey(const VpcOnRecord& vpc) { return Terraform::vpcRecordKey(vpc.accountId, vpc.region, vpc.vpcId); }

// An earlier revert undid the switch stage whole: only its later stages are owed.
bool switchStageUndone(const VpcOnRecord& vpc) {
    return base::get(Terraform::revertOwedNotes(vpc.revertInfo, recordKey(vpc)),
                     commands::TrafficSwitchCmd::UNDONE_NOTE) == "done";
}

// On disk before the revert's first change, so a stop anywhere in any stage leaves the VPC
// owed to the next revert.
void markOwed(const VpcOnRecord& vpc) {
    if (revertOwed(vpc)) return;
    Terraform::markRevertOwed(vpc.revertInfo, recordKey(vpc));
    Terraform::storeRevertInfo(vpc.revertInfo);
}

// The mark comes off once the revert emptied every slot of the VPC and neither stage logged an
// error line, and a release mark with it: nothing is owed any more. A by-stage stop before the
// last stage leaves both for the next revert, without a line of its own.
void settleRevert(CommandDirector& director, const VpcOnRecord& vpc, bool failed) {
    if (!revertOwed(vpc)) return;
    if (failed) {
        logger().error(fmt::format("  **Error** the revert of {} is not finished: revert.json keeps it owed, run "
                                   "kelvo.switch_traffic --revert again",
                                   vpc.vpcId));
        return;
    }
    if (director.anySlotFilled()) return;
    Terraform::clearRevertOwed(vpc.revertInfo, recordKey(vpc));
    Terraform::clearRevertReleased(vpc.revertInfo, recordKey(vpc));
    Terraform::storeRevertInfo(vpc.revertInfo);
}

bool released(const VpcOnRecord& vpc) { return Terraform::revertReleased(vpc.revertInfo, recordKey(vpc)); }

// A filled switch slot is the only other sign that the VPC's entries are still owed, and the
// forward run empties it before its first stage: the record notes the release first, so that a
// run stopped anywhere before its switch stage leaves the next run that sign.
void markReleased(const VpcOnRecord& vpc) {
    if (released(vpc)) return;
    Terraform::markRevertReleased(vpc.revertInfo, recordKey(vpc));
    Terraform::storeRevertInfo(vpc.revertInfo);
}

class SwitchTrafficCommand {
public:
    explicit SwitchTrafficCommand(Dict args) : args_(std::make_shared<Dict>(std::move(args))) {}

    int run(const std::string& commandLine);

private:
    struct Account {
        std::shared_ptr<Dict> entry;
        std::size_t aindex = 0;
        std::string id;
        std::string target_location;
        Dict creds;
        Dict accYaml;
        std::shared_ptr<Dict> revertInfo;
    };
    struct Region {
        std::shared_ptr<Dict> regionObj;
        std::size_t rindex = 0;
        std::string name;
        std::shared_ptr<cloud::aws::Client> ec2_client;
        std::string regionAlias;
        Dict tgwInRegion;
        Dict managedTgw;
        std::shared_ptr<Dict> spoke_gw_adv_cidr;  // null in a revert the controller gave no list
        std::shared_ptr<Dict> vpcsInRegionObj;
    };

    bool flag(const char* name) const { return base::truthy(base::get(*args_, name)); }
    void buildGlobalOptions();
    void setUpAccount(Account& account);
    // False once a VPC's stages stopped on a failure: the run ends there.
    bool switchRegions(Account& account);
    bool switchRegion(Account& account, Region& region);
    // The controller's advertised CIDRs of the spoke gateways into the region; false after an
    // error line when the region's VPCs are not to be switched.
    bool readAdvertisedCidrs(Region& region);
    // With --s3backup, the account folder into the bucket.
    void backUp(const Account& account);
    void backUpAfterStop(const Account& account);
    bool switchVpc(Account& account, Region& region, std::size_t vindex, const std::string& vpcId);
    void fillExtState(Account& account, Region& region, std::size_t vindex, std::shared_ptr<Vpc> vpc);
    // What the VPC's NAT-gateway undo stack holds.
    void readNatGwUndo(const Account& account, const Region& region, std::size_t vindex, VpcOnRecord& vpc) const;

    std::shared_ptr<Dict> args_;
    std::string input_file_;
    std::shared_ptr<Dict> accounts_data_;
    std::string target_folder_;
    Dict YAML_ = Dict::object();
    ControllerSession controller_;
};

int SwitchTrafficCommand::run(const std::string& commandLine) {
    input_file_ = CommandStart::requireYamlFile(base::get(*args_, "yaml_file_path"));
    accounts_data_ = std::make_shared<Dict>(CommandStart::loadYamlAndSetUpLogs(input_file_, commandLine));
    if (flag("dry_run")) {
        Aws::setDryRun();
        Terraform::setDryRun();
        res::Globals::setDryRun(true);
    }
    buildGlobalOptions();
    controller_ = CommandStart::loginToController(*accounts_data_, *args_);
    std::size_t aindex = 0;
    for (const Dict& entry : base::at(*accounts_data_, "account_info")) {
        Account account;
        account.entry = std::make_shared<Dict>(entry);
        account.aindex = aindex++;
        setUpAccount(account);
        // Also after a stop, whatever stopped it: the bucket then holds what the VPCs before it
        // recorded, and the mark of a revert that did not finish.
        bool goOn = true;
        try {
            goOn = switchRegions(account);
        } catch (...) {  // base::Exit too, which is no std::exception
            backUpAfterStop(account);
            throw;
        }
        backUp(account);
        if (!goOn) return 1;
    }
    return core::AppExitCode().getStatus();
}

void SwitchTrafficCommand::buildGlobalOptions() {
    target_folder_ = base::textForm(base::at(base::at(*accounts_data_, "terraform"), "terraform_output"));
    YAML_["filter_tgw_attachment_subnet"] = Common::getFilterAttachmentSubnetFlag(*accounts_data_);
    CommandStart::readCidrLimits(*accounts_data_, YAML_);
    Common::readGlobalConfigOption(*accounts_data_, YAML_);
}

void SwitchTrafficCommand::setUpAccount(Account& account) {
    const Dict& entry = *account.entry;
    Common::logAccountHeader(entry);
    account.creds = CommandStart::accountCredentials(YAML_, entry);
    account.id = base::textForm(base::at(entry, "account_id"));
    // The account id names a folder: it must stay one plain name inside the output folder.
    res::Globals::checkPlainName("account id", account.id);
    account.target_location = target_folder_ + "/" + account.id;
    Common::setupTargetFolder(*accounts_data_, input_file_, account.target_location);
    if (flag("s3download")) Aws::downloadAllFiles(*accounts_data_, account.target_location);
    // Before the writer takes the folder up: it makes one that is not there.
    CommandStart::requireAccountFolder(account.target_location);
    Terraform::setupAccountPath();
    account.accYaml = YAML_;
    Common::readAccountOption(entry, account.accYaml);
    // One record for all VPCs of the account, read once: every run of a VPC, either way, changes
    // it and writes it through, so it stays what revert.json holds and no VPC's store drops
    // another's entries; what another process writes meanwhile is taken up at each VPC's start
    // and at each store.
    account.revertInfo = std::make_shared<Dict>(Terraform::readRevertInfo());
}

bool SwitchTrafficCommand::switchRegions(Account& account) {
    std::size_t rindex = 0;
    for (const Dict& regionObj : base::at(*account.entry, "regions")) {
        Region region;
        region.regionObj = std::make_shared<Dict>(regionObj);
        region.rindex = rindex++;
        if (!switchRegion(account, region)) return false;
    }
    return true;
}

void SwitchTrafficCommand::backUp(const Account& account) {
    if (flag("s3backup")) Aws::uploadAllFiles("switch-traffic", *accounts_data_, account.target_location);
}

// The stop's own reason stays the one the run ends with.
void SwitchTrafficCommand::backUpAfterStop(const Account& account) {
    try {
        backUp(account);
    } catch (const std::exception& e) {
        logger().error(fmt::format("**Error** {} was not uploaded to S3: {}", account.target_location, e.what()));
    }
}

bool SwitchTrafficCommand::switchRegion(Account& account, Region& region) {
    const Dict& regionObj = *region.regionObj;
    Common::logRegionHeader(regionObj);
    region.name = base::textForm(base::at(regionObj, "region"));
    Ec2Resource ec2_resource = Common::get_ec2_resource_handler(region.name, account.creds);
    region.ec2_client = std::make_shared<cloud::aws::Client>(ec2_resource.client());
    region.tgwInRegion = Common::getTgwInGivenRegion(regionObj, *accounts_data_, base::at(*account.entry, "account_id"));
    region.managedTgw = Common::getManagedTgwFlag(*account.entry);
    region.regionAlias = Terraform::regionAlias(region.name);
    if (!readAdvertisedCidrs(region)) return true;
    region.vpcsInRegionObj = std::make_shared<Dict>(Common::getVpcsInRegion(regionObj));
    std::size_t vindex = 0;
    for (const Dict& vpcEntry : base::at(regionObj, "vpcs")) {
        if (!switchVpc(account, region, vindex++, base::textForm(base::at(vpcEntry, "vpc_id")))) return false;
    }
    return true;
}

// Read once for the region's VPCs. A forward run records a gateway's advertised CIDRs before it
// changes them: without the controller's list it switches none of the region's VPCs. A revert
// sets the recorded CIDRs back, which it can do without the list: it then sends each of them.
bool SwitchTrafficCommand::readAdvertisedCidrs(Region& region) {
    try {
        region.spoke_gw_adv_cidr = std::make_shared<Dict>(
            arm::Norvalis::get_spoke_gw_adv_cidr(controller_.api_ep_url + "api", controller_.CID));
        return true;
    } catch (const arm::SpokesUnlisted& e) {
        if (!flag("revert")) {
            logger().error(fmt::format("**Error** no VPC of {} is switched: {}", region.name, e.what()));
            return false;
        }
        logger().warning(
            fmt::format("  **Alert** {}; the recorded advertised cidrs are sent back unchecked", e.what()));
        region.spoke_gw_adv_cidr = std::make_shared<Dict>(nullptr);
        return true;
    }
}

bool SwitchTrafficCommand::switchVpc(Account& account, Region& region, std::size_t vindex, const std::string& vpcId) {
    // The VPC id names the memento file: one plain name inside the temporary folder.
    res::Globals::checkPlainName("VPC id", vpcId);
    auto vpc = std::make_shared<Vpc>(Ec2Resource(*region.ec2_client).vpc(vpcId));
    try {
        vpc->load();
    } catch (const cloud::aws::ClientError& e) {
        logger().error(fmt::format("**Error** {} not found in {}: {}, passed over", vpcId, region.name, e.code()));
        return true;
    }
    Common::logVpcHeader(vpc->data());
    fillExtState(account, region, vindex, vpc);
    try {
        // What another process (an operator's release, say) wrote meanwhile counts for this VPC.
        Terraform::refreshRevertInfo(*account.revertInfo);
        CommandDirector director(mementoFileName(vpcId));
        VpcOnRecord onRecord{*account.revertInfo, account.target_location, account.id, region.name, vpcId};
        if (flag("revert")) readNatGwUndo(account, region, vindex, onRecord);
        runVpc(director, onRecord, *args_);
    } catch (const base::Exit&) {
        throw;
    } catch (const commands::SwitchRefused&) {
        return true;  // its error line is logged; the next VPC follows
    } catch (const std::exception& e) {
        CommandStart::logStop(
            fmt::format("**Error** switch traffic of {} stopped: {}", vpcId, CommandStart::stopReason(e)), e);
        return false;
    }
    return true;
}

void SwitchTrafficCommand::fillExtState(Account& account, Region& region, std::size_t vindex,
                                        std::shared_ptr<Vpc> vpc) {
    Dict vpcYaml = account.accYaml;
    Common::readVpcOption(*region.vpcsInRegionObj, vpc->id(), vpcYaml);
    vpcYaml["tgwDeleteRouteDelay"] = Common::getTgwDeleteRouteDelay(*accounts_data_);

    commands::ExtState& ext = CommandDirector::sharedEXT_STATE();
    ext.clear();
    ext.put("vpc", std::move(vpc));
    ext.put("accounts_data", accounts_data_);
    ext.put("CID", controller_.CID);
    ext.put("args", args_);
    ext.put("target_location", account.target_location);
    ext.put("regionObj", region.regionObj);
    ext.put("revertInfo", account.revertInfo);
    ext.put("vpcsInRegionObj", region.vpcsInRegionObj);
    ext.put("ec2_client", region.ec2_client);
    ext.put("regionAlias", region.regionAlias);
    ext.put("api_ep_url", controller_.api_ep_url);
    ext.put("spoke_gw_adv_cidr", region.spoke_gw_adv_cidr);
    ext.put("account", account.entry);
    ext.put("tgwInRegion", region.tgwInRegion);
    ext.put("managedTgw", region.managedTgw);
    ext.put("YAML", std::make_shared<Dict>(account.accYaml));
    ext.put("vpcYaml", std::move(vpcYaml));
    ext.put("aindex", account.aindex);
    ext.put("rindex", region.rindex);
    ext.put("vindex", vindex);
    // Each VPC's stages start from nothing handed on by the VPC before.
    CommandDirector::sharedINT_STATE() = Dict::object();
}

void SwitchTrafficCommand::readNatGwUndo(const Account& account, const Region& region, std::size_t vindex,
                                         VpcOnRecord& vpc) const {
    // By what the stack holds, not by this run's natgw_replace_eip: a revert may run with other
    // options than the forward run that replaced the NAT gateway.
    const Dict config =
        ferrox::core::ConfigAdaptorMultipleVpcMigration(*accounts_data_, account.aindex, region.rindex, vindex)
            .getConfig();
    vpc.replacementRecorded = natgw_migration::NatGwMigration::isReplacementRecorded(config);
    vpc.natgwUndoRecorded = natgw_migration::NatGwMigration::isUndoRecorded(config);
}

}  // namespace

bool takeUpStoppedStages(CommandDirector& director, const VpcOnRecord& vpc) {
    const std::string vpcFile = Terraform::vpcFileName(vpc.region, vpc.vpcId);
    const bool owed = revertOwed(vpc);
    if (!owed && !Terraform::recordsFileSize(vpcFile, vpc.revertInfo)) {
        const bool flipped = switchedOn(vpc);
        if (director.isSlotFilled(kSwitchSlot) || vpc.replacementRecorded) {
            logger().error(fmt::format("  **Error** nothing recorded for {} in revert.json, left as it is", vpc.vpcId));
        } else if (flipped) {
            logger().warning(fmt::format(
                "  **Alert** {}: {} says switch_traffic = true but nothing was changed or recorded, set back to false",
                vpc.vpcId, vpcFile));
            Terraform::updateSwitchTraffic({{"vpc_id", vpc.vpcId}, {"region", vpc.region}, {"switch_traffic", false}});
        } else {
            logger().info(fmt::format("- {} was not switched, nothing to revert", vpc.vpcId));
        }
        return false;
    }
    if (owed) logRevertOwed(vpc.vpcId);
    // A VPC released from an unfinished revert whose next forward run stopped before its file
    // said true still owes what the record holds. Asked only when the slot is empty: it reads the
    // VPC file.
    const auto switchStageOwed = [&] { return owed ? !switchStageUndone(vpc) : switchedOn(vpc) || released(vpc); };
    if (!director.isSlotFilled(kSwitchSlot) && switchStageOwed()) {
        if (!owed) logStoppedPartWay(vpc.vpcId);
        director.fillSlot(commands::SwitchTrafficMemento(Dict::object()), kSwitchSlot);
    }
    // A NAT-gateway stage cut short, or whose undo an earlier revert left unfinished: it starts
    // from the state the switch stage left, which is what its memento would have held.
    if (!director.isSlotFilled(kNatGwSlot) && vpc.natgwUndoRecorded) {
        if (!owed) logStoppedPartWay(vpc.vpcId);
        director.fillSlot(commands::NatGwMigrationMemento(switchStageState(director)), kNatGwSlot);
    }
    if (director.anySlotFilled()) markOwed(vpc);
    return true;
}

bool admitsForward(CommandDirector& director, const VpcOnRecord& vpc) {
    if (revertOwed(vpc)) {
        logger().error(fmt::format("**Error** Cannot perform kelvo.switch_traffic for {} because revert.json records "
                                   "a revert of it that is not finished: run kelvo.switch_traffic --revert first.",
                                   vpc.vpcId));
        return false;
    }
    // The switch reads and flips the VPC's file: without it nothing may start.
    if (std::error_code ec; !std::filesystem::is_regular_file(vpcFilePath(vpc), ec)) {
        logger().error(fmt::format("**Error** Cannot perform kelvo.switch_traffic for {}: its VPC file {} is not "
                                   "there; run kelvo.discovery for it first",
                                   vpc.vpcId, vpcFilePath(vpc)));
        return false;
    }
    // Its file says false: reverted (or released by hand) whatever its slots still hold, so
    // there is nothing to go on from. Any other line keeps the slots: they hold what a revert
    // needs of a switch the file may still route by. A finished revert always empties the switch
    // stage's slot: one still filled was left by a revert released before it finished, whose
    // entries in the record the run keeps (markReleased).
    if (director.anySlotFilled() && Common::isBeforeSwitchTraffic(vpcFilePath(vpc))) {
        logger().info(fmt::format("- {} is not switched: every stage runs again", vpc.vpcId));
        if (director.isSlotFilled(kSwitchSlot)) markReleased(vpc);
        director.emptySlots();
    }
    return true;
}

void runVpc(CommandDirector& director, const VpcOnRecord& vpc, const Dict& args) {
    if (!base::truthy(base::get(args, "revert"))) {
        if (admitsForward(director, vpc)) director.handler(args);
        return;
    }
    const core::ErrorLines errors;
    if (!takeUpStoppedStages(director, vpc)) return;
    try {
        director.handler(args);
    } catch (const commands::NatGwUndoStopped&) {
        // its error line is logged; the NAT-gateway slot stays for the next revert
    }
    settleRevert(director, vpc, errors.count() != 0);
}

base::cmdline::Parser makeParser() {
    base::cmdline::Parser parser("kelvo.switch_traffic", "Switch traffic of the VPCs to their spoke gateways");
    parser.addOption("ctrl_user", {"--ctrl_user"}, "Norvalis Controller username");
    parser.addFlag("revert", {"--revert"}, "revert switch traffic of the VPCs");
    parser.addFlag("by_stage", {"--by_stage"},
                   "stop each VPC after the switch-traffic stage; the next run goes on from there");
    parser.addFlag("dry_run", {"--dry_run"}, "Dry run kelvo.switch_traffic logic and show what will be done");
    parser.addFlag("az_affinity", {"--az_affinity"},
                   "detach and re-attach each spoke gateway with the route tables of this run");
    parser.addFlag("rm_static_route", {"--rm_static_route"},
                   "remove the transit-gateway static routes towards each VPC");
    parser.addFlag("rm_propagated_route", {"--rm_propagated_route"},
                   "disable the route-table propagations of each VPC's transit-gateway attachment");
    parser.addFlag("s3backup", {"--s3backup"}, "At the end of kelvo.switch_traffic, upload the account folder into S3");
    parser.addFlag("s3download", {"--s3download"},
                   "At the beginning of kelvo.switch_traffic, download the archived account folder from S3");
    parser.addPositional("yaml_file_path", "yaml_file_path");
    return parser;
}

int main(const std::vector<std::string>& argv) {
    const std::vector<std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    SwitchTrafficCommand command(makeParser().parse(words));
    return command.run("kelvo.switch_traffic " + fmt::to_string(fmt::join(words, " ")));
}

void resetForTest() { resetAllForTest(); }

}  // namespace kelvo::_switch_traffic
