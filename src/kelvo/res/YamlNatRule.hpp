// A YAML SNAT policy turned into a NatRule by resolving its "$field" references against a spoke.
#pragma once

#include <string>

#include "base/log/log.hpp"
#include "base/value.hpp"
#include "kelvo/res/NatRule.hpp"
#include "kelvo/res/SpokeRecord.hpp"

namespace kelvo::res {

class YamlNatRule {
public:
    // SNAT of everything from 0.0.0.0/0 to the spoke's private IP.
    static const base::Dict DEFAULT_POLICY;
    // DEFAULT_POLICY without src_ip.
    static const base::Dict DEFAULT_SINGLE_IP_SNAT_POLICY;

    // The policy is held by reference, never copied or changed: it must outlive this object.
    explicit YamlNatRule(const base::Dict& yamlPolicy);
    YamlNatRule(const base::Dict&&) = delete;

    // A new rule from the policy, each text value "$name" replaced by the spoke's field of
    // that name. An unknown name is logged as an error and kept as raw text; a policy key
    // that is no rule field is a TypeError.
    NatRule returnNatRule(const Spoke& spoke) const;

    // Copies of the default policies with the source range filled in.
    static base::Dict composeDefaultPolicy(const std::string& srcIp);
    static base::Dict composeDefaultPolicyWithQuadZeroDst(const std::string& srcIp);

    base::log::Logger& logger;
    const base::Dict& yamlPolicy;
};

}  // namespace kelvo::res
