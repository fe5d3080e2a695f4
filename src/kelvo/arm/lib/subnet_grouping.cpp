// Subnet groups of a VNet's spoke gateway.
#include "kelvo/arm/lib/subnet_grouping.hpp"

#include "kelvo/arm/discoverykit.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/arm/terraform.hpp"

namespace kelvo::arm::lib {
namespace {

// The switch, then the VNet's subnets and the groups checked against them.
bool groupsToHandle(const cloud::azure::VirtualNetwork& vnet, base::Dict& vnetYaml) {
    // Tested first, so a VNet with grouping switched off costs no subnet discovery.
    if (base::equalsFalse(base::at(vnetYaml, "configure_subnet_grouping"))) return false;
    const auto subnetsObj = DiscoveryKit::discoverSubnets(vnet, vnetYaml, true);
    // Compares the groups with the subnets discovered just now. Both callers need this step before
    // their requests, because it also completes vnetYaml.
    return DiscoveryKit::validateSubnetGrouping(subnetsObj.getSubnetMap(), vnetYaml);
}

}  // namespace

void SubnetGrouping::configure(const cloud::azure::VirtualNetwork& vnet, base::Dict& vnetYaml,
                               const std::string& gw_name, const std::string& transit_name,
                               const std::string& api_ep_url, const std::string& CID) {
    if (!groupsToHandle(vnet, vnetYaml)) return;
    Terraform::createImportSubnetGroup(vnetYaml, gw_name);
    Terraform::createImportSubnetGroupPolicy(vnetYaml, gw_name, transit_name);
    // Joined without a separator: a base ending in "/v1/" gives "/v1/api", while one without the
    // last slash would give "/v1api".
    const std::string url = api_ep_url + "api";
    Norvalis::create_subnet_grouping(vnetYaml, gw_name, url, CID);
    // Comes last because the inspection applies to the groups made by the call before it.
    Norvalis::create_subnet_grouping_inspection(vnetYaml, gw_name, transit_name, url, CID);
}

void SubnetGrouping::revert(const cloud::azure::VirtualNetwork& vnet, base::Dict& vnetYaml, const std::string& gw_name,
                            const std::string& transit_name, const std::string& api_ep_url, const std::string& CID,
                            Norvalis::RemovalLog* removals) {
    if (!groupsToHandle(vnet, vnetYaml)) return;
    const std::string url = api_ep_url + "api";
    // Undoes configure in reverse order, inspection before groups. The import lines that configure
    // wrote are not touched here.
    Norvalis::delete_subnet_grouping_inspection(vnetYaml, gw_name, transit_name, url, CID, Norvalis::kLogMarker,
                                                removals);
    // Shares the removal log with the call above, so one log covers both stages.
    Norvalis::delete_subnet_grouping(vnetYaml, gw_name, url, CID, Norvalis::kLogMarker, removals);
}

}  // namespace kelvo::arm::lib
