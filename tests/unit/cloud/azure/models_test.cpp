// The JSON-backed views: SDK names over ARM paths, absent/null/false kept apart, what a
// write leaves out; resource ids at their fixed positions.
#include "cloud/azure/models.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace cloud::azure {
namespace {

TEST(ModelsTest, AbsentNullAndFalseStayApart) {
    const VirtualNetworkPeering peering(base::Dict::parse(
        R"({"name": "p", "properties": {"useRemoteGateways": false, "allowGatewayTransit": null,
            "remoteVirtualNetwork": {"id": "/subscriptions/s/x"}}})"));
    EXPECT_EQ(peering.use_remote_gateways(), std::optional<bool>(false));
    EXPECT_EQ(peering.get("allow_gateway_transit"), std::optional<base::Dict>(nullptr));
    EXPECT_EQ(peering.allow_gateway_transit(), std::nullopt);
    EXPECT_EQ(peering.get("allow_forwarded_traffic"), std::nullopt);
    EXPECT_EQ(peering.remote_virtual_network_id(), "/subscriptions/s/x");
    EXPECT_THROW(peering.get("allowGatewayTransit"), std::invalid_argument);
}

TEST(ModelsTest, SettingAReferenceAndRemovingIt) {
    Subnet subnet(base::Dict::parse(R"({"name": "s", "x-unknown": 1})"));
    EXPECT_EQ(subnet.route_table_id(), std::nullopt);
    subnet.set_route_table("/rt/1");
    EXPECT_EQ(subnet.document(),
              base::Dict::parse(R"({"name": "s", "x-unknown": 1, "properties": {"routeTable": {"id": "/rt/1"}}})"));
    EXPECT_EQ(subnet.route_table_id(), "/rt/1");
    subnet.set_route_table(std::nullopt);
    EXPECT_EQ(subnet.document(), base::Dict::parse(R"({"name": "s", "x-unknown": 1, "properties": {}})"));
}

TEST(ModelsTest, SerializeDropsReadOnlyMembersAtEveryDepthAndKeepsUnknownOnes) {
    const VirtualNetwork vnet(base::Dict::parse(R"({
        "name": "v", "id": "/v", "etag": "W/1", "type": "Microsoft.Network/virtualNetworks", "location": "westeurope",
        "newTopLevel": {"kept": true},
        "properties": {"provisioningState": "Succeeded", "resourceGuid": "g",
                       "addressSpace": {"addressPrefixes": ["10.0.0.0/16"]},
                       "subnets": [{"name": "s1", "etag": "W/2",
                                    "properties": {"addressPrefix": "10.0.0.0/24", "provisioningState": "Succeeded",
                                                   "ipConfigurations": [{"id": "/nic"}], "future": 3}}],
                       "virtualNetworkPeerings": [{"name": "p", "etag": "W/3",
                                                   "properties": {"peeringState": "Connected", "useRemoteGateways": false}}]}})"));
    EXPECT_EQ(vnet.serialize(), base::Dict::parse(R"({
        "id": "/v", "location": "westeurope", "newTopLevel": {"kept": true},
        "properties": {"addressSpace": {"addressPrefixes": ["10.0.0.0/16"]},
                       "subnets": [{"name": "s1", "properties": {"addressPrefix": "10.0.0.0/24", "future": 3}}],
                       "virtualNetworkPeerings": [{"name": "p",
                                                   "properties": {"peeringState": "Connected", "useRemoteGateways": false}}]}})"));
    // The view itself is left as read.
    EXPECT_EQ(vnet.get("etag"), std::optional<base::Dict>("W/1"));
}

TEST(ModelsTest, ViewsRefuseNonObjects) { EXPECT_THROW(Subnet(base::Dict::array()), base::TypeError); }

TEST(ResourceIdTest, SplitsAtTheFixedPositions) {
    const ResourceId id(
        "/subscriptions/sub-1/resourceGroups/rg-1/providers/Microsoft.Network/virtualNetworks/vnet-1/"
        "virtualNetworkPeerings/peer-1");
    EXPECT_EQ(id.subscription(), "sub-1");
    EXPECT_EQ(id.resourceGroup(), "rg-1");
    EXPECT_EQ(id.name(), "vnet-1");
    EXPECT_EQ(id.child(), "peer-1");
    EXPECT_EQ(id.last(), "peer-1");
    const ResourceId shortId("/subscriptions/sub-1/resourceGroups/rg-1");
    EXPECT_THROW(shortId.name(), base::ValueError);
    EXPECT_EQ(ResourceId::virtualNetwork("s", "r", "v"),
              "/subscriptions/s/resourceGroups/r/providers/Microsoft.Network/virtualNetworks/v");
}

}  // namespace
}  // namespace cloud::azure
