// Clean-up of what a migration left behind in AWS: one class-level delete operation per
// resource kind, with the dry-run and report-only modes, retry policies and resource-log lines.
//
// How every delete operation treats one resource (deleteOne in cleanupkit.cpp):
//   1. the item line ("  Delete ...") on the library's logger `kelvo.cleanupkit`;
//   2. dry run: nothing more, no resource-log line;
//   3. report-only: the resource-log line ("  deleted <kind>: <id>" on the logger `res`), no call;
//   4. otherwise the deleting call, and the resource-log line only once it returned, so the
//      resource log never names a resource whose deletion failed.
// Dry run is tested first, so with both modes set dry run governs. How a failed call is
// handled (error line, alert line, left to the retry policy, or raised) is each operation's own.
//
// Operations that retry wrap their body in base::retry::run with one of the policies below;
// the error of the last call reaches the caller unchanged.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/retry.hpp"
#include "base/value.hpp"
#include "cloud/aws/client.hpp"
#include "cloud/aws/resources.hpp"

namespace kelvo {

class CleanUp {
public:
    CleanUp() = delete;

    static inline const std::string kLoggerName = "kelvo.cleanupkit";
    static inline const std::string kResourceLoggerName = "res";

    // Modes, read at every test; nothing sets them back but resetForTest.
    static inline bool DryRun = false;
    static inline bool ReportOnly = false;
    static void setDryRun();
    static void setReportOnly();

    // Header flag shared by the VPN-connection and virtual-interface clean-up: NOT_YET until
    // the discovery header of the current VPN gateway is logged, DONE after.
    static constexpr bool NOT_YET = false;
    static constexpr bool DONE = true;
    static inline bool DEL_VIF = NOT_YET;

    // Retry policies (calls in all, delay, logger for a warning per retried failure). The error
    // kind is given where the policy is applied, and the body decides which errors leave it:
    //   base::retry::run<cloud::aws::ClientError>(kSubnetRetry, [&] { ...one try... });
    // kSubnetRetry: deleteSubnet (AWS error answers). kVpnRetry: the VPN gateway's detach and
    // deletion (AWS error answers). kVpnRetryReported: the wait for the detachment and the
    // virtual-interface deletion (std::exception: any error), with a warning line each.
    static inline const base::retry::Policy kSubnetRetry{10, base::clock::Seconds(30), ""};
    static inline const base::retry::Policy kVpnRetry{15, base::clock::Seconds(60), ""};
    static inline const base::retry::Policy kVpnRetryReported{15, base::clock::Seconds(60), kLoggerName};

    // --- Subnets of the transit-gateway attachment. Retried (kSubnetRetry) on an AWS error
    // answer: a subnet refused with DependencyViolation ends the try ("  **Retrying** in next
    // 30 sec.."), and the next try starts again from the first subnet. A subnet AWS no longer
    // knows counts as deleted. Any other refusal is an error line and the next subnet follows.
    static void deleteSubnet(cloud::aws::Client& ec2_client, const std::vector<std::string>& subnetIds);

    // --- VPC CIDR blocks. Disassociates each "associated" IPv4 block of the VPC that lies
    // inside a network of vpc_cidrs (null: nothing at all), once, for the first such network;
    // the VPC's primary block is kept with an alert line. When a block matched, the spoke
    // gateway's CIDRs are refreshed on the controller, neither in dry run nor in report-only.
    // A listed text that is no IPv4 network in strict form raises before anything is done.
    // Once a block is gone nothing calls for the refresh any more: beforeRemoval runs before the
    // first disassociation is sent (the caller records there that a refresh is owed), and
    // refreshOwed (an earlier run removed a block but did not refresh) asks for the refresh
    // even when no block matches now. Returns whether the refresh is still owed: called for and
    // not accepted by the controller (held back by a mode, or refused with its error line).
    static bool deleteVpcCidr(cloud::aws::Client& ec2_client, const cloud::aws::resources::Vpc& vpc,
                              const base::Dict& vpc_cidrs, const std::string& api_endpoint_url,
                              const std::string& CID, const std::string& gw_name, bool refreshOwed = false,
                              const std::function<void()>& beforeRemoval = {});

    // --- Pre-migration route tables. Enters, for each route table of the VPC tagged
    // Org_RT = "org_<id>[_<suffix>]", <id> -> that table's own id; other values are alert lines.
    // Entries already in the map stay unless found again. Only reads.
    static void lookupOrgRoutingTable(cloud::aws::resources::Vpc& vpc, base::Dict& rtb_target_rtb_map);
    // A failed deletion is an error line; never raises for it. A table AWS no longer knows
    // (its copy still names it after an earlier run) counts as deleted.
    static void deleteRoutingTable(cloud::aws::Client& ec2_client, const std::string& rtbId);

    // --- Transit-gateway attachments (keyword TGW_ATTACHMENT in cResources): the VPC's
    // available attachments to tgwId (null: none is deleted). A refused deletion is an error
    // line and the next attachment follows; false when one was refused. The describe failure
    // reaches the caller.
    static bool deleteVpcAttachement(cloud::aws::Client& ec2_client, const cloud::aws::resources::Vpc& vpc,
                                     const std::optional<std::string>& tgwId, const base::Dict& cResources);

    // --- NAT gateways (keyword NAT): those not already deleting or deleted. Nothing is caught:
    // the first failure ends the walk and reaches the caller.
    static void deleteNatGw(cloud::aws::Client& ec2_client, const cloud::aws::resources::Vpc& vpc,
                            const base::Dict& cResources);

    // --- Internal load balancers of the VPC with their listeners and target groups: target
    // groups looked up first, then listeners, target groups and the load balancer deleted in
    // that order. Nothing is caught: the first failure ends the walk and reaches the caller.
    // Once its listeners are gone AWS names no target group of a load balancer any more:
    // noteGroups(load balancer ARN, groups) runs before the first listener deletion is sent (the
    // caller records them there), and recorded holds, by load balancer ARN, the groups an
    // earlier run noted (DescribeTargetGroups' answer form), deleted with those AWS names.
    using GroupsNote = std::function<void(const std::string& loadBalancerArn, const base::Dict& groups)>;
    static void deleteInternalLb(cloud::aws::Client& elbv2_client, const cloud::aws::resources::Vpc& vpc,
                                 const base::Dict& recorded = base::Dict::object(),
                                 const GroupsNote& noteGroups = {});
    static void deleteElbListeners(cloud::aws::Client& elbv2_client, const std::string& elbName,
                                   const std::string& elbArn);
    // tgResponse: an answer of DescribeTargetGroups taken earlier.
    static void deleteTargetGroup(cloud::aws::Client& elbv2_client, const std::string& elbName,
                                  const base::Dict& tgResponse);

    // --- The VPC's VPN gateway (virtual private gateway), taken away in two phases: detached
    // per VPC, then per region waited for, stripped of its VPN connections and Direct Connect
    // virtual interfaces, and deleted. A gateway that one of its attachment records shows
    // attached (or attaching) to another VPC is not this VPC's: every lookup passes it over with
    // "  **Alert** <vgw> is attached to <other vpc>, left as it is".
    //
    // Detaches the gateway attached to the VPC, once per entry of cResources that reads "vgw"
    // in any case. Retried (kVpnRetry) while AWS answers InvalidParameterValue ("  **Retrying**
    // to detach the vgw in next 60 sec.."); another refusal is an error line. Neither dry run
    // nor report-only detaches.
    static void detachVpnGateway(cloud::aws::Client& ec2_client, const cloud::aws::resources::Vpc& vpc,
                                 const base::Dict& cResources);
    // Keyword "VGW" exactly. While the VPC's attachment record of its first gateway reads
    // "detaching", each try fails with "  <vgw> is still detaching" (no AWS error) and
    // kVpnRetryReported tries again; any other state, or dry run, returns.
    static void waitUntilVgwDetached(cloud::aws::Client& ec2_client, const cloud::aws::resources::Vpc& vpc,
                                     const base::Dict& cResources);
    // Keyword "VGW" exactly: the VPN connections of the VPC's available gateway, whatever their
    // state. No retry: the first failure reaches the caller. Neither dry run nor report-only
    // deletes; no resource-log line.
    static void deleteVpnConnection(cloud::aws::Client& ec2_client, const cloud::aws::resources::Vpc& vpc,
                                    const base::Dict& cResources);
    // Keyword "VGW" exactly: the virtual interfaces that end on the VPC's available gateway.
    // Each try that deletes, or finds some still "deleting", fails with "  Deleting ['<id>', ...]"
    // (no AWS error), so kVpnRetryReported waits and looks again; the try that finds them all
    // "deleted" completes. Only interfaces not yet "deleted" are asked for. The caller sets
    // DEL_VIF to NOT_YET before each call, so the header comes once per call, not per try.
    static void deleteVif(cloud::aws::Client& ec2_client, cloud::aws::Client& dc_client,
                          const cloud::aws::resources::Vpc& vpc, const base::Dict& cResources);
    // Keyword "VGW" exactly: deletes the last available gateway of the VPC, retried
    // (kVpnRetry) while AWS answers IncorrectState ("  **Retrying** to delete the vgw in next
    // 60 sec.."); another refusal is an error line and no resource-log line.
    static void deleteVpnGateway(cloud::aws::Client& ec2_client, const cloud::aws::resources::Vpc& vpc,
                                 const base::Dict& cResources);

    // --- The switch-traffic revert file of every account of account_info: locally
    // <terraform_output>/<account_id>/tmp/revert.json when it is a regular file, then
    // tmp/revert.json of the account in the backup bucket. The folder is always "tmp": this
    // does not follow terraform.tmp_folder_id. A local removal that fails is an error line and
    // the walk goes on; dry run and report-only remove nothing. An account id that is not one
    // plain folder name raises base::ValueError before its folder is touched. The clean-up
    // command removes each account's file in its own account walk and does not call this.
    static void deleteRevertFile(const base::Dict& accounts_data);

    // Tests only: back to the state at start-up.
    static void resetForTest();

private:
    // Fetched by name at each use, so a line goes where the logging table points now.
    static base::log::Logger& library();
    static base::log::Logger& resourceLog();

    // The common shape above for one resource: item line, then per the modes the deleting
    // call and the resource-log line "<record><id>". Errors of deleteCall propagate, with no
    // resource-log line written, but for the AWS error code goneCode (when given): the
    // resource is no longer there, deleted by an earlier run or by this call's first attempt
    // whose answer was lost, and counts as deleted ("  <id> is already deleted", no second
    // resource-log line).
    static void deleteOne(const std::string& itemLine, const std::string& record, const std::string& id,
                          const std::function<void()>& deleteCall, const std::string& goneCode = "");
    // The VPN gateways that have an attachment record for the VPC (one request), attached ones
    // alone when asked.
    static base::Dict describeVpnGateways(cloud::aws::Client& ec2, const std::string& vpcId,
                                          bool attachedOnly);
    // Those of the gateways that are the VPC's, in order; the others get their alert line.
    static std::vector<base::Dict> ownVpnGateways(const base::Dict& gateways, const std::string& vpcId);
    // The id of the last "available" gateway; empty: none.
    static std::string lastAvailable(const std::vector<base::Dict>& gateways);
    static std::string availableVpnGateway(cloud::aws::Client& ec2, const std::string& vpcId);
    // The discovery header while DEL_VIF is NOT_YET, which it then turns to DONE.
    static void logDiscoveryHeader(const std::string& what, const std::string& vgwId,
                                   const std::string& vpcId);
    // Whether the keyword is an element of cResources (null: no keyword at all).
    static bool hasKeyword(const base::Dict& cResources, const std::string& keyword);
};

}  // namespace kelvo
