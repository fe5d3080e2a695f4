// The world of kelvo.switch_traffic's tests: two VPCs of one account attached to a transit
// gateway, the controller's spoke gateways for them, the migration YAML, and the account folder as
// discovery leaves it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/value.hpp"
#include "fakes/controller/controller_model.hpp"
#include "scenario/discovery_run.hpp"
#include "scenario/peering_run.hpp"
#include "support/env.hpp"
#include "support/moto/moto_server.hpp"
#include "support/world/world.hpp"

namespace scenario {

// Two VPCs of one account, each with a copy of its route table, attached to the hub with a
// static route and a propagation.
inline const char* kSwitchWorld = R"(
accounts:
  main:
    regions:
      us-east-1:
        vpcs:
          first:
            cidr: 10.4.0.0/16
            subnets:
              p1: {cidr: 10.4.1.0/24, az: us-east-1a}
              tgw-p: {cidr: 10.4.5.0/28, az: us-east-1a}
            routeTables:
              pmain: {main: true}
              pprivate: {subnets: [p1, tgw-p]}
              pprivate-copy: {copyOf: pprivate}
          second:
            cidr: 10.5.0.0/16
            subnets:
              q1: {cidr: 10.5.1.0/24, az: us-east-1a}
              tgw-q: {cidr: 10.5.5.0/28, az: us-east-1a}
            routeTables:
              qmain: {main: true}
              qprivate: {subnets: [q1, tgw-q]}
              qprivate-copy: {copyOf: qprivate}
        transitGateways:
          hub:
            attachments:
              att1: {vpc: first, subnets: [tgw-p]}
              att2: {vpc: second, subnets: [tgw-q]}
            routeTables:
              rt1:
                propagations: [att1, att2]
                routes:
                  - {destination: 10.4.0.0/16, attachment: att1}
                  - {destination: 10.5.0.0/16, attachment: att2}
)";

inline const std::string kSwitchAccount = testsupport::moto::kDefaultAccountId;

// Spoke gateway and address range by VPC.
inline const std::map<std::string, std::pair<std::string, std::string>> kSwitchSpokes = {
    {"first", {"spoke-first", "10.4.240.0/24"}}, {"second", {"spoke-second", "10.5.240.0/24"}}};

inline void addSwitchSpokes(fakes::ControllerModel& model) {
    model.addSpoke({"spoke-first", "", "10.4.5.4", "", "", base::Dict::array({"10.4.0.0/16"})});
    model.addSpoke({"spoke-second", "", "10.5.5.4", "", "", base::Dict::array()});
}

// The controller of a test run of the installed commands: reset, the world's spokes in a fresh
// model, its login scripted, and env pointed at it with the tests' throw-away login.
inline std::unique_ptr<fakes::ControllerModel> startSwitchController(fakes::FakeController& controller,
                                                                     testsupport::ScopedEnv& env) {
    controller.reset();
    auto model = std::make_unique<fakes::ControllerModel>(controller);
    addSwitchSpokes(*model);
    scriptLogin(controller);
    env.set("NORVALIS_CA_BUNDLE", controller.caBundle())
        .set("norvalis_controller_user", "admin")
        .set("norvalis_controller_password", "secret-pw");
    return model;
}

// The id of a world VPC, or name itself when it is a literal id (one AWS does not know).
inline std::string switchVpcId(const testsupport::world::World& world, const std::string& name) {
    return name.starts_with("vpc-") ? name : world.id("main", "vpc", name);
}

inline std::string switchVpcFile(const testsupport::world::World& world, const std::string& accountFolder,
                                 const std::string& name) {
    return accountFolder + "/aws-us-east-1-" + switchVpcId(world, name) + ".tf";
}

// The YAML of a run writing below output, over the VPCs given, in this order.
inline std::string switchYaml(const testsupport::world::World& world, const std::string& output,
                              const std::string& controllerAddress, const std::vector<std::string>& vpcs) {
    std::string entries;
    for (const std::string& name : vpcs) {
        const auto [spoke, nrvsCidr] = kSwitchSpokes.count(name)
                                           ? kSwitchSpokes.at(name)
                                           : std::pair<std::string, std::string>{"spoke-ghost", "10.9.240.0/24"};
        entries += "          - {vpc_id: " + switchVpcId(world, name) + ", spoke_gw_name: " + spoke +
                   ", nrvs_cidr: " + nrvsCidr + ", transit_gw_name: transit-a}\n";
    }
    return runFileHead(output, "  controller_ip: \"" + controllerAddress + "\"\n") +
           "config:\n  configure_gw_name: true\n  import_resources: false\n"
           "switch_traffic:\n  delete_tgw_route_delay: 0\n"
           "account_info:\n"
           "  - account_id: \"" + kSwitchAccount + "\"\n"
           "    role_name: kelvo-role\n"
           "    account_name: ops-main\n"
           "    regions:\n"
           "      - region: us-east-1\n"
           "        diy_tgw_id: " + world.id("main", "transitGateway", "hub") + "\n"
           "        vpcs:\n" + entries;
}

// What switch traffic needs of discovery: the VPC files before the switch and the record.
inline void writeSwitchAccountFolder(const testsupport::world::World& world, const std::string& accountFolder) {
    base::Dict names = base::Dict::object();
    for (const auto& [name, gateway] : kSwitchSpokes) {
        writeFile(switchVpcFile(world, accountFolder, name),
                  "module \"spoke_" + switchVpcId(world, name) +
                      "\" {\n  source = \"../module_aws_brownfield_spoke_vpc\"\n  switch_traffic = false\n}\n");
        names[switchVpcId(world, name)] = base::Dict::object();
    }
    writeFile(accountFolder + "/tmp/discovery.json",
              base::Dict{{"subnetResourceNames", names},
                         {"mainRtbSubnetAzRecords", base::Dict::object()},
                         {"hs_spoke_gw_infos", base::Dict::object()}}
                  .dump(2));
}

}  // namespace scenario
