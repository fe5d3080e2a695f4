// The proxy that makes moto free a deleted NAT gateway's Elastic IP.
#include "support/moto/aws_like_proxy.hpp"

#include <regex>
#include <utility>

#include "support/moto/holding_proxy.hpp"

namespace testsupport::moto {

AwsLikeProxy::AwsLikeProxy(std::string target) : target_(std::move(target)) {
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    };
    server_.server().Get(".*", handler).Post(".*", handler).Put(".*", handler).Delete(".*", handler);
    server_.server().Options(".*", handler).Patch(".*", handler);
    server_.start();
}

void AwsLikeProxy::handle(const httplib::Request& request, httplib::Response& response) const {
    const std::string operation = ec2Operation(request);
    httplib::Params form;
    if (!operation.empty()) httplib::detail::parse_query_text(request.body, form);
    const auto field = [&](const char* name) {
        const auto found = form.find(name);
        return found == form.end() ? std::string() : found->second;
    };
    forwardRequest(target_, request, response);
    if (response.status == 200 && operation == "DeleteNatGateway" && !field("NatGatewayId").empty())
        releaseAddressesOf(request, field("NatGatewayId"));
}

// moto reads the account from the caller's credentials and checks no signature: the deletion's
// own headers carry the two calls that free the addresses.
void AwsLikeProxy::releaseAddressesOf(const httplib::Request& deletion, const std::string& natGatewayId) const {
    const auto call = [&](const std::string& body) {
        httplib::Request request = deletion;
        request.body = body;
        httplib::Response response;
        forwardRequest(target_, request, response);
        return response.body;
    };
    const std::string described = call("Action=DescribeNatGateways&Version=2016-11-15&NatGatewayId.1=" +
                                       httplib::detail::encode_query_param(natGatewayId));
    static const std::regex association("eipassoc-[0-9a-f]+");
    for (std::sregex_iterator it(described.begin(), described.end(), association), end; it != end; ++it)
        call("Action=DisassociateAddress&Version=2016-11-15&AssociationId=" + it->str());
}

}  // namespace testsupport::moto
