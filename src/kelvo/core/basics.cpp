// Small facts that modules on several levels of the library share, kept below them all.
#include "kelvo/core/basics.hpp"

#include <algorithm>

namespace kelvo::core {

// A key listed here as boolean reads as false when the config section lacks it, where any other
// key reads as null. With add_vpc_cidr left out at every level, NrvsCidrValidator thus still tests
// nrvs_cidr for overlaps.
const std::vector<std::pair<std::string, std::string>>& globalSwitches() {
    static const std::vector<std::pair<std::string, std::string>> switches{
        {"configure_gw_name", "boolean"},
        {"configure_spoke_advertisement", "boolean"},
        {"add_vpc_cidr", "boolean"},
        {"filter_vgw_routes", "boolean"},
        {"filter_tgw_routes", "boolean"},
        {"configure_gw_lb_ep", "boolean"},
        {"configure_transit_gw_egress", "boolean"},
        {"configure_staging_attachment", "boolean"},
        {"configure_spoke_gw_hs", "boolean"},
        {"natgw_replace_eip", "boolean"},
        {"deploy_2_spokes_only", "boolean"},
        {"deploy_dummy_spokes", "boolean"},
        {"natgw_replace_one_spoke_per_az", "boolean"},
    };
    return switches;
}

std::string regionAlias(const std::string& region) {
    std::string alias = "spoke_" + region;
    // The prefix holds no hyphen, so only the region changes: us-gov-west-1 gives
    // spoke_us_gov_west_1.
    std::replace(alias.begin(), alias.end(), '-', '_');
    return alias;
}

}  // namespace kelvo::core
