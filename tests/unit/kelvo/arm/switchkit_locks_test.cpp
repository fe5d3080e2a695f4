// VNet lookup and the lifting of a VNet's management locks, each recorded before it goes and
// put back from the record, on the fake Azure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kelvo/arm/switchkit.hpp"
#include "switchkit_fixture.hpp"

namespace {

using base::Dict;
using kelvo::arm::RevertSink;
using kelvo::arm::SwitchTraffic;
using kelvo::arm::res::AzureCredential;
using kelvo::arm::res::YamlSettings;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Line = std::pair<int, std::string>;

constexpr int INFO = base::log::INFO;
constexpr int ERROR = base::log::ERROR;

const char* const kWorld = R"(
tenants:
  contoso:
    apps:
      migrator: {subscriptions: [prod]}
subscriptions:
  prod:
    resourceGroups:
      rg-a:
        vnets:
          v-none: {addressSpace: [10.0.0.0/16]}
          v-one:
            addressSpace: [10.1.0.0/16]
            locks: {keep: {level: CanNotDelete, notes: "set by ops"}}
          v-two:
            addressSpace: [10.2.0.0/16]
            locks: {first: {level: CanNotDelete}, second: {level: CanNotDelete, notes: "audit"}}
          v-ro:
            addressSpace: [10.3.0.0/16]
            locks: {frozen: {level: ReadOnly}}
)";

// Seeds the world in SetUp(), so each test starts with the locks listed above. The deletions are
// checked from two sides: what the fake still holds, and what record_ contained at the moment it
// was saved.
class AzureVnetLocks : public kelvo::arm::testing::SwitchKitWorldTest {
protected:
    void SetUp() override {
        SwitchKitWorldTest::SetUp();
        seedWorld(kWorld);
    }
    AzureCredential cred() const { return YamlSettings().generateAzureCredential(world_.id("subscription", "prod")); }
    // The locks the fake holds on that VNet, by name.
    std::set<std::string> locksOn(const std::string& vnetName) const {
        std::set<std::string> out;
        // Lock ids extend the id of the VNet they protect, so a prefix match picks out the locks
        // of this VNet and leaves those of the others.
        const std::string prefix = world_.id("vnet", vnetName) + "/providers/Microsoft.Authorization/locks/";
        const Dict world = fake().dump();
        for (const auto& r : world["resources"]) {
            const std::string id = r["id"];
            if (id.rfind(prefix, 0) == 0) out.insert(r["name"].get<std::string>());
        }
        return out;
    }
    // A sink whose saves note which recorded locks the fake still held at that moment.
    RevertSink sink() {
        // The sink works on record_ itself, which is how the tests can read afterwards what was
        // recorded. The callback captures this, so a sink must not outlive its test.
        return {record_, [this](const Dict& saved) {
                    ++saves_;
                    // The record maps each VNet id to a list of its locks. Every save goes through
                    // the whole record, not just the newest entry.
                    for (const auto& [vnetId, locks] : saved["vnet_locks"].items()) {
                        for (const auto& lock : locks) {
                            const std::string name = lock["name"];
                            bool held = false;
                            const Dict world = fake().dump();
                            for (const auto& r : world["resources"])
                                held = held || r["id"] == vnetId + "/providers/Microsoft.Authorization/locks/" + name;
                            // A lock deleted before the save is no longer in the fake's dump and
                            // so never gets into this set. That is how the tests notice a wrong
                            // order of saving and deleting.
                            if (held) recordedWhileHeld_.insert(name);
                        }
                    }
                }};
    }

    Dict record_ = Dict::object();
    int saves_ = 0;
    std::set<std::string> recordedWhileHeld_;
};

// The match is on the exact name: other letter case or a mere prefix finds nothing. A miss is an
// empty result without a log line, so reporting it is left to the caller.
TEST_F(AzureVnetLocks, GetVnetTakesTheFirstExactName) {
    const auto found = SwitchTraffic::getVnet("v-one", client());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id(), world_.id("vnet", "v-one"));
    EXPECT_FALSE(SwitchTraffic::getVnet("V-ONE", client()));
    EXPECT_FALSE(SwitchTraffic::getVnet("v-on", client()));
    EXPECT_THAT(messages(), IsEmpty());
}

// Recording has to come before deleting: if the run stopped in between, the locks would otherwise
// be gone with nothing to restore them from. The indent shifts the lines, so 2 puts two spaces
// before each, and a negative one such as -3 counts as none.
TEST_F(AzureVnetLocks, EveryOwnLockRecordedWhileStillHeldThenDeleted) {
    struct Case {
        const char* vnet;
        int indent;
        std::vector<Line> lines;
        std::set<std::string> lifted;
        int saves;  // the VNet's locks go into the record together
    };
    for (const Case& c : std::vector<Case>{
             {"v-none", 0, {{INFO, "- Delete vnet lock in v-none"}, {INFO, "  no vnet lock found"}}, {}, 0},
             {"v-one", 0, {{INFO, "- Delete vnet lock in v-one"}, {INFO, "  delete lock keep"}}, {"keep"}, 1},
             {"v-two", 2,
              {{INFO, "  - Delete vnet lock in v-two"}, {INFO, "    delete lock first"}, {INFO, "    delete lock second"}},
              {"first", "second"}, 1},
             {"v-ro", -3, {{INFO, "- Delete vnet lock in v-ro"}, {INFO, "  delete lock frozen"}}, {"frozen"}, 1},
         }) {
        SCOPED_TRACE(c.vnet);
        seedWorld(kWorld);
        // Each case starts with an empty record. After the loop it holds the last case alone,
        // v-ro, which the check at the end relies on.
        record_ = Dict::object();
        recordedWhileHeld_.clear();
        saves_ = 0;
        auto revert = sink();
        SwitchTraffic::deleteVnetLock(cred(), vnet(c.vnet), revert, c.indent);
        EXPECT_EQ(lines(), c.lines);
        EXPECT_THAT(locksOn(c.vnet), IsEmpty());
        EXPECT_EQ(recordedWhileHeld_, c.lifted);
        EXPECT_EQ(saves_, c.saves);
    }
    // What was recorded is what it takes to put them back.
    EXPECT_EQ(record_["vnet_locks"][world_.id("vnet", "v-ro")],
              Dict::parse(R"([{"name": "frozen", "level": "ReadOnly", "notes": null, "owners": null}])"));
}

TEST_F(AzureVnetLocks, PutBackFromTheRecordAsTheyWere) {
    // The whole configuration is compared, so a lock that came back with other notes or another
    // level would show as well.
    const Dict before = fake().world().configuration();
    auto revert = sink();
    for (const char* name : {"v-one", "v-two", "v-ro"}) SwitchTraffic::deleteVnetLock(cred(), vnet(name), revert);
    // Makes sure that the locks really went; without this, a restore that did nothing would pass
    // the comparison below.
    ASSERT_NE(fake().world().configuration(), before);
    clearLines();
    // Takes nothing but the sink: the VNet ids and lock details in the record have to be enough.
    SwitchTraffic::restoreVnetLocks(revert);
    EXPECT_EQ(fake().world().configuration(), before);
    EXPECT_EQ(record_["vnet_locks"], Dict::object());  // nothing left to put back
    EXPECT_THAT(messages(), ::testing::Contains("- Restore vnet lock in v-two"));
    EXPECT_THAT(messages(), ::testing::Contains("  add lock second"));
}

// An entry leaves the record only when its lock is back. If a failed attempt dropped it, no later
// run could restore the lock.
TEST_F(AzureVnetLocks, APutBackThatFailsStaysRecorded) {
    auto revert = sink();
    SwitchTraffic::deleteVnetLock(cred(), vnet("v-one"), revert);
    // The fault is used up by the first matching PUT, so the second restore further down goes
    // through without removing it.
    const auto fault = fakes::azure::Fault::refusal("PUT", "/locks/keep$", 403, "AuthorizationFailed",
                                                    "no right to write locks");
    fake().addFault(fault);
    clearLines();
    SwitchTraffic::restoreVnetLocks(revert);
    EXPECT_THAT(locksOn("v-one"), IsEmpty());
    ASSERT_EQ(record_["vnet_locks"][world_.id("vnet", "v-one")].size(), 1u);
    // The three lines are the heading for the VNet, the line for the lock, and the error.
    ASSERT_EQ(lines().size(), 3u);
    EXPECT_EQ(lines()[2].first, ERROR);
    EXPECT_THAT(lines()[2].second, ::testing::StartsWith("  **Error** Failed to add lock keep -"));
    // A later run finishes the job.
    clearLines();
    SwitchTraffic::restoreVnetLocks(revert);
    EXPECT_EQ(locksOn("v-one"), (std::set<std::string>{"keep"}));
}

// The lines are the same as in a real run, so a dry run shows what would happen. The record is not
// even given an empty vnet_locks entry, and no changing request is sent.
TEST_F(AzureVnetLocks, DryRunReadsAndTellsButDeletesAndRecordsNothing) {
    SwitchTraffic::setDryRun();
    auto revert = sink();
    SwitchTraffic::deleteVnetLock(cred(), vnet("v-two"), revert);
    SwitchTraffic::deleteVnetLock(cred(), vnet("v-none"), revert);
    EXPECT_EQ(lines(), (std::vector<Line>{{INFO, "- Delete vnet lock in v-two"},
                                          {INFO, "  delete lock first"},
                                          {INFO, "  delete lock second"},
                                          {INFO, "- Delete vnet lock in v-none"},
                                          {INFO, "  no vnet lock found"}}));
    EXPECT_EQ(locksOn("v-two"), (std::set<std::string>{"first", "second"}));
    EXPECT_EQ(saves_, 0);
    EXPECT_EQ(record_, Dict::object());
    EXPECT_THAT(writes(), IsEmpty());
}

TEST_F(AzureVnetLocks, AzureRefusalsAreOneErrorLine) {
    struct Case {
        const char* name;
        const char* method;
        const char* pattern;
        int indent;
        std::vector<std::string> locksLeft;
        // Counts the heading and the delete lines, which are written before their requests: a
        // refused listing leaves 1, and a refusal of the second delete leaves 1 + 2 = 3.
        std::size_t linesBeforeError;
    };
    for (const Case& c : std::vector<Case>{
             {"listing refused", "GET", "/locks$", 0, {"first", "second"}, 1},
             {"listing refused, indented", "GET", "/locks$", 2, {"first", "second"}, 1},
             {"second delete refused", "DELETE", "/locks/second$", 0, {"second"}, 3},
         }) {
        SCOPED_TRACE(c.name);
        seedWorld(kWorld);
        record_ = Dict::object();
        const auto fault = fakes::azure::Fault::refusal(c.method, c.pattern, 403, "AuthorizationFailed",
                                                        "the client may not touch locks");
        // Added after seedWorld(), because that resets the fake.
        fake().addFault(fault);
        auto revert = sink();
        // The refusal ends in an error line and is not thrown. Deletions already made stay made,
        // so first is gone when second is refused.
        SwitchTraffic::deleteVnetLock(cred(), vnet("v-two"), revert, c.indent);
        const auto got = lines();
        ASSERT_EQ(got.size(), c.linesBeforeError + 1);
        EXPECT_EQ(got.back().first, ERROR);
        EXPECT_THAT(got.back().second, ::testing::StartsWith(std::string(static_cast<std::size_t>(c.indent), ' ') +
                                                             "  **Error** (AuthorizationFailed) "));
        const auto left = locksOn("v-two");
        // The set is sorted by name, which gives the fixed order that the expected lists use.
        EXPECT_EQ(std::vector<std::string>(left.begin(), left.end()), c.locksLeft);
    }
    // The refused lock stays recorded: putting it back is harmless, losing it is not.
    EXPECT_EQ(record_["vnet_locks"][world_.id("vnet", "v-two")].size(), 2u);
}

// Either argument may be empty, and the call then returns without a line. The request paths are
// checked as well, because a silent listing of the locks would not show in the log.
TEST_F(AzureVnetLocks, NoCredentialOrNoVnetDoesNothing) {
    auto revert = sink();
    SwitchTraffic::deleteVnetLock(std::nullopt, vnet("v-one"), revert);
    SwitchTraffic::deleteVnetLock(cred(), std::nullopt, revert);
    EXPECT_THAT(lines(), IsEmpty());
    for (const auto& r : fake().requests()) EXPECT_EQ(r.path.find("/locks"), std::string::npos) << r.path;
}

}  // namespace
