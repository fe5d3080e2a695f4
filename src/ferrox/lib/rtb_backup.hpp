// Backups of the route tables that send a VPC's traffic to its NAT gateways.
#pragma once

#include <string>

#include "base/value.hpp"
#include "cloud/aws/client.hpp"

namespace ferrox::lib {

// The backup file in folder: "rtb_backup.json", or "rtb_backup_<tag>.json" for a tag.
std::string rtbBackupPath(const std::string& folder, const base::Dict& tag);

// Writes every route table of the VPC that has a route to one of natgw_ids, as EC2
// describes it, to the backup file (kept in memory only in dry run) and returns the
// backup:
//   {"version": "v2", "vpc_id", "tag": text or null, "natgw_ids": [...],
//    "route_tables": [DescribeRouteTables elements, in EC2's order]}
// tag: null for the backup taken at discovery, a text for a later snapshot. ValueError for
// a tag that is not a plain file-name part; AWS errors reach the caller.
base::Dict backupAllRtbs(cloud::aws::Client& ec2_client, const std::string& folder, const std::string& vpc_id,
                         const base::Dict& tag, const base::Dict& natgw_ids,
                         const std::string& version = "v2");

}  // namespace ferrox::lib
