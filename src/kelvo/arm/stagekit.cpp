// The stage library: spoke gateway requests per VNet.
#include "kelvo/arm/stagekit.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "cloud/azure/network.hpp"
#include "kelvo/arm/commonkit.hpp"
#include "kelvo/arm/discoverykit.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/arm/switchkit.hpp"

namespace kelvo::arm {
namespace {

using base::Dict;
using cloud::azure::Subnet;
using cloud::azure::VirtualNetwork;

base::log::Logger& logger() { return base::log::getLogger("kelvo"); }

bool isText(const Dict& value) { return value.is_string() && !value.get<std::string>().empty(); }

// An empty list passes. spoke_routes relies on that to mean no routes, and the two zone settings
// therefore check their size separately.
bool isTextList(const Dict& value) {
    if (!value.is_array()) return false;
    for (const auto& v : value)
        if (!isText(v)) return false;
    return true;
}

// Only the first prefix is used, and only for the log table. An exception from here still matters:
// the table is logged before the first gateway request, so one VNet without a prefix ends the run
// with nothing requested.
std::string firstPrefix(const VirtualNetwork& vnet) {
    const Dict space = vnet.get("address_space").value_or(Dict::object());
    const Dict prefixes = base::get(space, "addressPrefixes", Dict::array());
    if (!prefixes.is_array() || prefixes.empty())
        throw base::ValueError("VNet " + vnet.name().value_or("") + " has no address prefix");
    return base::textForm(prefixes[0]);
}

void logVnetTable(const std::vector<VirtualNetwork>& vnets) {
    const std::string ruler = "  " + std::string(63, '.');
    logger().info(fmt::format("- Detected {} vnets", vnets.size()));
    logger().info(ruler);
    logger().info(fmt::format("  {:<25}{:<25}rg", "Vnet name", "Vnet cidr"));
    logger().info(ruler);
    for (const auto& vnet : vnets) {
        const cloud::azure::ResourceId id(vnet.id().value_or(""));
        // The first two columns are padded to 25 characters but not cut, so a longer name shifts
        // the rest of its row.
        logger().info(fmt::format("  {:<25}{:<25}{}", vnet.name().value_or(""), firstPrefix(vnet), id.at(DiscoveryKit::RG_I)));
    }
}

// "azu-<region code>-<spoke prefix in hex>-gw", as switch traffic names the VNet's gateway later.
std::optional<std::string> gatewayName(const VirtualNetwork& vnet, const std::vector<Subnet>& subnets) {
    const std::string name = vnet.name().value_or("");
    // The first subnet with the spoke name decides the result, whether a name or nothing; later
    // subnets are not tried.
    for (const auto& subnet : subnets) {
        if (subnet.name() != lib::kSpokeSubnetName) continue;
        const std::string prefix = base::textForm(subnet.get("address_prefix").value_or(Dict()));
        try {
            return SwitchTraffic::deduceGwNameWithSubnetCidr(vnet.location().value_or(""), prefix);
        } catch (const base::KeyError&) {
            logger().error(fmt::format("  **Error** no gateway name for {}: region {} has no code -- no gateway requested",
                                       name, vnet.location().value_or("")));
            return std::nullopt;
        }
    }
    logger().error(fmt::format("  **Error** {} has no subnet {} -- no gateway requested", name, lib::kSpokeSubnetName));
    return std::nullopt;
}

void requestGateway(const VirtualNetwork& vnet, const std::string& gw_name, const Dict& yaml,
                    const std::string& api_url, const std::string& CID) {
    std::vector<std::string> routes;
    for (const auto& route : base::at(yaml, "spoke_routes")) routes.push_back(base::textForm(route));
    // "api" is appended with no separator, so api_url must already end in a slash.
    Norvalis::create_spoke_gw(api_url + "api", CID, base::textForm(base::at(yaml, "acc_name")),
                              base::textForm(base::at(yaml, "aws_region")), vnet.id().value_or(""),
                              base::textForm(base::at(yaml, "transit_gw")), gw_name,
                              base::textForm(base::at(yaml, "gw_size")), base::at(yaml, "frenzo_az1"),
                              base::at(yaml, "frenzo_az2"), fmt::to_string(fmt::join(routes, ",")),
                              base::at(yaml, "frenzo_mode"), "", Norvalis::kLogMarker, Norvalis::kIndent);
}

}  // namespace

bool StageKit::checkGatewaySettings(const Dict& accounts_data) {
    // Problems are collected instead of returning at the first one, so a single run shows
    // everything to correct in the YAML.
    std::vector<std::string> problems;
    for (const char* key : {"acc_name", "aws_region", "transit_gw", "gw_size"})
        if (!isText(base::get(accounts_data, key))) problems.push_back(fmt::format("{} must be a non-empty text", key));
    for (const char* key : {"frenzo_az1", "frenzo_az2"}) {
        const Dict value = base::get(accounts_data, key);
        // The type test comes before the size test. A list with one text, three texts or an empty
        // text is refused, but the order of CIDR and zone is not checked.
        if (!isTextList(value) || value.size() != 2)
            problems.push_back(fmt::format("{} must be a list of two texts: the subnet CIDR and the zone", key));
    }
    if (!isTextList(base::get(accounts_data, "spoke_routes")))
        problems.push_back("spoke_routes must be a list of CIDRs (an empty list for none)");
    const Dict frenzo_mode = base::get(accounts_data, "frenzo_mode");
    // The type is tested first because get<bool> is valid only on a boolean. A quoted "true" in
    // the YAML is a text and is refused here, and a missing setting fails the same test.
    if (!frenzo_mode.is_boolean())
        problems.push_back("frenzo_mode must be true or false (a YAML boolean), not " + base::jsonCompact(frenzo_mode));
    else if (!frenzo_mode.get<bool>())
        problems.push_back("frenzo_mode must be on: the gateway subnets come from frenzo_az1 and frenzo_az2");
    for (const auto& problem : problems) logger().error("**Error** stage YAML: " + problem);
    return problems.empty();
}

void StageKit::deploy_spoke_gw_in_vnet(const std::string& subscription_id, const lib::Credential& credentials,
                                       const Dict& accounts_data, const std::string& api_url, const std::string& CID) {
    // The settings are not validated here; the caller runs checkGatewaySettings first. Returning
    // at this point leaves the network untouched, since no client exists yet.
    if (!lib::_check_cred_id(subscription_id, credentials)) return;
    const cloud::azure::NetworkManagementClient network_client(*credentials, subscription_id);
    // The whole listing is held in one vector, so the logged table and the requests below cover
    // the same VNets in the same order.
    const std::vector<VirtualNetwork> vnets = network_client.virtual_networks().list_all().all();
    logVnetTable(vnets);
    for (const auto& vnet : vnets) {
        Common::logVnetHeader(vnet);
        const auto subnets = DiscoveryKit::list_subnets(network_client, vnet);
        // An empty name means gatewayName has already logged the reason, so the VNet is passed
        // over and the loop goes on with the next.
        if (const auto gw_name = gatewayName(vnet, subnets)) requestGateway(vnet, *gw_name, accounts_data, api_url, CID);
    }
}

}  // namespace kelvo::arm
