// Which availability zone a subnet lies in and whether its route-table association is explicit.
#pragma once

#include <string>

#include "base/value.hpp"

namespace kelvo::res {

class SubnetAzRecord {
public:
    // explicitAssociation false: the subnet uses the VPC's main route table implicitly.
    SubnetAzRecord(std::string sid, std::string az, bool explicitAssociation = true);

    // The entry stored per subnet under mainRtbSubnetAzRecords in discovery.json; its readers
    // select on the boolean, so the member names and types are a file format.
    base::Dict toDict() const;

    std::string subnetId;
    std::string az;
    bool explicit_association;
};

}  // namespace kelvo::res
