// Clean-up of a VPC's way out: its transit-gateway attachments, their subnets and its NAT
// gateways.
#include "cloud/aws/client.hpp"
#include "kelvo/aws.hpp"
#include "kelvo/cleanupkit.hpp"

namespace kelvo {

using base::Dict;
using cloud::aws::ClientError;

namespace {

std::string text(const Dict& d, std::string_view key) { return base::textForm(base::at(d, key)); }

// Whether AWS holds the attachment as on its way out or gone: a refused deletion of it (the
// repeat of one whose answer came late, say) then has nothing left to do.
bool leavingOrGone(cloud::aws::Client& ec2_client, const std::string& id) {
    // Asked after a refused deletion. A state of "deleting" gives true, "available" gives false
    // and lets the refusal be reported; an empty list runs no loop and counts as gone.
    try {
        const Dict reply = ec2_client.call("DescribeTransitGatewayVpcAttachments",
                                           {{"TransitGatewayAttachmentIds", Dict::array({id})}});
        for (const Dict& attachment : base::get(reply, "TransitGatewayVpcAttachments", Dict::array())) {
            const std::string state = text(attachment, "State");
            if (state != "deleting" && state != "deleted") return false;
        }
        return true;
    } catch (const ClientError& e) {
        return e.code() == "InvalidTransitGatewayAttachmentID.NotFound";
    } catch (const std::exception&) {
        return false;  // not known: the refusal stands
    }
}

}  // namespace

bool CleanUp::deleteVpcAttachement(cloud::aws::Client& ec2_client, const cloud::aws::resources::Vpc& vpc,
                                   const std::optional<std::string>& tgwId, const Dict& cResources) {
    // True means that no deletion was refused, so a missing keyword and an empty listing both
    // return it.
    if (!hasKeyword(cResources, "TGW_ATTACHMENT")) return true;
    library().info("- Delete TGW attachment");
    const Dict attachments = Aws::getAvailableTgwAttachments(ec2_client, vpc.id(), tgwId);
    if (attachments.empty()) {
        library().info("  No TGW Attachment found");
        return true;
    }
    bool allGone = true;
    for (const Dict& attachment : attachments) {
        const std::string id = text(attachment, "TransitGatewayAttachmentId");
        // Without a gateway of the region no attachment is known to be the migration's.
        if (!tgwId || text(attachment, "TransitGatewayId") != *tgwId) continue;
        try {
            // No gone code is given, so a not-found answer also lands in the catch below, where
            // leavingOrGone settles it together with the "deleting" case.
            deleteOne("  Delete Transit Gateway Attachment " + id, "  deleted TGW attachment: ", id, [&] {
                ec2_client.call("DeleteTransitGatewayVpcAttachment", {{"TransitGatewayAttachmentId", id}});
            });
        } catch (const std::exception& e) {
            // For example, a deletion that reached AWS but whose answer was lost fails here, yet
            // the attachment now reads "deleting": it is logged as deleted, and the result stays
            // true.
            if (leavingOrGone(ec2_client, id)) {
                library().info("  " + id + " is already deleted");
                continue;
            }
            library().error(std::string("  **Error** ") + e.what());
            // Remembered instead of raised, so the remaining attachments are still tried and the
            // caller learns of the refusal from the return value.
            allGone = false;
        }
    }
    return allGone;
}

void CleanUp::deleteSubnet(cloud::aws::Client& ec2_client, const std::vector<std::string>& subnetIds) {
    // Restarting from the first subnet is harmless. With A, B, C and B refused for a dependency, A
    // is gone and C untried; the next try finds A already deleted and goes on to B. Ten calls
    // leave at most nine waits of 30 seconds, about four and a half minutes.
    base::retry::run<ClientError>(kSubnetRetry, [&] {
        if (subnetIds.empty()) return;
        library().info("- Delete subnets associated with TGW");
        for (const auto& id : subnetIds) {
            try {
                deleteOne("  Delete subnet " + id, "  deleted subnet: ", id,
                          [&] { ec2_client.call("DeleteSubnet", {{"SubnetId", id}}); }, "InvalidSubnetID.NotFound");
            } catch (const ClientError& e) {
                // Something still lives in the subnet, typically a network interface of the
                // attachment whose deletion has not finished. That clears with time, so this
                // refusal is worth waiting for, unlike the others.
                if (e.code() == "DependencyViolation") {
                    library().info("  **Retrying** in next 30 sec..");
                    // Rethrowing is what makes the policy try again; a refusal swallowed here
                    // would end the run as if complete.
                    throw;
                }
                // An answer without an error code names nothing to report.
                if (!e.code().empty()) library().error(std::string("  **Error** ") + e.what());
            }
        }
    });
}

void CleanUp::deleteNatGw(cloud::aws::Client& ec2_client, const cloud::aws::resources::Vpc& vpc,
                          const Dict& cResources) {
    if (!hasKeyword(cResources, "NAT")) return;
    library().info("- Delete NAT gateway");
    const Dict reply = Aws::callOnce(
        ec2_client, "DescribeNatGateways", {{"Filters", Dict::array({{{"Name", "vpc-id"}, {"Values", Dict::array({vpc.id()})}}})}});
    const Dict gateways = base::get(reply, "NatGateways", Dict::array());
    if (gateways.empty()) {
        library().info("  no NAT Gateway found");
        return;
    }
    for (const Dict& gateway : gateways) {
        const std::string id = text(gateway, "NatGatewayId");
        const std::string where = text(gateway, "VpcId") + "/" + text(gateway, "SubnetId");
        const std::string state = text(gateway, "State");
        // AWS goes on listing a NAT gateway for a while after its deletion, so a rerun meets those
        // of the earlier run here and leaves them alone.
        if (state == "deleting" || state == "deleted") {
            library().info("  Found " + id + " " + state + " in " + where);
            continue;
        }
        // The states left over, such as "pending", "available" and "failed", are all asked for
        // deletion. The call returns while the gateway is still "deleting", so the resource-log
        // line records an accepted request.
        deleteOne("  Delete " + id + " in " + where, "  deleted NAT: ", id,
                  [&] { ec2_client.call("DeleteNatGateway", {{"NatGatewayId", id}}); });
    }
}

}  // namespace kelvo
