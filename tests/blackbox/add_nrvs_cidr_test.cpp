// kelvo.arm.add_nrvs_cidr as an operator runs it: the installed command as a process against
// the fake Azure, the credential from the environment, its lines on standard output, its log
// files in the working folder and the records of a peering it takes down in the state folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "base/textfile.hpp"
#include "support/azure_fixture.hpp"
#include "support/installation.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace {

using base::Dict;

// vnet-a is peered with a VNet of another subscription; vnet-x's peering has no far side;
// vnet-h is connected to a virtual hub and peered too; vnet-d has two peerings.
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
          vnet-solo: {addressSpace: [10.1.0.0/16]}
          vnet-a: {addressSpace: [10.2.0.0/16, 10.3.0.0/16]}
          vnet-x: {addressSpace: [10.5.0.0/16]}
          vnet-h: {addressSpace: [10.6.0.0/16]}
          vnet-six: {addressSpace: [10.7.0.0/16, '::/0']}
          vnet-d: {addressSpace: [10.10.0.0/16]}
        virtualWans:
          wan-1:
            hubs:
              hub-1: {addressPrefix: 10.100.0.0/24, connections: {conn-h: {vnet: vnet-h}}}
  shared:
    resourceGroups:
      rg-shared:
        vnets:
          vnet-p: {addressSpace: [10.4.0.0/16]}
          vnet-q: {addressSpace: [10.44.0.0/16]}
          vnet-r: {addressSpace: [10.46.0.0/16]}
peerings:
  - {from: vnet-a, to: vnet-p, allowForwardedTraffic: true}
  - {from: vnet-x, to: vnet-p, both: false}
  - {from: vnet-h, to: vnet-p}
  - {from: vnet-d, to: vnet-p}
  - {from: vnet-d, to: vnet-r}
)";

class AddNrvsCidr : public testsupport::FakeAzureTest {
protected:
    void SetUp() override {
        seedWorld(kWorld);
        const auto app = world_.app("migrator");
        env_.set("ARM_TENANT_ID", app.tenant).set("ARM_CLIENT_ID", app.clientId).set("ARM_CLIENT_SECRET", app.secret);
        env_.set("XDG_STATE_HOME", state_.path());
        std::filesystem::remove_all(state_.file("kelvo"));
    }

    std::vector<std::string> command(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{testsupport::Installation::shared().command("kelvo.arm.add_nrvs_cidr")};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    testsupport::ProcessResult run(const std::vector<std::string>& args, const std::string& cwd = {}) const {
        return testsupport::runProcess(command(args), cwd.empty() ? dir_.path() : cwd);
    }
    // Where the ends of vnet's peering are kept while it is down.
    std::string pending(const std::string& vnet = "vnet-a") const {
        return state_.file("kelvo/add_nrvs_cidr-pending." + base::text::lower(sub("prod")) + "." + vnet + ".json");
    }
    Dict peering(const std::string& end) const {
        return fake_->world().get(world_.id("peering", end))["properties"];
    }
    // The next create-or-update of the resource whose path ends so is carried out and then ends
    // Failed.
    static void failNextPut(const std::string& pathEnd) { failNextWrite("PUT", "/" + pathEnd + "$"); }
    // The next `times` reads of the VNet answered without its prefix list.
    static fakes::azure::Fault withoutPrefixes(const std::string& vnet, int times) {
        auto f = fakes::azure::Fault::edited("GET", "/virtualNetworks/" + vnet + "$", [](Dict& body) {
            body["properties"]["addressSpace"].erase("addressPrefixes");
        });
        f.times = times;
        return f;
    }
    // The run killed while the request the fault holds back waits.
    void killedWhileHeld(const std::vector<std::string>& args, const fakes::azure::Fault& held) const {
        killWhileHeld(held, command(args), dir_.path());
    }
    // The record as a record of an earlier version holds it: the prefix list alone.
    void makeRecordOfAnEarlierVersion() const {
        Dict kept = Dict::parse(base::textfile::read(pending()));
        kept["addressSpace"].erase("addressChange");
        base::textfile::replace(pending(), kept.dump(2) + "\n");
    }
    // The world as a JSON diff from `from`: empty when they agree.
    nlohmann::json changesFrom(const Dict& from) const {
        return nlohmann::json::diff(nlohmann::json::parse(from.dump()),
                                    nlohmann::json::parse(fake_->world().configuration().dump()));
    }
    std::string logFile(const std::string& name) const {
        std::ifstream in(dir_.file(name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    testsupport::TempDir dir_, state_;
};

TEST_F(AddNrvsCidr, AVnetWithoutPeeringsGetsThePrefixOrSaysWhyNot) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
        Dict after;
    };
    for (const Case& c : std::vector<Case>{
             {"add", {"10.9.0.0/24"}, "- found vnet-solo\n- add cidr 10.9.0.0/24\n", {"10.1.0.0/16", "10.9.0.0/24"}},
             {"already there", {"10.9.0.0/24"}, "- found vnet-solo\n  10.9.0.0/24 already existed in vnet-solo\n",
              {"10.1.0.0/16", "10.9.0.0/24"}},
             {"another spelling is another prefix", {"--delete", "10.9.0.0/024"},
              "- found vnet-solo\n  10.9.0.0/024 not found in vnet-solo\n", {"10.1.0.0/16", "10.9.0.0/24"}},
             {"delete", {"--delete", "10.9.0.0/24"}, "- found vnet-solo\n- remove cidr 10.9.0.0/24\n", {"10.1.0.0/16"}},
             {"not there", {"10.9.0.0/24", "--delete"}, "- found vnet-solo\n  10.9.0.0/24 not found in vnet-solo\n",
              {"10.1.0.0/16"}},
         }) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {sub("prod"), "vnet-solo"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(prefixesOf("vnet-solo"), c.after);
    }
}

TEST_F(AddNrvsCidr, ThePeeringIsTakenDownOnBothSidesAndPutBackAroundTheChange) {
    const auto flagsOf = [&](const std::string& end) {
        const Dict p = peering(end);
        return Dict{p["allowVirtualNetworkAccess"], p["allowForwardedTraffic"], p["allowGatewayTransit"],
                    p["useRemoteGateways"], p["peeringState"], p["peeringSyncLevel"]};
    };
    const Dict localFlags = flagsOf("vnet-a/vnet-a-to-vnet-p");
    const Dict remoteFlags = flagsOf("vnet-p/vnet-p-to-vnet-a");
    ASSERT_EQ(localFlags[1], true);
    const auto result = run({sub("prod"), "vnet-a", "10.8.0.0/24"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "- found vnet-a\n"
                          "- getRemotePeering:\n"
                          "  local subscription id: " + sub("prod") + "\n"
                          "  local resource group: rg-net\n"
                          "  local vnet name: vnet-a\n"
                          "  local peering name: vnet-a-to-vnet-p\n"
                          "  expected remote subscription id: " + sub("shared") + "\n"
                          "  expected remote resource group: rg-shared\n"
                          "  expected remote vnet name: vnet-p\n"
                          "  found remote peering name: vnet-p-to-vnet-a\n"
                          "- delete peering vnet-a-to-vnet-p\n"
                          "- delete peering vnet-p-to-vnet-a\n"
                          "- add cidr 10.8.0.0/24\n"
                          "- add peering vnet-a-to-vnet-p\n"
                          "- add peering vnet-p-to-vnet-a\n");
    EXPECT_EQ(prefixesOf("vnet-a"), Dict({"10.2.0.0/16", "10.3.0.0/16", "10.8.0.0/24"}));
    EXPECT_EQ(flagsOf("vnet-a/vnet-a-to-vnet-p"), localFlags);
    EXPECT_EQ(flagsOf("vnet-p/vnet-p-to-vnet-a"), remoteFlags);
    EXPECT_EQ(localFlags[4], "Connected");
    EXPECT_EQ(localFlags[5], "FullyInSync");
    EXPECT_EQ(peering("vnet-p/vnet-p-to-vnet-a")["remoteAddressSpace"]["addressPrefixes"], prefixesOf("vnet-a"));
    const auto sent = writes();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].rfind("DELETE ", 0), 0u);
    EXPECT_EQ(sent[2].rfind("PUT ", 0), 0u);
    EXPECT_NE(sent[2].find("/virtualNetworks/vnet-a"), std::string::npos);
    // Azure derives the remote address space of a peering it makes: a body carrying the one
    // read before the change would bring it back.
    for (const auto& r : fake_->requests()) {
        if (r.method == "PUT" && r.path.find("/virtualNetworkPeerings/") != std::string::npos) {
            EXPECT_EQ(r.body.find("remoteAddressSpace"), std::string::npos) << r.path;
            EXPECT_EQ(r.body.find("remoteVirtualNetworkAddressSpace"), std::string::npos) << r.path;
        }
    }

    const auto removed = run({sub("prod"), "vnet-a", "10.2.0.0/16", "--delete"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(prefixesOf("vnet-a"), Dict({"10.3.0.0/16", "10.8.0.0/24"}));
}

TEST_F(AddNrvsCidr, AFailureLeavesThePeeringAsItWasAndEndsWithOne) {
    const auto fault = [](const char* method, const char* pattern) {
        fakes::azure::Fault f;
        f.method = method;
        f.pathPattern = pattern;
        f.status = 400;
        f.code = "InvalidRequestFormat";
        f.message = "refused by the test";
        return f;
    };
    struct Case {
        const char* name;
        const char* vnet;
        std::vector<fakes::azure::Fault> faults;
        std::string lastLine;
        bool deletes;
    };
    for (const Case& c : std::vector<Case>{
             {"far side not found", "vnet-x", {}, "  failed to found remote peering info", false},
             {"address change refused", "vnet-a", {fault("PUT", "/virtualNetworks/vnet-a$")},
              "- add peering vnet-p-to-vnet-a", true},
             {"remote delete refused", "vnet-a", {fault("DELETE", "/vnet-p-to-vnet-a$")},
              "- add peering vnet-a-to-vnet-p", true},
             // Sent, so the end may be gone: it is put back once it is.
             {"the wait for the local delete fails", "vnet-a", {fault("GET", "/operations/")},
              "- add peering vnet-a-to-vnet-p", true},
         }) {
        SCOPED_TRACE(c.name);
        SetUp();
        const Dict before = fake_->world().configuration();
        for (const auto& f : c.faults) fake_->addFault(f);
        fake_->clearRequests();
        const auto result = run({sub("prod"), c.vnet, "10.8.0.0/24"});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find("**Error** "), std::string::npos) << result.err;
        EXPECT_EQ(result.out.substr(result.out.rfind('\n', result.out.size() - 2) + 1), c.lastLine + "\n")
            << result.out;
        EXPECT_EQ(changesFrom(before), nlohmann::json::array());
        EXPECT_FALSE(std::filesystem::exists(pending())) << "both ends are back";
        bool deleted = false;
        for (const auto& w : writes()) deleted = deleted || w.rfind("DELETE ", 0) == 0;
        EXPECT_EQ(deleted, c.deletes);
    }
}

TEST_F(AddNrvsCidr, AnEndThatCannotBePutBackStaysOnDiskAndTheNextRunPutsItBackFirst) {
    const Dict before = fake_->world().configuration();
    // The address change refused, and then the remote end's put-back.
    for (const char* pattern : {"/virtualNetworks/vnet-a$", "/vnet-p-to-vnet-a$"})
        fake_->addFault(fakes::azure::Fault::refusal("PUT", pattern, 400, "InvalidRequestFormat", "refused by the test"));
    const auto failed = run({sub("prod"), "vnet-a", "10.8.0.0/24"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("**Error** peering vnet-p-to-vnet-a could not be put back, it stays in " + pending() +
                              " for the next run"),
              std::string::npos)
        << failed.err;
    ASSERT_TRUE(std::filesystem::exists(pending()));
    EXPECT_THROW(fake_->world().get(world_.id("peering", "vnet-p/vnet-p-to-vnet-a")), std::exception);

    // A run for another subscription leaves it; any run for its own, from any folder, puts it
    // back first.
    const auto elsewhere = run({sub("shared"), "vnet-q", "10.45.0.0/24"});
    EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
    EXPECT_EQ(elsewhere.err, "");
    ASSERT_TRUE(std::filesystem::exists(pending()));
    const testsupport::TempDir otherFolder;
    const auto again = run({sub("prod"), "vnet-solo", "10.9.0.0/24"}, otherFolder.path());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("**Alert** " + pending() + " holds a peering an earlier run took down"),
              std::string::npos)
        << again.err;
    EXPECT_EQ(again.out, "- add peering vnet-p-to-vnet-a\n- found vnet-solo\n- add cidr 10.9.0.0/24\n");
    EXPECT_FALSE(std::filesystem::exists(pending()));
    const auto changed = changesFrom(before);
    ASSERT_EQ(changed.size(), 2u) << changed.dump(2);  // the two new prefixes, and nothing else
    EXPECT_NE(changed.dump().find("10.9.0.0/24"), std::string::npos) << changed.dump(2);
    EXPECT_NE(changed.dump().find("10.45.0.0/24"), std::string::npos) << changed.dump(2);
}

TEST_F(AddNrvsCidr, KilledAtEachStepARunAgainLeavesWhatAWholeRunLeaves) {
    const std::vector<std::string> args = {sub("prod"), "vnet-a", "10.8.0.0/24"};
    ASSERT_EQ(run(args).status, 0);
    const Dict expected = fake_->world().configuration();
    struct Stop {
        const char* name;
        fakes::azure::Fault fault;
    };
    // Each long-running step is polled once: the n-th poll is the n-th step's.
    for (const Stop& s : std::vector<Stop>{
             {"before the local delete", fakes::azure::Fault::heldBack("DELETE", "/vnet-a-to-vnet-p$")},
             {"the local delete accepted", fakes::azure::Fault::heldBack("GET", "/operations/", 1)},
             {"before the remote delete", fakes::azure::Fault::heldBack("DELETE", "/vnet-p-to-vnet-a$")},
             {"the remote delete accepted", fakes::azure::Fault::heldBack("GET", "/operations/", 2)},
             {"before the address change", fakes::azure::Fault::heldBack("PUT", "/virtualNetworks/vnet-a$")},
             {"the address change accepted", fakes::azure::Fault::heldBack("GET", "/operations/", 3)},
             {"before the local re-creation", fakes::azure::Fault::heldBack("PUT", "/vnet-a-to-vnet-p$")},
             {"the local re-creation accepted", fakes::azure::Fault::heldBack("GET", "/operations/", 4)},
             {"before the remote re-creation", fakes::azure::Fault::heldBack("PUT", "/vnet-p-to-vnet-a$")},
             {"the remote re-creation accepted", fakes::azure::Fault::heldBack("GET", "/operations/", 5)},
         }) {
        SCOPED_TRACE(s.name);
        SetUp();
        killedWhileHeld(args, s.fault);
        ASSERT_TRUE(std::filesystem::exists(pending())) << "both ends are on disk";
        EXPECT_EQ(Dict::parse(base::textfile::read(pending()))["peeringEnds"].size(), 2u);

        const testsupport::TempDir otherFolder;  // nothing hangs on the folder it was run from
        const auto again = run(args, otherFolder.path());
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(changesFrom(expected), nlohmann::json::array());
        EXPECT_FALSE(std::filesystem::exists(pending()));
    }
}

TEST_F(AddNrvsCidr, ASignalWhileThePeeringIsDownWaitsUntilItIsBack) {
    // The address change answered after a while, both ends down meanwhile.
    fake_->addFault(fakes::azure::Fault::late("PUT", "/virtualNetworks/vnet-a$", 3));
    const int alreadyHeld = fake_->holding();
    testsupport::Process process(command({sub("prod"), "vnet-a", "10.8.0.0/24"}), dir_.path());
    ASSERT_TRUE(fake_->waitUntilHolding(std::chrono::seconds(60), alreadyHeld)) << process.err();
    process.signal(SIGINT);
    EXPECT_EQ(process.wait(), 130) << process.err();
    EXPECT_NE(process.err().find("**Alert** stop requested (SIGINT): the peering is back"), std::string::npos)
        << process.err();
    EXPECT_EQ(prefixesOf("vnet-a"), Dict({"10.2.0.0/16", "10.3.0.0/16", "10.8.0.0/24"}));
    for (const char* end : {"vnet-a/vnet-a-to-vnet-p", "vnet-p/vnet-p-to-vnet-a"})
        EXPECT_EQ(fake_->world().get(world_.id("peering", end))["properties"]["peeringState"], "Connected") << end;
    EXPECT_FALSE(std::filesystem::exists(pending()));
}

TEST_F(AddNrvsCidr, NoCredentialNoVnetAndABadCommandLine) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool withSecret;
        int status;
        std::string errPart;
    };
    for (const Case& c : std::vector<Case>{
             {"no secret", {sub("prod"), "vnet-solo", "10.9.0.0/24"}, false, 1,
              "Failed to get Azure account credential from environment variables\n"},
             {"unknown vnet", {sub("prod"), "VNET-SOLO", "10.9.0.0/24"}, true, 1,
              "**Error** vnet VNET-SOLO not found in subscription " + sub("prod")},
             {"missing cidr", {sub("prod"), "vnet-solo"}, true, 2, "cidr"},
             // Refused before any request: the id goes into request paths, the prefix into the VNet.
             {"subscription id with a path in it", {"../../x", "vnet-solo", "10.9.0.0/24"}, true, 2,
              "argument subscriptionId: ../../x is not a subscription id (letters, digits and '-')"},
             {"cidr that is no CIDR", {sub("prod"), "vnet-solo", "banana"}, true, 2,
              "argument cidr: banana is not a CIDR (<address>/<prefix length>)"},
             {"cidr without a prefix length", {sub("prod"), "vnet-solo", "10.9.0.0"}, true, 2,
              "argument cidr: 10.9.0.0 is not a CIDR (<address>/<prefix length>)"},
             {"cidr with host bits", {sub("prod"), "vnet-solo", "10.9.0.1/24", "--delete"}, true, 2,
              "argument cidr: 10.9.0.1/24 has host bits set: the network is 10.9.0.0/24"},
             {"IPv6 to add", {sub("prod"), "vnet-solo", "::/0"}, true, 2,
              "argument cidr: ::/0 is not an IPv4 network: a VNet takes IPv4 prefixes only"},
             // The VNet name goes into request paths and into the name of the record file.
             {"vnet name with a path in it", {sub("prod"), "../vnet-solo", "10.9.0.0/24"}, true, 2,
              "argument vnetName: ../vnet-solo is not a VNet name"},
             {"vnet name of one letter", {sub("prod"), "v", "10.9.0.0/24"}, true, 2, "argument vnetName: v is not"},
             {"vnet name ending in a dot", {sub("prod"), "vnet.", "10.9.0.0/24"}, true, 2,
              "argument vnetName: vnet. is not"},
         }) {
        SCOPED_TRACE(c.name);
        if (c.withSecret) {
            env_.set("ARM_CLIENT_SECRET", world_.app("migrator").secret);
        } else {
            env_.unset("ARM_CLIENT_SECRET");
        }
        fake_->clearRequests();
        const auto result = run(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.errPart), std::string::npos) << result.err;
        EXPECT_TRUE(writes().empty());
        if (!c.withSecret || c.status == 2) {
            EXPECT_TRUE(fake_->requests().empty());
        }
    }
    EXPECT_NE(logFile("kelvo.log").find("Failed to get Azure account credential"), std::string::npos);
    EXPECT_NE(logFile("kelvo.alert.log").find("Failed to get Azure account credential"), std::string::npos);
    EXPECT_EQ(prefixesOf("vnet-solo"), Dict({"10.1.0.0/16"}));
}

// A prefix that an earlier version let in (any IPv6 network) can still be taken out.
TEST_F(AddNrvsCidr, AnIpv6PrefixIsTakenOut) {
    const auto result = run({sub("prod"), "vnet-six", "::/0", "--delete"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "- found vnet-six\n- remove cidr ::/0\n");
    EXPECT_EQ(prefixesOf("vnet-six"), Dict({"10.7.0.0/16"}));
}

// A hub peering takes up no new address space: a VNet with a hub connection in place is left to
// kelvo.arm.mgmt_vnet_cidr, and only one on its way out (Deleting) is passed over.
TEST_F(AddNrvsCidr, AVnetWithAHubConnectionIsRefusedUnlessTheConnectionIsOnItsWayOut) {
    fake_->clearRequests();
    const auto refused = run({sub("prod"), "vnet-h", "10.8.0.0/24"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "- found vnet-h\n");
    EXPECT_NE(refused.err.find("**Error** vnet vnet-h has a connection to virtual hub hub-1, whose peering takes up no "
                               "new address space: change it with kelvo.arm.mgmt_vnet_cidr"),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(writes().empty()) << testing::PrintToString(writes());

    // A connection whose last write ended Failed may still hold its peering: it counts as there.
    const std::string connection = world_.id("hubConnection", "hub-1/conn-h");
    failNextPut("conn-h");
    fake_->world().put(connection, fake_->world().get(connection));
    ASSERT_EQ(fake_->world().get(connection)["properties"]["provisioningState"], "Failed");
    fake_->clearRequests();
    const auto failed = run({sub("prod"), "vnet-h", "10.8.0.0/24"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("**Error** vnet vnet-h has a connection to virtual hub hub-1"), std::string::npos)
        << failed.err;
    EXPECT_TRUE(writes().empty()) << testing::PrintToString(writes());

    fake_->world().scriptOutcome("DELETE", "/conn-h$", fakes::azure::Outcome::lasting(600));
    fake_->world().remove(connection);
    const auto passed = run({sub("prod"), "vnet-h", "10.8.0.0/24"});
    EXPECT_EQ(passed.status, 0) << passed.err;
    EXPECT_NE(passed.out.find("- delete peering vnet-h-to-vnet-p\n"), std::string::npos) << passed.out;
    EXPECT_EQ(prefixesOf("vnet-h"), Dict({"10.6.0.0/16", "10.8.0.0/24"}));
    EXPECT_EQ(peering("vnet-p/vnet-p-to-vnet-h")["peeringSyncLevel"], "FullyInSync");
}

// A far side out of sync before the run (the VNet's space changed without a sync) takes up the
// space once the peering is back, also when the run fails.
TEST_F(AddNrvsCidr, AnEndNotInSyncOnceThePeeringIsBackIsSynced) {
    fake_->world().seed(world_.id("vnet", "vnet-a"),
                        {{"location", "westeurope"},
                         {"properties", {{"addressSpace", {{"addressPrefixes", {"10.2.0.0/16", "10.3.0.0/16", "10.7.0.0/24"}}}}}}});
    ASSERT_EQ(peering("vnet-p/vnet-p-to-vnet-a")["peeringSyncLevel"], "LocalNotInSync");
    fake_->addFault(fakes::azure::Fault::refusal("DELETE", "/vnet-p-to-vnet-a$", 400, "InvalidRequestFormat",
                                                 "refused by the test"));
    const auto result = run({sub("prod"), "vnet-a", "10.8.0.0/24"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("- sync peering vnet-p-to-vnet-a\n"), std::string::npos) << result.out;
    for (const char* end : {"vnet-a/vnet-a-to-vnet-p", "vnet-p/vnet-p-to-vnet-a"})
        EXPECT_EQ(peering(end)["peeringSyncLevel"], "FullyInSync") << end;
    EXPECT_FALSE(std::filesystem::exists(pending()));
}

// An earlier version kept the record in the working folder: a run from there still puts it back.
TEST_F(AddNrvsCidr, ARecordAnEarlierVersionLeftInTheWorkingFolderIsPutBack) {
    const Dict before = fake_->world().configuration();
    for (const char* pattern : {"/virtualNetworks/vnet-a$", "/vnet-p-to-vnet-a$"})
        fake_->addFault(fakes::azure::Fault::refusal("PUT", pattern, 400, "InvalidRequestFormat", "refused by the test"));
    ASSERT_EQ(run({sub("prod"), "vnet-a", "10.8.0.0/24"}).status, 1);
    std::filesystem::rename(pending(), dir_.file("add_nrvs_cidr-pending.json"));

    const auto again = run({sub("prod"), "vnet-solo", "10.9.0.0/24"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("**Alert** add_nrvs_cidr-pending.json holds a peering an earlier run took down"),
              std::string::npos)
        << again.err;
    EXPECT_FALSE(std::filesystem::exists(dir_.file("add_nrvs_cidr-pending.json")));
    const auto changed = changesFrom(before);
    ASSERT_EQ(changed.size(), 1u) << changed.dump(2);  // vnet-solo's new prefix, and nothing else
}

// Where the records cannot be had, nothing is read from Azure: "no record" would be a guess.
TEST_F(AddNrvsCidr, AStateFolderOrRecordThatCannotBeReadStopsTheRunBeforeAnyRequest) {
    const std::string mend = "cannot be read as a record of a peering taken down (";
    const std::string what = "): mend it, or remove it once both ends of the peering it names are back";
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::string err;
    };
    const auto writeRecord = [&](const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << text;
    };
    for (const Case& c : std::vector<Case>{
             {"no HOME and no XDG_STATE_HOME", [&] { env_.unset("HOME").unset("XDG_STATE_HOME"); },
              "**Error** the records of peerings taken down have no folder: neither XDG_STATE_HOME nor HOME names an "
              "absolute path"},
             {"a relative XDG_STATE_HOME is none", [&] { env_.unset("HOME").set("XDG_STATE_HOME", "state"); },
              "have no folder"},
             {"XDG_STATE_HOME is a file",
              [&] {
                  writeRecord(state_.file("a-file"), "");
                  env_.set("XDG_STATE_HOME", state_.file("a-file"));
              },
              "**Error** the state folder " + state_.file("a-file") + "/kelvo cannot be made (" + state_.file("a-file") +
                  " is no folder): let XDG_STATE_HOME, or else HOME, name a folder this user can write\n"},
             {"the state folder is a file", [&] { writeRecord(state_.file("kelvo"), ""); },
              "**Error** the state folder " + state_.file("kelvo") +
                  " cannot be read (it is no folder): make it a folder this user can read and write"},
             {"a record that is no JSON", [&] { writeRecord(pending(), "{\"peeringEnds\": ["); },
              "**Error** " + pending() + " " + mend + "no JSON: "},
             {"a record without its ends", [&] { writeRecord(pending(), "{\"ends\": []}"); },
              pending() + " " + mend + "no list of peeringEnds" + what},
             {"an end without its subscription", [&] { writeRecord(pending(), R"({"peeringEnds": [{"name": "p"}]})"); },
              pending() + " " + mend + "a peering end has no subscription" + what},
             {"an address space write without its prefixes",
              [&] { writeRecord(pending(), R"({"addressSpace": {"subscription": "s", "resourceGroup": "r", "vnet": "v"}})"); },
              pending() + " " + mend + "addressSpace has no list of addressPrefixes" + what},
             {"a record that is a folder", [&] { std::filesystem::create_directories(pending()); },
              pending() + " " + mend + "it is no regular file" + what},
             {"a damaged record in the working folder",
              [&] { writeRecord(dir_.file("add_nrvs_cidr-pending.json"), "[]"); },
              "**Error** add_nrvs_cidr-pending.json " + mend + "no list of peeringEnds" + what},
         }) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::filesystem::remove_all(dir_.file("add_nrvs_cidr-pending.json"));
        c.setUp();
        fake_->clearRequests();
        const auto result = run({sub("prod"), "vnet-solo", "10.9.0.0/24"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        EXPECT_TRUE(fake_->requests().empty());
    }
    std::filesystem::remove_all(dir_.file("add_nrvs_cidr-pending.json"));
    std::filesystem::remove_all(state_.file("a-file"));
}

// After the change the VNet's other peerings take up its new address space. One that does not is
// an error line and its sync is owed in the VNet's record, which no run for another VNet stops
// at; the next run for the VNet syncs it first.
TEST_F(AddNrvsCidr, TheVnetsOtherPeeringsAreSyncedAndAnOwedSyncWaitsForARunOnItsVnet) {
    const std::string other = "vnet-r/vnet-r-to-vnet-d";
    struct Case {
        const char* name;
        std::function<void()> fault;
        std::string why;  // empty: the sync takes
    };
    for (const Case& c : std::vector<Case>{
             {"synced", [] {}, ""},
             {"its sync refused",
              [] {
                  fake_->addFault(fakes::azure::Fault::refusal("PUT", "/vnet-r-to-vnet-d$", 409,
                                                               "AnotherOperationInProgress", "refused by the test"));
              },
              "(AnotherOperationInProgress) refused by the test"},
             {"its sync ends Failed", [] { failNextPut("vnet-r-to-vnet-d"); }, "(InternalServerError) failed by the test"},
         }) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.fault();
        const auto first = run({sub("prod"), "vnet-d", "10.11.0.0/24"});
        EXPECT_NE(first.out.find("- sync peering vnet-r-to-vnet-d\n"), std::string::npos) << first.out;
        EXPECT_EQ(prefixesOf("vnet-d"), Dict({"10.10.0.0/16", "10.11.0.0/24"}));
        EXPECT_EQ(peering("vnet-p/vnet-p-to-vnet-d")["peeringSyncLevel"], "FullyInSync") << "the peering taken down";
        if (c.why.empty()) {
            EXPECT_EQ(first.status, 0) << first.err;
            EXPECT_EQ(first.err, "");
        } else {
            EXPECT_EQ(first.status, 1);
            EXPECT_EQ(first.err, "**Error** peering vnet-r-to-vnet-d of vnet vnet-r (" + c.why +
                                     ") has not taken up the address space of vnet vnet-d: its sync stays in " +
                                     pending("vnet-d") + " for the next run on vnet vnet-d\n");
            const Dict owed = Dict::parse(base::textfile::read(pending("vnet-d")));
            ASSERT_EQ(owed["peeringsToSync"].size(), 1u) << owed.dump(2);
            EXPECT_FALSE(owed.contains("peeringEnds")) << "the peering taken down is back";
            EXPECT_EQ(owed["peeringsToSync"][0][1]["name"], "vnet-d-to-vnet-r");

            const auto elsewhere = run({sub("prod"), "vnet-solo", "10.9.0.0/24"});
            EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
            EXPECT_EQ(elsewhere.out, "- found vnet-solo\n- add cidr 10.9.0.0/24\n");
            ASSERT_TRUE(std::filesystem::exists(pending("vnet-d")));
            const auto again = run({sub("prod"), "vnet-d", "10.11.0.0/24"});
            EXPECT_EQ(again.status, 0) << again.err;
            EXPECT_EQ(again.out, "- sync peering vnet-r-to-vnet-d\n- found vnet-d\n  10.11.0.0/24 already existed in vnet-d\n");
            EXPECT_NE(again.err.find("**Alert** " + pending("vnet-d") + " holds peerings of vnet vnet-d an earlier run "
                                     "left to sync: they are synced first"),
                      std::string::npos)
                << again.err;
        }
        EXPECT_FALSE(std::filesystem::exists(pending("vnet-d")));
        for (const char* end : {"vnet-r/vnet-r-to-vnet-d", "vnet-d/vnet-d-to-vnet-r"}) {
            EXPECT_EQ(peering(end)["peeringSyncLevel"], "FullyInSync") << end;
            EXPECT_EQ(peering(end)["provisioningState"], "Succeeded") << end;
        }
        EXPECT_EQ(peering(other)["remoteAddressSpace"]["addressPrefixes"], prefixesOf("vnet-d"));
    }
}

// An owed sync of a peering whose end was deleted by hand since has nothing left to take up: the
// next run on its VNet names the end and drops the peering from the record. While its other end
// has still to take up the space, the peering stays in the record and the alert says no more.
TEST_F(AddNrvsCidr, AnOwedSyncOfAPeeringEndDeletedSinceLeavesTheRecordWithAnAlert) {
    struct Case {
        const char* name;
        bool otherEndBehind;  // vnet-d's own end reads LocalNotInSync all through the next run
        std::string alert;
    };
    for (const Case& c : std::vector<Case>{
             {"the other end synced", false,
              "is gone: its sync has nothing left to take up, and it leaves " + pending("vnet-d") + "\n"},
             {"the other end behind", true, "is gone: that end has nothing left to take up\n"},
         }) {
        SCOPED_TRACE(c.name);
        SetUp();
        fake_->addFault(fakes::azure::Fault::refusal("PUT", "/vnet-r-to-vnet-d$", 409, "AnotherOperationInProgress",
                                                     "refused by the test"));
        const auto first = run({sub("prod"), "vnet-d", "10.11.0.0/24"});
        ASSERT_EQ(first.status, 1) << first.err;
        ASSERT_TRUE(std::filesystem::exists(pending("vnet-d")));
        fake_->world().remove(world_.id("peering", "vnet-r/vnet-r-to-vnet-d"));
        if (c.otherEndBehind) {
            auto behind = fakes::azure::Fault::edited("GET", "/vnet-d-to-vnet-r$", [](Dict& body) {
                body["properties"]["peeringSyncLevel"] = "LocalNotInSync";
            });
            behind.times = 100;  // each read of the run
            fake_->addFault(behind);
        }

        const auto again = run({sub("prod"), "vnet-d", "10.11.0.0/24"});
        EXPECT_EQ(again.status, c.otherEndBehind ? 1 : 0) << again.err;
        EXPECT_NE(again.err.find("**Alert** peering vnet-r-to-vnet-d of vnet vnet-r " + c.alert), std::string::npos)
            << again.err;
        EXPECT_EQ(std::filesystem::exists(pending("vnet-d")), c.otherEndBehind);
    }
}

// A put-back whose operation ended Failed is not back: the end stays in the record, and the next
// run puts it again.
TEST_F(AddNrvsCidr, AnEndWhosePutBackEndedFailedIsPutAgainByTheNextRun) {
    for (const char* end : {"vnet-a-to-vnet-p", "vnet-p-to-vnet-a"}) {
        SCOPED_TRACE(end);
        SetUp();
        failNextPut(end);
        const auto first = run({sub("prod"), "vnet-a", "10.8.0.0/24"});
        EXPECT_EQ(first.status, 1);
        EXPECT_NE(first.err.find("**Error** peering " + std::string(end) + " could not be put back, it stays in " +
                                 pending() + " for the next run: (InternalServerError) failed by the test"),
                  std::string::npos)
            << first.err;
        ASSERT_TRUE(std::filesystem::exists(pending()));
        const std::string endPath = std::string(end) == "vnet-a-to-vnet-p" ? "vnet-a/vnet-a-to-vnet-p" : "vnet-p/vnet-p-to-vnet-a";
        EXPECT_EQ(peering(endPath)["provisioningState"], "Failed");

        const auto again = run({sub("prod"), "vnet-solo", "10.9.0.0/24"});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out, "- add peering " + std::string(end) + "\n- found vnet-solo\n- add cidr 10.9.0.0/24\n");
        EXPECT_FALSE(std::filesystem::exists(pending()));
        for (const char* both : {"vnet-a/vnet-a-to-vnet-p", "vnet-p/vnet-p-to-vnet-a"}) {
            EXPECT_EQ(peering(both)["provisioningState"], "Succeeded") << both;
            EXPECT_EQ(peering(both)["peeringSyncLevel"], "FullyInSync") << both;
        }
        EXPECT_EQ(prefixesOf("vnet-a"), Dict({"10.2.0.0/16", "10.3.0.0/16", "10.8.0.0/24"}));
    }
}

// A VNet write whose operation ends Failed (Azure may have carried it out) is that VNet's error
// line, and the write stays in the record with what it holds up: the peering taken down stays
// down, as Azure takes no peering to a VNet that is not Succeeded, and the other peerings wait
// for their sync. The next run writes it again before anything else, although the prefix reads
// as present, then puts the peering back and syncs the others. A refused write whose VNet does
// not read Succeeded afterwards, or cannot be read back, is not known to be over either.
TEST_F(AddNrvsCidr, AVnetWriteThatEndsFailedIsWrittenAgainByTheNextRunBeforeItsPeeringsComeBack) {
    const auto refusal = [](const char* method, const std::string& vnet, int status, const char* code) {
        fake_->addFault(fakes::azure::Fault::refusal(method, "/virtualNetworks/" + vnet + "$", status, code,
                                                     "refused by the test"));
    };
    const std::string busy = "(AnotherOperationInProgress) refused by the test";
    struct Case {
        const char* vnet;
        std::vector<std::string> args;
        std::function<void(const std::string& vnetId)> fault;
        std::string why;
        bool leftFailed;                // the VNet reads Failed after the first run
        std::vector<std::string> down;  // the ends kept down
        Dict after;
        std::string other;  // an end of another peering, synced once the write is made
    };
    const std::vector<std::string> downA = {"vnet-a/vnet-a-to-vnet-p", "vnet-p/vnet-p-to-vnet-a"};
    const auto endsFailed = [](const std::string& vnet) {
        return [vnet](const std::string&) { failNextPut("virtualNetworks/" + vnet); };
    };
    for (const Case& c : std::vector<Case>{
             {"vnet-solo", {"10.9.0.0/24"}, endsFailed("vnet-solo"), "(InternalServerError) failed by the test", true, {},
              {"10.1.0.0/16", "10.9.0.0/24"}, ""},
             {"vnet-d", {"10.11.0.0/24"}, endsFailed("vnet-d"), "(InternalServerError) failed by the test", true,
              {"vnet-d/vnet-d-to-vnet-p", "vnet-p/vnet-p-to-vnet-d"}, {"10.10.0.0/16", "10.11.0.0/24"},
              "vnet-r/vnet-r-to-vnet-d"},
             {"vnet-a", {"--delete", "10.3.0.0/16"}, endsFailed("vnet-a"), "(InternalServerError) failed by the test", true,
              downA, {"10.2.0.0/16"}, ""},
             {"vnet-a", {"10.8.0.0/24"},
              [&](const std::string& vnetId) {
                  failNextPut("virtualNetworks/vnet-a");
                  fake_->world().put(vnetId, fake_->world().get(vnetId));
                  refusal("PUT", "vnet-a", 409, "AnotherOperationInProgress");
              },
              busy + "; the VNet reads Failed", true, downA, {"10.2.0.0/16", "10.3.0.0/16", "10.8.0.0/24"}, ""},
             {"vnet-solo", {"10.9.0.0/24"},
              [&](const std::string&) {
                  refusal("PUT", "vnet-solo", 409, "AnotherOperationInProgress");
                  refusal("GET", "vnet-solo", 403, "AuthorizationFailed");
              },
              busy + "; the VNet cannot be read back: (AuthorizationFailed) refused by the test", false, {},
              {"10.1.0.0/16", "10.9.0.0/24"}, ""},
             {"vnet-solo", {"10.9.0.0/24"},
              [&](const std::string&) {
                  refusal("PUT", "vnet-solo", 409, "AnotherOperationInProgress");
                  fake_->addFault(withoutPrefixes("vnet-solo", 1));
              },
              busy + "; vnet vnet-solo reads without a list of address prefixes", false, {}, {"10.1.0.0/16", "10.9.0.0/24"},
              ""},
         }) {
        SCOPED_TRACE(c.vnet + testing::PrintToString(c.args) + c.why);
        SetUp();
        std::vector<std::string> args = {sub("prod"), c.vnet};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::string vnetId = world_.id("vnet", c.vnet);
        c.fault(vnetId);
        const auto first = run(args);
        EXPECT_EQ(first.status, 1);
        EXPECT_NE(first.err.find("**Error** the address space write of vnet " + std::string(c.vnet) +
                                 " did not end Succeeded (" + c.why + "): it stays in " + pending(c.vnet) +
                                 ", and the next run writes it again before anything else\n"),
                  std::string::npos)
            << first.err;
        EXPECT_EQ(fake_->world().get(vnetId)["properties"]["provisioningState"], c.leftFailed ? "Failed" : "Succeeded");
        ASSERT_TRUE(std::filesystem::exists(pending(c.vnet)));
        const Dict kept = Dict::parse(base::textfile::read(pending(c.vnet)));
        EXPECT_EQ(kept["addressSpace"]["addressPrefixes"], c.after) << kept.dump(2);
        EXPECT_EQ(kept.contains("peeringEnds"), !c.down.empty()) << kept.dump(2);
        for (const auto& end : c.down) EXPECT_THROW(fake_->world().get(world_.id("peering", end)), std::exception) << end;

        fake_->clearRequests();
        const auto again = run(args);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_NE(again.err.find("**Alert** " + pending(c.vnet) + " holds the address space write of vnet " + c.vnet +
                                 " that an earlier run did not see end Succeeded: it is written again first"),
                  std::string::npos)
            << again.err;
        const auto sent = writes();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.front(), "PUT " + vnetId) << testing::PrintToString(sent);
        EXPECT_EQ(fake_->world().get(vnetId)["properties"]["provisioningState"], "Succeeded");
        EXPECT_EQ(prefixesOf(c.vnet), c.after);
        EXPECT_FALSE(std::filesystem::exists(pending(c.vnet)));
        for (const auto& end : c.down) {
            EXPECT_EQ(peering(end)["provisioningState"], "Succeeded") << end;
            EXPECT_EQ(peering(end)["peeringSyncLevel"], "FullyInSync") << end;
        }
        if (!c.other.empty()) {
            EXPECT_EQ(peering(c.other)["peeringSyncLevel"], "FullyInSync");
            EXPECT_EQ(peering(c.other)["remoteAddressSpace"]["addressPrefixes"], c.after);
        }
    }
}

// vnet-a's write is owed with its peering down: it ended Failed (Azure carried it out), or the run
// was killed while it was held back (it never landed). Meanwhile kelvo.arm.mgmt_vnet_cidr adds a
// prefix to vnet-a and one is added by hand. The next run makes the owed change on what the VNet
// holds then (nothing written when it is in place), keeps both and puts the peering back in sync.
// A record of an earlier version, the list alone, keeps them too, and says so.
TEST_F(AddNrvsCidr, AnOwedWriteKeepsWhatWasAddedMeanwhile) {
    const std::vector<std::string> args = {sub("prod"), "vnet-a", "10.8.0.0/24"};
    struct Left {
        const char* name;
        std::function<void()> leave;
        Dict after;    // vnet-a's prefixes once the next run is over
        bool written;  // by the next run
    };
    const std::vector<Left> ways = {
        {"the write ended Failed",
         [&] {
             failNextPut("virtualNetworks/vnet-a");
             ASSERT_EQ(run(args).status, 1);
         },
         {"10.2.0.0/16", "10.3.0.0/16", "10.8.0.0/24", "10.20.0.0/24", "10.30.0.0/24"}, false},
        {"killed before the write landed",
         [&] { killedWhileHeld(args, fakes::azure::Fault::heldBack("PUT", "/virtualNetworks/vnet-a$")); },
         {"10.2.0.0/16", "10.3.0.0/16", "10.20.0.0/24", "10.30.0.0/24", "10.8.0.0/24"}, true},
    };
    for (const Left& way : ways) {
        for (const bool earlierVersion : {false, true}) {
            SCOPED_TRACE(std::string(way.name) + (earlierVersion ? ", a record of an earlier version" : ""));
            SetUp();
            const std::string vnetId = world_.id("vnet", "vnet-a");
            way.leave();
            ASSERT_TRUE(std::filesystem::exists(pending()));
            if (earlierVersion) makeRecordOfAnEarlierVersion();

            const auto app = world_.app("migrator");
            const Dict mgmtFile = {{"label", "MGMT_VNET_CIDR"},
                                   {"terraform", {{"terraform_output", dir_.path()}}},
                                   {"vnet_cidr",
                                    {{{"arm_subscription_id", sub("prod")},
                                      {"arm_directory_id", app.tenant},
                                      {"arm_application_id", app.clientId},
                                      {"arm_application_secret_env", "ARM_CLIENT_SECRET"},
                                      {"vwan", nullptr},
                                      {"vnets", {{{"vnet-a", "10.20.0.0/24"}}}}}}}};
            std::ofstream(dir_.file("vnets.yaml")) << mgmtFile.dump();  // JSON is YAML
            const auto other = testsupport::runProcess(
                {testsupport::Installation::shared().command("kelvo.arm.mgmt_vnet_cidr"), dir_.file("vnets.yaml")});
            ASSERT_EQ(other.status, 0) << other.err;
            addPrefixByHand("vnet-a", "10.30.0.0/24");

            fake_->clearRequests();
            const auto again = run(args);
            EXPECT_EQ(again.status, 0) << again.err;
            EXPECT_EQ(prefixesOf("vnet-a"), way.after);
            const auto sent = writes();
            EXPECT_EQ(std::find(sent.begin(), sent.end(), "PUT " + vnetId) != sent.end(), way.written)
                << testing::PrintToString(sent);
            EXPECT_EQ(again.err.find("**Alert** vnet vnet-a holds 10.20.0.0/24, 10.30.0.0/24 beyond the prefix list of "
                                     "a record an earlier version made") != std::string::npos,
                      earlierVersion)
                << again.err;
            for (const char* end : {"vnet-a/vnet-a-to-vnet-p", "vnet-p/vnet-p-to-vnet-a"})
                EXPECT_EQ(peering(end)["peeringSyncLevel"], "FullyInSync") << end;
            EXPECT_EQ(peering("vnet-p/vnet-p-to-vnet-a")["remoteAddressSpace"]["addressPrefixes"], way.after);
            EXPECT_FALSE(std::filesystem::exists(pending()));
        }
    }
}

// A record of an earlier version owes its list alone. Its rewrite, made on a VNet that holds a
// prefix beyond the list, ends Failed too; that prefix is then removed by hand: the next run
// leaves it removed.
TEST_F(AddNrvsCidr, AnEarlierVersionsRecordOwesItsListAloneAfterItsRewriteFails) {
    const std::vector<std::string> args = {sub("prod"), "vnet-a", "10.8.0.0/24"};
    failNextPut("virtualNetworks/vnet-a");
    ASSERT_EQ(run(args).status, 1);
    makeRecordOfAnEarlierVersion();
    addPrefixByHand("vnet-a", "10.30.0.0/24");
    failNextPut("virtualNetworks/vnet-a");
    ASSERT_EQ(run(args).status, 1);
    ASSERT_TRUE(std::filesystem::exists(pending()));
    removePrefixByHand("vnet-a", "10.30.0.0/24");

    const auto again = run(args);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(prefixesOf("vnet-a"), Dict({"10.2.0.0/16", "10.3.0.0/16", "10.8.0.0/24"}));
    EXPECT_FALSE(std::filesystem::exists(pending()));
}

// vnet-a deleted while its write is owed and its peering down: the next run, for another VNet,
// drops the record with an alert for vnet-a and one for the far end, left as Azure shows it, and
// goes on. A read that fails otherwise tells nothing: the record stays and the run stops.
TEST_F(AddNrvsCidr, AVnetDeletedWhileItsChangeIsOwedHasNothingLeftToPutBack) {
    for (const auto& c : unreadCases("vnet", "vnet-a")) {
        SCOPED_TRACE(c.name);
        SetUp();
        failNextPut("virtualNetworks/vnet-a");
        ASSERT_EQ(run({sub("prod"), "vnet-a", "10.8.0.0/24"}).status, 1);
        ASSERT_TRUE(std::filesystem::exists(pending()));
        c.makeItSo();

        fake_->clearRequests();
        const auto other = run({sub("prod"), "vnet-solo", "10.9.0.0/24"});
        for (const auto& w : writes()) EXPECT_EQ(w.find("vnet-a"), std::string::npos) << w;
        if (c.goneCode.empty()) {
            EXPECT_EQ(other.status, 1);
            EXPECT_NE(other.err.find("**Error** vnet vnet-a, whose change " + pending() +
                                     " holds, cannot be read ((AuthorizationFailed) refused by the test): the record "
                                     "stays for the next run\n"),
                      std::string::npos)
                << other.err;
            EXPECT_TRUE(std::filesystem::exists(pending()));
            EXPECT_EQ(prefixesOf("vnet-solo"), Dict({"10.1.0.0/16"}));
            continue;
        }
        EXPECT_EQ(other.status, 0) << other.err;
        EXPECT_EQ(other.err, "**Alert** vnet vnet-a, whose change " + pending() + " holds, is gone (" + c.goneCode +
                                 "): nothing is left to write, sync or put back for it, and the record goes\n"
                                 "**Alert** peering vnet-p-to-vnet-a of vnet vnet-p, the far end of a peering to vnet "
                                 "vnet-a, is left as Azure shows it\n");
        EXPECT_FALSE(std::filesystem::exists(pending()));
        EXPECT_THROW(fake_->world().get(world_.id("peering", "vnet-p/vnet-p-to-vnet-a")), std::exception);
        EXPECT_EQ(prefixesOf("vnet-solo"), Dict({"10.1.0.0/16", "10.9.0.0/24"}));
    }
}

// A prefix that shares addresses with one of the VNet's or of a peered VNet's would be refused by
// Azure, the VNet's write or the peering's re-creation once it is down: it is refused before
// anything is changed, run after run.
TEST_F(AddNrvsCidr, APrefixThatOverlapsTheVnetsOrAPeersIsRefusedBeforeAnythingChanges) {
    const std::string peered = ", which vnet vnet-a is peered with: nothing changed\n";
    struct Case {
        const char* cidr;
        std::string err;
    };
    for (const Case& c : std::vector<Case>{
             {"10.2.5.0/24", "**Error** 10.2.5.0/24 overlaps 10.2.0.0/16, an address prefix of vnet vnet-a: nothing changed\n"},
             {"0.0.0.0/0", "**Error** 0.0.0.0/0 overlaps 10.2.0.0/16, an address prefix of vnet vnet-a: nothing changed\n"},
             {"10.4.1.0/24", "**Error** 10.4.1.0/24 overlaps 10.4.0.0/16, an address prefix of vnet vnet-p" + peered},
             {"10.4.0.0/16", "**Error** 10.4.0.0/16 overlaps 10.4.0.0/16, an address prefix of vnet vnet-p" + peered},
         }) {
        SCOPED_TRACE(c.cidr);
        fake_->clearRequests();
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto result = run({sub("prod"), "vnet-a", c.cidr});
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, "- found vnet-a\n");
            EXPECT_EQ(result.err, c.err);
        }
        EXPECT_TRUE(writes().empty()) << testing::PrintToString(writes());
        EXPECT_FALSE(std::filesystem::exists(pending()));
    }
}

// The far VNet of a peering a record owes is deleted (or its resource group): the peering can
// neither come back nor take up the address space, so it leaves the record, with an alert for that
// VNet and one for the end left as Azure shows it, and the run goes on. A far VNet that cannot be
// read otherwise tells nothing: the record stays and the run stops.
TEST_F(AddNrvsCidr, AFarVnetGoneWhileItsPeeringIsOwedLeavesNothingOwed) {
    struct Owed {
        const char* name;
        const char* vnet;
        const char* far;
        const char* endLeft;  // the peering's end on vnet
        std::function<void()> leave;
        std::vector<std::string> next;  // the run once the far VNet is gone
        const char* what;
    };
    for (const Owed& o : std::vector<Owed>{
             {"the peering taken down, the VNet's write owed", "vnet-a", "vnet-p", "vnet-a-to-vnet-p",
              [&] {
                  failNextPut("virtualNetworks/vnet-a");
                  ASSERT_EQ(run({sub("prod"), "vnet-a", "10.8.0.0/24"}).status, 1);
              },
              {sub("prod"), "vnet-solo", "10.9.0.0/24"}, "put back"},
             {"another peering's sync owed", "vnet-d", "vnet-r", "vnet-d-to-vnet-r",
              [&] {
                  fake_->addFault(fakes::azure::Fault::refusal("PUT", "/vnet-r-to-vnet-d$", 409,
                                                               "AnotherOperationInProgress", "refused by the test"));
                  ASSERT_EQ(run({sub("prod"), "vnet-d", "10.11.0.0/24"}).status, 1);
              },
              {sub("prod"), "vnet-d", "10.11.0.0/24"}, "sync"},
         }) {
        for (const auto& c : unreadCases("vnet", o.far)) {
            SCOPED_TRACE(std::string(o.name) + ", " + c.name);
            SetUp();
            o.leave();
            ASSERT_TRUE(std::filesystem::exists(pending(o.vnet)));
            c.makeItSo();

            const auto next = run(o.next);
            if (c.goneCode.empty()) {
                EXPECT_EQ(next.status, 1);
                EXPECT_NE(next.err.find("(AuthorizationFailed) refused by the test"), std::string::npos) << next.err;
                EXPECT_TRUE(std::filesystem::exists(pending(o.vnet)));
                continue;
            }
            EXPECT_EQ(next.status, 0) << next.err;
            EXPECT_NE(next.err.find("**Alert** vnet " + std::string(o.far) + " is gone (" + c.goneCode +
                                    "): its peering with vnet " + o.vnet + " has nothing left to " + o.what +
                                    ", and it leaves " + pending(o.vnet) + "\n**Alert** peering " + o.endLeft +
                                    " of vnet " + o.vnet + ", the far end of a peering to vnet " + o.far +
                                    ", is left as Azure shows it\n"),
                      std::string::npos)
                << next.err;
            EXPECT_EQ(next.err.find("**Error**"), std::string::npos) << next.err;
            EXPECT_FALSE(std::filesystem::exists(pending(o.vnet)));
        }
    }
}

// A VNet read without its prefix list tells nothing of what it holds, and nothing is written from
// it: read once its peering is down, the change is not made and the peering comes back; read for
// an owed write, the write stays owed with its error line.
TEST_F(AddNrvsCidr, AVnetReadWithoutItsPrefixListIsNotWritten) {
    const std::vector<std::string> args = {sub("prod"), "vnet-a", "10.8.0.0/24"};
    const Dict before = {"10.2.0.0/16", "10.3.0.0/16"};
    fake_->addFault(withoutPrefixes("vnet-a", 1));
    const auto fresh = run(args);
    EXPECT_EQ(fresh.status, 1);
    EXPECT_NE(fresh.err.find("**Error** vnet vnet-a reads without a list of address prefixes: nothing written\n"),
              std::string::npos)
        << fresh.err;
    EXPECT_EQ(prefixesOf("vnet-a"), before);
    for (const char* end : {"vnet-a/vnet-a-to-vnet-p", "vnet-p/vnet-p-to-vnet-a"})
        EXPECT_EQ(peering(end)["peeringState"], "Connected") << end;
    EXPECT_FALSE(std::filesystem::exists(pending()));

    SetUp();
    const std::string vnetId = world_.id("vnet", "vnet-a");
    failNextPut("virtualNetworks/vnet-a");
    ASSERT_EQ(run(args).status, 1);
    fake_->addFault(withoutPrefixes("vnet-a", 1000));
    fake_->clearRequests();
    const auto owed = run(args);
    EXPECT_EQ(owed.status, 1);
    EXPECT_NE(owed.err.find("**Error** the address space write of vnet vnet-a did not end Succeeded (vnet vnet-a reads "
                            "without a list of address prefixes): it stays in " + pending()),
              std::string::npos)
        << owed.err;
    for (const auto& w : writes()) EXPECT_NE(w, "PUT " + vnetId);
    EXPECT_EQ(prefixesOf("vnet-a"), Dict({"10.2.0.0/16", "10.3.0.0/16", "10.8.0.0/24"}));
    EXPECT_TRUE(std::filesystem::exists(pending()));
}

}  // namespace
