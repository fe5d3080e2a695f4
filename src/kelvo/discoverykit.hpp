// The AWS discovery kit: read-only probes of one region or one VPC that log their findings.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/ipnet.hpp"
#include "base/value.hpp"
#include "cloud/aws/client.hpp"
#include "cloud/aws/resources.hpp"
#include "kelvo/res/Igw.hpp"
#include "kelvo/res/SubnetAzRecord.hpp"
#include "kelvo/res/VpcCidrRecord.hpp"
#include "kelvo/routingtables.hpp"
#include "kelvo/subnets.hpp"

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

    // ---- zones, CIDRs, EIP quota and VPC names -------------------------------------------

    // The full names (region + suffix) of the configured zone suffixes that the region
    // offers, in the order given, duplicates kept; an error line for each one it lacks.
    static std::vector<std::string> checkAz(cloud::aws::Client& ec2_client, const std::string& region,
                                            const std::vector<std::string>& zones);

    // The region's zone names, sorted, without the excluded ones; at most number of them.
    static std::vector<std::string> getAnyAzList(cloud::aws::Client& ec2_client,
                                                 std::optional<std::size_t> number,
                                                 const std::vector<std::string>& exclude = {});

    // The zones to add to gw_zones so that az_needed are covered: those holding the most
    // private subnets of the VPC (ties by name). base::Exit{1} when the VPC cannot offer
    // enough zones.
    static std::vector<std::string> discoverAz(cloud::aws::Client& ec2_client,
                                               const RoutingTables& routingTables, const std::string& vpcId,
                                               const std::vector<std::string>& gw_zones = {},
                                               const std::vector<std::string>& attachmentSubnet = {},
                                               int az_needed = 2);

    // A list of networks, or none (matches nothing, and nothing is parsed).
    using PrefixList = std::optional<std::vector<base::ipnet::Network>>;

    // a inside b; base::TypeError when their IP versions differ.
    static bool _is_subnet_of(const base::ipnet::Network& a, const base::ipnet::Network& b);
    // Whether the CIDR text (parsed strictly) lies inside any prefix, tried in order.
    static bool isCidrInPrefixList(const std::string& ip, const PrefixList& prefixes);

    // Checks the VPC's associated IPv4 CIDRs against the placement of the gateway ranges and
    // the configured prefix lists, and returns what routing and SNAT are to cover. In yaml,
    // expect_vpc_prefixes and allow_vpc_cidrs are lists of network texts (or null). None,
    // after an error line, when the gateway range nrvs_cidr is missing (high-speed spokes may
    // leave it out), is no IPv4 CIDR with its prefix length, or lies outside the VPC's CIDRs
    // (or overlaps them, with add_vpc_cidr): the caller writes nothing for the VPC.
    static std::optional<res::VpcCidrRecord> discoverVpcCidr(cloud::aws::Client& ec2_client,
                                                             const std::string& vpcId, const base::Dict& yaml,
                                                             const base::Dict& args);

    // Logs the region's EIP limit, addresses in use and the two per planned VPC that exist
    // (the keys of vpcsInRegionObj, loaded through ec2_resource); alert when too few left.
    static void checkEipUsage(cloud::aws::Client& ec2_client, const base::Dict& vpcsInRegionObj,
                              cloud::aws::resources::Ec2Resource& ec2_resource);

    // Alerts on missing, badly formed and too long VPC names across the account's regions
    // and reports names carried by more than one VPC; returns those names, each with 0.
    static base::Dict checkVpcsDuplicateName(const base::Dict& account, const base::Dict& creds);

    // Raises the counter kept under "<vpcName>-<accountId>" and returns it as text; "" (map
    // unchanged) when the map holds no such counter.
    static std::string deduceSuffix(base::Dict& vpcDupNameMap, const std::string& vpcName,
                                    const base::Dict& accountId);

    // ---- end of zones, CIDRs, EIP quota and VPC names -------------------------------------

    // ---- route tables and subnets -----------------------------------------------------------

    // What the associations of one route table say.
    struct SubnetAssociations {
        bool isMainRTB = false;                            // an association names no subnet (main or gateway)
        std::size_t orgAssociationAccount = 0;             // associations that name a subnet
        std::size_t subnetAssociationCount = 0;            // of those, subnets outside the attachment subnets
        std::vector<res::SubnetAzRecord> subnetAzRecords;  // one per subnet of the second count found
    };

    // Enters every explicit subnet association of rtb (attachment subnets too) in
    // routingTables and looks up the zone of each subnet outside attachmentSubnets.
    static SubnetAssociations discoverSubnetAssociations(cloud::aws::resources::Vpc& vpc,
                                                         RoutingTables& routingTables,
                                                         cloud::aws::resources::Ec2Object& rtb,
                                                         const std::vector<std::string>& attachmentSubnets);

    // The subnet's zone record (explicit); none when the VPC has no such subnet. Any failure
    // of the lookup is logged as an error line and gives none.
    static std::optional<res::SubnetAzRecord> discoverSubnetAzRecord(cloud::aws::resources::Vpc& vpc,
                                                                     const std::string& sid);

    // Appends to the main table's own record list one implicit record per subnet that uses the
    // main table without an explicit association, and returns a copy of the whole list
    // (explicit records first). Calling it again adds nothing. Empty when the collection holds
    // no main table.
    static std::vector<res::SubnetAzRecord> dicoverSubnetAssociationWithMainRtb(
        cloud::aws::resources::Vpc& vpc, RoutingTables& routingTables,
        const std::vector<std::string>& attachmentSubnets);

    // Alert when the records span two zones or more, then one line per record.
    static void checkRoutingTableAzAssociation(const std::string& rtbId,
                                               const std::vector<res::SubnetAzRecord>& infos);

    // Classifies every route of every route table of the VPC, logs the tables and findings,
    // and fills routingTables with the associations, the main table id and the copied tables.
    // vpc_cidrs is not read. Nothing is caught: what was done before a failure stays.
    static void discoverRoutingTables(cloud::aws::Client& ec2_client, cloud::aws::resources::Vpc& vpc,
                                      const std::vector<std::string>& vpc_cidrs, RoutingTables& routingTables,
                                      const std::vector<std::string>& attachmentSubnets,
                                      const base::Dict& yamlObj);

    // The subnets to import, public or private after their route table, each with the
    // configured subnet_tags; attachment subnets are left out. The result reads
    // routingTables, which must outlive it. ec2_client is not read; of args only
    // discovery_only.
    static Subnets discoverSubnets(cloud::aws::Client& ec2_client, cloud::aws::resources::Vpc& vpc,
                                   const RoutingTables& routingTables, const base::Dict& regionInfo,
                                   const std::vector<std::string>& attachmentSubnets,
                                   const base::Dict& yamlObj, const base::Dict& args);
    static Subnets discoverSubnets(cloud::aws::Client&, cloud::aws::resources::Vpc&, RoutingTables&&,
                                   const base::Dict&, const std::vector<std::string>&, const base::Dict&,
                                   const base::Dict&) = delete;

    // One alert per network interface in the attachment subnets that is not a transit
    // gateway's.
    static void discoverEniInSubnets(cloud::aws::resources::Vpc& vpc,
                                     const std::vector<std::string>& attachmentSubnets);

    // With two CIDRs in nrvs_cidr and fzm "false": the spoke subnets of those CIDRs and the
    // route tables that serve only them. Ends the process (base::Exit{0}) when a spoke subnet
    // has no explicit route table or a spoke route table serves another subnet.
    struct SpokeSubnetRoutingTables {
        std::vector<std::string> spoke_subnet;
        std::vector<std::string> skipRtb;
    };
    static SpokeSubnetRoutingTables discoverSpokeSubnetRoutingtable(cloud::aws::Client& ec2_client,
                                                                    cloud::aws::resources::Vpc& vpc,
                                                                    const base::Dict& yamlObj);

    // ---- end of route tables and subnets ----------------------------------------------------

private:
    static inline std::optional<std::string> region_;
    static inline base::Dict vpcRoutingTableALert_ = base::Dict::object();
};

}  // namespace kelvo
