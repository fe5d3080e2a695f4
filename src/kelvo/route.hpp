// One route of an AWS route table as the route-table model keeps it.
#pragma once

#include <ostream>
#include <string>

#include "base/value.hpp"

namespace kelvo {

class Route {
public:
    // route: one entry of a route table's Routes list; target: the next hop chosen for it.
    // The destination is the IPv4 block, else the IPv6 block, else the prefix-list id.
    Route(const base::Dict& route, std::string target);

    const std::string& getState() const;
    const std::string& getDest() const;

    // One line: <id> = {destination = "...", target = "..."}, inside a table's routes map.
    void toHcl(std::ostream& outfile, int ident) const;
    // {"destination": ..., "target": ...}: read back when peering routes are restored.
    base::Dict toDict() const;

    std::string origin;
    std::string state;
    std::string dest;
    std::string target;
    std::string id;  // "route_<n>", given when a table keeps the route
};

}  // namespace kelvo
