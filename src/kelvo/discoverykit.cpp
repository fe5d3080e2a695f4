// The AWS discovery kit: read-only probes of one region or one VPC that log their findings.
#include "kelvo/discoverykit.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <regex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "base/text.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/discoverykit_detail.hpp"
#include "kelvo/res/Globals.hpp"

namespace kelvo {

namespace discoverykit_detail {

// The log lines of this file all go through this one named logger, so its level and handlers
// govern the whole kit.
base::log::Logger& logger() { return base::log::getLogger("kelvo.discoverykit"); }

bool holds(const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

// Goes through a Dict so that a list is printed by the same textForm as the other values in the
// log lines.
std::string listForm(const std::vector<std::string>& items) { return base::textForm(base::Dict(items)); }

std::string text(const base::Dict& entry, std::string_view key) {
    return base::at(entry, key).get<std::string>();
}

// Pieces are kept exactly as they stand: "a,,b" gives "a", "" and "b", and blanks around a comma
// remain part of their piece. The result has at least one piece, even for a text without commas.
std::vector<std::string> splitAtCommas(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
        pieces.push_back(text.substr(start, comma - start));
    }
    // The loop stops at the last comma, so the rest of the text, or the whole of it when there was
    // no comma, is added here.
    pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace discoverykit_detail

namespace {

using discoverykit_detail::holds;
using discoverykit_detail::listForm;
using discoverykit_detail::logger;
using discoverykit_detail::splitAtCommas;
using discoverykit_detail::text;

// A list the answer may leave out when it is empty.
base::Dict listOf(const base::Dict& reply, std::string_view key) {
    return base::get(reply, key, base::Dict::array());
}

// Builds the value of the EC2 Filters parameter: a list holding one mapping of Name and a
// one-entry Values list. Being a list, it can take further filters, as discoverSpokeGw does by
// adding the front() of a second one.
base::Dict oneFilter(const std::string& name, const std::string& value) {
    return base::Dict::array({{{"Name", name}, {"Values", base::Dict::array({value})}}});
}

// An instance on its way out is no longer a gateway of the VPC.
bool isLive(const base::Dict& instance) {
    // The two defaults let an instance without a State or a state Name come out as "", which
    // counts as live. Stopped instances count as live too, because just the two states of a
    // terminating instance are excluded.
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
        // Only the status code "deleted" is passed over, so a peering that still waits for
        // acceptance is alerted like an active one.
        if (text(base::at(data, "Status"), "Code") == "deleted") continue;
        // farEnd names the side of the record that is not the checked VPC; the caller picks it,
        // since the peering record itself does not tell which end is being looked at.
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
    // The whole answer list is taken before the first entry is logged. lineOf then runs once for
    // each entry in the answer's order, and not at all for an empty list; discoverEndpoint relies
    // on this to gather data while its lines are made.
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
    logger().debug("Region {}:", region);
    // The region is kept until the next setRegion or resetForTest, and getRegion hands out a
    // reference to this same value. A caller that needs the region beyond a later setRegion has to
    // copy it.
    region_ = region;
}

const std::optional<std::string>& DiscoveryKit::getRegion() { return region_; }

const base::Dict& DiscoveryKit::getVpcRoutingTableAlert() { return vpcRoutingTableALert_; }

std::optional<res::Igw> DiscoveryKit::checkVpcForIgw(cloud::aws::Client& ec2_client,
                                                     cloud::aws::resources::Vpc& vpc) {
    const std::string& vpcId = vpc.id();
    logger().info(fmt::format("- Check {} for IGW", vpcId));
    // The filter asks for gateways attached to this VPC, so an unattached gateway of the region
    // does not turn up here; discoverIgw is the one that lists those.
    const base::Dict reply =
        ec2_client.call("DescribeInternetGateways", {{"Filters", oneFilter("attachment.vpc-id", vpcId)}});
    const base::Dict gateways = listOf(reply, "InternetGateways");
    if (gateways.empty()) {
        logger().warning(fmt::format("  **Alert** {} has no IGW", vpcId));
        return std::nullopt;
    }
    // Taking the first entry is enough, as AWS lets a VPC have one internet gateway attached at a
    // time. The empty list has already returned above, which front() needs.
    res::Igw igw(gateways.front(), vpcId);
    logger().info(fmt::format("  {} has {}", vpcId, igw.igwId));
    return igw;
}

void DiscoveryKit::checkVpcForPeerings(cloud::aws::resources::Vpc& vpc) {
    logger().info(fmt::format("- Check {} for peerings", vpc.id()));
    // Where the VPC accepted the peering the far end is the requester, and where it requested it
    // the far end is the accepter. Both results are stored before they are combined, because a
    // direct "or" of the two calls would skip the second side's alerts once the first had found
    // one.
    const bool accepted = alertPeerings(vpc.acceptedVpcPeeringConnections(), "RequesterVpcInfo");
    const bool requested = alertPeerings(vpc.requestedVpcPeeringConnections(), "AccepterVpcInfo");
    if (!accepted && !requested) logger().info("  No peering found");
}

// The answer has three values. With account 123456789012: true when the list has no entry for it,
// false when one of its names is "aws-123456789012", and nullopt, after an error line, when it is
// listed under other names only. Callers must therefore test for a value before they read the
// bool.
std::optional<bool> DiscoveryKit::checkOnboardAccount(const std::string& api_ep_url, const std::string& CID,
                                                      const base::Dict& accountId) {
    // The address is joined to "api" without a separator, so api_ep_url has to end with its own
    // slash.
    const auto response = arm::Norvalis::list_accounts(api_ep_url + "api", CID);
    const base::Dict answer = base::Dict::parse(response.body);
    base::Dict accountNames = base::Dict::array();
    for (const auto& account : base::at(base::at(answer, "results"), "account_list")) {
        // This compares type as well as value: a text and a number with the same digits are not
        // equal. accountId has to come in the form that the answer uses for account_number.
        if (base::at(account, "account_number") == accountId)
            accountNames.push_back(base::at(account, "account_name"));
    }
    // This must stand before the name loop: with no names the loop would find no match, and a new
    // account would be reported as onboarded under an unexpected name.
    if (accountNames.empty()) return true;
    const base::Dict expected = "aws-" + base::textForm(accountId);
    // One expected name among several is enough for false; the other names are then not reported.
    for (const auto& name : accountNames) {
        if (name == expected) return false;
    }
    logger().warning(
        fmt::format("  **Error** account {} already onboarded with an unexpected account name {}",
                    base::textForm(accountId), base::textForm(accountNames)));
    return std::nullopt;
}

// Works in two steps, because a VPN connection is tied to the gateway and not to the VPC: first
// the gateways attached to the VPC, then one further call per gateway for its connections. A
// gateway without connections raises no alert.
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
    // Reached with found still false both when the VPC has no gateway and when its gateways have
    // no connections, so the line does not tell the two cases apart.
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
        // An unattached gateway has an empty Attachments list. It has to be handled before the
        // next line, whose front() needs an entry.
        if (attachments.empty()) return text(igw, "InternetGatewayId") + " not attached";
        return fmt::format("{} in {}", text(igw, "InternetGatewayId"), text(attachments.front(), "VpcId"));
    });
}

// Returns true at the first live instance that matches, so one gateway is enough to call the VPC
// migrated and further ones are not logged. Instances that are terminated or shutting down do not
// count, which lets a VPC pass again once its gateways are being removed.
bool DiscoveryKit::discoverSpokeGw(cloud::aws::Client& ec2_client, const std::string& vpcId) {
    logger().info(fmt::format("- Check if {} has been migrated", vpcId));
    base::Dict filters = oneFilter("tag-key", "Norvalis-Created-Resource");
    // EC2 joins separate filters with "and", so an instance must carry the tag key and also lie in
    // this VPC. The tag's value plays no part.
    filters.push_back(oneFilter("vpc-id", vpcId).front());
    const base::Dict reply = ec2_client.call("DescribeInstances", {{"Filters", filters}});
    for (const auto& reservation : listOf(reply, "Reservations")) {
        for (const auto& instance : listOf(reservation, "Instances")) {
            if (!isLive(instance)) continue;
            for (const auto& tag : listOf(instance, "Tags")) {
                if (base::at(tag, "Key") == "Name") {
                    // The tag value is free text from the account, and oneLine keeps it from
                    // breaking the log entry into several lines.
                    logger().error(
                        fmt::format("  **Error** VPC {} already migrated, found an norvalis gateway {}",
                                    vpcId, base::text::oneLine(text(tag, "Value"))));
                    return true;
                }
            }
            // Only reached when the tag loop found no Name, since a Name tag returns from inside
            // it. The missing name changes the message but not the result.
            logger().error(fmt::format(
                "  **Error** VPC {} already migrated, found an norvalis gateway with no Name tag", vpcId));
            return true;
        }
    }
    logger().info("  no spoke gateway found");
    return false;
}

// Builds one entry per gateway zone by position: zone i takes nrvs_subnets[i] and eips[i]. With
// two zones, one subnet and null eips, the first entry gets the subnet, the second keeps "", and
// both keep a null eip. Subnets or addresses beyond the number of zones are left unused. The
// client and the VPC id play no part, so no AWS call is made.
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
        // The null test guards the list, and the position test covers a list shorter than
        // gw_zones; in both cases the default set above stays.
        if (!cidrs.is_null() && position < cidrs.size()) info["nrvs_cidr"] = cidrs[position];
        if (!eips.is_null() && position < eips.size()) info["eip"] = eips[position];
        spokes.push_back(std::move(info));
        ++position;
    }
    return spokes;
}

void DiscoveryKit::discoverEndpoint(cloud::aws::Client& ec2_client) {
    // Filled by the line function below as a side effect of logging. It may be captured by
    // reference because inventory calls that function before it returns.
    base::Dict types = base::Dict::object();
    inventory(ec2_client, "DescribeVpcEndpoints", "VpcEndpoints", "Endpoint",
              [&](const base::Dict& endpoint) {
                  const std::string serviceName = text(endpoint, "ServiceName");
                  const std::string id = text(endpoint, "VpcEndpointId");
                  const std::string type = text(endpoint, "VpcEndpointType");
                  types[id] = type;
                  return fmt::format("{} ({}/{}) {}", id, text(endpoint, "VpcId"), serviceName, type);
              });
    // Set after the listing whatever it found, so a region without endpoints passes on an empty
    // map instead of leaving that of an earlier region in place.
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
            // The requester is printed first and the accepter second, each as owner/region/VPC. No
            // status is filtered here, unlike in alertPeerings, and the status message at the end
            // of the line tells how the peering stands.
            return fmt::format("{} {} {}", requesterEnd, accepterEnd,
                               text(base::at(peering, "Status"), "Message"));
        });
}

// The region and the routing table alert outlive a single check, so tests need this to start from
// the same state.
void DiscoveryKit::resetForTest() {
    region_.reset();
    vpcRoutingTableALert_ = base::Dict::object();
}

// ---- zones, CIDRs, EIP quota and VPC names -----------------------------------------------

namespace {

using base::Dict;
using base::ipnet::Network;

// Gives the zone names in the answer's order, without looking at a zone's state. checkAz only
// searches the list; getAnyAzList sorts it itself.
std::vector<std::string> regionZoneNames(cloud::aws::Client& ec2_client) {
    const Dict reply = ec2_client.call("DescribeAvailabilityZones");
    std::vector<std::string> names;
    for (const auto& zone : base::at(reply, "AvailabilityZones")) {
        names.push_back(base::at(zone, "ZoneName").get<std::string>());
    }
    return names;
}

// ---- zone suggestion

// The table a subnet routes through: explicit, else the main one; nullptr when not held.
std::shared_ptr<RoutingTable> subnetTable(const RoutingTables& routingTables, const std::string& subnetId) {
    // AWS routes a subnet without an explicit association through the VPC's main table, hence the
    // fallback. The id can still be empty after it and is passed on like that, so callers must
    // test the returned pointer before use.
    auto rtbId = routingTables.getRtbIdFromAssociation(subnetId);
    if (!rtbId) rtbId = routingTables.getMainRoutingTable();
    return routingTables.get(rtbId);
}

// Zone -> private subnets counted there, in the order the zones were first met.
std::vector<std::pair<std::string, int>> privateSubnetCounts(
    const Dict& subnets, const RoutingTables& routingTables, const std::vector<std::string>& gw_zones,
    const std::vector<std::string>& attachmentSubnet) {
    // A vector of pairs keeps the order in which zones were met, which a map would lose. The
    // linear search below costs little for the few zones of a region.
    std::vector<std::pair<std::string, int>> counts;
    for (const auto& subnet : subnets) {
        const auto& subnetId = base::at(subnet, "SubnetId").get_ref<const std::string&>();
        const auto& zone = base::at(subnet, "AvailabilityZone").get_ref<const std::string&>();
        // Subnets used for attachments do not count as private workload subnets, and zones already
        // in gw_zones are left out so that discoverAz cannot suggest a zone twice.
        if (holds(attachmentSubnet, subnetId) || holds(gw_zones, zone)) continue;
        const auto table = subnetTable(routingTables, subnetId);
        // A subnet whose table is not held cannot be shown to be private, so it is left out like a
        // public one. The null test has to come first.
        if (!table || table->isPublic()) continue;
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == zone; });
        if (it == counts.end()) {
            counts.emplace_back(zone, 1);
        } else {
            ++it->second;
        }
    }
    return counts;
}

void logZoneCounts(const std::vector<std::pair<std::string, int>>& counts) {
    if (counts.empty()) {
        logger().info("  no AZ has private subnet");
        return;
    }
    logger().info("  Available zones with private subnet count:");
    for (const auto& [zone, count] : counts) logger().info(fmt::format("    {}: {}", zone, count));
}

// ---- CIDR checks

// A prefix list of an option dictionary: network texts, or null for none.
DiscoveryKit::PrefixList prefixOption(const Dict& yaml, const std::string& key) {
    // Null gives nullopt and an empty list gives an empty vector; isCidrInPrefixList answers false
    // for both. An entry that is not text stops the run with a TypeError that names the option.
    const Dict& value = base::at(yaml, key);
    if (value.is_null()) return std::nullopt;
    std::vector<Network> networks;
    for (const auto& entry : value) {
        if (!entry.is_string()) {
            throw base::TypeError(fmt::format("{} holds {}, not an IP network", key, base::textForm(entry)));
        }
        networks.push_back(Network::parse(entry.get<std::string>()));
    }
    return networks;
}

// Every entry of a CIDR text list parsed strictly; none for null.
DiscoveryKit::PrefixList cidrListOption(const Dict& value) {
    if (value.is_null()) return std::nullopt;
    std::vector<Network> networks;
    for (const auto& entry : value) networks.push_back(Network::parse(entry.get<std::string>()));
    return networks;
}

// nrvs_cidr as a placement check needs it: an IPv4 network written with its prefix length
// (a bare address would make one /32 range), as every VPC CIDR read here is. Anything else gets
// an error line naming the VPC and the value, and none.
std::optional<Network> gatewayRange(const std::string& vpcId, const Dict& nrvsCidr) {
    if (nrvsCidr.is_null()) {
        logger().error(fmt::format("  **Error** {} has no nrvs_cidr", vpcId));
        return std::nullopt;
    }
    std::string reason;
    try {
        const std::string text = nrvsCidr.is_string() ? nrvsCidr.get<std::string>() : "";
        if (text.find('/') == std::string::npos) {
            // Called only because it throws on text that is no address. The reason must be set
            // after it, or a plain typing error would be blamed on a missing prefix length.
            base::ipnet::Address::parse(text);
            reason = ": it has no prefix length";
        } else if (auto network = Network::parse(text); network.version() == 4) {
            return network;
        }
    } catch (const base::ValueError&) {
    }
    logger().error(fmt::format("  **Error** {} nrvs_cidr {} is not a valid IPv4 CIDR{}", vpcId,
                               base::textForm(nrvsCidr), reason));
    return std::nullopt;
}

// The nrvs_cidr check: inside a VPC CIDR, or clear of all of them when the VPC gets a new one.
// False after the error line.
bool gatewayRangePlaced(const Network& nrvsCidr, const Dict& addVpcCidr, const std::vector<Network>& vpcCidrs) {
    if (base::equalsFalse(addVpcCidr)) {
        const bool within = std::any_of(vpcCidrs.begin(), vpcCidrs.end(), [&](const Network& c) {
            return DiscoveryKit::_is_subnet_of(nrvsCidr, c);
        });
        if (!within) {
            logger().error(fmt::format(
                "  **Error** add_vpc_cidr is False and nrvs_cidr {} is not within given VPC cidr range(s)",
                nrvsCidr.text()));
        }
        return within;
    }
    // Overlap is tested instead of containment, so that a gateway range wider than a VPC CIDR is
    // caught as well.
    const bool overlaps =
        std::any_of(vpcCidrs.begin(), vpcCidrs.end(), [&](const Network& c) { return c.overlaps(nrvsCidr); });
    if (overlaps) {
        logger().error(
            fmt::format("  **Error** add_vpc_cidr is True and nrvs_cidr {} overlaps given VPC cidr range",
                        nrvsCidr.text()));
    }
    return !overlaps;
}

// The nrvs_subnets check: each gateway subnet inside the allowed ranges and inside a VPC
// CIDR or the gateway range (the latter counts only when the VPC has a CIDR at all).
void checkGatewaySubnets(const Dict& nrvsSubnets, const std::optional<Network>& nrvsCidr,
                         const DiscoveryKit::PrefixList& allowVpcCidrs,
                         const std::vector<Network>& vpcCidrs) {
    // Findings here are log lines only: nothing is returned, so a misplaced subnet does not stop
    // gatewayAddressPlanFits from answering true.
    if (nrvsSubnets.is_null()) return;
    for (const auto& entry : nrvsSubnets) {
        const auto& subnet = entry.get_ref<const std::string&>();
        const auto network = Network::parse(subnet);
        // A null allow_vpc_cidrs holds no range at all, so in that case this error comes for each
        // gateway subnet.
        if (!DiscoveryKit::isCidrInPrefixList(subnet, allowVpcCidrs)) {
            logger().error(
                fmt::format("  **Error** nrvs_subnets {} is not within allow_vpc_cidrs range(s)", subnet));
        }
        const bool placed = std::any_of(vpcCidrs.begin(), vpcCidrs.end(), [&](const Network& c) {
            return DiscoveryKit::_is_subnet_of(network, c) ||
                   (nrvsCidr && DiscoveryKit::_is_subnet_of(network, *nrvsCidr));
        });
        if (!placed)
            logger().error(
                fmt::format("  **Error** nrvs_subnets {} is not within VPC cidr range(s)", subnet));
    }
}

// ---- EIP quota

// The limit as AWS writes it (a whole number, blanks and a sign allowed); 0 when unreadable.
long long eipLimitOf(const Dict& reply) {
    // Any failure, be it a missing key, an empty list or text that is no number, ends as 0.
    // checkEipUsage then finds nothing left, so an unreadable limit leads to an alert as soon as
    // one VPC is counted.
    try {
        std::string text =
            base::text::trim(base::at(base::at(reply, "AccountAttributes").at(0), "AttributeValues")
                                 .at(0)
                                 .at("AttributeValue")
                                 .get<std::string>());
        if (text.empty()) return 0;
        // from_chars accepts a minus sign but not a plus, so a leading plus has to go first.
        if (text.front() == '+') text.erase(0, 1);
        long long value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The end test demands that the whole text was read: "12x" gives 0, not 12. A number too
        // large for long long is turned away through ec.
        if (ec != std::errc() || end != text.data() + text.size()) return 0;
        return value;
    } catch (const std::exception&) {
        return 0;
    }
}

// ---- VPC names

std::vector<std::string> nameTagValues(cloud::aws::resources::Vpc& vpc) {
    std::vector<std::string> names;
    for (const auto& tag : vpc.attribute("Tags")) {
        if (base::get(tag, "Key") == "Name") names.push_back(base::at(tag, "Value").get<std::string>());
    }
    return names;
}

void checkVpcName(const std::string& region, const std::string& vpcId, const std::string& vpcName) {
    // Static, so that the pattern is compiled once and not again for each VPC.
    static const std::regex pattern("^[a-zA-Z][0-9a-zA-Z\\-]*$");
    // An empty name skips the pattern, as checkVpcsDuplicateName gives its own alert when the Name
    // tag is missing. The pattern and length tests are independent, so one name can raise both
    // alerts.
    if (!vpcName.empty() && !std::regex_match(vpcName, pattern)) {
        logger().warning(
            fmt::format("  **Alert** VPC name {} must start with a letter and can only contain "
                        "alphamumeric characters and hypen (-).",
                        base::text::oneLine(vpcName)));
    }
    // The limit counts characters and not bytes, so a name with multi-byte letters is not reported
    // too early.
    if (base::characterCount(vpcName) > static_cast<std::size_t>(DiscoveryKit::VPC_NAME_MAX_LENGTH)) {
        logger().warning(fmt::format("  **Alert** VPC name {} > {} chars, in {}/{}", base::text::oneLine(vpcName),
                                     DiscoveryKit::VPC_NAME_MAX_LENGTH, region, vpcId));
    }
}

// The VPC's CIDR blocks in the associated state, with an alert when there are more than four.
std::vector<std::string> associatedVpcCidrs(cloud::aws::Client& ec2_client, const std::string& vpcId) {
    const Dict reply = ec2_client.call("DescribeVpcs", {{"VpcIds", Dict::array({vpcId})}});
    std::vector<std::string> associated;
    // at(0) relies on the answer holding the one VPC asked for. Blocks in another state, such as
    // "disassociating", are dropped here and so take no part in the later range checks.
    for (const auto& association : base::at(base::at(reply, "Vpcs").at(0), "CidrBlockAssociationSet")) {
        if (base::at(base::at(association, "CidrBlockState"), "State") == "associated") {
            associated.push_back(base::at(association, "CidrBlock").get<std::string>());
        }
    }
    if (associated.size() > 4) {
        logger().warning(fmt::format("  **Alert** {} has {} (>= 5) cidr(s)", vpcId, associated.size()));
    }
    return associated;
}

// The gateway range checked against the VPC (for high-speed spokes, where it may be left out,
// then also the gateway subnets); false when the range cannot be read or does not fit, which
// leaves the VPC without a CIDR record.
bool gatewayAddressPlanFits(const std::string& vpcId, const Dict& yaml,
                            const std::vector<std::string>& associated,
                            const DiscoveryKit::PrefixList& allowVpcCidrs) {
    std::vector<Network> vpcNetworks;
    for (const auto& cidr : associated) vpcNetworks.push_back(Network::parse(cidr));
    // A high-speed spoke may leave nrvs_cidr out and then skips the range check. Any other spoke
    // enters the block below even with a null nrvs_cidr, where gatewayRange logs the lack and the
    // plan fails.
    const bool highSpeed = base::truthy(base::at(yaml, "configure_spoke_gw_hs"));
    std::optional<Network> nrvsCidr;
    if (!highSpeed || !base::get(yaml, "nrvs_cidr").is_null()) {
        const Dict& addVpcCidr = base::at(yaml, "add_vpc_cidr");
        nrvsCidr = gatewayRange(vpcId, base::get(yaml, "nrvs_cidr"));
        // The first test must stand before the second, which reads the range. A failure returns at
        // once, so the gateway subnets are not checked against a range that is unusable.
        if (!nrvsCidr || !gatewayRangePlaced(*nrvsCidr, addVpcCidr, vpcNetworks)) return false;
    }
    if (highSpeed) checkGatewaySubnets(base::at(yaml, "nrvs_subnets"), nrvsCidr, allowVpcCidrs, vpcNetworks);
    return true;
}

// Carries the result of acceptedVpcCidrs to vpcCidrRecord. The two lists are chosen by separate
// tests, so a CIDR can be in both, in one or in neither.
struct AcceptedCidrs {
    std::vector<std::string> vpcCidrs;  // within the allowed VPC CIDRs
    std::vector<std::string> forSnat;   // outside the CIDRs to clean up
    // Set when at least one associated CIDR lies outside allow_vpc_cidrs; vpcCidrRecord then does
    // not mark the record as covering all VPC CIDRs.
    bool anyRejected = false;
};

AcceptedCidrs acceptedVpcCidrs(const std::string& vpcId, const Dict& yaml,
                               const std::vector<std::string>& associated,
                               const DiscoveryKit::PrefixList& expectVpcPrefixes,
                               const DiscoveryKit::PrefixList& allowVpcCidrs) {
    AcceptedCidrs accepted;
    const auto cleanupVpcCidrs = cidrListOption(base::at(yaml, "cleanup_vpc_cidrs"));
    for (const auto& cidr : associated) {
        // A mismatch with expect_vpc_prefixes is only an alert and does not drop the CIDR. When
        // the option is null, each CIDR raises it.
        if (!DiscoveryKit::isCidrInPrefixList(cidr, expectVpcPrefixes)) {
            logger().warning(
                fmt::format("  **Alert** {} with cidr {} not matching expected VPC prefix", vpcId, cidr));
        }
        // Without a cleanup_vpc_cidrs list the membership test is false, so every associated CIDR
        // is kept for SNAT.
        if (!DiscoveryKit::isCidrInPrefixList(cidr, cleanupVpcCidrs)) accepted.forSnat.push_back(cidr);
        if (DiscoveryKit::isCidrInPrefixList(cidr, allowVpcCidrs)) {
            accepted.vpcCidrs.push_back(cidr);
        } else {
            logger().info(
                fmt::format("  {} with cidr {} not matching accepted VPC cidr (filtered)", vpcId, cidr));
            accepted.anyRejected = true;
        }
    }
    if (accepted.vpcCidrs.empty()) {
        logger().warning(fmt::format(
            "  **Alert** {} with EMPTY cidr list - does not have any accepted VPC cidr(s)", vpcId));
    }
    return accepted;
}

// High-speed spokes advertise what the YAML says (or the gateway range beside the VPC CIDRs).
res::VpcCidrRecord vpcCidrRecord(const Dict& yaml, AcceptedCidrs accepted) {
    res::VpcCidrRecord record;
    if (base::isTrue(base::at(yaml, "configure_spoke_gw_hs"))) {
        const Dict advertisement = base::get(yaml, "spoke_advertisement");
        if (base::truthy(advertisement)) {
            // The configured advertisement replaces the accepted CIDRs altogether and does not add
            // to them. The all-CIDRs mark is then left unset, even if no CIDR was rejected.
            accepted.vpcCidrs = splitAtCommas(advertisement.get<std::string>());
        } else {
            const Dict nrvsCidr = base::get(yaml, "nrvs_cidr");
            if (!nrvsCidr.is_null()) {
                accepted.vpcCidrs.push_back(nrvsCidr.get<std::string>());
                std::sort(accepted.vpcCidrs.begin(), accepted.vpcCidrs.end());
            }
            if (!accepted.anyRejected) record.setAllVpcCidrs(true);
        }
    }
    record.setVpcCidrs(std::move(accepted.vpcCidrs));
    // The SNAT list is passed on as it was found: neither the advertisement nor the gateway range
    // changes it.
    record.setVpcCidrsForSnat(std::move(accepted.forSnat));
    return record;
}

}  // namespace

std::vector<std::string> DiscoveryKit::checkAz(cloud::aws::Client& ec2_client, const std::string& region,
                                               const std::vector<std::string>& zones) {
    logger().info(fmt::format("- Check if az {} exists in {}", listForm(zones), region));
    // Returns before AWS is asked, as there is nothing to look up.
    if (zones.empty()) {
        logger().info("  input gw_zones empty!");
        return {};
    }
    const auto offered = regionZoneNames(ec2_client);
    std::vector<std::string> found;
    for (const auto& suffix : zones) {
        // gw_zones holds suffixes here, and the region is put in front: "us-east-1" and "a" give
        // "us-east-1a". Zones that are not offered are logged and dropped, so the result can be
        // shorter than the input and positions may shift.
        const std::string zone = region + suffix;
        if (holds(offered, zone)) {
            found.push_back(zone);
            logger().info(fmt::format("  found {}", zone));
        } else {
            logger().error(fmt::format("  **Alert** {} is not available in {}", zone, region));
        }
    }
    return found;
}

std::vector<std::string> DiscoveryKit::getAnyAzList(cloud::aws::Client& ec2_client,
                                                    std::optional<std::size_t> number,
                                                    const std::vector<std::string>& exclude) {
    logger().debug("- Get Availability Zones:");
    auto names = regionZoneNames(ec2_client);
    logger().debug("  exclude - {}", listForm(exclude));
    // Excluding, sorting and cutting must run in this order. From zones c, a and b with a excluded
    // and number 1, the result is b; cutting before excluding could return fewer zones than are
    // available.
    std::erase_if(names, [&](const std::string& name) { return holds(exclude, name); });
    std::sort(names.begin(), names.end());
    // Without a number the full list is returned, and a number above what is left yields a shorter
    // list without an error, so callers must check the size.
    if (number && *number < names.size()) names.resize(*number);
    return names;
}

std::vector<std::string> DiscoveryKit::discoverAz(cloud::aws::Client& ec2_client,
                                                  const RoutingTables& routingTables,
                                                  const std::string& vpcId,
                                                  const std::vector<std::string>& gw_zones,
                                                  const std::vector<std::string>& attachmentSubnet,
                                                  int az_needed) {
    logger().info("- Suggest AZ with largest number of private subnets");
    const Dict filters = Dict::array({{{"Name", "vpc-id"}, {"Values", Dict::array({vpcId})}}});
    const Dict reply = ec2_client.call("DescribeSubnets", {{"Filters", filters}});
    auto counts = privateSubnetCounts(base::at(reply, "Subnets"), routingTables, gw_zones, attachmentSubnet);
    logZoneCounts(counts);

    // Both counts are turned into signed numbers, so that az_needed - configured below can go
    // negative instead of wrapping round to a huge value.
    const auto configured = static_cast<long long>(gw_zones.size());
    const auto counted = static_cast<long long>(counts.size());
    // This test also keeps the suggestion loop in range: past it, the number of zones still
    // missing is at most counts.size(). With 3 needed, 1 configured and 1 counted, 3 exceeds 2 and
    // the run ends with exit code 1.
    if (az_needed > configured + counted) {
        logger().error(
            fmt::format("  **Error** number of AZs needed {} > SUM(suggested AZs in gw_zones {}, "
                        "other AZs found with private subnet {})",
                        az_needed, configured, counted));
        // Zones without private subnets can still hold the gateways, when the YAML names them.
        logger().error(fmt::format("  **Error** {}: gw_zones in its VPC entry can name the zones for its spoke gateways",
                                   vpcId));
        throw base::Exit{1};
    }

    // The negated count puts the largest number first, while the name still sorts upwards among
    // equals: b with 2, c with 3 and a with 2 come out as c, a, b.
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
        return std::make_pair(-a.second, a.first) < std::make_pair(-b.second, b.first);
    });
    std::vector<std::string> suggestion;
    // Only the zones missing from gw_zones are suggested, not the full set. When gw_zones already
    // covers the need, k is zero or less and the suggestion stays empty.
    for (long long k = az_needed - configured, i = 0; i < k; ++i) {
        suggestion.push_back(counts[static_cast<std::size_t>(i)].first);
    }
    logger().info(fmt::format("  Suggested AZ: {}", listForm(suggestion)));
    return suggestion;
}

bool DiscoveryKit::_is_subnet_of(const Network& a, const Network& b) { return a.subnetOf(b); }

bool DiscoveryKit::isCidrInPrefixList(const std::string& ip, const PrefixList& prefixes) {
    if (!prefixes) return false;
    const auto ipn = Network::parse(ip);
    for (const auto& n : *prefixes) {
        if (_is_subnet_of(ipn, n)) return true;
    }
    return false;
}

std::optional<res::VpcCidrRecord> DiscoveryKit::discoverVpcCidr(cloud::aws::Client& ec2_client,
                                                                const std::string& vpcId, const Dict& yaml,
                                                                const Dict& args) {
    logger().info(fmt::format("- Check {} for cidr limit", vpcId));
    // Both prefix options are parsed before the first AWS call, so a malformed entry stops the
    // check early.
    const auto expectVpcPrefixes = prefixOption(yaml, "expect_vpc_prefixes");
    const auto allowVpcCidrs = prefixOption(yaml, "allow_vpc_cidrs");
    const std::vector<std::string> associated = associatedVpcCidrs(ec2_client, vpcId);
    const bool discoveryOnly = base::truthy(base::get(args, "discovery_only", false));
    // A discovery-only run skips the gateway plan, whose options are about gateways it does not
    // build, and still gets a record. In other runs a plan that does not fit gives nullopt, and
    // the accepted CIDRs are never worked out.
    if (!discoveryOnly && !gatewayAddressPlanFits(vpcId, yaml, associated, allowVpcCidrs))
        return std::nullopt;
    return vpcCidrRecord(yaml, acceptedVpcCidrs(vpcId, yaml, associated, expectVpcPrefixes, allowVpcCidrs));
}

void DiscoveryKit::checkEipUsage(cloud::aws::Client& ec2_client, const Dict& vpcsInRegionObj,
                                 cloud::aws::resources::Ec2Resource& ec2_resource) {
    logger().info("- Check EIP usage");
    const long long eipLimit = eipLimitOf(ec2_client.call(
        "DescribeAccountAttributes", {{"AttributeNames", Dict::array({"vpc-max-elastic-ips"})}}));
    // Each address in the answer counts as used, whether or not it is associated with anything.
    const auto eipInUse =
        static_cast<long long>(base::at(ec2_client.call("DescribeAddresses"), "Addresses").size());

    long long vpcCnt = 0;
    for (const auto& [vpcId, entry] : vpcsInRegionObj.items()) {
        try {
            // load() asks AWS for the VPC, so one that cannot be read throws here and is not
            // counted. A ClientError is logged and the loop goes on with the next VPC; other
            // exceptions leave the method.
            ec2_resource.vpc(vpcId).load();
            ++vpcCnt;
        } catch (const cloud::aws::ClientError& e) {
            logger().error(fmt::format("**Error** {} - {}", vpcId, e.code()));
        }
    }
    const long long eipLeft = eipLimit - eipInUse;
    // Two addresses are reckoned per VPC. With a limit of 5, 3 in use and 2 VPCs, 2 are left and 4
    // required, which raises the alert.
    const long long eipRequire = 2 * vpcCnt;
    logger().info(fmt::format("  EIP limit:    {}", eipLimit));
    logger().info(fmt::format("  EIP in use:   {}", eipInUse));
    logger().info(fmt::format("  EIP required: {}", eipRequire));
    if (eipLeft < eipRequire) {
        logger().warning(fmt::format("  **Alert** only {} left, require {} EIP(s) for {} VPC(s)", eipLeft,
                                     eipRequire, vpcCnt));
    }
}

Dict DiscoveryKit::checkVpcsDuplicateName(const Dict& account, const Dict& creds) {
    logger().info("- Check VPC for duplicate name");
    // Collected over all regions of the account, so two VPCs with the same name in different
    // regions count as duplicates.
    Dict vpcDupNameCount = Dict::object();
    for (const auto& regionEntry : base::at(account, "regions")) {
        const auto region = base::at(regionEntry, "region").get<std::string>();
        auto vpcs = Common::get_ec2_resource_handler(region, creds).vpcs();
        std::vector<std::string> vpcsInRegionObj;
        for (const auto& vpcEntry : base::at(regionEntry, "vpcs")) {
            vpcsInRegionObj.push_back(base::at(vpcEntry, "vpc_id").get<std::string>());
        }
        for (auto& vpc : vpcs) {
            const std::string& vpcId = vpc.id();
            // An empty vpcs list in the configuration stands for every VPC of the region;
            // otherwise only the listed ones are looked at.
            if (!vpcsInRegionObj.empty() && !holds(vpcsInRegionObj, vpcId)) continue;
            const auto ntag = nameTagValues(vpc);
            std::string vpcName;
            if (ntag.empty()) {
                logger().warning(fmt::format("  **Alert** Missing VPC name in {}/{}", region, vpcId));
            } else {
                vpcName = ntag.front();
            }
            checkVpcName(region, vpcId, vpcName);
            // The first use of a name creates its entry, which push_back turns into a list. VPCs
            // without a Name tag gather under the empty name, so two of them are reported as
            // duplicates as well.
            vpcDupNameCount[vpcName].push_back({{"vpc_id", vpcId}, {"region", region}});
        }
    }

    Dict duplicated = Dict::object();
    for (const auto& [name, found] : vpcDupNameCount.items()) {
        if (found.size() <= 1) continue;
        logger().warning(
            fmt::format("  **Alert** duplicate VPC name {} {} times:", base::text::oneLine(name), found.size()));
        for (const auto& record : found) {
            logger().warning(fmt::format("            {}/{}", base::at(record, "region").get<std::string>(),
                                         base::at(record, "vpc_id").get<std::string>()));
        }
        // The records serve only the log lines; the result keeps just the repeated names, each
        // with 0. An empty result means that no name was used twice.
        duplicated[name] = 0;
    }
    return duplicated;
}

// The map must be keyed by name and account id joined with "-". If "web-123456789012" stands at 0,
// the first call returns "1" and the next "2"; a name not in the map gives "" and leaves the map
// alone.
std::string DiscoveryKit::deduceSuffix(Dict& vpcDupNameMap, const std::string& vpcName,
                                       const Dict& accountId) {
    const std::string vpcNameAid = vpcName + "-" + base::textForm(accountId);
    if (!base::has(vpcDupNameMap, vpcNameAid)) return "";
    // A reference into the caller's map, so the raised count is kept for the next call. The suffix
    // a VPC receives therefore depends on the order of the calls.
    Dict& counter = vpcDupNameMap[vpcNameAid];
    counter = counter.get<long long>() + 1;
    return base::textForm(counter);
}

// ---- end of zones, CIDRs, EIP quota and VPC names ----------------------------------------

}  // namespace kelvo
