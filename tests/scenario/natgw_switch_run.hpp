// The world of a switch with NAT-gateway replacement, for kelvo.switch_traffic run in this
// process or as a process: the VPC of the replacement tests with the copies of its route
// tables, the migration YAML, and the account folder as discovery leaves it.
#pragma once

#include <algorithm>
#include <string>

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

// Two public NAT gateways in two zones, each the way out of an app subnet, and the copies of
// their route tables as the VPC module makes them.
inline base::Dict natSwitchWorld() {
    base::Dict spec = base::yaml::loadText(kelvo::natgw_migration::testing::kReplaceWorld);
    base::Dict& tables = spec["accounts"]["main"]["regions"]["us-east-1"]["vpcs"]["spoke"]["routeTables"];
    tables["to-a-copy"] = {{"copyOf", "to-a"}};
    tables["to-b-copy"] = {{"copyOf", "to-b"}};
    return spec;
}

// Writing below output, the account folder in <output>/<account id>.
inline std::string natSwitchYaml(const std::string& output, const std::string& controllerAddress,
                                 const std::string& vpcId) {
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
           "        vpcs:\n"
           "          - {vpc_id: " + vpcId + ", spoke_gw_name: " + kNatSpoke + ", nrvs_cidr: 10.1.100.0/24, "
           "transit_gw_name: transit-a}\n";
}

// The VPC file before the switch, the NAT gateways' history and the discovery record with the
// two spoke gateways that take the NAT gateways' places, as discovery leaves them. The sizing
// reads the clock: run it under a FakeClock at kNatSizingTime.
inline void writeNatSwitchAccountFolder(const std::string& accountFolder, const std::string& yamlPath,
                                        const std::string& vpcId) {
    writeFile(accountFolder + "/aws-us-east-1-" + vpcId + ".tf",
              "module \"" + vpcId + "\" {\n  source = \"../module_aws_brownfield_spoke_vpc\"\n"
              "  switch_traffic = false\n}\n");
    const base::Dict config =
        ferrox::core::ConfigAdaptorMultipleVpcMigration(base::yaml::loadFile(yamlPath), 0, 0, 0).getConfig();
    base::Dict spokes =
        kelvo::natgw_migration::NatGwSurvey::populateGwSize(config, {{"natgw_replace_one_spoke_per_az", true}});
    spokes[0]["nrvs_cidr"] = "10.1.100.0/26";
    spokes[1]["nrvs_cidr"] = "10.1.100.64/26";
    writeFile(accountFolder + "/tmp/discovery.json",
              base::Dict{{"subnetResourceNames", {{vpcId, base::Dict::object()}}},
                         {"mainRtbSubnetAzRecords", base::Dict::object()},
                         {"hs_spoke_gw_infos", {{vpcId, spokes}}}}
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
