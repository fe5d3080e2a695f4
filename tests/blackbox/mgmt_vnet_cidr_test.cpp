// The installed kelvo.arm.mgmt_vnet_cidr as a process on the fake Azure, stopped where a VNet
// has its hub connection taken down: kill -9 at each step, then a run again, leaves the world a
// run without a stop leaves; SIGINT and SIGTERM let the put-back finish and stop the run there.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
        bool syncPending;  // recorded for the far side of vnet-a's peering
    };
    for (const Stop& s : std::vector<Stop>{
             {"before the hub connection's delete", fakes::azure::Fault::heldBack("DELETE", "/hubVirtualNetworkConnections/conn-a$"), false},
             {"the delete accepted, its wait not over", fakes::azure::Fault::heldBack("GET", "/operations/"), false},
             {"before the address space is written", fakes::azure::Fault::heldBack("PUT", "/virtualNetworks/vnet-a$"), true},
             {"written, waiting while the VNet is Updating", fakes::azure::Fault::heldBack("GET", "/virtualNetworks/vnet-a$", 2), true},
             {"before the far side takes up the space", fakes::azure::Fault::heldBack("PUT", "/virtualNetworkPeerings/vnet-b-to-vnet-a$"), true},
             {"the far side's sync sent, its wait not over", fakes::azure::Fault::heldBack("GET", "/virtualNetworkPeerings/vnet-b-to-vnet-a$", 2), true},
             {"before the hub connection is re-created", fakes::azure::Fault::heldBack("PUT", "/hubVirtualNetworkConnections/conn-a$"), false},
             {"the re-creation accepted, its wait not over", fakes::azure::Fault::heldBack("GET", "/operations/", 2), false},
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

        const auto again = testsupport::runProcess(command(file));
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(nlohmann::json::diff(nlohmann::json::parse(expected.dump()),
                                       nlohmann::json::parse(fake_->world().configuration().dump())),
                  nlohmann::json::array());
        EXPECT_FALSE(std::filesystem::exists(record()));
        EXPECT_NE(log().find("holds VNet changes an earlier run did not finish: they come first"), std::string::npos);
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
