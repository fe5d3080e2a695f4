// kelvo.delete_peer_route as the README tells a new user to run it: the installed command as a
// process against moto and the fake controller, a forward run, the refused second forward run,
// and the revert.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakes/controller/controller_model.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "scenario/discovery_run.hpp"
#include "scenario/peering_run.hpp"
#include "support/env.hpp"
#include "support/installation.hpp"
#include "support/moto/moto_server.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/world/world.hpp"

namespace {

namespace fs = std::filesystem;

// The function-local static is built on the first call and then shared by both tests, so anything
// scripted for one would still be there for the next. That is why SetUp resets it before scripting
// a login.
fakes::FakeController& controller() {
    static fakes::FakeController fake;
    return fake;
}

// The set-up order matters: the world is seeded first because both the controller's gateway and
// the migration file are filled with ids that exist only after seeding.
class DeletePeerRouteProcess : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        MotoTest::SetUp();
        world = testsupport::world::seedFile(scenario::kPeeringWorld);
        controller().reset();
        model = std::make_unique<fakes::ControllerModel>(controller());
        // The spoke gateway is placed in the seeded VPC named transit, which ties the controller's
        // view to the cloud's.
        model->addSpoke({"transit-1", world.id("main", "vpc", "transit"), "10.50.0.4", "", "", base::Dict::array()});
        scenario::scriptLogin(controller());
        env.set("NORVALIS_CA_BUNDLE", controller().caBundle())
            .set("norvalis_controller_user", "admin")
            .set("norvalis_controller_password", "secret-pw");
        scenario::writeFile(yaml(), scenario::peeringYaml(world, dir.file("out"), controller().address(),
                                                          "config:\n  configure_gw_name: true\n"));
    }
    void TearDown() override {
        // The model was built on the shared controller, so it is dropped here rather than left
        // until the fixture itself is destroyed.
        model.reset();
        MotoTest::TearDown();
    }

    std::string yaml() const { return dir.file("migration.yaml"); }
    // The revert file sits in a folder named after the account id, below the output folder that
    // the migration file names.
    std::string revertFile() const {
        return dir.file("out/" + world.account("main").id + "/tmp/peer-route-revert.json");
    }
    // The process starts in the temporary folder, so a relative argument such as migration.yaml
    // resolves to the file SetUp wrote there.
    testsupport::ProcessResult run(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{testsupport::Installation::shared().command("kelvo.delete_peer_route")};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::runProcess(argv, dir.path());
    }

    testsupport::TempDir dir;
    testsupport::world::World world;
    std::unique_ptr<fakes::ControllerModel> model;
    testsupport::ScopedEnv env;
};

TEST_F(DeletePeerRouteProcess, ForwardRefusalAndRevertAsTheReadmeShowsThem) {
    // This snapshot is the baseline for both comparisons below: the cloud must differ from it
    // after the forward run and equal it after the revert.
    const base::Dict before = scenario::peeringCloud(world);

    const auto forward = run({"--yaml_file", "migration.yaml"});
    ASSERT_EQ(forward.status, 0) << forward.err;
    EXPECT_TRUE(fs::exists(revertFile()));
    EXPECT_NE(scenario::peeringCloud(world), before);

    // The arguments are the same as before; what changed is the revert file the first run left,
    // and the error names it.
    const auto refused = run({"--yaml_file", "migration.yaml"});
    EXPECT_EQ(refused.status, 40);
    EXPECT_NE(refused.err.find("**Error** peer-route-revert.json found for account " + world.account("main").id +
                               ". Please revert first (kelvo.delete_peer_route --revert)"),
              std::string::npos)
        << refused.err;

    const auto revert = run({"--yaml_file", "migration.yaml", "--revert"});
    ASSERT_EQ(revert.status, 0) << revert.err;
    // A revert has to do both: put the cloud back and remove the file that made the second run
    // refuse.
    EXPECT_EQ(scenario::peeringCloud(world), before);
    EXPECT_FALSE(fs::exists(revertFile()));
    // The password never reaches the logs.
    EXPECT_EQ(revert.err.find("secret-pw"), std::string::npos);
    EXPECT_EQ(scenario::readFile(dir.file("out/log/kelvo.log")).find("secret-pw"), std::string::npos);
}

TEST_F(DeletePeerRouteProcess, UsageAndAMissingYamlFile) {
    const auto help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* text : {"Delete peering route", "Norvalis Controller username", "specify input <yaml_file>",
                             "revert route table migration",
                             "Dry run kelvo.delete_peer_route logic and show what will be done"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    // An unknown option is a usage error and exits with 2, while a well-formed command line naming
    // a missing file exits with 1.
    EXPECT_EQ(run({"--bogus"}).status, 2);
    const auto missing = run({"--yaml_file", "nowhere.yaml"});
    EXPECT_EQ(missing.status, 1);
    // The whole output is compared, so an extra line would fail too. The message gives the file
    // name as typed and the folder it was looked up in.
    EXPECT_EQ(missing.out, "YAML File nowhere.yaml does not exist\n  there is no file nowhere.yaml in the working folder " +
                               dir.path() + "\n");
}

}  // namespace
