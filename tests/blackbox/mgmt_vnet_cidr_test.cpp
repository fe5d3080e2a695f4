// The installed kelvo.arm.mgmt_vnet_cidr as a process on the fake Azure, stopped where a VNet
// has its hub connection taken down: kill -9 at each step, then a run again, leaves the world a
// run without a stop leaves; SIGINT and SIGTERM let the put-back finish and stop the run there.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/textfile.hpp"
#include "support/azure_fixture.hpp"
#include "support/installation.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "test_paths.hpp"

namespace {

using base::Dict;

// vnet-a and vnet-c connected to hub-1, vnet-a peered with vnet-b.
const std::string kWorld = std::string(KELVO_TEST_FIXTURES) + "/vnet_cidr/hub_world.yaml";

class MgmtVnetCidrProcess : public testsupport::FakeAzureTest {
protected:
    void SetUp() override {
        std::filesystem::remove_all(dir_.file("log"));
        std::filesystem::remove_all(state_.file("kelvo"));
        seedWorld(base::textfile::read(kWorld));
        env_.set("KELVO_TEST_MVC_SECRET", world_.app("migrator").secret);
        env_.set("XDG_STATE_HOME", state_.path());
    }

    // The MGMT_VNET_CIDR file asking for these prefixes (VNet name -> CIDR), its logs below
    // output (the test's folder when empty).
    std::string writeFile(const Dict& vnets, const std::string& output = "") const {
        const auto app = world_.app("migrator");
        Dict list = Dict::array();
        for (const auto& [name, cidr] : vnets.items()) list.push_back({{name, cidr}});
        const Dict doc = {{"label", "MGMT_VNET_CIDR"},
                          {"terraform", {{"terraform_output", output.empty() ? dir_.path() : output}}},
                          {"vnet_cidr",
                           {{{"arm_subscription_id", sub("prod")},
                             {"arm_directory_id", app.tenant},
                             {"arm_application_id", app.clientId},
                             {"arm_application_secret_env", "KELVO_TEST_MVC_SECRET"},
                             {"vwan", nullptr},
                             {"vnets", list}}}}};
        const std::string path = dir_.file("vnets.yaml");
        std::ofstream(path) << doc.dump();  // JSON is YAML
        return path;
    }
    std::vector<std::string> command(const std::string& file) const {
        return {testsupport::Installation::shared().command("kelvo.arm.mgmt_vnet_cidr"), file};
    }
    // A write of vnet-a's address space that Azure carries out and then ends Failed.
    static void failNextVnetWrite() { failNextWrite("PUT", "/virtualNetworks/vnet-a$"); }
    // A run of the file whose write of vnet-a ends so: it ends 40, and the record holds the write
    // with the hub connection down.
    void runWithTheWriteEndingFailed(const std::string& file) const {
        failNextVnetWrite();
        ASSERT_EQ(testsupport::runProcess(command(file)).status, 40);
        ASSERT_TRUE(std::filesystem::exists(record()));
    }
    // The run killed while its write of vnet-a's address space is held back: the write never
    // lands, and the record holds it with the hub connection down.
    void killedBeforeTheWriteLands(const std::string& file, const std::string& folder = "") const {
        killWhileHeld(fakes::azure::Fault::heldBack("PUT", "/virtualNetworks/vnet-a$"), command(file), folder);
        ASSERT_TRUE(std::filesystem::exists(record()));
    }
    // The record as a record of an earlier version holds it: the prefix list alone.
    void makeRecordOfAnEarlierVersion() const {
        Dict kept = Dict::parse(base::textfile::read(record()));
        kept[world_.id("vnet", "vnet-a")].erase("addressChange");
        base::textfile::replace(record(), kept.dump(2) + "\n");
    }

    // Where the changes of vnet under way are kept.
    std::string record(const std::string& vnet = "vnet-a") const {
        return state_.file("kelvo/mgmt_vnet_cidr-pending." + base::text::lower(sub("prod")) + "." + vnet + ".json");
    }
    std::string log() const { return base::textfile::read(dir_.file("log/kelvo.log")); }
    Dict peering(const std::string& end) const {
        return fake_->world().get(world_.id("peering", end))["properties"];
    }

    testsupport::TempDir dir_, state_;
};

TEST_F(MgmtVnetCidrProcess, KilledAtEachStepARunAgainLeavesWhatAWholeRunLeaves) {
    const std::string file = writeFile({{"vnet-a", "10.50.0.0/24"}});
    const auto whole = testsupport::runProcess(command(file));
    ASSERT_EQ(whole.status, 0) << whole.err;
    const Dict expected = fake_->world().configuration();
    ASSERT_NE(expected.dump().find("10.50.0.0/24"), std::string::npos);

    struct Stop {
        const char* name;
        fakes::azure::Fault fault;
        bool syncPending;  // recorded for the peering of vnet-a
        bool writeOwed;    // the address space write recorded as not ended
    };
    // The operations polled, in order: the hub connection's delete, the address space write,
    // the far side's sync, the hub connection's re-creation.
    for (const Stop& s : std::vector<Stop>{
             {"before the hub connection's delete", fakes::azure::Fault::heldBack("DELETE", "/hubVirtualNetworkConnections/conn-a$"), false, false},
             {"the delete accepted, its wait not over", fakes::azure::Fault::heldBack("GET", "/operations/"), false, false},
             {"before the address space is written", fakes::azure::Fault::heldBack("PUT", "/virtualNetworks/vnet-a$"), true, true},
             {"the write accepted, its wait not over", fakes::azure::Fault::heldBack("GET", "/operations/", 2), true, true},
             {"the write over, its result not read", fakes::azure::Fault::heldBack("GET", "/virtualNetworks/vnet-a$", 2), true, true},
             {"before the far side takes up the space", fakes::azure::Fault::heldBack("PUT", "/virtualNetworkPeerings/vnet-b-to-vnet-a$"), true, false},
             {"the far side's sync accepted, its wait not over", fakes::azure::Fault::heldBack("GET", "/operations/", 3), true, false},
             {"the far side's sync over, read back", fakes::azure::Fault::heldBack("GET", "/virtualNetworkPeerings/vnet-b-to-vnet-a$", 3), true, false},
             {"before the hub connection is re-created", fakes::azure::Fault::heldBack("PUT", "/hubVirtualNetworkConnections/conn-a$"), false, false},
             {"the re-creation accepted, its wait not over", fakes::azure::Fault::heldBack("GET", "/operations/", 4), false, false},
         }) {
        SCOPED_TRACE(s.name);
        SetUp();
        writeFile({{"vnet-a", "10.50.0.0/24"}});
        killWhileHeld(s.fault, command(file));
        ASSERT_TRUE(std::filesystem::exists(record())) << "what is down is on disk";
        const Dict kept = Dict::parse(base::textfile::read(record()));
        const Dict& entry = kept[world_.id("vnet", "vnet-a")];
        EXPECT_EQ(entry["hubConnections"].size(), 1u) << kept.dump(2);
        EXPECT_EQ(entry.contains("peeringSync"), s.syncPending) << kept.dump(2);
        EXPECT_EQ(entry.contains("addressSpace"), s.writeOwed) << kept.dump(2);

        const auto again = testsupport::runProcess(command(file));
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(nlohmann::json::diff(nlohmann::json::parse(expected.dump()),
                                       nlohmann::json::parse(fake_->world().configuration().dump())),
                  nlohmann::json::array());
        EXPECT_FALSE(std::filesystem::exists(record()));
        EXPECT_NE(log().find("holds VNet changes an earlier run did not finish: they come first"), std::string::npos);
    }
}

// A write that Azure carries out and then ends Failed: the VNet keeps its peering sync and its
// hub connection owed with it (Azure takes no connection to a VNet that is not Succeeded). A
// dry run tells what a real run would do; the next run writes it again first, although its
// prefixes read as present, then syncs and puts the connection back.
TEST_F(MgmtVnetCidrProcess, AWriteThatEndsFailedIsWrittenAgainBeforeItsHubConnectionComesBack) {
    const std::string file = writeFile({{"vnet-a", "10.50.0.0/24"}});
    const std::string vnetId = world_.id("vnet", "vnet-a");
    const std::string connId = world_.id("hubConnection", "hub-1/conn-a");
    failNextVnetWrite();
    const auto first = testsupport::runProcess(command(file));
    EXPECT_EQ(first.status, 40) << first.err;
    EXPECT_NE(first.err.find("  **Error** the address space write of vnet vnet-a did not end Succeeded "
                             "((InternalServerError) failed by the test): it stays in " + record() +
                             ", and the next run writes it again before it syncs the VNet's peerings and puts back "
                             "its hub connections\n"),
              std::string::npos)
        << first.err;
    ASSERT_TRUE(std::filesystem::exists(record()));
    const Dict entry = Dict::parse(base::textfile::read(record()))[vnetId];
    EXPECT_EQ(entry["addressSpace"], Dict({"10.1.0.0/16", "10.50.0.0/24"}));
    EXPECT_EQ(entry["peeringSync"], true);
    EXPECT_EQ(entry["hubConnections"].size(), 1u);
    EXPECT_THROW(fake_->world().get(connId), std::exception);
    EXPECT_EQ(fake_->world().get(vnetId)["properties"]["provisioningState"], "Failed");
    EXPECT_EQ(prefixesOf("vnet-a"), Dict({"10.1.0.0/16", "10.50.0.0/24"})) << "carried out all the same";

    const Dict before = fake_->world().dump();
    fake_->clearRequests();
    const auto dry = testsupport::runProcess({testsupport::Installation::shared().command("kelvo.arm.mgmt_vnet_cidr"),
                                              "--dry_run", file});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_TRUE(writes().empty()) << testing::PrintToString(writes());
    EXPECT_EQ(fake_->world().dump(), before);
    std::vector<std::string> told;
    for (const auto line : base::text::split(dry.err, '\n')) {
        if (line.find("**Alert**") != std::string::npos || line.find("create connection") != std::string::npos)
            told.emplace_back(line);
    }
    const std::string prod = sub("prod");
    EXPECT_EQ(told, (std::vector<std::string>{
                        "**Alert** " + record() + " holds VNet changes an earlier run did not finish: they come first",
                        "  **Alert** the address space write of vnet vnet-a did not end Succeeded (left by an earlier "
                        "run): a real run writes it again, [\"10.1.0.0/16\", \"10.50.0.0/24\"]",
                        "  **Alert** the far sides of the peerings of vnet vnet-a have still to take up its address "
                        "space (left by an earlier run)",
                        "  **Alert** hub connection conn-a of vnet vnet-a is missing (left by an earlier run): a real "
                        "run re-creates it from its record",
                        "  create connection conn-a to hub-1 (rg-net in " + prod + ") -- dry run: a real run creates it",
                    }))
        << dry.err;

    fake_->clearRequests();
    const auto again = testsupport::runProcess(command(file));
    EXPECT_EQ(again.status, 0) << again.err;
    std::vector<std::string> sent = writes();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().rfind("PUT ", 0), 0u) << testing::PrintToString(sent);
    EXPECT_NE(sent.front().find("/virtualNetworks/vnet-a"), std::string::npos) << testing::PrintToString(sent);
    EXPECT_NE(sent.back().find("/hubVirtualNetworkConnections/conn-a"), std::string::npos) << testing::PrintToString(sent);
    EXPECT_EQ(fake_->world().get(vnetId)["properties"]["provisioningState"], "Succeeded");
    EXPECT_NO_THROW(fake_->world().get(connId));
    EXPECT_EQ(fake_->world().get(world_.id("peering", "vnet-b/vnet-b-to-vnet-a"))["properties"]["peeringSyncLevel"],
              "FullyInSync");
    EXPECT_FALSE(std::filesystem::exists(record()));
}

// The far VNet's space changed outside kelvo: the VNet's own end of the peering is stale, and the
// far end reads RemoteNotInSync whatever is done to it. Both ends are synced; an end that
// refuses is named, and the next run syncs it.
TEST_F(MgmtVnetCidrProcess, AnEndOfEitherSideThatIsNotInSyncIsSynced) {
    const std::string local = "vnet-a/vnet-a-to-vnet-b";
    const std::string far = "vnet-b/vnet-b-to-vnet-a";
    const auto level = [&](const std::string& end) {
        return fake_->world().get(world_.id("peering", end))["properties"]["peeringSyncLevel"];
    };
    struct Case {
        const char* name;
        bool ownEndRefused;
    };
    for (const Case& c : std::vector<Case>{{"both ends take it up", false}, {"the VNet's own end refuses", true}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        const std::string file = writeFile({{"vnet-a", "10.50.0.0/24"}});
        fake_->world().seed(world_.id("vnet", "vnet-b"),
                            {{"location", "westeurope"},
                             {"properties", {{"addressSpace", {{"addressPrefixes", {"10.2.0.0/16", "10.20.0.0/16"}}}}}}});
        ASSERT_EQ(level(far), "RemoteNotInSync");
        if (c.ownEndRefused) {
            fake_->addFault(fakes::azure::Fault::refusal("PUT", "/virtualNetworkPeerings/vnet-a-to-vnet-b$", 409,
                                                         "AnotherOperationInProgress", "refused by the test"));
        }
        const auto first = testsupport::runProcess(command(file));
        if (!c.ownEndRefused) {
            EXPECT_EQ(first.status, 0) << first.err;
        } else {
            EXPECT_EQ(first.status, 40) << first.err;
            EXPECT_NE(first.err.find("  **Error** peering vnet-a-to-vnet-b of vnet vnet-a ((AnotherOperationInProgress) "
                                     "refused by the test) has not taken up the address space of vnet vnet-b: its "
                                     "sync stays in " + record() + " for the next run\n"),
                      std::string::npos)
                << first.err;
            EXPECT_EQ(first.err.find("peering vnet-b-to-vnet-a of vnet vnet-b ("), std::string::npos)
                << "the far end took it up: " << first.err;
            EXPECT_EQ(Dict::parse(base::textfile::read(record())), (Dict{{world_.id("vnet", "vnet-a"), {{"peeringSync", true}}}}));
            EXPECT_EQ(level(local), "LocalNotInSync");
            const auto again = testsupport::runProcess(command(file));
            EXPECT_EQ(again.status, 0) << again.err;
        }
        EXPECT_FALSE(std::filesystem::exists(record()));
        EXPECT_EQ(level(local), "FullyInSync");
        EXPECT_EQ(level(far), "FullyInSync");
        EXPECT_EQ(prefixesOf("vnet-a"), Dict({"10.1.0.0/16", "10.50.0.0/24"}));
        EXPECT_NO_THROW(fake_->world().get(world_.id("hubConnection", "hub-1/conn-a")));
    }
}

// A stop waits until vnet-a has its hub connections back (or keeps them down for a write that
// did not end), ends the run before vnet-c, and says what became of the prefix. vnet-b, without
// hub connections, has none kept down.
TEST_F(MgmtVnetCidrProcess, ASignalInTheWindowLetsThePutBackFinishAndStopsBeforeTheNextVnet) {
    const std::string back = "vnet vnet-a has its hub connections back, the run ends here; 10.50.0.0/24 ";
    struct Case {
        const char* name;
        int sig;
        fakes::azure::Fault answeredLate;  // the signal comes while it waits
        bool writeFails;
        bool reconnectRefused;  // the hub connection's re-creation
        std::string line;       // after "stop requested (<signal>): "
        Dict after;
        std::string vnet = "vnet-a";  // changed before vnet-c
    };
    for (const Case& c : std::vector<Case>{
             {"SIGINT during the write", SIGINT, fakes::azure::Fault::late("PUT", "/virtualNetworks/vnet-a$", 3), false,
              false, back + "added to it", {"10.1.0.0/16", "10.50.0.0/24"}},
             {"SIGTERM during the write", SIGTERM, fakes::azure::Fault::late("PUT", "/virtualNetworks/vnet-a$", 3),
              false, false, back + "added to it", {"10.1.0.0/16", "10.50.0.0/24"}},
             {"SIGINT during the hub connection's delete", SIGINT,
              fakes::azure::Fault::late("DELETE", "/hubVirtualNetworkConnections/conn-a$", 3), false, false,
              back + "not added to it (run the command again for that)", {"10.1.0.0/16"}},
             {"SIGINT during the write, the hub connection's re-creation refused", SIGINT,
              fakes::azure::Fault::late("PUT", "/virtualNetworks/vnet-a$", 3), false, true,
              "vnet vnet-a does not have all its hub connections back (the lines above name each one that is not), "
              "the run ends here; 10.50.0.0/24 added to it",
              {"10.1.0.0/16", "10.50.0.0/24"}},
             {"SIGINT during a write that ends Failed", SIGINT,
              fakes::azure::Fault::late("PUT", "/virtualNetworks/vnet-a$", 3), true, false,
              "vnet vnet-a keeps its hub connections down, the run ends here; the write of its address space "
              "(10.50.0.0/24 added) was sent and not seen to end: the next run reads it back and finishes it",
              {"10.1.0.0/16", "10.50.0.0/24"}},
             {"SIGINT during a write that ends Failed, no hub connection", SIGINT,
              fakes::azure::Fault::late("PUT", "/virtualNetworks/vnet-b$", 3), true, false,
              "vnet vnet-b has its hub connections back, the run ends here; the write of its address space "
              "(10.50.0.0/24 added) was sent and not seen to end: the next run reads it back and finishes it",
              {"10.2.0.0/16", "10.50.0.0/24"}, "vnet-b"},
         }) {
        SCOPED_TRACE(c.name);
        SetUp();
        const std::string file = writeFile({{c.vnet, "10.50.0.0/24"}, {"vnet-c", "10.60.0.0/24"}});
        if (c.writeFails) failNextWrite("PUT", "/virtualNetworks/" + c.vnet + "$");
        if (c.reconnectRefused) {
            fake_->addFault(fakes::azure::Fault::refusal("PUT", "/hubVirtualNetworkConnections/conn-a$", 400,
                                                         "InvalidRequestFormat", "refused by the test"));
        }
        fake_->addFault(c.answeredLate);
        const int alreadyHeld = fake_->holding();
        testsupport::Process process(command(file));
        ASSERT_TRUE(fake_->waitUntilHolding(std::chrono::seconds(60), alreadyHeld)) << process.err();
        process.signal(c.sig);
        EXPECT_EQ(process.wait(), 130) << process.err();
        EXPECT_NE(log().find(std::string("**Alert** stop requested (") + (c.sig == SIGINT ? "SIGINT" : "SIGTERM") +
                             "): " + c.line + "\n"),
                  std::string::npos)
            << log();
        EXPECT_EQ(prefixesOf(c.vnet), c.after);
        EXPECT_EQ(prefixesOf("vnet-c"), Dict({"10.3.0.0/16"}));
        for (const auto& w : writes()) EXPECT_EQ(w.find("conn-c"), std::string::npos) << w;
        const bool connectionBack = fake_->world().configuration().dump().find("conn-a") != std::string::npos;
        EXPECT_EQ(connectionBack, c.vnet != "vnet-a" || (!c.writeFails && !c.reconnectRefused));
        EXPECT_EQ(std::filesystem::exists(record(c.vnet)), c.writeFails || c.reconnectRefused);
    }
}

// A write of vnet-a is owed: it ended Failed (Azure carried it out), or the run was killed while
// it was held back (it never landed). Meanwhile the other command adds a prefix to vnet-a and one
// is added by hand. The next run makes the owed change on what the VNet holds then (nothing
// written when it is in place), keeps both, syncs the peering and puts the hub connection back. A
// record of an earlier version, the list alone, keeps them too, and says so.
TEST_F(MgmtVnetCidrProcess, AnOwedWriteKeepsWhatWasAddedMeanwhile) {
    const std::string vnetId = world_.id("vnet", "vnet-a");
    struct Left {
        const char* name;
        std::function<void(const std::string& file)> leave;
        Dict after;    // vnet-a's prefixes once the next run is over
        bool written;  // by the next run
    };
    const std::vector<Left> ways = {
        {"the write ended Failed",
         [this](const std::string& file) { runWithTheWriteEndingFailed(file); },
         {"10.1.0.0/16", "10.50.0.0/24", "10.60.0.0/24", "10.70.0.0/24"}, false},
        {"killed before the write landed", [this](const std::string& file) { killedBeforeTheWriteLands(file); },
         {"10.1.0.0/16", "10.60.0.0/24", "10.70.0.0/24", "10.50.0.0/24"}, true},
    };
    for (const Left& way : ways) {
        for (const bool earlierVersion : {false, true}) {
            SCOPED_TRACE(std::string(way.name) + (earlierVersion ? ", a record of an earlier version" : ""));
            SetUp();
            const auto app = world_.app("migrator");
            env_.set("ARM_TENANT_ID", app.tenant).set("ARM_CLIENT_ID", app.clientId).set("ARM_CLIENT_SECRET", app.secret);
            const std::string file = writeFile({{"vnet-a", "10.50.0.0/24"}});
            way.leave(file);
            if (earlierVersion) makeRecordOfAnEarlierVersion();

            const auto other = testsupport::runProcess(
                {testsupport::Installation::shared().command("kelvo.arm.add_nrvs_cidr"), sub("prod"), "vnet-a",
                 "10.60.0.0/24"},
                dir_.path());
            ASSERT_EQ(other.status, 0) << other.err;
            addPrefixByHand("vnet-a", "10.70.0.0/24");

            fake_->clearRequests();
            const auto again = testsupport::runProcess(command(file));
            EXPECT_EQ(again.status, 0) << again.err;
            EXPECT_EQ(prefixesOf("vnet-a"), way.after);
            const auto sent = writes();
            EXPECT_EQ(std::find(sent.begin(), sent.end(), "PUT " + vnetId) != sent.end(), way.written)
                << testing::PrintToString(sent);
            const std::string kept = "vnet vnet-a holds 10.60.0.0/24, 10.70.0.0/24 beyond the prefix list of a record "
                                     "an earlier version made";
            EXPECT_EQ(again.err.find(kept) != std::string::npos, earlierVersion) << again.err;
            for (const char* end : {"vnet-a/vnet-a-to-vnet-b", "vnet-b/vnet-b-to-vnet-a"})
                EXPECT_EQ(peering(end)["peeringSyncLevel"], "FullyInSync") << end;
            EXPECT_EQ(peering("vnet-b/vnet-b-to-vnet-a")["remoteAddressSpace"]["addressPrefixes"], way.after);
            EXPECT_NO_THROW(fake_->world().get(world_.id("hubConnection", "hub-1/conn-a")));
            EXPECT_FALSE(std::filesystem::exists(record()));
        }
    }
}

// A record of an earlier version owes its list alone. Its rewrite, made on a VNet that holds a
// prefix beyond the list, ends Failed too; that prefix is then removed by hand: the next run
// leaves it removed.
TEST_F(MgmtVnetCidrProcess, AnEarlierVersionsRecordOwesItsListAloneAfterItsRewriteFails) {
    const std::string file = writeFile({{"vnet-a", "10.50.0.0/24"}});
    runWithTheWriteEndingFailed(file);
    makeRecordOfAnEarlierVersion();
    addPrefixByHand("vnet-a", "10.70.0.0/24");
    runWithTheWriteEndingFailed(file);
    removePrefixByHand("vnet-a", "10.70.0.0/24");

    const auto again = testsupport::runProcess(command(file));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(prefixesOf("vnet-a"), Dict({"10.1.0.0/16", "10.50.0.0/24"}));
    EXPECT_FALSE(std::filesystem::exists(record()));
}

// The record is the user's, not the working folder's: a run from another folder (the logs
// below it, as terraform_output is relative) finishes what a killed run left. A record an
// earlier version kept beside the logs is finished from the folder it is in.
TEST_F(MgmtVnetCidrProcess, WhatAKilledRunLeftIsFinishedFromAnyFolder) {
    const testsupport::TempDir first, second;
    std::string file;
    const std::string connId = world_.id("hubConnection", "hub-1/conn-a");
    const auto killedWithItsConnectionDown = [&](const std::string& folder) {
        file = writeFile({{"vnet-a", "10.50.0.0/24"}}, "out");
        killedBeforeTheWriteLands(file, folder);
        EXPECT_THROW(fake_->world().get(connId), std::exception);
    };
    killedWithItsConnectionDown(first.path());
    const auto elsewhere = testsupport::runProcess(command(file), second.path());
    EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
    EXPECT_NE(elsewhere.err.find("**Alert** " + record() + " holds VNet changes an earlier run did not finish"),
              std::string::npos)
        << elsewhere.err;
    EXPECT_NO_THROW(fake_->world().get(connId));
    EXPECT_FALSE(std::filesystem::exists(record()));
    EXPECT_EQ(prefixesOf("vnet-a"), Dict({"10.1.0.0/16", "10.50.0.0/24"}));

    SetUp();
    killedWithItsConnectionDown(first.path());
    const std::string oldPlace = first.file("out/log/mgmt_vnet_cidr-pending.json");
    makeRecordOfAnEarlierVersion();
    std::filesystem::rename(record(), oldPlace);
    const auto there = testsupport::runProcess(command(file), first.path());
    EXPECT_EQ(there.status, 0) << there.err;
    EXPECT_NE(there.err.find("**Alert** out/log/mgmt_vnet_cidr-pending.json holds VNet changes an earlier run did not "
                             "finish"),
              std::string::npos)
        << there.err;
    EXPECT_NO_THROW(fake_->world().get(connId));
    EXPECT_FALSE(std::filesystem::exists(oldPlace));
    EXPECT_FALSE(std::filesystem::exists(record()));
}

// vnet-a deleted while its write is owed (the write ended Failed): the next run, for another
// VNet, drops vnet-a's entry with an alert and goes on. A read that fails otherwise tells
// nothing: the entry stays, and the other VNet is still changed.
TEST_F(MgmtVnetCidrProcess, AVnetDeletedWhileItsChangeIsOwedHasNothingLeftToFinish) {
    const std::string gone = "  **Alert** vnet vnet-a is gone ({}): nothing is left to write, sync or reconnect for it, "
                             "so its entry leaves {} (its hub connections are not re-created: conn-a); the far ends "
                             "of its peerings are left as Azure shows them\n";
    for (const auto& c : unreadCases("vnet", "vnet-a")) {
        SCOPED_TRACE(c.name);
        SetUp();
        runWithTheWriteEndingFailed(writeFile({{"vnet-a", "10.50.0.0/24"}}));
        c.makeItSo();
        const Dict farEnd = peering("vnet-b/vnet-b-to-vnet-a");

        fake_->clearRequests();
        const auto other = testsupport::runProcess(command(writeFile({{"vnet-c", "10.60.0.0/24"}})));
        EXPECT_EQ(prefixesOf("vnet-c"), Dict({"10.3.0.0/16", "10.60.0.0/24"}));
        EXPECT_NO_THROW(fake_->world().get(world_.id("hubConnection", "hub-1/conn-c")));
        for (const auto& w : writes()) EXPECT_EQ(w.find("vnet-a"), std::string::npos) << w;
        if (c.goneCode.empty()) {
            EXPECT_EQ(other.status, 40) << other.err;
            EXPECT_NE(other.err.find("  **Error** vnet vnet-a cannot be read ((AuthorizationFailed) refused by the test): "
                                     "its entry stays in " + record() + " for the next run\n"),
                      std::string::npos)
                << other.err;
            EXPECT_TRUE(std::filesystem::exists(record()));
            continue;
        }
        EXPECT_EQ(other.status, 0) << other.err;
        EXPECT_NE(other.err.find(fmt::format(fmt::runtime(gone), c.goneCode, record())), std::string::npos) << other.err;
        EXPECT_FALSE(std::filesystem::exists(record()));
        EXPECT_EQ(peering("vnet-b/vnet-b-to-vnet-a"), farEnd) << "left as Azure shows it";
    }
}

// hub-1 deleted (or its resource group) while vnet-a's connection to it is owed: the connection
// has nothing left to re-create and leaves the record with an alert, and vnet-a is changed again.
// A hub that cannot be read otherwise keeps the connection owed, and vnet-a as it is.
TEST_F(MgmtVnetCidrProcess, AHubDeletedWhileItsConnectionIsOwedHasNothingLeftToReconnect) {
    for (const auto& c : unreadCases("hub", "hub-1")) {
        SCOPED_TRACE(c.name);
        SetUp();
        runWithTheWriteEndingFailed(writeFile({{"vnet-a", "10.50.0.0/24"}}));
        c.makeItSo();

        const auto next = testsupport::runProcess(command(writeFile({{"vnet-a", "10.51.0.0/24"}})));
        if (c.goneCode.empty()) {
            EXPECT_EQ(next.status, 40) << next.err;
            EXPECT_NE(next.err.find("  **Error** hub connection conn-a of vnet vnet-a cannot be told to be back (its hub "
                                    "cannot be listed)\n"),
                      std::string::npos)
                << next.err;
            EXPECT_TRUE(std::filesystem::exists(record()));
            EXPECT_EQ(prefixesOf("vnet-a"), Dict({"10.1.0.0/16", "10.50.0.0/24"}));
            continue;
        }
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_NE(next.err.find(fmt::format("  **Alert** hub hub-1 of hub connection conn-a of vnet vnet-a is gone ({}): "
                                            "the connection has nothing left to re-create, so it leaves {}\n",
                                            c.goneCode, record())),
                  std::string::npos)
            << next.err;
        EXPECT_FALSE(std::filesystem::exists(record()));
        EXPECT_EQ(prefixesOf("vnet-a"), Dict({"10.1.0.0/16", "10.50.0.0/24", "10.51.0.0/24"}));
    }
}

// A VNet read without its prefix list tells nothing of what it holds: its owed write stays owed,
// with an error line, and nothing is written to it.
TEST_F(MgmtVnetCidrProcess, AnOwedWriteIsNotMadeOnAVnetReadWithoutItsPrefixList) {
    const std::string file = writeFile({{"vnet-a", "10.50.0.0/24"}});
    runWithTheWriteEndingFailed(file);
    auto withoutPrefixes = fakes::azure::Fault::edited(
        "GET", "/virtualNetworks/vnet-a$", [](Dict& body) { body["properties"]["addressSpace"].erase("addressPrefixes"); });
    withoutPrefixes.times = 1000;
    fake_->addFault(withoutPrefixes);

    fake_->clearRequests();
    const auto next = testsupport::runProcess(command(file));
    EXPECT_EQ(next.status, 40) << next.err;
    EXPECT_NE(next.err.find("  **Error** vnet vnet-a reads without a list of address prefixes\n"), std::string::npos)
        << next.err;
    for (const auto& w : writes()) EXPECT_NE(w, "PUT " + world_.id("vnet", "vnet-a"));
    EXPECT_EQ(prefixesOf("vnet-a"), Dict({"10.1.0.0/16", "10.50.0.0/24"}));
    EXPECT_EQ(Dict::parse(base::textfile::read(record()))[world_.id("vnet", "vnet-a")]["addressSpace"],
              Dict({"10.1.0.0/16", "10.50.0.0/24"}));
}

}  // namespace
