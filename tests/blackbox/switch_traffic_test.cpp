// kelvo.switch_traffic as the README tells a new user to run it: the installed command as a
// process against moto and the controller model, the dry run, the by-stage road forward and its
// revert, and the usage.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/yaml.hpp"
#include "fakes/controller/controller_model.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "scenario/discovery_run.hpp"
#include "scenario/peering_run.hpp"
#include "scenario/switch_run.hpp"
#include "support/env.hpp"
#include "support/installation.hpp"
#include "support/moto/moto_server.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/world/world.hpp"

namespace {

namespace fs = std::filesystem;

fakes::FakeController& controller() {
    static fakes::FakeController fake;
    return fake;
}

class SwitchTrafficProcess : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        MotoTest::SetUp();
        world = testsupport::world::seed(base::yaml::loadText(scenario::kSwitchWorld));
        controller().reset();
        model = std::make_unique<fakes::ControllerModel>(controller());
        scenario::addSwitchSpokes(*model);
        scenario::scriptLogin(controller());
        env.set("NORVALIS_CA_BUNDLE", controller().caBundle())
            .set("norvalis_controller_user", "admin")
            .set("norvalis_controller_password", "secret-pw");
        scenario::writeFile(yaml(), scenario::switchYaml(world, dir.file("out"), controller().address(),
                                                         {"first", "second"}));
        scenario::writeSwitchAccountFolder(world, accountFolder());
    }
    void TearDown() override {
        model.reset();
        MotoTest::TearDown();
    }

    std::string yaml() const { return dir.file("migration.yaml"); }
    std::string accountFolder() const { return dir.file("out/" + scenario::kSwitchAccount); }
    base::Dict slots(const std::string& name) const {
        const std::string file = accountFolder() + "/tmp/memento-" + scenario::switchVpcId(world, name) + ".json";
        return base::Dict::parse(scenario::readFile(file));
    }
    base::Dict cloud() const { return testsupport::world::switchComparable(world, "main", "us-east-1"); }
    testsupport::ProcessResult run(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{testsupport::Installation::shared().command("kelvo.switch_traffic")};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::runProcess(argv, dir.path());
    }

    testsupport::TempDir dir;
    testsupport::world::World world;
    std::unique_ptr<fakes::ControllerModel> model;
    testsupport::ScopedEnv env;
};

TEST_F(SwitchTrafficProcess, DryRunByStageRoadAndRevertAsTheReadmeShowsThem) {
    const base::Dict before = cloud();
    const base::Dict controllerBefore = model->dump();
    const std::string firstFile = scenario::readFile(scenario::switchVpcFile(world, accountFolder(), "first"));

    const auto dry = run({"migration.yaml", "--dry_run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(cloud(), before);
    EXPECT_FALSE(fs::exists(accountFolder() + "/tmp/revert.json"));

    const auto byStage = run({"migration.yaml", "--by_stage"});
    ASSERT_EQ(byStage.status, 0) << byStage.err;
    EXPECT_NE(byStage.err.find("- Terminate at stage TrafficSwitchCmd"), std::string::npos) << byStage.err;
    EXPECT_EQ(slots("first")[1]["classname"], "SwitchTrafficMemento");
    EXPECT_EQ(slots("first")[0]["classname"], "BaseMemento");
    EXPECT_NE(cloud(), before);

    const auto goOn = run({"migration.yaml"});
    ASSERT_EQ(goOn.status, 0) << goOn.err;
    EXPECT_EQ(slots("second")[0]["classname"], "NatGwMigrationMemento");

    ASSERT_EQ(run({"migration.yaml", "--revert", "--by_stage"}).status, 0);
    EXPECT_EQ(slots("first")[1]["classname"], "BaseMemento");
    const auto revert = run({"migration.yaml", "--revert"});
    ASSERT_EQ(revert.status, 0) << revert.err;
    EXPECT_EQ(slots("first")[0]["classname"], "BaseMemento");
    EXPECT_EQ(cloud(), before);
    EXPECT_EQ(model->dump(), controllerBefore);
    EXPECT_EQ(scenario::readFile(scenario::switchVpcFile(world, accountFolder(), "first")), firstFile);
    // The DETAIL lines are in the log file only; the password nowhere.
    const std::string log = scenario::readFile(dir.file("out/log/kelvo.log"));
    EXPECT_NE(log.find("memento-" + scenario::switchVpcId(world, "first") + ".json"), std::string::npos);
    EXPECT_EQ(log.find("secret-pw"), std::string::npos);
    EXPECT_EQ(revert.err.find("secret-pw"), std::string::npos);
}

TEST_F(SwitchTrafficProcess, UsageAndAMissingYamlFile) {
    const auto help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* text : {"Norvalis Controller username", "revert switch traffic of the VPCs",
                             "stop each VPC after the switch-traffic stage; the next run goes on from there",
                             "Dry run kelvo.switch_traffic logic and show what will be done",
                             "detach and re-attach each spoke gateway with the route tables of this run",
                             "remove the transit-gateway static routes towards each VPC",
                             "disable the route-table propagations of each VPC's transit-gateway attachment",
                             "At the end of kelvo.switch_traffic, upload the account folder into S3",
                             "At the beginning of kelvo.switch_traffic, download the archived account folder from S3"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    EXPECT_EQ(run({}).status, 2);
    EXPECT_EQ(run({"--bogus", "migration.yaml"}).status, 2);
    const auto missing = run({"nowhere.yaml"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "YAML File nowhere.yaml does not exist\n");
    EXPECT_FALSE(fs::exists(dir.file("out/log")));
}

}  // namespace
