// The proxy that makes moto free a deleted NAT gateway's Elastic IP, forget a deleted subnet's
// route-table associations and search transit-gateway routes by attachment.
#include "support/moto/aws_like_proxy.hpp"

#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include <pugixml.hpp>

#include "support/moto/holding_proxy.hpp"

namespace testsupport::moto {
namespace {

// Passes each request on to the target and, after a 200 answer, makes up for what moto leaves out
// of some EC2 operations. handle() reads the form, forwards the request and then chooses by
// operation: deletions lead to further calls to the target, while route searches get their answer
// rewritten. The rewriting uses attachments remembered from earlier route creations that passed
// through this proxy, shared between handler threads under mutex_. An absent form field reads as
// an empty string, which callers treat as not given.
std::string field(const httplib::Params& form, const std::string& name) {
    const auto found = form.find(name);
    return found == form.end() ? std::string() : found->second;
}

// The values of the query-protocol filter of that name (Filter.<n>.Name, Filter.<n>.Value.<m>);
// nullopt when the request has no such filter.
std::optional<std::set<std::string>> filterValues(const httplib::Params& form, const std::string& name) {
    static const std::regex filterName(R"(Filter\.(\d+)\.Name)");
    for (const auto& [key, value] : form) {
        std::smatch m;
        if (value != name || !std::regex_match(key, m, filterName)) continue;
        std::set<std::string> values;
        // The number ties values to their filter: if Filter.2.Name holds the wanted name, the
        // prefix is "Filter.2.Value." and the values of Filter.1 are left out.
        const std::string prefix = "Filter." + m[1].str() + ".Value.";
        for (const auto& [other, v] : form)
            if (other.starts_with(prefix)) values.insert(v);
        return values;
    }
    return std::nullopt;
}

}  // namespace

AwsLikeProxy::AwsLikeProxy(std::string target) : target_(std::move(target)) {
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    };
    server_.server().Get(".*", handler).Post(".*", handler).Put(".*", handler).Delete(".*", handler);
    server_.server().Options(".*", handler).Patch(".*", handler);
    // Started last, so that the routes are registered before the first request arrives.
    server_.start();
}

void AwsLikeProxy::handle(const httplib::Request& request, httplib::Response& response) {
    const std::string operation = ec2Operation(request);
    httplib::Params form;
    if (!operation.empty()) httplib::detail::parse_query_text(request.body, form);
    forwardRequest(target_, request, response);
    // A refused call ends here, so a failed deletion releases nothing and leaves the remembered
    // attachments as they are.
    if (response.status != 200) return;
    if (operation == "DeleteNatGateway" && !field(form, "NatGatewayId").empty())
        releaseAddressesOf(request, field(form, "NatGatewayId"));
    if (operation == "DeleteSubnet" && !field(form, "SubnetId").empty())
        dropAssociationsOf(request, field(form, "SubnetId"));
    keepRouteAttachment(operation, form);
    if (operation == "SearchTransitGatewayRoutes") withAttachments(form, response);
}

void AwsLikeProxy::keepRouteAttachment(const std::string& operation, const httplib::Params& form) {
    if (operation != "CreateTransitGatewayRoute" && operation != "DeleteTransitGatewayRoute") return;
    // The table is part of the key because several tables can hold the same CIDR block.
    // withAttachments() looks the route up by the exact text of both.
    const auto route = std::make_pair(field(form, "TransitGatewayRouteTableId"), field(form, "DestinationCidrBlock"));
    const std::string attachment = field(form, "TransitGatewayAttachmentId");
    std::lock_guard lock(mutex_);
    if (operation == "CreateTransitGatewayRoute" && !attachment.empty()) {
        attachments_[route] = attachment;
    } else {
        attachments_.erase(route);  // deleted, or a blackhole route in its place
    }
}

void AwsLikeProxy::withAttachments(const httplib::Params& form, httplib::Response& response) {
    pugi::xml_document answer;
    if (!answer.load_string(response.body.c_str(), pugi::parse_default | pugi::parse_declaration)) return;
    const std::string table = field(form, "TransitGatewayRouteTableId");
    const auto wanted = filterValues(form, "attachment.transit-gateway-attachment-id");
    pugi::xml_node routes = answer.document_element().child("routeSet");
    std::lock_guard lock(mutex_);
    for (pugi::xml_node route = routes.child("item"); route;) {
        // Taken before the route may be removed, since a removed node no longer leads to its
        // sibling.
        const pugi::xml_node next = route.next_sibling("item");
        const auto found = attachments_.find({table, route.child_value("destinationCidrBlock")});
        const std::string attachment = found == attachments_.end() ? "" : found->second;
        route.remove_child("transitGatewayAttachments");
        if (!attachment.empty())
            route.append_child("transitGatewayAttachments")
                .append_child("item")
                .append_child("transitGatewayAttachmentId")
                .text()
                .set(attachment.c_str());
        // Without the filter every route stays. With a filter for tgw-attach-1, a route remembered
        // with tgw-attach-2, or with no attachment, is removed.
        if (wanted && !wanted->count(attachment)) routes.remove_child(route);
        route = next;
    }
    std::ostringstream body;
    // A declaration parsed from the answer is written back as its own node; the flag only stops
    // pugixml from adding a default one.
    answer.save(body, "", pugi::format_raw | pugi::format_no_declaration);
    response.body = body.str();
}

// moto reads the account from the caller's credentials and checks no signature: a changing
// call's own headers carry the calls that make up for it.
std::string AwsLikeProxy::callLike(const httplib::Request& like, const std::string& body) const {
    // The copy goes straight to target_ and not through handle(), so a follow-up call sets off no
    // further ones.
    httplib::Request request = like;
    request.body = body;
    httplib::Response response;
    forwardRequest(target_, request, response);
    return response.body;
}

// Takes the association ids out of the description by pattern and sends one call for each match.
// As this runs after the deletion, it relies on moto still describing the deleted gateway with
// those ids.
void AwsLikeProxy::releaseAddressesOf(const httplib::Request& deletion, const std::string& natGatewayId) const {
    const std::string described = callLike(deletion, "Action=DescribeNatGateways&Version=2016-11-15&NatGatewayId.1=" +
                                                         httplib::detail::encode_query_param(natGatewayId));
    static const std::regex association("eipassoc-[0-9a-f]+");
    for (std::sregex_iterator it(described.begin(), described.end(), association), end; it != end; ++it)
        callLike(deletion, "Action=DisassociateAddress&Version=2016-11-15&AssociationId=" + it->str());
}

void AwsLikeProxy::dropAssociationsOf(const httplib::Request& deletion, const std::string& subnetId) const {
    const std::string subnet = httplib::detail::encode_query_param(subnetId);
    pugi::xml_document tables;
    if (!tables.load_string(callLike(deletion, "Action=DescribeRouteTables&Version=2016-11-15"
                                               "&Filter.1.Name=association.subnet-id&Filter.1.Value.1=" +
                                                   subnet)
                                .c_str()))
        return;
    // A table the filter matches can also be associated with other subnets, so each association's
    // subnet is compared before it is dropped.
    for (pugi::xml_node table : tables.document_element().child("routeTableSet").children("item"))
        for (pugi::xml_node association : table.child("associationSet").children("item"))
            if (subnetId == association.child_value("subnetId"))
                callLike(deletion, std::string("Action=DisassociateRouteTable&Version=2016-11-15&AssociationId=") +
                                       association.child_value("routeTableAssociationId"));
}

}  // namespace testsupport::moto
