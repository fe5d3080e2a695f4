/*
 * Checks the record of one peering connection between a local and a remote VPC, and its form as an
 * entry of the revert file. The record starts with the ids of both sides and empty route forms.
 * The caller then sets the route form of each side from RoutingTables::routeDict, and toDict nests
 * it unchanged under that side's key.
 */
#include "kelvo/res/PeeringVpcRecord.hpp"

#include <gtest/gtest.h>

#include "kelvo/routingtables.hpp"

namespace kelvo::res {
namespace {

AccountPeeringInfo peering() {
    // All seven arguments are texts, so a swapped pair would still compile. Each side is given as
    // account, VPC, region, whereas toDict writes the region before the VPC id.
    return {"pcx-0aa", "012345678901", "vpc-0l", "us-east-1", "210987654321", "vpc-0r", "eu-west-1"};
}

TEST(AccountPeeringInfo, GettersFollowTheConstructorsSideOrder) {
    const auto p = peering();
    EXPECT_EQ(p.getPcxId(), "pcx-0aa");
    EXPECT_EQ(p.getLocalAccountId(), "012345678901");
    EXPECT_EQ(p.getLocalVpcId(), "vpc-0l");
    EXPECT_EQ(p.getLocalRegion(), "us-east-1");
    EXPECT_EQ(p.getRemoteAccountId(), "210987654321");
    EXPECT_EQ(p.getRemoteVpcId(), "vpc-0r");
    EXPECT_EQ(p.getRemoteRegion(), "eu-west-1");
}

TEST(AccountPeeringInfo, NewRecordGivesItsRevertFileEntryWithEmptyRouteForms) {
    // The entry key joins the local account id and the peering id with an underscore.
    EXPECT_EQ(base::jsonIndented(peering().toDict()), R"({
  "012345678901_pcx-0aa": {
    "pcxId": "pcx-0aa",
    "localAccountId": "012345678901",
    "localRegion": "us-east-1",
    "localVpcId": "vpc-0l",
    "remoteAccountId": "210987654321",
    "remoteRegion": "eu-west-1",
    "remoteVpcId": "vpc-0r",
    "localRoutingTables": {},
    "remoteRoutingTables": {}
  }
})");
}

TEST(AccountPeeringInfo, RevertFileEntryNestsTheRouteFormOfEachSide) {
    RoutingTables local("vpc-0l");
    auto rtb = std::make_shared<RoutingTable>("rtb-0a", base::Dict::array());
    rtb->add(Route({{"DestinationCidrBlock", "10.9.0.0/16"}, {"State", "active"}}, "pcx-0aa"));
    local.add(rtb);

    auto p = peering();
    p.setLocalPeeringRoutingTables(local.routeDict());
    EXPECT_EQ(base::jsonIndented(p.toDict()), R"({
  "012345678901_pcx-0aa": {
    "pcxId": "pcx-0aa",
    "localAccountId": "012345678901",
    "localRegion": "us-east-1",
    "localVpcId": "vpc-0l",
    "remoteAccountId": "210987654321",
    "remoteRegion": "eu-west-1",
    "remoteVpcId": "vpc-0r",
    "localRoutingTables": {
      "route_tables_vpc-0l": {
        "org_rtb-0a": {
          "routes": {
            "route_1": {
              "destination": "10.9.0.0/16",
              "target": "pcx-0aa"
            }
          }
        }
      }
    },
    "remoteRoutingTables": {}
  }
})");

    // A set without tables still writes its route_tables_ key, unlike a side that was never set,
    // which stays {}.
    p.setRemotePeeringRoutingTables(RoutingTables("vpc-0r").routeDict());
    EXPECT_EQ(base::jsonCompact(p.toDict().at("012345678901_pcx-0aa").at("remoteRoutingTables")),
              R"({"route_tables_vpc-0r": {}})");
}

}  // namespace
}  // namespace kelvo::res
