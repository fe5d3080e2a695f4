// The VNet manager's direct REST requests on a recording transport: what the read sends, how an
// answer's error is reported, and the address space write followed to its end.
#include "kelvo/arm/vnetsteward.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log/log.hpp"
#include "base/textfile.hpp"
#include "cloud/azure/credentials.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"
#include "support/azure_transport.hpp"
#include "support/logcapture.hpp"
#include "support/tempdir.hpp"

namespace {

using base::Dict;
using kelvo::arm::VnetManager;
using kelvo::arm::res::AzureCredential;

// Holds the group rg(1) and the VNet name "vnet a" as they must look on the wire: the brackets
// become %28 and %29, the space %20. The query is left out, so the test appends the api-version it
// asked for.
constexpr const char* kVnetUrl =
    "https://arm.test/subscriptions/sub-1/resourceGroups/rg%281%29/providers/Microsoft.Network/virtualNetworks/"
    "vnet%20a";

// A test queues answers on transport_, makes one static call of VnetManager, then checks what was
// sent, returned and logged. Answers are used up in the order they were queued, so they must be
// queued in the order the code sends its requests.
class VnetManagerRestTest : public testing::Test {
protected:
    // The token cache, the manager and the settings are process-wide, and tests here switch on dry
    // run, change records and credential factories. They are reset before a test as well as after
    // it, so that the order of the tests does not matter: the exact token-0 expected below must
    // not meet a token cached earlier.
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
    // Builds a new credential on whatever transport_ holds at the moment of the call, and hands
    // the same one over for both roles. Its subscription is sub-1, which is why request URLs name
    // sub-1 even where the ids passed in name another subscription.
    AzureCredential cred() const {
        auto credential = std::make_shared<const cloud::azure::ClientSecretCredential>(
            testsupport::scriptedCredential(transport_));
        return AzureCredential("sub-1", credential, credential);
    }

    std::shared_ptr<testsupport::ScriptedTransport> transport_ = std::make_shared<testsupport::ScriptedTransport>();
};

TEST_F(VnetManagerRestTest, TheVnetReadIsOneRequestWithTheTokenAlone) {
    transport_->answer(200, "{}");
    VnetManager::setDryRun();  // a read is sent in dry run all the same
    VnetManager::getVnetWithRest(cred(), "rg(1)", "vnet a", "2021-02-01");
    const auto requests = transport_->armRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].url, std::string(kVnetUrl) + "?api-version=2021-02-01");
    // The whole header set is compared, so any header beyond the bearer token fails the test.
    EXPECT_EQ(requests[0].headers, (cloud::http::Headers{{"Authorization", "Bearer token-0"}}));
    EXPECT_EQ(requests[0].body, "");
}

TEST_F(VnetManagerRestTest, AnErrorMemberIsOneErrorLineAndTheReadStillReturnsTheBody) {
    struct Case {
        const char* name;
        long status;
        std::string body;
        std::vector<std::string> errorLines;
    };
    // The error line hangs on the error member of the body and not on the status: the 500 without
    // that member logs nothing. In the three cases the parsed body is returned, so a caller has to
    // look into it to tell a failure from a VNet.
    for (const Case& c : std::vector<Case>{
             {"error member", 404, R"({"error": {"code": "NotFound", "message": "vnet a was not found."}})",
              {"  **Error** vnet a was not found."}},
             {"error status, no error member", 500, R"({"code": "Internal"})", {}},
             {"success", 200, R"({"name": "vnet a"})", {}},
         }) {
        SCOPED_TRACE(c.name);
        transport_->answer(c.status, c.body);
        testsupport::LogCapture capture("kelvo.arm.vnetsteward");
        EXPECT_EQ(VnetManager::getVnetWithRest(cred(), "rg", "vnet a", "v"), Dict::parse(c.body));
        std::vector<std::string> lines;
        for (const auto& [level, line] : capture.lines()) {
            EXPECT_EQ(level, base::log::ERROR);
            lines.push_back(line);
        }
        EXPECT_EQ(lines, c.errorLines);
    }
}

TEST_F(VnetManagerRestTest, ABodyThatIsNoJsonReachesTheCallerWithNothingLogged) {
    transport_->answer(502, "");
    testsupport::LogCapture capture("kelvo.arm.vnetsteward");
    // An empty body cannot be parsed, so there is no error member to log and the failure travels
    // as a ValueError. A caller that wants a line in the log has to write it from the exception.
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
    // The first three entries miss the match by one part: the group in capitals, the VNet name in
    // capitals, another VNet name. "back" differs in the subscription alone and is taken;
    // "also-back" matches in full but is listed later, so it shows that the first match wins.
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
    // rfind with position 0 tests for a prefix, which leaves the query open. The group and VNet
    // name come from the remote id with their letter case kept, while the subscription is the
    // credential's sub-1 and not the id's sub-r.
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

// The address space write is followed to the end of its operation: one that did not end
// Succeeded stays in the record for the next run. A refusal is read back: only a VNet that reads
// Succeeded without the prefixes written was left as it was; a refused repeat of a write whose
// answer was lost may meet that write under way, or done.
TEST_F(VnetManagerRestTest, TheAddressSpaceWriteIsFollowedToItsEnd) {
    const std::string vnetId = "/subscriptions/sub-1/resourceGroups/rg-1/providers/Microsoft.Network/virtualNetworks/v1";
    const auto vnetAs = [&](Dict prefixes, const char* state) {
        return Dict({{"id", vnetId},
                     {"name", "v1"},
                     {"properties", {{"addressSpace", {{"addressPrefixes", std::move(prefixes)}}}, {"provisioningState", state}}}})
            .dump();
    };
    const std::string vnetDoc = vnetAs({"10.1.0.0/16"}, "Succeeded");
    const testsupport::TempDir dir;
    const std::string record = dir.file("state/mgmt_vnet_cidr-pending.sub-1.v1.json");
    const std::string busy = R"({"error": {"code": "AnotherOperationInProgress", "message": "busy"}})";
    const auto notEnded = [&](const std::string& why) {
        return "  **Error** the address space write of vnet v1 did not end Succeeded (" + why + "): it stays in " +
               record + ", and the next run writes it again before it syncs the VNet's peerings and puts back its "
               "hub connections";
    };
    // Azure-AsyncOperation names the URL to poll and Retry-After the seconds to wait between
    // polls. Just the 201 answers carry these headers, so they alone start a followed operation.
    const cloud::http::Headers async = {{"Azure-AsyncOperation", "https://arm.test/operations/op-1"}, {"Retry-After", "1"}};
    struct Case {
        const char* name;
        // A status of 0 is a request that got no answer; its error text ends in "reset". The lists
        // must hold exactly the answers the code will use, since the test expects none to be left
        // over.
        std::vector<std::pair<long, std::string>> afterPut;  // the PUT's answer (async when 201), then the polls
        std::vector<std::string> errorLines;
        bool owed;  // the write stays in the record
    };
    // In the lost-answer case the PUT gets no answer, its repeat gets 409, and the read back shows
    // Updating, so the first PUT may still be at work and the write stays owed. Where the VNet
    // holds the prefixes written, they are listed in the reverse of the order sent: the order must
    // not count in that comparison.
    for (const Case& c : std::vector<Case>{
             {"ends Succeeded",
              {{201, vnetDoc}, {200, R"({"status": "InProgress"})"}, {200, R"({"status": "Succeeded"})"}, {200, vnetDoc}},
              {},
              false},
             {"ends Failed",
              {{201, vnetDoc}, {200, R"({"status": "Failed", "error": {"code": "InternalServerError", "message": "failed by the test"}})"}},
              {notEnded("(InternalServerError) failed by the test")},
              true},
             {"refused, the VNet as it was", {{409, busy}, {200, vnetDoc}}, {"  **Error** (AnotherOperationInProgress) busy"}, false},
             {"answer lost, the repeat refused while the write is under way",
              {{0, ""}, {409, busy}, {200, vnetAs({"10.1.0.0/16"}, "Updating")}},
              {notEnded("(AnotherOperationInProgress) busy; the VNet reads Updating")},
              true},
             {"refused, the VNet holding the prefixes written", {{409, busy}, {200, vnetAs({"10.9.0.0/16", "10.1.0.0/16"}, "Succeeded")}},
              {notEnded("(AnotherOperationInProgress) busy; the VNet holds the prefixes written")},
              true},
             {"refused, the read back answered with an error", {{409, busy}, {500, R"({"error": {"message": "down"}})"}},
              {"  **Error** down", notEnded("(AnotherOperationInProgress) busy; the VNet cannot be read back")},
              true},
             {"refused, the VNet not to be read back", {{409, busy}, {0, ""}},
              {notEnded("(AnotherOperationInProgress) busy; the VNet cannot be read back: GET https://arm.test" + vnetId +
                        "?api-version=" + cloud::azure::kNetworkApiVersion + ": reset")},
              true},
         }) {
        SCOPED_TRACE(c.name);
        // A record left by the case before would be loaded by setChangeRecords and finished as an
        // owed write, so it goes first. The new transport likewise drops any answer that case left
        // unused.
        std::filesystem::remove(record);
        transport_ = std::make_shared<testsupport::ScriptedTransport>();
        auto credential = std::make_shared<const cloud::azure::ClientSecretCredential>(
            testsupport::scriptedCredential(transport_));
        const auto factory = [credential](const auto&, const auto&, const auto&) { return credential; };
        kelvo::arm::res::YamlSettings::setCredentialFactoriesForTest(factory, factory);
        kelvo::arm::res::YamlSettings().setSubscriptionMap({{"norvalis", {{"dir_id", "t"}, {"app_id", "a"}, {"secret_env", "NONE"}}}});
        // Answers the read made before the PUT. For "ends Succeeded" the queue is then this read,
        // the PUT, two polls and the final read: five answers in all.
        transport_->answer(200, vnetDoc);
        for (const auto& [status, body] : c.afterPut) transport_->answer(status, body, status == 201 ? async : cloud::http::Headers{});
        VnetManager::setChangeRecords(dir.file("state"), dir.file("earlier.json"), {"sub-1"});
        base::clock::FakeClock clock;
        testsupport::LogCapture capture("kelvo.arm.vnetsteward");
        VnetManager::updateVnetCidr({}, "10.9.0.0/16", {{"vwan", nullptr}}, cloud::azure::VirtualNetwork(Dict::parse(vnetDoc)));
        EXPECT_EQ(transport_->pending(), 0u) << "the operation is followed until it ends";
        std::vector<std::string> errors;
        for (const auto& [level, line] : capture.lines())
            if (level == base::log::ERROR) errors.push_back(line);
        EXPECT_EQ(errors, c.errorLines);
        EXPECT_EQ(std::filesystem::exists(record), c.owed);
        // A missing file has already failed the expectation above; the second check keeps the read
        // from throwing and hiding the remaining cases.
        if (c.owed && std::filesystem::exists(record)) {
            EXPECT_EQ(Dict::parse(base::textfile::read(record)),
                      (Dict{{vnetId,
                             {{"addressSpace", {"10.1.0.0/16", "10.9.0.0/16"}},
                              {"addressChange", {{"added", {"10.9.0.0/16"}}, {"removed", Dict::array()}}}}}}));
        }
    }
}

}  // namespace
