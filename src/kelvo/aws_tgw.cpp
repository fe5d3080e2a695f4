// AWS operations of the migration: transit-gateway attachments, static routes and propagations.
#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "kelvo/aws.hpp"

namespace kelvo {

using base::Dict;
using cloud::aws::ClientError;

namespace {

base::log::Logger& logger() { return base::log::getLogger("kelvo.aws"); }

Dict filter(const std::string& name, const std::string& value) {
    return {{"Name", name}, {"Values", Dict::array({value})}};
}

// The static routes of one route table that point to the attachment, as one search gives them.
Dict staticRoutesTo(cloud::aws::Client& ec2, const std::string& rtbId, const std::string& attachmentId) {
    return ec2.call("SearchTransitGatewayRoutes",
                    {{"TransitGatewayRouteTableId", rtbId},
                     {"Filters", Dict::array({filter("attachment.transit-gateway-attachment-id", attachmentId),
                                              filter("type", "static")})}});
}

Dict availableRouteTables(cloud::aws::Client& ec2, const std::string& tgwId) {
    const Dict reply = ec2.call(
        "DescribeTransitGatewayRouteTables",
        {{"Filters", Dict::array({filter("transit-gateway-id", tgwId), filter("state", "available")})}});
    return base::get(reply, "TransitGatewayRouteTables", Dict::array());
}

std::string text(const Dict& d, std::string_view key) { return base::at(d, key).get<std::string>(); }

std::string entryKey(const std::string& initialKey, const std::string& attachmentId,
                     const std::string& rtbId) {
    return initialKey + "-" + attachmentId + "-" + rtbId;
}

// The VPC's transit-gateway attachments (of tgwId, when given), only those in state when given.
Dict vpcAttachments(cloud::aws::Client& ec2, const std::string& vpcId, const std::optional<std::string>& tgwId,
                    const std::optional<std::string>& state) {
    Dict filters = Dict::array({filter("vpc-id", vpcId)});
    if (state) filters.push_back(filter("state", *state));
    if (tgwId) filters.push_back(filter("transit-gateway-id", *tgwId));
    const Dict reply = Aws::callOnce(ec2, "DescribeTransitGatewayVpcAttachments", {{"Filters", filters}});
    return base::get(reply, "TransitGatewayVpcAttachments", Dict::array());
}

// Hands each available attachment's id and its own transit gateway to onAttachment; one line
// when the VPC has none.
void forEachAttachment(cloud::aws::Client& ec2, const std::string& vpcId,
                       const std::optional<std::string>& tgwId,
                       const std::function<void(const std::string&, const std::string&)>& onAttachment) {
    const Dict attachments = Aws::getAvailableTgwAttachments(ec2, vpcId, tgwId);
    if (attachments.empty()) {
        logger().info(fmt::format("- No TGW attachment found for {} from {}", vpcId, tgwId.value_or("None")));
        return;
    }
    for (const Dict& attachment : attachments)
        onAttachment(text(attachment, "TransitGatewayAttachmentId"), text(attachment, "TransitGatewayId"));
}

std::set<std::string> destinations(const Dict& searchReply) {
    std::set<std::string> out;
    for (const Dict& route : base::get(searchReply, "Routes", Dict::array()))
        out.insert(text(route, "DestinationCidrBlock"));
    return out;
}

void logAlert(const ClientError& e) { logger().error(fmt::format("  **Alert** {}", e.what())); }

// Entries recorded without an attachment id apply to every attachment found.
bool recordedFor(const Dict& element, const std::string& attachmentId) {
    const Dict recorded = base::get(element, "TransitGatewayAttachmentId");
    return !recorded.is_string() || recorded.get<std::string>() == attachmentId;
}

// Records this attachment's propagations under key before any is disabled, each element naming
// its attachment so that revert enables it where it was. What the key holds already (a switch
// whose revert did not finish) wins for its attachment and route table: it says how the
// propagation was before that switch.
void recordPropagations(Dict& tgwRtbInfo, const std::string& key, const std::string& attachmentId,
                        const Dict& propagations) {
    Dict& recorded = tgwRtbInfo.contains(key) ? tgwRtbInfo[key] : (tgwRtbInfo[key] = Dict::array());
    const auto heldAlready = [&](const Dict& element) {
        return std::any_of(recorded.begin(), recorded.end(), [&](const Dict& held) {
            return recordedFor(held, attachmentId) &&
                   base::get(held, "TransitGatewayRouteTableId") == base::get(element, "TransitGatewayRouteTableId");
        });
    };
    for (Dict element : propagations) {
        if (heldAlready(element)) continue;
        if (!element.contains("TransitGatewayAttachmentId"))
            element["TransitGatewayAttachmentId"] = attachmentId;
        recorded.push_back(std::move(element));
    }
}

// The attachments or route tables of ids as AWS lists them, in whatever state, by id: one
// that AWS no longer lists is not there. The filter lists every id of one revert at once.
Dict describedById(cloud::aws::Client& ec2, const std::string& operation, const std::string& filterName,
                   const char* listMember, const char* idMember, const std::vector<std::string>& ids) {
    Dict out = Dict::object();
    if (ids.empty()) return out;
    const Dict reply =
        Aws::callOnce(ec2, operation, {{"Filters", Dict::array({{{"Name", filterName}, {"Values", ids}}})}});
    for (const Dict& item : base::get(reply, listMember, Dict::array())) out[text(item, idMember)] = item;
    return out;
}

Dict attachmentsById(cloud::aws::Client& ec2, const std::vector<std::string>& ids) {
    return describedById(ec2, "DescribeTransitGatewayVpcAttachments", "transit-gateway-attachment-id",
                         "TransitGatewayVpcAttachments", "TransitGatewayAttachmentId", ids);
}

Dict routeTablesById(cloud::aws::Client& ec2, const std::vector<std::string>& ids) {
    return describedById(ec2, "DescribeTransitGatewayRouteTables", "transit-gateway-route-table-id",
                         "TransitGatewayRouteTables", "TransitGatewayRouteTableId", ids);
}

void addOnce(std::vector<std::string>& ids, const std::string& id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

// Whether a revert can restore what needs the attachment or table kind/id (described as AWS
// lists it, or absent): one that no longer exists has nothing left to restore (an alert, and
// it counts as done); one that exists but is not available is an error line, owed to the next
// revert.
bool restorable(const std::string& kind, const std::string& id, const Dict& described, const std::string& what) {
    const Dict state = described.contains(id) ? base::get(described[id], "State") : Dict();
    if (state == "available") return true;
    if (state.is_null() || state == "deleting" || state == "deleted") {
        logger().warning(fmt::format("  **Alert** {} {} no longer exists: {} not restored", kind, id, what));
    } else {
        logger().error(fmt::format("  **Error** {} {} is {}, not available: {} not restored", kind, id,
                                   base::textForm(state), what));
    }
    return false;
}

// One recorded entry of the static routes: "<initialKey>-<attachment>-<table>".
struct StaticEntry {
    std::string key, attachment, table;
};

std::vector<StaticEntry> recordedStatics(const Dict& tgwRtbInfo, const std::string& initialKey) {
    std::vector<StaticEntry> out;
    const std::string prefix = initialKey + "-";
    for (const auto& [key, cidrs] : tgwRtbInfo.items()) {
        if (!key.starts_with(prefix)) continue;
        const std::string rest = key.substr(prefix.size());
        const std::size_t cut = rest.find("-tgw-rtb-");
        if (cut == std::string::npos) {
            logger().error(fmt::format("  **Error** {} names no attachment and route table: its routes are not restored",
                                       key));
            continue;
        }
        out.push_back({key, rest.substr(0, cut), rest.substr(cut + 1)});
    }
    return out;
}

void createMissingRoutes(cloud::aws::Client& ec2, const StaticEntry& entry, const Dict& cidrs) {
    const std::set<std::string> present = destinations(staticRoutesTo(ec2, entry.table, entry.attachment));
    for (const Dict& cidr : cidrs) {
        if (present.contains(cidr.get<std::string>())) {
            logger().info(fmt::format("  {} already in {}", cidr.get<std::string>(), entry.table));
            continue;
        }
        logger().info("  add route " + cidr.get<std::string>());
        if (Aws::DryRun) continue;
        try {
            ec2.call("CreateTransitGatewayRoute", {{"DestinationCidrBlock", cidr},
                                                   {"TransitGatewayRouteTableId", entry.table},
                                                   {"TransitGatewayAttachmentId", entry.attachment}});
        } catch (const ClientError& e) {
            logAlert(e);
        }
    }
}

void switchPropagation(cloud::aws::Client& ec2, const std::string& operation, const std::string& rtbId,
                       const std::string& attachmentId) {
    if (Aws::DryRun) return;
    try {
        ec2.call(operation,
                 {{"TransitGatewayRouteTableId", rtbId}, {"TransitGatewayAttachmentId", attachmentId}});
    } catch (const ClientError& e) {
        logAlert(e);
    }
}

// tgwRtbInfo as it stands once the caller stored the record.
Dict& notify(const Aws::Recorded& onRecorded, Dict& tgwRtbInfo) { return onRecorded ? onRecorded() : tgwRtbInfo; }

Dict attachmentPropagations(cloud::aws::Client& ec2, const std::string& attachmentId) {
    const Dict reply =
        Aws::callOnce(ec2, "GetTransitGatewayAttachmentPropagations", {{"TransitGatewayAttachmentId", attachmentId}});
    return base::get(reply, "TransitGatewayAttachmentPropagations", Dict::array());
}

void disablePropagations(Dict& tgwRtbInfo, const std::string& key, cloud::aws::Client& ec2,
                         const Dict& attachments, const Aws::Recorded& onRecorded) {
    Dict* info = &tgwRtbInfo;
    for (const Dict& attachment : attachments) {
        const std::string attachmentId = text(attachment, "TransitGatewayAttachmentId");
        const Dict propagations = attachmentPropagations(ec2, attachmentId);
        if (propagations.empty()) continue;
        recordPropagations(*info, key, attachmentId, propagations);
        info = &notify(onRecorded, *info);
        for (const Dict& element : propagations) {
            const std::string rtbId = text(element, "TransitGatewayRouteTableId");
            logger().info("- Disable route table propogation for " + rtbId);
            switchPropagation(ec2, "DisableTransitGatewayRouteTablePropagation", rtbId, attachmentId);
        }
    }
}

// The recorded propagations that were enabled, each on the attachment it names; one recorded
// without an attachment (an older record) on every attachment of the VPC, in whatever state, so
// that one not available is told apart like a named one.
void enablePropagations(const Dict& tgwRtbInfo, const std::string& key, cloud::aws::Client& ec2,
                        const std::string& vpcId, const std::optional<std::string>& tgwId) {
    if (!tgwRtbInfo.contains(key)) return;
    std::vector<Dict> wanted;
    std::vector<std::string> attachmentIds, tableIds;
    bool forEvery = false;
    for (const Dict& element : tgwRtbInfo.at(key)) {
        if (base::get(element, "State") != "enabled") continue;
        wanted.push_back(element);
        addOnce(tableIds, text(element, "TransitGatewayRouteTableId"));
        const Dict recorded = base::get(element, "TransitGatewayAttachmentId");
        if (recorded.is_string()) {
            addOnce(attachmentIds, recorded.get<std::string>());
        } else {
            forEvery = true;
        }
    }
    if (wanted.empty()) return;
    Dict attachments = attachmentsById(ec2, attachmentIds);
    if (forEvery) {
        // Listed in whatever state, so they are described already.
        const Dict listed = vpcAttachments(ec2, vpcId, tgwId, std::nullopt);
        if (listed.empty())
            logger().warning(fmt::format(
                "  **Alert** no transit-gateway attachment of {} is left: the propagations recorded without one "
                "are not restored",
                vpcId));
        for (const Dict& attachment : listed) {
            const std::string id = text(attachment, "TransitGatewayAttachmentId");
            addOnce(attachmentIds, id);
            attachments[id] = attachment;
        }
    }
    const Dict tables = routeTablesById(ec2, tableIds);
    for (const std::string& attachmentId : attachmentIds) {
        if (!restorable("attachment", attachmentId, attachments, "its route table propagations")) continue;
        std::set<std::string> enabledNow;
        for (const Dict& element : attachmentPropagations(ec2, attachmentId))
            if (base::get(element, "State") == "enabled") enabledNow.insert(text(element, "TransitGatewayRouteTableId"));
        for (const Dict& element : wanted) {
            if (!recordedFor(element, attachmentId)) continue;
            const std::string rtbId = text(element, "TransitGatewayRouteTableId");
            if (!restorable("route table", rtbId, tables, "the propagation of " + attachmentId + " into it")) continue;
            if (enabledNow.contains(rtbId)) {
                logger().info(fmt::format("  propogation for {} already enabled", rtbId));
                continue;
            }
            logger().info("- Enable route table propogation for " + rtbId);
            switchPropagation(ec2, "EnableTransitGatewayRouteTablePropagation", rtbId, attachmentId);
        }
    }
}

}  // namespace

Dict Aws::getAvailableTgwAttachments(cloud::aws::Client& ec2_client, const std::string& vpcId,
                                     const std::optional<std::string>& tgwId) {
    return vpcAttachments(ec2_client, vpcId, tgwId, "available");
}

std::vector<std::string> Aws::getTgwAttachementSubnets(cloud::aws::Client& ec2_client,
                                                       const cloud::aws::resources::Vpc& vpc,
                                                       const std::optional<std::string>& tgwId) {
    const Dict attachments = Aws::getAvailableTgwAttachments(ec2_client, vpc.id(), tgwId);
    if (attachments.empty()) return {};
    return base::get(attachments.front(), "SubnetIds", Dict::array()).get<std::vector<std::string>>();
}

Dict Aws::get_vpc(cloud::aws::Client& ec2_client, const std::string& vpc_id) {
    Dict reply;
    try {
        reply = ec2_client.call("DescribeVpcs", {{"VpcIds", Dict::array({vpc_id})}});
    } catch (const ClientError& e) {
        logger().error(fmt::format("**Error** {}", e.what()));
        return nullptr;
    }
    const Dict status = base::get(base::get(reply, "ResponseMetadata", Dict::object()), "HTTPStatusCode");
    if (status != 200) {
        logger().error(fmt::format("**Error** {}", base::textForm(status)));
        return nullptr;
    }
    const Dict vpcs = base::get(reply, "Vpcs", Dict::array());
    return vpcs.empty() ? Dict() : vpcs.front();
}

void Aws::deleteSubnet(cloud::aws::Client& client, const std::string& subnetId) {
    logger().info("- Delete " + subnetId);
    if (DryRun) return;
    client.call("DeleteSubnet", {{"SubnetId", subnetId}});
}

void Aws::storeAndDeleteTgwRoute(Dict& tgwRtbInfo, const std::string& key, cloud::aws::Client& ec2_client,
                                 const std::string& tgwRtbId, const Dict& routes,
                                 const std::vector<std::string>& vpc_cidrs, const Recorded& onRecorded) {
    std::vector<std::string> doomed;
    for (const Dict& route : routes) {
        const std::string cidr = text(route, "DestinationCidrBlock");
        if (vpc_cidrs.empty() || std::find(vpc_cidrs.begin(), vpc_cidrs.end(), cidr) != vpc_cidrs.end())
            doomed.push_back(cidr);
    }
    if (doomed.empty()) return;
    // On disk before the first call, all of the table at once: an answer lost after AWS deleted
    // a route must not lose it. A route the calls then leave in place counts as restored.
    if (!DryRun) {
        if (!tgwRtbInfo.contains(key)) tgwRtbInfo[key] = Dict::array();
        Dict& recorded = tgwRtbInfo[key];
        // A list kept from a switch whose revert did not finish stays as it is, the new routes
        // after it; one it holds already is restored once.
        for (const std::string& cidr : doomed)
            if (std::find(recorded.begin(), recorded.end(), Dict(cidr)) == recorded.end()) recorded.push_back(cidr);
        notify(onRecorded, tgwRtbInfo);
    }
    for (const std::string& cidr : doomed) {
        logger().info("    delete route " + cidr);
        if (DryRun) continue;
        ec2_client.call("DeleteTransitGatewayRoute",
                        {{"TransitGatewayRouteTableId", tgwRtbId}, {"DestinationCidrBlock", cidr}});
    }
}

void Aws::mgmtTgwAttachmentStaticRoute(bool revert, Dict& tgwRtbInfo, const std::string& initialKey,
                                       cloud::aws::Client& ec2_client, const std::string& vpcId,
                                       const std::optional<std::string>& tgwId,
                                       const std::vector<std::string>& vpc_cidrs, const Recorded& onRecorded) {
    if (!revert) {
        Aws::deleteTgwAttachementStaticRoute(tgwRtbInfo, initialKey, ec2_client, vpcId, tgwId, vpc_cidrs,
                                             onRecorded);
    } else {
        Aws::restoreTgwAttachementStaticRoute(tgwRtbInfo, initialKey, ec2_client);
    }
}

void Aws::deleteTgwAttachementStaticRoute(Dict& tgwRtbInfo, const std::string& initialKey,
                                          cloud::aws::Client& ec2_client, const std::string& vpcId,
                                          const std::optional<std::string>& tgwId,
                                          const std::vector<std::string>& vpc_cidrs,
                                          const Recorded& onRecorded) {
    // Each table's store hands back the map anew: the next table's routes go into that one.
    Dict* info = &tgwRtbInfo;
    const Recorded stored = [&]() -> Dict& { return *(info = &notify(onRecorded, *info)); };
    forEachAttachment(
        ec2_client, vpcId, tgwId, [&](const std::string& attachmentId, const std::string& ownTgwId) {
            const Dict routeTables = availableRouteTables(ec2_client, ownTgwId);
            logger().info(
                fmt::format("- Delete static route(s) for {}/{} from {}", vpcId, attachmentId, ownTgwId));
            for (const Dict& routeTable : routeTables) {
                const std::string rtbId = text(routeTable, "TransitGatewayRouteTableId");
                const Dict reply = staticRoutesTo(ec2_client, rtbId, attachmentId);
                // One search is all AWS offers; what it leaves out is neither deleted nor recorded.
                if (base::isTrue(base::get(reply, "AdditionalRoutesAvailable"))) {
                    logger().error(fmt::format(
                        "  **Error** not all static routes of {} to {} were seen: the rest stay and "
                        "are not recorded",
                        rtbId, attachmentId));
                }
                const Dict routes = base::get(reply, "Routes", Dict::array());
                if (routes.empty()) continue;
                logger().info("  - in " + rtbId);
                Aws::storeAndDeleteTgwRoute(*info, entryKey(initialKey, attachmentId, rtbId), ec2_client, rtbId,
                                            routes, vpc_cidrs, stored);
            }
        });
}

// Driven by what the record holds, not by what the VPC has now: an entry whose attachment or
// table is gone or not available is told apart, never passed over without a line.
void Aws::restoreTgwAttachementStaticRoute(const Dict& tgwRtbInfo, const std::string& initialKey,
                                           cloud::aws::Client& ec2_client) {
    const std::vector<StaticEntry> entries = recordedStatics(tgwRtbInfo, initialKey);
    if (entries.empty()) return;
    std::vector<std::string> attachmentIds, tableIds;
    for (const StaticEntry& entry : entries) {
        addOnce(attachmentIds, entry.attachment);
        addOnce(tableIds, entry.table);
    }
    const Dict attachments = attachmentsById(ec2_client, attachmentIds);
    const Dict tables = routeTablesById(ec2_client, tableIds);
    for (const StaticEntry& entry : entries) {
        const Dict& cidrs = tgwRtbInfo.at(entry.key);
        const std::string what =
            fmt::format("the static routes {} of {} towards {}", base::textForm(cidrs), entry.table, entry.attachment);
        if (!restorable("attachment", entry.attachment, attachments, what) ||
            !restorable("route table", entry.table, tables, what))
            continue;
        const Dict& attachment = attachments[entry.attachment];
        logger().info(fmt::format("- Restore static route(s) for {}/{} into {}/{}",
                                  base::textForm(base::get(attachment, "VpcId")), entry.attachment,
                                  base::textForm(base::get(attachment, "TransitGatewayId")), entry.table));
        createMissingRoutes(ec2_client, entry, cidrs);
    }
}

void Aws::mgmtTgwAttachementPropagatedRoute(bool revert, Dict& tgwRtbInfo, const std::string& key,
                                            cloud::aws::Client& ec2_client,
                                            const cloud::aws::resources::Vpc& vpc,
                                            const std::optional<std::string>& tgwId,
                                            const Recorded& onRecorded) {
    if (!revert) {
        disablePropagations(tgwRtbInfo, key, ec2_client, Aws::getAvailableTgwAttachments(ec2_client, vpc.id(), tgwId),
                            onRecorded);
    } else {
        enablePropagations(tgwRtbInfo, key, ec2_client, vpc.id(), tgwId);
    }
}

}  // namespace kelvo
