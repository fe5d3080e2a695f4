// Long-running operations: the request sequence and outcome for each way Azure reports one.
#include "cloud/azure/lro.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "cloud/azure/errors.hpp"
#include "support/azure_transport.hpp"

namespace cloud::azure {
namespace {

using testsupport::ScriptedTransport;

constexpr const char* kPath = "/subscriptions/s/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/v";
constexpr const char* kUrl =
    "https://arm.test/subscriptions/s/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/v?api-version=1";

struct Answer {
    long status;
    const char* body;
    http::Headers headers;
};

struct Case {
    const char* name;
    const char* method;
    FinalState finalState;
    std::vector<Answer> answers;
    std::vector<std::string> requests;  // "METHOD url" after the first request
    std::vector<double> sleeps;
    const char* result;  // JSON, or "!<error text>"
};

const std::vector<Case> kCases{
    {"201 with Azure-AsyncOperation, final GET of the PUT's URL",
     "PUT",
     FinalState::AzureAsyncOperation,
     {{201, R"({"name": "v", "properties": {"provisioningState": "Updating"}})",
       {{"Azure-AsyncOperation", "https://arm.test/op/1?api-version=1"}, {"Retry-After", "5"}}},
      {200, R"({"status": "InProgress"})", {{"Retry-After", "2"}}},
      {200, R"({"status": "succeeded"})", {}},
      {200, R"({"name": "v", "properties": {"provisioningState": "Succeeded"}})", {}}},
     {"GET https://arm.test/op/1?api-version=1", "GET https://arm.test/op/1?api-version=1", std::string("GET ") + kUrl},
     {2},
     R"({"name": "v", "properties": {"provisioningState": "Succeeded"}})"},
    {"Azure-AsyncOperation without Retry-After waits the default",
     "PUT",
     FinalState::AzureAsyncOperation,
     {{201, "{}", {{"Azure-AsyncOperation", "https://arm.test/op/1"}}},
      {200, R"({"status": "InProgress"})", {}},
      {200, R"({"status": "InProgress"})", {}},
      {200, R"({"status": "Succeeded"})", {}},
      {200, R"({"name": "v"})", {}}},
     {"GET https://arm.test/op/1", "GET https://arm.test/op/1", "GET https://arm.test/op/1", std::string("GET ") + kUrl},
     {30, 30},
     R"({"name": "v"})"},
    {"DELETE with Azure-AsyncOperation and Location reads the Location at the end",
     "DELETE",
     FinalState::Location,
     {{202, "", {{"Azure-AsyncOperation", "https://arm.test/op/2"}, {"Location", "https://arm.test/res/2"}}},
      {200, R"({"status": "Succeeded"})", {}},
      {204, "", {}}},
     {"GET https://arm.test/op/2", "GET https://arm.test/res/2"},
     {},
     "null"},
    {"202 with Location polls until it is no longer 202",
     "DELETE",
     FinalState::Location,
     {{202, "", {{"Location", "https://arm.test/loc/1"}, {"Retry-After", "1"}}},
      {202, "", {{"Location", "https://arm.test/loc/2"}, {"Retry-After", "3"}}},
      {200, R"({"done": true})", {}}},
     {"GET https://arm.test/loc/1", "GET https://arm.test/loc/2"},
     {3},
     R"({"done": true})"},
    {"provisioningState only: the PUT's URL is polled",
     "PUT",
     FinalState::AzureAsyncOperation,
     {{201, R"({"properties": {"provisioningState": "Creating"}})", {}},
      {200, R"({"properties": {"provisioningState": "Updating"}})", {{"Retry-After", "4"}}},
      {200, R"({"properties": {"provisioningState": "Succeeded"}})", {}}},
     {std::string("GET ") + kUrl, std::string("GET ") + kUrl},
     {4},
     R"({"properties": {"provisioningState": "Succeeded"}})"},
    {"200 that is already done sends nothing more",
     "PUT",
     FinalState::AzureAsyncOperation,
     {{200, R"({"properties": {"provisioningState": "Succeeded"}})", {}}},
     {},
     {},
     R"({"properties": {"provisioningState": "Succeeded"}})"},
    {"DELETE answered 204 without headers is done",
     "DELETE",
     FinalState::Location,
     {{204, "", {}}},
     {},
     {},
     "null"},
    {"Failed with an error",
     "PUT",
     FinalState::AzureAsyncOperation,
     {{201, "{}", {{"Azure-AsyncOperation", "https://arm.test/op/3"}}},
      {200, R"({"status": "Failed", "error": {"code": "InUseSubnetCannotBeDeleted", "message": "Subnet s is in use.\nMore."}})", {}}},
     {"GET https://arm.test/op/3"},
     {},
     "!(InUseSubnetCannotBeDeleted) Subnet s is in use."},
    {"Canceled without an error document",
     "PUT",
     FinalState::AzureAsyncOperation,
     {{201, "{}", {{"Azure-AsyncOperation", "https://arm.test/op/4"}}}, {200, R"({"status": "Canceled"})", {}}},
     {"GET https://arm.test/op/4"},
     {},
     "!Operation returned an invalid status 'OK'"},
    {"provisioningState Failed",
     "PUT",
     FinalState::AzureAsyncOperation,
     {{201, R"({"properties": {"provisioningState": "Creating"}})", {}},
      {200, R"({"properties": {"provisioningState": "Failed"}})", {}}},
     {std::string("GET ") + kUrl},
     {},
     "!Operation returned an invalid status 'OK'"},
    {"a poll answered 429 is sent again",
     "PUT",
     FinalState::AzureAsyncOperation,
     {{201, "{}", {{"Azure-AsyncOperation", "https://arm.test/op/5"}}},
      {429, "", {{"Retry-After", "6"}}},
      {200, R"({"status": "Succeeded"})", {}},
      {200, R"({"name": "v"})", {}}},
     {"GET https://arm.test/op/5", "GET https://arm.test/op/5", std::string("GET ") + kUrl},
     {6},
     R"({"name": "v"})"},
    {"a status body without status",
     "PUT",
     FinalState::AzureAsyncOperation,
     {{201, "{}", {{"Azure-AsyncOperation", "https://arm.test/op/6"}}}, {200, R"({"state": "x"})", {}}},
     {"GET https://arm.test/op/6"},
     {},
     "!No status found in body"},
    {"a poll answered 404",
     "DELETE",
     FinalState::Location,
     {{202, "", {{"Location", "https://arm.test/loc/9"}}},
      {404, R"({"error": {"code": "NotFound", "message": "gone"}})", {}}},
     {"GET https://arm.test/loc/9"},
     {},
     "!(NotFound) gone"},
    {"a polling URL on another host",
     "PUT",
     FinalState::AzureAsyncOperation,
     {{201, "{}", {{"Azure-AsyncOperation", "https://elsewhere.test/op/1"}}}},
     {},
     {},
     "!refusing to follow https://elsewhere.test/op/1: not on the Resource Manager endpoint https://arm.test"},
};

class LroTest : public ::testing::Test {
protected:
    void SetUp() override { resetTokenCacheForTest(); }
    void TearDown() override { resetTokenCacheForTest(); }
    std::shared_ptr<ScriptedTransport> transport_ = std::make_shared<ScriptedTransport>();
    ArmClient client_{testsupport::scriptedCredential(transport_)};
};

TEST_F(LroTest, RequestSequencesAndOutcomes) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        base::clock::FakeClock clock;
        transport_ = std::make_shared<ScriptedTransport>();
        resetTokenCacheForTest();
        client_ = ArmClient(testsupport::scriptedCredential(transport_));
        for (const auto& a : c.answers) transport_->answer(a.status, a.body, a.headers);
        auto poller = Poller::begin(client_, c.method, kPath, "1",
                                    std::string(c.method) == "PUT" ? std::optional(base::Dict::object()) : std::nullopt,
                                    {200, 201, 202, 204}, c.finalState);
        std::string outcome;
        try {
            outcome = poller.result().dump();
        } catch (const std::exception& e) {
            outcome = std::string("!") + e.what();
        }
        EXPECT_EQ(outcome, c.result[0] == '!' ? std::string(c.result) : base::Dict::parse(c.result).dump());
        std::vector<std::string> sent;
        const auto requests = transport_->armRequests();
        for (std::size_t i = 1; i < requests.size(); ++i) sent.push_back(requests[i].method + " " + requests[i].url);
        EXPECT_EQ(sent, c.requests);
        EXPECT_EQ(clock.sleeps(), c.sleeps);
        EXPECT_EQ(transport_->pending(), 0u);
    }
}

TEST_F(LroTest, RefusedFirstAnswerRaisesAtOnce) {
    transport_->answer(409, R"({"error": {"code": "AnotherOperationInProgress", "message": "busy"}})");
    EXPECT_THROW(Poller::begin(client_, "PUT", kPath, "1", base::Dict::object(), {200, 201}, FinalState::AzureAsyncOperation),
                 HttpResponseError);
    transport_->answer(202, "", {{"Location", "https://arm.test/loc"}});
    EXPECT_THROW(Poller::begin(client_, "PUT", kPath, "1", base::Dict::object(), {200, 201}, FinalState::AzureAsyncOperation),
                 HttpResponseError);
}

TEST_F(LroTest, DroppedPollerSendsNothingMore) {
    transport_->answer(201, "{}", {{"Azure-AsyncOperation", "https://arm.test/op/1"}});
    {
        auto poller = Poller::begin(client_, "PUT", kPath, "1", base::Dict::object(), {200, 201},
                                    FinalState::AzureAsyncOperation);
        EXPECT_FALSE(poller.done());
    }
    EXPECT_EQ(transport_->armRequests().size(), 1u);
}

TEST_F(LroTest, DeadlineEndsAnOperationThatNeverFinishes) {
    base::clock::FakeClock clock;
    transport_->answer(201, "{}", {{"Azure-AsyncOperation", "https://arm.test/op/1"}});
    for (int i = 0; i < 200; ++i) transport_->answer(200, R"({"status": "InProgress"})", {{"Retry-After", "60"}});
    auto poller =
        Poller::begin(client_, "PUT", kPath, "1", base::Dict::object(), {200, 201}, FinalState::AzureAsyncOperation);
    EXPECT_THROW(poller.result(), OperationTimeoutError);
    // Polled for the hour and not a minute more.
    EXPECT_EQ(clock.sleeps().size(), 60u);
    EXPECT_EQ(transport_->armRequests().size(), 62u);
}

}  // namespace
}  // namespace cloud::azure
