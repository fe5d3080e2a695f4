// Azure test worlds: a compact YAML description of tenants, apps and networks, seeded into
// the fake Azure, with the ids it got remembered by kind and name. kelvo-world seeds such a file
// into a running test cloud, and its templates name the ids "@azure.<kind>.<name>@".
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
//               name: rt-x                  # optional: the Azure name, when two tables of the
//                                           # world (in two groups) share one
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
//                   nics: [nic-1]           # NICs (kind nic) whose IP configuration makes the subnet
//                                           # "in use"; a NIC named in two subnets gets one in each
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
#include <vector>

#include "base/value.hpp"
#include "fakes/azure/arm_world.hpp"

namespace testsupport::azure_world {

class AzureWorld {
public:
    // The id the fake gave the named resource; base::KeyError naming kind and name when none.
    // Kinds: tenant, subscription, resourceGroup, vnet, subnet ("<vnet>/<subnet>"),
    // routeTable, route ("<table>/<route>"), nsg, gateway, peering ("<vnet>/<peering>"),
    // virtualWan, hub, hubConnection ("<hub>/<connection>"), lock ("<vnet>/<lock>"), vm, nic, and app
    // (its client id).
    const std::string& id(const std::string& kind, const std::string& name) const;
    // {kind: {name: id}}
    const base::Dict& ids() const { return ids_; }
    // The app of that name, secret included; base::KeyError when unknown.
    fakes::azure::App app(const std::string& name) const;
    const std::vector<fakes::azure::App>& apps() const { return apps_; }

    // How the fake's seeding route hands the world to another process:
    // {"ids": {kind: {name: id}}, "apps": [{"tenant", "name", "clientId", "secret", "subscriptions"}]}.
    base::Dict summary() const;
    // base::ValueError for a document that is no summary.
    static AzureWorld fromSummary(const base::Dict& summary);

private:
    friend class Seeder;
    base::Dict ids_ = base::Dict::object();
    std::vector<fakes::azure::App> apps_;
};

// Seeds the world into the fake (which keeps what it had). base::ValueError for a world that
// names something it does not define; ArmFailure where the fake refuses a resource.
AzureWorld seed(fakes::azure::ArmWorld& arm, const base::Dict& spec);
AzureWorld seedFile(fakes::azure::ArmWorld& arm, const std::string& path);
// The ids a seeding of spec into an empty fake gives ({kind: {name: id}}), from a fake of this
// process that is dropped afterwards: the names a file may use, known before anything is seeded.
base::Dict plannedIds(const base::Dict& spec);

// The fake Azure of another process (kelvo-testcloud): its ARM endpoint, CA bundle and the key
// of its seeding route (FakeAzure::acceptWorlds).
struct RemoteFake {
    std::string endpoint, caBundle, seedKey;
    // From KELVO_ARM_ENDPOINT, KELVO_AZURE_CA_BUNDLE and KELVO_AZURE_SEED_KEY; base::ValueError
    // naming what is missing, or for an endpoint off loopback: the key goes to the test cloud only.
    static RemoteFake fromEnvironment();
};
// Seeds the world into that fake through its seeding route; base::ValueError with the fake's
// reason when it refuses the world.
AzureWorld seedRemote(const RemoteFake& fake, const base::Dict& spec);

// "kelvo-demo" -> "KELVO_AZURE_SECRET_KELVO_DEMO": the variable that holds the app's secret in
// the test cloud's environment (what a subscription map's secret_env names).
std::string secretVariable(const std::string& appName);

}  // namespace testsupport::azure_world
