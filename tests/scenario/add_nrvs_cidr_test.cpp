// kelvo.arm.add_nrvs_cidr run in this process on the fake Azure, its waits on a fake clock: an
// end of the peering still being deleted is waited for until it is gone, then put back.
#include "kelvo/arm/_add_nrvs_cidr.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "kelvo/testreset.hpp"
#include "scenario/command_run.hpp"
#include "support/azure_fixture.hpp"
#include "support/cwd.hpp"
#include "support/tempdir.hpp"

namespace {

using base::Dict;

const char* const kWorld = R"(
tenants:
  contoso:
    apps:
      migrator: {subscriptions: [prod]}
subscriptions:
  prod:
    resourceGroups:
      rg-net:
        vnets:
          vnet-a: {addressSpace: [10.2.0.0/16]}
          vnet-p: {addressSpace: [10.4.0.0/16]}
peerings:
  - {from: vnet-a, to: vnet-p}
)";

class AddNrvsCidrRun : public testsupport::FakeAzureTest {
protected:
    void SetUp() override {
        seedWorld(kWorld);
        const auto app = world_.app("migrator");
        env_.set("ARM_TENANT_ID", app.tenant).set("ARM_CLIENT_ID", app.clientId).set("ARM_CLIENT_SECRET", app.secret);
        env_.set("XDG_STATE_HOME", state_.path());
    }

    static scenario::CommandOutcome run(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"kelvo.arm.add_nrvs_cidr"};
        argv.insert(argv.end(), args.begin(), args.end());
        return scenario::runInProcess(kelvo::arm::_add_nrvs_cidr::main, argv, kelvo::resetAllForTest);
    }

    testsupport::TempDir dir_, state_;
    testsupport::ScopedCwd cwd_{dir_.path()};  // where the command writes its logs
};

// The wait for the local delete fails while the delete runs on: the end reads Deleting, counts
// as gone, and is re-created once it is, not before (a write meanwhile would be refused, or
// taken down with it).
TEST_F(AddNrvsCidrRun, AnEndStillBeingDeletedIsPutBackOnceItIsGone) {
    const Dict before = fake_->world().configuration();
    base::clock::FakeClock clock;
    fake_->world().scriptOutcome("DELETE", "/vnet-a-to-vnet-p$", fakes::azure::Outcome::lasting(120));
    fake_->addFault(fakes::azure::Fault::refusal("GET", "/operations/", 400, "InvalidRequestFormat", "lost by the test"));
    const auto result = run({sub("prod"), "vnet-a", "10.8.0.0/24"});
    EXPECT_EQ(result.status, 1) << testing::PrintToString(result.console);
    EXPECT_EQ(result.out.substr(result.out.find("- delete peering")),
              "- delete peering vnet-a-to-vnet-p\n- add peering vnet-a-to-vnet-p\n");
    EXPECT_EQ(fake_->world().configuration(), before);
    const auto waited = std::count(result.console.begin(), result.console.end(),
                                   "peering vnet-a-to-vnet-p is still Deleting, retrying in 15 seconds...");
    EXPECT_EQ(waited, 8) << testing::PrintToString(result.console);  // 120 seconds of its delete
    const auto end = fake_->world().get(world_.id("peering", "vnet-a/vnet-a-to-vnet-p"))["properties"];
    EXPECT_EQ(end["peeringSyncLevel"], "FullyInSync");
    EXPECT_TRUE(std::filesystem::is_empty(state_.file("kelvo"))) << "the peering is back: no record is left";
}

}  // namespace
