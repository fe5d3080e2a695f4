// Seeding the controller part of a test world.
#include "support/world/controller_world.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "kelvo/arm/norvalis.hpp"

namespace testsupport::world {

void seedController(const World& world, const base::Dict& spec, const std::string& api_url,
                    const std::string& CID) {
    // A missing section or list falls back to an empty object, so the loop below has nothing to
    // do.
    const base::Dict section = base::get(spec, "controller", base::Dict::object());
    const base::Dict transits = base::get(section, "transitGateways", base::Dict::object());
    for (const auto& [name, gw] : transits.items()) {
        const std::string account = base::at(gw, "account").get<std::string>();
        // The VPC's name is turned into its id here, so the world must have its VPCs already. This
        // happens before the check for an existing gateway, so an unknown VPC fails the seeding
        // even then.
        const base::Dict payload = {{"action", "create_transit_gw"},
                                    {"CID", CID},
                                    {"cloud_type", "1"},
                                    {"account_name", account},
                                    {"gw_name", name},
                                    {"vpc_reg", base::at(gw, "region")},
                                    {"vpc_id", world.id(account, "vpc", base::at(gw, "vpc").get<std::string>())}};
        // One the controller has already is left as it is.
        if (kelvo::arm::Norvalis::refusalOf(kelvo::arm::Norvalis::get_gateway_info(api_url, CID, name)) == std::nullopt)
            continue;
        // The first refusal ends the seeding. Gateways created before it are not undone; a later
        // run finds them and skips them.
        const auto refusal = kelvo::arm::Norvalis::refusalOf(kelvo::arm::Norvalis::norvalis_post(api_url, payload));
        if (refusal) throw std::runtime_error(fmt::format("transit gateway {}: {}", name, *refusal));
    }
}

}  // namespace testsupport::world
