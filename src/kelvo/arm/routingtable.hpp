// One Azure route table as the migration stages it: the routes its copy keeps, the subnets
// that use it with their spoke-gateway groups, and its entry of the route_tables_<vnet> map.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "cloud/azure/models.hpp"
#include "kelvo/arm/res/RoutingTableMgmtResult.hpp"
#include "kelvo/arm/res/SubnetGwRecord.hpp"
#include "kelvo/arm/route.hpp"

namespace kelvo::arm {

// Azure takes route-table names of 1 to 80 characters.
inline constexpr std::size_t kRouteTableNameLimit = 80;
// wanted as it is when it has at most 80 characters; else its first 71, "-" and the first 8
// hex digits of wanted's SHA-256: the same name on every run, and two long names stay apart.
// Only the length is fitted: a copy's name is made of Azure names, whose characters it takes.
std::string fittedRouteTableName(const std::string& wanted);

// A plain value: a copy is a deep copy, routes and subnet records included.
class RoutingTable {
public:
    // table: the existing Azure route table; vnet: the name of the VNet whose subnets use it.
    // The staged name is "norvalis-" and the table's name; a customized name is the holder's to
    // set. Routes are not taken from the table: the holder offers each one to add. base::KeyError
    // naming id or name when the table lacks it.
    RoutingTable(const cloud::azure::RouteTable& table, std::string vnet);

    const std::string& getName() const;
    void setName(const std::string& name);
    // Names the copy fittedRouteTableName(wanted), after an Alert line naming the table when
    // that is not wanted itself (wanted by value: it may be the copy's own name).
    void nameCopy(std::string wanted);
    const std::string& getId() const;
    // One record per subnet that uses the table, in the order added; the replication sets
    // their rtbName in place.
    void addSubnet(const std::string& subnetName, const std::string& gw);
    std::vector<res::SubnetGwRecord>& getSubnetGwGroupInfos();
    const std::vector<res::SubnetGwRecord>& getSubnetGwGroupInfos() const;

    // Keeps the route as "route_<n>" (n counting the routes kept), unless:
    //  - the table keeps a route to the same destination already: REJECT, DUPLICATE_ROUTE (10);
    //  - checkQuadZeroNoneRoute refuses it (20 or 25).
    res::RoutingTableMgmtResult add(Route route);
    // Whether the staged copy may carry the route as it is. After the switch the spoke gateway
    // answers for 0.0.0.0/0, so a 0.0.0.0/0 route to a virtual appliance is REJECT,
    // REJECT_ROUTE_QUAD_ZERO_2_VIRTUAL_APP (20), and to the Internet REJECT,
    // REJECT_ROUTE_QUAD_ZERO_2_INTERNET (25): the holder keeps Route::DefaultNoneRoute() in its
    // place. Every other route is ACCEPT, code 0. Changes nothing.
    res::RoutingTableMgmtResult checkQuadZeroNoneRoute(const Route& route) const;

    // `<staged name> = { name, resource_group_name, location, routes = {...}, tags = {...} }`,
    // every line after ident blanks. The tags are the table's own, with vnet and Org_RT
    // ("org_" and the existing table's name) set, by which switch traffic finds the copy.
    void toHcl(std::ostream& outfile, int ident) const;
    // The same content as a dictionary.
    base::Dict toDict() const;

    std::string vnet;
    std::string id;
    std::string orgName;  // the existing table's name
    std::string name;     // the staged name
    std::string rgName;
    std::optional<std::string> location;
    base::Dict tags = base::Dict::object();
    std::vector<Route> routes;  // in the order kept, each with its id
    std::vector<res::SubnetGwRecord> subnetGwGroupInfos;

private:
    base::Dict stagedTags() const;
};

}  // namespace kelvo::arm
