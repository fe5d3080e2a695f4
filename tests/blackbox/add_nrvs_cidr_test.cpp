// kelvo.arm.add_nrvs_cidr as an operator runs it: the installed command as a process against
// the fake Azure, the credential from the environment, its lines on standard output and its
// log files in the working folder.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/azure_fixture.hpp"
#include "support/installation.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace {

using base::Dict;

// vnet-a is peered with a VNet of another subscription; vnet-x's peering has no far side.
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
  shared:
    resourceGroups:
      rg-shared:
        vnets:
          vnet-p: {addressSpace: [10.4.0.0/16]}
peerings:
  - {from: vnet-a, to: vnet-p, allowForwardedTraffic: true}
  - {from: vnet-x, to: vnet-p, both: false}
)";

class AddNrvsCidr : public testsupport::FakeAzureTest {
protected:
    void SetUp() override {
        seedWorld(kWorld);
        const auto app = world_.app("migrator");
        env_.set("ARM_TENANT_ID", app.tenant).set("ARM_CLIENT_ID", app.clientId).set("ARM_CLIENT_SECRET", app.secret);
    }

    std::vector<std::string> command(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{testsupport::Installation::shared().command("kelvo.arm.add_nrvs_cidr")};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    testsupport::ProcessResult run(const std::vector<std::string>& args) const {
        return testsupport::runProcess(command(args), dir_.path());
    }
    std::string pending() const { return dir_.file("add_nrvs_cidr-pending.json"); }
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

    testsupport::TempDir dir_;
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
    const auto flagsOf = [&](const std::string& peering) {
        const Dict p = fake_->world().get(world_.id("peering", peering))["properties"];
        return Dict{p["allowVirtualNetworkAccess"], p["allowForwardedTraffic"], p["allowGatewayTransit"],
                    p["useRemoteGateways"], p["peeringState"]};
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
    const auto sent = writes();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].rfind("DELETE ", 0), 0u);
    EXPECT_EQ(sent[2].rfind("PUT ", 0), 0u);
    EXPECT_NE(sent[2].find("/virtualNetworks/vnet-a"), std::string::npos);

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
    EXPECT_NE(failed.err.find("**Error** peering vnet-p-to-vnet-a could not be put back, it stays in "
                              "add_nrvs_cidr-pending.json for the next run"),
              std::string::npos)
        << failed.err;
    ASSERT_TRUE(std::filesystem::exists(pending()));
    EXPECT_THROW(fake_->world().get(world_.id("peering", "vnet-p/vnet-p-to-vnet-a")), std::exception);

    const auto again = run({sub("prod"), "vnet-solo", "10.9.0.0/24"});  // any run puts it back first
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("**Alert** add_nrvs_cidr-pending.json holds a peering an earlier run took down"),
              std::string::npos)
        << again.err;
    EXPECT_EQ(again.out, "- add peering vnet-p-to-vnet-a\n- found vnet-solo\n- add cidr 10.9.0.0/24\n");
    EXPECT_FALSE(std::filesystem::exists(pending()));
    const auto changed = changesFrom(before);
    ASSERT_EQ(changed.size(), 1u) << changed.dump(2);  // vnet-solo's new prefix, and nothing else
    EXPECT_NE(changed.dump().find("10.9.0.0/24"), std::string::npos) << changed.dump(2);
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
        fake_->addFault(s.fault);
        const int alreadyHeld = fake_->holding();  // the earlier stops' answers, still held
        testsupport::Process process(command(args), dir_.path());
        ASSERT_TRUE(fake_->waitUntilHolding(std::chrono::seconds(60), alreadyHeld)) << process.err();
        process.signal(SIGKILL);
        EXPECT_EQ(process.wait(), 128 + SIGKILL);
        ASSERT_TRUE(std::filesystem::exists(pending())) << "both ends are on disk";
        EXPECT_EQ(Dict::parse(logFile("add_nrvs_cidr-pending.json"))["peeringEnds"].size(), 2u);

        const auto again = run(args);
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

}  // namespace
