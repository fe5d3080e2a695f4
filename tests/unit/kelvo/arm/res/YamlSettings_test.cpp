// The Azure YAML context: which subscription entry gives the credential, what ends the command,
// the factory calls, the one shared context and the copy of the config section.
#include "kelvo/arm/res/YamlSettings.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "base/yaml.hpp"
#include "support/azure_transport.hpp"
#include "support/env.hpp"
#include "support/logcapture.hpp"

namespace {

using base::Dict;
using kelvo::arm::res::YamlSettings;
using Text = std::optional<std::string>;

// One recorded factory call. The defaulted comparison lets whole call lists be checked with
// EXPECT_EQ, and the optional fields keep a missing value (nullopt) apart from an empty string.
struct Call {
    std::string factory;
    Text tenant, client, secret;
    bool operator==(const Call&) const = default;
};

// Replaces both credential factories with recorders, so that the choice of entry and the order of
// calls can be checked without a login.
class AzureYamlSettingsTest : public testing::Test {
protected:
    void SetUp() override {
        // The reset has to come first: it puts the real factories back, so after the next call it
        // would undo the recorders.
        YamlSettings::resetForTest();
        // Clearing by prefix makes sure KELVO_TEST_SECRET_UNSET is really unset and that no secret
        // from the surrounding environment gets into a case.
        env_.unsetPrefixed("KELVO_TEST_SECRET_");
        YamlSettings::setCredentialFactoriesForTest(factory("cs"), factory("sp"));
    }
    // The installed factories hold a pointer to this fixture. Left in the shared context, they
    // would point to a destroyed object once the test is over.
    void TearDown() override { YamlSettings::resetForTest(); }

    // Records the call; gives a credential unless told to give none.
    YamlSettings::CredentialFactory factory(std::string name) {
        // refuse_ is read when the factory runs and not when it is made, so a test can switch it
        // after SetUp.
        return [this, name](const Text& tenant, const Text& client, const Text& secret) -> kelvo::arm::lib::Credential {
            // Recorded before the refusal check, so a refused call counts as well; the tests on
            // failing credentials rely on that.
            calls_.push_back({name, tenant, client, secret});
            if (refuse_) return nullptr;
            // Each call makes a new object, which lets a test tell by address whether a handle was
            // reused.
            return std::make_shared<const cloud::azure::ClientSecretCredential>(
                testsupport::scriptedCredential(std::make_shared<testsupport::ScriptedTransport>()));
        };
    }

    static std::vector<std::string> errorLines(const testsupport::LogCapture& capture) {
        std::vector<std::string> out;
        for (const auto& [level, message] : capture.lines())
            if (level >= base::log::ERROR) out.push_back(message);
        return out;
    }

    testsupport::ScopedEnv env_;
    std::vector<Call> calls_;
    bool refuse_ = false;
};

// Three entries with secret variables in different states, plus norvalis as the default. sub-b is
// left out on purpose, so asking for it leads to the default entry.
constexpr const char* kMap = R"({
  sub-a: {dir_id: tenant-a, app_id: app-a, secret_env: KELVO_TEST_SECRET_A},
  sub-c: {dir_id: tenant-c, app_id: app-c, secret_env: KELVO_TEST_SECRET_UNSET},
  sub-e: {dir_id: tenant-e, app_id: app-e, secret_env: KELVO_TEST_SECRET_EMPTY},
  norvalis: {dir_id: tenant-n, app_id: app-n, secret_env: KELVO_TEST_SECRET_N}
})";

TEST_F(AzureYamlSettingsTest, TheSubscriptionsOwnEntryElseTheWholeDefaultOneGivesTheFactoryArguments) {
    env_.set("KELVO_TEST_SECRET_A", "secret-a").set("KELVO_TEST_SECRET_N", "secret-n");
    env_.set("KELVO_TEST_SECRET_EMPTY", "");
    struct Case {
        const char* id;
        Call expected;
    };
    // Example: sub-b has no entry, so norvalis is taken whole and the factory gets tenant-n, app-n
    // and the value of KELVO_TEST_SECRET_N. For sub-c the entry exists, so its unset variable
    // gives nullopt and the default's secret is not used instead.
    for (const Case& c : std::vector<Case>{
             {"sub-a", {"cs", "tenant-a", "app-a", "secret-a"}},  // own entry although "norvalis" exists
             {"sub-b", {"cs", "tenant-n", "app-n", "secret-n"}},  // not in the map: the default entry
             {"SUB-A", {"cs", "tenant-n", "app-n", "secret-n"}},  // ids match in their letter case only
             {"sub-c", {"cs", "tenant-c", "app-c", std::nullopt}},  // unset variable: no secret
             {"sub-e", {"cs", "tenant-e", "app-e", ""}},            // empty variable: the empty secret
         }) {
        SCOPED_TRACE(c.id);
        calls_.clear();
        // The map is set through one temporary and read through another, which works because all
        // instances share one context.
        YamlSettings().setSubscriptionMap(base::yaml::loadText(kMap));
        EXPECT_NE(YamlSettings().getCSC(c.id), nullptr);
        // Comparing with a list of one also shows that the factory was asked just once per lookup.
        EXPECT_EQ(calls_, std::vector<Call>{c.expected});
    }
}

TEST_F(AzureYamlSettingsTest, AMissingMapEntryOrCredentialEndsTheCommandWithALineNamingTheRequestedId) {
    struct Case {
        const char* name;
        Dict map;
        bool refuse;
        std::string line;
        // 0 where the map lookup already ends the command, 1 where an entry was found and the
        // factory gave no credential.
        std::size_t factoryCalls;
    };
    // Has an entry, but neither sub-b nor norvalis, so the map counts as defined and the lookup
    // fails at the default.
    const Dict noDefault = base::yaml::loadText("{sub-a: {dir_id: t, app_id: a, secret_env: KELVO_TEST_SECRET_A}}");
    for (const Case& c : std::vector<Case>{
             {"no map", Dict(), false, "**Error** subscription map not defined", 0},
             {"empty map", Dict::object(), false, "**Error** subscription map not defined", 0},
             {"no default entry", noDefault, false, "**Error** Missing arm_subscription_id defintion for sub-b", 0},
             {"no credential from the default entry", base::yaml::loadText(kMap), true,
              "**Error** Failed to get Azure account credential for sub-b", 1},
         }) {
        SCOPED_TRACE(c.name);
        calls_.clear();
        refuse_ = c.refuse;
        env_.set("KELVO_TEST_SECRET_N", "secret-n");  // all inputs there: no line on what is missing
        testsupport::LogCapture capture("kelvo.arm.res.YamlSettings");
        YamlSettings().setSubscriptionMap(c.map);
        // Only base::Exit is caught. Another exception would leave the test body, and GoogleTest
        // would report it as a failure.
        try {
            YamlSettings().getSPC("sub-b");
            ADD_FAILURE() << "the command went on";
        } catch (const base::Exit& e) {
            EXPECT_EQ(e.status, 1);
        }
        // The message names sub-b even where norvalis supplied the entry: the id is the one asked
        // for, not the key that matched.
        EXPECT_EQ(errorLines(capture), std::vector<std::string>{c.line});
        EXPECT_EQ(calls_.size(), c.factoryCalls);
    }
}

// After the failure line, the input no credential is made without: the secret's variable by
// name, never a value of the entry's.
TEST_F(AzureYamlSettingsTest, ACredentialLackingAnInputNamesIt) {
    YamlSettings::resetForTest();  // the real factories: they refuse what lacks an input, unasked
    env_.set("KELVO_TEST_SECRET_SET", "s3cr3t-value").set("KELVO_TEST_SECRET_EMPTY", "");
    const std::string failed = "**Error** Failed to get Azure account credential for sub-a";
    // Each entry lacks exactly one input. An unset, an empty and an unnamed variable each have
    // their own wording, whereas an empty dir_id and a null app_id are both reported as empty.
    const std::pair<const char*, std::string> cases[] = {
        {"{dir_id: t, app_id: a, secret_env: KELVO_TEST_SECRET_UNSET}",
         "  **Error** KELVO_TEST_SECRET_UNSET, the client secret variable that secret_env names, is not set"},
        {"{dir_id: t, app_id: a, secret_env: KELVO_TEST_SECRET_EMPTY}",
         "  **Error** KELVO_TEST_SECRET_EMPTY, the client secret variable that secret_env names, is empty"},
        {"{dir_id: t, app_id: a, secret_env: null}",
         "  **Error** the entry's secret_env names no variable for the client secret"},
        {"{dir_id: '', app_id: a, secret_env: KELVO_TEST_SECRET_SET}", "  **Error** the entry's dir_id is empty"},
        {"{dir_id: t, app_id: null, secret_env: KELVO_TEST_SECRET_SET}", "  **Error** the entry's app_id is empty"},
    };
    for (const auto& [entry, line] : cases) {
        SCOPED_TRACE(entry);
        // The entry is placed under sub-a, giving for example "{sub-a: {dir_id: t, app_id: a,
        // secret_env: null}}". With the entry found, no default is needed.
        YamlSettings().setSubscriptionMap(base::yaml::loadText(std::string("{sub-a: ") + entry + "}"));
        testsupport::LogCapture capture("kelvo.arm.res.YamlSettings");
        try {
            YamlSettings().generateAzureCredential("sub-a");
            ADD_FAILURE() << "the command went on";
        } catch (const base::Exit& e) {
            EXPECT_EQ(e.status, 1);
        }
        // The exact match allows two error lines and no more: the general failure, then the one
        // missing input.
        EXPECT_EQ(errorLines(capture), (std::vector<std::string>{failed, line}));
    }
}

// An entry is chosen whole and not merged field by field. Merging would pair tenant t with app-n,
// an application listed for another tenant.
TEST_F(AzureYamlSettingsTest, AFieldMissingFromTheOwnEntryIsNotTakenFromTheDefaultOne) {
    YamlSettings().setSubscriptionMap(base::yaml::loadText(
        "{sub-a: {dir_id: t, secret_env: S}, norvalis: {dir_id: n, app_id: app-n, secret_env: S}}"));
    testsupport::LogCapture capture("kelvo.arm.res.YamlSettings");
    try {
        YamlSettings().getCSC("sub-a");
        ADD_FAILURE() << "no error";
    } catch (const base::KeyError& e) {
        EXPECT_EQ(e.key(), "app_id");
    }
    EXPECT_TRUE(calls_.empty());
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(AzureYamlSettingsTest, GenerateAzureCredentialAsksForTheCscThenTheSpcOnceEachAndNewHandlesEveryTime) {
    env_.set("KELVO_TEST_SECRET_A", "secret-a");
    YamlSettings settings;
    settings.setSubscriptionMap(base::yaml::loadText(kMap));
    const auto first = settings.generateAzureCredential("sub-a");
    const auto second = settings.generateAzureCredential("sub-a");
    const Call cs{"cs", "tenant-a", "app-a", "secret-a"}, sp{"sp", "tenant-a", "app-a", "secret-a"};
    // The second round calls both factories again, so no credential is kept between calls. Within
    // a round the CSC comes before the SPC.
    EXPECT_EQ(calls_, (std::vector<Call>{cs, sp, cs, sp}));
    EXPECT_EQ(first.getSubId(), "sub-a");
    EXPECT_NE(first.getCSC(), first.getSPC());
    // The handles are compared by address. As first is still alive here, its object's address
    // cannot have been reused for the second one.
    EXPECT_NE(first.getCSC(), second.getCSC());
}

TEST_F(AzureYamlSettingsTest, WhenTheCscEndsTheCommandTheSpcFactoryIsNeverCalled) {
    refuse_ = true;
    YamlSettings().setSubscriptionMap(base::yaml::loadText(kMap));
    EXPECT_THROW(YamlSettings().generateAzureCredential("sub-a"), base::Exit);
    // ASSERT stops the test if the count is wrong, so that the index below does not read from an
    // empty list.
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].factory, "cs");
}

// Holds as long as base::Exit does not derive from std::exception. If it did, a general handler
// around a step would swallow it and the command would go on.
TEST_F(AzureYamlSettingsTest, TheEndOfTheCommandPassesThroughAGuardThatAbsorbsAnyFailure) {
    // A null map is enough to end the command, before a factory is needed.
    YamlSettings().setSubscriptionMap(Dict());
    bool absorbed = false, ended = false;
    try {
        try {
            YamlSettings().generateAzureCredential("sub-a");
        } catch (const std::exception&) {
            absorbed = true;
        }
    } catch (const base::Exit& e) {
        ended = e.status == 1;
    }
    EXPECT_FALSE(absorbed);
    EXPECT_TRUE(ended);
}

TEST_F(AzureYamlSettingsTest, EveryInstanceIsTheOneContext) {
    EXPECT_FALSE(YamlSettings().isDryRun());
    YamlSettings first;
    first.setSubscriptionMap(base::yaml::loadText(kMap));
    first.setDryRun();
    // The second call shows that the flag is set and not toggled: it still reads true below.
    first.setDryRun();
    YamlSettings second;
    EXPECT_TRUE(second.isDryRun());
    // KELVO_TEST_SECRET_A is not set here, but the recording factory gives a credential without a
    // secret too, so only a missing map could end the command.
    EXPECT_NO_THROW(second.getCSC("sub-a"));  // the map set through the first
}

TEST_F(AzureYamlSettingsTest, TheGlobalContextTellsANullOptionFromAnAbsentOneAndIsACopyTakenAtTheCall) {
    EXPECT_THROW(YamlSettings().getGlobalContext("configure_shared_route_table_replication"), std::runtime_error);
    // "gone:" without a value loads as null. The key exists, so reading it gives null, while a key
    // that is absent throws.
    Dict yaml = base::yaml::loadText("{label: AZURE, config: {configure_shared_route_table_replication: 2, gone: }}");
    YamlSettings().setGlobalContext(yaml);
    // Both edits touch only the caller's document. It now holds gone and added_later, while the
    // context still has the 2 and knows nothing of added_later.
    yaml["config"]["added_later"] = true;
    yaml["config"].erase("configure_shared_route_table_replication");

    EXPECT_EQ(YamlSettings().getGlobalContext("configure_shared_route_table_replication"), 2);
    EXPECT_TRUE(YamlSettings().getGlobalContext("gone").is_null());
    try {
        YamlSettings().getGlobalContext("added_later");
        ADD_FAILURE() << "a key added after the call was seen";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "**Fatal: key added_later not found in context**");
    }
}

TEST_F(AzureYamlSettingsTest, ADocumentWithoutAConfigMappingLeavesTheGlobalContextAsItWas) {
    YamlSettings().setGlobalContext(base::yaml::loadText("{config: {a: 1}}"));
    // Without a config key the call fails with KeyError; with a list in its place, as in the next
    // line, with TypeError. Both have to be raised before the stored section is replaced, or the
    // value 1 set above would be lost.
    EXPECT_THROW(YamlSettings().setGlobalContext(base::yaml::loadText("{label: AZURE}")), base::KeyError);
    EXPECT_THROW(YamlSettings().setGlobalContext(base::yaml::loadText("{config: [a]}")), base::TypeError);
    EXPECT_EQ(YamlSettings().getGlobalContext("a"), 1);
}

}  // namespace
