// The peering world of kelvo.delete_peer_route's tests: its migration YAML over the world's two
// accounts, the controller's login answers, and the cloud dump to compare before and after.
#pragma once

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/value.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "scenario/discovery_run.hpp"
#include "support/world/world.hpp"
#include "test_paths.hpp"

namespace scenario {

inline const std::string kPeeringWorld = std::string(KELVO_TEST_FIXTURES) + "/peering/world.yaml";
inline const std::string kSecondAccount = "222222222222";

// The YAML of a run writing below output: app (retaining p-keep) and near in us-east-1, the
// eu-west-1 entry's vpcs list (far when empty), and remote in the second account; every VPC
// with the transit gateway "transit-1".
inline std::string peeringYaml(const testsupport::world::World& world, const std::string& output,
                               const std::string& controllerAddress, const std::string& config,
                               const std::string& farVpcs = "") {
    const auto id = [&](const char* kind, const char* name, const char* account = "main") {
        return world.id(account, kind, name);
    };
    const std::string far =
        farVpcs.empty() ? fmt::format("[{{vpc_id: {}, transit_gw_name: transit-1}}]", id("vpc", "far")) : farVpcs;
    const std::string mainAccount = world.account("main").id;
    return runFileHead(output, "  controller_ip: \"" + controllerAddress + "\"\n") + config +
           "aws:\n  s3: {name: kelvo-peering-backup, account: \"" + mainAccount +
           "\", region: us-east-1, role_name: backup}\n"
           "account_info:\n"
           "  - account_id: \"" + mainAccount + "\"\n"
           "    role_name: kelvo-role\n"
           "    account_name: ops-main\n"
           "    regions:\n"
           "      - region: us-east-1\n"
           "        vpcs:\n"
           "          - {vpc_id: " + id("vpc", "app") + ", transit_gw_name: transit-1, retain_peerings: [" +
           id("peering", "p-keep") + "]}\n"
           "          - {vpc_id: " + id("vpc", "near") + ", transit_gw_name: transit-1}\n"
           "      - region: eu-west-1\n"
           "        vpcs: " + far + "\n"
           "  - account_id: \"" + kSecondAccount + "\"\n"
           "    role_name: kelvo-test\n"
           "    account_name: ops-second\n"
           "    regions:\n"
           "      - region: us-east-1\n"
           "        vpcs: [{vpc_id: " + id("vpc", "remote", "second") + ", transit_gw_name: transit-1}]\n";
}

// A controller without the token login that gives every login the same session id.
inline void scriptLogin(fakes::FakeController& controller) {
    controller.script("v2", "get_api_token", {fakes::ControllerReply::json({{"return", false}, {"reason", "v1 only"}})});
    controller.script("v1", "login", {fakes::ControllerReply::json({{"return", true}, {"CID", "cid-peer-1"}})});
}

// What the cloud holds, with each table's routes in one order: a re-created route comes last.
inline base::Dict peeringCloud(const testsupport::world::World& world) {
    base::Dict dump = testsupport::world::dump(world);
    for (auto& [_, regions] : dump.items())
        for (auto& [__, region] : regions.items())
            for (auto& table : region["RouteTables"]) {
                auto& routes = table["Routes"];
                std::sort(routes.begin(), routes.end(),
                          [](const base::Dict& a, const base::Dict& b) { return a.dump() < b.dump(); });
            }
    return dump;
}

}  // namespace scenario
