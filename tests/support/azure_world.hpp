// Azure test worlds: a compact YAML description of tenants, apps and networks, seeded into
// the fake Azure, with the ids it got remembered by kind and name.
//
// A world file (every section optional; names are unique per kind in the world, children
// are named "<parent>/<child>"):
//
//   tenants:
//     contoso:
//       id: 7a1d...                       # optional: a GUID that follows from the name
//       apps:
//         migrator: {subscriptions: [prod, shared]}   # the subscriptions it may touch
//   subscriptions:
//     prod:
//       id: 5f3c...                       # optional, as for tenants
//       resourceGroups:
//         rg-net:
//           location: westeurope          # the default of everything in the group
//           routeTables:
//             rt-1:
//               disableBgpRoutePropagation: true
//               routes: {default: {prefix: 0.0.0.0/0, nextHop: VirtualAppliance, ip: 10.0.0.4}}
//           networkSecurityGroups: {nsg-1: {}}
//           vnets:
//             vnet-a:
//               addressSpace: [10.0.0.0/16]
//               dnsServers: [10.0.0.4]
//               subnets:
//                 front:
//                   prefix: 10.0.1.0/24     # or prefixes: [...]
//                   routeTable: rt-1        # names of the world's route tables and NSGs
//                   nsg: nsg-1
//                   serviceEndpoints: [Microsoft.Storage]
//                   delegations: [Microsoft.Web/serverFarms]
//                   privateEndpointNetworkPolicies: Disabled
//                   nics: [nic-1]           # IP configurations that make the subnet "in use"
//                 GatewaySubnet: {prefix: 10.0.255.0/27}
//               gateways: {gw-a: {type: Vpn}}   # Vpn or ExpressRoute, in GatewaySubnet
//               locks: {keep: {level: CanNotDelete, notes: "..."}}   # seeded last
//               tags: {env: prod}
//           virtualWans:
//             wan-1:
//               hubs:
//                 hub-1:
//                   addressPrefix: 10.100.0.0/24
//                   connections: {conn-a: {vnet: vnet-c}}   # shows on vnet-c as HV_hub-1_<guid>
//                   # other members of a connection are its ARM properties (routingConfiguration, ...)
//           virtualMachines:
//             vm-1: {size: Standard_B1s, powerState: stopped}   # both optional; made running
//   peerings:                             # both ends when "both" (the default) is true
//     - {from: vnet-a, to: vnet-b, allowForwardedTraffic: true, allowGatewayTransit: false,
//        useRemoteGateways: false, name: a-to-b, back: b-to-a}
//        # names default to "<from>-to-<to>" and "<to>-to-<from>"; both: false for one end only
#pragma once

#include <string>

#include "base/value.hpp"
#include "fakes/azure/arm_world.hpp"

namespace testsupport::azure_world {

class AzureWorld {
public:
    // The id the fake gave the named resource; base::KeyError naming kind and name when none.
    // Kinds: tenant, subscription, resourceGroup, vnet, subnet ("<vnet>/<subnet>"),
    // routeTable, route ("<table>/<route>"), nsg, gateway, peering ("<vnet>/<peering>"),
    // virtualWan, hub, hubConnection ("<hub>/<connection>"), lock ("<vnet>/<lock>"), vm, and app
    // (its client id).
    const std::string& id(const std::string& kind, const std::string& name) const;
    // {kind: {name: id}}
    const base::Dict& ids() const { return ids_; }
    // The app of that name, secret included; base::KeyError when unknown.
    fakes::azure::App app(const std::string& name) const;

private:
    friend class Seeder;
    base::Dict ids_ = base::Dict::object();
    std::vector<fakes::azure::App> apps_;
};

// Seeds the world into the fake (which keeps what it had). base::ValueError for a world that
// names something it does not define; ArmFailure where the fake refuses a resource.
AzureWorld seed(fakes::azure::ArmWorld& arm, const base::Dict& spec);
AzureWorld seedFile(fakes::azure::ArmWorld& arm, const std::string& path);

}  // namespace testsupport::azure_world
