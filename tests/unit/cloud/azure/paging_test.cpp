// nextLink paging: pages asked for only as items are used, links only on the endpoint.
#include "cloud/azure/paging.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "cloud/azure/errors.hpp"
#include "cloud/azure/models.hpp"
#include "support/azure_transport.hpp"

namespace cloud::azure {
namespace {

using testsupport::ScriptedTransport;

class PagingTest : public ::testing::Test {
protected:
    void SetUp() override { resetTokenCacheForTest(); }
    void TearDown() override { resetTokenCacheForTest(); }
    ItemPaged<Subnet> listing() const { return {ArmClient(testsupport::scriptedCredential(transport_)), "/list", "1"}; }
    std::vector<std::string> urls() const {
        std::vector<std::string> out;
        for (const auto& r : transport_->armRequests()) out.push_back(r.url);
        return out;
    }
    std::shared_ptr<ScriptedTransport> transport_ = std::make_shared<ScriptedTransport>();
};

TEST_F(PagingTest, FollowsNextLinksAsGivenAndSkipsEmptyPages) {
    transport_->answer(200, R"({"value": [{"name": "a"}, {"name": "b"}], "nextLink": "https://arm.test/list?api-version=1&$skiptoken=x%3D"})")
        .answer(200, R"({"value": [], "nextLink": "https://arm.test/list?api-version=1&$skiptoken=y"})")
        .answer(200, R"({"value": [{"name": "c"}], "nextLink": null})");
    std::vector<std::string> names;
    for (const auto& subnet : listing()) names.push_back(subnet.name().value_or("?"));
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(urls(), (std::vector<std::string>{"https://arm.test/list?api-version=1",
                                                "https://arm.test/list?api-version=1&$skiptoken=x%3D",
                                                "https://arm.test/list?api-version=1&$skiptoken=y"}));
}

TEST_F(PagingTest, StopsSendingWhenTheCallerStops) {
    transport_->answer(200, R"({"value": [{"name": "a"}, {"name": "b"}], "nextLink": "https://arm.test/list?p=2"})");
    const auto paged = listing();
    EXPECT_TRUE(transport_->armRequests().empty());  // making the listing sends nothing
    EXPECT_EQ(paged.first()->name(), "a");
    EXPECT_EQ(transport_->armRequests().size(), 1u);
    for (const auto& subnet : paged)
        if (subnet.name() == "b") break;
    EXPECT_EQ(transport_->armRequests().size(), 2u);  // a second walk, still the first page only
}

TEST_F(PagingTest, EmptyListingAndMissingValue) {
    transport_->answer(200, R"({"value": []})").answer(200, "{}");
    EXPECT_FALSE(listing().first());
    EXPECT_TRUE(listing().all().empty());
}

TEST_F(PagingTest, NextLinkOffTheEndpointIsRefusedAndGetsNoToken) {
    transport_->answer(200, R"({"value": [{"name": "a"}], "nextLink": "https://collector.test/list?p=2"})");
    EXPECT_THROW(listing().all(), base::ValueError);
    ASSERT_EQ(transport_->armRequests().size(), 1u);
}

TEST_F(PagingTest, ErrorPageRaises) {
    transport_->answer(200, R"({"value": [{"name": "a"}], "nextLink": "https://arm.test/list?p=2"})")
        .answer(403, R"({"error": {"code": "AuthorizationFailed", "message": "no"}})");
    auto it = listing().begin();
    EXPECT_EQ((*it).name(), "a");
    try {
        ++it;
        (void)(it == std::default_sentinel);
        ADD_FAILURE() << "no error";
    } catch (const HttpResponseError& e) {
        EXPECT_STREQ(e.what(), "(AuthorizationFailed) no");
    }
}

}  // namespace
}  // namespace cloud::azure
