// The VPC peering library: finds and deletes the peerings of a VPC, removes the routes into
// them on both ends and puts them back from the peering revert file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/value.hpp"
#include "cloud/aws/client.hpp"
#include "cloud/aws/resources.hpp"
#include "kelvo/res/PeeringVpcRecord.hpp"
#include "kelvo/routingtables.hpp"

namespace kelvo {

class PeeringKit {
public:
    PeeringKit() = delete;

    static inline bool DryRun = false;
    static inline const std::string REVERT_JSON = "peer-route-revert.json";
    static inline std::string tmp;

    // Once set, changing EC2 calls go out as dry-run requests and the revert file is neither
    // written nor removed, for the rest of the process.
    static void setDryRun();

    // The active peerings of the VPC as records seen from it, without those that have a
    // transit gateway's VPC at either end; none when the controller refused a gateway.
    static std::optional<std::vector<res::AccountPeeringInfo>> discoverPeeringInfo(
        cloud::aws::Client& ec2_client, const std::string& api_ep_url, const std::string& CID,
        cloud::aws::resources::Vpc& vpc, const std::vector<std::string>& transitGwNames);

    // Deletes the VPC's active peerings except the retained ones and those to a transit VPC.
    static void deletePeering(cloud::aws::Client& ec2_client, const std::string& api_ep_url, const std::string& CID,
                              const std::vector<std::string>& transitGwNames, cloud::aws::resources::Vpc& vpc,
                              const base::Dict& vpcYaml);

    // Removes the routes into each record's peering on both ends, unless it is retained, and
    // keeps what each side gave up in the record. A route is in its record before its deletion
    // is sent, and beforeEachDeletion runs then (to save the records), so neither a failure nor
    // a killed run loses a route that may be gone.
    static void removePeeringRoute(cloud::aws::resources::Ec2Resource& local_ec2_resource,
                                   cloud::aws::resources::Vpc& vpc,
                                   std::vector<res::AccountPeeringInfo>& accountPeeringInfoList,
                                   const base::Dict& vpcYaml, const std::function<void()>& beforeEachDeletion = {});

    // Deletes the VPC's routes into the listed peerings; returns them as
    // {"route_tables_<vpc id>": {"org_<rtb id>": {"routes": {...}}}}.
    static base::Dict removePeeringRouteInVpc(cloud::aws::Client& ec2_client, const std::string& accId,
                                              const std::string& region, cloud::aws::resources::Vpc& vpc,
                                              const std::vector<std::string>& pcxList);

    // The peerings that carry a route to one of the VPC's retain_peering_cidrs, in the order met.
    static std::vector<std::string> discoverPeeringFromRoute(cloud::aws::Client& ec2_client,
                                                             cloud::aws::resources::Vpc& vpc,
                                                             const base::Dict& vpcYaml);

    // Records the table's subnet associations in routingTables; returns (main table, subnet
    // associations, those not of a transit-gateway attachment).
    static std::tuple<bool, int, int> discoverSubnetAssociations(RoutingTables& routingTables,
                                                                 cloud::aws::resources::Ec2Object& rtb,
                                                                 const std::vector<std::string>& attachmentSubnets);

    // Through the fixed role "norvalis-role-app" of the account.
    static cloud::aws::Client getAccountEc2ClientAccess(const std::string& accountId, const std::string& region);

    // Client cache of one restore, by (account id, region).
    using AccessStore = std::vector<std::pair<std::pair<std::string, std::string>, cloud::aws::Client>>;
    // Re-creates one side's routes; true when a route call failed.
    static bool addRoute2RoutingTables(AccessStore& accAccessStore, const std::string& accId,
                                       const std::string& region, const std::string& vpcId,
                                       const base::Dict& routingTables);
    // Re-creates every route of the record on both ends; true when a route call failed.
    static bool restorePeeringRoute(const base::Dict& revertInfo);

    // The entries of a revert record fit to restore for account accountId: well formed, of
    // that account, every route into the entry's own peering. Each other entry is left out
    // with an error line.
    static base::Dict checkRevertInfo(const base::Dict& revertInfo, const std::string& accountId);

    // The revert file in the temporary folder of the account in work.
    static bool isRevertInfoExist();
    // Replaces the file as a whole and atomically; nothing in dry run.
    static void storeRevertInfo(const base::Dict& stInfo);
    // The record, or an empty one when there is no file; a file that is no JSON is an error.
    static base::Dict readRevertInfo();
    static void deleteRevertInfo();

    // Tests only: back to the state at start-up.
    static void resetForTest();
};

}  // namespace kelvo
