// The peering library's route work: removing the routes into peerings on both ends, checking
// and restoring a revert record, and the subnet associations of a route table.
#include <functional>
#include <memory>
#include <regex>

#include <fmt/format.h>

#include "base/error.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/peeringkit.hpp"
#include "kelvo/peeringkit_detail.hpp"
#include "kelvo/route.hpp"
#include "kelvo/routingtable.hpp"

namespace kelvo {

using base::Dict;
using cloud::aws::resources::Ec2Resource;
using cloud::aws::resources::Vpc;
using namespace peeringkit_detail;

namespace {

// The request member that names a route's destination: the destination is a prefix-list id,
// an IPv6 or an IPv4 block, each with a parameter of its own.
const char* destinationMember(const std::string& dest) {
    if (dest.starts_with("pl-")) return "DestinationPrefixListId";
    if (dest.find(':') != std::string::npos) return "DestinationIpv6CidrBlock";
    return "DestinationCidrBlock";
}

// Counterpart of destinationMember for a route as EC2 describes it: the first non-empty of the
// three members is taken. routeIsInPlace needs all three to recognise IPv6 and prefix-list routes
// as well.
std::string destinationOf(const Dict& route) {
    for (const char* member : {"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId"}) {
        const std::string dest = text(route, member);
        if (!dest.empty()) return dest;
    }
    return "";
}

using OnRecorded = std::function<void(const Dict& routingTables)>;

// Each route into the listed peerings is recorded before it is deleted, and onRecorded gets the
// record so far, so a failure on the way never loses a route that may be gone. Routes that the
// table model does not keep (those that are not active) are neither recorded nor deleted.
Dict removeRoutesInVpc(cloud::aws::Client& ec2, const std::string& accId, const std::string& region, Vpc& vpc,
                       const std::vector<std::string>& pcxList, const OnRecorded& onRecorded) {
    RoutingTables collection(vpc.id());
    bool doneOnce = false;
    for (auto& table : vpc.routeTables()) {
        if (!isExamined(table.attribute("Tags"))) continue;
        // Shared by pointer: the collection gets the table at its first route, and later routes
        // added through kept show up in routeDict without a second add.
        auto kept = std::make_shared<RoutingTable>(table.id(), Dict::array(), false);
        for (const Dict& route : routesOfTable(ec2, table.id())) {
            const std::string pcxId = text(route, "VpcPeeringConnectionId");
            if (pcxId.empty() || !contains(pcxList, pcxId)) continue;
            const Route record(route, pcxId);
            if (!kept->add(record)) continue;
            // Adding at the first route only keeps tables without matching routes out of the
            // record and prevents adding one table twice.
            if (kept->count == 1) collection.add(kept);
            // Has to stay ahead of DeleteRoute: if the process dies between the two, the record
            // names a route that still exists, which a restore accepts as already in place. The
            // other order could lose a deleted route.
            onRecorded(collection.routeDict());
            // A ClientError ends neither the table nor the run, and the route stays in the record
            // even when its deletion is refused. Other exceptions leave the function, but by then
            // onRecorded has received everything up to this route.
            try {
                ec2.call("DeleteRoute", {{destinationMember(record.dest), record.dest},
                                         {"RouteTableId", table.id()},
                                         {"DryRun", PeeringKit::DryRun}});
            } catch (const cloud::aws::ClientError& e) {
                // Gone already (this request's first answer lost, say): removed, as asked.
                if (e.code() == "InvalidRoute.NotFound")
                    logger().info(fmt::format("  {} in {} is already deleted", record.dest, table.id()));
                else if (!isDryRunPass(e))
                    logger().error(fmt::format("**Error** {}", e.what()));
            }
        }
        if (kept->count == 0) continue;
        if (!doneOnce)
            logger().info(fmt::format("- Delete route(s) in {}/{}/{} peering {}", accId, region, vpc.id(),
                                      base::textForm(Dict(pcxList))));
        for (const auto& [key, route] : kept->routes)
            logger().info(fmt::format("  {} to {} in {}", route.dest, route.target, kept->id));
        doneOnce = true;
    }
    return collection.routeDict();
}

// Through the fixed role "norvalis-role-app" of the account, assumed with the process's own
// credentials.
Ec2Resource fixedRoleResource(const std::string& accountId, const std::string& region) {
    const Dict creds = Common::get_temp_creds_for_account(Common::get_default_role_arn(accountId));
    return Common::get_ec2_resource_handler(region, creds);
}

// The resource that serves the remote end: the local one within the account and region, the
// local credentials in the remote region within the account, else the fixed role of the
// remote account.
Ec2Resource remoteResource(Ec2Resource& local, const res::AccountPeeringInfo& record) {
    if (record.getRemoteAccountId() == record.getLocalAccountId()) {
        if (record.getRemoteRegion() == record.getLocalRegion()) return local;
        return Ec2Resource(cloud::aws::Client("ec2", record.getRemoteRegion(), local.client().credentials()));
    }
    return fixedRoleResource(record.getRemoteAccountId(), record.getRemoteRegion());
}

// "org_rtb-1" and "org_rtb-1_a" both name rtb-1.
std::string routeTableIdOf(const std::string& key) {
    // Cuts out what lies between the first and second underscore, or up to the end if there is
    // just one. For org_rtb-1_a the underscores are at 3 and 9, so substr(4, 5) gives rtb-1. Table
    // ids use a hyphen, which is why an underscore can serve as separator.
    const auto first = key.find('_');
    if (first == std::string::npos) throw base::ValueError("route-table key without '_': " + key);
    const auto second = key.find('_', first + 1);
    return key.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

// The returned reference points into the vector, and emplace_back may move its elements, so it is
// valid only until the next call with a new account or region. addRoute2RoutingTables keeps to
// this by taking one reference and adding no client while it loops.
cloud::aws::Client& clientFor(PeeringKit::AccessStore& store, const std::string& accId, const std::string& region) {
    for (auto& [key, client] : store)
        if (key.first == accId && key.second == region) return client;
    store.emplace_back(std::make_pair(accId, region), PeeringKit::getAccountEc2ClientAccess(accId, region));
    return store.back().second;
}

// Whether the table already routes dest into target, as after an earlier restore.
bool routeIsInPlace(cloud::aws::Client& ec2, const std::string& rtbId, const std::string& dest,
                    const std::string& target) {
    for (const Dict& route : routesOfTable(ec2, rtbId))
        if (destinationOf(route) == dest && text(route, "VpcPeeringConnectionId") == target) return true;
    return false;
}

// side is local or remote and prefixes the member names, as in remoteRegion or
// remoteRoutingTables. The members must exist and be strings, which holds for entries that
// checkRevertInfo accepted. Returns true on failure, like addRoute2RoutingTables.
bool restoreSide(PeeringKit::AccessStore& store, const Dict& entry, const std::string& side) {
    const std::string pcxId = base::at(entry, "pcxId").get<std::string>();
    const std::string region = base::at(entry, side + "Region").get<std::string>();
    const std::string accId = base::at(entry, side + "AccountId").get<std::string>();
    const std::string vpcId = base::at(entry, side + "VpcId").get<std::string>();
    const Dict& routingTables = base::at(entry, side + "RoutingTables");
    // Nothing recorded for this side is no failure. The tables sit one level down, under the
    // route_tables_ key of the VPC, hence begin().value(); the outer empty() test has to come
    // first because begin() of an empty object has no value.
    if (routingTables.empty() || routingTables.begin().value().empty()) return false;
    logger().info(fmt::format("- add route to {}/{}/{} for peering {}", accId, region, vpcId, pcxId));
    return PeeringKit::addRoute2RoutingTables(store, accId, region, vpcId, routingTables.begin().value());
}

bool isString(const Dict& entry, const std::string& member) {
    return base::has(entry, member) && entry[member].is_string();
}

// Names that go into role ARNs and endpoint host names.
bool isAccountId(const std::string& id) { return std::regex_match(id, std::regex("[0-9]{12}")); }
// regex_match covers the whole string, so no dot, slash or space gets through. us-east-1 and
// us-gov-west-1 fit, us-east-1a and US-EAST-1 do not.
bool isRegionName(const std::string& name) { return std::regex_match(name, std::regex("[a-z]{2}(-[a-z]+)+-[0-9]+")); }

// Walks the levels of the record: VPC key, table key, routes. Table keys need an underscore
// because routeTableIdOf throws without one. An object without tables or routes passes, since a
// side may have had nothing to delete, while a side that is no object is rejected.
bool routeTablesFit(const Dict& routingTables, const std::string& pcxId) {
    if (!routingTables.is_object()) return false;
    for (const auto& [_, tables] : routingTables.items()) {
        if (!tables.is_object()) return false;
        for (const auto& [key, table] : tables.items()) {
            if (key.find('_') == std::string::npos || !table.is_object()) return false;
            const Dict routes = base::get(table, "routes");
            if (routes.is_null()) continue;
            if (!routes.is_object()) return false;
            for (const auto& [__, route] : routes.items())
                if (!isString(route, "destination") || !isString(route, "target") ||
                    route["target"].get<std::string>() != pcxId)
                    return false;
        }
    }
    return true;
}

// The type checks run first, so that the get calls after them cannot throw on a wrong type.
// localAccountId needs no pattern, being compared with accountId, whereas remoteAccountId and both
// regions come only from the record and are matched against patterns, because a restore uses them
// to choose the role and the endpoint.
bool entryFits(const Dict& entry, const std::string& accountId) {
    if (!entry.is_object()) return false;
    for (const char* member : {"pcxId", "localAccountId", "localRegion", "localVpcId", "remoteAccountId",
                               "remoteRegion", "remoteVpcId"})
        if (!isString(entry, member)) return false;
    const std::string pcxId = entry["pcxId"].get<std::string>();
    return entry["localAccountId"].get<std::string>() == accountId &&
           isAccountId(entry["remoteAccountId"].get<std::string>()) &&
           isRegionName(entry["localRegion"].get<std::string>()) &&
           isRegionName(entry["remoteRegion"].get<std::string>()) &&
           routeTablesFit(base::get(entry, "localRoutingTables"), pcxId) &&
           routeTablesFit(base::get(entry, "remoteRoutingTables"), pcxId);
}

}  // namespace

void PeeringKit::removePeeringRoute(Ec2Resource& local_ec2_resource, Vpc& vpc,
                                    std::vector<res::AccountPeeringInfo>& accountPeeringInfoList,
                                    const Dict& vpcYaml, const std::function<void()>& beforeEachDeletion) {
    // beforeEachDeletion is empty by default, and calling an empty std::function throws
    // bad_function_call.
    const auto saved = [&] {
        if (beforeEachDeletion) beforeEachDeletion();
    };
    cloud::aws::Client& local = local_ec2_resource.client();
    // Worked out before any route is deleted, as the retained peerings may have to be found
    // through the routes themselves.
    const std::vector<std::string> retained = retainList(local, vpc, vpcYaml);
    for (res::AccountPeeringInfo& record : accountPeeringInfoList) {
        const std::string pcxId = record.getPcxId();
        if (contains(retained, pcxId)) {
            logger().info("  Retain peering " + pcxId);
            continue;
        }
        // Before any local route goes: a remote end that cannot be reached leaves both ends as they were.
        Ec2Resource remote = remoteResource(local_ec2_resource, record);
        // The record is set twice: by the callback before each deletion, so that saved() finds the
        // latest routes in it, and by the outer call with the full result. The outer one also
        // covers a peering without matching routes, for which the callback never runs.
        record.setLocalPeeringRoutingTables(
            removeRoutesInVpc(local, record.getLocalAccountId(), record.getLocalRegion(), vpc, {pcxId},
                              [&](const Dict& d) {
                                  record.setLocalPeeringRoutingTables(d);
                                  saved();
                              }));
        // The remote side starts when the local one is fully recorded. If it throws, the local
        // routes are in the record already and later peerings of the list are untouched.
        Vpc remoteVpc = remote.vpc(record.getRemoteVpcId());
        record.setRemotePeeringRoutingTables(
            removeRoutesInVpc(remote.client(), record.getRemoteAccountId(), record.getRemoteRegion(), remoteVpc,
                              {pcxId}, [&](const Dict& d) {
                                  record.setRemotePeeringRoutingTables(d);
                                  saved();
                              }));
    }
}

Dict PeeringKit::removePeeringRouteInVpc(cloud::aws::Client& ec2_client, const std::string& accId,
                                         const std::string& region, Vpc& vpc,
                                         const std::vector<std::string>& pcxList) {
    return removeRoutesInVpc(ec2_client, accId, region, vpc, pcxList, [](const Dict&) {});
}

// For a main association without subnet, one with subnet-a and one with subnet-b, and
// attachmentSubnets holding subnet-a, the result is (true, 2, 1). An Associations value that is no
// array gives (false, 0, 0).
std::tuple<bool, int, int> PeeringKit::discoverSubnetAssociations(RoutingTables& routingTables,
                                                                  cloud::aws::resources::Ec2Object& rtb,
                                                                  const std::vector<std::string>& attachmentSubnets) {
    bool isMainRTB = false;
    int subnets = 0;
    int nonAttachmentSubnets = 0;
    const Dict associations = rtb.attribute("Associations");
    for (const Dict& association : associations.is_array() ? associations : Dict::array()) {
        // A gateway association has no subnet either; only Main marks the main table.
        if (base::isTrue(base::get(association, "Main"))) isMainRTB = true;
        if (!base::has(association, "SubnetId")) continue;
        const std::string subnetId = text(association, "SubnetId");
        routingTables.addSubnetRtbAssociation(subnetId, rtb.id());
        ++subnets;
        if (!contains(attachmentSubnets, subnetId)) ++nonAttachmentSubnets;
    }
    return {isMainRTB, subnets, nonAttachmentSubnets};
}

cloud::aws::Client PeeringKit::getAccountEc2ClientAccess(const std::string& accountId, const std::string& region) {
    return fixedRoleResource(accountId, region).client();
}

bool PeeringKit::addRoute2RoutingTables(AccessStore& accAccessStore, const std::string& accId,
                                        const std::string& region, const std::string& /*vpcId*/,
                                        const Dict& routingTables) {
    cloud::aws::Client& ec2 = clientFor(accAccessStore, accId, region);
    bool errorDetected = false;
    for (const auto& [key, table] : routingTables.items()) {
        const Dict routes = base::get(table, "routes");
        if (routes.is_null()) continue;
        const std::string rtbId = routeTableIdOf(key);
        for (const auto& [_, route] : routes.items()) {
            const std::string dest = base::at(route, "destination").get<std::string>();
            const std::string target = base::at(route, "target").get<std::string>();
            logger().info(fmt::format("  {} to {} in {}", dest, target, rtbId));
            try {
                // Describing the table still shows whether the account can be reached and the
                // table exists, so a dry run reports those errors without changing a route.
                if (DryRun)
                    ec2.call("DescribeRouteTables", {{"RouteTableIds", {rtbId}}});
                else
                    ec2.call("CreateRoute", {{destinationMember(dest), dest},
                                             {"VpcPeeringConnectionId", target},
                                             {"RouteTableId", rtbId}});
            } catch (const std::exception& e) {
                // A route that an earlier restore put back counts as restored.
                const auto* clientError = dynamic_cast<const cloud::aws::ClientError*>(&e);
                if (!DryRun && clientError && clientError->code() == "RouteAlreadyExists" &&
                    routeIsInPlace(ec2, rtbId, dest, target)) {
                    logger().info("    already in place");
                    continue;
                }
                logger().error(fmt::format("  **Error** {}", e.what()));
                errorDetected = true;
            }
        }
    }
    return errorDetected;
}

bool PeeringKit::restorePeeringRoute(const Dict& revertInfo) {
    AccessStore accAccessStore;
    bool errorDetected = false;
    for (const auto& [_, entry] : revertInfo.items()) {
        // Separate statements, so a failed local side does not keep the remote side from being
        // tried. The store lives for this one call and is shared by both sides of all entries:
        // ends in the same account and region use one client.
        if (restoreSide(accAccessStore, entry, "local")) errorDetected = true;
        if (restoreSide(accAccessStore, entry, "remote")) errorDetected = true;
    }
    return errorDetected;
}

Dict PeeringKit::checkRevertInfo(const Dict& revertInfo, const std::string& accountId) {
    Dict accepted = Dict::object();
    if (!revertInfo.is_object()) {
        logger().error(fmt::format("**Error** {} holds no record of peerings, nothing restored", REVERT_JSON));
        return accepted;
    }
    for (const auto& [key, entry] : revertInfo.items()) {
        // Entries are judged one by one, so a bad one does not block the rest, and
        // restorePeeringRoute can rely on the member types of what is returned.
        if (entryFits(entry, accountId))
            accepted[key] = entry;
        else
            logger().error(fmt::format("**Error** {} in {} does not match account {}, left out", key, REVERT_JSON,
                                       accountId));
    }
    return accepted;
}

}  // namespace kelvo
