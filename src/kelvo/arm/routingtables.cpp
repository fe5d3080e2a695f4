// The route tables that the subnets of one Azure VNet use.
#include "kelvo/arm/routingtables.hpp"

#include <algorithm>

#include "kelvo/routingtables.hpp"

namespace kelvo::arm {

RoutingTables::RoutingTables(std::string vnet_) : vnet(std::move(vnet_)) {}

void RoutingTables::add(RoutingTable table) {
    // Replacing through the pointer keeps the table's position, and with it the output order.
    if (RoutingTable* held = get(table.getId())) {
        *held = std::move(table);
        return;
    }
    // The id is copied out first because getId refers into the table that the next line moves
    // from.
    std::string id = table.getId();
    rTables.emplace_back(std::move(id), std::move(table));
}

// The pointer is good only until add appends another table, which can reallocate the vector.
RoutingTable* RoutingTables::get(const std::string& rtbId) {
    const auto found = std::find_if(rTables.begin(), rTables.end(), [&](const auto& entry) { return entry.first == rtbId; });
    return found == rTables.end() ? nullptr : &found->second;
}

int RoutingTables::getRoutingTableCount() const { return static_cast<int>(rTables.size()); }

void RoutingTables::toHcl(std::ostream& outfile, int ident) const {
    outfile << kelvo::routeTablesHeader(vnet, ident);
    for (const auto& [id, table] : rTables) table.toHcl(outfile, ident + 2);
    outfile << kelvo::routeTablesFooter(ident);
}

base::Dict RoutingTables::toDict() const {
    base::Dict tables = base::Dict::object();
    // Keyed by staged name, not id, so names need to be settled and distinct before this call.
    for (const auto& [id, table] : rTables) tables[table.getName()] = table.toDict();
    return tables;
}

}  // namespace kelvo::arm
