// The outcome of a VPC's CIDR probe: advertised CIDRs, SNAT CIDRs, all-CIDRs mark.
#pragma once

#include <string>
#include <vector>

namespace kelvo::res {

class VpcCidrRecord {
public:
    // Lists are kept as given: order and duplicates are the prober's.
    void setVpcCidrs(std::vector<std::string> cidrList);
    const std::vector<std::string>& getVpcCidrs() const;
    void setVpcCidrsForSnat(std::vector<std::string> cidrList);
    const std::vector<std::string>& getVpcCidrsForSnat() const;
    void setAllVpcCidrs(bool isAll);
    bool isAllCidrsInVpc() const;

    std::vector<std::string> vpc_cidr;
    bool is_all_cidrs_in_vpc = false;
    std::vector<std::string> vpc_cidr_for_snat;
};

}  // namespace kelvo::res
