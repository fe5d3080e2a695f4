/*
 * Checks the dictionary form of a subnet's zone record by building the per-VPC lists of a
 * discovery record from it.
 */
#include "kelvo/res/SubnetAzRecord.hpp"

#include <gtest/gtest.h>

namespace kelvo::res {
namespace {

TEST(SubnetAzRecord, DictFormsMakeTheMainRouteTableEntriesOfTheDiscoveryRecord) {
    // Without a third argument the association counts as explicit. The zone keeps its upper-case
    // letters, since nothing normalizes it.
    const SubnetAzRecord explicitRecord("subnet-0a1", "US-East-1a");
    const SubnetAzRecord implicitRecord("subnet-0b2", "us-east-1b", false);
    base::Dict record;
    record["mainRtbSubnetAzRecords"]["vpc-1"] = {explicitRecord.toDict(), implicitRecord.toDict()};
    record["mainRtbSubnetAzRecords"]["vpc-2"] = base::Dict::array();

    EXPECT_EQ(base::jsonIndented(record), R"({
  "mainRtbSubnetAzRecords": {
    "vpc-1": [
      {
        "subnetId": "subnet-0a1",
        "az": "US-East-1a",
        "explicit_association": true
      },
      {
        "subnetId": "subnet-0b2",
        "az": "us-east-1b",
        "explicit_association": false
      }
    ],
    "vpc-2": []
  }
})");
}

}  // namespace
}  // namespace kelvo::res
