// AWS operations of the migration: subnet associations, transit-gateway routes and
// propagations, and the S3 backup of account folders.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "cloud/aws/client.hpp"
#include "cloud/aws/resources.hpp"
#include "kelvo/res/RoutingTableAzGroup.hpp"
#include "kelvo/res/SubnetAzRecord.hpp"

namespace kelvo {

// One object of a bucket listing.
struct S3Object {
    std::string key;
    base::Dict lastModified;  // ISO-8601 text as the service reports it
};

class Aws {
public:
    Aws() = delete;

    // While set, the operations skip their changing calls (associations, routes,
    // propagations, uploads, downloads, deletions) and still log their lines; read calls run
    // as usual. Only setDryRun changes it.
    static inline bool DryRun = false;
    static void setDryRun();

    // --- Subnet associations. The switch map goes from a source route-table id (in zone
    // affinity optionally "<id>_<zone letter>") to its target table; the association map
    // from a source id to that table's EC2 associations (RouteTableAssociationId, and
    // SubnetId for a subnet association; none for the main association). Failed association
    // changes are alert lines, and error lines in a revert (the subnet stays owed); the walk
    // goes on. A move back onto a table that no longer exists cannot succeed: its error line
    // names the subnet, the table and the way out (the subnet moved by hand onto another
    // table, which the next revert leaves it on).

    // Whether EC2 refused the call because the route table it names does not exist.
    static bool routeTableGone(const cloud::aws::ClientError& e);

    // Replaces every association of each source table by its target. On a forward run with
    // import_resources the moved associations are handed to the Terraform writer.
    static void updateSubnetAssociation(bool revert, cloud::aws::Client& ec2_client,
                                        const std::string& region, const std::string& regionAlias,
                                        const std::string& vpcId, const base::Dict& rtb_target_rtb_map,
                                        const base::Dict& rtb_assocs_map, const base::Dict& YAML);
    // The subnet's zone record (explicit), or nullopt when the VPC has no such subnet; a
    // failed look-up is an error line and nullopt.
    static std::optional<res::SubnetAzRecord> discoverSubnetAzRecord(cloud::aws::resources::Vpc& vpc,
                                                                     const std::string& sid);
    // Associates rtb with each subnet of the group; the first failure reaches the caller.
    static void updateMainRtbAssociation(cloud::aws::Client& ec2_client, const std::string& rtb,
                                         const res::RoutingTableAzGroup& azInfo);
    // Zone affinity: zone keys move the explicit subnet associations of that zone, a main
    // table's whole key its main association, an unmanaged main table everything.
    static void updateSubnetAssociationWithAz(bool revert, cloud::aws::Client& ec2_client,
                                              const std::string& region, const std::string& regionAlias,
                                              cloud::aws::resources::Vpc& vpc,
                                              const base::Dict& rtb_target_rtb_map,
                                              const base::Dict& rtb_assocs_map, const base::Dict& YAML,
                                              const base::Dict& mainRtb);
    // Undoes both zone-affinity steps: subnets that used the main table implicitly before
    // lose their explicit association, every other association goes back to its target.
    static void revertSubnetAssociationWithAz(cloud::aws::Client& ec2_client,
                                              const cloud::aws::resources::Vpc& vpc,
                                              const base::Dict& rtb_target_rtb_map,
                                              const base::Dict& rtb_assocs_map);
    // For a revert: an alert line for each subnet that discovery recorded for the VPC and that
    // sits on a table which is neither a route-table copy nor the origin of one (nor left
    // uncopied by skip_rts of vpcYaml), so moved there by hand; it is left where it is.
    // routeTables: every route table of the VPC as the revert read them before its moves (it
    // moves only subnets on copies, so such a subnet is where it was); rtb_target_rtb_map: the
    // revert's map, each copy to its origin.
    static void alertSubnetsOffTheCopies(const std::string& vpcId,
                                         std::vector<cloud::aws::resources::Ec2Object>& routeTables,
                                         const base::Dict& rtb_target_rtb_map, const base::Dict& vpcYaml);
    // Zone affinity, forward only: each subnet served implicitly by the main table gets an
    // explicit association with the main table's copy for its zone.
    static void updateImplicitSubnetAssociation(bool revert, cloud::aws::Client& ec2_client,
                                                const std::string& region, const std::string& regionAlias,
                                                const cloud::aws::resources::Vpc& vpc,
                                                const base::Dict& rtb_target_rtb_map, const base::Dict& YAML,
                                                const base::Dict& mainRtb);

    // --- Transit-gateway static routes and propagations. tgwId narrows the VPC's available
    // attachments to one transit gateway; nullopt takes all of them. onRecorded is called
    // after each change to tgwRtbInfo and before the AWS change it records, so the caller can
    // store the record first; it hands back tgwRtbInfo as it stands after the store, which may
    // have read the record anew (what another process wrote meanwhile), so that no reference
    // into the record is kept across a store.
    using Recorded = std::function<base::Dict&()>;

    // Deletes the static routes of one route table (only those whose destination text is in
    // vpc_cidrs, when it is not empty), their CIDRs appended to tgwRtbInfo[key] (unless the list
    // holds one already) together, before the first deletion. Nothing is caught.
    static void storeAndDeleteTgwRoute(base::Dict& tgwRtbInfo, const std::string& key,
                                       cloud::aws::Client& ec2_client, const std::string& tgwRtbId,
                                       const base::Dict& routes, const std::vector<std::string>& vpc_cidrs,
                                       const Recorded& onRecorded = {});
    // Forward: deleteTgwAttachementStaticRoute; revert: restoreTgwAttachementStaticRoute, of
    // every route recorded under initialKey (vpcId and tgwId narrow the removal only).
    static void mgmtTgwAttachmentStaticRoute(bool revert, base::Dict& tgwRtbInfo,
                                             const std::string& initialKey, cloud::aws::Client& ec2_client,
                                             const std::string& vpcId,
                                             const std::optional<std::string>& tgwId,
                                             const std::vector<std::string>& vpc_cidrs = {},
                                             const Recorded& onRecorded = {});
    // Removes the static routes towards the VPC's attachments from every available route
    // table of their transit gateways (only those whose destination text is in vpc_cidrs, when
    // it is not empty), recorded under "<initialKey>-<attachment>-<table>".
    static void deleteTgwAttachementStaticRoute(base::Dict& tgwRtbInfo, const std::string& initialKey,
                                                cloud::aws::Client& ec2_client, const std::string& vpcId,
                                                const std::optional<std::string>& tgwId,
                                                const std::vector<std::string>& vpc_cidrs = {},
                                                const Recorded& onRecorded = {});
    // Re-creates the routes recorded under "<initialKey>-<attachment>-<table>" where both the
    // attachment and the table are available; one already there towards the attachment counts
    // as restored (a revert may run again), one AWS refuses is an alert line at error level.
    // An attachment or table that no longer exists (not listed, deleting or deleted) has
    // nothing left to restore: an alert line naming it. One that exists but is not available
    // is an error line, left to the next revert. tgwRtbInfo is only read.
    static void restoreTgwAttachementStaticRoute(const base::Dict& tgwRtbInfo, const std::string& initialKey,
                                                 cloud::aws::Client& ec2_client);
    // Forward: records every propagation of the VPC's attachments under key, each with its
    // TransitGatewayAttachmentId, then disables them; revert: enables the recorded ones that
    // were "enabled" and are not enabled already, each on its own attachment (one recorded
    // without an attachment on every attachment of the VPC, in whatever state), an attachment or
    // table that is gone or not available told apart as for the static routes.
    static void mgmtTgwAttachementPropagatedRoute(bool revert, base::Dict& tgwRtbInfo, const std::string& key,
                                                  cloud::aws::Client& ec2_client,
                                                  const cloud::aws::resources::Vpc& vpc,
                                                  const std::optional<std::string>& tgwId,
                                                  const Recorded& onRecorded = {});

    // --- Look-ups and subnet deletion.

    // The first transit gateway AWS lists for the client's region, whatever its state;
    // nullopt when there is none. AWS errors reach the caller.
    static std::optional<std::string> getTgwId(cloud::aws::Client& ec2_client);
    // The VPC's available transit-gateway VPC attachments (of tgwId alone when given), as one
    // DescribeTransitGatewayVpcAttachments request lists them. AWS errors reach the caller.
    // One call of an operation the migration makes once: an answer that carries a next-page
    // token is an error line, so a cut listing never passes for a whole one.
    static base::Dict callOnce(cloud::aws::Client& client, const std::string& operation,
                               const base::Dict& params = base::Dict::object());

    static base::Dict getAvailableTgwAttachments(cloud::aws::Client& ec2_client, const std::string& vpcId,
                                                 const std::optional<std::string>& tgwId);
    // The subnets of the VPC's first available attachment; empty when it has none. AWS
    // errors reach the caller.
    static std::vector<std::string> getTgwAttachementSubnets(cloud::aws::Client& ec2_client,
                                                             const cloud::aws::resources::Vpc& vpc,
                                                             const std::optional<std::string>& tgwId);
    // The VPC's description, or null after an error line.
    static base::Dict get_vpc(cloud::aws::Client& ec2_client, const std::string& vpc_id);
    static void deleteSubnet(cloud::aws::Client& client, const std::string& subnetId);

    // --- S3 backup storage. Objects live under "kelvo/<folder name>/<path in the folder>".

    // An S3 client for s3Region acting as the role; the role is always assumed through the
    // us-east-1 STS endpoint. Role assumption failures reach the caller.
    static cloud::aws::Client getS3Client(const std::string& accountNo, const std::string& s3RoleName,
                                          const std::string& s3Region);
    // The client from aws.s3 of the options; nullopt when account, role_name or region is
    // missing or empty.
    static std::optional<cloud::aws::Client> getS3Access(const base::Dict& yamlObj);

    // true when no complete bucket is configured, or the bucket exists and is versioned and
    // fully closed to the public, or it was created and hardened; false otherwise.
    static bool createBucketIfneeded(const base::Dict& yamlObj);
    // true when the bucket exists under the expected owner; false when it is not found.
    // Any other error answer (forbidden, another owner) is logged and rethrown: such a
    // bucket is unusable, and creating it would be wrong.
    static bool isBucketExist(cloud::aws::Client& s3, const std::string& bucket,
                              const std::string& accountId);
    static bool blockPublicAccess(cloud::aws::Client& s3, const std::string& bucket,
                                  const std::string& account);
    static bool enableBucketVersioning(cloud::aws::Client& s3, const std::string& bucket,
                                       const std::string& account);

    // Mirrors absolutePath (dot files and folders, Terraform state and backups left out) and
    // the run's two log files, as "<stage>-kelvo.log" and "<stage>-kelvo.alert.log" in tmp/.
    static void uploadAllFiles(const std::string& stage, const base::Dict& yamlObj,
                               const std::string& absolutePath);
    // Restores the folder's backup into target_location; existing files, log copies and
    // Terraform state are never written.
    static void downloadAllFiles(const base::Dict& yamlObj, const std::string& target_location);
    // Hands each object under prefix whose key contains `contains` to onObject, in listing
    // order; the next page is fetched only once the current one is consumed. onObject
    // returns false to stop. Without a client: an alert line and nothing listed.
    static void listAllFiles(const std::string& bucket, const std::string& prefix,
                             const std::string& contains, cloud::aws::Client* s3,
                             const std::function<bool(const S3Object&)>& onObject,
                             const std::string& expectedOwner = {});
    // Places one object of the prefix under dest. A key that would land outside dest is
    // refused with an error line.
    static void downloadBucketObj(const std::string& bucket, const std::string& dest,
                                  const std::string& prefix, const std::string& key, cloud::aws::Client& s3,
                                  const std::string& expectedOwner = {});
    // Fetches tmp/discovery.yaml of the spoke account's backup named by
    // "<s3_account>,<s3_role>,<s3_bucket>,<spoke_account>" into a new private folder;
    // the file's path, or nullopt with an error line.
    static std::optional<std::string> downloadS3Yaml(const std::string& bucketStr);
    // The backup of target_location/filename into a new private folder that goes with the
    // process (in dry run too: it reads what a download would bring and leaves the account
    // folder as it is); the file's path. nullopt when the bucket holds no such object, and after
    // an alert line without a bucket or access to it; other S3 errors reach the caller.
    static std::optional<std::string> downloadBucketObjPrivately(const base::Dict& yamlObj,
                                                                 const std::string& target_location,
                                                                 const std::string& filename);
    // Removes the backup of target_location/filename.
    static void deleteBucketObj(const base::Dict& yamlObj, const std::string& target_location,
                                const std::string& filename);
    // Replaces the backup of target_location/filename by the local file.
    static void uploadBucketObj(const base::Dict& yamlObj, const std::string& target_location,
                                const std::string& filename);

    // Tests only: back to the state at start-up.
    static void resetForTest();
};

}  // namespace kelvo
