// The installed kelvo.arm.prestage as a process on the fake Azure: a write that Azure carries out
// and then ends Failed stops the run, and the same command run again finishes what it began.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario/prestage_file.hpp"
#include "support/azure_fixture.hpp"
#include "support/installation.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace {

using base::Dict;
using Lines = std::vector<std::string>;

// The cases below match on names from this world: VNet app gives the table app-default-rt, and web
// is the subnet associated with it. Renaming either breaks their patterns and expected lines.
const char* const kWorld = R"(
tenants:
  contoso:
    apps:
      migrator: {subscriptions: [prod]}
subscriptions:
  prod:
    resourceGroups:
      rg-net:
        location: westeurope
        vnets:
          app:
            addressSpace: [10.0.0.0/16]
            subnets:
              web: {prefix: 10.0.1.0/24}
)";

class PreStageProcess : public testsupport::FakeAzureTest {
protected:
    // The test body calls this again at the start of each case, so it has to work more than once:
    // it seeds the world anew and writes prestage.yaml at the same path.
    void SetUp() override {
        seedWorld(kWorld);
        env_.set(scenario::kPrestageSecretEnv, world_.app("migrator").secret);
        // The seeded world has no gateway, so the check for one is turned off.
        scenario::prestageFile(file(), dir_.path(), world_.app("migrator"), sub("prod"),
                               Dict::array({{{"vnet_name", "app"}}}), {{"check_gateway_existence", false}});
    }

    std::string file() const { return dir_.file("prestage.yaml"); }

    // The two directions differ by one flag, so two calls with the same argument are the same
    // command run again.
    testsupport::ProcessResult run(bool revert) const {
        std::vector<std::string> argv{testsupport::Installation::shared().command("kelvo.arm.prestage"), "--yaml_file",
                                      file()};
        if (revert) argv.push_back("--revert");
        return testsupport::runProcess(argv);
    }

    testsupport::TempDir dir_;
};

TEST_F(PreStageProcess, AWriteThatEndsFailedIsFinishedByTheSameCommandRunAgain) {
    // What the world reads after each direction run without a fault.
    const Dict unstaged = fake_->world().configuration();
    // Ends the test on failure, since staged would then be a wrong yardstick for the forward
    // cases.
    ASSERT_EQ(run(false).status, 0);
    const Dict staged = fake_->world().configuration();

    struct Case {
        const char* name;
        bool revert;
        const char* method;
        const char* idPattern;  // of the write that ends Failed
        std::string line;       // of the run again
    };
    for (const Case& c : std::vector<Case>{
             {"the default table's create", false, "PUT", "/routeTables/app-default-rt$",
              "- Create app-default-rt again: its last update failed"},
             {"the association", false, "PUT", "/subnets/web$",
              "  Associate web to app-default-rt again: its last update failed"},
             {"the dissociation", true, "PUT", "/subnets/web$", "  Re-associate web to None again: its last update failed"},
             {"the default table's delete", true, "DELETE", "/routeTables/app-default-rt$", "- Delete app-default-rt"},
         }) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.revert) {
            // A revert needs something to take away. The fault is set up only after this run, so
            // that it hits a write of the revert.
            ASSERT_EQ(run(false).status, 0);
        }
        failNextWrite(c.method, c.idPattern);
        const auto first = run(c.revert);
        EXPECT_EQ(first.status, 1) << first.err;
        EXPECT_NE(first.err.find("(InternalServerError) failed by the test"), std::string::npos) << first.err;

        const auto again = run(c.revert);
        EXPECT_EQ(again.status, 0) << again.err;
        // The rerun has to name the step it repeats. A repeated create or association says
        // "again", while a repeated delete reads like a first one.
        EXPECT_NE(again.err.find(c.line + "\n"), std::string::npos) << again.err;
        EXPECT_EQ(failedResources(), Lines{});
        EXPECT_EQ(fake_->world().configuration(), c.revert ? unstaged : staged);
    }
}

}  // namespace
