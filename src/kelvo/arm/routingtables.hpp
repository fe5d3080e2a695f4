// The route tables that the subnets of one Azure VNet use, in the order first added, with the
// route_tables_<vnet> variable they make.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/value.hpp"
#include "kelvo/arm/routingtable.hpp"

namespace kelvo::arm {

class RoutingTables {
public:
    explicit RoutingTables(std::string vnet);

    // Stored under its id; a table of an id held already replaces the earlier one in its place.
    void add(RoutingTable table);
    // nullptr when no table has that id.
    RoutingTable* get(const std::string& rtbId);
    int getRoutingTableCount() const;

    // `route_tables_<vnet> = {` and each table at ident + 2, then `}`. base::ValueError when
    // the VNet name cannot be part of a Terraform variable name.
    void toHcl(std::ostream& outfile, int ident = 0) const;
    // Staged name -> the table's dictionary form.
    base::Dict toDict() const;

    std::string vnet;
    std::vector<std::pair<std::string, RoutingTable>> rTables;  // route-table id -> table
};

}  // namespace kelvo::arm
