// The world of a switch with NAT-gateway replacement, for kelvo.switch_traffic run in this
// process or as a process: the VPC of the replacement tests with the copies of its route
// tables, the migration YAML, and the account folder as discovery leaves it.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/value.hpp"
#include "base/yaml.hpp"
#include "ferrox/core/ConfigAdaptorVpcMigration.hpp"
#include "kelvo/natgw_migration/natgw_survey.hpp"
#include "scenario/discovery_run.hpp"
#include "support/moto/moto_server.hpp"
#include "support/world/world.hpp"
#include "unit/kelvo/natgw_migration/natgw_replace_fixture.hpp"

namespace scenario {

// The time the NAT gateways' traffic samples are sized at (2027-01-15T08:00Z): a FakeClock
// from here while the account folder is written.
inline const base::clock::TimePoint kNatSizingTime{std::chrono::seconds{1'800'000'000}};

inline const std::string kNatSpoke = "spoke-main";
// The primary spoke gateway of each VPC of the world, in the order of the YAML.
inline const std::vector<std::string> kNatSpokes = {kNatSpoke, "spoke-two"};

// Two public NAT gateways in two zones, each the way out of an app subnet, and the copies of
// their route tables as the VPC module makes them. With second, a VPC "two" alike (10.2.0.0/16,
// its resources named "two-" and as the first one's).
inline base::Dict natSwitchWorld(bool second = false) {
    base::Dict spec = base::yaml::loadText(kelvo::natgw_migration::testing::kReplaceWorld);
    base::Dict& vpcs = spec["accounts"]["main"]["regions"]["us-east-1"]["vpcs"];
    base::Dict& tables = vpcs["spoke"]["routeTables"];
    tables["to-a-copy"] = {{"copyOf", "to-a"}};
    tables["to-b-copy"] = {{"copyOf", "to-b"}};
    if (!second) return spec;
    std::string text = vpcs["spoke"].dump();
    for (const std::string name : {"pub-a", "pub-b", "app-a", "app-b", "nat-a", "nat-b", "to-a", "to-b", "to-a-copy",
                                   "to-b-copy", "igw1"})
        for (std::size_t at = text.find("\"" + name + "\""); at != std::string::npos;
             at = text.find("\"" + name + "\"", at + 1))
            text.replace(at + 1, name.size(), "two-" + name);
    for (std::size_t at = text.find("\"10.1."); at != std::string::npos; at = text.find("\"10.1.", at + 1))
        text.replace(at + 1, 5, "10.2.");
    vpcs["two"] = base::Dict::parse(text);
    return spec;
}

// Writing below output, the account folder in <output>/<account id>; the VPCs in that order,
// their primary spoke gateways those of kNatSpokes.
inline std::string natSwitchYaml(const std::string& output, const std::string& controllerAddress,
                                 const std::vector<std::string>& vpcIds) {
    std::string entries;
    for (std::size_t i = 0; i < vpcIds.size(); ++i)
        entries += "          - {vpc_id: " + vpcIds[i] + ", spoke_gw_name: " + kNatSpokes.at(i) + ", nrvs_cidr: 10." +
                   std::to_string(i + 1) + ".100.0/24, transit_gw_name: transit-a}\n";
    return runFileHead(output, "  controller_ip: \"" + controllerAddress + "\"\n  spoke_access_key_and_secret: true\n") +
           "config:\n  configure_gw_name: true\n  import_resources: false\n  natgw_replace_eip: true\n"
           "switch_traffic:\n  delete_tgw_route_delay: 0\n"
           "aws:\n  s3: {name: natgw-backups, region: us-east-1}\n"
           "account_info:\n"
           "  - account_id: \"" + std::string(testsupport::moto::kDefaultAccountId) + "\"\n"
           "    role_name: kelvo-role\n"
           "    account_name: ops-main\n"
           "    regions:\n"
           "      - region: us-east-1\n"
           "        vpcs:\n" + entries;
}

// Each VPC's file before the switch, the NAT gateways' history and the discovery record with the
// two spoke gateways that take the NAT gateways' places, as discovery leaves them. The sizing
// reads the clock: run it under a FakeClock at kNatSizingTime.
inline void writeNatSwitchAccountFolder(const std::string& accountFolder, const std::string& yamlPath,
                                        const std::vector<std::string>& vpcIds) {
    base::Dict names = base::Dict::object();
    base::Dict infos = base::Dict::object();
    for (std::size_t i = 0; i < vpcIds.size(); ++i) {
        const std::string& vpcId = vpcIds[i];
        writeFile(accountFolder + "/aws-us-east-1-" + vpcId + ".tf",
                  "module \"" + vpcId + "\" {\n  source = \"../module_aws_brownfield_spoke_vpc\"\n"
                  "  switch_traffic = false\n}\n");
        const base::Dict config =
            ferrox::core::ConfigAdaptorMultipleVpcMigration(base::yaml::loadFile(yamlPath), 0, 0, i).getConfig();
        base::Dict spokes =
            kelvo::natgw_migration::NatGwSurvey::populateGwSize(config, {{"natgw_replace_one_spoke_per_az", true}});
        const std::string range = "10." + std::to_string(i + 1) + ".100.";
        spokes[0]["nrvs_cidr"] = range + "0/26";
        spokes[1]["nrvs_cidr"] = range + "64/26";
        names[vpcId] = base::Dict::object();
        infos[vpcId] = spokes;
    }
    writeFile(accountFolder + "/tmp/discovery.json",
              base::Dict{{"subnetResourceNames", names},
                         {"mainRtbSubnetAzRecords", base::Dict::object()},
                         {"hs_spoke_gw_infos", infos}}
                  .dump(2));
    resetProcessState();
}

// What the replacement and the switch change and a revert must give back: the NAT gateways
// standing (by subnet and Elastic IP, sorted), each route table's routes (a NAT gateway by its
// subnet, so a re-created one compares equal) and the subnets associated with it.
inline base::Dict natSwitchState(const testsupport::world::World& world) {
    base::Dict region = testsupport::world::dump(world)["main"]["us-east-1"];
    base::Dict standing = base::Dict::array();
    for (const base::Dict& natgw : region["NatGateways"])
        if (natgw["State"] == "available" || natgw["State"] == "pending")
            standing.push_back({{"subnet", natgw["SubnetId"]},
                                {"eip", base::get(natgw["NatGatewayAddresses"].at(0), "PublicIp")}});
    std::sort(standing.begin(), standing.end());
    base::Dict tables = base::Dict::object();
    for (const base::Dict& table : region["RouteTables"]) {
        base::Dict routes = base::Dict::array();
        for (base::Dict route : table["Routes"]) {
            for (const base::Dict& natgw : region["NatGateways"])
                if (route.contains("NatGatewayId") && natgw["NatGatewayId"] == route["NatGatewayId"])
                    route["NatGatewayId"] = natgw["SubnetId"];
            routes.push_back(route);
        }
        base::Dict subnets = base::Dict::array();
        for (const base::Dict& association : table["Associations"])
            subnets.push_back(base::get(association, "SubnetId", "main"));
        std::sort(subnets.begin(), subnets.end());
        tables[table["RouteTableId"].get<std::string>()] = {{"routes", routes}, {"subnets", subnets}};
    }
    return {{"natgws", standing}, {"routeTables", tables}};
}

}  // namespace scenario
