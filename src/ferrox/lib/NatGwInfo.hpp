// What the package knows of one NAT gateway that spoke gateways are to replace.
#pragma once

#include <string>

#include "base/value.hpp"

namespace ferrox::lib {

class NatGwInfo {
public:
    // From an EC2 NAT-gateway description; only NatGatewayId, SubnetId and
    // NatGatewayAddresses are read (a missing id is a KeyError).
    explicit NatGwInfo(const base::Dict& natgw);
    virtual ~NatGwInfo() = default;
    NatGwInfo(const NatGwInfo&) = default;
    NatGwInfo& operator=(const NatGwInfo&) = default;

    // The public IP of the first address entry; null when there is none.
    base::Dict eip() const;
    // Every field by name.
    virtual base::Dict toDict() const;

    std::string nat_gw_id;
    std::string subnet_id;
    base::Dict addresses;                       // NatGatewayAddresses as EC2 gave them
    base::Dict subnet_cidr = nullptr;           // the subnet's CIDR block, text
    base::Dict gateway_size = nullptr;          // size of the spoke gateway that takes over
    base::Dict initial_gateway_size = nullptr;  // size for this NAT gateway's own traffic
    base::Dict bps = nullptr;                   // peak throughput over the sizing window, bits/s
};

}  // namespace ferrox::lib
