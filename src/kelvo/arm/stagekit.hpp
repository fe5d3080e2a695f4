// The stage library: the spoke gateways of a subscription's VNets requested from the controller,
// after a table of the VNets in the log.
#pragma once

#include <string>

#include "base/value.hpp"
#include "kelvo/arm/lib/arm_utils.hpp"

namespace kelvo::arm {

class StageKit {
public:
    StageKit() = delete;

    // The stage YAML's gateway settings checked before anything changes: acc_name, aws_region,
    // transit_gw and gw_size texts, frenzo_az1 and frenzo_az2 pairs of texts, spoke_routes a
    // list of texts, frenzo_mode on (without it the client would look for tagged AWS subnets).
    // An error line for each problem; false when there is one.
    static bool checkGatewaySettings(const base::Dict& accounts_data);

    // Lists the subscription's VNets once, logs their table, then per VNet its header, its
    // subnets and one gateway request named after the VNet's region and its spoke subnet's
    // prefix. Nothing when the credential cannot be used for the subscription; a VNet
    // without a spoke subnet, or in a region without a code, is an error line and no request.
    static void deploy_spoke_gw_in_vnet(const std::string& subscription_id, const lib::Credential& credentials,
                                        const base::Dict& accounts_data, const std::string& api_url,
                                        const std::string& CID);
};

}  // namespace kelvo::arm
