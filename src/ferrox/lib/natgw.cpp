// The NAT gateways of a VPC as EC2 describes them.
#include "ferrox/lib/natgw.hpp"

#include <algorithm>

namespace ferrox::lib {
namespace {

using base::Dict;

Dict filter(const std::string& name, Dict values) {
    return Dict{{"Name", name}, {"Values", std::move(values)}};
}

// The lookups below share this path and differ only in filters, ids and states. EC2 joins filters
// of different names with "and" and the values within one filter with "or", so the default keeps
// gateways that are pending or available and also match the caller's filters.
Dict describe(cloud::aws::Client& ec2, Dict filters, const Dict& natgw_ids,
              Dict states = Dict::array({"pending", "available"})) {
    filters.push_back(filter("state", std::move(states)));
    // This EC2 action names its parameter Filter, in the singular, unlike DescribeRouteTables and
    // others that take Filters.
    Dict params = {{"Filter", std::move(filters)}};
    // With null the parameter is left out, and the filters alone choose the gateways.
    if (natgw_ids.is_array()) params["NatGatewayIds"] = natgw_ids;
    Dict natgws = Dict::array();
    ec2.paginate("DescribeNatGateways", params, [&](const Dict& page) {
        for (const Dict& natgw : base::get(page, "NatGateways", Dict::array())) natgws.push_back(natgw);
        return true;
    });
    // AWS gives no order; the oldest first keeps "the first NAT gateway" the same from run to run.
    std::stable_sort(natgws.begin(), natgws.end(), [](const Dict& a, const Dict& b) {
        // A missing CreateTime counts as empty text and sorts first. On equal times the id
        // decides: nat-0a comes before nat-0b whichever way the pages delivered them.
        const Dict ta = base::get(a, "CreateTime", ""), tb = base::get(b, "CreateTime", "");
        if (ta != tb) return ta < tb;
        return base::get(a, "NatGatewayId", "") < base::get(b, "NatGatewayId", "");
    });
    return natgws;
}

}  // namespace

Dict get_existing_natgws(cloud::aws::Client& ec2_client, const Dict& natgw_ids, const std::string& vpc_id) {
    return describe(ec2_client, Dict::array({filter("vpc-id", Dict::array({vpc_id}))}), natgw_ids);
}

namespace {

// Both filters must match, so a subnet of another VPC gives an empty list.
Dict inSubnet(const std::string& subnet_id, const std::string& vpc_id) {
    return Dict::array({filter("vpc-id", Dict::array({vpc_id})), filter("subnet-id", Dict::array({subnet_id}))});
}

}  // namespace

Dict get_natgw_by_subnet(cloud::aws::Client& ec2_client, const std::string& subnet_id,
                         const std::string& vpc_id) {
    return describe(ec2_client, inSubnet(subnet_id, vpc_id), nullptr);
}

Dict get_available_natgw_by_subnet(cloud::aws::Client& ec2_client, const std::string& subnet_id,
                                   const std::string& vpc_id) {
    // Replaces the default states instead of adding to them, which is what drops the pending
    // gateways.
    return describe(ec2_client, inSubnet(subnet_id, vpc_id), nullptr, Dict::array({"available"}));
}

}  // namespace ferrox::lib
