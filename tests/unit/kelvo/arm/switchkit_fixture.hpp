// Shared by the switchkit tests: one fake Azure per test executable, a world seeded from YAML,
// the subscription's network client, the VNet options in Globals, and the library's lines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/yaml.hpp"
#include "cloud/azure/credentials.hpp"
#include "cloud/azure/network.hpp"
#include "fakes/azure/fake_azure.hpp"
#include "kelvo/arm/res/Globals.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"
#include "kelvo/arm/switchkit.hpp"
#include "kelvo/arm/terraform.hpp"
#include "support/azure_world.hpp"
#include "support/env.hpp"
#include "support/logcapture.hpp"

namespace kelvo::arm {

// GoogleTest finds this printer by argument-dependent lookup, so it sits in kelvo::arm and not in
// the testing namespace below. A failed comparison then shows both keys.
inline void PrintTo(const RouteTablePair& pair, std::ostream* out) {
    *out << pair.from.key() << " -> " << pair.to.key();
}

}  // namespace kelvo::arm

namespace kelvo::arm::testing {

using Line = std::pair<int, std::string>;

// SetUp() points the environment at the fake and starts the log capture, but seeds nothing. A test
// has to call seedWorld() before client(), vnet() or the document readers, because they resolve
// names through world_.
class SwitchKitWorldTest : public ::testing::Test {
protected:
    // Started on first use and then shared by the tests of this executable, so requests and
    // resources stay in it until seedWorld() resets it.
    static fakes::azure::FakeAzure& fake() {
        static fakes::azure::FakeAzure azure;
        return azure;
    }

    void SetUp() override {
        env_.set("AZURE_AUTHORITY_HOST", fake().url()).set("KELVO_ARM_ENDPOINT", fake().url());
        env_.set("KELVO_AZURE_CA_BUNDLE", fake().caBundle()).unset("ARM_ENVIRONMENT");
        capture_ = std::make_unique<testsupport::LogCapture>("kelvo.arm.switchkit");
    }
    void TearDown() override {
        capture_.reset();
        resetAll();
    }
    // These classes keep process-wide state and GoogleTest runs the tests in one process. Without
    // this, a dry run or a settings map set by one test would still hold in the next.
    static void resetAll() {
        SwitchTraffic::resetForTest();
        Terraform::resetForTest();
        res::YamlSettings::resetForTest();
        res::Globals::resetForTest();
        cloud::azure::resetTokenCacheForTest();
    }

    // A fresh world (and a fresh capture): the subscription "prod" served by the app "migrator".
    void seedWorld(const std::string& text) {
        resetAll();
        fake().reset();
        world_ = testsupport::azure_world::seed(fake().world(), base::yaml::loadText(text));
        const auto app = world_.app("migrator");
        // The settings map below carries just the variable's name, so the secret itself has to be
        // in the environment before a credential is generated.
        env_.set("KELVO_TEST_SWK_SECRET", app.secret);
        res::YamlSettings().setSubscriptionMap(
            {{"norvalis", {{"dir_id", app.tenant}, {"app_id", app.clientId}, {"secret_env", "KELVO_TEST_SWK_SECRET"}}}});
        // Drops what the setup itself may have logged, so that lines() starts with the test's
        // first call.
        capture_->clear();
    }

    cloud::azure::NetworkManagementClient client() const {
        const std::string sub = world_.id("subscription", "prod");
        return {*res::YamlSettings().generateAzureCredential(sub).getCSC(), sub};
    }
    cloud::azure::VirtualNetwork vnet(const std::string& name) const {
        return cloud::azure::VirtualNetwork(fake().world().get(world_.id("vnet", name)));
    }
    base::Dict routeTableDoc(const std::string& name) const {
        return fake().world().get(world_.id("routeTable", name));
    }
    base::Dict subnetDoc(const std::string& vnetName, const std::string& subnet) const {
        return fake().world().get(world_.id("subnet", vnetName + "/" + subnet));
    }
    // The route table a subnet uses now ("" for none).
    std::string tableOf(const std::string& vnetName, const std::string& subnet) const {
        const auto id = cloud::azure::Subnet(subnetDoc(vnetName, subnet)).route_table_id();
        // Keeps the text after the last slash: an id ending in /routeTables/rt-1 gives rt-1.
        return id ? id->substr(id->rfind('/') + 1) : "";
    }

    // Requests that change something (no reads, no token requests).
    static std::vector<std::string> writes() {
        std::vector<std::string> out;
        // Token requests are POSTs too, so the method alone would not keep them out.
        for (const auto& r : fake().requests())
            if (r.method != "GET" && r.path.find("/oauth2/") == std::string::npos) out.push_back(r.method + " " + r.path);
        return out;
    }
    std::vector<Line> lines() const { return capture_->lines(); }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& [level, text] : capture_->lines()) out.push_back(text);
        return out;
    }
    void clearLines() { capture_->clear(); }

    testsupport::azure_world::AzureWorld world_;
    testsupport::ScopedEnv env_;
    std::unique_ptr<testsupport::LogCapture> capture_;
};

}  // namespace kelvo::arm::testing
