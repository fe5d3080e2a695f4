// The discovery command kelvo.discovery: reads the migration YAML, walks its accounts, regions
// and VPCs, logs the findings and writes each account's Terraform folder and discovery record.
#include "kelvo/_discovery.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "base/log/log.hpp"
#include "base/text.hpp"
#include "cloud/aws/client.hpp"
#include "cloud/aws/resources.hpp"
#include "ferrox/core/CommandHistory.hpp"
#include "ferrox/core/ConfigAdaptorVpcMigration.hpp"
#include "ferrox/core/Globals.hpp"
#include "kelvo/aws.hpp"
#include "kelvo/commandstart.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/core/AppExitCode.hpp"
#include "kelvo/core/YamlSettings.hpp"
#include "kelvo/discoverykit.hpp"
#include "kelvo/logsetup.hpp"
#include "kelvo/natgw_migration/natgw_survey.hpp"
#include "kelvo/res/Globals.hpp"
#include "kelvo/res/NorvalisProviderVersion.hpp"
#include "kelvo/routingtables.hpp"
#include "kelvo/subnets.hpp"
#include "kelvo/terraform.hpp"
#include "kelvo/testreset.hpp"

namespace kelvo::_discovery {
namespace {

using base::Dict;

base::log::Logger& logger() { return base::log::getLogger("kelvo"); }

// A null list gives an empty vector, so a setting left unset in the YAML behaves like an empty
// list in the calls that take vectors of text.
std::vector<std::string> texts(const Dict& list) {
    std::vector<std::string> out;
    if (list.is_null()) return out;
    for (const Dict& item : list) out.push_back(base::textForm(item));
    return out;
}

// The provider version switches: whether the configured provider is older than each release.
struct ProviderSwitch {
    // The name under which buildGlobalOptions stores the answer in YAML_, so that every account
    // and VPC copy of the options carries it.
    const char* key;
    const char* version;
    const char* note;
};
// One YAML_ entry comes out of each row. With a configured provider of 2.22.0, pre_v2_21_0 is
// false, while pre_v2_22_3, pre_v2_23_0 and pre_v3_0_0 are true. A new release needs a row here
// and no change in buildGlobalOptions.
const ProviderSwitch kProviderSwitches[] = {
    {"pre_v2_21_0", "2.21.0", "obsolete enable_braidlink attribute if norvalis_provider >= 2.21.0"},
    {"pre_v2_22_3", "2.22.3", "support max_fzm_performance attribute if norvalis_provider >= 2.22.3"},
    {"pre_v2_23_0", "2.23.0",
     "replace norvalis_segmentation_security_domain_association with "
     "norvalis_segmentation_network_domain_association if norvalis_provider >= 2.23.0"},
    {"pre_v3_0_0", "3.0.0", "manage_transit_gateway_attachment is deprecated if norvalis_provider >= 3.0.0"},
};

// One discovery run: the options and YAML of the whole run, then the account, region and
// VPC in work, each replaced when the next one starts.
class Discovery {
public:
    // input_file_ is read from the member args_, because the parameter args has already been moved
    // from. This works only while args_ is declared ahead of input_file_, since members are
    // initialised in declaration order.
    explicit Discovery(Dict args)
        : args_(std::move(args)), input_file_(args_["file_path"].get<std::string>()) {}

    int run(const std::string& iargs);

private:
    // Built afresh in each turn of the account loop, so credentials, options and the discovery
    // record of one account cannot reach the next.
    struct Account {
        std::size_t aindex = 0;
        // Borrowed from accounts_data_, not owned: the account_info list must not grow or be
        // replaced while an account is in work.
        const Dict* entry = nullptr;
        std::string target_location;
        // YAML_ with the account's own options read over it. Each VPC in turn starts from a copy
        // of this, which gives the order run, account, VPC, with the narrowest setting read last.
        Dict accYaml;
        Dict creds;
        // Holds one object per kind of record, each keyed by VPC id. It is filled while the VPCs
        // are walked and stored in one go by finishAccount.
        Dict discoveryInfo;
        std::optional<Dict> lastRecord;  // the record of the last finished run, once read
    };
    struct Region {
        std::size_t rindex = 0;
        // Borrowed from accounts_data_, under the same rule as Account::entry.
        const Dict* regionObj = nullptr;
        std::string name;
        // Null when no transit gateway is found for the region; expect_tgws then stays empty.
        Dict tgwInRegion;
        std::vector<std::string> expect_tgws;
        // Optional because it can be made only once the region's name and the account's
        // credentials are known. discoverRegion fills it before any VPC is looked at, and the
        // other methods use it without testing it.
        std::optional<cloud::aws::resources::Ec2Resource> ec2_resource;
        std::string regionAlias;
        Dict regionInfo;
        // The region's VPC settings keyed by VPC id, so a VPC listed twice is walked once.
        Dict vpcsInRegionObj;
    };

    bool discoveryOnly() const { return args_["discovery_only"].get<bool>(); }

    // The accounts of the file, one after the other; the exit status.
    int discoverAccounts();
    void buildGlobalOptions();
    Dict terraformVariables(const Account& account) const;
    void setUpAccount(Account& account);
    void discoverRegion(Account& account, Region& region);
    void discoverVpc(Account& account, Region& region, const std::string& vpc_id);
    // The VPC's road; false when nothing was written for it.
    bool processVpc(Account& account, Region& region, const std::string& vpc_id);
    void keepLastFiles(Account& account, const std::string& vpc_id);
    // Loads the VPC and decides whether it is processed: its Name tag, or none when AWS refuses
    // it or (in a normal run) an earlier migration holds it.
    std::optional<std::string> admitVpc(Account& account, Region& region, cloud::aws::resources::Vpc& vpc);
    void writeVpcFiles(Account& account, const Region& region, const Dict& vpcYaml,
                       const RoutingTables& routingTables, const Subnets& subnetsObj, const res::Igw* igw);
    void settleZones(Region& region, const std::string& vpc_id, const RoutingTables& routingTables,
                     const std::vector<std::string>& attachmentSubnets, Dict& vpcYaml);
    // False, after the error lines, when the VPC lacks a setting its files would need.
    bool planSpokes(Account& account, Region& region, const std::string& vpc_id, Dict& vpcYaml);
    void recordVpc(Account& account, const std::string& vpc_id, const RoutingTables& routingTables,
                   const Subnets& subnetsObj);
    void finishAccount(Account& account);
    // The last line of a run that stopped inside an account: its files are not all of this run.
    void logUnfinishedAccount() const;

    Dict args_;
    std::string input_file_;
    Dict accounts_data_;
    core::YamlSettings yctx_;
    std::string target_folder_;
    std::optional<std::string> unfinishedAccount_;  // the account in work, until it is finished
    std::string vpcInWork_;                          // empty between VPCs
    // The options shared by the whole run. buildGlobalOptions fills it before the first account;
    // setUpAccount copies it rather than writing to it, so account options do not leak back.
    Dict YAML_ = Dict::object();
};

// Sets up settings and logging in a fixed order, then hands over to discoverAccounts. Returns 1
// when the bucket check says no, otherwise the status of discoverAccounts; a base::Exit is logged
// and passed on to the caller.
int Discovery::run(const std::string& iargs) {
    // Nothing is read or logged before the file is known to be there.
    CommandStart::requireRegularFile(input_file_, "YAML File does not exist");
    accounts_data_ = Common::convert_yaml_to_json(input_file_, discoveryOnly());
    yctx_.setGlobalContext(accounts_data_);
    Dict& logging_config = Common::initLogLocation(accounts_data_);
    // logging_config is a reference, and the level has to be changed before applyConfig is given
    // the dictionary. Command options are logged only after that, when the handlers are in place.
    if (args_["verbose"].get<bool>()) logging_config["handlers"]["consoleHandler"]["level"] = base::log::INFO;
    base::log::applyConfig(logging_config);
    Common::logCommandOptions("kelvo.discovery " + iargs);
    CommandStart::requireAccounts(accounts_data_, input_file_);
    // From here on a stop (Ctrl-C at the bucket check included) reaches the log files.
    try {
        if (!Aws::createBucketIfneeded(accounts_data_)) return 1;
        return discoverAccounts();
    } catch (const base::Exit&) {
        // Only a stop caused by a signal gets this line. An Exit thrown for another reason, such
        // as a bad number_of_spokes, has had its own error line logged where it was thrown.
        if (const int sig = base::interrupt::noted())
            logger().error(
                fmt::format("**Error** discovery stopped: interrupted by {}", base::interrupt::signalName(sig)));
        logUnfinishedAccount();
        throw;
    }
}

// Walks accounts and their regions in file order. An exception ends the whole walk: accounts
// finished earlier keep their results, the one in work is abandoned, and the later ones are not
// started.
int Discovery::discoverAccounts() {
    // Every failure reaches the log files before the command ends.
    try {
        // Has to come before the loop, because setUpAccount copies YAML_ into each account's
        // options.
        buildGlobalOptions();
        const Dict& accounts = base::at(accounts_data_, "account_info");
        for (std::size_t aindex = 0; aindex < accounts.size(); ++aindex) {
            Account account;
            account.aindex = aindex;
            account.entry = &accounts[aindex];
            setUpAccount(account);
            const Dict& regions = base::at(*account.entry, "regions");
            for (std::size_t rindex = 0; rindex < regions.size(); ++rindex) {
                Region region;
                region.rindex = rindex;
                region.regionObj = &regions[rindex];
                discoverRegion(account, region);
            }
            // Reached only when every region of the account has returned normally, so a
            // half-walked account is never recorded as finished.
            finishAccount(account);
        }
    } catch (const std::exception& e) {
        // vpcInWork_ still names the VPC here if the exception came out of discoverVpc, because
        // the line that clears it was skipped. It is empty when the failure lay outside a VPC.
        CommandStart::logStop(fmt::format("**Error** discovery stopped: {}", CommandStart::stopReason(e, vpcInWork_)), e);
        logUnfinishedAccount();
        return 1;
    }
    return core::AppExitCode().getStatus();
}

// Gathers the run-wide options into YAML_ and, in a normal run, makes sure the shared Terraform
// module folder exists. The option readers come first because the later steps take their input
// from YAML_.
void Discovery::buildGlobalOptions() {
    target_folder_ = base::textForm(base::at(base::at(accounts_data_, "terraform"), "terraform_output"));
    YAML_["subnet_tags"] = Common::getSubnetTags(accounts_data_);
    YAML_["route_table_tags"] = Common::getRoutingTableTags(accounts_data_);
    YAML_["filter_tgw_attachment_subnet"] = Common::getFilterAttachmentSubnetFlag(accounts_data_);
    YAML_["template_type"] = Terraform::terraformTemplateExist(Common::getTemplateFormat(accounts_data_));
    CommandStart::readCidrLimits(accounts_data_, YAML_);
    YAML_["expect_dest_cidrs"] = Common::getExpectDestCidrs(accounts_data_);
    YAML_["check_gateway_existence"] = base::at(base::at(accounts_data_, "alert"), "check_gateway_existence");
    YAML_["enable_s3_backend"] = Common::getEnableS3Backend(accounts_data_);
    YAML_["module_source"] = Common::getTerraformModuleSrcAttribute(accounts_data_);
    YAML_["regenerate_common_tf"] = Common::getReGenerateCommonTf(accounts_data_);
    Common::readGlobalConfigOption(accounts_data_, YAML_);
    // What follows serves only the generated Terraform files, so a discovery-only run leaves here
    // without touching the output folder.
    if (discoveryOnly()) return;

    // norvalis_provider is taken from YAML_, not from the input file, so this must stay below the
    // option readers that put it there.
    const res::NorvalisProviderVersion norvalisProviderVersion(
        base::textForm(base::at(YAML_, "norvalis_provider")));
    for (const auto& providerSwitch : kProviderSwitches)
        YAML_[providerSwitch.key] =
            norvalisProviderVersion.lessThan(providerSwitch.version, providerSwitch.note);
    // Module files already present are left alone unless regenerate_common_tf asks for new ones.
    // The provider switches are set above because both generators receive YAML_.
    if (!Terraform::isModuleFilesExist(target_folder_, YAML_) ||
        base::truthy(YAML_["regenerate_common_tf"])) {
        Terraform::generateModuleFolder(target_folder_, YAML_);
        Terraform::generateModuleVersionsTf(target_folder_, YAML_);
    }
}

// Collects the values for the account's variables file from three places: the account's entry, the
// norvalis section, and the merged account options. It reads accYaml, so readAccountOption must
// have run before.
Dict Discovery::terraformVariables(const Account& account) const {
    const Dict& norvalis = base::at(accounts_data_, "norvalis");
    const Dict& accYaml = account.accYaml;
    Dict vars = {{"account_id", base::at(*account.entry, "account_id")},
                 {"aws_account_role", base::at(*account.entry, "role_name")}};
    for (const char* key : {"controller_ip", "controller_account", "ctrl_role_app", "ctrl_role_ec2",
                            "gateway_role_app", "gateway_role_ec2"})
        vars[key] = base::at(norvalis, key);
    for (const char* key : {"tf_controller_access", "tf_cloud", "configure_spoke_gw_hs"})
        vars[key] = base::at(accYaml, key);
    // These two go in as lower-case text and not as the value read from the YAML, for example the
    // text true for a setting written True.
    vars["deploy_dummy_spokes"] = base::lowerText(base::at(accYaml, "deploy_dummy_spokes"));
    vars["deploy_2_spokes_only"] = base::lowerText(base::at(accYaml, "deploy_2_spokes_only"));
    return vars;
}

// Prepares everything the account's regions rely on: context, target folder, merged options,
// common Terraform files, credentials and an empty discovery record. The folder steps come before
// the file steps because the latter write into it.
void Discovery::setUpAccount(Account& account) {
    const Dict& entry = *account.entry;
    yctx_.setAccountContext(entry);
    const Dict& accountId = base::at(entry, "account_id");
    // Noted before any folder is set up, so that a failure in one of the steps below is already
    // reported against this account.
    unfinishedAccount_ = base::textForm(accountId);
    account.target_location = target_folder_ + "/" + base::textForm(accountId);
    Common::setupTargetFolder(accounts_data_, input_file_, account.target_location);
    Terraform::setupAccountPath();
    if (!discoveryOnly()) Terraform::buildAccountFolderBeside();

    account.accYaml = YAML_;
    Common::readAccountOption(entry, account.accYaml);
    account.accYaml["isMainTfRequired"] = Common::isMainTfRequired(accounts_data_, accountId);

    if (!discoveryOnly()) {
        // The common files are written when they are missing or when regenerate_common_tf is
        // truthy; otherwise those in place stay. isMainTfRequired is part of the test, so it has
        // to be settled just above.
        if (!Terraform::isCommonVpcFilesExist(account.target_location, account.accYaml["isMainTfRequired"]) ||
            base::truthy(account.accYaml["regenerate_common_tf"])) {
            Terraform::setupAccountFolder(account.accYaml);
            Terraform::generateVersionTf(account.accYaml);
            Terraform::copyYaml(res::Globals::getTmpPath(), input_file_);
            Terraform::generateTfVars(terraformVariables(account));
        }
        // Done once per account, ahead of the first VPC: the VPCs add their import and undo lines
        // later, and clearing at that point would lose those of the VPCs before.
        Terraform::deleteTfImport();
        Terraform::deleteUndoSubnetsTfImport();
    }

    account.creds = CommandStart::accountCredentials(YAML_, entry);
    Common::logAccountHeader(entry);
    // All three keys must exist from the start, even if they stay empty: keepLastFiles carries
    // over only the keys it finds here, so a new kind of record needs its key in this list.
    account.discoveryInfo = {{"subnetResourceNames", Dict::object()},
                             {"mainRtbSubnetAzRecords", Dict::object()},
                             {"hs_spoke_gw_infos", Dict::object()}};
}

// Surveys the region as a whole first, then its VPCs one by one. The order matters because the
// region's name, client and transit gateway are used by every VPC.
void Discovery::discoverRegion(Account& account, Region& region) {
    const Dict& regionObj = *region.regionObj;
    Common::logRegionHeader(regionObj);
    region.name = base::textForm(base::at(regionObj, "region"));
    // The region-wide discovery calls below receive only a client and not the region's name, so it
    // is set here before the first of them.
    DiscoveryKit::setRegion(region.name);
    region.tgwInRegion =
        Common::getTgwInGivenRegion(regionObj, accounts_data_, base::at(*account.entry, "account_id"));
    // Holds one entry at most. Each VPC's routing tables get this list before they are read.
    if (!region.tgwInRegion.is_null()) region.expect_tgws.push_back(base::textForm(region.tgwInRegion));
    region.ec2_resource.emplace(Common::get_ec2_resource_handler(region.name, account.creds));
    cloud::aws::Client& ec2_client = region.ec2_resource->client();
    region.regionAlias = Terraform::regionAlias(region.name);
    region.regionInfo = {{"region", region.name}, {"alias", region.regionAlias}};
    region.vpcsInRegionObj = Common::getVpcsInRegion(regionObj);

    DiscoveryKit::checkEipUsage(ec2_client, region.vpcsInRegionObj, *region.ec2_resource);
    DiscoveryKit::discoverTgw(ec2_client);
    DiscoveryKit::discoverVgw(ec2_client);
    DiscoveryKit::discoverIgw(ec2_client);
    DiscoveryKit::discoverEndpoint(ec2_client);
    DiscoveryKit::discoverPeering(ec2_client);

    // The ids are copied out first because discoverVpc may write to the region: the loop then
    // holds no iterator into vpcsInRegionObj while its entries are looked up and read.
    std::vector<std::string> vpcIds;
    for (const auto& [vpcId, vpcEntry] : region.vpcsInRegionObj.items()) vpcIds.push_back(vpcId);
    for (const std::string& vpcId : vpcIds) discoverVpc(account, region, vpcId);
}

std::optional<std::string> Discovery::admitVpc(Account& account, Region& region,
                                               cloud::aws::resources::Vpc& vpc) {
    cloud::aws::Client& ec2_client = region.ec2_resource->client();
    const std::string& vpc_id = vpc.id();
    std::string vpcName;
    // Only an AWS ClientError is confined to this VPC: it is logged and the walk goes on with the
    // next one. Other exceptions leave the method and end the run in discoverAccounts.
    try {
        vpc.load();
        vpcName = Common::logVpcHeader(vpc.data());
    } catch (const cloud::aws::ClientError& e) {
        logger().error(fmt::format("**Error** {} - {}", vpc_id, base::text::oneLine(e.code())));
        return std::nullopt;
    }
    yctx_.setVpcContext(region.vpcsInRegionObj[vpc_id]);
    logger().warning(fmt::format("- Process {}/{}", region.name, vpc_id));
    natgw_migration::NatGwSurvey::natgw_survey(ec2_client, vpc_id);

    const bool checkGateways = base::truthy(base::at(YAML_, "check_gateway_existence"));
    if (discoveryOnly()) {
        // In a discovery-only run the search is made just for what it logs. Its result is ignored,
        // since nothing will be written that could clash with an existing gateway.
        if (checkGateways) DiscoveryKit::discoverSpokeGw(ec2_client, vpc_id);
        return vpcName;
    }
    // With check_gateway_existence off the search is not made at all. With it on, a spoke gateway
    // found here turns the VPC away, and discoverVpc then keeps the files of the last finished
    // run.
    if (checkGateways && DiscoveryKit::discoverSpokeGw(ec2_client, vpc_id)) return std::nullopt;
    const Dict& accountId = base::at(*account.entry, "account_id");
    // Opened only after the VPC is admitted, so a VPC that is turned away never reaches the call
    // that starts its resource log.
    base::log::Logger& resLogger = Common::initResourceLogger(accounts_data_, accountId, vpc_id, "w");
    resLogger.info("Account: " + base::textForm(accountId));
    resLogger.info("VPC: " + vpc_id);
    return vpcName;
}

// Wraps processVpc with the bookkeeping around it. vpcInWork_ is cleared only on a normal return;
// after an exception it must keep the id for the stop line. In a discovery-only run a false result
// is normal and nothing has to be kept.
void Discovery::discoverVpc(Account& account, Region& region, const std::string& vpc_id) {
    vpcInWork_ = vpc_id;
    if (!processVpc(account, region, vpc_id) && !discoveryOnly()) keepLastFiles(account, vpc_id);
    vpcInWork_.clear();
}

// What the last finished run wrote for the VPC stays: its files (not touched), its import
// lines and its entries of the discovery record.
void Discovery::keepLastFiles(Account& account, const std::string& vpc_id) {
    Terraform::keepSubnetImports(vpc_id);
    // Read at most once per account, and only if some VPC needs it. It must happen before
    // finishAccount stores the new record, or the entries to be kept would already be replaced.
    if (!account.lastRecord) account.lastRecord = Terraform::readDiscoveryInfo();
    for (const auto& [key, entries] : account.lastRecord->items()) {
        // Copies just this VPC's entries, and only for kinds of record the current run knows. With
        // vpc-1 skipped, subnetResourceNames/vpc-1 is carried over, while vpc-2 in the same record
        // is left to its own run. The is_object test passes over entries of another shape.
        if (account.discoveryInfo.contains(key) && entries.is_object() && entries.contains(vpc_id))
            account.discoveryInfo[key][vpc_id] = entries[vpc_id];
    }
    logger().warning(fmt::format(
        "  **Alert** {} not written: the account folder keeps what the last finished run wrote for it", vpc_id));
}

// Takes one VPC from admission through discovery to its files. Each step feeds the next: options,
// then CIDRs, route tables, subnets, zones, the spoke plan and last the file keys. False means
// nothing was written, which is also how a discovery-only run ends.
bool Discovery::processVpc(Account& account, Region& region, const std::string& vpc_id) {
    cloud::aws::Client& ec2_client = region.ec2_resource->client();
    auto vpc = region.ec2_resource->vpc(vpc_id);
    const std::optional<std::string> vpcName = admitVpc(account, region, vpc);
    if (!vpcName) return false;

    RoutingTables routingTables(vpc_id);
    // A copy for this VPC alone; later steps overwrite many of its keys, and the account's options
    // must stay as they are for the next VPC.
    Dict vpcYaml = account.accYaml;
    vpcYaml["filter_cidrs"] = Common::getFilterCidrs(*account.entry);
    // Filters, expected CIDRs and transit gateways are handed over now because
    // discoverRoutingTables fills this same object further down.
    routingTables.setFilterCidrs(texts(vpcYaml["filter_cidrs"]));
    routingTables.setExpectedCidrs(texts(base::at(vpcYaml, "expect_dest_cidrs")));
    routingTables.setTgwList(region.expect_tgws);

    const std::optional<res::Igw> igw = DiscoveryKit::checkVpcForIgw(ec2_client, vpc);
    DiscoveryKit::checkVpnConnection(ec2_client, vpc);
    std::vector<std::string> attachmentSubnets;
    // With the filter off, attachmentSubnets stays empty and is passed on like that to the route
    // table, subnet and zone steps.
    if (base::truthy(base::at(vpcYaml, "filter_tgw_attachment_subnet"))) {
        const std::optional<std::string> tgwId =
            region.tgwInRegion.is_null() ? std::nullopt : std::optional(base::textForm(region.tgwInRegion));
        attachmentSubnets = Aws::getTgwAttachementSubnets(ec2_client, vpc, tgwId);
        DiscoveryKit::discoverEniInSubnets(vpc, attachmentSubnets);
    }
    // The VPC's own settings are read over the account's here. Everything below sees the merged
    // values, so a step that depends on a VPC setting must not move above this line.
    Common::readVpcOption(region.vpcsInRegionObj, vpc_id, vpcYaml);
    const std::optional<res::VpcCidrRecord> vpcCidrRecord =
        DiscoveryKit::discoverVpcCidr(ec2_client, vpc_id, vpcYaml, args_);
    // Without a CIDR record the VPC cannot go on: route tables, SNAT and the VPC file all take
    // their CIDRs from it.
    if (!vpcCidrRecord) return false;
    DiscoveryKit::discoverRoutingTables(ec2_client, vpc, vpcCidrRecord->getVpcCidrs(), routingTables,
                                        attachmentSubnets, vpcYaml);
    const Subnets subnetsObj = DiscoveryKit::discoverSubnets(
        ec2_client, vpc, routingTables, region.regionInfo, attachmentSubnets, vpcYaml, args_);

    // The zones are settled before planSpokes, which plans one gateway per entry of gw_zones when
    // configure_spoke_gw_hs is off. A discovery-only run also settles them, then leaves on the
    // next line without a spoke plan.
    settleZones(region, vpc_id, routingTables, attachmentSubnets, vpcYaml);
    if (discoveryOnly() || !planSpokes(account, region, vpc_id, vpcYaml)) return false;
    // With the route tables as JSON no script imports anything: the VPC file then names the
    // internet gateway by its id instead of declaring it imported.
    if (args_["tfvars_json"].get<bool>()) vpcYaml["import_resources"] = false;

    // Must follow settleZones and planSpokes: it turns gw_zones and nrvs_subnets from lists into
    // text, and those two steps need to count their entries. The facts only point at igw and
    // vpcCidrRecord, which live until the end of this method.
    addVpcFileKeys(
        vpcYaml, {vpc_id, *vpcName, region.name, region.regionAlias, igw ? &*igw : nullptr, &*vpcCidrRecord});
    writeVpcFiles(account, region, vpcYaml, routingTables, subnetsObj, igw ? &*igw : nullptr);
    return true;
}

void Discovery::writeVpcFiles(Account& account, const Region& region, const Dict& vpcYaml,
                              const RoutingTables& routingTables, const Subnets& subnetsObj,
                              const res::Igw* igw) {
    // addVpcFileKeys has put vpc_id into the options, so this method can be called only after it.
    const std::string vpc_id = base::at(vpcYaml, "vpc_id").get<std::string>();
    Terraform::generateVpcTf(vpcYaml);
    const std::string fileBase = "aws-" + region.name + "-" + vpc_id;
    logger().info("- Generate " + fileBase + ".tf");
    // The JSON road writes the route tables and nothing else besides the VPC file: no subnets, no
    // import scripts, and no entries through recordVpc.
    if (args_["tfvars_json"].get<bool>()) {
        Terraform::routingTablesToDict(region.name, vpc_id, routingTables);
    } else {
        if (base::truthy(base::at(vpcYaml, "az_affinity"))) {
            Terraform::routingTablesWithAzAffinityToHcl(region.name, vpc_id, routingTables);
        } else {
            Terraform::routingTablesToHcl(region.name, vpc_id, routingTables);
        }
        // The import script and its undo counterpart are written as a pair from the same subnets
        // and gateway, so what one brings in the other can take out. igw is null for a VPC without
        // an internet gateway.
        if (base::truthy(base::at(vpcYaml, "import_resources"))) {
            Terraform::subnetsToHcl(region.name, vpc_id, subnetsObj);
            Terraform::subnetsToTfImport(subnetsObj, igw);
            Terraform::undoSubnetsToTfImport(vpc_id, subnetsObj, igw);
        }
        recordVpc(account, vpc_id, routingTables, subnetsObj);
    }
    logger().info("- Generate " + fileBase + ".auto.tfvars");
}

void Discovery::recordVpc(Account& account, const std::string& vpc_id, const RoutingTables& routingTables,
                          const Subnets& subnetsObj) {
    // Without a main route table in the model (skip_rts may leave it out) the VPC has no
    // main-table subnets to hand over.
    Dict records = Dict::array();
    if (const auto rtb = routingTables.get(routingTables.getMainRoutingTable())) {
        for (const auto& record : rtb->getSubnetAzRecords()) records.push_back(record.toDict());
    }
    // Both entries are set for every VPC that gets here. An empty array therefore means that there
    // are no main-table subnets, whereas a missing key means that the VPC was not recorded.
    account.discoveryInfo["mainRtbSubnetAzRecords"][vpc_id] = records;
    account.discoveryInfo["subnetResourceNames"][vpc_id] = subnetsObj.getResourceNames();
}

// How many spoke gateways the multi-spoke plan asks of the VPC.
std::size_t spokeCount(const Dict& vpcEntry, const std::string& vpc_id) {
    const Dict& number = base::at(vpcEntry, "number_of_spokes");
    // An explicit number wins. Without one the list decides: three entries in nrvs_subnets ask for
    // three gateways, and an empty list asks for none.
    if (number.is_null()) {
        const Dict& subnets = base::at(vpcEntry, "nrvs_subnets");
        if (subnets.is_array()) return subnets.size();
        logger().error(
            fmt::format("  **Error** {} gives neither number_of_spokes nor a list of nrvs_subnets", vpc_id));
        throw base::Exit{1};
    }
    // Zero is accepted; -1, 1.5 and a quoted "2" are not. The type is tested first, so the number
    // is read only when it is an integer.
    if (!number.is_number_integer() || number.get<long long>() < 0) {
        logger().error(fmt::format("  **Error** {} number_of_spokes must be a whole number, not {}", vpc_id,
                                   base::jsonCompact(number)));
        // Ends the run, not just this VPC: a wrong plan size is a mistake in the input file.
        throw base::Exit{1};
    }
    return number.get<std::size_t>();
}

// Decides the zones the gateways go into: those listed for the VPC, as checkAz returns them, then
// filled up or cut to the number needed. The result replaces gw_zones in the VPC's options, still
// as a list.
void Discovery::settleZones(Region& region, const std::string& vpc_id, const RoutingTables& routingTables,
                            const std::vector<std::string>& attachmentSubnets, Dict& vpcYaml) {
    cloud::aws::Client& ec2_client = region.ec2_resource->client();
    const Dict& vpcEntry = region.vpcsInRegionObj[vpc_id];
    std::vector<std::string> gw_zones =
        DiscoveryKit::checkAz(ec2_client, region.name, texts(base::at(vpcEntry, "gw_zones")));
    // Listed zones come first and keep their order. With 2 needed, a list of a, b, c is cut to a,
    // b. With 3 needed and only a listed, discoverAz is given a and the total of 3, and what it
    // finds is added behind a.
    const auto complete = [&](std::size_t needed) {
        if (gw_zones.size() < needed) {
            const auto discover_gw_zones = DiscoveryKit::discoverAz(
                ec2_client, routingTables, vpc_id, gw_zones, attachmentSubnets, static_cast<int>(needed));
            gw_zones.insert(gw_zones.end(), discover_gw_zones.begin(), discover_gw_zones.end());
        } else {
            gw_zones.resize(needed);
        }
    };
    if (base::truthy(yctx_.getGlobalContext("configure_spoke_gw_hs"))) {
        // With NAT-gateway replacement the gateways follow the NAT gateways, not the zones.
        if (!base::truthy(base::at(vpcYaml, "natgw_replace_eip"))) complete(spokeCount(vpcEntry, vpc_id));
    } else {
        // Without configure_spoke_gw_hs the VPC gets two zones, and so two gateways in the plan
        // that planSpokes checks.
        complete(2);
    }
    vpcYaml["gw_zones"] = gw_zones;
}

// The place of the VPC's last listing in the region's vpcs: the one whose settings win.
std::size_t lastListing(const Dict& regionObj, const std::string& vpc_id) {
    const Dict& vpcs = base::at(regionObj, "vpcs");
    // Counts down with an unsigned index: the test compares before it decrements, so three entries
    // are tried as 2, 1, 0 and an empty list is not entered. For the listing A, B, A the answer
    // for A is 2.
    for (std::size_t i = vpcs.size(); i-- > 0;) {
        if (base::at(vpcs[i], "vpc_id") == vpc_id) return i;
    }
    throw base::ValueError(fmt::format("{} is not listed in its region", vpc_id));
}

// Fills spoke_gws, and checks that each planned gateway has the settings its files need. The plan
// comes from the NAT gateways when natgw_replace_eip is on, otherwise from discoverSpoke.
bool Discovery::planSpokes(Account& account, Region& region, const std::string& vpc_id, Dict& vpcYaml) {
    // Set first so that the key exists on every road; it stays null when the VPC module does the
    // planning.
    vpcYaml["spoke_gws"] = nullptr;
    if (!base::truthy(base::at(vpcYaml, "configure_spoke_gw_hs"))) {
        // The VPC module plans one gateway per zone.
        const Dict perZone(base::at(vpcYaml, "gw_zones").size(), Dict::object());
        return hasSettingsNeededLater(vpc_id, vpcYaml, perZone, region.vpcsInRegionObj[vpc_id]);
    }
    Dict hs_spoke_gw_infos;
    const bool replacesNatGateways = base::truthy(base::at(vpcYaml, "natgw_replace_eip"));
    if (replacesNatGateways) {
        // The adaptor finds the VPC by its position in the file and not by its id. That position
        // must be the last listing, so that the settings agree with those used everywhere else for
        // a VPC listed twice.
        const Dict natgw_migration_config =
            ferrox::core::ConfigAdaptorMultipleVpcMigration(accounts_data_, account.aindex, region.rindex,
                                                            lastListing(*region.regionObj, vpc_id))
                .getConfig();
        hs_spoke_gw_infos = natgw_migration::NatGwSurvey::populateGwSize(natgw_migration_config, vpcYaml);
    } else {
        hs_spoke_gw_infos = DiscoveryKit::discoverSpoke(region.ec2_resource->client(), vpc_id, vpcYaml);
    }
    // Checked before the CIDRs are deduced and the plan is recorded. A VPC refused here has added
    // nothing to discoveryInfo, so keepLastFiles can put back the old entries without mixing two
    // runs.
    if (!hasSettingsNeededLater(vpc_id, vpcYaml, hs_spoke_gw_infos, region.vpcsInRegionObj[vpc_id])) return false;
    Common::deduceNrvsSubnetCidrs(vpcYaml, hs_spoke_gw_infos);
    if (replacesNatGateways) account.discoveryInfo["hs_spoke_gw_infos"][vpc_id] = hs_spoke_gw_infos;
    vpcYaml["spoke_gws"] = hs_spoke_gw_infos;
    return true;
}

void Discovery::finishAccount(Account& account) {
    if (!discoveryOnly()) {
        // The record is stored before the folder is finished, so both change over together from
        // the last run's state to this one's.
        Terraform::storeDiscoveryInfo(account.discoveryInfo);
        Terraform::finishAccountFolder();
    }
    // Cleared before the upload: the account's folder is complete by now, and a failing backup
    // must not be reported as an unfinished account.
    unfinishedAccount_.reset();
    if (!discoveryOnly() && args_["s3backup"].get<bool>())
        Aws::uploadAllFiles("discovery", accounts_data_, account.target_location);
}

void Discovery::logUnfinishedAccount() const {
    // Called on every early stop, even when no account is in work. The error line below is limited
    // to a normal run with an account still open, because a discovery-only run has no folder to
    // speak of.
    Terraform::abandonAccountFolder();
    if (!unfinishedAccount_ || discoveryOnly()) return;
    logger().error(fmt::format("**Error** account {} left unfinished: its folder is still as the last run "
                               "that finished it left it",
                               *unfinishedAccount_));
}

}  // namespace

void resetForTest() { resetAllForTest(); }

// The first argument of each entry is the key under which Discovery looks the value up in args_,
// so renaming one here means renaming it there too.
base::cmdline::Parser makeParser() {
    base::cmdline::Parser parser("kelvo.discovery", "Get VPC info from account(s)");
    parser.addPositional("file_path", "yaml_file_path");
    parser.addFlag("s3backup", {"--s3backup"}, "At the end of discovery, backup all generated files into S3");
    parser.addFlag("verbose", {"-v", "--verbose"}, "verbose mode");
    parser.addFlag("discovery_only", {"--discovery_only"},
                   "Run discovery without generating terraform script");
    parser.addFlag("tfvars_json", {"--tfvars_json"}, "Output route table in tfvars.json");
    return parser;
}

// Collects every missing setting before logging, so the user sees them all after one run and not
// one at a time. Returns true only when nothing was found. vpcEntry is the VPC as written in the
// file, needed to tell a refused name from an absent one.
bool hasSettingsNeededLater(const std::string& vpc_id, const Dict& vpcYaml, const Dict& gateways,
                            const Dict& vpcEntry) {
    std::vector<std::pair<std::string, std::string>> findings;  // key, the line's text after the VPC
    // Names each key once, with the first reason found. Four gateways without a size give one line
    // and not four. The vector keeps the lines in the order of the checks.
    const auto lacks = [&](const std::string& key, const std::string& why) {
        const bool named =
            std::any_of(findings.begin(), findings.end(), [&](const auto& f) { return f.first == key; });
        if (!named) findings.emplace_back(key, fmt::format("has no {}: {}", key, why));
    };
    const auto unset = [&](const char* key) { return base::at(vpcYaml, key).is_null(); };
    if (base::equalsTrue(base::at(vpcYaml, "configure_gw_name"))) {
        // The option reader leaves out a name it refuses as too long, after its alert line.
        if (unset("spoke_gw_name") && !base::get(vpcEntry, "spoke_gw_name").is_null())
            findings.emplace_back("spoke_gw_name",
                                  fmt::format("has a spoke_gw_name longer than {} characters: configure_gw_name is true",
                                              Common::VPC_NAME_MAX_LENGTH));
        // A spoke_gw_name refused for its length is already among the findings, so lacks adds no
        // second line claiming that it is absent.
        for (const char* key : {"spoke_gw_name", "transit_gw_name"})
            if (unset(key)) lacks(key, "configure_gw_name is true");
    } else if (unset("nrvs_cidr")) {
        lacks("nrvs_cidr", "configure_gw_name is false, which names the spoke gateway after it");
    }
    if (base::isTrue(base::at(vpcYaml, "natgw_replace_eip")) &&
        !base::truthy(base::at(vpcYaml, "configure_spoke_gw_hs")))
        findings.emplace_back("configure_spoke_gw_hs",
                              "needs configure_spoke_gw_hs true for natgw_replace_eip: only it plans the spoke "
                              "gateways that take the NAT gateways' place");
    const Dict& nrvsSubnets = base::at(vpcYaml, "nrvs_subnets");
    // Anything but a list counts as no subnets, so each gateway then needs a CIDR of its own or
    // the VPC's nrvs_cidr.
    const std::size_t listed = nrvsSubnets.is_array() ? nrvsSubnets.size() : 0;
    // A gateway may take its size from itself or from spoke_gw_size, and its subnet from itself,
    // from its place in nrvs_subnets or from nrvs_cidr. With three gateways, two listed subnets
    // and no CIDR elsewhere, indexes 0 and 1 pass and index 2 is reported as spoke gateway 3.
    for (std::size_t i = 0; i < gateways.size(); ++i) {
        if (!base::truthy(base::at(vpcYaml, "spoke_gw_size")) && !base::truthy(base::get(gateways[i], "nrvs_gw_size")))
            lacks("spoke_gw_size", "neither the account nor the VPC gives a size for its spoke gateways");
        if (!base::truthy(base::get(gateways[i], "nrvs_cidr")) && i >= listed && unset("nrvs_cidr"))
            lacks("nrvs_cidr", fmt::format("nrvs_subnets gives no subnet for spoke gateway {}", i + 1));
    }
    for (const auto& [key, text] : findings) logger().error(fmt::format("  **Error** {} {}", vpc_id, text));
    return findings.empty();
}

// Terraform strings take double quotes only, so the single quotes of the text form are swapped:
// ['a', 'b'] becomes ["a", "b"]. Every single quote is replaced, which suits zone names, ids and
// CIDRs.
std::string listText(const Dict& value) {
    std::string text = base::textForm(value);
    std::replace(text.begin(), text.end(), '\'', '"');
    return text;
}

// Turns the VPC's settings and findings into the values the VPC file is written from, mostly as
// ready Terraform text. It overwrites keys in place, so it belongs after the last step that reads
// them as lists.
void addVpcFileKeys(Dict& vpcYaml, const VpcFacts& facts) {
    Dict igwId = nullptr;
    Dict igwTags = Dict::array();
    if (facts.igw) {
        // An imported gateway is named by its resource address, without quotes, so that Terraform
        // resolves it: aws_internet_gateway.igw-vpc-1.id. Otherwise the id itself goes in as a
        // quoted literal. Without a gateway the id stays null and the tags an empty array.
        igwId = base::truthy(base::at(vpcYaml, "import_resources"))
                    ? "aws_internet_gateway.igw-" + facts.vpcId + ".id"
                    : "\"" + facts.igw->igwId + "\"";
        igwTags = Dict::object();
        for (const auto& [key, value] : facts.igw->tags.items()) {
            // AWS reserves the aws: prefix for its own tags and refuses it in tags set by users,
            // so these keys cannot go into a resource that Terraform manages.
            if (key.find("aws:") == std::string::npos) igwTags[key] = value;
        }
    }
    Dict vpcCidr;
    if (base::isTrue(base::at(vpcYaml, "configure_spoke_gw_hs"))) {
        if (!facts.cidrs->isAllCidrsInVpc())
            vpcCidr = fmt::to_string(fmt::join(facts.cidrs->getVpcCidrs(), ","));
    } else {
        vpcCidr = listText(Dict(facts.cidrs->getVpcCidrs()));
    }
    const Dict& eips = base::at(vpcYaml, "eips");
    // Null is kept as null and not turned into text, so that unset addresses remain
    // distinguishable from an empty list. enable_jumbo_frame is treated the same way below.
    const Dict tfEips = eips.is_null() ? Dict() : Dict(listText(eips));
    const Dict& jumboFrame = base::at(vpcYaml, "enable_jumbo_frame");

    vpcYaml["vpc_id"] = facts.vpcId;
    vpcYaml["vpc_name"] = facts.vpcName;
    vpcYaml["igw_id"] = igwId;
    vpcYaml["igw_tags"] = base::jsonCompact(igwTags);
    vpcYaml["region"] = facts.region;
    vpcYaml["route_tables"] = "route_tables_" + facts.vpcId;
    vpcYaml["providers"] = "aws." + facts.regionAlias;
    vpcYaml["nrvs_subnets"] = listText(base::at(vpcYaml, "nrvs_subnets"));
    vpcYaml["gw_zones"] = listText(base::at(vpcYaml, "gw_zones"));
    vpcYaml["eips"] = tfEips;
    vpcYaml["vpc_cidr"] = vpcCidr;
    vpcYaml["vpc_cidr_for_snat"] = listText(Dict(facts.cidrs->getVpcCidrsForSnat()));
    vpcYaml["enable_spoke_egress"] = base::lowerText(base::at(vpcYaml, "enable_spoke_egress"));
    vpcYaml["enable_jumbo_frame"] = jumboFrame.is_null() ? Dict() : Dict(base::lowerText(jumboFrame));
}

int main(const std::vector<std::string>& argv) {
    // Drops the program name; the test for an empty argv keeps the start from passing the end.
    const std::vector<std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    Discovery discovery(makeParser().parse(words));
    // Ctrl-C stops the run at its next AWS call, so that it can say what it left.
    const base::interrupt::StopSignals stopSignals;
    // The words are joined again only to be logged as the command's options; the parsed values are
    // already inside discovery.
    return discovery.run(fmt::to_string(fmt::join(words, " ")));
}

}  // namespace kelvo::_discovery
