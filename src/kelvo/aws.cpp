// AWS network operations of the migration (transit gateways for now).
#include "kelvo/aws.hpp"

#include "base/value.hpp"

namespace kelvo {

std::optional<std::string> Aws::getTgwId(cloud::aws::Client& ec2_client) {
    const base::Dict reply = ec2_client.call("DescribeTransitGateways");
    const base::Dict gateways = base::get(reply, "TransitGateways", base::Dict::array());
    if (gateways.empty()) return std::nullopt;
    return base::at(gateways.front(), "TransitGatewayId").get<std::string>();
}

}  // namespace kelvo
