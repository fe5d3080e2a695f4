// Clean-up of a VPC's VPN gateway: its detachment, the wait for it, its VPN connections and
// Direct Connect virtual interfaces, and the gateway itself.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"
#include "cloud/aws/client.hpp"
#include "kelvo/cleanupkit.hpp"

namespace kelvo {

using base::Dict;
using cloud::aws::ClientError;

namespace {

std::string text(const Dict& d, std::string_view key) { return base::textForm(base::at(d, key)); }

// An attachment record that holds the gateway to a VPC, or is about to.
bool holds(const Dict& record) {
    // A record without a state reads as an empty text and holds nothing; "detaching" and
    // "detached" do not count either.
    const Dict state = base::get(record, "State", "");
    return state == "attached" || state == "attaching";
}

// The VPC other than vpcId that the gateway is attached (or attaching) to; empty: none.
std::string otherVpcOf(const Dict& gateway, const std::string& vpcId) {
    // With the records vpc-a detached and vpc-b attached, asking for vpc-a returns vpc-b, so the
    // gateway is left alone; asking for vpc-b returns empty, so it is that VPC's own.
    for (const Dict& record : base::get(gateway, "VpcAttachments", Dict::array())) {
        const std::string vpc = base::textForm(base::get(record, "VpcId", ""));
        if (holds(record) && vpc != vpcId) return vpc;
    }
    return {};
}

}  // namespace

// One request, no paging: the gateways with an attachment record for the VPC, attached ones
// alone when asked.
Dict CleanUp::describeVpnGateways(cloud::aws::Client& ec2, const std::string& vpcId, bool attachedOnly) {
    // This filter does not look at the attachment's state, so a gateway that once belonged to the
    // VPC and now serves another can be in the answer. Callers therefore pass the result through
    // ownVpnGateways before acting on it.
    Dict filters = Dict::array({{{"Name", "attachment.vpc-id"}, {"Values", Dict::array({vpcId})}}});
    if (attachedOnly)
        filters.push_back({{"Name", "attachment.state"}, {"Values", Dict::array({"attached"})}});
    return base::get(ec2.call("DescribeVpnGateways", {{"Filters", filters}}), "VpnGateways", Dict::array());
}

// The order of the answer is kept, and callers depend on it: the wait takes the first gateway, the
// detachment the last, and lastAvailable the last one in state "available".
std::vector<Dict> CleanUp::ownVpnGateways(const Dict& gateways, const std::string& vpcId) {
    std::vector<Dict> own;
    for (const Dict& gateway : gateways) {
        const std::string other = otherVpcOf(gateway, vpcId);
        if (other.empty()) {
            own.push_back(gateway);
            continue;
        }
        // Logged at each lookup, so a retried operation repeats the alert on every try.
        library().warning("  **Alert** " + text(gateway, "VpnGatewayId") + " is attached to " + other +
                          ", left as it is");
    }
    return own;
}

std::string CleanUp::lastAvailable(const std::vector<Dict>& gateways) {
    // Each match overwrites the one before: vgw-1 available, vgw-2 deleted, vgw-3 available gives
    // vgw-3. The state test matters because AWS can still list a gateway it has deleted.
    std::string id;
    for (const Dict& gateway : gateways)
        if (base::get(gateway, "State", "") == "available") id = text(gateway, "VpnGatewayId");
    return id;
}

std::string CleanUp::availableVpnGateway(cloud::aws::Client& ec2, const std::string& vpcId) {
    return lastAvailable(ownVpnGateways(describeVpnGateways(ec2, vpcId, false), vpcId));
}

void CleanUp::logDiscoveryHeader(const std::string& what, const std::string& vgwId,
                                 const std::string& vpcId) {
    // The flag is shared, so a header logged for the VPN connections also silences the one for the
    // virtual interfaces unless the caller resets it in between.
    if (DEL_VIF != NOT_YET) return;
    library().info(what + vgwId + " in " + vpcId);
    DEL_VIF = DONE;
}

void CleanUp::detachVpnGateway(cloud::aws::Client& ec2_client, const cloud::aws::resources::Vpc& vpc,
                               const Dict& cResources) {
    // Null and other non-list values mean no keywords. hasKeyword is not used here because this
    // operation accepts the keyword in any case.
    if (!cResources.is_array()) return;
    // AWS error answers alone are retried. Fifteen calls leave at most fourteen waits of 60
    // seconds, so this can hold the caller for about 14 minutes.
    base::retry::run<ClientError>(kVpnRetry, [&] {
        for (const Dict& entry : cResources) {
            if (base::text::lower(base::textForm(entry)) != "vgw") continue;
            // Asks again for each matching entry and on each try, for attached gateways alone: one
            // whose detachment was accepted drops out as its state changes, and a repeat then
            // finds nothing to do.
            const auto own = ownVpnGateways(describeVpnGateways(ec2_client, vpc.id(), true), vpc.id());
            // Leaves the whole try, not just this entry, since a further "vgw" entry would look up
            // the same VPC.
            if (own.empty()) return;
            const std::string id = text(own.back(), "VpnGatewayId");
            library().info("- Detach Virtual Private Gateway " + id);
            // Report-only changes nothing in AWS, the detachment included.
            if (DryRun || ReportOnly) continue;
            try {
                ec2_client.call("DetachVpnGateway", {{"VpcId", vpc.id()}, {"VpnGatewayId", id}});
            } catch (const ClientError& e) {
                // Treated as a passing state, so it goes to the retry policy. Other refusals end
                // here with their error line, and the caller is not told.
                if (e.code() == "InvalidParameterValue") {
                    library().info("  **Retrying** to detach the vgw in next 60 sec..");
                    throw;
                }
                // An answer without an error code names nothing to report.
                if (!e.code().empty()) library().error(std::string("  **Error** ") + e.what());
            }
        }
    });
}

void CleanUp::waitUntilVgwDetached(cloud::aws::Client& ec2_client, const cloud::aws::resources::Vpc& vpc,
                                   const Dict& cResources) {
    // Retries on std::exception because the "still detaching" signal below is a plain
    // runtime_error; a failed describe call is retried the same way.
    base::retry::run<std::exception>(kVpnRetryReported, [&] {
        if (!hasKeyword(cResources, "VGW")) return;
        // Not limited to attached gateways, as the one being waited for reads "detaching" and
        // would be filtered out.
        const auto own = ownVpnGateways(describeVpnGateways(ec2_client, vpc.id(), false), vpc.id());
        if (own.empty()) return;
        const Dict& gateway = own.front();
        // The record of this VPC: an earlier one may be an old attachment elsewhere.
        const Dict records = base::at(gateway, "VpcAttachments");
        const auto mine = std::find_if(records.begin(), records.end(), [&](const Dict& record) {
            return base::get(record, "VpcId", "") == vpc.id();
        });
        // Without a record for this VPC the state is unknown, so it raises instead of passing for
        // detached.
        if (mine == records.end()) throw base::KeyError("VpcAttachments of " + vpc.id());
        // Dry run still makes the lookup but does not wait. Report-only does wait if a detachment
        // is under way.
        if (base::get(*mine, "State", "") != "detaching" || DryRun) return;
        // Thrown to make the policy wait and look again; the text becomes its warning line.
        throw std::runtime_error("  " + text(gateway, "VpnGatewayId") + " is still detaching");
    });
}

void CleanUp::deleteVpnConnection(cloud::aws::Client& ec2_client, const cloud::aws::resources::Vpc& vpc,
                                  const Dict& cResources) {
    if (!hasKeyword(cResources, "VGW")) return;
    // A detached gateway still reads "available" until it is deleted, so this finds it after the
    // wait has ended.
    const std::string vgw = availableVpnGateway(ec2_client, vpc.id());
    if (vgw.empty()) return;
    logDiscoveryHeader("- Discover VPN connections for ", vgw, vpc.id());
    const Dict reply = ec2_client.call(
        "DescribeVpnConnections",
        {{"Filters", Dict::array({{{"Name", "vpn-gateway-id"}, {"Values", Dict::array({vgw})}}})}});
    const Dict connections = base::get(reply, "VpnConnections", Dict::array());
    if (connections.empty()) {
        library().info("  No VPN connections found for " + vgw);
        return;
    }
    std::vector<std::string> ids;
    for (const Dict& connection : connections) ids.push_back(text(connection, "VpnConnectionId"));
    for (const auto& id : ids) {
        // The item line comes before the mode test, so both modes still show which connections
        // would go.
        library().info("  Delete " + id);
        // Report-only deletes nothing, the VPN connections included.
        if (DryRun || ReportOnly) continue;
        // A refusal ends the walk with the later connections untouched. A rerun lists the
        // connections again and asks for each one listed, whatever its state.
        ec2_client.call("DeleteVpnConnection", {{"VpnConnectionId", id}});
    }
}

void CleanUp::deleteVif(cloud::aws::Client& ec2_client, cloud::aws::Client& dc_client,
                        const cloud::aws::resources::Vpc& vpc, const Dict& cResources) {
    // Each try reads the current states and takes one step: finish, wait, or send the deletions
    // and then wait. Nothing is carried over between tries, so a failure midway is picked up from
    // what AWS reports next.
    base::retry::run<std::exception>(kVpnRetryReported, [&] {
        if (!hasKeyword(cResources, "VGW")) return;
        const std::string vgw = availableVpnGateway(ec2_client, vpc.id());
        if (vgw.empty()) return;
        logDiscoveryHeader("- Discover VIF for ", vgw, vpc.id());
        // With A deleted, B deleting and C available, ids holds A, B, C, deleting holds B, and
        // live holds B, C.
        std::vector<std::string> ids, deleting, live;
        const Dict reply = dc_client.call("DescribeVirtualInterfaces");
        for (const Dict& vif : base::get(reply, "virtualInterfaces", Dict::array())) {
            // Interfaces on a Direct Connect gateway name no virtual gateway.
            if (base::get(vif, "virtualGatewayId", "") != vgw) continue;
            const std::string id = text(vif, "virtualInterfaceId");
            const std::string state = text(vif, "virtualInterfaceState");
            ids.push_back(id);
            if (state == "deleting") deleting.push_back(id);
            // Asking again for one already deleted would be refused on every try.
            if (state != "deleted") live.push_back(id);
        }
        if (ids.empty()) {
            library().info("  No VIF found for " + vgw);
            return;
        }
        // The normal end of a real run: interfaces were found and all of them read "deleted".
        if (live.empty()) {
            for (const auto& id : ids) library().info("  " + id + " is deleted");
            return;
        }
        // Waiting comes before deleting: while B is "deleting", C is not asked for, and it gets
        // its turn on a later try once B is gone. This also keeps B from being asked for twice.
        if (!deleting.empty()) {
            const std::string waiting = "  Deleting " + base::textForm(Dict(deleting));
            // Dry run logs the same text instead of throwing, as a throw would make it sit through
            // the retries.
            if (!DryRun) throw std::runtime_error(waiting);
            library().info(waiting);
            return;
        }
        // Tested before report-only, so that with both modes set no resource-log line is written.
        if (DryRun) {
            library().info("  Delete " + base::textForm(Dict(live)));
            return;
        }
        // Returns without throwing, since no deletion was sent and waiting for "deleted" could not
        // succeed.
        if (ReportOnly) {
            for (const auto& id : live) resourceLog().info("  deleted VIF: " + id);
            return;
        }
        for (const auto& id : live) {
            library().info("  Delete " + id);
            // If this call fails, the resource-log line below is skipped and the policy starts a
            // new try, which sees the interfaces already accepted as "deleting" and waits for
            // those first.
            dc_client.call("DeleteVirtualInterface", {{"virtualInterfaceId", id}});
            resourceLog().info("  deleted VIF: " + id);
        }
        // Thrown although every call was accepted, because acceptance is not completion. The next
        // try checks the states, and the operation returns normally once they read "deleted".
        throw std::runtime_error("  Deleting " + base::textForm(Dict(live)));
    });
}

void CleanUp::deleteVpnGateway(cloud::aws::Client& ec2_client, const cloud::aws::resources::Vpc& vpc,
                               const Dict& cResources) {
    base::retry::run<ClientError>(kVpnRetry, [&] {
        if (!hasKeyword(cResources, "VGW")) return;
        const Dict gateways = describeVpnGateways(ec2_client, vpc.id(), false);
        // No gateway with a record for the VPC ends silently; one that exists but is not
        // available, or belongs to another VPC, leads to the "not found" line below.
        if (gateways.empty()) return;
        const std::string id = lastAvailable(ownVpnGateways(gateways, vpc.id()));
        if (id.empty()) {
            library().info("- VGW not found in " + vpc.id());
            return;
        }
        try {
            // No gone code is given, so an answer that the gateway no longer exists is handled by
            // the catch below like other refusals.
            deleteOne("- Delete " + id + " in " + vpc.id(), "  deleted VGW: ", id, [&] {
                ec2_client.call("DeleteVpnGateway", {{"VpnGatewayId", id}});
            });
        } catch (const ClientError& e) {
            // AWS answers this while something still holds the gateway, such as an attachment or a
            // VPN connection not yet fully gone, so it is left to the policy: up to fifteen calls,
            // 60 seconds apart.
            if (e.code() == "IncorrectState") {
                library().info("  **Retrying** to delete the vgw in next 60 sec..");
                throw;
            }
            // Logged and swallowed, so the caller sees a normal return even though the gateway
            // remains. An answer without an error code leaves no line at all.
            if (!e.code().empty()) library().error(std::string("  **Error** ") + e.what());
        }
    });
}

}  // namespace kelvo
