// The VPC peering library: its state, the revert file, peering discovery and deletion, and the
// discovery of retained peerings through the routes.
#include "kelvo/peeringkit.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "base/statefile.hpp"
#include "base/textfile.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/aws.hpp"
#include "kelvo/peeringkit_detail.hpp"
#include "kelvo/res/Globals.hpp"

namespace kelvo {

namespace fs = std::filesystem;
using base::Dict;
using cloud::aws::resources::Vpc;

namespace peeringkit_detail {

base::log::Logger& logger() { return base::log::getLogger("kelvo.peeringkit"); }

// A value that is not a string, such as a number, goes through textForm, because get<std::string>
// on it would throw.
std::string text(const Dict& d, std::string_view key) {
    const Dict value = base::get(d, key, "");
    return value.is_string() ? value.get<std::string>() : base::textForm(value);
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::vector<std::string> texts(const Dict& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const Dict& item : list) out.push_back(base::textForm(item));
    return out;
}

// A table without the Norvalis-Created-Resource tag is examined. With it, only an Org_RT value
// starting with org_ lets the table in: Org_RT = org_rtb-1 is examined, Org_RT = rtb-1 is not. The
// flags are combined after the loop because the tags may come in either order.
bool isExamined(const Dict& tags) {
    bool madeByMigration = false;
    bool copyOfOriginal = false;
    if (tags.is_array()) {
        for (const Dict& tag : tags) {
            const std::string key = text(tag, "Key");
            if (key == "Norvalis-Created-Resource") madeByMigration = true;
            if (key == "Org_RT" && text(tag, "Value").starts_with("org_")) copyOfOriginal = true;
        }
    }
    return !madeByMigration || copyOfOriginal;
}

// Asks EC2 on each call instead of using the resource object's attributes, so routeIsInPlace sees
// the routes as they stand after a refused CreateRoute. The id must name an existing table, since
// the first element of the reply is taken unconditionally.
Dict routesOfTable(cloud::aws::Client& ec2, const std::string& rtbId) {
    const Dict reply = Aws::callOnce(ec2, "DescribeRouteTables", {{"RouteTableIds", {rtbId}}});
    return base::at(base::at(reply, "RouteTables").at(0), "Routes");
}

// An empty retain_peering_cidrs is not truthy, so it falls back to retain_peerings; when it holds
// blocks, retain_peerings is not read at all. The first path reads the live routes, so its answer
// depends on what the route tables hold at the time of the call.
std::vector<std::string> retainList(cloud::aws::Client& ec2, Vpc& vpc, const Dict& vpcYaml) {
    if (base::truthy(base::at(vpcYaml, "retain_peering_cidrs")))
        return PeeringKit::discoverPeeringFromRoute(ec2, vpc, vpcYaml);
    return texts(base::at(vpcYaml, "retain_peerings"));
}

bool isDryRunPass(const cloud::aws::ClientError& e) { return e.code() == "DryRunOperation"; }

}  // namespace peeringkit_detail

using namespace peeringkit_detail;

namespace {

// "false" as well as false: the controller is not consistent in its answers.
bool reportsFailure(const Dict& answer) {
    const Dict value = base::get(answer, "return");
    return (value.is_boolean() && !value.get<bool>()) || (value.is_string() && value.get<std::string>() == "false");
}

// The VPC ids of the transit gateways in name order; none, after the two error lines, as soon
// as the controller refuses one.
std::optional<std::vector<std::string>> transitVpcIds(const std::string& api_ep_url, const std::string& CID,
                                                      const std::vector<std::string>& names,
                                                      const std::string& consequence) {
    std::vector<std::string> ids;
    for (const std::string& name : names) {
        // The path is appended without a separator, so api_ep_url has to end in a slash.
        const auto response = arm::Norvalis::get_gateway_info(api_ep_url + "api", CID, name);
        const Dict answer = Dict::parse(response.body);
        if (reportsFailure(answer)) {
            logger().error(fmt::format("  **Error** Failed to get transit gateway {} VPC info from controller. {}",
                                       name, base::textForm(base::get(answer, "reason"))));
            logger().error("  **Error** " + consequence);
            // No partial list is returned: the peering to a transit gateway missing from it would
            // look like an ordinary one, and deletePeering would delete it.
            return std::nullopt;
        }
        ids.push_back(base::textForm(base::at(base::at(answer, "results"), "vpc_id")));
    }
    return ids;
}

struct PeeringEnd {
    std::string vpcId, region, ownerId;
    explicit PeeringEnd(const Dict& info)
        : vpcId(text(info, "VpcId")), region(text(info, "Region")), ownerId(text(info, "OwnerId")) {}
    std::string path() const { return ownerId + "/" + region + "/" + vpcId; }
};

// The first transit VPC id that is either end, in list order.
std::optional<std::string> firstTransitMatch(const std::vector<std::string>& transitIds, const PeeringEnd& accepter,
                                             const PeeringEnd& requester) {
    // The order matters only when both ends are transit VPCs, where the id listed earlier wins. An
    // empty list matches nothing.
    for (const std::string& id : transitIds)
        if (id == accepter.vpcId || id == requester.vpcId) return id;
    return std::nullopt;
}

// The describe call has no filter, so its reply can also list peerings of other VPCs and ones that
// are pending, failed or deleted. Callers rely on this check for the fact that one of the two ends
// is the VPC itself.
bool isActiveAndOf(const Dict& pcx, const std::string& vpcId) {
    if (text(base::at(pcx, "Status"), "Code") != "active") return false;
    return text(base::at(pcx, "AccepterVpcInfo"), "VpcId") == vpcId ||
           text(base::at(pcx, "RequesterVpcInfo"), "VpcId") == vpcId;
}

// Sets PeeringKit::tmp as a side effect, from the path Globals gives at this moment, so the file
// follows the account in work. It has to be called before any use of tmp.
std::string revertFilePath() {
    PeeringKit::tmp = res::Globals::getTmpPath();
    return PeeringKit::tmp + "/" + PeeringKit::REVERT_JSON;
}

// symlink_status does not follow links, so a dangling link counts as an entry. Errors other than a
// missing path also give true, so readRevertInfo goes on to read the file instead of returning an
// empty record.
bool entryExists(const std::string& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

}  // namespace

void PeeringKit::setDryRun() { DryRun = true; }

std::optional<std::vector<res::AccountPeeringInfo>> PeeringKit::discoverPeeringInfo(
    cloud::aws::Client& ec2_client, const std::string& api_ep_url, const std::string& CID, Vpc& vpc,
    const std::vector<std::string>& transitGwNames) {
    logger().info("- Discover Peering Info");
    const auto transitIds =
        transitVpcIds(api_ep_url, CID, transitGwNames, "Cannot verify peering info, failed to discover peering info");
    if (!transitIds) return std::nullopt;
    std::vector<res::AccountPeeringInfo> records;
    const Dict reply = Aws::callOnce(ec2_client, "DescribeVpcPeeringConnections");
    const Dict& pcxs = base::at(reply, "VpcPeeringConnections");
    if (pcxs.empty()) {
        logger().info("  no Peering found");
        return records;
    }
    for (const Dict& pcx : pcxs) {
        if (!isActiveAndOf(pcx, vpc.id())) continue;
        const PeeringEnd accepter(base::at(pcx, "AccepterVpcInfo"));
        const PeeringEnd requester(base::at(pcx, "RequesterVpcInfo"));
        const std::string pcxId = text(pcx, "VpcPeeringConnectionId");
        if (const auto match = firstTransitMatch(*transitIds, accepter, requester)) {
            const bool accepterIsTransit = accepter.vpcId == *match;
            logger().info(fmt::format("  S{} ({}) {} ({}) {} - skipped", requester.path(),
                                      accepterIsTransit ? "spoke" : "transit", accepter.path(),
                                      accepterIsTransit ? "transit" : "spoke", pcxId));
            continue;
        }
        // One end is known to be the VPC, so if it is not the accepter it is the requester. With
        // vpc-1 requesting and vpc-2 accepting, a run for vpc-1 records vpc-1 as local and vpc-2
        // as remote; a run for vpc-2 records the reverse.
        const bool localIsAccepter = vpc.id() == accepter.vpcId;
        const PeeringEnd& local = localIsAccepter ? accepter : requester;
        const PeeringEnd& remote = localIsAccepter ? requester : accepter;
        records.emplace_back(pcxId, local.ownerId, vpc.id(), local.region, remote.ownerId, remote.vpcId,
                             remote.region);
        logger().info(fmt::format("  {} {} {}", requester.path(), accepter.path(), pcxId));
    }
    return records;
}

void PeeringKit::deletePeering(cloud::aws::Client& ec2_client, const std::string& api_ep_url,
                               const std::string& CID, const std::vector<std::string>& transitGwNames, Vpc& vpc,
                               const Dict& vpcYaml) {
    logger().info("- Delete peering in " + vpc.id());
    const auto transitIds =
        transitVpcIds(api_ep_url, CID, transitGwNames, "Cannot verify peering info, skip peering deletion");
    if (!transitIds) return;
    const Dict reply = Aws::callOnce(ec2_client, "DescribeVpcPeeringConnections");
    const Dict& pcxs = base::at(reply, "VpcPeeringConnections");
    if (pcxs.empty()) {
        logger().info("  no Peering found");
        return;
    }
    // Agrees with removePeeringRoute, which uses the same list and leaves the routes of retained
    // peerings in place, so they can still be found through the routes here after the other
    // peering routes are gone.
    const std::vector<std::string> retained = retainList(ec2_client, vpc, vpcYaml);
    for (const Dict& pcx : pcxs) {
        if (!isActiveAndOf(pcx, vpc.id())) continue;
        const std::string pcxId = text(pcx, "VpcPeeringConnectionId");
        if (contains(retained, pcxId)) {
            logger().info("  Retain peering " + pcxId);
            continue;
        }
        const PeeringEnd accepter(base::at(pcx, "AccepterVpcInfo"));
        const PeeringEnd requester(base::at(pcx, "RequesterVpcInfo"));
        if (const auto match = firstTransitMatch(*transitIds, accepter, requester)) {
            logger().info(fmt::format("  Skip peering {} between Spoke {} and transit {}", pcxId, vpc.id(), *match));
            continue;
        }
        logger().error("  Delete peering " + pcxId);
        try {
            // In dry run this call ends in the catch block even when it would be permitted. A
            // refusal shows either as a ClientError or as a reply whose Return is not true; both
            // are only logged, and the loop goes on to the next peering.
            const Dict answer =
                ec2_client.call("DeleteVpcPeeringConnection", {{"DryRun", DryRun}, {"VpcPeeringConnectionId", pcxId}});
            if (!base::truthy(base::get(answer, "Return"))) logger().error("   failed to delete peering " + pcxId);
        } catch (const cloud::aws::ClientError& e) {
            if (!isDryRunPass(e)) logger().error(fmt::format("   **Error** {}", e.what()));
        }
    }
}

std::vector<std::string> PeeringKit::discoverPeeringFromRoute(cloud::aws::Client& ec2_client, Vpc& vpc,
                                                              const Dict& vpcYaml) {
    const std::vector<std::string> cidrs = texts(base::at(vpcYaml, "retain_peering_cidrs"));
    std::vector<std::string> found;
    for (auto& table : vpc.routeTables()) {
        if (!isExamined(table.attribute("Tags"))) continue;
        for (const Dict& route : routesOfTable(ec2_client, table.id())) {
            const std::string dest = text(route, "DestinationCidrBlock");
            if (dest.empty() || !contains(cidrs, dest)) continue;
            const std::string pcxId = text(route, "VpcPeeringConnectionId");
            if (pcxId.empty()) continue;
            logger().info(fmt::format("  Retain route {} to {} in {}", dest, pcxId, table.id()));
            // Two tables that route the block into pcx-1 give two log lines but one entry.
            if (!contains(found, pcxId)) found.push_back(pcxId);
        }
    }
    return found;
}

bool PeeringKit::isRevertInfoExist() { return entryExists(revertFilePath()); }

void PeeringKit::storeRevertInfo(const Dict& stInfo) {
    if (DryRun) return;
    const std::string path = revertFilePath();
    // revertFilePath has just set tmp, so this creates the folder the file goes into; an existing
    // folder is left as it is.
    fs::create_directories(tmp);
    base::writeJsonFileAtomically(path, stInfo, base::FinalNewline::No);
}

Dict PeeringKit::readRevertInfo() {
    const std::string path = revertFilePath();
    if (!entryExists(path)) return Dict::object();
    const std::string content = base::textfile::read(path);
    // Parsing without exceptions gives a discarded value for bad content, which the next line
    // turns into an error that names the path. An empty file is bad content too, unlike a missing
    // one.
    Dict record = Dict::parse(content, nullptr, false);
    if (record.is_discarded()) throw base::ValueError(path + " is not JSON");
    return record;
}

void PeeringKit::deleteRevertInfo() {
    const std::string path = revertFilePath();
    logger().info("- Remove " + path);
    if (DryRun) return;
    if (entryExists(path))
        fs::remove(path);
    else
        logger().warning("  " + path + " NOT found");
}

void PeeringKit::resetForTest() {
    DryRun = false;
    tmp.clear();
}

}  // namespace kelvo
