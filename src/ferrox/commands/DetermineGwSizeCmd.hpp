// Sizes the spoke gateways that take over a VPC's NAT gateways, from the traffic CloudWatch
// recorded for those NAT gateways.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "cloud/aws/client.hpp"
#include "ferrox/lib/NatGwInfo.hpp"

namespace ferrox::commands {

// A gateway size and the throughput, in bits per second, that we plan one gateway of that
// size to sustain (the instance type's baseline network bandwidth).
struct GatewaySize {
    const char* name;
    std::int64_t bps;
};

// The rule (docs/natgw-package.md):
//  - peak of a NAT gateway: the largest total of BytesOutToDestination and
//    BytesInFromDestination in one PERIOD_SECONDS period of the last WINDOW_DAYS days, as bits
//    per second; no data counts as no traffic;
//  - the spoke gateways: spoke_gw_count of the NAT gateways (all when there are fewer), taken
//    round-robin over their zones so that they cover as many zones as they can, and given back
//    in the order of the input;
//  - each chosen one gets initial_gateway_size for its own peak, and gateway_size for the load
//    one spoke gateway must be able to carry: the larger of the whole VPC's peaks shared out
//    over the spoke gateways and the largest single peak;
//  - a size for a load is the smallest of SIZES whose planned throughput is at least HEADROOM
//    times the load, the largest when none is.
class DetermineGwSizeCmd {
public:
    static constexpr int WINDOW_DAYS = 7;
    static constexpr int PERIOD_SECONDS = 600;
    static constexpr int HEADROOM = 2;
    static const std::vector<GatewaySize> SIZES;

    // natgws: EC2 NAT-gateway descriptions. ValueError at execute() when spoke_gw_count is
    // less than 1 and there is a NAT gateway to size.
    DetermineGwSizeCmd(cloud::aws::Client ec2_client, cloud::aws::Client cw_client, int spoke_gw_count,
                       base::Dict natgws);

    // Reads the subnets and the metrics; AWS errors reach the caller.
    void execute();
    // The sized NAT gateways; empty before execute() and for no input.
    const std::vector<lib::NatGwInfo>& getNatGwInfo() const { return infos_; }

    static std::string sizeFor(std::int64_t bps);

private:
    std::int64_t peakBps(const std::string& natGwId);

    cloud::aws::Client ec2_;
    cloud::aws::Client cw_;
    int count_;
    base::Dict natgws_;
    std::vector<lib::NatGwInfo> infos_;
};

}  // namespace ferrox::commands
