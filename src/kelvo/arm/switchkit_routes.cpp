// The route tables of a VNet's switch: pairing each pre-migration table with its copy, and
// gateway-route propagation on the tables in play.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <exception>

#include "base/error.hpp"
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

const std::vector<RouteTableListing::Entry>& RouteTableListing::tables() {
    if (!tables_) {
        std::vector<Entry> listed;
        for (RouteTable& table : client_.route_tables().list_all().all()) {
            Entry entry{table, table.name().value_or(""), resourceGroupOf(table.id().value_or("")), {}, {}};
            if (const auto marks = copyMarks(table); marks && marks->org) {
                entry.copyFor = res::lowerCased(marks->vnet);
                if (hasOrgPrefix(*marks->org)) entry.orgName = marks->org->substr(4);
            }
            byName_.set(entry.name, table);
            listed.push_back(std::move(entry));
        }
        tables_ = std::move(listed);
    }
    return *tables_;
}

const res::CaseInsensitiveDict<RouteTable>& RouteTableListing::byName() {
    tables();
    return byName_;
}

RoutingTableDiscovery SwitchTraffic::discoverRoutingTable(RouteTableListing& routeTables, bool revert,
                                                          const cloud::azure::VirtualNetwork& vnet,
                                                          RouteTableMap& rtb_target_rtb_map) {
    using Entry = RouteTableListing::Entry;
    const std::vector<Entry>& tables = routeTables.tables();
    const res::CaseInsensitiveDict<RouteTable>& byName = routeTables.byName();
    const Dict& retain_rts = retainedTables();
    const MainTables mainTables(vnet);
    const std::string vnetKey = res::lowerCased(vnet.name().value_or(""));

    RoutingTableDiscovery found;
    const auto stage = [&](const Entry& entry) { found.stagedUdrLst.push_back(entry.name + ":" + entry.resourceGroup); };
    // Maps and stages a copy in play; one tagged for another VNet only where no copy of this
    // VNet's own took the place.
    const auto take = [&](const Entry& entry, const std::string& orgName, bool own) {
        const std::string& name = entry.name;
        if (!revert) {
            if (!byName.contains(orgName) || !DiscoveryKit::isRoutingTableUsedInVnet(byName[orgName], vnet)) return;
            if (!own && rtb_target_rtb_map.contains(orgName)) return;
            rtb_target_rtb_map.set(orgName, name);
        } else {
            // A pre-migration table gone from the subscription leaves no record; the subnet
            // re-association reports each subnet it cannot move back. One whose copy no subnet
            // uses any more is known too: its subnets are back on it already.
            if (!found.orgRoutingTableInfo.contains(orgName) && byName.contains(orgName)) {
                found.orgRoutingTableInfo.set(orgName, byName[orgName]);
            }
            if (!DiscoveryKit::isRoutingTableUsedInVnet(entry.table, vnet)) return;
            if (!own && rtb_target_rtb_map.contains(name)) return;
            rtb_target_rtb_map.set(name, orgName);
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

// Propagation set to `disable` on the named table; the update is awaited, so it cannot race
// the subnet updates that follow. beforeChange sees the table as it was, before the update is
// sent. False after the error line of a failure.
bool setPropagation(const cloud::azure::NetworkManagementClient& client, const std::string& rg,
                    const std::string& name, std::optional<bool> disable, bool onlyWhenDiffering,
                    const std::function<void(const RouteTable&)>& beforeChange = {}) {
    RouteTable table;
    try {
        table = client.route_tables().get(rg, name);
    } catch (const std::exception& e) {
        logger().error(fmt::format("  **Error** {} not found - {}", name, e.what()));
        return false;
    }
    const auto current = table.get("disable_bgp_route_propagation");
    const std::optional<bool> now =
        current && current->is_boolean() ? std::optional<bool>(current->get<bool>()) : std::nullopt;
    if (onlyWhenDiffering && now == disable) return false;
    if (beforeChange) beforeChange(table);
    table.set("disable_bgp_route_propagation", disable ? std::optional<Dict>(*disable) : std::nullopt);
    logger().info(fmt::format("  {} propagate-gateway-route in {}", disable.value_or(false) ? "disable" : "enable", name));
    if (SwitchTraffic::DryRun) return true;
    try {
        client.route_tables().begin_create_or_update(rg, name, table).result();
    } catch (const std::exception& e) {
        logger().error(fmt::format("  **Error** Failed to update propagate-gateway-route in {} - {}", name, e.what()));
        return false;
    }
    return true;
}

// The table's flag as it was before the run first changed it, under "rtb_prop", the VNet's
// id and the table's id, saved before the change is sent; a later change keeps the first value.
void recordPropagation(RevertSink& revert, const cloud::azure::VirtualNetwork& vnet, const RouteTable& table) {
    if (SwitchTraffic::DryRun) return;
    Dict& byVnet = revert.record[kPropagation];
    if (!byVnet.is_object()) byVnet = Dict::object();
    Dict& recorded = byVnet[vnet.id().value_or("")];
    if (!recorded.is_object()) recorded = Dict::object();
    const std::string id = table.id().value_or("");
    if (recorded.contains(id)) return;
    recorded[id] = table.get("disable_bgp_route_propagation").value_or(nullptr);
    revert.save(revert.record);
}

// The tables the VNet's propagation steps address: the staged main tables, then the copy of
// each map entry (forward: the value; revert: the key).
std::vector<std::string> propagationTables(bool revert, const cloud::azure::VirtualNetwork& vnet,
                                           const std::vector<std::string>& stagedUdrLst,
                                           const RouteTableMap& rtb_target_rtb_map) {
    std::vector<std::string> names;
    const std::string rg = resourceGroupOf(vnet.id().value_or(""));
    for (const char* suffix : {"-main-1", "-main-2"}) {
        const std::string name = vnet.name().value_or("") + suffix;
        if (std::find(stagedUdrLst.begin(), stagedUdrLst.end(), name + ":" + rg) != stagedUdrLst.end())
            names.push_back(name);
    }
    for (const auto& key : rtb_target_rtb_map.keys()) names.push_back(revert ? key : rtb_target_rtb_map[key]);
    return names;
}

}  // namespace

std::optional<Dict> SwitchTraffic::setDisableRoutingTablePropagation(
    const cloud::azure::NetworkManagementClient& network_client, const cloud::azure::VirtualNetwork& vnet,
    const std::string& rtbName, bool disableFlag, RevertSink* record) {
    const std::string rg = resourceGroupOf(vnet.id().value_or(""));
    const auto beforeChange = [&](const RouteTable& table) {
        if (record) recordPropagation(*record, vnet, table);
    };
    if (!setPropagation(network_client, rg, rtbName, disableFlag, true, beforeChange)) return std::nullopt;
    return Dict{{"vnet", vnet.name().value_or("")},
                {"resource_group", rg},
                {"route_table_name", rtbName},
                {"disable_bgp_route_propagation", !disableFlag}};
}

std::vector<Dict> SwitchTraffic::setDisableAllRoutingTablePropagationInVnet(
    bool revert, const cloud::azure::NetworkManagementClient& network_client,
    const cloud::azure::VirtualNetwork& vnet, const std::vector<std::string>& stagedUdrLst,
    const RouteTableMap& rtb_target_rtb_map, bool disableFlag, RevertSink* record) {
    logger().info(disableFlag ? "- Disable propagate-gateway-route in UDR route table"
                              : "- Enable propagate-gateway-route in UDR route table");
    std::vector<Dict> records;
    for (const std::string& name : propagationTables(revert, vnet, stagedUdrLst, rtb_target_rtb_map)) {
        if (auto changed = setDisableRoutingTablePropagation(network_client, vnet, name, disableFlag, record))
            records.push_back(std::move(*changed));
    }
    return records;
}

void SwitchTraffic::giveBackRoutingTablePropagation(const cloud::azure::NetworkManagementClient& network_client,
                                                    const cloud::azure::VirtualNetwork& vnet, const Dict& record) {
    const Dict byVnet = base::get(record, kPropagation, Dict::object());
    if (!byVnet.is_object()) return;
    const std::string vnetId = vnet.id().value_or("");
    for (const auto& [id, tables] : byVnet.items()) {
        if (!res::case_insensitive_equal(id, vnetId) || !base::truthy(tables)) continue;
        logger().info("- Give back propagate-gateway-route in UDR route table");
        for (const auto& [tableId, value] : tables.items()) {
            const cloud::azure::ResourceId table(tableId);
            const std::optional<bool> disable = value.is_boolean() ? std::optional<bool>(value.get<bool>()) : std::nullopt;
            setPropagation(network_client, table.resourceGroup(), table.last(), disable, true);
        }
    }
}

void SwitchTraffic::restoreRoutingTablePropagationInVnet(const cloud::azure::NetworkManagementClient& network_client,
                                                         const std::vector<Dict>& rtbPropList) {
    logger().info("- Restore propagate-gateway-route in UDR route table");
    for (const auto& record : rtbPropList) {
        const std::string rg = base::at(record, "resource_group").get<std::string>();
        const std::string name = base::at(record, "route_table_name").get<std::string>();
        setPropagation(network_client, rg, name, false, false);
    }
}

}  // namespace kelvo::arm
