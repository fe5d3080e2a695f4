// The endpoint-route command kelvo.add_vpce_route: adds one route table to one VPC endpoint, in
// a region reached through a role given by its ARN. A refused change asks the operator to add
// the entry by hand.
#include "kelvo/_vpce_route_add.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "cloud/aws/client.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/core/AppExitCode.hpp"
#include "kelvo/logsetup.hpp"

namespace kelvo::_vpce_route_add {

base::cmdline::Parser makeParser() {
    base::cmdline::Parser parser("kelvo.add_vpce_route", "Get VPC info from account(s)");
    parser.addPositional("region", "region");
    parser.addPositional("role_arn", "role_arn");
    parser.addPositional("vpceId", "vpc_endpoint_id");
    parser.addPositional("routingTableId", "route_table_id");
    return parser;
}

int main(const std::vector<std::string>& argv) {
    base::log::applyConfig(logsetup::logging_config());
    base::log::Logger& logger = base::log::getLogger("kelvo");
    const base::Dict args = makeParser().parse({argv.begin() + (argv.empty() ? 0 : 1), argv.end()});
    const auto arg = [&](const char* dest) { return args[dest].get<std::string>(); };

    const base::Dict creds = Common::get_temp_creds_for_account(arg("role_arn"));
    auto ec2 = Common::get_ec2_resource_handler(arg("region"), creds);
    try {
        ec2.client().call("ModifyVpcEndpoint", {{"VpcEndpointId", arg("vpceId")},
                                                {"AddRouteTableIds", base::Dict::array({arg("routingTableId")})}});
        logger.info(fmt::format("- Added {} to {}", arg("vpceId"), arg("routingTableId")));
    } catch (const cloud::aws::ClientError& e) {
        logger.error(fmt::format("ClientError: {}", e.what()));
        logger.error(fmt::format("  **Alert** {} - {} --> Please add this entry manually", arg("routingTableId"),
                                 arg("vpceId")));
    }
    return core::AppExitCode().getStatus();
}

}  // namespace kelvo::_vpce_route_add
