// A YAML SNAT policy turned into a NatRule by resolving its "$field" references against a spoke.
#include "kelvo/res/YamlNatRule.hpp"

#include <fmt/format.h>

#include "base/error.hpp"

namespace kelvo::res {

// Turns SNAT policies into rules for a given spoke. The compose methods fill a source range into a
// copy of a default policy, whose "$private_ip" stays unresolved. returnNatRule then copies a
// policy entry by entry, swaps the references for the spoke's fields and passes the result to
// NatRule::fromNamed.
const base::Dict YamlNatRule::DEFAULT_POLICY = {
    {"connection", "None"}, {"interface", "eth0"},   {"new_src_ip", "$private_ip"},
    {"protocol", "all"},    {"src_ip", "0.0.0.0/0"}, {"apply_route_entry", "true"},
};

const base::Dict YamlNatRule::DEFAULT_SINGLE_IP_SNAT_POLICY = {
    {"connection", "None"}, {"interface", "eth0"},         {"new_src_ip", "$private_ip"},
    {"protocol", "all"},    {"apply_route_entry", "true"},
};

YamlNatRule::YamlNatRule(const base::Dict& yamlPolicy_)
    : logger(base::log::getLogger("kelvo.res.YamlNatRule")), yamlPolicy(yamlPolicy_) {}

NatRule YamlNatRule::returnNatRule(const Spoke& spoke) const {
    if (!yamlPolicy.is_object()) throw base::TypeError("a SNAT policy must be a mapping");
    base::Dict resolved = base::Dict::object();
    for (const auto& [key, value] : yamlPolicy.items()) {
        // Storing the raw value first lets every skipped or unresolved entry keep it.
        resolved[key] = value;
        if (!value.is_string()) continue;
        const auto& text = value.get_ref<const std::string&>();
        if (text.empty() || text.front() != '$') continue;
        // The "$" is cut off, so "$private_ip" asks for "private_ip"; a lone "$" asks for an empty
        // name, which no field has.
        if (auto field = spoke.field(text.substr(1))) {
            resolved[key] = std::move(*field);
        } else {
            logger.error(fmt::format("**Error** unknown snat_policy attribute value {}", text));
        }
    }
    return NatRule::fromNamed(resolved);
}

base::Dict YamlNatRule::composeDefaultPolicy(const std::string& srcIp) {
    // Working on a copy keeps the shared default unchanged for later calls.
    base::Dict policy = DEFAULT_POLICY;
    policy["src_ip"] = srcIp;
    return policy;
}

base::Dict YamlNatRule::composeDefaultPolicyWithQuadZeroDst(const std::string& srcIp) {
    base::Dict policy = DEFAULT_SINGLE_IP_SNAT_POLICY;
    policy["src_ip"] = srcIp;
    return policy;
}

}  // namespace kelvo::res
