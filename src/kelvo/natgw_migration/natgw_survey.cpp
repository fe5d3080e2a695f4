// The reading side of the NAT-gateway migration: the NAT-gateway table of discovery, and the
// sizing of the spoke gateways that are to take over the NAT gateways' Elastic IPs.
#include "kelvo/natgw_migration/natgw_survey.hpp"

#include <algorithm>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "base/error.hpp"
#include "ferrox/commands/DetermineGwSizeCmd.hpp"
#include "ferrox/commands/S3BackupCmdV2.hpp"
#include "ferrox/core/AwsClientManager.hpp"
#include "ferrox/core/CommandHistory.hpp"
#include "ferrox/core/Globals.hpp"
#include "ferrox/lib/natgw.hpp"
#include "ferrox/lib/rtb_backup.hpp"
#include "kelvo/res/Globals.hpp"

namespace kelvo::natgw_migration {
namespace {

using base::Dict;
using ferrox::core::Globals;
namespace kelvo_globals = kelvo::res;

// Surveys a VPC's NAT gateways and derives one spoke gateway description from each, cut to one per
// zone on request. populateGwSize drives this: it downloads the backup folder, opens
// CommandHistory and runs sizeNatGateways when no survey is recorded yet. Both paths then read the
// gateways back from CommandHistory, so first and repeated runs build the spokes from the same
// record. Zones are looked up once for ordering that record and again for the spokes. natgw_survey
// stands apart and just logs a table. Conditions that end the run leave as base::Exit through
// stopWith.
base::log::Logger& logger() { return base::log::getLogger("kelvo.natgw_migration.natgw_survey"); }

// A table cell: the text, or the fallback where the description has none.
std::string textOf(const Dict& v, const char* fallback = "-") {
    return v.is_string() ? v.get<std::string>() : fallback;
}

std::string ruler() { return "  " + std::string(85, '.'); }

std::string tableRow(const Dict& natgw) {
    const Dict addresses = base::get(natgw, "NatGatewayAddresses", Dict::array());
    const Dict first = addresses.is_array() && !addresses.empty() ? addresses[0] : Dict::object();
    // The widths must match the header in natgw_survey. An id such as "nat-" plus 17 characters
    // takes 21 columns and two spaces, which gives the header's 23; "subnet-" plus 17 takes 24 and
    // two, which gives 26. Just the first address is shown, with "-" when there is none.
    return fmt::format("  {}  {}  {:<9}{:<17}{}", textOf(base::get(natgw, "NatGatewayId")),
                       textOf(base::get(natgw, "SubnetId")), textOf(base::get(natgw, "ConnectivityType"), ""),
                       textOf(base::get(first, "PublicIp")), textOf(base::get(first, "PrivateIp")));
}

// A description without ConnectivityType does not equal "public" and so is treated as not public.
bool isPublic(const Dict& natgw) { return base::get(natgw, "ConnectivityType") == "public"; }

// The zone of a subnet, null when EC2 describes no such subnet.
Dict subnetZone(cloud::aws::Client& ec2_client, const std::string& subnet_id) {
    const Dict reply = ec2_client.call("DescribeSubnets", {{"SubnetIds", Dict::array({subnet_id})}});
    const Dict subnets = base::get(reply, "Subnets", Dict::array());
    if (subnets.empty()) return nullptr;
    return base::get(subnets[0], "AvailabilityZone");
}

template <typename Element>
std::pair<std::vector<Element>, std::vector<Element>> splitByZone(
    const std::vector<Element>& elements, const std::function<Dict(const Element&)>& zoneOf) {
    // The first element of each zone is kept and later ones go to the duplicates, both in input
    // order: zones a, a, b give the first and third as kept and the second as duplicate. A null
    // zone gets no treatment of its own, so callers that care must deal with it beforehand.
    std::vector<Dict> zones;
    std::vector<Element> kept, duplicates;
    for (const Element& element : elements) {
        const Dict zone = zoneOf(element);
        if (std::find(zones.begin(), zones.end(), zone) != zones.end()) {
            duplicates.push_back(element);
        } else {
            zones.push_back(zone);
            kept.push_back(element);
        }
    }
    return {std::move(kept), std::move(duplicates)};
}

// Leaves by exception rather than ending the process on the spot, so destructors of the callers
// still run.
[[noreturn]] void stopWith(const std::string& line) {
    logger().error(line);
    throw base::Exit{1};
}

// Zones ascending by code point; records whose zone is unknown go last. Stable.
void sortByZone(std::vector<NatGwInfoExtend>& infos) {
    std::stable_sort(infos.begin(), infos.end(), [](const NatGwInfoExtend& a, const NatGwInfoExtend& b) {
        // Settles the null cases before the strings are read, since get would meet a null
        // otherwise. A known zone sorts before null, null does not sort before a known zone, and
        // two nulls count as equal, which keeps the ordering strict as std::stable_sort requires.
        if (a.gw_zone.is_null() || b.gw_zone.is_null()) return !a.gw_zone.is_null() && b.gw_zone.is_null();
        return a.gw_zone.get<std::string>() < b.gw_zone.get<std::string>();
    });
}

bool onePerZone(const Dict& YAML) { return base::truthy(base::get(YAML, "natgw_replace_one_spoke_per_az")); }

// Lists, backs up the route tables, sizes and records the VPC's public NAT gateways; uploads
// the backup folder once two or more are recorded.
void sizeNatGateways(const ferrox::core::ConfigAdaptor& view, const Dict& YAML, cloud::aws::Client& ec2,
                     cloud::aws::Client& cw, cloud::aws::Client& s3, const std::string& folder) {
    const Dict natgws = ferrox::lib::get_existing_natgws(ec2, nullptr, view.vpc_id);
    Dict publicNatgws = Dict::array();
    for (const Dict& natgw : natgws)
        if (isPublic(natgw)) publicNatgws.push_back(natgw);
    if (publicNatgws.empty()) stopWith("  **Error** No available public NAT gateway found in " + view.vpc_id);

    const int found = static_cast<int>(publicNatgws.size());
    // Mode 2 counts one spoke for each public NAT gateway; other modes are capped by HS_LIMIT. If
    // the limit were 2 and three gateways were found, mode 2 would give 3 and the others 2.
    const int spokeCount = view.hs_mode == 2 ? found : std::min(found, Globals::HS_LIMIT);
    Dict ids = Dict::array();
    for (const Dict& natgw : publicNatgws) ids.push_back(base::at(natgw, "NatGatewayId"));
    // Done before the survey is recorded, because populateGwSize skips this whole function once it
    // is. A failure here therefore leaves the survey to be run again, backup included.
    ferrox::lib::backupAllRtbs(ec2, folder, view.vpc_id, nullptr, ids, "v2");

    ferrox::commands::DetermineGwSizeCmd sizing(ec2, cw, spokeCount, publicNatgws);
    sizing.execute();
    std::vector<NatGwInfoExtend> infos;
    for (const auto& sized : sizing.getNatGwInfo()) infos.emplace_back(sized);
    // Zones must be filled in before the sort and the split below, as both go by gw_zone.
    NatGwSurvey::populate_az_info_into_natgw_info(ec2, infos, view.vpc_id);
    sortByZone(infos);
    // Moves the first gateway of each zone to the front without dropping the rest: a1, a2, b1
    // becomes a1, b1, a2. The second record is then in another zone whenever there is one, and it
    // matches the second spoke that populateGwSize keeps, which is the pair replace_natgw takes by
    // index 1.
    if (onePerZone(YAML)) {
        auto [firsts, rest] = NatGwSurvey::removeDuplicateNatGwInfoExtend(infos);
        firsts.insert(firsts.end(), rest.begin(), rest.end());
        infos = std::move(firsts);
    }
    // The conversion to the base type leaves gw_zone behind, so the record gets its order from the
    // zones but not the zones themselves; get_spoke_gw_infos looks them up again.
    ferrox::core::CommandHistory::log_natgw_survey_cmd(
        std::vector<ferrox::lib::NatGwInfo>(infos.begin(), infos.end()));
    if (infos.empty()) stopWith("**Error** no NATgw found!");
    // The record above is already written at this point, but the upload below is not reached with
    // a single gateway.
    if (infos.size() == 1)
        stopWith("**Error** replace natgw and retain eip requires at least two Natgws, only 1 is found");
    ferrox::commands::S3BackupCmdV2(s3, view.backup_descriptor).upload();
}

}  // namespace

// The base is rebuilt from a description with the three keys, and the sizing results are then
// copied one by one. A base field that is not derived from those keys needs its own assignment
// here, or it is lost in the conversion. The zone is not set here;
// populate_az_info_into_natgw_info does that.
NatGwInfoExtend::NatGwInfoExtend(const ferrox::lib::NatGwInfo& natgw)
    : ferrox::lib::NatGwInfo(Dict{{"NatGatewayId", natgw.nat_gw_id},
                                  {"SubnetId", natgw.subnet_id},
                                  {"NatGatewayAddresses", natgw.addresses}}) {
    subnet_cidr = natgw.subnet_cidr;
    gateway_size = natgw.gateway_size;
    initial_gateway_size = natgw.initial_gateway_size;
    bps = natgw.bps;
}

Dict NatGwInfoExtend::toDict() const {
    Dict fields = ferrox::lib::NatGwInfo::toDict();
    fields["gw_zone"] = gw_zone;
    return fields;
}

std::optional<std::string> natgwIdBySubnet(base::log::Logger& log, cloud::aws::Client& ec2_client,
                                           const std::string& subnet_id, const std::string& vpc_id) {
    const Dict natgws = ferrox::lib::get_natgw_by_subnet(ec2_client, subnet_id, vpc_id);
    if (natgws.empty()) {
        log.info(fmt::format("  No Natgw found in {}::{}", vpc_id, subnet_id));
        return std::nullopt;
    }
    // When several gateways are returned for the subnet, the first one counts.
    return base::at(natgws[0], "NatGatewayId").get<std::string>();
}

// Matches by subnet because a NAT gateway that is created again gets a new id while its subnet
// stays the same. CommandHistory::init must have run for this VPC before.
Dict& refreshedNatgwInfos(base::log::Logger& log, cloud::aws::Client& ec2_client,
                          const ferrox::core::ConfigAdaptor& ca) {
    Dict& natgws = ferrox::core::CommandHistory::get_discovered_natgws();
    for (Dict& natgw : natgws) {
        const auto id =
            natgwIdBySubnet(log, ec2_client, base::at(natgw, "subnet_id").get<std::string>(), ca.vpc_id);
        // Writes through the reference into the table that get_discovered_natgws gave out. A
        // subnet without a gateway keeps its recorded id, so the entry still names the gateway
        // that used to stand there.
        if (id) natgw["nat_gw_id"] = *id;
    }
    return natgws;
}

void NatGwSurvey::natgw_survey(cloud::aws::Client& ec2_client, const std::string& vpc_id) {
    logger().info("- Disocver NAT gateways");
    const Dict natgws = ferrox::lib::get_existing_natgws(ec2_client, nullptr, vpc_id);
    logger().info(ruler());
    logger().info(
        fmt::format("  {:<23}{:<26}{:<9}{:<17}{}", "ID", "subnet", "Type", "Public IP", "Private IP"));
    logger().info(ruler());
    // Private gateways get their row and a warning as well; they are left out of the sizing by the
    // same isPublic test in sizeNatGateways.
    for (const Dict& natgw : natgws) {
        logger().info(tableRow(natgw));
        if (!isPublic(natgw))
            logger().warning(fmt::format("  **Alert** private NAT gateway detected {} in {} -- skipped",
                                         textOf(base::get(natgw, "NatGatewayId")), vpc_id));
    }
}

std::optional<std::string> NatGwSurvey::get_natgw_id_by_subnet(cloud::aws::Client& ec2_client,
                                                               const std::string& subnet_id,
                                                               const std::string& vpc_id) {
    return natgwIdBySubnet(logger(), ec2_client, subnet_id, vpc_id);
}

Dict& NatGwSurvey::get_natgw_infos(cloud::aws::Client& ec2_client, const ferrox::core::ConfigAdaptor& ca) {
    return refreshedNatgwInfos(logger(), ec2_client, ca);
}

void NatGwSurvey::populate_az_info_into_natgw_info(cloud::aws::Client& ec2_client,
                                                   std::vector<NatGwInfoExtend>& natgw_infos,
                                                   const std::string& vpc_id) {
    // A failed lookup is logged and the loop goes on; the record keeps the gw_zone it had, and a
    // null one is sorted last afterwards.
    for (auto& info : natgw_infos) {
        const Dict zone = subnetZone(ec2_client, info.subnet_id);
        if (zone.is_null())
            logger().error(
                fmt::format("  **Error** failed to lookup az info for {} in {}", info.nat_gw_id, vpc_id));
        else
            info.gw_zone = zone;
    }
}

Dict NatGwSurvey::populateGwSize(const Dict& config, const Dict& YAML) {
    logger().info("- Deduce gateway size");
    Globals::dry_run = kelvo_globals::Globals::getDryRun();
    const ferrox::core::ConfigAdaptor view(config);
    auto manager = std::make_shared<ferrox::core::AwsClientManager>(config);
    Globals::aws_client_manager = manager;
    cloud::aws::Client ec2 = manager->getEc2Client();
    cloud::aws::Client cw = manager->getCwClient();
    cloud::aws::Client s3 = manager->getS3Client();

    // Precedes CommandHistory::init so that the history opened is the one from the bucket, and a
    // survey recorded and uploaded by an earlier run is found instead of being repeated.
    ferrox::commands::S3BackupCmdV2(s3, view.backup_descriptor).download();
    const std::string folder = view.backup_descriptor.getAbsolutePath();
    ferrox::core::CommandHistory::init(folder, view.vpc_id, "v2");
    if (!ferrox::core::CommandHistory::is_command_i_done(ferrox::core::CommandHistory::NATGW_SURVEY))
        sizeNatGateways(view, YAML, ec2, cw, s3, folder);

    // Read after the optional sizing, so a survey recorded just now is included.
    const Dict& discovered = ferrox::core::CommandHistory::get_discovered_natgws();
    Dict spokes = get_spoke_gw_infos(ec2, discovered, view.vpc_id);
    if (spokes.empty()) stopWith("**Error** no NATgw found, please clear history.json and try again!");
    if (onePerZone(YAML)) {
        // Two gateways in the same zone leave one spoke here, and the run stops, because
        // replace_natgw needs two spoke infos. Without the per-zone setting both spokes would be
        // returned.
        spokes = removeDuplicate(spokes).first;
        if (spokes.size() == 1)
            stopWith(
                "**Error** All natgw are in the same AZ, only 1 spoke is needed -- not able to handle this "
                "case yet");
    }
    return spokes;
}

Dict NatGwSurvey::get_spoke_gw_infos(cloud::aws::Client& ec2_client, const Dict& natgw_infos,
                                     const std::string& vpc_id) {
    Dict spokes = Dict::array();
    for (const Dict& natgw : natgw_infos) {
        // nrvs_cidr stays null in this function, but the key has to exist: replace_natgw reads it
        // with base::at as the range of the new gateway. A record lacking size, eip, nat_gw_id or
        // subnet_id ends the call with an exception.
        Dict spoke = {{"gw_zone", nullptr},
                      {"nrvs_cidr", nullptr},
                      {"nrvs_gw_size", base::at(natgw, "size")},
                      {"eip", base::at(natgw, "eip")},
                      {"nat_id", base::at(natgw, "nat_gw_id")}};
        const Dict zone = subnetZone(ec2_client, base::at(natgw, "subnet_id").get<std::string>());
        // The spoke is kept even without a zone, so the result has one entry per record in the
        // same order.
        if (zone.is_null())
            logger().error(fmt::format("  **Error** failed to lookup az info for {} in {}",
                                       textOf(spoke["nat_id"]), vpc_id));
        else
            spoke["gw_zone"] = zone;
        spokes.push_back(std::move(spoke));
    }
    return spokes;
}

std::pair<Dict, Dict> NatGwSurvey::removeDuplicate(const Dict& elements) {
    const std::vector<Dict> items(elements.begin(), elements.end());
    // Elements must carry the gw_zone key, though its value may be null as get_spoke_gw_infos
    // leaves it after a failed lookup.
    auto [kept, duplicates] =
        splitByZone<Dict>(items, [](const Dict& element) { return base::at(element, "gw_zone"); });
    return {Dict(kept), Dict(duplicates)};
}

std::pair<std::vector<NatGwInfoExtend>, std::vector<NatGwInfoExtend>>
NatGwSurvey::removeDuplicateNatGwInfoExtend(const std::vector<NatGwInfoExtend>& elements) {
    return splitByZone<NatGwInfoExtend>(elements,
                                        [](const NatGwInfoExtend& element) { return element.gw_zone; });
}

}  // namespace kelvo::natgw_migration
