// The AWS discovery kit: read-only probes of one region or one VPC that log their findings.
#include "kelvo/discoverykit.hpp"

#include <functional>
#include <vector>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/res/Globals.hpp"

namespace kelvo {
namespace {

base::log::Logger& logger() { return base::log::getLogger("kelvo.discoverykit"); }

std::string text(const base::Dict& entry, std::string_view key) {
    return base::at(entry, key).get<std::string>();
}

// A list the answer may leave out when it is empty.
base::Dict listOf(const base::Dict& reply, std::string_view key) {
    return base::get(reply, key, base::Dict::array());
}

base::Dict oneFilter(const std::string& name, const std::string& value) {
    return base::Dict::array({{{"Name", name}, {"Values", base::Dict::array({value})}}});
}

// An instance on its way out is no longer a gateway of the VPC.
bool isLive(const base::Dict& instance) {
    const base::Dict state = base::get(base::get(instance, "State", base::Dict::object()), "Name", "");
    return state != "terminated" && state != "shutting-down";
}

// The CIDRs behind the far end of a peering; none when the end has no CidrBlockSet.
base::Dict farEndCidrs(const base::Dict& vpcInfo) {
    base::Dict cidrs = base::Dict::array();
    for (const auto& block : listOf(vpcInfo, "CidrBlockSet")) cidrs.push_back(text(block, "CidrBlock"));
    return cidrs;
}

// Alerts for the live peerings of one side of the VPC; true when one was alerted.
bool alertPeerings(const std::vector<cloud::aws::resources::Ec2Object>& peerings, const std::string& farEnd) {
    bool found = false;
    for (auto peering : peerings) {
        const base::Dict& data = peering.data();
        if (text(base::at(data, "Status"), "Code") == "deleted") continue;
        const base::Dict& end = base::at(data, farEnd);
        logger().warning(fmt::format("  **Alert** {} - {} - {} - {}", peering.id(), text(end, "VpcId"),
                                     text(end, "OwnerId"), base::textForm(farEndCidrs(end))));
        found = true;
    }
    return found;
}

// One step line, then one line per entry of the answer's list, or the nothing-found line.
void inventory(cloud::aws::Client& ec2_client, const std::string& operation, const std::string& listKey,
               const std::string& kind, const std::function<std::string(const base::Dict&)>& lineOf) {
    logger().info(fmt::format("- Discover {}", kind));
    const base::Dict entries = listOf(ec2_client.call(operation), listKey);
    if (entries.empty()) {
        logger().info(fmt::format("  no {} found", kind));
        return;
    }
    for (const auto& entry : entries) logger().info("  " + lineOf(entry));
}

}  // namespace

void DiscoveryKit::setRegion(const std::string& region) {
    logger().debug("");
    logger().debug(fmt::format("Region {}:", region));
    region_ = region;
}

const std::optional<std::string>& DiscoveryKit::getRegion() { return region_; }

const base::Dict& DiscoveryKit::getVpcRoutingTableAlert() { return vpcRoutingTableALert_; }

std::optional<res::Igw> DiscoveryKit::checkVpcForIgw(cloud::aws::Client& ec2_client,
                                                     cloud::aws::resources::Vpc& vpc) {
    const std::string& vpcId = vpc.id();
    logger().info(fmt::format("- Check {} for IGW", vpcId));
    const base::Dict reply =
        ec2_client.call("DescribeInternetGateways", {{"Filters", oneFilter("attachment.vpc-id", vpcId)}});
    const base::Dict gateways = listOf(reply, "InternetGateways");
    if (gateways.empty()) {
        logger().warning(fmt::format("  **Alert** {} has no IGW", vpcId));
        return std::nullopt;
    }
    res::Igw igw(gateways.front(), vpcId);
    logger().info(fmt::format("  {} has {}", vpcId, igw.igwId));
    return igw;
}

void DiscoveryKit::checkVpcForPeerings(cloud::aws::resources::Vpc& vpc) {
    logger().info(fmt::format("- Check {} for peerings", vpc.id()));
    const bool accepted = alertPeerings(vpc.acceptedVpcPeeringConnections(), "RequesterVpcInfo");
    const bool requested = alertPeerings(vpc.requestedVpcPeeringConnections(), "AccepterVpcInfo");
    if (!accepted && !requested) logger().info("  No peering found");
}

std::optional<bool> DiscoveryKit::checkOnboardAccount(const std::string& api_ep_url, const std::string& CID,
                                                      const base::Dict& accountId) {
    const auto response = arm::Norvalis::list_accounts(api_ep_url + "api", CID);
    const base::Dict answer = base::Dict::parse(response.body);
    base::Dict accountNames = base::Dict::array();
    for (const auto& account : base::at(base::at(answer, "results"), "account_list")) {
        if (base::at(account, "account_number") == accountId)
            accountNames.push_back(base::at(account, "account_name"));
    }
    if (accountNames.empty()) return true;
    const base::Dict expected = "aws-" + base::textForm(accountId);
    for (const auto& name : accountNames) {
        if (name == expected) return false;
    }
    logger().warning(
        fmt::format("  **Error** account {} already onboarded with an unexpected account name {}",
                    base::textForm(accountId), base::textForm(accountNames)));
    return std::nullopt;
}

void DiscoveryKit::checkVpnConnection(cloud::aws::Client& ec2_client, cloud::aws::resources::Vpc& vpc) {
    const std::string& vpcId = vpc.id();
    logger().info(fmt::format("- Check VPN connection in {}", vpcId));
    const base::Dict gateways =
        listOf(ec2_client.call("DescribeVpnGateways", {{"Filters", oneFilter("attachment.vpc-id", vpcId)}}),
               "VpnGateways");
    bool found = false;
    for (const auto& gateway : gateways) {
        const std::string gatewayId = text(gateway, "VpnGatewayId");
        const base::Dict connections = listOf(
            ec2_client.call("DescribeVpnConnections", {{"Filters", oneFilter("vpn-gateway-id", gatewayId)}}),
            "VpnConnections");
        for (const auto& connection : connections) {
            logger().warning(fmt::format("  **Alert** {} associated with {} attached to {}",
                                         text(connection, "VpnConnectionId"), gatewayId, vpcId));
            found = true;
        }
    }
    if (!found) logger().info("  no vpn connection found");
}

void DiscoveryKit::discoverTgw(cloud::aws::Client& ec2_client) {
    inventory(ec2_client, "DescribeTransitGateways", "TransitGateways", "TGW",
              [](const base::Dict& tgw) { return text(tgw, "TransitGatewayId"); });
}

void DiscoveryKit::discoverVgw(cloud::aws::Client& ec2_client) {
    inventory(ec2_client, "DescribeVpnGateways", "VpnGateways", "VGW",
              [](const base::Dict& vgw) { return text(vgw, "VpnGatewayId"); });
}

void DiscoveryKit::discoverIgw(cloud::aws::Client& ec2_client) {
    inventory(ec2_client, "DescribeInternetGateways", "InternetGateways", "IGW", [](const base::Dict& igw) {
        const base::Dict& attachments = base::at(igw, "Attachments");
        if (attachments.empty()) return text(igw, "InternetGatewayId") + " not attached";
        return fmt::format("{} in {}", text(igw, "InternetGatewayId"), text(attachments.front(), "VpcId"));
    });
}

bool DiscoveryKit::discoverSpokeGw(cloud::aws::Client& ec2_client, const std::string& vpcId) {
    logger().info(fmt::format("- Check if {} has been migrated", vpcId));
    base::Dict filters = oneFilter("tag-key", "Norvalis-Created-Resource");
    filters.push_back(oneFilter("vpc-id", vpcId).front());
    const base::Dict reply = ec2_client.call("DescribeInstances", {{"Filters", filters}});
    for (const auto& reservation : listOf(reply, "Reservations")) {
        for (const auto& instance : listOf(reservation, "Instances")) {
            if (!isLive(instance)) continue;
            for (const auto& tag : listOf(instance, "Tags")) {
                if (base::at(tag, "Key") == "Name") {
                    logger().error(
                        fmt::format("  **Error** VPC {} already migrated, found an norvalis gateway {}",
                                    vpcId, text(tag, "Value")));
                    return true;
                }
            }
            logger().error(fmt::format(
                "  **Error** VPC {} already migrated, found an norvalis gateway with no Name tag", vpcId));
            return true;
        }
    }
    logger().info("  no spoke gateway found");
    return false;
}

base::Dict DiscoveryKit::discoverSpoke(cloud::aws::Client& /*ec2_client*/, const std::string& /*vpc_id*/,
                                       const base::Dict& yaml) {
    logger().info("- Generate spoke info");
    const base::Dict& cidrs = base::at(yaml, "nrvs_subnets");
    const base::Dict& eips = base::at(yaml, "eips");
    base::Dict spokes = base::Dict::array();
    std::size_t position = 0;
    for (const auto& zone : base::at(yaml, "gw_zones")) {
        base::Dict info = {{"gw_zone", zone},
                           {"nrvs_gw_size", base::at(yaml, "spoke_gw_size")},
                           {"nrvs_cidr", ""},
                           {"eip", nullptr}};
        if (!cidrs.is_null() && position < cidrs.size()) info["nrvs_cidr"] = cidrs[position];
        if (!eips.is_null() && position < eips.size()) info["eip"] = eips[position];
        spokes.push_back(std::move(info));
        ++position;
    }
    return spokes;
}

void DiscoveryKit::discoverEndpoint(cloud::aws::Client& ec2_client) {
    base::Dict types = base::Dict::object();
    inventory(ec2_client, "DescribeVpcEndpoints", "VpcEndpoints", "Endpoint",
              [&](const base::Dict& endpoint) {
                  const std::string serviceName = text(endpoint, "ServiceName");
                  const std::string id = text(endpoint, "VpcEndpointId");
                  const std::string type = text(endpoint, "VpcEndpointType");
                  types[id] = type;
                  return fmt::format("{} ({}/{}) {}", id, text(endpoint, "VpcId"), serviceName, type);
              });
    res::Globals::setEndPointTypeMap(types);
}

void DiscoveryKit::discoverPeering(cloud::aws::Client& ec2_client) {
    inventory(
        ec2_client, "DescribeVpcPeeringConnections", "VpcPeeringConnections", "Peering",
        [](const base::Dict& peering) {
            const base::Dict& accepter = base::at(peering, "AccepterVpcInfo");
            const base::Dict& requester = base::at(peering, "RequesterVpcInfo");
            const std::string accepterEnd = fmt::format("{}/{}/{}", text(accepter, "OwnerId"),
                                                        text(accepter, "Region"), text(accepter, "VpcId"));
            const std::string requesterEnd = fmt::format("{}/{}/{}", text(requester, "OwnerId"),
                                                         text(requester, "Region"), text(requester, "VpcId"));
            return fmt::format("{} {} {}", requesterEnd, accepterEnd,
                               text(base::at(peering, "Status"), "Message"));
        });
}

void DiscoveryKit::resetForTest() {
    region_.reset();
    vpcRoutingTableALert_ = base::Dict::object();
}

}  // namespace kelvo
