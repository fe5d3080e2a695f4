// Staged copies of shared route tables, per spoke gateway or per subnet.
#include "kelvo/arm/res/RoutingTableGwGroup.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.hpp"
#include "kelvo/arm/commonkit.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"
#include "kelvo/routingtables.hpp"

namespace kelvo::arm::res {
namespace {

// Splits shared route tables into staged copies, grouped by the name each subnet's record leads
// to. createRtbGwGroup fills the static registry and writes the staged names into the records, and
// toHcl then prints one table per group. The registry holds one VNet at a time, so toHcl has to
// run before the next fill.
const char* const kModeOption = "configure_shared_route_table_replication";

// Only the integers 1 and 2: a boolean true or a text "1" from the YAML is refused, not read as
// mode 1.
int replicationMode() {
    const base::Dict mode = YamlSettings().getGlobalContext(kModeOption);
    if (mode.is_number_integer() && (mode == 1 || mode == 2)) return mode.get<int>();
    throw base::ValueError(
        fmt::format("{} must be 1 or 2 to replicate route tables, not {}", kModeOption, base::jsonCompact(mode)));
}

}  // namespace

RoutingTableGwGroup::RoutingTableGwGroup(std::string key) : rtb_gw_key(std::move(key)) {}

void RoutingTableGwGroup::addSubnet(const std::string& subnetId) { subnetIds.push_back(subnetId); }

std::vector<std::string>& RoutingTableGwGroup::getSubnetIds() { return subnetIds; }

void RoutingTableGwGroup::addRoutingTable(RoutingTable table) { rtb = std::move(table); }

const RoutingTable* RoutingTableGwGroup::getRoutingTable() const { return rtb ? &*rtb : nullptr; }

RoutingTableGwGroupManager::Registry& RoutingTableGwGroupManager::getRtbGwGroup() { return rtb_gw_group_; }

std::string RoutingTableGwGroupManager::stagedName(const SubnetGwRecord& info, const RoutingTable& rtb) {
    const int mode = replicationMode();
    const std::string& name = rtb.getName();
    // A table rt whose records number two gives rt-gw1 for a record with gw gw1; with a single
    // record it stays rt.
    if (mode == 1) return rtb.getSubnetGwGroupInfos().size() <= 1 ? name : name + "-" + info.gw;
    const auto customized =
        Common::getCustomizedRoutingTableName(Common::CONFIG_RTB_NAME, rtb.vnet, info.subnetId, rtb.getId());
    return customized ? *customized : name + "-" + info.subnetId;
}

void RoutingTableGwGroupManager::addSubnet2RtbGwGroup(SubnetGwRecord& info, const RoutingTable& rtb) {
    // Worked out before info is touched, so a refused mode leaves the record and the registry
    // unchanged.
    const std::string wanted = stagedName(info, rtb);
    const std::string name = fittedRouteTableName(wanted);
    info.setRtbName(name);
    // Groups are matched by the fitted name, so records whose names come out equal after
    // shortening share one group and the copy made for the first of them.
    const auto held = std::find_if(rtb_gw_group_.begin(), rtb_gw_group_.end(),
                                   [&](const RoutingTableGwGroup& group) { return group.rtb_gw_key == name; });
    if (held != rtb_gw_group_.end()) {
        held->addSubnet(info.subnetId);
        return;
    }
    // The source table is left as it is, since later records still derive their names from it.
    RoutingTable copy = rtb;
    // The copy gets the unfitted name, so that shortening is reported when a group is made and not
    // for each further subnet.
    copy.nameCopy(wanted);
    RoutingTableGwGroup& group = rtb_gw_group_.emplace_back(name);
    group.addSubnet(info.subnetId);
    group.addRoutingTable(std::move(copy));
}

void RoutingTableGwGroupManager::createRtbGwGroup(RoutingTables& rtbs) {
    // Cleared first, or groups of the previous VNet would be joined or printed again.
    rtb_gw_group_ = Registry();
    // Tables and records are taken by reference, so the staged names land in rtbs itself.
    for (auto& [id, table] : rtbs.rTables)
        for (auto& info : table.getSubnetGwGroupInfos()) addSubnet2RtbGwGroup(info, table);
}

void RoutingTableGwGroupManager::toHcl(const std::string& vpcId, std::ostream& outfile, int ident) {
    outfile << kelvo::routeTablesHeader(vpcId, ident);
    for (const auto& group : rtb_gw_group_) {
        const RoutingTable* table = group.getRoutingTable();
        // Groups made by addSubnet2RtbGwGroup hold a table; this catches one put into the registry
        // without it. The header and earlier groups are already in outfile by then.
        if (!table) throw base::ValueError("route-table group " + group.rtb_gw_key + " holds no route table");
        table->toHcl(outfile, ident + 2);
    }
    outfile << kelvo::routeTablesFooter(ident);
}

void RoutingTableGwGroupManager::resetForTest() { rtb_gw_group_ = Registry(); }

}  // namespace kelvo::arm::res
