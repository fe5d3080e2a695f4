// The AWS discovery kit: read-only probes of one region or one VPC that log their findings.
#pragma once

#include <optional>
#include <string>

#include "base/value.hpp"
#include "cloud/aws/client.hpp"
#include "cloud/aws/resources.hpp"
#include "kelvo/res/Igw.hpp"

namespace kelvo {

// Nothing here changes anything in AWS or on the controller. AWS client errors reach the
// caller unless an operation says otherwise; lines logged before the error stay.
class DiscoveryKit {
public:
    DiscoveryKit() = delete;

    static inline constexpr int VPC_NAME_MAX_LENGTH = 50;

    // The region whose VPCs are being discovered; any text is kept as given.
    static void setRegion(const std::string& region);
    static const std::optional<std::string>& getRegion();

    // Region name -> ids of the VPCs found with too many route tables, in the order found.
    static const base::Dict& getVpcRoutingTableAlert();

    // The VPC's internet gateway (the first EC2 lists); none, with an alert, when it has none.
    static std::optional<res::Igw> checkVpcForIgw(cloud::aws::Client& ec2_client,
                                                  cloud::aws::resources::Vpc& vpc);

    // One alert per peering of the VPC that is not deleted, with the far end's CIDRs.
    static void checkVpcForPeerings(cloud::aws::resources::Vpc& vpc);

    // true: the controller knows no account of that number; false: it knows it as
    // "aws-<accountId>"; none (with a warning): only under other names. accountId is
    // compared by type and value, so the text "1" does not match the number 1.
    static std::optional<bool> checkOnboardAccount(const std::string& api_ep_url, const std::string& CID,
                                                   const base::Dict& accountId);

    // One alert per VPN connection on the VPN gateways attached to the VPC, whatever its state.
    static void checkVpnConnection(cloud::aws::Client& ec2_client, cloud::aws::resources::Vpc& vpc);

    // Region inventories: one line per gateway, as AWS lists them, whatever their state.
    static void discoverTgw(cloud::aws::Client& ec2_client);
    static void discoverVgw(cloud::aws::Client& ec2_client);
    static void discoverIgw(cloud::aws::Client& ec2_client);

    // true, with an error line, when the VPC still holds a live instance the platform made
    // (an earlier migration's gateway). Terminated and shutting-down instances do not count.
    static bool discoverSpokeGw(cloud::aws::Client& ec2_client, const std::string& vpcId);

    // The planned spoke gateways, one per entry of gw_zones: gw_zone, nrvs_gw_size, nrvs_cidr,
    // eip. ec2_client and vpc_id are not read. A position past the end of nrvs_subnets or
    // eips keeps the default ("" and null).
    static base::Dict discoverSpoke(cloud::aws::Client& ec2_client, const std::string& vpc_id,
                                    const base::Dict& yaml);

    // The region's VPC endpoints; their types become the process-wide endpoint map.
    static void discoverEndpoint(cloud::aws::Client& ec2_client);

    // The region's peering connections, both ends and the status message of each.
    static void discoverPeering(cloud::aws::Client& ec2_client);

    // Tests only: back to the state at start-up.
    static void resetForTest();

private:
    static inline std::optional<std::string> region_;
    static inline base::Dict vpcRoutingTableALert_ = base::Dict::object();
};

}  // namespace kelvo
