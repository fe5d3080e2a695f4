// The NAT gateways of a VPC as EC2 describes them.
#pragma once

#include <string>

#include "base/value.hpp"
#include "cloud/aws/client.hpp"

namespace ferrox::lib {

// The VPC's NAT gateways that exist (pending or available; deleted and failed ones are
// left out), public and private, oldest first (then by id), as the list of EC2
// descriptions. natgw_ids: null for all, or a list of ids to keep to. AWS errors reach
// the caller.
base::Dict get_existing_natgws(cloud::aws::Client& ec2_client, const base::Dict& natgw_ids,
                               const std::string& vpc_id);

// The existing NAT gateways of the VPC that stand in the subnet, in the same order;
// an empty list when there is none.
base::Dict get_natgw_by_subnet(cloud::aws::Client& ec2_client, const std::string& subnet_id,
                               const std::string& vpc_id);

// Those of them that read available: a NAT gateway still pending may yet fail, so it takes
// no traffic and counts as put back only once it is available.
base::Dict get_available_natgw_by_subnet(cloud::aws::Client& ec2_client, const std::string& subnet_id,
                                         const std::string& vpc_id);

}  // namespace ferrox::lib
