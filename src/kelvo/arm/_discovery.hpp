// The command kelvo.arm.discovery: per subscription of an Azure YAML file, reads the VNets the
// file names, with their subnets and route tables, and writes the subscription's account folder
// that kelvo.arm.switch_traffic works on: the common Terraform files, the spoke module folder,
// one VNet file and route-table variables file per VNet, the subnet import and undo scripts and
// the discovery record.
#pragma once

#include <string>
#include <vector>

#include "base/cmdline.hpp"
#include "base/value.hpp"
#include "cloud/azure/models.hpp"

namespace kelvo::arm::_discovery {

// What the road reads of one subscription's network; nothing here changes it.
class NetworkReader {
public:
    virtual ~NetworkReader() = default;
    virtual std::vector<cloud::azure::VirtualNetwork> vnets() = 0;
    virtual std::vector<cloud::azure::Subnet> subnets(const cloud::azure::VirtualNetwork& vnet) = 0;
    virtual cloud::azure::RouteTable routeTable(const std::string& id) = 0;
};

// One subscription's account folder as the road writes it.
//   options   the option dictionary the templates read (alias, controller_ip, account_name,
//             subscription_id, module_name, isMainTfRequired, tf_cloud, ...)
//   output    the folder of the account folders, where the module folder goes
//   yamlFile  copied into the temporary folder as discovery.yaml; empty: no copy
//   vnets     in the order written, each {vnet_name, resource_group (null: any),
//             gateway: {spoke_gw_name, spoke_gw_size, spoke_cidr, transit_gw_name, domain}
//             (each optional), configure_subnet_grouping, subnet_grouping}
//   subnetGw  {"<vnet>/<subnet>": spoke-gateway group index text}; "0" for the others, the
//             one spoke gateway a VNet of the YAML has
struct AccountPlan {
    base::Dict options = base::Dict::object();
    std::string output;
    std::string yamlFile;
    base::Dict vnets = base::Dict::array();
    base::Dict subnetGw = base::Dict::object();
};

// Writes the account folder of the subscription whose folders res::Globals holds, with the
// global context of res::YamlSettings set. A VNet the reader does not list, or a subnet group
// naming a subnet the VNet lacks, is an error line and the VNet is left out. Returns the
// discovery record it stored.
base::Dict writeAccountFolder(NetworkReader& reader, const AccountPlan& plan);

// The command body. argv holds the program name first. Returns 0, or 40 once an error line was
// logged; 1 when the YAML file is missing or the run stopped; a subscription without a
// credential ends it with base::Exit{1}, usage errors with base::Exit{2}, -h with base::Exit{0}.
int main(const std::vector<std::string>& argv);

base::cmdline::Parser makeParser();

}  // namespace kelvo::arm::_discovery
