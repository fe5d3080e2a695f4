// Test worlds: builds an AWS network described by a compact YAML file through our own AWS
// client (against moto), remembers the ids it got, and dumps what the cloud holds afterwards.
//
// A world file (every section optional; names are the world's own and unique per kind in an
// account; each resource is tagged Name=<its name> unless its tags say otherwise):
//
//   accounts:
//     main:                          # no role: the default credentials' account
//       regions:
//         us-east-1:
//           vpcs:
//             spoke1:
//               cidr: 10.1.0.0/16
//               cidrs: [100.64.0.0/24]          # secondary CIDR blocks
//               tags: {Env: prod}
//               internetGateway: igw1           # created and attached
//               subnets: {pub-a: {cidr: 10.1.1.0/24, az: us-east-1a, tags: {}}}
//               natGateways: {nat-a: {subnet: pub-a, eip: nat-ip}}   # no eip: one is allocated
//                 # connectivity: public or private (ConnectivityType; private ones get no eip)
//                 # traffic: [{metric: BytesOutToDestination, time: "2027-01-15T08:00:00Z", bytes: 1000000000}]
//                 #   CloudWatch samples in the AWS/NATGateway namespace; ago: 3h (or 90m) in
//                 #   place of time: that long before the seeding
//               instances: {web: {subnet: pub-a, image: ami-..., type: t3.micro, tags: {}}}
//               routeTables:
//                 main: {main: true, routes: [...]}  # the VPC's main route table
//                 public:
//                   subnets: [pub-a]
//                   routes: [{destination: 0.0.0.0/0, gateway: igw1}]
//                   # or ipv6Destination: 2600:1f18::/56, or prefixList: <name of the region's list>
//                   # targets: gateway (internet or VPN gateway), natGateway, transitGateway,
//                   # peering, instance
//                 public-copy: {copyOf: public}   # after its origin: a copy as the VPC module
//                 public-copy-a: {copyOf: public, az: us-east-1a}   # makes it, per zone with az:
//                   # the origin's tags, the module's marks (Org_RT, Norvalis-Created-Resource,
//                   # Norvalis_SwitchedTraffic "false"), Name as for any resource
//               endpoints: {s3: {service: com.amazonaws.us-east-1.s3, type: Gateway,
//                                routeTables: [public], subnets: []}}
//               targetGroups: {web-tg: {protocol: HTTP, port: 80}}       # ELBv2, named as here
//               loadBalancers:
//                 web-lb:                      # scheme internal (default) or internet-facing;
//                   scheme: internal           # type application (default), network, gateway
//                   subnets: [pub-a, pub-b]
//                   listeners: {web-http: {protocol: HTTP, port: 80, forward: web-tg}}
//           eips: {nat-ip: {}}
//           prefixLists: {pl1: {cidrs: [10.20.0.0/16], family: IPv4, maxEntries: 10}}   # managed
//           vpnGateways: {vgw1: {asn: 64512, vpc: spoke1}}
//           customerGateways: {cgw1: {ip: 198.51.100.7, asn: 65000}}
//           vpnConnections: {vpn1: {customerGateway: cgw1, vpnGateway: vgw1, staticRoutesOnly: true}}
//           transitGateways:
//             hub:
//               asn: 64513
//               options: {...}                  # CreateTransitGateway Options, as AWS names them
//               attachments: {att1: {vpc: spoke1, subnets: [pub-a]}}
//               routeTables:
//                 rt1:
//                   associations: [att1]        # attachments; a VPN connection to this
//                   propagations: [att1]        # gateway is an attachment of its name
//                   routes: [{destination: 10.0.0.0/8, attachment: att1}]  # or blackhole: true
//           peerings: {p1: {vpc: spoke1, peerVpc: spoke2, peerAccount: second, accept: true}}
//             # peerRegion: eu-west-1 for a peer VPC in another region (accepted there)
//           buckets: {kelvo-state-1: {tags: {Team: net}}}   # S3 bucket names are global
//       policies:                      # managed IAM policies of the account (IAM is global)
//         norvalis-app-policy:
//           versions:                  # created in this order: v1, v2, ...
//             - {document: {Version: "2012-10-17", Statement: [{Sid: A, Effect: Allow, Action: "s3:*", Resource: "*"}]}}
//             - {document: {...}, default: true}   # the default version; none marked: the last
//     second:
//       id: "222222222222"
//       role: kelvo-test                # reached by AssumeRole of arn:aws:iam::<id>:role/<role>
//       regions: {...}
#pragma once

#include <string>
#include <vector>

#include "base/value.hpp"
#include "cloud/aws/client.hpp"
#include "cloud/aws/credentials.hpp"

namespace testsupport::world {

// An image moto serves out of the box.
inline constexpr const char* kDefaultImage = "ami-12c6146b";

struct Account {
    std::string name;
    std::string id;
    cloud::aws::Credentials credentials;  // empty for the default account
    std::vector<std::string> regions;
};

class World {
public:
    const std::vector<Account>& accounts() const { return accounts_; }
    const Account& account(const std::string& name) const;  // KeyError when unknown
    // The id the cloud gave the named resource; KeyError naming kind and name when there is none.
    // Kinds: vpc, subnet, internetGateway, eip (allocation id), natGateway, routeTable,
    // vpnGateway, customerGateway, vpnConnection, prefixList, transitGateway, transitGatewayAttachment,
    // transitGatewayRouteTable, vpcEndpoint, peering, instance, bucket (its name), and the
    // ARNs of loadBalancer, listener, targetGroup and policy.
    const std::string& id(const std::string& account, const std::string& kind, const std::string& name) const;
    // {account: {kind: {name: id}}}
    const base::Dict& ids() const { return ids_; }
    // A client for the account's credentials.
    cloud::aws::Client client(const std::string& account, const std::string& service,
                              const std::string& region) const;

private:
    friend class Seeder;
    std::vector<Account> accounts_;
    base::Dict ids_ = base::Dict::object();
};

// Builds the world through cloud::aws::Client (so through AWS_ENDPOINT_URL and the default
// credentials for the first account). ValueError for a world that names something it does not
// define; ClientError as the cloud answered.
World seed(const base::Dict& spec);
World seedFile(const std::string& path);

// The ids a seeding of spec records, shaped as World::ids() but each standing for its own name:
// what a file that names the world's ids can be checked against before anything is made.
base::Dict plannedIds(const base::Dict& spec);

// What the cloud holds now, per account and region: {account: {region: {"Vpcs": [...],
// "Subnets": [...], ...}}}, each list as the Describe* call of that name returned it (all pages;
// instances flattened out of their reservations), and "TransitGatewayRouteTableContents":
// {route table id: {"Routes", "Associations", "Propagations"}}, and "Buckets": the account's
// buckets in that region as ListBuckets gives them, each with its "Tags". Load balancing:
// "LoadBalancers", "TargetGroups" and "Listeners" (those of all load balancers), as ELBv2
// describes them.
base::Dict dump(const World& world);

// One region of the dump as a switch round trip must give it back: association ids (new after
// the trip) left out, and associations, transit-gateway routes and propagations (re-created
// ones come last) sorted.
base::Dict switchComparable(const World& world, const std::string& account, const std::string& region);

// The item of a dumped list whose Name tag is name; KeyError when none has it.
const base::Dict& named(const base::Dict& items, const std::string& name);

}  // namespace testsupport::world
