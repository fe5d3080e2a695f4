// The NAT-gateway migration configuration of one VPC, cut out of the migration YAML.
#pragma once

#include <cstddef>

#include "base/value.hpp"

namespace ferrox::core {

// Built from the loaded YAML (the nested dictionary) and the positions, from 0, of the
// account in account_info, of the region in its regions and of the VPC in its vpcs. A
// position past its list is a ValueError; a missing required key a KeyError.
//
// getConfig() gives, as a new map that the caller may change:
//   {"version": "v2", "hs_mode": 1, "controller_ip": text or null,
//    "account": {"account_id", "account_name", "role_arn": text, or null for the default
//                credential chain},
//    "region": text,
//    "vpc": {"vpc_id", "spoke_gw_name": text or null},
//    "backup": {"folder": the local root of the VPC backup folders,
//               "s3": {"bucket", "region", "account", "role_name"} or null}}
class ConfigAdaptorMultipleVpcMigration {
public:
    ConfigAdaptorMultipleVpcMigration(const base::Dict& accounts_data, std::size_t aindex, std::size_t rindex,
                                      std::size_t vindex);
    base::Dict getConfig() const;

private:
    base::Dict config_;
};

}  // namespace ferrox::core
