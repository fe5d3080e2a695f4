// Route-table copies per availability zone of their subnets, and their Terraform variable.
#include "kelvo/res/RoutingTableAzGroup.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kelvo::res {
namespace {

// Splits route tables into copies per availability zone and writes them out as Terraform text.
// createRtbAzGroup decides which copies each table needs, addRtbAzGroup builds them or extends an
// existing group, and toHcl prints what the shared registry holds. The registry is a vector
// searched by key, so output follows the order in which groups were first added.
RoutingTableAzManager::Registry::iterator findGroup(RoutingTableAzManager::Registry& registry,
                                                    const std::string& key) {
    return std::find_if(registry.begin(), registry.end(), [&](const auto& e) { return e.first == key; });
}

}  // namespace

RoutingTableAzGroup::RoutingTableAzGroup(std::string key) : rtb_az_key(std::move(key)) {}

void RoutingTableAzGroup::addSubnet(const std::string& subnetId) { subnetIds.push_back(subnetId); }

std::vector<std::string>& RoutingTableAzGroup::getSubnetIds() { return subnetIds; }

void RoutingTableAzGroup::addRoutingTable(RoutingTable rtb_) { rtb = std::move(rtb_); }

const std::optional<RoutingTable>& RoutingTableAzGroup::getRoutingTable() const { return rtb; }

RoutingTableAzManager::Registry& RoutingTableAzManager::getRtbAzGroup() { return rtb_az_group; }

void RoutingTableAzManager::store(RoutingTableAzGroup group) {
    // A group with the same key is replaced in place and keeps its position in the output.
    if (auto it = findGroup(rtb_az_group, group.rtb_az_key); it != rtb_az_group.end()) {
        it->second = std::move(group);
    } else {
        // Taken as a separate copy because the group that holds the key is moved in the next
        // statement.
        std::string key = group.rtb_az_key;
        rtb_az_group.emplace_back(std::move(key), std::move(group));
    }
}

void RoutingTableAzManager::addRtbAzGroup(const SubnetAzRecord* info, const RoutingTable& rtb) {
    if (!info) {
        RoutingTableAzGroup whole(rtb.getId());
        whole.addRoutingTable(rtb);
        store(std::move(whole));
        return;
    }
    // Zone "us-east-1a" and table "rtb-1" give "us-east-1a:rtb-1".
    const std::string key = info->az + ":" + rtb.getId();
    // Later subnets of the zone only add their id; the table copy stays as the first one made it.
    // Ids are not checked for duplicates.
    if (auto it = findGroup(rtb_az_group, key); it != rtb_az_group.end()) {
        it->second.addSubnet(info->subnetId);
        return;
    }
    RoutingTableAzGroup group(key);
    group.addSubnet(info->subnetId);
    RoutingTable copy = rtb;
    // A zone copy never counts as main; that flag stays with the whole copy that createRtbAzGroup
    // adds.
    copy.setMain(false);
    // An unnamed table stays unnamed.
    if (const auto name = copy.getName()) copy.setName(fmt::format("{}-{}", *name, zoneLetter(info->az)));
    copy.setAz(info->az);
    group.addRoutingTable(std::move(copy));
    store(std::move(group));
}

void RoutingTableAzManager::createRtbAzGroup(const RoutingTables& rtbs) {
    for (const auto& [id, table] : rtbs.rTables) {
        // A managed main table with subnets in two zones yields three copies. A managed table that
        // has no subnet records and is not main yields none.
        if (table->isCtrlManaged()) {
            for (const auto& record : table->getSubnetAzRecords()) addRtbAzGroup(&record, *table);
            if (table->isMain()) addRtbAzGroup(nullptr, *table);
        } else {
            addRtbAzGroup(nullptr, *table);
        }
    }
}

void RoutingTableAzManager::toHcl(const std::string& vpcId, std::ostream& outfile, int ident) {
    outfile << routeTablesHeader(vpcId, ident);
    for (const auto& [key, group] : rtb_az_group) {
        // A group may hold no table, so that is tested before the copy is used. Header and footer
        // are written even when every group is skipped.
        const auto& copy = group.getRoutingTable();
        if (copy && !copy->isSpokeRtb()) copy->toHcl(outfile, ident + 2);
    }
    outfile << routeTablesFooter(ident);
}

void RoutingTableAzManager::resetForTest() { rtb_az_group.clear(); }

}  // namespace kelvo::res
