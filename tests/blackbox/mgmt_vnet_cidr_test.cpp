// The installed kelvo.arm.mgmt_vnet_cidr as a process on the fake Azure, stopped where a VNet
// has its hub connection taken down: kill -9 at each step, then a run again, leaves the world a
// run without a stop leaves; SIGINT and SIGTERM let the put-back finish and stop the run there.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
        seedWorld(base::textfile::read(kWorld));
        env_.set("KELVO_TEST_MVC_SECRET", world_.app("migrator").secret);
    }

    // The MGMT_VNET_CIDR file asking for these prefixes (VNet name -> CIDR).
    std::string writeFile(const Dict& vnets) const {
        const auto app = world_.app("migrator");
        Dict list = Dict::array();
        for (const auto& [name, cidr] : vnets.items()) list.push_back({{name, cidr}});
        const Dict doc = {{"label", "MGMT_VNET_CIDR"},
                          {"terraform", {{"terraform_output", dir_.path()}}},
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
    std::string record() const { return dir_.file("log/mgmt_vnet_cidr-pending.json"); }
    std::string log() const { return base::textfile::read(dir_.file("log/kelvo.log")); }

    testsupport::TempDir dir_;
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
        fake_->addFault(s.fault);
        const int alreadyHeld = fake_->holding();  // the earlier stops' answers, still held
        testsupport::Process process(command(file));
        ASSERT_TRUE(fake_->waitUntilHolding(std::chrono::seconds(60), alreadyHeld)) << process.err();
        process.signal(SIGKILL);
        EXPECT_EQ(process.wait(), 128 + SIGKILL);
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
    fakes::azure::Outcome failed;
    failed.failCode = "InternalServerError";
    failed.failMessage = "failed by the test";
    fake_->world().scriptOutcome("PUT", "/virtualNetworks/vnet-a$", failed);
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

TEST_F(MgmtVnetCidrProcess, ASignalInTheWindowLetsThePutBackFinishAndStopsBeforeTheNextVnet) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        SetUp();
        const std::string file = writeFile({{"vnet-a", "10.50.0.0/24"}, {"vnet-c", "10.60.0.0/24"}});
        // vnet-a's address write, answered after a while: its change carries on after the signal.
        fake_->addFault(fakes::azure::Fault::late("PUT", "/virtualNetworks/vnet-a$", 3));
        const int alreadyHeld = fake_->holding();
        testsupport::Process process(command(file));
        ASSERT_TRUE(fake_->waitUntilHolding(std::chrono::seconds(60), alreadyHeld)) << process.err();
        process.signal(sig);
        EXPECT_EQ(process.wait(), 130) << process.err();
        EXPECT_EQ(prefixesOf("vnet-a"), Dict({"10.1.0.0/16", "10.50.0.0/24"}));
        EXPECT_NO_THROW(fake_->world().get(world_.id("hubConnection", "hub-1/conn-a")));
        EXPECT_EQ(prefixesOf("vnet-c"), Dict({"10.3.0.0/16"}));
        for (const auto& w : writes()) EXPECT_EQ(w.find("conn-c"), std::string::npos) << w;
        EXPECT_FALSE(std::filesystem::exists(record()));
        EXPECT_NE(log().find(std::string("**Alert** stop requested (") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                             "): vnet vnet-a has its hub connections back, the run ends here"),
                  std::string::npos);
    }
}

}  // namespace
