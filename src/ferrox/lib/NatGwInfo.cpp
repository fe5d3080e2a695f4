// What the package knows of one NAT gateway that spoke gateways are to replace.
#include "ferrox/lib/NatGwInfo.hpp"

namespace ferrox::lib {

using base::Dict;

// Both ids are required and must be text, while a description without addresses gives an empty
// list. The sizing fields and the CIDR stay null until a caller fills them.
NatGwInfo::NatGwInfo(const Dict& natgw)
    : nat_gw_id(base::at(natgw, "NatGatewayId").get<std::string>()),
      subnet_id(base::at(natgw, "SubnetId").get<std::string>()),
      addresses(base::get(natgw, "NatGatewayAddresses", Dict::array())) {}

Dict NatGwInfo::eip() const {
    if (!addresses.is_array() || addresses.empty()) return nullptr;
    // A private NAT gateway has an address entry without PublicIp, which comes out as null too.
    return base::get(addresses[0], "PublicIp");
}

Dict NatGwInfo::toDict() const {
    return Dict{{"nat_gw_id", nat_gw_id},
                {"subnet_id", subnet_id},
                {"addresses", addresses},
                {"subnet_cidr", subnet_cidr},
                {"gateway_size", gateway_size},
                {"initial_gateway_size", initial_gateway_size},
                {"bps", bps}};
}

}  // namespace ferrox::lib
