// The switch-traffic road from a real discovery, for kelvo.switch_traffic run in this process or
// as a process: the world and migration file of tests/fixtures/switch_traffic/road, kelvo.discovery
// in this process, the simulated apply of both account folders, and a placeholder for every id
// the world and the apply handed out.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/controller/controller_model.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "scenario/discovery_run.hpp"
#include "scenario/peering_run.hpp"
#include "support/apply.hpp"
#include "support/env.hpp"
#include "support/moto/moto_server.hpp"
#include "support/tempdir.hpp"
#include "support/world/placeholders.hpp"
#include "support/world/world.hpp"
#include "test_paths.hpp"

namespace scenario {

inline const fs::path kRoadFixtures = fs::path(KELVO_TEST_FIXTURES) / "switch_traffic" / "road";
inline const std::vector<std::string> kRoadAccounts = {"123456789012", "222222222222"};

struct SwitchRoad {
    // The controller model on the fake with its login and the commands' credentials for it;
    // seeds the world, writes the migration file as <dir>/migration.yaml (output below
    // <dir>/out), runs the discovery and applies both account folders.
    void setUp(const std::string& dir, fakes::FakeController& controller) {
        controller.reset();
        model = std::make_unique<fakes::ControllerModel>(controller);
        scriptLogin(controller);
        env.set("NORVALIS_CA_BUNDLE", controller.caBundle())
            .set("norvalis_controller_user", "admin")
            .set("norvalis_controller_password", "secret-pw");
        const std::string controllerAddress = controller.address();
        folder = dir;
        world = testsupport::world::seedFile((kRoadFixtures / "world.yaml").string());
        vars = {{"out", output()}, {"dir", folder}, {"controller", controllerAddress}};
        writeFile(yaml(), testsupport::world::Placeholders(world, vars).fill(readFile(kRoadFixtures / "migration.yaml")));
        const DiscoveryOutcome discovery = runDiscovery({yaml()});
        ASSERT_EQ(discovery.status, 0) << discovery.err;
        for (const std::string& account : kRoadAccounts) {
            for (const testsupport::apply::AppliedVpc& vpc : testsupport::apply::applyAccountFolder(
                     output() + "/" + account, {"https://" + controllerAddress + "/v1/api", "cid-apply"}))
                nameApplied(vpc);
        }
        placeholders.emplace(world, vars);
    }

    std::string output() const { return folder + "/out"; }
    std::string yaml() const { return folder + "/migration.yaml"; }

    // The road's ids, paths and time stamps replaced by placeholders.
    std::string normalized(const std::string& text) const {
        static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})");
        return std::regex_replace(placeholders->normalized(text), stamp, "@time@");
    }

    std::string folder;
    std::unique_ptr<fakes::ControllerModel> model;
    testsupport::ScopedEnv env;
    testsupport::world::World world;
    std::map<std::string, std::string> vars;
    std::optional<testsupport::world::Placeholders> placeholders;

private:
    // What the apply made gets a placeholder of its own: the copies by the world name of their
    // origin, the spoke gateways' subnets, route table and instances by the gateway's name.
    void nameApplied(const testsupport::apply::AppliedVpc& vpc) {
        const testsupport::world::Placeholders known(world, {});
        std::string vpcName = known.normalized(vpc.vpcId);  // @vpc.<name>@
        vpcName = vpcName.substr(5, vpcName.size() - 6);
        for (const auto& [mark, id] : vpc.routeTableCopies) {
            const std::string name =
                std::regex_replace(known.normalized(mark), std::regex(R"(^org_@routeTable\.([^@]+)@)"), "$1");
            vars["copy." + name] = id;
        }
        if (!vpc.spokeRouteTable.empty()) vars["spokeRouteTable." + vpcName] = vpc.spokeRouteTable;
        for (std::size_t i = 0; i < vpc.gateways.size(); ++i) {
            vars["spokeSubnet." + vpc.gateways[i]] = vpc.spokeSubnets[i];
            vars["instance." + vpc.gateways[i]] = vpc.instances[i];
        }
    }
};

inline fakes::FakeController& roadController() {
    static fakes::FakeController fake;
    return fake;
}

// A test on the road: moto, the controller model, the world discovered and applied.
class SwitchRoadTest : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        MotoTest::SetUp();
        road.setUp(dir.path(), roadController());
    }
    void TearDown() override {
        road.model.reset();
        MotoTest::TearDown();
    }

    testsupport::TempDir dir;
    SwitchRoad road;
};

}  // namespace scenario
