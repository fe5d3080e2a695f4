// The reading side of the NAT-gateway migration: the NAT-gateway table of discovery, and the
// sizing of the spoke gateways that are to take over the NAT gateways' Elastic IPs.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log/log.hpp"
#include "base/value.hpp"
#include "cloud/aws/client.hpp"
#include "ferrox/core/BaseCaseHandler.hpp"
#include "ferrox/core/ConfigAdaptor.hpp"
#include "ferrox/lib/NatGwInfo.hpp"

namespace kelvo::natgw_migration {

// A sized NAT gateway with the zone of its subnet, by which the sizing result is ordered.
class NatGwInfoExtend : public ferrox::lib::NatGwInfo {
public:
    explicit NatGwInfoExtend(const ferrox::lib::NatGwInfo& natgw);
    base::Dict toDict() const override;

    base::Dict gw_zone = nullptr;  // zone name, or null until it is looked up
};

class NatGwSurvey : public ferrox::core::BaseCaseHandler {
public:
    NatGwSurvey() = delete;

    // Logs the VPC's NAT gateways as a table, with an alert after each private one.
    static void natgw_survey(cloud::aws::Client& ec2_client, const std::string& vpc_id);
    // The first NAT gateway that stands in the subnet now; none, with an INFO line, when the
    // subnet holds none.
    static std::optional<std::string> get_natgw_id_by_subnet(cloud::aws::Client& ec2_client,
                                                             const std::string& subnet_id,
                                                             const std::string& vpc_id);
    // The open history's discovered NAT gateways, the history's own list, each nat_gw_id
    // replaced by the id of the NAT gateway that stands in its subnet now (where there is one).
    static base::Dict& get_natgw_infos(cloud::aws::Client& ec2_client, const ferrox::core::ConfigAdaptor& ca);
    // Sets gw_zone of each record from its subnet, one subnet description per record.
    static void populate_az_info_into_natgw_info(cloud::aws::Client& ec2_client,
                                                 std::vector<NatGwInfoExtend>& natgw_infos,
                                                 const std::string& vpc_id);

    // The spoke gateway info records ({gw_zone, nrvs_cidr, nrvs_gw_size, eip, nat_id}) for the
    // VPC of config (ConfigAdaptorMultipleVpcMigration::getConfig()), sized once and then read
    // back from the NAT-gateway history; YAML is the VPC's option dictionary. Ends the process
    // (base::Exit{1}) after each of its own error lines.
    //
    // The recorded NAT gateways it reads back look like this (one VPC, four NAT gateways):
    //   [{"nat_gw_id": "nat-0b1c2d3e4f5a6b7c8", "subnet_id": "subnet-01a2b3c4d5e6f7a8b",
    //     "subnet_cidr": "10.1.5.0/24", "size": "t3.small", "eip": "198.51.100.11",
    //     "initial_size": "t3.small", "bps": 21000000},
    //    {"nat_gw_id": "nat-0c2d3e4f5a6b7c8d9", "subnet_id": "subnet-02b3c4d5e6f7a8b9c",
    //     "subnet_cidr": "10.1.6.0/24", "size": "t3.small", "eip": "198.51.100.12",
    //     "initial_size": "t3.small", "bps": 0},
    //    {"nat_gw_id": "nat-0d3e4f5a6b7c8d9e0", "subnet_id": "subnet-03c4d5e6f7a8b9c0d",
    //     "subnet_cidr": "10.1.7.0/24", "size": "t3.small", "eip": "198.51.100.13",
    //     "initial_size": "t3.small", "bps": 3400000},
    //    {"nat_gw_id": "nat-0e4f5a6b7c8d9e0f1", "subnet_id": "subnet-04d5e6f7a8b9c0d1e",
    //     "subnet_cidr": "10.1.8.0/24", "size": "t3.small", "eip": "198.51.100.14",
    //     "initial_size": "t3.small", "bps": 800000}]
    static base::Dict populateGwSize(const base::Dict& config, const base::Dict& YAML);
    static base::Dict get_spoke_gw_infos(cloud::aws::Client& ec2_client, const base::Dict& natgw_infos,
                                         const std::string& vpc_id);
    // (first element of each zone, the others), both in input order; a null zone is a zone.
    static std::pair<base::Dict, base::Dict> removeDuplicate(const base::Dict& elements);
    static std::pair<std::vector<NatGwInfoExtend>, std::vector<NatGwInfoExtend>>
    removeDuplicateNatGwInfoExtend(const std::vector<NatGwInfoExtend>& elements);
};

// The lookups NatGwSurvey shares with the replacement side, which logs the same lines on its
// own logger.
std::optional<std::string> natgwIdBySubnet(base::log::Logger& log, cloud::aws::Client& ec2_client,
                                           const std::string& subnet_id, const std::string& vpc_id);
base::Dict& refreshedNatgwInfos(base::log::Logger& log, cloud::aws::Client& ec2_client,
                                const ferrox::core::ConfigAdaptor& ca);

}  // namespace kelvo::natgw_migration
