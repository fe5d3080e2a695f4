// The operation groups: making clients sends nothing, and the paths the oracle cannot reach.
#include <gtest/gtest.h>

#include "cloud/azure/errors.hpp"
#include "cloud/azure/locks.hpp"
#include "cloud/azure/network.hpp"
#include "cloud/azure/resourcegraph.hpp"
#include "support/azure_transport.hpp"

namespace cloud::azure {
namespace {

using testsupport::ScriptedTransport;

class OperationsTest : public ::testing::Test {
protected:
    void SetUp() override { resetTokenCacheForTest(); }
    void TearDown() override { resetTokenCacheForTest(); }
    std::shared_ptr<ScriptedTransport> transport_ = std::make_shared<ScriptedTransport>();
};

TEST_F(OperationsTest, MakingClientsAndListingsSendsNothing) {
    const NetworkManagementClient network(testsupport::scriptedCredential(transport_), "sub-1");
    const ManagementLockClient locks(testsupport::scriptedCredential(transport_), "sub-1");
    const ResourceGraphClient graph(testsupport::scriptedCredential(transport_));
    const auto vnets = network.virtual_networks().list_all();
    const auto held = locks.management_locks().list_at_resource_level({"rg", "Microsoft.Network", "", "virtualNetworks", "v"});
    EXPECT_TRUE(transport_->armRequests().empty());
    EXPECT_TRUE(transport_->tokenRequests().empty());
}

TEST_F(OperationsTest, LockPathKeepsTheSlashesOfAParentPath) {
    const ManagementLockClient locks(testsupport::scriptedCredential(transport_), "sub-1");
    transport_->answer(200, "{}");
    locks.management_locks().delete_at_resource_level(
        {"rg", "Microsoft.Network", "virtualNetworks/v net", "subnets", "s"}, "lock 1");
    ASSERT_EQ(transport_->armRequests().size(), 1u);
    EXPECT_EQ(transport_->armRequests()[0].url,
              "https://arm.test/subscriptions/sub-1/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/"
              "v%20net/subnets/s/providers/Microsoft.Authorization/locks/lock%201?api-version=2016-09-01");
}

TEST_F(OperationsTest, StartedAndNotWaitedForStillLearnsOfARefusal) {
    const NetworkManagementClient network(testsupport::scriptedCredential(transport_), "sub-1");
    transport_->answer(409, R"({"error": {"code": "AnotherOperationInProgress", "message": "busy"}})");
    EXPECT_THROW(network.route_tables().begin_create_or_update("rg", "rt", RouteTable()), ResourceExistsError);
    transport_->answer(201, "{}", {{"Azure-AsyncOperation", "https://arm.test/op"}});
    (void)network.route_tables().begin_create_or_update("rg", "rt", RouteTable());
    EXPECT_EQ(transport_->armRequests().size(), 2u);
}

}  // namespace
}  // namespace cloud::azure
