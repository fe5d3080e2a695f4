// The route tables of a VNet's switch: pairing each pre-migration table with its copy, and
// gateway-route propagation on the tables in play.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <set>

#include "base/error.hpp"
#include "base/text.hpp"
#include "kelvo/arm/commonkit.hpp"
#include "kelvo/arm/discoverykit.hpp"
#include "kelvo/arm/res/Globals.hpp"
#include "kelvo/arm/switchkit.hpp"
#include "kelvo/arm/switchkit_detail.hpp"

namespace kelvo::arm {

using base::Dict;
using cloud::azure::RouteTable;
using namespace switchkit_detail;

namespace {

const Dict& retainedTables() {
    if (res::Globals::yaml == nullptr) throw base::ValueError("no VNet options in work (Globals::yaml)");
    return base::at(*res::Globals::yaml, "retain_rts");
}

bool isRetained(const std::string& name, const Dict& retain_rts) {
    for (const auto& entry : retain_rts) {
        if (entry.is_string() && res::case_insensitive_equal(name, entry.get<std::string>())) return true;
    }
    return false;
}

// The marks of a copy: its vnet tag (the key in lower case, the value text) and its first
// Org_RT value (any letter case of the key), when it has one.
struct CopyMarks {
    std::string vnet;
    std::optional<std::string> org;
};

std::optional<CopyMarks> copyMarks(const RouteTable& table) {
    const auto tags = table.get("tags");
    if (!tags || !tags->is_object()) return std::nullopt;
    const Dict vnetTag = base::get(*tags, "vnet");
    if (!vnetTag.is_string()) return std::nullopt;
    CopyMarks marks{vnetTag.get<std::string>(), std::nullopt};
    for (const auto& [key, value] : tags->items()) {
        if (res::case_insensitive_equal(key, "Org_RT") && value.is_string()) {
            marks.org = value.get<std::string>();
            break;
        }
    }
    return marks;
}

bool hasOrgPrefix(const std::string& org) { return res::case_insensitive_startswith(org, "org_"); }

}  // namespace

namespace {

// The names of the VNet's two main tables, which lie in its resource group.
struct MainTables {
    std::string resourceGroup, first, second;

    explicit MainTables(const cloud::azure::VirtualNetwork& vnet)
        : resourceGroup(resourceGroupOf(vnet.id().value_or(""))) {
        const std::string prefix = mainTablePrefix(vnet.name().value_or(""));
        first = prefix + "-main-1";
        second = prefix + "-main-2";
    }
    bool holds(const std::string& rg, const std::string& name) const {
        return rg == resourceGroup && (name == first || name == second);
    }
};

}  // namespace

bool SwitchTraffic::isMainRtb(const cloud::azure::VirtualNetwork& vnet, const RouteTable& rtb) {
    return MainTables(vnet).holds(resourceGroupOf(rtb.id().value_or("")), rtb.name().value_or(""));
}

RouteTablePlace RouteTablePlace::of(const std::string& id) {
    const cloud::azure::ResourceId parsed(id);
    return {resourceGroupOf(id), parsed.last()};
}

const RouteTablePair* RouteTableMap::find(const RouteTablePlace& from) const {
    return pairs_.contains(from.key()) ? &pairs_[from.key()] : nullptr;
}

std::vector<RouteTablePair> RouteTableMap::pairs() const {
    std::vector<RouteTablePair> out;
    for (auto& [key, pair] : pairs_.items()) out.push_back(std::move(pair));
    return out;
}

const std::vector<RouteTableListing::Entry>& RouteTableListing::tables() {
    if (!tables_) {
        std::vector<Entry> listed;
        res::CaseInsensitiveDict<std::size_t> byPlace;
        for (RouteTable& table : client_.route_tables().list_all().all()) {
            Entry entry{table, table.name().value_or(""), resourceGroupOf(table.id().value_or("")), {}, {}};
            if (const auto marks = copyMarks(table); marks && marks->org) {
                entry.copyFor = res::lowerCased(marks->vnet);
                if (hasOrgPrefix(*marks->org)) entry.orgName = marks->org->substr(4);
            }
            byPlace.set(RouteTablePlace{entry.resourceGroup, entry.name}.key(), listed.size());
            listed.push_back(std::move(entry));
        }
        byPlace_ = std::move(byPlace);
        tables_ = std::move(listed);
    }
    return *tables_;
}

const RouteTableListing::Entry* RouteTableListing::find(const RouteTablePlace& place) {
    const std::vector<Entry>& listed = tables();
    return byPlace_.contains(place.key()) ? &listed[byPlace_[place.key()]] : nullptr;
}

RoutingTableDiscovery SwitchTraffic::discoverRoutingTable(RouteTableListing& routeTables, bool revert,
                                                          const cloud::azure::VirtualNetwork& vnet,
                                                          RouteTableMap& rtb_target_rtb_map) {
    using Entry = RouteTableListing::Entry;
    const std::vector<Entry>& tables = routeTables.tables();
    const Dict& retain_rts = retainedTables();
    const MainTables mainTables(vnet);
    const std::string vnetKey = res::lowerCased(vnet.name().value_or(""));

    RoutingTableDiscovery found;
    const auto placeOf = [](const Entry& entry) { return RouteTablePlace{entry.resourceGroup, entry.name}; };
    const auto stage = [&](const Entry& entry) { found.stagedUdrLst.push_back(entry.name + ":" + entry.resourceGroup); };
    // Maps and stages a copy in play; one tagged for another VNet only where no copy of this
    // VNet's own took the place.
    const auto take = [&](const Entry& entry, const std::string& orgName, bool own) {
        const RouteTablePlace copy = placeOf(entry);
        // Discovery declares a copy in the resource group of the table it copies.
        const Entry* org = routeTables.find({entry.resourceGroup, orgName});
        if (!revert) {
            if (!org || !DiscoveryKit::isRoutingTableUsedInVnet(org->table, vnet)) return;
            if (!own && rtb_target_rtb_map.contains(placeOf(*org))) return;
            rtb_target_rtb_map.set({placeOf(*org), copy});
        } else {
            // A pre-migration table gone from the subscription leaves no record; the subnet
            // re-association reports each subnet it cannot move back. One whose copy no subnet
            // uses any more is known too: its subnets are back on it already.
            if (org && !found.orgRoutingTableInfo.contains(placeOf(*org).key())) {
                found.orgRoutingTableInfo.set(placeOf(*org).key(), org->table);
            }
            if (!DiscoveryKit::isRoutingTableUsedInVnet(entry.table, vnet)) return;
            if (!own && rtb_target_rtb_map.contains(copy)) return;
            rtb_target_rtb_map.set({copy, org ? placeOf(*org) : RouteTablePlace{entry.resourceGroup, orgName}});
        }
        stage(entry);
    };
    // A table the subnets of two VNets share is copied once, tagged for the first of them.
    std::vector<const Entry*> othersCopies;
    for (const Entry& entry : tables) {
        if (isRetained(entry.name, retain_rts) || mainTables.holds(entry.resourceGroup, entry.name)) {
            stage(entry);
            continue;
        }
        if (!entry.copyFor) continue;
        if (*entry.copyFor != vnetKey) {
            if (entry.orgName) othersCopies.push_back(&entry);
            continue;
        }
        if (!entry.orgName) {
            logger().warning("  **Alert** cannot find org_<routingTableId> in the Org_RT tag of new route table " +
                             entry.table.id().value_or(""));
            continue;
        }
        take(entry, *entry.orgName, true);
    }
    for (const Entry* entry : othersCopies) take(*entry, *entry->orgName, false);
    return found;
}

namespace {

constexpr const char* kPropagation = "rtb_prop";

// The table as Azure has it now; nullopt after the error line when it cannot be read.
std::optional<RouteTable> readTable(const cloud::azure::NetworkManagementClient& client, const RouteTablePlace& place) {
    try {
        return client.route_tables().get(place.resourceGroup, place.name);
    } catch (const std::exception& e) {
        logger().error(fmt::format("  **Error** {} not found - {}", place.name, e.what()));
        return std::nullopt;
    }
}

// The table's flag; nullopt when it has none.
std::optional<bool> flagOf(const RouteTable& table) {
    const auto current = table.get("disable_bgp_route_propagation");
    return current && current->is_boolean() ? std::optional<bool>(current->get<bool>()) : std::nullopt;
}

// Whether the table has that flag, and its last write did not fail: a table whose update ended
// Failed is written again, whatever it reads.
bool isAsWanted(const RouteTable& table, std::optional<bool> disable) {
    return flagOf(table) == disable && !table.provisioningFailed();
}

// The flag set to `disable` on the table as read; the update is awaited, so it cannot race the
// subnet updates that follow. False after the error line of a failure.
bool changePropagation(const cloud::azure::NetworkManagementClient& client, const RouteTablePlace& place,
                       RouteTable table, std::optional<bool> disable) {
    table.set("disable_bgp_route_propagation", disable ? std::optional<Dict>(*disable) : std::nullopt);
    logger().info(fmt::format("  {} propagate-gateway-route in {}", disable.value_or(false) ? "disable" : "enable",
                              place.name));
    if (SwitchTraffic::DryRun) return true;
    try {
        client.route_tables().begin_create_or_update(place.resourceGroup, place.name, table).result();
    } catch (const std::exception& e) {
        logger().error(
            fmt::format("  **Error** Failed to update propagate-gateway-route in {} - {}", place.name, e.what()));
        return false;
    }
    return true;
}

bool sameId(const std::string& a, const std::string& b) { return res::case_insensitive_equal(a, b); }

// Whether some VNet's entry under "rtb_prop" holds the table already.
bool propagationRecorded(const Dict& byVnet, const std::string& tableId) {
    for (const auto& [vnetId, tables] : byVnet.items()) {
        if (!tables.is_object()) continue;
        for (const auto& [id, value] : tables.items())
            if (sameId(id, tableId)) return true;
    }
    return false;
}

// The table's flag as it was before the run first changed it, under "rtb_prop", the VNet's id
// and the table's id, saved before the change is sent. A table that another VNet's steps
// changed first (a copy two VNets share) keeps that VNet's record, the value from before the run.
void recordPropagation(RevertSink& revert, const cloud::azure::VirtualNetwork& vnet, const RouteTable& table) {
    if (SwitchTraffic::DryRun) return;
    Dict& byVnet = revert.record[kPropagation];
    if (!byVnet.is_object()) byVnet = Dict::object();
    const std::string id = table.id().value_or("");
    if (propagationRecorded(byVnet, id)) return;
    Dict& recorded = byVnet[vnet.id().value_or("")];
    if (!recorded.is_object()) recorded = Dict::object();
    recorded[id] = table.get("disable_bgp_route_propagation").value_or(nullptr);
    revert.save(revert.record);
}

// The tables the VNet's propagation steps address: the staged main tables, then the copy of
// each pairing (forward: the after-run table; revert: the before-run one).
std::vector<RouteTablePlace> propagationTables(bool revert, const cloud::azure::VirtualNetwork& vnet,
                                               const std::vector<std::string>& stagedUdrLst,
                                               const RouteTableMap& rtb_target_rtb_map) {
    std::vector<RouteTablePlace> places;
    const std::string rg = resourceGroupOf(vnet.id().value_or(""));
    for (const char* suffix : {"-main-1", "-main-2"}) {
        const std::string name = vnet.name().value_or("") + suffix;
        if (std::find(stagedUdrLst.begin(), stagedUdrLst.end(), name + ":" + rg) != stagedUdrLst.end())
            places.push_back({rg, name});
    }
    for (const RouteTablePair& pair : rtb_target_rtb_map.pairs()) places.push_back(revert ? pair.from : pair.to);
    return places;
}

// A switched VNet whose subnet uses a table.
struct SwitchedUser {
    std::string name;
    std::string id;
};

// The first subnet on the table whose VNet (by name) stillSwitched says is switched.
std::optional<SwitchedUser> switchedUser(const RouteTable& table,
                                         const std::function<bool(const std::string&)>& stillSwitched) {
    const auto subnets = table.get("subnets");
    if (!subnets || !subnets->is_array()) return std::nullopt;
    for (const Dict& subnet : *subnets) {
        const std::string id = base::textForm(base::get(subnet, "id", ""));
        const auto parts = base::text::split(id, '/');
        if (parts.size() <= cloud::azure::ResourceId::kName) continue;
        const std::string vnetName(parts[cloud::azure::ResourceId::kName]);
        if (!stillSwitched(vnetName)) continue;
        return SwitchedUser{vnetName, cloud::azure::ResourceId::virtualNetwork(
                                          std::string(parts[cloud::azure::ResourceId::kSubscription]),
                                          std::string(parts[cloud::azure::ResourceId::kResourceGroup]), vnetName)};
    }
    return std::nullopt;
}

// Whether a switched VNet's subnet uses the table, after the line saying that it stays.
std::optional<SwitchedUser> staysFor(const RouteTable& table, const RouteTablePlace& place,
                                     const std::function<bool(const std::string&)>& stillSwitched) {
    if (!stillSwitched) return std::nullopt;
    auto user = switchedUser(table, stillSwitched);
    if (user) logger().info(fmt::format("  {} stays as it is while the switched {} uses it", place.name, user->name));
    return user;
}

// The table's entries under "rtb_prop", each VNet's (letter case ignored) taken out; the value
// of the VNet that recorded it first.
std::optional<Dict> takeOut(Dict& byVnet, const std::string& tableId) {
    std::optional<Dict> first;
    for (auto& [vnetId, tables] : byVnet.items()) {
        if (!tables.is_object()) continue;
        std::vector<std::string> ids;
        for (const auto& [id, value] : tables.items())
            if (sameId(id, tableId)) ids.push_back(id);
        for (const std::string& id : ids) {
            if (!first) first = tables[id];
            tables.erase(id);
        }
    }
    return first;
}

// The VNet's key under "rtb_prop" (an existing one of any letter case), made when missing.
Dict& entryOf(Dict& byVnet, const std::string& vnetId) {
    for (auto& [id, tables] : byVnet.items())
        if (sameId(id, vnetId) && tables.is_object()) return tables;
    byVnet[vnetId] = Dict::object();
    return byVnet[vnetId];
}

}  // namespace

std::optional<Dict> SwitchTraffic::setDisableRoutingTablePropagation(
    const cloud::azure::NetworkManagementClient& network_client, const cloud::azure::VirtualNetwork& vnet,
    const RouteTablePlace& place, bool disableFlag, RevertSink* record,
    const std::function<bool(const std::string&)>& switchedOther) {
    const auto table = readTable(network_client, place);
    if (!table || isAsWanted(*table, disableFlag) || staysFor(*table, place, switchedOther)) return std::nullopt;
    if (record) recordPropagation(*record, vnet, *table);
    if (!changePropagation(network_client, place, *table, disableFlag)) return std::nullopt;
    return Dict{{"vnet", vnet.name().value_or("")},
                {"resource_group", place.resourceGroup},
                {"route_table_name", place.name},
                {"disable_bgp_route_propagation", !disableFlag}};
}

std::vector<Dict> SwitchTraffic::setDisableAllRoutingTablePropagationInVnet(
    bool revert, const cloud::azure::NetworkManagementClient& network_client,
    const cloud::azure::VirtualNetwork& vnet, const std::vector<std::string>& stagedUdrLst,
    const RouteTableMap& rtb_target_rtb_map, bool disableFlag, RevertSink* record,
    const std::function<bool(const std::string&)>& switchedOther) {
    logger().info(disableFlag ? "- Disable propagate-gateway-route in UDR route table"
                              : "- Enable propagate-gateway-route in UDR route table");
    std::vector<Dict> records;
    for (const RouteTablePlace& place : propagationTables(revert, vnet, stagedUdrLst, rtb_target_rtb_map)) {
        if (auto changed = setDisableRoutingTablePropagation(network_client, vnet, place, disableFlag, record,
                                                             switchedOther))
            records.push_back(std::move(*changed));
    }
    return records;
}

PropagationGiveBack SwitchTraffic::giveBackRoutingTablePropagation(
    const cloud::azure::NetworkManagementClient& network_client, const cloud::azure::VirtualNetwork& vnet,
    const Dict& record, const std::vector<RouteTablePlace>& copies,
    const std::function<bool(const std::string&)>& stillSwitched) {
    PropagationGiveBack done;
    const Dict byVnet = base::get(record, kPropagation, Dict::object());
    if (!byVnet.is_object()) return done;
    const std::string vnetId = vnet.id().value_or("");
    const auto isCopy = [&](const RouteTablePlace& place) {
        return std::any_of(copies.begin(), copies.end(),
                           [&](const RouteTablePlace& copy) { return sameId(copy.key(), place.key()); });
    };
    // Each table once, with the value of the VNet that recorded it first.
    struct Owed {
        std::string id;
        RouteTablePlace place;
        Dict value;
    };
    std::vector<Owed> owed;
    std::set<std::string> seen;
    for (const auto& [id, tables] : byVnet.items()) {
        if (!tables.is_object()) continue;
        for (const auto& [tableId, value] : tables.items()) {
            if (!seen.insert(res::lowerCased(tableId)).second) continue;
            const RouteTablePlace place = RouteTablePlace::of(tableId);
            if (sameId(id, vnetId) || isCopy(place)) owed.push_back({tableId, place, value});
        }
    }
    if (owed.empty()) return done;
    logger().info("- Give back propagate-gateway-route in UDR route table");
    for (const Owed& table : owed) {
        const auto now = readTable(network_client, table.place);
        if (!now) continue;
        if (const auto user = staysFor(*now, table.place, stillSwitched)) {
            done.left.emplace_back(table.id, user->id);
            continue;
        }
        const std::optional<bool> disable =
            table.value.is_boolean() ? std::optional<bool>(table.value.get<bool>()) : std::nullopt;
        if (isAsWanted(*now, disable) || changePropagation(network_client, table.place, *now, disable))
            done.settled.push_back(table.id);
    }
    return done;
}

void SwitchTraffic::forgetGivenBackPropagation(Dict& record, const PropagationGiveBack& done) {
    if (!record.contains(kPropagation) || !record[kPropagation].is_object()) return;
    Dict& byVnet = record[kPropagation];
    for (const std::string& tableId : done.settled) takeOut(byVnet, tableId);
    for (const auto& [tableId, userId] : done.left) {
        if (auto value = takeOut(byVnet, tableId)) entryOf(byVnet, userId)[tableId] = std::move(*value);
    }
    std::vector<std::string> emptied;
    for (const auto& [vnetId, tables] : byVnet.items())
        if (tables.is_object() && tables.empty()) emptied.push_back(vnetId);
    for (const std::string& vnetId : emptied) byVnet.erase(vnetId);
}

void SwitchTraffic::restoreRoutingTablePropagationInVnet(const cloud::azure::NetworkManagementClient& network_client,
                                                         const std::vector<Dict>& rtbPropList) {
    logger().info("- Restore propagate-gateway-route in UDR route table");
    for (const auto& record : rtbPropList) {
        const RouteTablePlace place{base::at(record, "resource_group").get<std::string>(),
                                    base::at(record, "route_table_name").get<std::string>()};
        if (const auto table = readTable(network_client, place))
            changePropagation(network_client, place, *table, false);
    }
}

}  // namespace kelvo::arm
