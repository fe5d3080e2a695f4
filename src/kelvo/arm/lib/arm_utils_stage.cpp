// The Azure utility functions of the staging commands: the staged route tables of the plan and
// the spoke gateway subnet of each VNet, made and taken away again.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>
#include <optional>
#include <set>

#include "base/error.hpp"
#include "base/ipnet.hpp"
#include "base/log/log.hpp"
#include "cloud/azure/errors.hpp"
#include "cloud/azure/network.hpp"
#include "kelvo/arm/discoverykit.hpp"
#include "kelvo/arm/lib/arm_utils.hpp"

namespace kelvo::arm::lib {
namespace {

using base::Dict;
using cloud::azure::NetworkManagementClient;
using cloud::azure::ResourceId;
using cloud::azure::RouteTable;
using cloud::azure::Subnet;
using cloud::azure::VirtualNetwork;

// Messages go out under the name kelvo.arm.lib.arm_utils, so a level or handler set for that name
// governs the lines written here too.
base::log::Logger& logger() { return base::log::getLogger("kelvo.arm.lib.arm_utils"); }

// An empty credential is refused before it is dereferenced, so callers get a ValueError naming the
// subscription and no request is sent.
NetworkManagementClient clientFor(const std::string& subscription_id, const Credential& credential) {
    if (!credential) throw base::ValueError("no Azure credential for subscription " + subscription_id);
    return NetworkManagementClient(*credential, subscription_id);
}

// Takes the last segment of each subnet id, so an id ending in /subnets/app gives "app". A table
// whose "subnets" is absent or is no list gives an empty result, which the delete reads as serving
// nothing.
std::vector<std::string> subnetsServed(const RouteTable& table) {
    std::vector<std::string> names;
    const auto subnets = table.get("subnets");
    if (!subnets || !subnets->is_array()) return names;
    for (const auto& subnet : *subnets) names.push_back(ResourceId(base::textForm(base::get(subnet, "id", ""))).last());
    return names;
}

// ---- The plan's route tables

// One plan entry, checked: the fields it may have and the form of each.
struct PlannedTable {
    // Name and group stay outside the body because the create and delete calls take them as
    // separate arguments.
    std::string name, resourceGroup;
    RouteTable body;
};

// A key outside this set rejects the entry, so a misspelt field becomes an error line and is not
// silently ignored. A new plan field has to be added here as well as read in plannedTable.
const std::set<std::string> kTableFields = {"name", "resource_group", "location", "disable_bgp_route_propagation",
                                            "routes", "tags"};
const std::set<std::string> kRouteFields = {"name", "address_prefix", "next_hop_type", "next_hop_ip_address"};

// An empty text is refused just like a value of another type. The ValueError is caught in
// forEachPlannedTable, which skips that entry only.
std::string requiredText(const Dict& entry, const std::string& field) {
    const Dict value = base::get(entry, field);
    if (!value.is_string() || value.get<std::string>().empty())
        throw base::ValueError(field + " must be a non-empty text");
    return value.get<std::string>();
}

void onlyFields(const Dict& entry, const std::set<std::string>& fields, const std::string& what) {
    for (const auto& [key, value] : entry.items())
        if (!fields.contains(key)) throw base::ValueError(fmt::format("{} has no field {}", what, key));
}

Dict plannedRoutes(const Dict& entry) {
    const Dict routes = base::get(entry, "routes", Dict::array());
    if (!routes.is_array()) throw base::ValueError("routes must be a list");
    Dict out = Dict::array();
    for (const Dict& route : routes) {
        if (!route.is_object()) throw base::ValueError("a route must be a mapping");
        onlyFields(route, kRouteFields, "a route");
        Dict properties = {{"addressPrefix", requiredText(route, "address_prefix")},
                           {"nextHopType", requiredText(route, "next_hop_type")}};
        // Absent is allowed, but a key that is present must hold a non-empty text: an empty one is
        // an error, not the same as leaving it out.
        if (route.contains("next_hop_ip_address"))
            properties["nextHopIpAddress"] = requiredText(route, "next_hop_ip_address");
        out.push_back({{"name", requiredText(route, "name")}, {"properties", properties}});
    }
    return out;
}

// Checks and builds without sending anything. Deletion runs through here too, so an entry must be
// valid in full, location and routes included, even though the delete uses only its name and
// group.
PlannedTable plannedTable(const Dict& entry) {
    if (!entry.is_object()) throw base::ValueError("a route table must be a mapping");
    onlyFields(entry, kTableFields, "a route table");
    PlannedTable planned{requiredText(entry, "name"), requiredText(entry, "resource_group"), RouteTable()};
    RouteTable& body = planned.body;
    body.set("location", Dict(requiredText(entry, "location")));
    // Left out, the flag is false and BGP propagation stays on. The text "true" is refused, since
    // only a JSON boolean passes.
    const Dict propagationOff = base::get(entry, "disable_bgp_route_propagation", false);
    if (!propagationOff.is_boolean()) throw base::ValueError("disable_bgp_route_propagation must be true or false");
    body.set("disable_bgp_route_propagation", propagationOff);
    body.set("routes", plannedRoutes(entry));
    Dict tags = base::get(entry, "tags", Dict::object());
    if (!tags.is_object()) throw base::ValueError("tags must be a mapping");
    for (const auto& [key, value] : tags.items())
        if (!value.is_string()) throw base::ValueError("tag " + key + " must be a text");
    // Set after the plan's own tags, so a plan tag with the same key cannot replace it.
    // madeByMigration looks for this key; without it a later run would neither update nor delete
    // the table.
    tags[kCreatedTag] = kCreatedTagValue;
    body.set("tags", tags);
    return planned;
}

// Each entry on its own: a bad one is an error line and the next is still done.
template <class Step>
void forEachPlannedTable(const Dict& tables, Step step) {
    // A value of the wrong shape is logged and ends the call normally, so the caller sees no
    // exception.
    if (!tables.is_array()) {
        logger().error("  **Error** an rt.json value must be a list of route tables -- skipped");
        return;
    }
    for (std::size_t i = 0; i < tables.size(); ++i) {
        // Held in an optional because it is filled inside the try block but used after it.
        std::optional<PlannedTable> planned;
        try {
            planned = plannedTable(tables[i]);
        } catch (const base::ValueError& e) {
            // An entry without a name is shown by its place counted from 1, so index 2 is reported
            // as #3.
            const std::string name = base::textForm(base::get(tables[i], "name", fmt::format("#{}", i + 1)));
            logger().error(fmt::format("  **Error** rt.json route table {}: {} -- skipped", name, e.what()));
            continue;
        }
        // Runs outside the try block: only a bad plan entry is skipped, while an exception from
        // the step, such as a failed Azure request, leaves the loop and the remaining entries are
        // not done.
        step(*planned);
    }
}

// Reads the table first, and that read picks one of three ways: absent is created, tagged is
// updated, untagged is left alone with an error line. The body sent comes from the plan alone;
// nothing is merged in from the table just read.
void createPlannedTable(const NetworkManagementClient& client, const PlannedTable& planned) {
    const auto existing = existingTable(client, planned.resourceGroup, planned.name);
    if (existing && !madeByMigration(*existing)) {
        logger().error(fmt::format("  **Error** route table {} in {} exists and was not made by the migration -- "
                                   "left as it is",
                                   planned.name, planned.resourceGroup));
        return;
    }
    logger().info(
        fmt::format("- {} route table {} in {}", existing ? "Update" : "Create", planned.name, planned.resourceGroup));
    // Waiting on result() finishes one table before the next begins and brings a failure of the
    // long-running operation out here as an exception.
    client.route_tables().begin_create_or_update(planned.resourceGroup, planned.name, planned.body).result();
}

// ---- The spoke subnet

std::vector<base::ipnet::Network> prefixesOf(const Subnet& subnet) {
    // A subnet may give its range as a single prefix, as a list, or both. Both are collected; a
    // range listed twice does no harm, because the result is only tested for overlap.
    std::vector<base::ipnet::Network> out;
    if (const auto one = subnet.get("address_prefix"); one && one->is_string())
        out.push_back(base::ipnet::Network::parse(one->get<std::string>(), false));
    if (const auto many = subnet.get("address_prefixes"); many && many->is_array())
        for (const auto& p : *many) out.push_back(base::ipnet::Network::parse(p.get<std::string>(), false));
    return out;
}

// The VNet's address prefixes that no subnet lies in, in the VNet's order.
std::vector<std::string> freePrefixes(const VirtualNetwork& vnet, const std::vector<Subnet>& subnets) {
    std::vector<base::ipnet::Network> used;
    for (const auto& subnet : subnets)
        for (const auto& prefix : prefixesOf(subnet)) used.push_back(prefix);
    std::vector<std::string> free;
    const Dict space = vnet.get("address_space").value_or(Dict::object());
    for (const Dict& text : base::get(space, "addressPrefixes", Dict::array())) {
        const auto prefix = base::ipnet::Network::parse(text.get<std::string>(), false);
        bool holds = false;
        for (const auto& u : used) holds = holds || prefix.overlaps(u);
        if (!holds) free.push_back(text.get<std::string>());
    }
    return free;
}

struct VnetPlace {
    std::string rg, name;
};

// The resource group is cut out of the VNet's id at segment RG_I. A missing id or name is passed
// on as empty text and raises nothing at this point.
VnetPlace placeOf(const VirtualNetwork& vnet) {
    return {ResourceId(vnet.id().value_or("")).at(DiscoveryKit::RG_I), vnet.name().value_or("")};
}

// Returns a copy, not a pointer into the list: delete_spoke_subnet passes a temporary list that is
// gone once the call ends.
std::optional<Subnet> spokeSubnetOf(const std::vector<Subnet>& subnets) {
    for (const auto& subnet : subnets)
        if (subnet.name() == kSpokeSubnetName) return subnet;
    return std::nullopt;
}

}  // namespace

// The tag's key alone decides; its value is not compared. This test guards both overwriting and
// deleting, so a table without tags counts as somebody else's and is kept.
bool madeByMigration(const RouteTable& table) {
    const auto tags = table.get("tags");
    return tags && tags->is_object() && tags->contains(kCreatedTag);
}

// An empty result means "free to create" to createPlannedTable and "nothing to delete" to the
// delete.
std::optional<RouteTable> existingTable(const NetworkManagementClient& client, const std::string& resourceGroup,
                                        const std::string& name) {
    return cloud::azure::readIfPresent([&] { return client.route_tables().get(resourceGroup, name); });
}

// Reads the table, then leaves every decision to the overload below, which a caller already
// holding the table can use without a second read.
void deleteMigrationRouteTable(const NetworkManagementClient& client, const std::string& resourceGroup,
                               const std::string& name, base::log::Logger& log, bool dryRun) {
    deleteMigrationRouteTable(client, resourceGroup, name, existingTable(client, resourceGroup, name), log, dryRun);
}

// The tests run from harmless to final: absent, then untagged, then dry run, then still in use. A
// dry run returns right after the Delete line, so the in-use test and its error line belong to
// real runs only.
void deleteMigrationRouteTable(const NetworkManagementClient& client, const std::string& resourceGroup,
                               const std::string& name, const std::optional<RouteTable>& table, base::log::Logger& log,
                               bool dryRun) {
    if (!table) {
        log.info(fmt::format("- {} not found in {} -- nothing to delete", name, resourceGroup));
        return;
    }
    if (!madeByMigration(*table)) {
        log.warning(fmt::format("  **Alert** {} carries no {} tag: not made by the migration -- kept", name, kCreatedTag));
        return;
    }
    log.info("- Delete " + name);
    if (dryRun) return;
    // Azure refuses to delete a route table that is still associated with a subnet. Testing first
    // gives an error line naming the subnets and lets the caller go on to its next table. The
    // answer is as fresh as the table passed in.
    if (const auto served = subnetsServed(*table); !served.empty()) {
        log.error(fmt::format("  **Error** {} still serves subnet {} -- kept", name, fmt::join(served, ", ")));
        return;
    }
    client.route_tables().begin_delete(resourceGroup, name).result();
}

// Lists the VNets of the whole subscription, not of one resource group, and collects them all
// before returning.
std::vector<VirtualNetwork> get_all_vnets(const std::string& subscription_id, const Credential& credential) {
    return clientFor(subscription_id, credential).virtual_networks().list_all().all();
}

// Tries the credential by listing the VNets. An empty credential, a refused login and a failed
// listing all end as false with an error line, not as an exception.
bool _check_cred_id(const std::string& subscription_id, const Credential& credential) {
    try {
        (void)get_all_vnets(subscription_id, credential);
        return true;
    } catch (const std::exception& e) {
        logger().error(fmt::format("**Error** the Azure credential cannot be used for subscription {}: {}",
                                   subscription_id, e.what()));
        return false;
    }
}

// The client is built before the entries are looked at, so an empty credential fails the call at
// once and is not reported entry by entry.
void create_route_tables(const std::string& subscription_id, const Credential& credential, const Dict& tables) {
    const auto client = clientFor(subscription_id, credential);
    forEachPlannedTable(tables, [&](const PlannedTable& planned) { createPlannedTable(client, planned); });
}

// Takes the same plan that created the tables. A table already gone is just an info line, so the
// call can be repeated after a stop.
void delete_route_tables(const std::string& subscription_id, const Credential& credential, const Dict& tables) {
    const auto client = clientFor(subscription_id, credential);
    forEachPlannedTable(tables, [&](const PlannedTable& planned) {
        deleteMigrationRouteTable(client, planned.resourceGroup, planned.name, logger(), false);
    });
}

void create_spoke_subnet(const std::string& subscription_id, const Credential& credential, const VirtualNetwork& vnet) {
    const auto client = clientFor(subscription_id, credential);
    const VnetPlace place = placeOf(vnet);
    // The subnets are listed anew, while the address space used further down comes from the vnet
    // argument. A prefix added after that object was read is therefore not seen; read the VNet
    // again first.
    const auto subnets = client.subnets().list(place.rg, place.name).all();
    if (const auto spoke = spokeSubnetOf(subnets)) {
        if (!spoke->provisioningFailed()) {
            logger().info(fmt::format("  subnet {} already in {} -- kept", kSpokeSubnetName, place.name));
            return;
        }
        // After a create that ended Failed it reads as that create's body.
        logger().info(fmt::format("- Create subnet {} in {} again: its last update failed", kSpokeSubnetName, place.name));
        // Sends back the subnet as read, which keeps its prefix. Searching for a free prefix would
        // not work here, since the failed subnet's own range already counts as used.
        client.subnets().begin_create_or_update(place.rg, place.name, kSpokeSubnetName, *spoke).result();
        return;
    }
    const auto free = freePrefixes(vnet, subnets);
    // With no free prefix there is no room, and with two or more nothing tells which one is meant,
    // so the code asks for exactly one and does not pick.
    if (free.size() != 1) {
        logger().error(fmt::format("  **Error** {} has {} address prefixes without a subnet ({}), needs one for {}: "
                                   "add it with kelvo.arm.mgmt_vnet_cidr",
                                   place.name, free.size(), fmt::join(free, ", "), kSpokeSubnetName));
        return;
    }
    logger().info(fmt::format("- Create subnet {} {} in {}", kSpokeSubnetName, free.front(), place.name));
    const Subnet body(Dict{{"properties", {{"addressPrefix", free.front()}}}});
    client.subnets().begin_create_or_update(place.rg, place.name, kSpokeSubnetName, body).result();
}

void delete_spoke_subnet(const std::string& subscription_id, const Credential& credential, const VirtualNetwork& vnet) {
    const auto client = clientFor(subscription_id, credential);
    const VnetPlace place = placeOf(vnet);
    // Found by name alone, as Azure subnets carry no tags that could show who made them.
    const auto spoke = spokeSubnetOf(client.subnets().list(place.rg, place.name).all());
    if (!spoke) {
        logger().info(fmt::format("  no subnet {} in {} -- nothing to delete", kSpokeSubnetName, place.name));
        return;
    }
    // Azure does not delete a subnet that is in use, so this turns a failing request into an error
    // line and leaves the subnet in place.
    if (DiscoveryKit::isSubnetInUse(*spoke)) {
        logger().error(fmt::format("  **Error** subnet {} of {} still holds an IP configuration -- kept",
                                   kSpokeSubnetName, place.name));
        return;
    }
    logger().info(fmt::format("- Delete subnet {} of {}", kSpokeSubnetName, place.name));
    client.subnets().begin_delete(place.rg, place.name, kSpokeSubnetName).result();
}

}  // namespace kelvo::arm::lib
