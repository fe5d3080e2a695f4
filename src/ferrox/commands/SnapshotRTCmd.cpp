// The route snapshot of the NAT-gateway replacement and its undo.
#include "ferrox/commands/SnapshotRTCmd.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "ferrox/core/AwsClientManager.hpp"
#include "ferrox/core/Globals.hpp"
#include "ferrox/lib/jsonfile.hpp"
#include "ferrox/lib/natgw.hpp"
#include "ferrox/lib/rtb_backup.hpp"
#include "kelvo/aws.hpp"

namespace ferrox::commands {
namespace {

using base::Dict;

base::log::Logger& logger() { return base::log::getLogger("ferrox.commands.SnapshotRTCmd"); }

// The destination members a route is addressed by in ReplaceRoute and CreateRoute.
Dict destinationOf(const Dict& route) {
    Dict destination = Dict::object();
    for (const char* key : {"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId"})
        if (base::get(route, key).is_string()) destination[key] = route[key];
    return destination;
}

// The NAT gateway that stands in each recorded subnet now, looked up before any route
// changes, so a subnet without an available one stops the undo with every route as it was.
Dict currentNatgws(cloud::aws::Client& ec2, const Dict& natgwSubnets, const std::string& vpcId) {
    Dict current = Dict::object();
    for (const auto& [oldId, subnet] : natgwSubnets.items()) {
        const Dict standing = lib::get_available_natgw_by_subnet(ec2, subnet.get<std::string>(), vpcId);
        if (standing.empty())
            throw std::runtime_error(fmt::format("no NAT gateway stands in {} to take the routes of {}",
                                                 subnet.get<std::string>(), oldId));
        current[oldId] = standing[0]["NatGatewayId"];
    }
    return current;
}

// EC2 answers a replacement of a route the table lacks with InvalidParameterValue ("There is
// no route defined for ..."); a creation then either makes it or says what is really wrong.
bool routeGone(const cloud::aws::ClientError& e) {
    return e.code() == "InvalidRoute.NotFound" || e.code() == "InvalidParameterValue";
}

// False when the route table no longer exists: none of its routes is left to restore.
bool pointRouteAt(cloud::aws::Client& ec2, const std::string& tableId, const Dict& route, const Dict& natgwId) {
    Dict params = destinationOf(route);
    params["RouteTableId"] = tableId;
    params["NatGatewayId"] = natgwId;
    try {
        ec2.call("ReplaceRoute", params);
        return true;
    } catch (const cloud::aws::ClientError& e) {
        if (kelvo::Aws::routeTableGone(e)) return false;
        if (!routeGone(e)) throw;
    }
    try {
        ec2.call("CreateRoute", params);
    } catch (const cloud::aws::ClientError& e) {
        if (kelvo::Aws::routeTableGone(e)) return false;
        throw;
    }
    return true;
}

}  // namespace

SnapshotRTMemento::SnapshotRTMemento(Dict attributes) : attributes_(std::move(attributes)) {
    for (const char* key : {"folder", "vpc_id", "tag", "natgw_subnets"}) base::at(attributes_, key);
}

void SnapshotRTMemento::restore() {
    const std::string vpcId = attributes_["vpc_id"].get<std::string>();
    const std::string path = lib::rtbBackupPath(attributes_["folder"].get<std::string>(), attributes_["tag"]);
    const auto backup = lib::readJsonFile(path);
    if (!backup) throw base::ValueError(fmt::format("{}: the route snapshot {} is missing", vpcId, path));
    cloud::aws::Client ec2 = core::Globals::aws_client_manager->getEc2Client();
    const Dict current = currentNatgws(ec2, attributes_["natgw_subnets"], vpcId);
    logger().info("- Restore the routes to the NAT gateways of " + vpcId);
    for (const Dict& table : base::get(*backup, "route_tables", Dict::array())) {
        const std::string tableId = base::at(table, "RouteTableId").get<std::string>();
        for (const Dict& route : base::get(table, "Routes", Dict::array())) {
            const Dict target = base::get(route, "NatGatewayId");
            if (!target.is_string() || !current.contains(target.get<std::string>())) continue;
            const Dict& now = current[target.get<std::string>()];
            logger().info(fmt::format("  {} {} -> {}", tableId, base::jsonCompact(destinationOf(route)),
                                      now.get<std::string>()));
            if (core::Globals::dry_run || pointRouteAt(ec2, tableId, route, now)) continue;
            logger().warning(fmt::format("  **Alert** route table {} no longer exists: nothing of it to restore",
                                         tableId));
            break;
        }
    }
}

SnapshotRTCmd::SnapshotRTCmd(cloud::aws::Client ec2_client, std::string folder, std::string vpc_id,
                             Dict natgw_infos, const Dict& /*s3_bucket*/, std::string tag, std::string version)
    : ec2_(std::move(ec2_client)),
      folder_(std::move(folder)),
      vpc_id_(std::move(vpc_id)),
      natgw_infos_(std::move(natgw_infos)),
      tag_(std::move(tag)),
      version_(std::move(version)) {}

void SnapshotRTCmd::deleteSnapshot() {
    const std::string path = lib::rtbBackupPath(folder_, tag_);
    if (!std::filesystem::exists(path)) return;
    logger().info("  Remove the earlier route snapshot " + path);
    if (!core::Globals::dry_run) std::filesystem::remove(path);
}

std::unique_ptr<SnapshotRTMemento> SnapshotRTCmd::execute() {
    Dict ids = Dict::array();
    Dict subnets = Dict::object();
    for (const Dict& info : natgw_infos_) {
        ids.push_back(base::at(info, "nat_gw_id"));
        subnets[base::at(info, "nat_gw_id").get<std::string>()] = base::at(info, "subnet_id");
    }
    lib::backupAllRtbs(ec2_, folder_, vpc_id_, tag_, ids, version_);
    return std::make_unique<SnapshotRTMemento>(
        Dict{{"folder", folder_}, {"vpc_id", vpc_id_}, {"tag", tag_}, {"natgw_subnets", subnets}});
}

}  // namespace ferrox::commands
