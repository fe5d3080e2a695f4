// kelvo.tfhelper as an operator runs it: the installed command as a process on the account
// folder that the installed kelvo.discovery wrote for the demo network on moto.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "scenario/discovery_run.hpp"
#include "support/env.hpp"
#include "support/installation.hpp"
#include "support/moto/moto_server.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/world/placeholders.hpp"
#include "support/world/world.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace world = testsupport::world;
using scenario::fileTree;
using scenario::readFile;
using scenario::writeFile;

// Takes one account folder through a whole cycle: discovery writes it, every VPC is marked and
// restored, then one VPC is marked again and removed. SetUp seeds the demo world before filling
// the yaml, because the placeholders and VPC ids come from the seeded world. The snapshot taken
// right after discovery is the yardstick for the later comparisons, and each command works on what
// the previous one left.
class TfhelperCommand : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        MotoTest::SetUp();
        env_.set("XDG_DATA_HOME", dir_.file("xdg"));
        // Every command starts in this folder, so it must exist before the first run.
        fs::create_directories(dir_.file("work"));
        moto().reset();
        const fs::path demo = fs::path(KELVO_EXAMPLES_DIR) / "demo";
        const world::World seeded = world::seedFile(demo / "world.yaml");
        const world::Placeholders placeholders(seeded, {{"out", output()}, {"controller", "127.0.0.1:9"}});
        writeFile(yaml(), placeholders.fill(readFile(demo / "kelvo.yaml")));
        // The order matters: the test removes the files of index 0, shop, and expects those of
        // data to stay.
        vpcIds_ = {seeded.id("demo", "vpc", "shop"), seeded.id("demo", "vpc", "data")};
    }

    testsupport::ProcessResult run(const std::string& command, const std::vector<std::string>& args) const {
        std::vector<std::string> argv{testsupport::Installation::shared().command(command)};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::runProcess(argv, dir_.file("work"));
    }
    std::string output() const { return dir_.file("out"); }
    std::string yaml() const { return dir_.file("kelvo.yaml"); }
    std::string account() const { return output() + "/" + testsupport::moto::kDefaultAccountId; }

    testsupport::TempDir dir_;
    testsupport::ScopedEnv env_;
    std::vector<std::string> vpcIds_;
};

TEST_F(TfhelperCommand, MarksRestoresAndRemovesTheVpcFilesOfDiscovery) {
    const auto discovery = run("kelvo.discovery", {yaml()});
    ASSERT_EQ(discovery.status, 0) << discovery.err;
    const auto discovered = fileTree(account());
    // Without this check, the later assertion that the .tf files are gone would also pass if
    // discovery had never written them.
    for (const std::string& vpc : vpcIds_) ASSERT_EQ(discovered.count("aws-us-east-1-" + vpc + ".tf"), 1u) << vpc;

    // The option stands before the yaml here and after it below, so both orders are exercised.
    const auto marked = run("kelvo.tfhelper", {"--pre_destroy", yaml()});
    ASSERT_EQ(marked.status, 0) << marked.err;
    for (const std::string& vpc : vpcIds_) {
        const std::string stem = account() + "/aws-us-east-1-" + vpc;
        EXPECT_TRUE(fs::exists(stem + ".tf.destroy")) << vpc;
        EXPECT_TRUE(fs::exists(stem + ".auto.tfvars.destroy")) << vpc;
        EXPECT_FALSE(fs::exists(stem + ".tf")) << vpc;
    }
    const auto restored = run("kelvo.tfhelper", {yaml(), "--restore"});
    ASSERT_EQ(restored.status, 0) << restored.err;
    // Comparing the whole tree also catches a leftover .destroy file or changed content.
    EXPECT_EQ(fileTree(account()), discovered);

    // Only shop is marked, and the removal below names no VPC, so the marks alone must decide what
    // goes.
    ASSERT_EQ(run("kelvo.tfhelper", {yaml(), "--pre_destroy", "--vpc", vpcIds_[0]}).status, 0);
    const auto removed = run("kelvo.tfhelper", {yaml(), "--post_destroy"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    // The snapshot predates the marking, so shop's two files are erased under their unmarked
    // names; a surviving .destroy file would break the equality.
    auto expected = discovered;
    expected.erase("aws-us-east-1-" + vpcIds_[0] + ".tf");
    expected.erase("aws-us-east-1-" + vpcIds_[0] + ".auto.tfvars");
    EXPECT_EQ(fileTree(account()), expected);
}

}  // namespace
