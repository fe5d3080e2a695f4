// Checks each existing subnet of a VPC against the address space configured for its Norvalis
// gateway subnets and logs every overlap as an error line.
#include "kelvo/core/NrvsCidrValidator.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "base/value.hpp"
#include "kelvo/core/YamlSettings.hpp"

namespace kelvo::core {
namespace {

using base::Dict;
using base::ipnet::Network;

base::log::Logger& logger() { return base::log::getLogger("kelvo.core.NrvsCidrValidator"); }

// The configured range as an IPv4 network. A malformed one is an error line, not an
// exception, so discovery goes on with the next subnet.
std::optional<Network> configuredNetwork(const std::string& option, const Dict& value) {
    try {
        if (value.is_string()) {
            Network n = Network::parse(value.get<std::string>(), true);
            if (n.version() == 4) return n;
        }
    } catch (const base::ValueError&) {
        // reported below, as a value of another type or version is
    }
    logger().error(fmt::format("  **Error** {} {} is not an IPv4 network", option, base::textForm(value)));
    return std::nullopt;
}

void reportOverlap(const Network& subnet, const std::string& option, const Dict& configured) {
    const auto range = configuredNetwork(option, configured);
    if (range && subnet.overlaps(*range)) {
        logger().error(fmt::format("  **Error** existing subnet cidr {} overlaps nrvs_cidr {}", subnet.text(),
                                   base::textForm(configured)));
    }
}

}  // namespace

Validator& AbstractValidator::set_next(Validator& validator) {
    _next_validator = &validator;
    return validator;
}

void AbstractValidator::validate(const Network& subnet_cidr_ipaddr) {
    if (_next_validator != nullptr) _next_validator->validate(subnet_cidr_ipaddr);
}

void NrvsCidrValidator::validate(const Network& subnet_cidr_ipaddr) {
    const YamlSettings settings;
    const Dict nrvsCidr = settings.getVpcContext("nrvs_cidr");
    if (nrvsCidr.is_null()) {
        AbstractValidator::validate(subnet_cidr_ipaddr);
        return;
    }
    // Only a range taken from the VPC's own address space can collide with its subnets.
    if (base::equalsFalse(settings.getVpcContext("add_vpc_cidr")))
        reportOverlap(subnet_cidr_ipaddr, "nrvs_cidr", nrvsCidr);
}

void NrvsCidrListValidator::validate(const Network& subnet_cidr_ipaddr) {
    const Dict nrvsSubnets = YamlSettings().getVpcContext("nrvs_subnets");
    if (!base::truthy(nrvsSubnets)) {
        AbstractValidator::validate(subnet_cidr_ipaddr);
        return;
    }
    if (!nrvsSubnets.is_array()) {
        logger().error(fmt::format("  **Error** nrvs_subnets {} is not a list", base::textForm(nrvsSubnets)));
        return;
    }
    for (const auto& entry : nrvsSubnets) reportOverlap(subnet_cidr_ipaddr, "nrvs_subnets entry", entry);
}

Validator& NrvsCidrValidation::getNrvsCidrValidator() {
    struct Chain {
        NrvsCidrValidator _NRVS_CIDR_VALIDATOR;
        NrvsCidrListValidator _NRVS_CIDR_LIST_VALIDATOR;
        Chain() { _NRVS_CIDR_VALIDATOR.set_next(_NRVS_CIDR_LIST_VALIDATOR); }
    };
    static Chain chain;
    return chain._NRVS_CIDR_VALIDATOR;
}

}  // namespace kelvo::core
