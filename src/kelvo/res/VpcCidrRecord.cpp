// The outcome of a VPC's CIDR probe: advertised CIDRs, SNAT CIDRs, all-CIDRs mark.
#include "kelvo/res/VpcCidrRecord.hpp"

#include <utility>

namespace kelvo::res {

void VpcCidrRecord::setVpcCidrs(std::vector<std::string> cidrList) { vpc_cidr = std::move(cidrList); }

const std::vector<std::string>& VpcCidrRecord::getVpcCidrs() const { return vpc_cidr; }

void VpcCidrRecord::setVpcCidrsForSnat(std::vector<std::string> cidrList) {
    vpc_cidr_for_snat = std::move(cidrList);
}

const std::vector<std::string>& VpcCidrRecord::getVpcCidrsForSnat() const { return vpc_cidr_for_snat; }

void VpcCidrRecord::setAllVpcCidrs(bool isAll) { is_all_cidrs_in_vpc = isAll; }

bool VpcCidrRecord::isAllCidrsInVpc() const { return is_all_cidrs_in_vpc; }

}  // namespace kelvo::res
