// The command kelvo.cleanup: start-up, the account, region and VPC walks, the per-VPC deletion
// steps and the per-region VPN-gateway phase. The deletions themselves, with their modes and
// retries, are CleanUp's; this body fixes their order and which failures it rides over.
#include "kelvo/_cleanup.hpp"

#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "kelvo/aws.hpp"
#include "kelvo/cleanupkit.hpp"
#include "kelvo/commandstart.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/core/AppExitCode.hpp"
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
        if (key == "Name" && value.is_string() && value.get<std::string>().starts_with("norvalis-")) named = true;
    }
    return marked && named;
}

std::optional<std::string> optionalText(const Dict& value) {
    if (value.is_null()) return std::nullopt;
    return base::textForm(value);
}

class Cleanup {
public:
    explicit Cleanup(Dict args) : args_(std::move(args)) {}

    int run(const std::string& commandLine);

private:
    struct Region {
        const Dict* regionObj = nullptr;
        std::string name;
        Dict creds;
        std::optional<std::string> tgwInRegion;
        Dict cleanupResources;
        Dict vpcsInRegionObj;
    };

    bool dryRun() const { return args_["dry_run"].get<bool>(); }
    std::string inputFile() const;
    void buildOptions();
    void walkAccount(const Dict& account);
    void walkRegion(const Dict& account, const Dict& creds, const Dict& accYaml, const Dict& regionObj);
    bool selected(const Region& region, const Vpc& vpc) const {
        return region.vpcsInRegionObj.empty() || region.vpcsInRegionObj.contains(vpc.id());
    }
    void deleteVpcResources(Region& region, Client& ec2_client, Vpc& vpc, const Dict& vpcYaml);
    void deleteOriginRouteTables(Client& ec2_client, Vpc& vpc);
    void deleteUnassociatedRouteTables(Client& ec2_client, Vpc& vpc, const std::vector<std::string>& attachmentSubnets);
    Dict vpcEntry(const Region& region, const Vpc& vpc) const {
        return base::get(region.vpcsInRegionObj, vpc.id(), Dict::object());
    }
    void removeVpnGateways(Region& region, Client& ec2_client, std::vector<Vpc>& vpcs);

    Dict args_;
    std::string input_file_;
    Dict accounts_data_;
    Dict YAML_ = Dict::object();
    Dict cleanup_vpc_cidrs_;
    ControllerSession controller_;
    std::string target_folder_;
};

std::string Cleanup::inputFile() const {
    std::string input_file;
    const Dict& s3 = args_["s3_yaml_download"];
    const Dict& local = args_["yaml_file"];
    if (s3.is_string()) {
        const auto downloaded = Aws::downloadS3Yaml(s3.get<std::string>());
        if (!downloaded) {
            std::cout << "Failed to download YAML File from S3 using the yaml info: " << s3.get<std::string>()
                      << std::endl;
            throw base::Exit{1};
        }
        input_file = *downloaded;
    } else if (local.is_string() && !local.get<std::string>().empty()) {
        input_file = local.get<std::string>();
    } else {
        std::cout << "Missing input yaml! Please use --s3_yaml_download to download from S3  or --yaml_file to "
                     "specify the local filename"
                  << std::endl;
    }
    std::error_code error;
    if (!std::filesystem::is_regular_file(input_file, error)) {
        std::cout << "YAML File " << input_file << " does not exist" << std::endl;
        throw base::Exit{1};
    }
    return input_file;
}

int Cleanup::run(const std::string& commandLine) {
    if (dryRun()) {
        CleanUp::setDryRun();
        Terraform::setDryRun();
        PeeringKit::setDryRun();
        Aws::setDryRun();
    }
    input_file_ = inputFile();
    accounts_data_ = CommandStart::loadYamlAndSetUpLogs(input_file_, commandLine);
    buildOptions();
    if (!accounts_data_.contains("cleanup")) {
        logger().error("Cleanup section in YAML File does not exist");
        return 1;
    }
    controller_ = CommandStart::loginToController(accounts_data_, args_);
    target_folder_ = base::textForm(base::at(base::at(accounts_data_, "terraform"), "terraform_output"));
    for (const Dict& account : base::at(accounts_data_, "account_info")) walkAccount(account);
    return core::AppExitCode().getStatus();
}

void Cleanup::buildOptions() {
    CommandStart::readCidrLimits(accounts_data_, YAML_);
    YAML_["template_type"] = Terraform::terraformTemplateExist(Common::getTemplateFormat(accounts_data_));
    if (accounts_data_.contains("cleanup")) {
        const Dict report_only = base::get(accounts_data_["cleanup"], "report_only");
        YAML_["report_only"] = report_only;
        if (base::equalsTrue(report_only)) CleanUp::setReportOnly();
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
    Common::setupTargetFolder(accounts_data_, input_file_, target_location);
    Terraform::setupAccountPath();
    Dict accYaml = YAML_;
    Common::readAccountOption(account, accYaml);
    // The switch-traffic revert record is void once the origin resources are gone.
    Terraform::deleteRevertInfo();
    Aws::deleteBucketObj(accounts_data_, target_location, res::Globals::getRelativeTmpPath() + "/revert.json");
    for (const Dict& regionObj : base::at(account, "regions")) walkRegion(account, creds, accYaml, regionObj);
}

void Cleanup::walkRegion(const Dict& account, const Dict& creds, const Dict& accYaml, const Dict& regionObj) {
    Common::logRegionHeader(regionObj);
    Region region;
    region.regionObj = &regionObj;
    region.name = base::textForm(base::at(regionObj, "region"));
    region.creds = creds;
    Ec2Resource ec2_resource = Common::get_ec2_resource_handler(region.name, creds);
    Client& ec2_client = ec2_resource.client();
    region.tgwInRegion =
        optionalText(Common::getTgwInGivenRegion(regionObj, accounts_data_, base::at(account, "account_id")));
    region.cleanupResources = Common::getCleanupResources(accounts_data_);
    const Dict managedTgw = Common::getManagedTgwFlag(account);
    region.vpcsInRegionObj = Common::getVpcsInRegion(regionObj);
    std::vector<Vpc> vpcs = ec2_resource.vpcs();
    for (Vpc& vpc : vpcs) {
        if (!selected(region, vpc)) continue;
        Common::logVpcHeader(vpc.data());
        logger().warning("- Process " + region.name + "/" + vpc.id());
        Dict vpcYaml = accYaml;
        Common::readVpcOption(region.vpcsInRegionObj, vpc.id(), vpcYaml);
        Common::initResourceLogger(accounts_data_, base::at(account, "account_id"), vpc.id(), "a");
        if (base::isTrue(managedTgw)) {
            // Its spoke gateway must be released on the controller first, which this command
            // does not do yet: deleting underneath it would strand the gateway.
            logger().error("  **Error** " + vpc.id() +
                           " is in a managed transit gateway account, whose controller-side release is not "
                           "supported: left as it is");
            continue;
        }
        deleteVpcResources(region, ec2_client, vpc, vpcYaml);
    }
    removeVpnGateways(region, ec2_client, vpcs);
}

void Cleanup::deleteVpcResources(Region& region, Client& ec2_client, Vpc& vpc, const Dict& vpcYaml) {
    deleteOriginRouteTables(ec2_client, vpc);
    if (hasKeyword(region.cleanupResources, "INTERNAL_LB")) {
        Client elbv2_client = Common::get_elbv2_client(region.name, region.creds);
        logFailure([&] { CleanUp::deleteInternalLb(elbv2_client, vpc); });
    }
    logFailure([&] { CleanUp::deleteNatGw(ec2_client, vpc, region.cleanupResources); });

    std::vector<std::string> attachmentSubnets;
    const Dict filter =
        base::get(base::get(accounts_data_, "config", Dict::object()), "filter_tgw_attachment_subnet");
    // Looked up before the attachment goes: afterwards AWS no longer names its subnets.
    if (base::isTrue(filter)) attachmentSubnets = Aws::getTgwAttachementSubnets(ec2_client, vpc, region.tgwInRegion);
    CleanUp::deleteVpcAttachement(ec2_client, vpc, region.tgwInRegion, region.cleanupResources);
    if (base::equalsTrue(filter)) logFailure([&] { CleanUp::deleteSubnet(ec2_client, attachmentSubnets); });

    deleteUnassociatedRouteTables(ec2_client, vpc, attachmentSubnets);

    const bool configuredNames = base::equalsTrue(base::get(vpcYaml, "configure_gw_name"));
    if (!cleanup_vpc_cidrs_.is_null()) {
        const Dict entry = vpcEntry(region, vpc);
        const std::string gw_name =
            configuredNames ? base::textForm(base::get(entry, "spoke_gw_name"))
                            : SwitchTraffic::deduceGwNameWithSubnetCidr(region.name, base::get(entry, "nrvs_cidr"));
        CleanUp::deleteVpcCidr(ec2_client, vpc, cleanup_vpc_cidrs_, controller_.api_ep_url + "api", controller_.CID,
                               gw_name);
    }
    logFailure([&] { CleanUp::detachVpnGateway(ec2_client, vpc, region.cleanupResources); });

    if (hasKeyword(region.cleanupResources, "PEERING") && configuredNames) {
        const Dict entry = vpcEntry(region, vpc);
        std::vector<std::string> transit_gateways = {base::textForm(base::get(entry, "transit_gw_name"))};
        if (const auto egress = optionalText(base::get(entry, "transit_gw_egress_name")))
            transit_gateways.push_back(*egress);
        PeeringKit::deletePeering(ec2_client, controller_.api_ep_url, controller_.CID, transit_gateways, vpc, vpcYaml);
    }
}

void Cleanup::deleteOriginRouteTables(Client& ec2_client, Vpc& vpc) {
    Dict rtb_target_rtb_map = Dict::object();
    CleanUp::lookupOrgRoutingTable(vpc, rtb_target_rtb_map);
    logger().info("- Delete original route tables");
    for (const auto& [origin, _] : rtb_target_rtb_map.items()) CleanUp::deleteRoutingTable(ec2_client, origin);
}

void Cleanup::deleteUnassociatedRouteTables(Client& ec2_client, Vpc& vpc,
                                            const std::vector<std::string>& attachmentSubnets) {
    RoutingTables routingTables(vpc.id());
    logger().info("- Delete all non associated route tables");
    for (Ec2Object& rtb : vpc.routeTables()) {
        const auto associations = DiscoveryKit::discoverSubnetAssociations(vpc, routingTables, rtb, attachmentSubnets);
        if (associations.isMainRTB || associations.subnetAssociationCount != 0) continue;
        if (isPlatformTable(base::get(rtb.data(), "Tags", Dict::array()))) {
            logger().info("  " + rtb.id() + " - Norvalis-Created-Resource (skipped)");
            continue;
        }
        CleanUp::deleteRoutingTable(ec2_client, rtb.id());
    }
}

void Cleanup::removeVpnGateways(Region& region, Client& ec2_client, std::vector<Vpc>& vpcs) {
    Client dc_client = Common::get_dc_client_handler(region.name, region.creds);
    Common::logVgwRemovalHeader();
    for (Vpc& vpc : vpcs) {
        if (!selected(region, vpc)) continue;
        try {
            CleanUp::waitUntilVgwDetached(ec2_client, vpc, region.cleanupResources);
        } catch (const std::exception&) {
            logger().info("  Detaching VGW takes 10-15 minutes. Please try to rerun kelvo.cleanup after 30 min to "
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
                logger().info("  Deleting VGW takes 10-15 minutes. Please try to rerun kelvo.cleanup after 30 min "
                              "to make sure VGW is deleted.");
        } catch (const std::exception&) {
            // The gateway stays for a later run; the operations logged why.
        }
    }
}

}  // namespace

base::cmdline::Parser makeParser() {
    base::cmdline::Parser parser("kelvo.cleanup", "Delete origin route tables, VPC attachments and TGWs after migration");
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
