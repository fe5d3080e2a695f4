// One user-defined route of an Azure route table.
#include "kelvo/arm/route.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/hcl.hpp"

namespace kelvo::arm {
namespace {

// A field never set, or an attribute the Azure route lacks: a missing-key error naming it.
const std::string& field(const std::optional<std::string>& value, const char* name) {
    if (!value) throw base::KeyError(name);
    return *value;
}

// Gives an explicit null instead of leaving the key out, so readers of toDict always find
// "target".
base::Dict orNull(const std::optional<std::string>& value) { return value ? base::Dict(*value) : base::Dict(); }

// A missing value becomes the quoted text None, so the HCL block keeps its target line.
std::string hclText(const std::optional<std::string>& value) { return base::hcl::quote(value.value_or("None")); }

}  // namespace

// Of several missing attributes, address_prefix is reported first, then next_hop_type, then name,
// following the order of the members. The id stays unset, so toHcl cannot be used until the holder
// gives one.
Route::Route(const cloud::azure::Route& route)
    : target(route.next_hop_ip_address()),
      dest(field(route.address_prefix(), "address_prefix")),
      type(field(route.next_hop_type(), "next_hop_type")),
      name(field(route.name(), "name")) {}

Route Route::DefaultNoneRoute() {
    Route route;
    route.dest = "0.0.0.0/0";
    // This is Azure's next-hop type that drops the traffic, not a missing value; it has to be set,
    // since toDict and toHcl refuse a route without a type.
    route.type = "None";
    route.name = "Default";
    return route;
}

const std::string& Route::getDest() const { return field(dest, "dest"); }

base::Dict Route::toDict() const {
    base::Dict d = base::Dict::object();
    d["destination"] = field(dest, "dest");
    d["target"] = orNull(target);
    d["type"] = field(type, "type");
    d["name"] = field(name, "name");
    return d;
}

void Route::toHcl(std::ostream& outfile, int ident) const {
    // A negative ident counts as 0; cast directly it would ask for an enormous string.
    const std::string space(static_cast<std::size_t>(std::max(ident, 0)), ' ');
    outfile << fmt::format("{}{} = {{\n", space, base::hcl::objectKey(field(id, "id")));
    outfile << fmt::format("{}  destination = {}\n", space, base::hcl::quote(field(dest, "dest")));
    outfile << fmt::format("{}  target = {}\n", space, hclText(target));
    outfile << fmt::format("{}  type = {}\n", space, base::hcl::quote(field(type, "type")));
    outfile << fmt::format("{}  name = {}\n", space, base::hcl::quote(field(name, "name")));
    outfile << fmt::format("{}}}\n", space);
}

}  // namespace kelvo::arm
