// The installed kelvo.arm.switch_traffic as a process over the whole migration of
// scenario/arm_switch_world.hpp, with the fake Azure, the controller model and moto in this
// process (the environment the test cloud gives a shell): forward then revert leave the record
// and the controller as the in-process run does and give the world back; and kill -9 while a
// change waits for its answer (after the first VNet's peerings were deleted, in the middle of a
// revert, while a hub connection's deletion is answered or still runs): the record on disk is
// what the revert needs, and a forward run is turned away until the revert has run; and kill -9
// between the save of the record and the flip of a VNet file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "scenario/arm_switch_world.hpp"
#include "support/installation.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using base::Dict;
using scenario::readFile;
using scenario::arm_world::kGolden;

class ArmSwitchTrafficProcess : public scenario::arm_world::ArmSwitchWorld {
protected:
    std::vector<std::string> command(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{testsupport::Installation::shared().command("kelvo.arm.switch_traffic"),
                                      "--yaml_file", yaml()};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    testsupport::ProcessResult runInstalled(const std::vector<std::string>& args) const {
        return testsupport::runProcess(command(args));
    }
    // What a revert must give back: the Azure world, the controller, the account folders.
    struct State {
        nlohmann::json cloud;
        Dict controller;
        std::map<std::string, std::string> files;
    };
    State state() const { return {cloudView(), model_->dump(), accountFiles()}; }
    // A run killed with -9 while the fault holds a request back.
    void killWhileHeld(const fakes::azure::Fault& fault, const std::vector<std::string>& args) const {
        fake_->addFault(fault);
        testsupport::Process process(command(args));
        ASSERT_TRUE(fake_->waitUntilHolding(std::chrono::seconds(60))) << process.err();
        process.signal(SIGKILL);
        EXPECT_EQ(process.wait(), 128 + SIGKILL);
    }
    // After a stopped forward run: the next forward run is turned away, and the revert gives
    // the world back.
    void expectTurnedAwayUntilReverted(const State& before) const {
        const auto refused = runInstalled({});
        EXPECT_EQ(refused.status, 0) << refused.err;
        EXPECT_TRUE(logs("**Alert** revert.json found for account " + sub("prod") +
                         ". Please revert first (switch_traffic --revert) before rerunning switch_traffic for this account."));
        const auto back = runInstalled({"--revert"});
        EXPECT_EQ(back.status, 0) << back.err;
        expectBack(before);
    }
    void expectBack(const State& before) const {
        EXPECT_EQ(nlohmann::json::diff(before.cloud, cloudView()), nlohmann::json::array());
        EXPECT_EQ(model_->dump(), before.controller);
        EXPECT_EQ(accountFiles(), before.files);
        for (const char* subscription : {"prod", "shared"}) EXPECT_FALSE(fs::exists(record(subscription))) << subscription;
    }
};

TEST_F(ArmSwitchTrafficProcess, ForwardThenRevertAsProcessesGiveTheWorldBack) {
    const State before = state();
    const auto forward = runInstalled({"--s3backup"});
    ASSERT_EQ(forward.status, 0) << forward.err;
    for (const char* subscription : {"prod", "shared"})
        EXPECT_EQ(normalized(readFile(record(subscription))), readFile(kGolden / (std::string(subscription) + "-revert.json")));
    EXPECT_EQ(normalized(model_->dump().dump(2) + "\n"), readFile(kGolden / "controller.json"));

    const auto back = runInstalled({"--revert", "--s3backup"});
    ASSERT_EQ(back.status, 0) << back.err;
    expectBack(before);
    EXPECT_FALSE(inBucket("kelvo/" + sub("prod") + "/tmp/revert.json"));
}

TEST_F(ArmSwitchTrafficProcess, KilledAfterTheFirstVnetsPeeringsTheRevertGivesTheWorldBack) {
    const State before = state();
    // The first change after vnet-a's peerings went: its lock put back on. Held, it never
    // reaches the fake's world.
    killWhileHeld(fakes::azure::Fault::heldBack("PUT", "/locks/keep-a$"), {});

    const Dict kept = Dict::parse(readFile(record("prod")));
    EXPECT_EQ(kept["peerings"][sub("prod") + ":vnet-a"].size(), 1u) << kept.dump(2);
    EXPECT_EQ(kept["vnet_locks"].size(), 3u) << "vnet-a's, its peer's and the transit VNet's";
    EXPECT_TRUE(resourcesWith(cloudView(), "/locks/").empty());
    EXPECT_TRUE(resourcesWith(cloudView(), "/virtualNetworkPeerings/a-to-v").empty());

    expectTurnedAwayUntilReverted(before);
}

// kill -9 between the save of the record and the flip of vnet-a's file: a FIFO where the flip
// writes its scratch copy holds the process in the flip's first write. The record on disk holds
// the size the flip gives the file; a forward run is turned away and the revert gives the world
// back.
TEST_F(ArmSwitchTrafficProcess, KilledBetweenTheSaveAndTheFlipOfAVnetFileTheRevertGivesTheWorldBack) {
    const State before = state();
    const std::string vnetFile = folder("prod") + "/vnet-a.tf";
    const std::string scratch = vnetFile + ".output";
    ASSERT_EQ(::mkfifo(scratch.c_str(), 0600), 0);
    const auto sizeOnDisk = [&]() -> Dict {
        if (!fs::exists(record("prod"))) return nullptr;
        return base::get(base::get(Dict::parse(readFile(record("prod"))), "vnetid-tf-size"), vnetFile);
    };
    {
        testsupport::Process process(command({}));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (sizeOnDisk().is_null() && process.running() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(process.running()) << process.err();
        process.signal(SIGKILL);
        EXPECT_EQ(process.wait(), 128 + SIGKILL);
    }
    fs::remove(scratch);
    const std::string unswitched = readFile(vnetFile);
    EXPECT_NE(unswitched.find("switch_traffic          = false"), std::string::npos) << "not flipped";
    EXPECT_EQ(sizeOnDisk(), unswitched.size() - 1) << "the size of the file once it says true";

    expectTurnedAwayUntilReverted(before);
}

// kill -9 in the middle of a revert, while the far end of the native peering waits to be
// made again with its VNet's locks lifted: the revert run again ends with 0 and gives the world
// back, the locks included.
TEST_F(ArmSwitchTrafficProcess, KilledInTheMiddleOfARevertTheRevertRunAgainFinishesIt) {
    const State before = state();
    ASSERT_EQ(runInstalled({}).status, 0);
    killWhileHeld(fakes::azure::Fault::heldBack("PUT", "/virtualNetworkPeerings/v-to-a$"), {"--revert"});
    const Dict kept = Dict::parse(readFile(record("prod")));
    EXPECT_EQ(kept["vnet_locks"].size(), 2u) << "vnet-a's own and its peer's: " << kept.dump(2);

    const auto again = runInstalled({"--revert"});
    EXPECT_EQ(again.status, 0) << again.err;
    expectBack(before);
}

// kill -9 while the answer to the deletion of vnet-h's hub connection is still to come: the
// deletion goes through all the same, and the revert re-creates the connection from the record.
TEST_F(ArmSwitchTrafficProcess, KilledBeforeAHubConnectionDeleteIsAnsweredTheRevertGivesItBack) {
    const State before = state();
    killWhileHeld(fakes::azure::Fault::late("DELETE", "/hubVirtualNetworkConnections/conn-h$", 2), {});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fake_->holding() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fake_->world().settle();  // Azure ends the deletion, asked or not
    ASSERT_EQ(resourcesWith(cloudView(), "/conn-h").size(), 0u) << "the deletion went through";

    const auto back = runInstalled({"--revert"});
    EXPECT_EQ(back.status, 0) << back.err;
    expectBack(before);
}

// kill -9 while vnet-h's hub connection is being deleted, and a revert before Azure has ended
// the delete: the connection reads Deleting, so it is not taken for in place; its re-create is
// refused, the revert ends with 40 and keeps the record, and once the delete has ended the
// revert run again makes the connection and ends with 0.
TEST_F(ArmSwitchTrafficProcess, ARevertWhileAHubConnectionIsStillBeingDeletedIsFinishedByTheNextOne) {
    const State before = state();
    fake_->world().scriptOutcome("DELETE", "hubVirtualNetworkConnections/conn-h$", fakes::azure::Outcome::lasting(600));
    killWhileHeld(fakes::azure::Fault::late("DELETE", "/hubVirtualNetworkConnections/conn-h$", 2), {});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fake_->holding() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const auto early = runInstalled({"--revert"});
    EXPECT_EQ(early.status, 40) << early.err;
    EXPECT_TRUE(logs("**Error** revert of account " + sub("shared") +
                     " is not complete, revert.json kept for the next revert"));
    EXPECT_TRUE(fs::exists(record("shared")));

    clock_.advance(std::chrono::seconds(600));  // Azure has ended the delete
    const auto back = runInstalled({"--revert"});
    EXPECT_EQ(back.status, 0) << back.err;
    expectBack(before);
}

}  // namespace
