// One SNAT rule of a spoke gateway, under the field names a YAML SNAT policy uses.
#include "kelvo/res/NatRule.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"

namespace kelvo::res {
namespace {

// Converts between a mapping of field names and a NatRule. One table pairs eleven names with their
// members; fromNamed searches it to fill a rule and getPolicyInDict walks it to write one out, so
// both directions agree on the names. The twelfth field, apply_route_entry, is a bool and takes
// its own path in each.
constexpr std::string_view kApplyRouteEntry = "apply_route_entry";

// The pointer to member lets one loop reach the same field in whichever rule it is applied to.
struct PassThroughField {
    std::string_view name;
    base::Dict NatRule::*member;
};

// The pass-through fields in declared order; apply_route_entry follows them.
constexpr std::array<PassThroughField, 11> kPassThroughFields{{
    {"connection", &NatRule::connection},
    {"dst_ip", &NatRule::dst_ip},
    {"dst_port", &NatRule::dst_port},
    {"exclude_rtb", &NatRule::exclude_rtb},
    {"interface", &NatRule::interface},
    {"mark", &NatRule::mark},
    {"new_src_ip", &NatRule::new_src_ip},
    {"new_src_port", &NatRule::new_src_port},
    {"protocol", &NatRule::protocol},
    {"src_ip", &NatRule::src_ip},
    {"src_port", &NatRule::src_port},
}};

// The type is tested first because get_ref needs a stored string. A boolean true and the text
// "True" both give false.
bool isLowerTrue(const base::Dict& v) { return v.is_string() && v.get_ref<const std::string&>() == "true"; }

}  // namespace

NatRule::NatRule(base::Dict connection_, base::Dict dst_ip_, base::Dict dst_port_, base::Dict exclude_rtb_,
                 base::Dict interface_, base::Dict mark_, base::Dict new_src_ip_, base::Dict new_src_port_,
                 base::Dict protocol_, base::Dict src_ip_, base::Dict src_port_,
                 const base::Dict& apply_route_entry_)
    : connection(std::move(connection_)),
      dst_ip(std::move(dst_ip_)),
      dst_port(std::move(dst_port_)),
      exclude_rtb(std::move(exclude_rtb_)),
      interface(std::move(interface_)),
      mark(std::move(mark_)),
      new_src_ip(std::move(new_src_ip_)),
      new_src_port(std::move(new_src_port_)),
      protocol(std::move(protocol_)),
      src_ip(std::move(src_ip_)),
      src_port(std::move(src_port_)),
      apply_route_entry(isLowerTrue(apply_route_entry_)) {}

NatRule NatRule::fromNamed(const base::Dict& args) {
    if (!args.is_object()) throw base::TypeError("NatRule arguments must be a mapping");
    // Starts from the constructor defaults: empty text in the eleven pass-through fields and false
    // for apply_route_entry.
    NatRule rule;
    for (const auto& [name, value] : args.items()) {
        // Handled ahead of the table search, which has no row for this name and would end in the
        // TypeError below.
        if (name == kApplyRouteEntry) {
            rule.apply_route_entry = isLowerTrue(value);
            continue;
        }
        const auto* field = std::find_if(kPassThroughFields.begin(), kPassThroughFields.end(),
                                         [&](const PassThroughField& f) { return f.name == name; });
        // The rule is still local here, so an unknown name leaves the caller with no half-filled
        // result.
        if (field == kPassThroughFields.end()) {
            throw base::TypeError(fmt::format("NatRule has no field '{}'", name));
        }
        rule.*(field->member) = value;
    }
    return rule;
}

base::Dict NatRule::getPolicyInDict() const {
    base::Dict d = base::Dict::object();
    for (const auto& field : kPassThroughFields) d[std::string(field.name)] = this->*(field.member);
    // Written as a boolean, while fromNamed accepts only text: a true taken from this result and
    // passed back in would become false.
    d[std::string(kApplyRouteEntry)] = apply_route_entry;
    return d;
}

}  // namespace kelvo::res
