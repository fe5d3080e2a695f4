// kelvo.arm.mgmt_vnet_cidr on the fake Azure, from a file of either kind: prefixes added to
// and removed from three VNets in two subscriptions, one of them peered and one connected to
// a virtual hub; dry run, a VNet that is not there, and the early stops.
#include "kelvo/arm/_vnet_cidr_mgmt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "cloud/azure/credentials.hpp"
#include "kelvo/testreset.hpp"
#include "scenario/command_run.hpp"
#include "support/azure_fixture.hpp"
#include "support/tempdir.hpp"

namespace {

using base::Dict;
using Lines = std::vector<std::string>;

// Runs the VNet command in this process against a fake Azure seeded from this text, then reads the
// changed world back. writeFile produces the same request in either of two file layouts, run
// executes the command on it, and the tests compare the console, exit status, address prefixes,
// peerings and hub connection. Injected refusals make single steps fail, and a second run of the
// same file shows that the work is then completed. Tests that go through both layouts call SetUp
// again, so that each layout starts from the seeded world.
const char* const kWorld = R"(
tenants:
  contoso:
    apps:
      migrator: {subscriptions: [prod, shared]}
subscriptions:
  prod:
    resourceGroups:
      rg-net:
        vnets:
          vnet-a: {addressSpace: [10.1.0.0/16]}
          vnet-h: {addressSpace: [10.2.0.0/16]}
        virtualWans:
          wan-1:
            hubs:
              hub-1: {addressPrefix: 10.100.0.0/24, connections: {conn-h: {vnet: vnet-h}}}
  shared:
    resourceGroups:
      rg-shared:
        vnets:
          vnet-s: {addressSpace: [10.3.0.0/16]}
          vnet-p: {addressSpace: [10.4.0.0/16]}
peerings:
  - {from: vnet-a, to: vnet-p}
)";

// The two layouts the command accepts. MgmtVnetCidr lists its accounts under vnet_cidr with the
// sign-in data in each of them; Azure lists them under account_info, with the sign-in data once
// under applications.
enum class Kind { MgmtVnetCidr, Azure };

class MgmtVnetCidrRun : public testsupport::FakeAzureTest {
protected:
    void SetUp() override {
        seedWorld(kWorld);
        // The files name this variable and do not hold the secret. It can be set only after
        // seeding, when the world knows the secret of its app.
        env_.set("KELVO_TEST_MVC_SECRET", world_.app("migrator").secret);
        // The record of a sync still owed is kept below this folder, so each test has its own
        // records and leaves the user's state folder alone.
        env_.set("XDG_STATE_HOME", state_.path());
        // SetUp also runs in the middle of a test. A record left from the round before would make
        // the next run start with a sync that belongs to the old world.
        std::filesystem::remove_all(state_.file("kelvo"));
    }
    // Cached sign-in tokens outlive a single run in this process; dropping them makes the next
    // test sign in to its own world.
    void TearDown() override { cloud::azure::resetTokenCacheForTest(); }

    // The file of that kind asking for vnetCidrs[i] on vnet-a, vnet-h and vnet-s, and for
    // extra VNets of prod (name -> cidr).
    std::string writeFile(Kind kind, const std::vector<std::string>& vnetCidrs, const Dict& extra = Dict::object()) {
        // vnetCidrs must have three entries, as they are read by index without a check. An empty
        // text lists the VNet without a prefix to change, which the tests use with the Azure
        // layout.
        const auto app = world_.app("migrator");
        const Dict vwan = {{"subscription_id", sub("prod")}, {"resource_group", "rg-net"}, {"vhub", "hub-1"}};
        Dict doc;
        if (kind == Kind::MgmtVnetCidr) {
            const auto account = [&](const std::string& subscription, Dict vnets, Dict hub) {
                return Dict{{"arm_subscription_id", sub(subscription)},
                            {"arm_directory_id", app.tenant},
                            {"arm_application_id", app.clientId},
                            {"arm_application_secret_env", "KELVO_TEST_MVC_SECRET"},
                            {"vwan", hub},
                            {"vnets", vnets}};
            };
            const auto shortForm = [](const std::string& name, const Dict& cidrs) {
                Dict entry = Dict::object();
                entry[name] = cidrs;
                return entry;
            };
            // The long form and the short "name: 'cidr,cidr'" one side by side.
            Dict prodVnets = Dict::array();
            prodVnets.push_back({{"vnet_name", "vnet-a"}, {"vnet_rg", "rg-net"}, {"nrvs_cidr", vnetCidrs[0]}});
            prodVnets.push_back(shortForm("vnet-h", vnetCidrs[1]));
            for (const auto& [name, cidr] : extra.items()) prodVnets.push_back(shortForm(name, cidr));
            Dict accounts = Dict::array();
            accounts.push_back(account("prod", prodVnets, vwan));
            // No hub is named for the shared subscription. This layout writes that as a null vwan,
            // while the Azure layout below leaves the key out, so both spellings are covered.
            accounts.push_back(account("shared", Dict::array({shortForm("vnet-s", vnetCidrs[2])}), nullptr));
            doc = {{"label", "MGMT_VNET_CIDR"}, {"terraform", {{"terraform_output", dir_.path()}}}, {"vnet_cidr", accounts}};
        } else {
            // Each VNet names its group here, under resource_group and not under vnet_rg as in the
            // long form above.
            const auto vnet = [](const std::string& name, const std::string& group, const std::string& cidr) {
                return Dict{{"vnet_name", name}, {"resource_group", group}, {"nrvs_cidr", cidr}};
            };
            Dict prodVnets = Dict::array({vnet("vnet-a", "rg-net", vnetCidrs[0]), vnet("vnet-h", "rg-net", vnetCidrs[1])});
            for (const auto& [name, cidr] : extra.items()) prodVnets.push_back(vnet(name, "rg-net", cidr.get<std::string>()));
            const Dict application = {{"apps", "norvalis"},
                                      {"dir_id", app.tenant},
                                      {"app_id", app.clientId},
                                      {"secret_env", "KELVO_TEST_MVC_SECRET"}};
            Dict accounts = Dict::array();
            accounts.push_back({{"subscription_id", sub("prod")}, {"vwan", vwan}, {"vnets", prodVnets}});
            accounts.push_back({{"subscription_id", sub("shared")},
                                {"vnets", Dict::array({vnet("vnet-s", "rg-shared", vnetCidrs[2])})}});
            doc = {{"label", "AZURE"},
                   {"norvalis", {{"controller_ip", "203.0.113.10"}}},
                   {"terraform", {{"terraform_output", dir_.path()}}},
                   {"applications", Dict::array({application})},
                   {"account_info", accounts}};
        }
        const std::string path = dir_.file("vnets.yaml");
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before the command reads it. The path is the same for each call, and a second call
        // replaces the file.
        std::ofstream(path) << doc.dump();  // JSON is YAML
        return path;
    }

    // Adds the program name in front, as main expects it in argv, and hands over the reset of the
    // process-wide state, so that one run does not see what another left in memory.
    static scenario::CommandOutcome run(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"kelvo.arm.mgmt_vnet_cidr"};
        argv.insert(argv.end(), args.begin(), args.end());
        return scenario::runInProcess(kelvo::arm::_vnet_cidr_mgmt::main, argv, kelvo::resetAllForTest);
    }

    // dir_ holds the run file and is the terraform output folder; state_ holds the records that
    // have to last from one run to the next.
    testsupport::TempDir dir_, state_;
};

TEST_F(MgmtVnetCidrRun, AddsAndRemovesThePrefixesOfEveryListedVnetFromEitherKindOfFile) {
    for (const Kind kind : {Kind::MgmtVnetCidr, Kind::Azure}) {
        SCOPED_TRACE(kind == Kind::Azure ? "AZURE" : "MGMT_VNET_CIDR");
        SetUp();
        // The same snapshot serves twice: the dry run must leave the world equal to it, and adding
        // followed by --delete must lead back to it.
        const Dict before = fake_->world().configuration();
        const std::string file = writeFile(kind, {"10.91.0.0/24", "10.92.0.0/24,10.93.0.0/24", "10.94.0.0/24"});

        // Requests are not cleared again in this round, so the count of hub writes further down
        // covers the dry run as well as the real one; it works because the dry run wrote nothing.
        fake_->clearRequests();
        const auto dry = run({"--dry_run", file});
        EXPECT_EQ(dry.status, 0) << testing::PrintToString(dry.console);
        EXPECT_EQ(writes(), Lines{});
        EXPECT_EQ(fake_->world().configuration(), before);
        const auto said = [](const scenario::CommandOutcome& o, const std::string& line) {
            return std::find(o.console.begin(), o.console.end(), line) != o.console.end();
        };
        EXPECT_TRUE(said(dry, "kelvo.arm.mgmt_vnet_cidr --dry_run " + file)) << "the command line is recorded";
        EXPECT_TRUE(said(dry, "- to add cidr 10.91.0.0/24")) << testing::PrintToString(dry.console);

        const auto added = run({file});
        EXPECT_EQ(added.status, 0) << testing::PrintToString(added.console);
        EXPECT_EQ(prefixesOf("vnet-a"), Dict({"10.1.0.0/16", "10.91.0.0/24"}));
        EXPECT_EQ(prefixesOf("vnet-h"), Dict({"10.2.0.0/16", "10.92.0.0/24", "10.93.0.0/24"}));
        EXPECT_EQ(prefixesOf("vnet-s"), Dict({"10.3.0.0/16", "10.94.0.0/24"}));
        // vnet-p is not in the file and lies in the other subscription, but its peering keeps a
        // copy of vnet-a's address space. The copy must hold the new prefix too.
        const Dict back = fake_->world().get(world_.id("peering", "vnet-p/vnet-p-to-vnet-a"))["properties"];
        EXPECT_EQ(back["remoteAddressSpace"]["addressPrefixes"], Dict({"10.1.0.0/16", "10.91.0.0/24"}));
        EXPECT_EQ(back["peeringSyncLevel"], "FullyInSync");
        std::size_t hubWrites = 0;
        for (const auto& w : writes()) hubWrites += w.find("/hubVirtualNetworkConnections/conn-h") != std::string::npos;
        EXPECT_EQ(hubWrites, 2u) << "conn-h deleted and re-created";
        EXPECT_NO_THROW(fake_->world().get(world_.id("hubConnection", "hub-1/conn-h")));

        // The same file with --delete takes out the prefixes it lists. Comparing the whole
        // configuration also proves that the peering copy and the hub connection are back as they
        // were.
        const auto removed = run({"--delete", file});
        EXPECT_EQ(removed.status, 0) << testing::PrintToString(removed.console);
        EXPECT_EQ(fake_->world().configuration(), before);
    }
}

TEST_F(MgmtVnetCidrRun, AVnetThatIsNotThereOrCannotChangeIsAnErrorLineAndTheOthersAreStillChanged) {
    for (const Kind kind : {Kind::MgmtVnetCidr, Kind::Azure}) {
        SCOPED_TRACE(kind == Kind::Azure ? "AZURE" : "MGMT_VNET_CIDR");
        SetUp();
        // vnet-a's CIDR has host bits; an AZURE file's VNet may have no nrvs_cidr at all.
        const std::string hubCidr = kind == Kind::Azure ? "" : "10.92.0.0/24";
        const std::string file =
            writeFile(kind, {"10.91.0.1/24", hubCidr, "10.94.0.0/24"}, {{"vnet-gone", "10.95.0.0/24"}});
        const auto outcome = run({file});
        EXPECT_EQ(outcome.status, 40);
        // Keeps the part of an error line before its first colon, so "**Error** vnet vnet-a: ..."
        // is compared without the reason. A line without a colon is kept whole, since substr then
        // takes everything.
        std::vector<std::string> errors;
        for (const auto& line : outcome.console)
            if (line.rfind("**Error**", 0) == 0) errors.push_back(line.substr(0, line.find(':')));
        EXPECT_EQ(errors, (Lines{"**Error** vnet vnet-a", "**Error** vnet vnet-gone not found"}))
            << testing::PrintToString(outcome.console);
        EXPECT_EQ(prefixesOf("vnet-a"), Dict({"10.1.0.0/16"}));
        EXPECT_EQ(prefixesOf("vnet-h"),
                  kind == Kind::Azure ? Dict({"10.2.0.0/16"}) : Dict({"10.2.0.0/16", "10.92.0.0/24"}));
        EXPECT_NO_THROW(fake_->world().get(world_.id("hubConnection", "hub-1/conn-h")));
        EXPECT_EQ(prefixesOf("vnet-s"), Dict({"10.3.0.0/16", "10.94.0.0/24"})) << "a later subscription still runs";
    }
}

// A far side that refused its sync keeps the VNet marked: the run ends 40, and the next one
// with the same file syncs it before anything else.
TEST_F(MgmtVnetCidrRun, AFarSideThatRefusedItsSyncIsSyncedByTheNextRun) {
    // vnet-h gets no prefix, which keeps the hub connection out of this test.
    const std::string file = writeFile(Kind::Azure, {"10.91.0.0/24", "", "10.94.0.0/24"});
    // Only the write to vnet-p's side of the peering is refused, so vnet-a itself gets its prefix.
    // The refusal must be used up in the first run, or the second could not end with 0.
    fake_->addFault(fakes::azure::Fault::refusal("PUT", "/virtualNetworkPeerings/vnet-p-to-vnet-a$", 409,
                                                 "AnotherOperationInProgress", "refused by the test"));
    const auto refused = run({file});
    EXPECT_EQ(refused.status, 40) << testing::PrintToString(refused.console);
    // The record's name is made of the lower-case subscription id and the VNet's name, so each
    // VNet has a record of its own.
    const std::string record =
        state_.file("kelvo/mgmt_vnet_cidr-pending." + base::text::lower(sub("prod")) + ".vnet-a.json");
    ASSERT_TRUE(std::filesystem::exists(record));
    // A function and not a stored value, because the peering has to be read anew after each run.
    const auto farSide = [&] { return fake_->world().get(world_.id("peering", "vnet-p/vnet-p-to-vnet-a"))["properties"]; };
    EXPECT_EQ(farSide()["peeringSyncLevel"], "LocalNotInSync");

    const auto again = run({file});
    EXPECT_EQ(again.status, 0) << testing::PrintToString(again.console);
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_EQ(farSide()["peeringSyncLevel"], "FullyInSync");
    EXPECT_EQ(farSide()["remoteAddressSpace"]["addressPrefixes"], Dict({"10.1.0.0/16", "10.91.0.0/24"}));
}

// A hub connection that cannot be read: that VNet keeps its connection and its address space
// (none of its connections is deleted), the others are changed; run again, it is changed too.
TEST_F(MgmtVnetCidrRun, AHubConnectionThatCannotBeReadLeavesItsVnetAsItIsForTheNextRun) {
    const std::string file = writeFile(Kind::MgmtVnetCidr, {"10.91.0.0/24", "10.92.0.0/24", "10.94.0.0/24"});
    // The pattern ends at the collection, so it refuses listing the hub's connections and would
    // not match a request for conn-h itself.
    fake_->addFault(fakes::azure::Fault::refusal("GET", "/virtualHubs/hub-1/hubVirtualNetworkConnections$", 403,
                                                 "AuthorizationFailed", "refused by the test"));
    const auto first = run({file});
    EXPECT_EQ(first.status, 40);
    EXPECT_NE(std::find(first.console.begin(), first.console.end(),
                        "**Error** vnet vnet-h: (AuthorizationFailed) refused by the test"),
              first.console.end())
        << testing::PrintToString(first.console);
    EXPECT_EQ(prefixesOf("vnet-h"), Dict({"10.2.0.0/16"}));
    EXPECT_NO_THROW(fake_->world().get(world_.id("hubConnection", "hub-1/conn-h")));
    EXPECT_EQ(prefixesOf("vnet-a"), Dict({"10.1.0.0/16", "10.91.0.0/24"}));

    // vnet-a and vnet-s already have their prefixes from the first run, and the run still ends
    // with 0: a prefix that is already there is no error, so the same file can be run again.
    const auto again = run({file});
    EXPECT_EQ(again.status, 0) << testing::PrintToString(again.console);
    EXPECT_EQ(prefixesOf("vnet-h"), Dict({"10.2.0.0/16", "10.92.0.0/24"}));
    EXPECT_NO_THROW(fake_->world().get(world_.id("hubConnection", "hub-1/conn-h")));
}

TEST_F(MgmtVnetCidrRun, AMissingFileAWrongKindAndABadCommandLineStopAtOnce) {
    const std::string wrongKind = dir_.file("lower.yaml");
    // The content fits the first layout and only the case of the label is wrong, so the label
    // alone decides and is compared exactly.
    std::ofstream(wrongKind) << "label: mgmt_vnet_cidr\nvnet_cidr: []\n";
    const std::string noLabel = dir_.file("nolabel.yaml");
    std::ofstream(noLabel) << "vnet_cidr: []\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    for (const Case& c : std::vector<Case>{
             {"missing file", {dir_.file("none.yaml")}, 1,
              "YAML File does not exist\n  there is no file " + dir_.file("none.yaml") + "\n"},
             {"a folder", {dir_.path()}, 1, "YAML File does not exist\n  " + dir_.path() + " is a directory\n"},
             {"label in lower case", {wrongKind}, 1, "**Alert** expecting MGMT_VNET_CIDR or AZURE type yaml\n"},
             {"no label", {noLabel}, 1, "**Alert** expecting MGMT_VNET_CIDR or AZURE type yaml\n"},
             {"no file named", {"--dry_run"}, 2, ""},
             {"unknown option", {"--force", noLabel}, 2, ""},
         }) {
        SCOPED_TRACE(c.name);
        fake_->clearRequests();
        const auto outcome = run(c.args);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.out, c.out);
        // No request at all reached Azure, so these stops come before any sign-in.
        EXPECT_TRUE(fake_->requests().empty());
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.file("log"))) << "nothing was logged";
}

}  // namespace
