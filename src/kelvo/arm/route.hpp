// One user-defined route of an Azure route table: its dictionary form and its HCL block.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "base/value.hpp"
#include "cloud/azure/models.hpp"

namespace kelvo::arm {

class Route {
public:
    // A record without fields; holders set them.
    Route() = default;
    // base::KeyError naming address_prefix, next_hop_type or name when the route lacks it; a
    // route without a next-hop address gets a null target.
    explicit Route(const cloud::azure::Route& route);
    // 0.0.0.0/0 to next-hop type "None" (a text), named "Default", no target and no id.
    static Route DefaultNoneRoute();

    // base::KeyError "dest" when never set.
    const std::string& getDest() const;
    // {"destination", "target", "type", "name"}, a null target kept null.
    base::Dict toDict() const;
    // The block `<id> = { destination, target, type, name }`, every line after ident blanks; a
    // null value is written "None". base::KeyError "id" before anything is written when the
    // record has no id.
    void toHcl(std::ostream& outfile, int ident) const;

    std::optional<std::string> target;  // the next-hop address; nullopt: none
    // nullopt: never set.
    std::optional<std::string> dest;
    std::optional<std::string> type;
    std::optional<std::string> name;
    std::optional<std::string> id;  // the key of the HCL block, given by the table that keeps the route
};

}  // namespace kelvo::arm
