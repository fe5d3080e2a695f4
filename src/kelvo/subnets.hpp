// The subnets of one VPC brought under Terraform, named after the kind of their route table.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "kelvo/routingtables.hpp"
#include "kelvo/subnet.hpp"

namespace kelvo {

class Subnets {
public:
    // routingTables: the same VPC's collection, read when subnets are added; must outlive this.
    Subnets(std::string vpcId, const RoutingTables& routingTables);
    Subnets(std::string vpcId, RoutingTables&&) = delete;

    // Names the subnet "<vpc id>-public-<n>" or "<vpc id>-private-<n>" after its route table.
    // A subnet whose route table is not held counts as private and is reported.
    void add(Subnet subnet);

    void toHcl(std::ostream& outfile, int ident = 0) const;
    void toTfImport(std::ostream& outfile, int ident = 0) const;
    void toUndoTfImport(std::ostream& outfile, int ident = 0) const;
    // Subnet id -> resource name, in the order added.
    base::Dict getResourceNames() const;

    int publicCount = 0;
    int privateCount = 0;
    std::vector<Subnet> subnets;
    const RoutingTables& routingTables;
    std::string vpcId;
};

}  // namespace kelvo
