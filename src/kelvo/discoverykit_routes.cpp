// The discovery kit's route-table pass: every route of every route table of a VPC classified,
// printed and alerted on, and the tables that are copied put into the VPC's collection.
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "kelvo/aws.hpp"
#include "kelvo/discoverykit.hpp"
#include "kelvo/discoverykit_detail.hpp"
#include "kelvo/res/Globals.hpp"

namespace kelvo {
namespace {

using base::Dict;
using base::ipnet::Network;
using cloud::aws::resources::Ec2Object;
using cloud::aws::resources::Vpc;
using discoverykit_detail::holds;
using discoverykit_detail::logger;
using discoverykit_detail::text;

constexpr int kRouteTableCountLimit = 99;
constexpr int kStaticRouteLimit = 35;

// Table id -> summary text, in the order the tables were examined.
using Summary = std::vector<std::pair<std::string, std::string>>;

void setSummary(Summary& summary, const std::string& rtbId, const std::string& line) {
    for (auto& entry : summary) {
        if (entry.first == rtbId) {
            entry.second = line;
            return;
        }
    }
    summary.emplace_back(rtbId, line);
}

bool skipListHolds(const Dict& skipRts, const std::string& rtbId) {
    for (const auto& entry : skipRts) {
        if (entry == rtbId) return true;
    }
    return false;
}

// The first next-hop member that holds a non-empty text; none for an unsupported route.
std::optional<std::string> nextHopOf(const Dict& route) {
    for (const char* key :
         {"GatewayId", "TransitGatewayId", "VpcPeeringConnectionId", "NatGatewayId", "NetworkInterfaceId"}) {
        const Dict value = base::get(route, key);
        if (base::truthy(value)) return value.get<std::string>();
    }
    return std::nullopt;
}

std::string printedOrigin(const std::string& origin) {
    if (origin == "CreateRouteTable") return "auto";
    if (origin == "CreateRoute") return "manual";
    if (origin == "EnableVgwRoutePropagation") return "VGW";
    return origin;
}

// A line in the columns of the table header; the IPv6 form has no columns.
std::string routeLine(const Dict& route, const std::string& nextHop) {
    if (base::has(route, "DestinationPrefixListId")) {
        return fmt::format("  {:<25}{:<30}manual", base::textForm(route["DestinationPrefixListId"]), nextHop);
    }
    const Dict ipv6 = base::get(route, "DestinationIpv6CidrBlock");
    if (base::truthy(ipv6)) {
        return fmt::format("  {} - {} - {}", text(route, "Origin"), ipv6.get<std::string>(), nextHop);
    }
    return fmt::format("  {:<25}{:<30}{}", text(route, "DestinationCidrBlock"), nextHop,
                       printedOrigin(text(route, "Origin")));
}

void logTableHeader() {
    const std::string ruler = "  " + std::string(63, '.');
    logger().info(ruler);
    logger().info(fmt::format("  {:<25}{:<30}Origin", "Prefix", "Next-hop"));
    logger().info(ruler);
}

// The findings of the pass on one table's routes, and the verdict on the table.
class TablePass {
public:
    TablePass(const std::string& rtbId, RoutingTable& rtable, const RoutingTables& routingTables,
              const Dict& yamlObj)
        : rtbId_(rtbId), rtable_(rtable), routingTables_(routingTables), yamlObj_(yamlObj) {}

    void walk(const Dict& routes) {
        for (const auto& route : routes) classify(route);
    }

    int localRouteCount() const { return localRouteCount_; }

private:
    void classify(const Dict& route) {
        auto nextHop = nextHopOf(route);
        if (!nextHop) {
            logger().error(fmt::format("**Error** unsupported {} - NOT copied", base::textForm(route)));
            return;
        }
        logger().info(routeLine(route, *nextHop));
        if (nextHop->starts_with("i-")) {
            // Named by its IPv4 block when it has one, as every other line names a route.
            logger().error(fmt::format(
                "  **Error** Route {} to {} will NOT be copied during migration as the instance next-hop "
                "has been depreciated by AWS.",
                Route(route, *nextHop).getDest(), *nextHop));
            logger().error(
                "            Please change the route to the instance ENI and run the discovery one "
                "more time");
            return;
        }
        if (isGatewayLoadBalancerEndpoint(*nextHop)) *nextHop = "glb-" + *nextHop;
        Route record(route, *nextHop);
        rtable_.add(record);
        check(route, record, *nextHop);
    }

    bool isGatewayLoadBalancerEndpoint(const std::string& nextHop) const {
        return base::truthy(base::get(yamlObj_, "configure_gw_lb_ep")) && nextHop.starts_with("vpce-") &&
               res::Globals::getEndPointType(nextHop) == "GatewayLoadBalancer";
    }

    bool egressEnabled() const { return base::truthy(base::at(yamlObj_, "enable_spoke_egress")); }

    void alert(const std::string& what, const std::string& dest, const std::string& nextHop,
               const std::string& tail = "") const {
        logger().warning(fmt::format("  **Alert** {}{} to {} in {}{}", what, dest, nextHop, rtbId_, tail));
    }

    // The first rule that applies decides; a destination that is no network (a prefix list)
    // is only looked at for endpoint next hops.
    void check(const Dict& route, const Route& record, const std::string& nextHop) {
        const std::string& dest = record.getDest();
        try {
            const Network network = Network::parse(dest, true);
            if (nextHop == "local") {
                ++localRouteCount_;
            } else if (network.version() == 6) {
                alert("unexpected IPv6 route detected ", dest, nextHop, " - NOT copied");
            } else if (const std::string state = base::textForm(base::at(route, "State"));
                       state != "active") {
                alert(fmt::format("Inactive route ({}) ", state), dest, nextHop, " - NOT copied");
            } else if (nextHop.starts_with("tgw-") && !holds(routingTables_.getTgwList(), nextHop)) {
                logger().warning(
                    fmt::format("  **Alert** route {} to unexpected {} in {}", dest, nextHop, rtbId_));
            } else if (rtable_.isRfc1918ExactMatch(dest)) {
                // a whole private block: filtered from the copy, nothing to report
            } else if (egressEnabled() && record.target.starts_with("nat-")) {
                logger().info("  EGRESS enabled - Skipped RFC routes to " + nextHop);
            } else if (egressEnabled() && rtable_.isQuadZeroNonIgw(record.dest, record.target)) {
                logger().info("  EGRESS enabled - Skipped quad zero route to " + nextHop);
            } else if (dest == "0.0.0.0/0" && nextHop.starts_with("igw-")) {
                // the default route to the internet is what a public table is for
            } else if (rtable_.isRfc1918(network)) {
                alert("unexpected private IP ", dest, nextHop);
            } else if (!rtable_.isInExpectedCidrRange(dest)) {
                alert("unexpected public IP ", dest, nextHop);
            }
        } catch (const base::ValueError&) {
            if (nextHop.starts_with("vpce-")) alert("unexpected route ", dest, nextHop);
        }
    }

    const std::string& rtbId_;
    RoutingTable& rtable_;
    const RoutingTables& routingTables_;
    const Dict& yamlObj_;
    int localRouteCount_ = 0;
};

bool azAffinity(const Dict& yamlObj) { return base::truthy(base::at(yamlObj, "az_affinity")); }

std::shared_ptr<RoutingTable> tableModel(Ec2Object& rtb, const DiscoveryKit::SubnetAssociations& found,
                                         RoutingTables& routingTables, const Dict& yamlObj) {
    auto rtable = std::make_shared<RoutingTable>(rtb.id(), base::get(rtb.data(), "Tags", Dict::array()));
    rtable->setSubnetAzRecords(found.subnetAzRecords);
    rtable->addAdditonalTags(base::at(yamlObj, "route_table_tags"));
    rtable->addFilters(routingTables.getFilterCidrs());
    rtable->addExpectedCidrs(routingTables.getExpectedCidrs());
    rtable->addKnownTgwId(routingTables.getTgwId().value_or(""));
    rtable->setFilterVgwRoutes(yamlObj);
    rtable->setFilterTgwRoutes(yamlObj);
    if (base::truthy(base::at(yamlObj, "enable_spoke_egress"))) rtable->setEnableEgress();
    rtable->setMain(found.isMainRTB);
    if (found.isMainRTB) routingTables.setMainRoutingTable(rtb.id());
    return rtable;
}

// The table-level alerts, the summary line and whether the copy joins the collection.
void judgeTable(const std::string& rtbId, std::size_t routeCount, int localRouteCount,
                const std::shared_ptr<RoutingTable>& rtable, const DiscoveryKit::SubnetAssociations& found,
                RoutingTables& routingTables, Summary& summary) {
    if (routeCount == static_cast<std::size_t>(localRouteCount))
        logger().warning("  **Alert** empty route table " + rtbId);
    if (rtable->isPublic() && rtable->hasRfc1918Route())
        logger().warning(fmt::format("  **Alert** {} is associated to an IGW and has RFC1918 routes", rtbId));
    const char* type = rtable->isPublic() ? "Public" : "Private";
    if (rtable->staticRouteCount > kStaticRouteLimit) {
        logger().warning(fmt::format("  **Alert** {} ({}) has {} (> {}) static routes", rtbId, type,
                                     rtable->staticRouteCount, kStaticRouteLimit));
    } else {
        logger().info(fmt::format("  {} ({}) has {} static routes", rtbId, type, rtable->staticRouteCount));
    }
    setSummary(summary, rtbId, rtbId + " copied");

    const auto skip = [&](const std::string& reason) {
        setSummary(summary, rtbId, rtbId + reason);
        logger().warning(fmt::format("  **Alert** {}{}", rtbId, reason));
    };
    if (found.isMainRTB || found.subnetAssociationCount > 0) {
        // The controller programs a copy only when it reaches the internal network.
        if (!rtable->isAccessInternalNetwork()) rtable->ctrl_managed = false;
        routingTables.add(rtable);
    } else if (found.orgAssociationAccount == 0) {
        skip(" has no subnet associations (skipped)");
    } else {
        skip(" associated ONLY to tgw VPC attachment subnet(s) (skipped)");
    }
}

// The main table's copy gets the subnets that use it implicitly, after its explicit ones.
void completeMainTable(Vpc& vpc, RoutingTables& routingTables,
                       const std::vector<std::string>& attachmentSubnets, const Dict& yamlObj) {
    const auto mainTable = routingTables.get(routingTables.getMainRoutingTable());
    if (!mainTable) {
        logger().warning(fmt::format(
            "  **Alert** no main route table examined for {} - subnets using it implicitly are not recorded",
            vpc.id()));
        return;
    }
    auto records = DiscoveryKit::dicoverSubnetAssociationWithMainRtb(vpc, routingTables, attachmentSubnets);
    mainTable->setSubnetAzRecords(records);
    if (azAffinity(yamlObj)) DiscoveryKit::checkRoutingTableAzAssociation(mainTable->id, records);
}

}  // namespace

void DiscoveryKit::discoverRoutingTables(cloud::aws::Client& ec2_client, Vpc& vpc,
                                         const std::vector<std::string>& /*vpc_cidrs*/,
                                         RoutingTables& routingTables,
                                         const std::vector<std::string>& attachmentSubnets,
                                         const Dict& yamlObj) {
    const std::string& vpcId = vpc.id();
    logger().info("- Check Route Tables for " + vpcId);
    int count = 0;
    for (const auto& rtb : vpc.routeTables()) {
        ++count;
        logger().info("  " + rtb.id());
    }
    if (count > kRouteTableCountLimit) {
        if (!region_) throw base::ValueError("DiscoveryKit: no region set before the route-table pass");
        vpcRoutingTableALert_[*region_].push_back(vpcId);
        logger().warning(fmt::format("  **Alert** {} has {} route table(s)", vpcId, count));
    } else {
        logger().debug("  {} has {} route table(s)", vpcId, count);
    }

    Summary summary;
    for (auto& rtb : vpc.routeTables()) {
        const std::string rtbId = rtb.id();
        if (skipListHolds(base::at(yamlObj, "skip_rts"), rtbId)) {
            logger().info(
                fmt::format("  route table: {} -- skipped (orginal route table not copied)", rtbId));
            continue;
        }
        const auto found = discoverSubnetAssociations(vpc, routingTables, rtb, attachmentSubnets);
        logger().info("- Discover route(s) for " + rtbId);
        const auto rtable = tableModel(rtb, found, routingTables, yamlObj);
        const Dict reply = Aws::callOnce(ec2_client, "DescribeRouteTables", {{"RouteTableIds", Dict::array({rtbId})}});
        const Dict routes = base::get(base::at(reply, "RouteTables").at(0), "Routes", Dict::array());
        logTableHeader();
        TablePass pass(rtbId, *rtable, routingTables, yamlObj);
        pass.walk(routes);
        judgeTable(rtbId, routes.size(), pass.localRouteCount(), rtable, found, routingTables, summary);
        if (azAffinity(yamlObj)) checkRoutingTableAzAssociation(rtbId, found.subnetAzRecords);
    }

    completeMainTable(vpc, routingTables, attachmentSubnets, yamlObj);
    logger().info("- Route table copy summary for " + vpcId);
    for (const auto& [rtbId, line] : summary) logger().info("  " + line);
}

}  // namespace kelvo
