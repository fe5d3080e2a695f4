// The command kelvo.delete_peer_route: per account, region and VPC of the YAML file it removes
// the routes into the VPC's peerings on both ends and records them in the account's peering
// revert file; with --revert it re-creates the recorded routes and removes the file.
#include "kelvo/_peer_route_delete.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log/log.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/aws.hpp"
#include "kelvo/commandstart.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/core/AppExitCode.hpp"
#include "kelvo/logsetup.hpp"
#include "kelvo/peeringkit.hpp"
#include "kelvo/res/Globals.hpp"
#include "kelvo/terraform.hpp"

namespace kelvo::_peer_route_delete {
namespace {

using base::Dict;
using cloud::aws::resources::Ec2Resource;
using cloud::aws::resources::Vpc;

base::log::Logger& logger() { return base::log::getLogger("kelvo"); }

// Whether a peering entry holds any removed route on either end.
bool carriesRoutes(const Dict& entry) {
    for (const char* side : {"localRoutingTables", "remoteRoutingTables"}) {
        const Dict routingTables = base::get(entry, side, Dict::object());
        for (const auto& [_, tables] : routingTables.items())
            for (const auto& [__, table] : tables.items())
                if (base::truthy(base::get(table, "routes"))) return true;
    }
    return false;
}

// Adds the records' entries after those already there. Two peered VPCs of the account give the
// same key twice, the second time without routes (the first pass removed them on both ends):
// the entry that carries removed routes stays.
void mergeRecords(Dict& revertInfo, const std::vector<res::AccountPeeringInfo>& records) {
    for (const auto& record : records) {
        const Dict entries = record.toDict();
        for (const auto& [key, entry] : entries.items()) {
            if (revertInfo.contains(key) && carriesRoutes(revertInfo[key])) continue;
            revertInfo[key] = entry;
        }
    }
}

class PeerRouteDelete {
public:
    explicit PeerRouteDelete(Dict args) : args_(std::move(args)) {}

    int run(const std::string& commandLine);

private:
    struct Account {
        const Dict* entry = nullptr;
        std::string id;
        std::string target_location;
        Dict creds;
        Dict accYaml;
        Dict revertInfo = Dict::object();
        std::optional<std::string> folderMissing;  // how the account folder was not there
    };

    bool flag(const char* name) const { return args_[name].get<bool>(); }
    void buildGlobalOptions();
    void setUpAccount(Account& account);
    // False, after the guard's line, when the revert file rules the account out of this run.
    bool passesGuard(const Account& account) const;
    void revertAccount(Account& account);
    void forwardRegion(Account& account, const Dict& regionObj);
    void forwardVpc(Account& account, Ec2Resource& ec2_resource, Vpc& vpc, Dict& vpcsInRegionObj);

    Dict args_;
    std::string input_file_;
    Dict accounts_data_;
    std::string target_folder_;
    Dict YAML_ = Dict::object();
    ControllerSession controller_;
};

int PeerRouteDelete::run(const std::string& commandLine) {
    input_file_ = CommandStart::requireYamlFile(args_["yaml_file"]);
    accounts_data_ = CommandStart::loadYamlAndSetUpLogs(input_file_, commandLine);
    if (flag("dry_run")) {
        Aws::setDryRun();
        Terraform::setDryRun();
        PeeringKit::setDryRun();
    }
    buildGlobalOptions();
    // Before the mode test: the login is part of every run.
    controller_ = CommandStart::loginToController(accounts_data_, args_);
    if (!base::equalsTrue(base::get(YAML_, "configure_gw_name"))) {
        logger().info("  **Error** Only operate in configure_gw_name True mode");
        return 1;
    }
    for (const Dict& entry : base::at(accounts_data_, "account_info")) {
        Account account;
        account.entry = &entry;
        setUpAccount(account);
        if (!passesGuard(account)) continue;
        if (flag("revert")) {
            revertAccount(account);
        } else {
            for (const Dict& regionObj : base::at(entry, "regions")) forwardRegion(account, regionObj);
        }
        if (flag("s3backup")) Aws::uploadAllFiles("delete-peer-route", accounts_data_, account.target_location);
    }
    return core::AppExitCode().getStatus();
}

void PeerRouteDelete::buildGlobalOptions() {
    target_folder_ = base::textForm(base::at(base::at(accounts_data_, "terraform"), "terraform_output"));
    YAML_["filter_tgw_attachment_subnet"] = Common::getFilterAttachmentSubnetFlag(accounts_data_);
    Common::readGlobalConfigOption(accounts_data_, YAML_);
}

void PeerRouteDelete::setUpAccount(Account& account) {
    const Dict& entry = *account.entry;
    Common::logAccountHeader(entry);
    account.creds = Common::get_temp_creds_for_account(Common::get_role_arn(entry));
    account.id = base::textForm(base::at(entry, "account_id"));
    // The account id names a folder: it must stay one plain name inside the output folder.
    res::Globals::checkPlainName("account id", account.id);
    account.target_location = target_folder_ + "/" + account.id;
    Common::setupTargetFolder(accounts_data_, input_file_, account.target_location);
    if (flag("s3download")) Aws::downloadAllFiles(accounts_data_, account.target_location);
    // Before the writer makes it: a forward run may start the folder, a revert finds nothing there.
    account.folderMissing = CommandStart::missingAccountFolder(account.target_location);
    Terraform::setupAccountPath();
    account.accYaml = YAML_;
    Common::readAccountOption(entry, account.accYaml);
}

bool PeerRouteDelete::passesGuard(const Account& account) const {
    const bool exists = PeeringKit::isRevertInfoExist();
    if (!flag("revert") && exists) {
        logger().error(fmt::format("**Error** {} found for account {}. Please revert first (kelvo.delete_peer_route "
                                   "--revert) before rerunning kelvo.delete_peer_route for this account.",
                                   PeeringKit::REVERT_JSON, account.id));
        return false;
    }
    if (flag("revert") && !exists) {
        logger().warning(fmt::format("**Alert** {} NOT found for account {}, nothing to revert for this account.",
                                     PeeringKit::REVERT_JSON, account.id));
        // An account a stopped forward run never reached has none either, so no stop: the line
        // says where it was looked for, should that be the wrong place.
        if (account.folderMissing) logger().warning("  **Alert** " + *account.folderMissing);
        return false;
    }
    return true;
}

void PeerRouteDelete::revertAccount(Account& account) {
    account.revertInfo = PeeringKit::readRevertInfo();
    // The file may come from the bucket: only entries of this account and into their own peering.
    const Dict accepted = PeeringKit::checkRevertInfo(account.revertInfo, account.id);
    const bool failed = PeeringKit::restorePeeringRoute(accepted);
    if (!failed && accepted.size() == account.revertInfo.size()) {
        PeeringKit::deleteRevertInfo();
        // The bucket's copy too: a later --s3download would bring the record back, refuse every
        // forward run and replay the restored routes.
        Aws::deleteBucketObj(accounts_data_, account.target_location,
                             res::Globals::getRelativeTmpPath() + "/" + PeeringKit::REVERT_JSON);
        return;
    }
    logger().error(fmt::format("**Error** Error detected, please try --revert again or delete {} manually.",
                               PeeringKit::REVERT_JSON));
}

void PeerRouteDelete::forwardRegion(Account& account, const Dict& regionObj) {
    Common::logRegionHeader(regionObj);
    const std::string region = base::textForm(base::at(regionObj, "region"));
    Ec2Resource ec2_resource = Common::get_ec2_resource_handler(region, account.creds);
    Common::getTgwInGivenRegion(regionObj, accounts_data_, base::at(*account.entry, "account_id"));
    std::vector<Vpc> vpcs = ec2_resource.vpcs();
    Dict vpcsInRegionObj = Common::getVpcsInRegion(regionObj);
    // Each step needs the VPC's entry (its options, its transit gateways): no entry, no VPC.
    if (vpcsInRegionObj.empty()) logger().warning("  **Alert** no VPC listed for " + region);
    for (Vpc& vpc : vpcs) {
        if (!vpcsInRegionObj.contains(vpc.id())) continue;
        forwardVpc(account, ec2_resource, vpc, vpcsInRegionObj);
    }
    PeeringKit::storeRevertInfo(account.revertInfo);
}

void PeerRouteDelete::forwardVpc(Account& account, Ec2Resource& ec2_resource, Vpc& vpc, Dict& vpcsInRegionObj) {
    Common::logVpcHeader(vpc.data());
    Dict vpcYaml = account.accYaml;
    Common::readVpcOption(vpcsInRegionObj, vpc.id(), vpcYaml);
    const Dict& vpcEntry = vpcsInRegionObj[vpc.id()];
    std::vector<std::string> transit_gateways = {base::textForm(base::get(vpcEntry, "transit_gw_name"))};
    const Dict egress = base::get(vpcEntry, "transit_gw_egress_name");
    if (!egress.is_null()) transit_gateways.push_back(base::textForm(egress));

    auto peeringInfos = PeeringKit::discoverPeeringInfo(ec2_resource.client(), controller_.api_ep_url,
                                                        controller_.CID, vpc, transit_gateways);
    if (!peeringInfos) return;
    // On disk before each route deletion is sent: a failure or a kill at any point leaves every
    // route that may be gone in the file for --revert.
    PeeringKit::removePeeringRoute(ec2_resource, vpc, *peeringInfos, vpcYaml, [&] {
        Dict withThisVpc = account.revertInfo;
        mergeRecords(withThisVpc, *peeringInfos);
        PeeringKit::storeRevertInfo(withThisVpc);
    });
    mergeRecords(account.revertInfo, *peeringInfos);
    PeeringKit::storeRevertInfo(account.revertInfo);
}

}  // namespace

base::cmdline::Parser makeParser() {
    base::cmdline::Parser parser("kelvo.delete_peer_route", "Delete peering route");
    parser.addOption("ctrl_user", {"--ctrl_user"}, "Norvalis Controller username");
    parser.addFlag("s3backup", {"--s3backup"},
                   "At the end of kelvo.delete_peer_route, upload the generated account folder into S3");
    parser.addFlag("s3download", {"--s3download"},
                   "At the beginning of kelvo.delete_peer_route, download the archived account folder from S3");
    parser.addOption("yaml_file", {"--yaml_file"}, "specify input <yaml_file>");
    parser.addFlag("revert", {"--revert"}, "revert route table migration");
    parser.addFlag("dry_run", {"--dry_run"}, "Dry run kelvo.delete_peer_route logic and show what will be done");
    return parser;
}

int main(const std::vector<std::string>& argv) {
    const std::vector<std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    PeerRouteDelete command(makeParser().parse(words));
    return command.run("kelvo.delete_peer_route " + fmt::to_string(fmt::join(words, " ")));
}

void resetForTest() {
    base::log::resetForTest();
    logsetup::resetForTest();
    res::Globals::resetForTest();
    core::AppExitCode::resetForTest();
    Common::resetForTest();
    Aws::resetForTest();
    Terraform::resetForTest();
    PeeringKit::resetForTest();
    arm::Norvalis::resetForTest();
}

}  // namespace kelvo::_peer_route_delete
