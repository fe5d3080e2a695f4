// The stand-in for `terraform apply` of an account folder in tests and the demo (there is no
// Terraform here): it reads each VPC file's module call through the tfmodule tool (HCL2 and
// cty, the route-table variables from the .auto.tfvars or .auto.tfvars.json beside it) and
// creates in the cloud what the VPC module declares, resource by resource:
//
//   aws_route_table.norvalis_managed    one copy per route_tables entry, with its tags but the
//                                       aws: ones, and Org_RT, Norvalis-Created-Resource,
//                                       Norvalis_SwitchedTraffic
//   aws_route.norvalis_managed          its routes, the target kind told by the id's prefix
//   aws_vpc_endpoint_route_table_association   gateway-endpoint routes, as associations
//   aws_internet_gateway.norvalis_spoke when the VPC file names no internet gateway
//   aws_route_table.norvalis_spoke, aws_route.norvalis_spoke_default, aws_subnet.norvalis_spoke,
//   aws_route_table_association.norvalis_spoke   the spoke gateways' public subnets
//   norvalis_spoke_gateway.primary, .ha1   each planned instance (the tool's plan of the
//                                       module): "create_spoke_gw" on the controller with its
//                                       arguments, and the instance the controller would launch:
//                                       tagged Name=<gateway> and Norvalis-Created-Resource, at the
//                                       address the controller gives the gateway; before the
//                                       switch the module plans no ha1 for a NAT-gateway
//                                       replacement, which deploys ha1[0] itself (only its subnet
//                                       is made here)
//
// Nothing is imported or destroyed: the folder's import scripts are the operator's business.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/value.hpp"

namespace testsupport::apply {

// Where the spoke gateways are created: the controller's API ("https://<ip>/v1/api") and a
// session on it.
struct Controller {
    std::string api_url;
    std::string CID;
};

// What the module call of one VPC file created.
struct AppliedVpc {
    std::string vpcId;
    std::string region;
    std::map<std::string, std::string> routeTableCopies;  // Org_RT mark -> route table id
    std::string spokeRouteTable;                          // empty without gateways
    std::vector<std::string> spokeSubnets;                // in gateway order
    std::vector<std::string> gateways;                    // names of those created, in order
    std::vector<std::string> instances;                   // one per created gateway
};

// The folder cannot be applied: a module call the tool cannot read, a precondition of the
// module that fails, a VPC applied before (it has copies), a controller refusal. Raised
// before any change but for the refusal.
class ApplyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Applies every VPC file (aws-<region>-<vpc id>.tf with its route-table variables) of the
// account folder in name order: all are read first, so a refused one leaves the cloud as it
// was; then each is created in the account of the folder's terraform.tfvars (AssumeRole of
// account_id and aws_account_role, as its providers do). ClientError as the cloud answered.
std::vector<AppliedVpc> applyAccountFolder(const std::string& folder, const Controller& controller);

// The spoke gateways a plan of one VPC file makes (its route-table variables beside it), each
// with its arguments, by its address in the account's state
// ("module.<vpc id>.norvalis_spoke_gateway.ha1[0]"). ApplyError as for an apply.
std::map<std::string, base::Dict> plannedSpokeGateways(const std::string& vpcFile);

// What the "terraform import <address> <id>" lines of an account folder's script bring into
// the state: address -> id.
std::map<std::string, std::string> importsOfScript(const std::string& script);

}  // namespace testsupport::apply
