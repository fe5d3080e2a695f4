// The Azure discovery library as the switch-traffic and staging steps use it: resource-id
// positions, the spoke-gateway subnet names, whether a route table serves a VNet, and the
// VNet's subnets checked against its subnet groups.
#pragma once

#include <string>
#include <vector>

#include "base/value.hpp"
#include "cloud/azure/models.hpp"
#include "kelvo/arm/commonkit.hpp"

namespace cloud::azure {
class NetworkManagementClient;
}

namespace kelvo::arm {

namespace res {
class AzureCredential;
}

// What discoverSubnets found: subnet name -> {"name", "id", "cidr"}.
class SubnetDiscovery {
public:
    explicit SubnetDiscovery(base::Dict subnetMap) : subnetMap_(std::move(subnetMap)) {}
    const base::Dict& getSubnetMap() const { return subnetMap_; }

private:
    base::Dict subnetMap_;
};

class DiscoveryKit {
public:
    DiscoveryKit() = delete;

    static constexpr int SUB_I = Common::SUB_I;
    static constexpr int RG_I = Common::RG_I;
    static constexpr int VNET_I = Common::VNET_I;
    static constexpr int PEER_I = Common::PEER_I;
    // Name fragments of the subnets that hold spoke gateways.
    static inline const std::vector<std::string> norvalisSpokeSubnetNames = {"norvalis-spoke"};

    // True when a subnet of this VNet is associated with the table.
    static bool isRoutingTableUsedInVnet(const cloud::azure::RouteTable& routeTable,
                                         const cloud::azure::VirtualNetwork& vnet);
    // The VNet's subnets through the subscription's credential (YamlSettings).
    static SubnetDiscovery discoverSubnets(const cloud::azure::VirtualNetwork& vnet, const base::Dict& vnetYaml,
                                           bool disable_logging = false);
    // Each group's subnet must be in the map; an absent cidr is filled in place from it, a
    // differing one is an error line. False when a group cannot be configured.
    static bool validateSubnetGrouping(const base::Dict& subnetMap, base::Dict& vnetYaml);

    // Staging (discoverykit_stage.cpp). Whether the name carries a norvalisSpokeSubnetNames
    // fragment (case-sensitive).
    static bool isSpokeGwSubnetName(const std::string& name);
    // True when the VNet holds a spoke gateway: a subnet
    // whose name carries a norvalisSpokeSubnetNames fragment has an IP configuration.
    static bool discoverSpokeGw(const res::AzureCredential& cred, const cloud::azure::VirtualNetwork& vnet);
    // Whether an IP configuration (a NIC, a gateway) sits in the subnet.
    static bool isSubnetInUse(const cloud::azure::Subnet& subnet);
    // The VNet's subnets as listed now, each logged with its prefix and route table.
    static std::vector<cloud::azure::Subnet> list_subnets(const cloud::azure::NetworkManagementClient& network_client,
                                                          const cloud::azure::VirtualNetwork& vnet);
};

}  // namespace kelvo::arm
