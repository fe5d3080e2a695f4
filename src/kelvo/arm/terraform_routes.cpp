// The Azure Terraform writer: the route tables of one VNet as Terraform variables files.
#include <sstream>

#include "base/statefile.hpp"
#include "base/textfile.hpp"
#include "kelvo/arm/res/RoutingTableGwGroup.hpp"
#include "kelvo/arm/routingtables.hpp"
#include "kelvo/arm/terraform.hpp"
#include "kelvo/arm/terraform_detail.hpp"

namespace kelvo::arm {

using namespace terraform_detail;

namespace {

std::string variablesFile(const std::string& vnetName) {
    return fileIn(Terraform::getBase(), vnetName + ".auto.tfvars", "VNet name");
}

}  // namespace

// Each file's text is made whole before it replaces the file: a failing collection leaves the
// earlier file, not an empty one.

void Terraform::routingTablesToHcl(const std::string& vnetName, const RoutingTables& routingTables) {
    if (routingTables.getRoutingTableCount() == 0) return;
    routeTablesVariableToHcl(vnetName, routingTables);
}

void Terraform::routeTablesVariableToHcl(const std::string& vnetName, const RoutingTables& routingTables) {
    const std::string path = variablesFile(vnetName);
    std::ostringstream text;
    routingTables.toHcl(text);
    base::textfile::replace(path, text.str());
}

void Terraform::routingTablesReplicationToHcl(const std::string& vnetName, RoutingTables& routingTables) {
    variablesFile(vnetName);  // a VNet name no file can carry is refused before the groups are built
    res::RoutingTableGwGroupManager::createRtbGwGroup(routingTables);
    replicatedTablesVariableToHcl(vnetName);
}

void Terraform::replicatedTablesVariableToHcl(const std::string& vnetName) {
    const std::string path = variablesFile(vnetName);
    std::ostringstream text;
    res::RoutingTableGwGroupManager::toHcl(vnetName, text);
    base::textfile::replace(path, text.str());
}

void Terraform::routingTablesToDict(const std::string& region, const std::string& vpcId,
                                    const RoutingTables& routingTables) {
    const std::string path = fileIn(getBase(), "aws-" + region + "-" + vpcId + ".auto.tfvars.json", "region or id");
    base::writeJsonFileAtomically(path, routingTables.toDict(), base::FinalNewline::No);
}

}  // namespace kelvo::arm
