// Helpers shared by the two halves of the peering library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.hpp"
#include "base/value.hpp"
#include "cloud/aws/client.hpp"
#include "cloud/aws/resources.hpp"

namespace kelvo::peeringkit_detail {

base::log::Logger& logger();

// The member as text; "" when it is absent.
std::string text(const base::Dict& d, std::string_view key);
bool contains(const std::vector<std::string>& list, const std::string& item);
std::vector<std::string> texts(const base::Dict& list);

// Whether peering routes of a route table with these tags are looked at: the migration's own
// tables are not, except its copies of pre-migration tables.
bool isExamined(const base::Dict& tags);

// The Routes of one route table.
base::Dict routesOfTable(cloud::aws::Client& ec2, const std::string& rtbId);

// The peerings whose routes and connections stay: those found through retain_peering_cidrs when
// it is set, else retain_peerings.
std::vector<std::string> retainList(cloud::aws::Client& ec2, cloud::aws::resources::Vpc& vpc,
                                    const base::Dict& vpcYaml);

// The answer AWS gives a dry-run request that would have succeeded.
bool isDryRunPass(const cloud::aws::ClientError& e);

}  // namespace kelvo::peeringkit_detail
