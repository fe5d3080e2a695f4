// The Azure discovery library.
#include "kelvo/arm/discoverykit.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/text.hpp"
#include "cloud/azure/network.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"

namespace kelvo::arm {
namespace {

using base::Dict;

base::log::Logger& logger() { return base::log::getLogger("kelvo.arm.discoverykit"); }

// Element i of an id split on "/" (negative: from the end); empty when there is none.
std::string idPart(const std::string& id, int i) {
    // An Azure id starts with "/", so part 0 is empty. In
    // "/subscriptions/S/resourceGroups/G/providers/Microsoft.Network/virtualNetworks/V", part 2 is
    // S, part 4 is G and part 8 is V.
    const auto parts = base::text::split(id, '/');
    const auto n = static_cast<int>(parts.size());
    // With those nine parts, an i of -1 gives 9 - 1 = 8, the last element.
    const int at = i < 0 ? n + i : i;
    return at >= 0 && at < n ? std::string(parts[static_cast<std::size_t>(at)]) : std::string();
}

}  // namespace

bool DiscoveryKit::isRoutingTableUsedInVnet(const cloud::azure::RouteTable& routeTable,
                                            const cloud::azure::VirtualNetwork& vnet) {
    // Resource ids compare without regard to case, as Azure treats them.
    const std::string prefix = base::text::lower(vnet.id().value_or("")) + "/subnets/";
    // A route table without a subnet list counts as unused, as does one whose subnets all lie in
    // other VNets.
    const auto subnets = routeTable.get("subnets");
    if (!subnets || !subnets->is_array()) return false;
    for (const auto& subnet : *subnets) {
        const auto id = base::text::lower(base::textForm(base::get(subnet, "id", "")));
        // The prefix ends in "/subnets/", so the VNet "v1" does not match a subnet of "v10". A
        // subnet without an id reads as "" and cannot match.
        if (id.starts_with(prefix)) return true;
    }
    return false;
}

SubnetDiscovery DiscoveryKit::discoverSubnets(const cloud::azure::VirtualNetwork& vnet, const Dict& vnetYaml,
                                              bool disable_logging) {
    (void)vnetYaml;  // the VNet's options play no part in the listing
    const std::string id = vnet.id().value_or("");
    // The subscription, and the resource group used below, are taken from the VNet's own id, so
    // the call reaches the right place without any option being set.
    const auto credential = res::YamlSettings().generateAzureCredential(idPart(id, SUB_I));
    const cloud::azure::NetworkManagementClient client(*credential.getCSC(), credential.getSubId());
    Dict map = Dict::object();
    for (const auto& subnet : client.subnets().list(idPart(id, RG_I), vnet.name().value_or(""))) {
        const std::string name = subnet.name().value_or("");
        const auto prefix = subnet.get("address_prefix");
        // The subnet name is the key validateSubnetGrouping looks up. A subnet without an
        // address_prefix gets a null cidr.
        map[name] = {{"name", name}, {"id", subnet.id().value_or("")}, {"cidr", prefix ? *prefix : Dict()}};
        if (!disable_logging) logger().info(fmt::format("  subnet {} {}", name, base::textForm(map[name]["cidr"])));
    }
    return SubnetDiscovery(std::move(map));
}

// Checks the groups against the map made by discoverSubnets and also completes them, so vnetYaml
// is changed even when the result is false.
bool DiscoveryKit::validateSubnetGrouping(const Dict& subnetMap, Dict& vnetYaml) {
    // The loop carries on after a mismatch, so one run logs the problems of every group.
    bool valid = true;
    for (auto& group : base::at(vnetYaml, "subnet_grouping")) {
        const std::string subnet = base::textForm(base::at(group, "subnet_name"));
        if (!base::has(subnetMap, subnet)) {
            logger().error(fmt::format("  **Error** subnet group {}: subnet {} not found in VNet {}",
                                       base::textForm(base::get(group, "group_name")), subnet,
                                       base::textForm(base::get(vnetYaml, "vnet_name"))));
            valid = false;
            // An unknown subnet has no cidr to compare with or copy, so the rest of the step is
            // skipped for this group.
            continue;
        }
        const Dict& cidr = base::at(subnetMap, subnet)["cidr"];
        // A missing or null cidr is taken from the subnet. One that is given must equal the
        // subnet's text exactly; no network arithmetic is done.
        if (!base::has(group, "cidr") || group["cidr"].is_null()) {
            group["cidr"] = cidr;
        } else if (group["cidr"] != cidr) {
            logger().error(fmt::format("  **Error** subnet group {}: cidr {} differs from {} of subnet {}",
                                       base::textForm(base::get(group, "group_name")), base::textForm(group["cidr"]),
                                       base::textForm(cidr), subnet));
            valid = false;
        }
    }
    return valid;
}

}  // namespace kelvo::arm
