// The moto pass-through: EC2's route attachments and attachment propagations, and failures on
// request.
#include "support/moto/moto_pass_through.hpp"

#include "cloud/aws/client.hpp"
#include "cloud/http/http.hpp"

namespace testsupport::moto {

using base::Dict;

// Matches by prefix alone, so an operation with another beginning counts as a change, both here
// and in HoldingProxy::holds().
bool isRead(const std::string& operation) {
    return operation.starts_with("Describe") || operation.starts_with("Get") || operation.starts_with("Search") ||
           operation.starts_with("List");
}

void throwLostAnswer(const std::string& operation) {
    throw cloud::http::ConnectionError(operation + ": the answer was lost (test)",
                                       cloud::http::ConnectionError::Kind::Timeout, true);
}

// Records the call before a fault can strike, so a refused call is recorded too. With
// failChangingCall(2, Fault::AnswerLate), the first change runs once, the second runs twice and
// returns the second reply, and the third runs once again. The repeat goes through carriedOut(),
// so it adds nothing to the count.
Dict MotoPassThrough::invoke(const cloud::aws::CallContext& ctx, const Dict& params) {
    record(ctx.operation);
    if (!countChange(ctx.operation)) return carriedOut(ctx, params);
    if (fault_ == Fault::Refused)
        throw cloud::aws::ClientError("InjectedFault", "refused by the test", ctx.operation, 400);
    carriedOut(ctx, params);
    if (fault_ == Fault::AnswerDropped) throwLostAnswer(ctx.operation);
    return carriedOut(ctx, params);
}

Dict MotoPassThrough::carriedOut(const cloud::aws::CallContext& ctx, const Dict& params) {
    if (ctx.operation == "GetTransitGatewayAttachmentPropagations" && !scripted(ctx))
        return attachmentPropagations(ctx, params);
    // Asks moto for the present state before forwarding, since afterwards the propagation would be
    // enabled in either case.
    if (ctx.operation == "EnableTransitGatewayRouteTablePropagation" && propagationEnabled(ctx, params))
        throw cloud::aws::ClientError("TransitGatewayRouteTablePropagation.Duplicate",
                                      "the propagation is enabled already", ctx.operation, 400);
    // An exception from here leaves targets_ as it was, so a create or delete that failed does not
    // alter the remembered routes.
    Dict reply = forward(ctx, params);
    const auto route = std::make_pair(base::get(params, "TransitGatewayRouteTableId", "").get<std::string>(),
                                      base::get(params, "DestinationCidrBlock", "").get<std::string>());
    if (ctx.operation == "CreateTransitGatewayRoute") {
        // A route created without an attachment is stored with an empty string, which also
        // replaces what an earlier route with the same key left behind.
        targets_[route] = base::get(params, "TransitGatewayAttachmentId", "").get<std::string>();
    } else if (ctx.operation == "DeleteTransitGatewayRoute") {
        targets_.erase(route);
    } else if (ctx.operation == "SearchTransitGatewayRoutes") {
        // The attachments must be put back first, because the filter compares against them and
        // would otherwise drop the routes that lack one.
        withTargets(route.first, reply);
        keepRoutesOfFilteredAttachment(params, reply);
    }
    return reply;
}

// Restarting the count makes nth relative to this call: after five changes, an nth of 1 still
// means the next one. The count is raised before it is compared, so 0 never matches.
void MotoPassThrough::failChangingCall(int nth, Fault fault) {
    failAt_ = nth;
    fault_ = fault;
    changes_ = 0;
}

int MotoPassThrough::changingCalls() const { return changes_; }

bool MotoPassThrough::countChange(const std::string& operation) {
    // A read stops at the first operand and leaves changes_ alone. Equality, not "at least", lets
    // later changes through after the chosen one.
    return !isRead(operation) && ++changes_ == failAt_;
}

// Goes to forward() rather than invoke(), so a lookup made on the test's behalf neither reaches
// record() there nor uses up the nth change. The copied context differs only in its operation.
Dict MotoPassThrough::call(const cloud::aws::CallContext& ctx, const std::string& operation, const Dict& params) {
    cloud::aws::CallContext other = ctx;
    other.operation = operation;
    return forward(other, params);
}

void MotoPassThrough::withTargets(const std::string& table, Dict& reply) {
    for (Dict& route : reply["Routes"]) {
        // The key is compared as text, so the CIDR must come back spelled as it was at creation. A
        // route not found keeps moto's answer.
        const auto found = targets_.find({table, route["DestinationCidrBlock"]});
        if (found != targets_.end() && !found->second.empty())
            route["TransitGatewayAttachments"] = {{{"TransitGatewayAttachmentId", found->second}}};
    }
}

void MotoPassThrough::keepRoutesOfFilteredAttachment(const Dict& params, Dict& reply) {
    for (const Dict& filter : base::get(params, "Filters", Dict::array())) {
        // Filters of other names are not applied here.
        if (filter["Name"] != "attachment.transit-gateway-attachment-id") continue;
        Dict kept = Dict::array();
        for (const Dict& route : base::get(reply, "Routes", Dict::array()))
            for (const Dict& target : base::get(route, "TransitGatewayAttachments", Dict::array()))
                if (target["TransitGatewayAttachmentId"] == filter["Values"][0]) kept.push_back(route);
        // Replaced within the loop, so a second attachment filter narrows what the first one left.
        // With routes to A, to B and to no attachment, a filter for A keeps just the first.
        reply["Routes"] = kept;
    }
}

bool MotoPassThrough::propagationEnabled(const cloud::aws::CallContext& ctx, const Dict& params) {
    const Dict found = call(ctx, "GetTransitGatewayRouteTablePropagations",
                            {{"TransitGatewayRouteTableId", params["TransitGatewayRouteTableId"]}});
    for (const Dict& p : base::get(found, "TransitGatewayRouteTablePropagations", Dict::array()))
        if (p["TransitGatewayAttachmentId"] == params["TransitGatewayAttachmentId"] && p["State"] == "enabled")
            return true;
    return false;
}

// Turns the per-table lists round: one call for the tables, then one for each, so three tables
// cost four calls. An attachment that no table names gets an empty list.
Dict MotoPassThrough::attachmentPropagations(const cloud::aws::CallContext& ctx, const Dict& params) {
    Dict out = Dict::array();
    const Dict tables = call(ctx, "DescribeTransitGatewayRouteTables", Dict::object());
    for (const Dict& table : base::get(tables, "TransitGatewayRouteTables", Dict::array())) {
        const Dict found = call(ctx, "GetTransitGatewayRouteTablePropagations",
                                {{"TransitGatewayRouteTableId", table["TransitGatewayRouteTableId"]}});
        for (const Dict& p : base::get(found, "TransitGatewayRouteTablePropagations", Dict::array()))
            if (p["TransitGatewayAttachmentId"] == params["TransitGatewayAttachmentId"])
                out.push_back(
                    {{"TransitGatewayRouteTableId", table["TransitGatewayRouteTableId"]}, {"State", p["State"]}});
    }
    return {{"TransitGatewayAttachmentPropagations", out}};
}

}  // namespace testsupport::moto
