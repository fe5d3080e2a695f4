// The VNet manager's direct REST requests on a recording transport: what each of the four
// sends, how an answer's error is reported, and the wait for a written VNet to settle.
#include "kelvo/arm/vnetsteward.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log/log.hpp"
#include "cloud/azure/credentials.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"
#include "support/azure_transport.hpp"
#include "support/logcapture.hpp"
#include "support/tempdir.hpp"

namespace {

using base::Dict;
using kelvo::arm::VnetManager;
using kelvo::arm::res::AzureCredential;

constexpr const char* kVnetUrl =
    "https://arm.test/subscriptions/sub-1/resourceGroups/rg%281%29/providers/Microsoft.Network/virtualNetworks/"
    "vnet%20a";

class VnetManagerRestTest : public testing::Test {
protected:
    void SetUp() override {
        cloud::azure::resetTokenCacheForTest();
        VnetManager::resetForTest();
        kelvo::arm::res::YamlSettings::resetForTest();
    }
    void TearDown() override {
        kelvo::arm::res::YamlSettings::resetForTest();
        VnetManager::resetForTest();
        cloud::azure::resetTokenCacheForTest();
    }
    AzureCredential cred() const {
        auto credential = std::make_shared<const cloud::azure::ClientSecretCredential>(
            testsupport::scriptedCredential(transport_));
        return AzureCredential("sub-1", credential, credential);
    }

    std::shared_ptr<testsupport::ScriptedTransport> transport_ = std::make_shared<testsupport::ScriptedTransport>();
};

TEST_F(VnetManagerRestTest, EachOperationSendsOneRequestOfItsOwnShape) {
    const Dict prop = {{"name", "vnet a"}, {"properties", {{"b", 1}, {"a", {1, 2}}}}};
    const std::string sent = R"({"name": "vnet a", "properties": {"b": 1, "a": [1, 2]}})";
    const cloud::http::Headers withType = {{"Authorization", "Bearer token-0"}, {"Content-type", "application/json"}};
    struct Case {
        const char* name;
        std::function<void(const AzureCredential&)> call;
        const char* method;
        std::string url;
        cloud::http::Headers headers;
        std::string body;
    };
    for (const Case& c : std::vector<Case>{
             {"vnet read",
              [](const AzureCredential& k) { VnetManager::getVnetWithRest(k, "rg(1)", "vnet a", "2021-02-01"); },
              "GET", std::string(kVnetUrl) + "?api-version=2021-02-01", {{"Authorization", "Bearer token-0"}}, ""},
             {"vnet write",
              [&](const AzureCredential& k) {
                  VnetManager::updateVnetWithRest(k, "rg(1)", "vnet a", prop, "2021-02-01");
              },
              "PUT", std::string(kVnetUrl) + "?api-version=2021-02-01", withType, sent},
             {"peering read",
              [](const AzureCredential& k) {
                  VnetManager::getVnetPeeringWithRest(k, "rg(1)", "vnet a", "to b/c", "2021-02-01");
              },
              "GET", std::string(kVnetUrl) + "/virtualNetworkPeerings/to%20b%2Fc?api-version=2021-02-01", withType,
              ""},
             {"peering sync",
              [&](const AzureCredential& k) {
                  VnetManager::syncVnetPeeringWithRest(k, "rg(1)", "vnet a", "to b/c", prop, "2021-02-01");
              },
              "PUT",
              std::string(kVnetUrl) +
                  "/virtualNetworkPeerings/to%20b%2Fc?syncRemoteAddressSpace=true&api-version=2021-02-01",
              withType, sent},
         }) {
        SCOPED_TRACE(c.name);
        cloud::azure::resetTokenCacheForTest();
        transport_ = std::make_shared<testsupport::ScriptedTransport>();
        transport_->answer(200, "{}");
        VnetManager::setDryRun();  // the REST operations send in dry run all the same
        c.call(cred());
        const auto requests = transport_->armRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, c.method);
        EXPECT_EQ(requests[0].url, c.url);
        EXPECT_EQ(requests[0].headers, c.headers);
        EXPECT_EQ(requests[0].body, c.body);
    }
}

TEST_F(VnetManagerRestTest, AnErrorMemberIsOneErrorLineAndTheReadsStillReturnTheBody) {
    struct Case {
        const char* name;
        long status;
        std::string body;
        std::vector<std::string> errorLines;
    };
    for (const Case& c : std::vector<Case>{
             {"error member", 404, R"({"error": {"code": "NotFound", "message": "vnet a was not found."}})",
              {"  **Error** vnet a was not found."}},
             {"error status, no error member", 500, R"({"code": "Internal"})", {}},
             {"success", 200, R"({"name": "vnet a"})", {}},
         }) {
        SCOPED_TRACE(c.name);
        for (int operation = 0; operation < 4; ++operation) {
            SCOPED_TRACE(operation);
            transport_->answer(c.status, c.body);
            testsupport::LogCapture capture("kelvo.arm.vnetsteward");
            const auto k = cred();
            switch (operation) {
                case 0: EXPECT_EQ(VnetManager::getVnetWithRest(k, "rg", "vnet a", "v"), Dict::parse(c.body)); break;
                case 1:
                    EXPECT_EQ(VnetManager::getVnetPeeringWithRest(k, "rg", "vnet a", "p", "v"), Dict::parse(c.body));
                    break;
                case 2: VnetManager::updateVnetWithRest(k, "rg", "vnet a", Dict::object(), "v"); break;
                default: VnetManager::syncVnetPeeringWithRest(k, "rg", "vnet a", "p", Dict::object(), "v"); break;
            }
            std::vector<std::string> lines;
            for (const auto& [level, line] : capture.lines()) {
                EXPECT_EQ(level, base::log::ERROR);
                lines.push_back(line);
            }
            EXPECT_EQ(lines, c.errorLines);
        }
    }
}

TEST_F(VnetManagerRestTest, ABodyThatIsNoJsonReachesTheCallerWithNothingLogged) {
    transport_->answer(502, "");
    testsupport::LogCapture capture("kelvo.arm.vnetsteward");
    EXPECT_THROW(VnetManager::getVnetWithRest(cred(), "rg", "vnet a", "v"), base::ValueError);
    EXPECT_TRUE(capture.lines().empty());
}

// The far side is the first listed peering whose own far end names the local resource group
// and VNet exactly; it is listed in the credential's subscription.
TEST_F(VnetManagerRestTest, TheRemotePeeringIsTheFirstThatPointsBackInTheSameLetterCase) {
    const std::string local = "/subscriptions/sub-l/resourceGroups/rg-l/providers/Microsoft.Network/virtualNetworks/";
    const auto peering = [&](const std::string& name, const std::string& farEnd) {
        return Dict{{"name", name}, {"properties", {{"remoteVirtualNetwork", {{"id", farEnd}}}}}};
    };
    const std::string otherSub = "/subscriptions/sub-x/resourceGroups/rg-l/providers/Microsoft.Network/virtualNetworks/";
    const Dict page = {{"value",
                        {peering("upper-group", "/subscriptions/sub-l/resourceGroups/RG-L/providers/"
                                                "Microsoft.Network/virtualNetworks/vnet-l"),
                         peering("upper-vnet", local + "VNET-L"), peering("other-vnet", local + "vnet-m"),
                         peering("back", otherSub + "vnet-l"), peering("also-back", local + "vnet-l")}}};
    transport_->answer(200, page.dump());
    testsupport::LogCapture capture("kelvo.arm.vnetsteward");
    const auto found = VnetManager::getRemotePeering(
        cred(), "/subscriptions/sub-r/resourceGroups/Rg-R/providers/Microsoft.Network/virtualNetworks/Vnet-R",
        local + "vnet-l/virtualNetworkPeerings/l-to-r");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->remotePeeringName, "back") << "the subscription is not compared";
    EXPECT_EQ(found->remoteRgName, "Rg-R");
    EXPECT_EQ(found->remoteVnetName, "Vnet-R");
    const auto requests = transport_->armRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url.rfind("https://arm.test/subscriptions/sub-1/resourceGroups/Rg-R/providers/"
                                    "Microsoft.Network/virtualNetworks/Vnet-R/virtualNetworkPeerings?",
                                    0),
              0u)
        << requests[0].url;
    std::vector<std::string> lines;
    for (const auto& [level, line] : capture.lines()) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"  local subscription id: sub-l", "  local resource group: rg-l",
                                               "  local vnet name: vnet-l", "  local peering name: l-to-r",
                                               "  expected remote subscription id: sub-r",
                                               "  expected remote resource group: Rg-R",
                                               "  expected remote vnet name: Vnet-R",
                                               "  remote peering name: back"}));

    transport_->answer(200, R"({"value": []})");
    EXPECT_FALSE(VnetManager::getRemotePeering(cred(), otherSub + "vnet-r", local + "vnet-l/virtualNetworkPeerings/p"));
}

// The update after its write: the VNet is read until it is no longer "Updating", and only
// then would its peerings be touched.
TEST_F(VnetManagerRestTest, TheWrittenVnetIsWaitedForWhileItIsUpdating) {
    const std::string vnetId = "/subscriptions/sub-1/resourceGroups/rg-1/providers/Microsoft.Network/virtualNetworks/v1";
    const auto doc = [&](const char* state) {
        return Dict({{"id", vnetId},
                     {"name", "v1"},
                     {"properties", {{"addressSpace", {{"addressPrefixes", {"10.1.0.0/16"}}}}, {"provisioningState", state}}}})
            .dump();
    };
    struct Case {
        const char* name;
        int updatingReads;
        std::size_t sleeps;
        std::size_t errorLines;
    };
    const testsupport::TempDir dir;
    for (const Case& c : std::vector<Case>{{"settles at once", 0, 0, 0},
                                           {"settles after two reads", 2, 2, 0},
                                           {"never settles", 40, 39, 1}}) {
        SCOPED_TRACE(c.name);
        transport_ = std::make_shared<testsupport::ScriptedTransport>();
        auto credential = std::make_shared<const cloud::azure::ClientSecretCredential>(
            testsupport::scriptedCredential(transport_));
        const auto factory = [credential](const auto&, const auto&, const auto&) { return credential; };
        kelvo::arm::res::YamlSettings::setCredentialFactoriesForTest(factory, factory);
        kelvo::arm::res::YamlSettings().setSubscriptionMap({{"norvalis", {{"dir_id", "t"}, {"app_id", "a"}, {"secret_env", "NONE"}}}});
        transport_->answer(200, doc("Succeeded")).answer(200, doc("Updating"));
        for (int i = 0; i < c.updatingReads; ++i) transport_->answer(200, doc("Updating"));
        transport_->answer(200, doc("Succeeded"));
        VnetManager::setChangeRecord(dir.file("pending.json"));
        base::clock::FakeClock clock;
        testsupport::LogCapture capture("kelvo.arm.vnetsteward");
        VnetManager::updateVnetCidr({}, "10.9.0.0/16", {{"vwan", nullptr}}, cloud::azure::VirtualNetwork(Dict::parse(doc("Succeeded"))));
        std::vector<std::string> methods;
        for (const auto& r : transport_->armRequests()) methods.push_back(r.method);
        std::vector<std::string> expected = {"GET", "PUT"};
        expected.insert(expected.end(), std::min<std::size_t>(c.updatingReads + 1, 40), "GET");
        EXPECT_EQ(methods, expected);
        EXPECT_EQ(clock.sleeps().size(), c.sleeps);
        std::size_t errors = 0;
        for (const auto& [level, line] : capture.lines()) errors += level == base::log::ERROR;
        EXPECT_EQ(errors, c.errorLines);
    }
}

}  // namespace
