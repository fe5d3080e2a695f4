// The Azure discovery library: what the staging commands ask of a VNet.
#include <fmt/format.h>

#include <algorithm>

#include "base/log/log.hpp"
#include "cloud/azure/network.hpp"
#include "kelvo/arm/discoverykit.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"

namespace kelvo::arm {
namespace {

using base::Dict;

// Answers questions about a VNet's subnets by listing them through the network management client
// and reading the fields of each. Both listings take the resource group from the VNet's resource
// id and the VNet's name from the model. No result is kept between calls, so an answer reflects
// the listing made for that call.
base::log::Logger& logger() { return base::log::getLogger("kelvo.arm.discoverykit"); }

// The single address_prefix wins over the address_prefixes list; with neither, the text is that of
// a null value.
std::string prefixText(const cloud::azure::Subnet& subnet) {
    if (const auto one = subnet.get("address_prefix")) return base::textForm(*one);
    return base::textForm(subnet.get("address_prefixes").value_or(Dict()));
}

}  // namespace

// A substring match: "norvalis-spoke-gw" counts, "Norvalis-Spoke" and an empty name do not.
bool DiscoveryKit::isSpokeGwSubnetName(const std::string& name) {
    return std::any_of(norvalisSpokeSubnetNames.begin(), norvalisSpokeSubnetNames.end(),
                       [&](const std::string& fragment) { return name.find(fragment) != std::string::npos; });
}

bool DiscoveryKit::discoverSpokeGw(const res::AzureCredential& cred, const cloud::azure::VirtualNetwork& vnet) {
    const cloud::azure::NetworkManagementClient client(*cred.getCSC(), cred.getSubId());
    const cloud::azure::ResourceId id(vnet.id().value_or(""));
    // One subnet that passes both tests settles the answer, so the loop stops there; a subnet
    // without a name passes neither as a spoke subnet nor as a gateway's place.
    for (const auto& subnet : client.subnets().list(id.at(RG_I), vnet.name().value_or(""))) {
        // An empty spoke subnet is only staged: no gateway is in it yet.
        if (isSpokeGwSubnetName(subnet.name().value_or("")) && isSubnetInUse(subnet)) return true;
    }
    return false;
}

bool DiscoveryKit::isSubnetInUse(const cloud::azure::Subnet& subnet) {
    const auto configs = subnet.get("ip_configurations");
    // An absent field, a null and an empty array give the same answer: not in use.
    return configs && configs->is_array() && !configs->empty();
}

std::vector<cloud::azure::Subnet> DiscoveryKit::list_subnets(const cloud::azure::NetworkManagementClient& network_client,
                                                             const cloud::azure::VirtualNetwork& vnet) {
    const cloud::azure::ResourceId id(vnet.id().value_or(""));
    auto subnets = network_client.subnets().list(id.at(RG_I), vnet.name().value_or("")).all();
    for (const auto& subnet : subnets) {
        const auto table = subnet.route_table_id();
        // The table is logged by the last part of its id: an id ending in "/routeTables/rt-a"
        // prints rt-a, and a subnet without a table prints None.
        logger().info(fmt::format("  subnet {} {} route table {}", subnet.name().value_or(""), prefixText(subnet),
                                  table ? cloud::azure::ResourceId(*table).last() : "None"));
    }
    return subnets;
}

}  // namespace kelvo::arm
