// Clean-up of a VPC's internal load balancers with their listeners and target groups.
#include "kelvo/cleanupkit.hpp"

#include <algorithm>

#include "kelvo/aws.hpp"

namespace kelvo {

using base::Dict;

namespace {

std::string text(const Dict& d, std::string_view key) { return base::textForm(base::at(d, key)); }

// The answer with the recorded groups it does not name added after its own.
Dict withRecorded(Dict groups, const Dict& recorded) {
    // The reference points into the local groups value, so filling it here fills what is returned.
    Dict& listed = groups["TargetGroups"];
    // An answer with no list of its own gets an empty one, so the recorded groups can still be
    // appended and then deleted.
    if (!listed.is_array()) listed = Dict::array();
    for (const Dict& group : base::get(recorded, "TargetGroups", Dict::array())) {
        // Groups are matched by ARN against the growing list: if the answer names A and the record
        // holds A, B and B again, the result is A, B and B is deleted once.
        const bool named = std::any_of(listed.begin(), listed.end(), [&](const Dict& g) {
            return base::get(g, "TargetGroupArn") == base::get(group, "TargetGroupArn");
        });
        if (!named) listed.push_back(group);
    }
    return groups;
}

}  // namespace

void CleanUp::deleteInternalLb(cloud::aws::Client& elbv2_client, const cloud::aws::resources::Vpc& vpc,
                               const Dict& recorded, const GroupsNote& noteGroups) {
    library().info("- Delete internal LB");
    // The listing is not limited to the VPC, so the walk below picks out its load balancers by
    // VpcId.
    const Dict balancers = base::get(Aws::callOnce(elbv2_client, "DescribeLoadBalancers"), "LoadBalancers", Dict::array());
    if (balancers.empty()) {
        library().info("  no ALB found");
        return;
    }
    for (const Dict& lb : balancers) {
        const std::string vpcId = text(lb, "VpcId");
        if (vpcId != vpc.id()) continue;
        const std::string scheme = text(lb, "Scheme");
        const std::string type = text(lb, "Type");
        const std::string name = text(lb, "LoadBalancerName");
        // An internet-facing load balancer of the same VPC is logged and kept, along with its
        // listeners and target groups.
        if (scheme != "internal") {
            library().info("  Skipped " + scheme + " " + type + " LB " + name + " in " + vpcId);
            continue;
        }
        const std::string arn = text(lb, "LoadBalancerArn");
        // Looked up before the listeners go: a group is found through the listeners using it.
        const Dict targetGroups = withRecorded(elbv2_client.call("DescribeTargetGroups", {{"LoadBalancerArn", arn}}),
                                               base::get(recorded, arn));
        // Written down while AWS can still name the groups: if the run stops after the listeners
        // are gone, the next one gets them back through recorded. The merged list is passed, so
        // groups from an earlier record are not lost when the caller overwrites it. In either mode
        // no listener is removed, so there is nothing to remember.
        if (noteGroups && !DryRun && !ReportOnly && !targetGroups["TargetGroups"].empty())
            noteGroups(arn, targetGroups);
        // AWS refuses to delete a target group that a listener still forwards to, so the listeners
        // go first. The load balancer goes last because a rerun reaches leftover groups by walking
        // the load balancers that still exist.
        deleteElbListeners(elbv2_client, name, arn);
        deleteTargetGroup(elbv2_client, name, targetGroups);
        // The log lines carry the name, while the call needs the ARN.
        deleteOne("  Delete " + type + " LB " + name + " in " + vpcId, "  deleted LB: ", name,
                  [&] { elbv2_client.call("DeleteLoadBalancer", {{"LoadBalancerArn", arn}}); },
                  "LoadBalancerNotFound");
    }
}

void CleanUp::deleteElbListeners(cloud::aws::Client& elbv2_client, const std::string& elbName,
                                 const std::string& elbArn) {
    const Dict listeners =
        base::get(elbv2_client.call("DescribeListeners", {{"LoadBalancerArn", elbArn}}), "Listeners", Dict::array());
    if (listeners.empty()) {
        library().info("  no Listeners found for LB " + elbName);
        return;
    }
    // A refusal other than ListenerNotFound leaves this loop and also skips the target groups and
    // the load balancer, which stay for a later run.
    for (const Dict& listener : listeners) {
        const std::string arn = text(listener, "ListenerArn");
        deleteOne("  Delete listener " + arn + " for LB " + elbName, "  deleted listener: ", arn,
                  [&] { elbv2_client.call("DeleteListener", {{"ListenerArn", arn}}); }, "ListenerNotFound");
    }
}

void CleanUp::deleteTargetGroup(cloud::aws::Client& elbv2_client, const std::string& elbName,
                                const Dict& tgResponse) {
    // Works from the list taken before the listeners went, because asking AWS again by load
    // balancer at this point would find none of them.
    const Dict groups = base::get(tgResponse, "TargetGroups", Dict::array());
    if (groups.empty()) {
        library().info("  no Target Group found for LB " + elbName);
        return;
    }
    for (const Dict& group : groups) {
        const std::string arn = text(group, "TargetGroupArn");
        deleteOne("  Delete target group " + text(group, "TargetGroupName") + " for LB " + elbName,
                  "  deleted target group: ", arn,
                  [&] { elbv2_client.call("DeleteTargetGroup", {{"TargetGroupArn", arn}}); },
                  "TargetGroupNotFound");
    }
}

}  // namespace kelvo
