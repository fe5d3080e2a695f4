// The subnets of one VPC brought under Terraform, named after the kind of their route table.
#include "kelvo/subnets.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace kelvo {

// Collects the subnets of one VPC and settles, at the moment of adding, whether each is public by
// looking up its route table in the collection held by reference. The writers and the id-to-name
// map then walk the stored subnets in the order they were added. The numbers in the names come
// from that order too, so adding the same subnets in another order gives them other resource
// names.
Subnets::Subnets(std::string vpcId_, const RoutingTables& routingTables_)
    : routingTables(routingTables_), vpcId(std::move(vpcId_)) {}

void Subnets::add(Subnet subnet) {
    const auto rtbId = routingTables.getRtbIdFromAssociation(subnet.getId());
    const auto table = routingTables.get(rtbId);
    if (!table) {
        base::log::getLogger("kelvo.subnets")
            .warning(fmt::format("  **Alert** no route table {} known for {}, taken as private",
                                 rtbId.value_or("(none)"), subnet.getId()));
    }
    if (table && table->isPublic()) {
        subnet.setPublic();
        // Each kind has its own counter, raised before use: a public, a private and another public
        // subnet get -public-1, -private-1 and -public-2.
        subnet.setResourceName(fmt::format("{}-public-{}", vpcId, ++publicCount));
    } else {
        subnet.setResourceName(fmt::format("{}-private-{}", vpcId, ++privateCount));
    }
    subnets.push_back(std::move(subnet));
}

void Subnets::toHcl(std::ostream& outfile, int ident) const {
    for (const auto& s : subnets) s.toHcl(outfile, ident);
}

void Subnets::toTfImport(std::ostream& outfile, int ident) const {
    for (const auto& s : subnets) s.toTfImport(outfile, ident);
}

void Subnets::toUndoTfImport(std::ostream& outfile, int ident) const {
    for (const auto& s : subnets) s.toUndoTfImport(outfile, ident);
}

base::Dict Subnets::getResourceNames() const {
    base::Dict names = base::Dict::object();
    for (const auto& s : subnets) names[s.getId()] = s.getResourceName();
    return names;
}

}  // namespace kelvo
