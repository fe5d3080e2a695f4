// The route tables of one VPC, their subnet associations and the route_tables_<vpc id> variable.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/value.hpp"
#include "kelvo/routingtable.hpp"

namespace kelvo {

class RoutingTables {
public:
    explicit RoutingTables(std::string vpcId);

    void setMainRoutingTable(const std::string& rtbId);
    const std::optional<std::string>& getMainRoutingTable() const;
    void setTgwId(const std::string& tgwId);
    const std::optional<std::string>& getTgwId() const;
    void setTgwList(std::optional<std::vector<std::string>> tgwList);  // nullopt: empty
    const std::vector<std::string>& getTgwList() const;
    void setFilterCidrs(std::vector<std::string> cidrs);
    const std::vector<std::string>& getFilterCidrs() const;
    void setExpectedCidrs(std::vector<std::string> cidrs);
    const std::vector<std::string>& getExpectedCidrs() const;
    void addSubnetRtbAssociation(const std::string& subnetId, const std::string& rtbId);
    // The explicitly associated table, else the main table (nullopt when none was set).
    std::optional<std::string> getRtbIdFromAssociation(const std::string& subnetId) const;

    // Held, not copied: the caller may go on changing the table. A table stored again under
    // its id replaces the earlier one in its place.
    void add(std::shared_ptr<RoutingTable> rTable);
    // nullptr when no table has that id.
    std::shared_ptr<RoutingTable> get(const std::optional<std::string>& rtbId) const;

    // Spoke tables are held but left out of all three forms. ValueError when the VPC id
    // cannot name a Terraform variable.
    void toHcl(std::ostream& outfile, int ident = 0) const;
    base::Dict toDict() const;
    base::Dict routeDict() const;

    std::vector<std::pair<std::string, std::shared_ptr<RoutingTable>>> rTables;  // in the order first added
    std::string vpcId;
    std::vector<std::pair<std::string, std::string>> association;  // subnet id -> route-table id
    std::optional<std::string> tgwId;
    std::vector<std::string> filterCidrs;
    std::vector<std::string> expectedCidrs;
    std::vector<std::string> tgwList;
    std::optional<std::string> mainRoutingTableId;

private:
    base::Dict tablesDict(base::Dict (RoutingTable::*form)() const) const;
};

// The header line "route_tables_<vpc id> = {" of the variable (ValueError for an id that
// cannot be part of a variable name); shared with the per-zone writer and the Azure tables.
std::string routeTablesHeader(const std::string& vpcId, int ident);
std::string routeTablesFooter(int ident);

}  // namespace kelvo
