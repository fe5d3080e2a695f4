// The discovery kit's subnet side: associations and zones of route tables, the subnets to
// import, the interfaces in attachment subnets and the spoke subnets' route tables.
#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "kelvo/core/NrvsCidrValidator.hpp"
#include "kelvo/discoverykit.hpp"
#include "kelvo/discoverykit_detail.hpp"
#include "kelvo/subnet.hpp"

namespace kelvo {
namespace {

using base::Dict;
using cloud::aws::resources::Ec2Object;
using cloud::aws::resources::Vpc;
using discoverykit_detail::holds;
using discoverykit_detail::listForm;
using discoverykit_detail::logger;
using discoverykit_detail::splitAtCommas;
using discoverykit_detail::text;

// Keeps the list free of duplicates while holding the order of first appearance, which a std::set
// would lose.
void appendOnce(std::vector<std::string>& items, const std::string& item) {
    if (!holds(items, item)) items.push_back(item);
}

// Filters [{Name, Values: [value]}, ...] in the order given.
Dict filters(std::initializer_list<std::pair<const char*, std::string>> pairs) {
    Dict out = Dict::array();
    // One object per pair, each with a one-element Values array. EC2 joins separate filters with
    // AND, so a cidr-block filter plus a vpc-id filter matches only subnets that meet both.
    for (const auto& [name, value] : pairs) out.push_back({{"Name", name}, {"Values", Dict::array({value})}});
    return out;
}

// The subnet ids the route table's associations name, in association order.
std::vector<std::string> associatedSubnetIds(Ec2Object& rtb) {
    std::vector<std::string> ids;
    for (const auto& association : base::get(rtb.data(), "Associations", Dict::array())) {
        // A main table's own association carries no SubnetId and is left out, so a table that has
        // only that entry gives an empty list.
        if (base::has(association, "SubnetId")) ids.push_back(text(association, "SubnetId"));
    }
    return ids;
}

// The two spoke CIDRs when nrvs_cidr names exactly two and fzm is off; none otherwise (also
// when either option is missing, which leaves nothing to check).
std::optional<std::vector<std::string>> spokeCidrs(const Dict& yamlObj) {
    const Dict nrvsCidr = base::get(yamlObj, "nrvs_cidr");
    if (!nrvsCidr.is_string()) return std::nullopt;
    auto cidrs = splitAtCommas(nrvsCidr.get<std::string>());
    if (cidrs.size() != 2 || base::get(yamlObj, "fzm") != "false") return std::nullopt;
    return cidrs;
}

}  // namespace

// Registers the explicit subnet associations of one route table in routingTables and collects
// counts and zones for it. dicoverSubnetAssociationWithMainRtb and discoverSubnets look tables up
// through these registrations, so the tables have to pass through here before either of them runs.
DiscoveryKit::SubnetAssociations DiscoveryKit::discoverSubnetAssociations(
    Vpc& vpc, RoutingTables& routingTables, Ec2Object& rtb,
    const std::vector<std::string>& attachmentSubnets) {
    logger().info(fmt::format("- Discover Subnet Associations ({})", rtb.id()));
    SubnetAssociations result;
    std::vector<std::string> subnetIds;
    const Dict associations = base::get(rtb.data(), "Associations", Dict::array());
    for (const auto& association : associations) {
        // An entry without a SubnetId marks the table as the main one and adds nothing to the ids
        // or counts; the loop goes on because a main table can have explicit subnets as well.
        if (!base::has(association, "SubnetId")) {
            result.isMainRTB = true;
            logger().info("  main table");
            continue;
        }
        const std::string sid = text(association, "SubnetId");
        // Registered before the attachment check, so attachment subnets can be looked up too,
        // although they are neither counted nor given a zone record.
        routingTables.addSubnetRtbAssociation(sid, rtb.id());
        subnetIds.push_back(sid);
        if (holds(attachmentSubnets, sid)) continue;
        // Counted before the zone lookup, so a failed lookup leaves this count higher than the
        // number of subnetAzRecords.
        ++result.subnetAssociationCount;
        if (auto record = discoverSubnetAzRecord(vpc, sid))
            result.subnetAzRecords.push_back(std::move(*record));
    }
    // Includes the attachment subnets, unlike subnetAssociationCount. With three associated
    // subnets, one of them an attachment subnet, this is 3 and subnetAssociationCount is 2.
    result.orgAssociationAccount = subnetIds.size();

    // The subnet lines follow every main-table line and every lookup error.
    if (subnetIds.empty() && !result.isMainRTB)
        logger().info(fmt::format("  {} has no associated subnet", rtb.id()));
    for (const auto& sid : subnetIds) {
        logger().info(holds(attachmentSubnets, sid)
                          ? fmt::format("  {} - tgw attachment subnet (skipped)", sid)
                          : "  " + sid);
    }
    return result;
}

// An unknown subnet and a failed lookup both come back as nullopt, so one bad subnet does not stop
// the walk through the rest of the table; only the failure is logged.
std::optional<res::SubnetAzRecord> DiscoveryKit::discoverSubnetAzRecord(Vpc& vpc, const std::string& sid) {
    try {
        auto subnets = vpc.subnets(std::vector<std::string>{sid});
        if (subnets.empty()) return std::nullopt;
        return res::SubnetAzRecord(sid, text(subnets.front().data(), "AvailabilityZone"));
    } catch (const std::exception& e) {
        logger().error(fmt::format("**Error** {}", e.what()));
        // The log line above has just the message; this one adds the VPC and subnet ids needed to
        // find the failing call.
        std::fprintf(stderr, "DiscoveryKit.discoverSubnetAzRecord(%s, %s) failed: %s\n", vpc.id().c_str(),
                     sid.c_str(), e.what());
        return std::nullopt;
    }
}

// Completes the main table's records with the subnets that resolve to it but have none yet, such
// as those without an explicit association.
std::vector<res::SubnetAzRecord> DiscoveryKit::dicoverSubnetAssociationWithMainRtb(
    Vpc& vpc, RoutingTables& routingTables, const std::vector<std::string>& attachmentSubnets) {
    auto subnets = vpc.subnets();
    const auto& mainId = routingTables.getMainRoutingTable();
    const auto mainTable = routingTables.get(mainId);
    // With no main table there is nothing to attach the subnets to, so the result is empty.
    if (!mainTable) return {};
    // A reference, so the entries added below stay on the main table itself; the caller gets a
    // copy of the full list, old records included.
    auto& records = mainTable->subnetAzRecords;
    // Ids already on the table are skipped, so a second call adds no duplicates.
    std::set<std::string> recorded;
    for (const auto& record : records) recorded.insert(record.subnetId);
    for (auto& subnet : subnets) {
        const std::string& sid = subnet.id();
        if (holds(attachmentSubnets, sid) || recorded.contains(sid)) continue;
        if (routingTables.getRtbIdFromAssociation(sid) == mainId)
            records.emplace_back(sid, text(subnet.data(), "AvailabilityZone"), false);
    }
    return records;
}

void DiscoveryKit::checkRoutingTableAzAssociation(const std::string& rtbId,
                                                  const std::vector<res::SubnetAzRecord>& infos) {
    std::set<std::string> zones;
    for (const auto& info : infos) zones.insert(info.az);
    // The set holds distinct zones: subnets in zones a, a and b give 2 and raise the alert, while
    // a and a give 1 and return silently.
    if (zones.size() < 2) return;
    logger().warning(
        fmt::format("  **Alert** {} is associated with subnets from {} AZs", rtbId, zones.size()));
    for (const auto& info : infos) logger().info(fmt::format("  {} {}", info.subnetId, info.az));
}

Subnets DiscoveryKit::discoverSubnets(cloud::aws::Client& /*ec2_client*/, Vpc& vpc,
                                      const RoutingTables& routingTables, const Dict& regionInfo,
                                      const std::vector<std::string>& attachmentSubnets, const Dict& yamlObj,
                                      const Dict& args) {
    logger().info(fmt::format("- Subnet import summary for {}", vpc.id()));
    Subnets subnets(vpc.id(), routingTables);
    const bool discoveryOnly = base::truthy(base::get(args, "discovery_only", false));
    const Dict& subnetTags = base::at(yamlObj, "subnet_tags");
    for (auto& sdkSubnet : vpc.subnets()) {
        const Dict& data = sdkSubnet.data();
        const std::string& sid = sdkSubnet.id();
        // The CIDR check comes before the attachment skip, so attachment subnets are validated
        // too. With discovery_only set, neither the validation nor the IPv6 alert takes place.
        if (!discoveryOnly) {
            const Dict cidr = base::get(data, "CidrBlock");
            const Dict ipv6 = base::get(data, "Ipv6CidrBlockAssociationSet", Dict::array());
            // An IPv4 block takes precedence: a subnet with both kinds is validated by its IPv4
            // CIDR and raises no IPv6 alert. A subnet with IPv6 alone is reported but not
            // validated.
            if (base::truthy(cidr)) {
                core::NrvsCidrValidation::getNrvsCidrValidator().validate(
                    base::ipnet::Network::parse(cidr.get<std::string>()));
            } else if (!ipv6.empty()) {
                logger().warning(fmt::format("  **Alert** IPv6 subnet cidr {} detected",
                                             text(ipv6.front(), "Ipv6CidrBlock")));
            }
        }
        if (holds(attachmentSubnets, sid)) {
            logger().info(fmt::format("  {} - tgw attachment subnet (skipped)", sid));
            continue;
        }
        // The table found here serves only the summary line; a subnet without one is still
        // imported and shows as "Private" with "None".
        const auto rtbId = routingTables.getRtbIdFromAssociation(sid);
        const auto table = routingTables.get(rtbId);
        Subnet record(data, regionInfo);
        record.addAdditonalTags(subnetTags);
        subnets.add(std::move(record));
        // The record has been moved from by now, so the line is built from data and sid, which
        // still belong to the SDK subnet.
        logger().info(fmt::format("  {} {} ({}) {}", sid, text(data, "AvailabilityZone"),
                                  table && table->isPublic() ? "Public" : "Private", rtbId.value_or("None")));
    }
    return subnets;
}

// Only reports: interfaces of other types in the attachment subnets raise alerts, but nothing is
// changed and the run goes on.
void DiscoveryKit::discoverEniInSubnets(Vpc& vpc, const std::vector<std::string>& attachmentSubnets) {
    if (attachmentSubnets.empty()) return;
    logger().info(fmt::format("- Discover non-TGW ENI in TGW attachment subnet(s) {} for {}",
                              listForm(attachmentSubnets), vpc.id()));
    // Set only for interfaces that are not transit gateway ones, so "No ENI found" also appears
    // when the subnets hold nothing but transit gateway interfaces.
    bool found = false;
    for (auto& subnet : vpc.subnets(attachmentSubnets)) {
        for (auto& eni : subnet.networkInterfaces()) {
            const std::string type = text(eni.data(), "InterfaceType");
            if (type == "transit_gateway") continue;
            logger().warning(
                fmt::format("  **Alert** non-TGW ENI found in {}: {} ({})", subnet.id(), eni.id(), type));
            found = true;
        }
    }
    if (!found) logger().info("  No ENI found");
}

// Works in two passes: the first maps the spoke CIDRs to subnets and their route tables, the
// second checks that those tables serve spoke subnets alone and lists them in skipRtb. Without two
// usable CIDRs spokeRtbs stays empty, the second pass skips every table and the result is empty.
DiscoveryKit::SpokeSubnetRoutingTables DiscoveryKit::discoverSpokeSubnetRoutingtable(
    cloud::aws::Client& ec2_client, Vpc& vpc, const Dict& yamlObj) {
    SpokeSubnetRoutingTables result;
    std::vector<std::string> spokeRtbs;
    const std::string& vpcId = vpc.id();
    if (const auto cidrs = spokeCidrs(yamlObj)) {
        logger().info("- Spoke subnet -> routingtable identified");
        for (const auto& cidr : *cidrs) {
            // Held by value because the call's answer is a temporary; a reference into it could
            // dangle.
            const Dict found =
                base::at(ec2_client.call("DescribeSubnets",
                                         {{"Filters", filters({{"cidr-block", cidr}, {"vpc-id", vpcId}})}}),
                         "Subnets");
            // A CIDR without a subnet is logged and passed over, whereas a found subnet without a
            // route table ends the discovery below.
            if (found.empty()) {
                logger().error(fmt::format("   **Error subnet not found with {}", cidr));
                continue;
            }
            for (const auto& subnet : found) {
                const std::string sid = text(subnet, "SubnetId");
                result.spoke_subnet.push_back(sid);
                // The association.subnet-id filter matches explicit associations only, so a subnet
                // that merely falls back to the main table yields an empty list and takes the
                // exit.
                const Dict tables =
                    base::at(ec2_client.call(
                                 "DescribeRouteTables",
                                 {{"Filters", filters({{"association.subnet-id", sid}, {"vpc-id", vpcId}})}}),
                             "RouteTables");
                if (tables.empty()) {
                    logger().error(
                        fmt::format("  **Error {} not associated with any {} RoutingTable", sid, vpcId));
                    throw base::Exit{0};
                }
                for (const auto& table : tables) {
                    for (const auto& association : base::get(table, "Associations", Dict::array())) {
                        // A matching table returns all its associations, including those of other
                        // subnets, so the ones for this subnet are picked out.
                        if (base::get(association, "SubnetId") != sid) continue;
                        const std::string rtbId = text(association, "RouteTableId");
                        logger().info(fmt::format("  {} -> {} ", sid, rtbId));
                        // Two spoke subnets that share a table give one entry.
                        appendOnce(spokeRtbs, rtbId);
                    }
                }
            }
        }
    }
    for (auto& rtb : vpc.routeTables()) {
        if (!holds(spokeRtbs, rtb.id())) continue;
        for (const auto& sid : associatedSubnetIds(rtb)) {
            // With spoke subnets A and B, a table associated with A and C stops here at C, since
            // skipping that table would affect a subnet outside the spoke pair.
            if (!holds(result.spoke_subnet, sid)) {
                logger().error(fmt::format(
                    "  **Error non spoke gateway subnet {} is associated with spoke routingtable {}", sid,
                    rtb.id()));
                throw base::Exit{0};
            }
            // Reached once per associated subnet, hence the append that ignores repeats.
            appendOnce(result.skipRtb, rtb.id());
        }
    }
    return result;
}

}  // namespace kelvo
