/*
 * Seeds a moto server with a two-account world read from a YAML file and checks that the cloud
 * then holds what the file describes. Suite set-up resets the server, points the AWS settings at
 * it, loads the file, seeds it and takes one dump; the tests compare that dump with the file and
 * with the ids the seeder returned, by account, kind and name. As they share this state, they must
 * not change it. A separate fixture seeds a broken world and checks the error message.
 */
#include "support/world/world.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/yaml.hpp"
#include "support/moto/moto_server.hpp"
#include "test_paths.hpp"

namespace testsupport::world {
namespace {

using base::Dict;
using StringSet = std::set<std::string>;

const std::string kWorldFile = std::string(KELVO_TEST_FIXTURES) + "/world/two_accounts.yaml";

// Collects strings from a list, either the elements themselves or, when a member is named, that
// member of each element. The result is a set, so the order in which the cloud lists things does
// not matter, and neither do repeats.
StringSet texts(const Dict& list, const char* member = nullptr) {
    StringSet out;
    for (const auto& v : list)
        out.insert(member ? base::at(v, member).get<std::string>() : v.get<std::string>());
    return out;
}

// Gives tags as "Key=Value" text, for example "Tier=private". An item without a Tags member yields
// an empty set.
StringSet tagsOf(const Dict& item) {
    StringSet out;
    for (const auto& t : base::get(item, "Tags", Dict::array()))
        out.insert(t["Key"].get<std::string>() + "=" + t["Value"].get<std::string>());
    return out;
}

// Returns a reference into the given list, which must outlive it. An id that is not found throws,
// so a missing resource fails the test there instead of yielding an empty item. Items lacking the
// member compare as an empty string and are passed over.
const Dict& withId(const Dict& items, const char* idMember, const std::string& id) {
    for (const auto& item : items)
        if (item.value(idMember, "") == id) return item;
    throw base::KeyError(id);
}

// Seeds the two-account world once for the suite: seeding is the costly part, the tests only read.
class SeededWorld : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto& moto = moto::MotoServer::shared();
        // The server is shared with other suites, and resources left by them would show up in the
        // dump.
        moto.reset();
        env_ = new ScopedEnv;
        // Must come before seeding, which relies on these settings to reach moto.
        moto::pointAwsAt(moto, *env_);
        spec_ = new Dict(base::yaml::loadFile(kWorldFile));
        world_ = new World(seed(*spec_));
        // A snapshot: the tests look things up here and not on the server, so changes made after
        // this point would not be seen.
        dump_ = new Dict(dump(*world_));
    }
    static void TearDownTestSuite() {
        delete dump_;
        delete world_;
        delete spec_;
        // Puts the AWS settings back. The reset below goes through the server object and leaves
        // nothing of this world for later suites.
        delete env_;
        moto::MotoServer::shared().reset();
    }

    // Both accounts are read in us-east-1. The app account also has a bucket in eu-west-1, which
    // its test fetches from the dump directly.
    static const Dict& region(const char* account) { return (*dump_)[account]["us-east-1"]; }
    static const Dict& specRegion(const char* account) {
        return (*spec_)["accounts"][account]["regions"]["us-east-1"];
    }
    static const std::string& id(const char* account, const char* kind, const std::string& name) {
        return world_->id(account, kind, name);
    }

    // Pointers, because the suite set-up is static and must control when each object is made and
    // destroyed. If set-up throws part of the way, the rest stay null and deleting them does
    // nothing.
    static inline ScopedEnv* env_ = nullptr;
    static inline Dict* spec_ = nullptr;
    static inline World* world_ = nullptr;
    static inline Dict* dump_ = nullptr;
};

// Ties a kind in the world's ids to the list that holds it in the dump and to the member that
// carries its id there.
struct KindListing {
    const char* kind;
    const char* list;
    const char* idMember;
};

// Every id the seeder handed back is in the cloud under the name the world gave it.
TEST_F(SeededWorld, EverySeededResourceIsDescribedUnderItsName) {
    const KindListing listings[] = {
        {"vpc", "Vpcs", "VpcId"},
        {"subnet", "Subnets", "SubnetId"},
        {"internetGateway", "InternetGateways", "InternetGatewayId"},
        {"eip", "Addresses", "AllocationId"},
        {"natGateway", "NatGateways", "NatGatewayId"},
        {"routeTable", "RouteTables", "RouteTableId"},
        {"vpnGateway", "VpnGateways", "VpnGatewayId"},
        {"customerGateway", "CustomerGateways", "CustomerGatewayId"},
        {"vpnConnection", "VpnConnections", "VpnConnectionId"},
        {"transitGateway", "TransitGateways", "TransitGatewayId"},
        {"transitGatewayAttachment", "TransitGatewayAttachments", "TransitGatewayAttachmentId"},
        {"transitGatewayRouteTable", "TransitGatewayRouteTables", "TransitGatewayRouteTableId"},
        {"vpcEndpoint", "VpcEndpoints", "VpcEndpointId"},
        {"peering", "VpcPeeringConnections", "VpcPeeringConnectionId"},
        {"instance", "Instances", "InstanceId"},
    };
    for (const char* account : {"hub", "app"}) {
        const Dict& kinds = world_->ids()[account];
        for (const auto& l : listings) {
            // An account need not have a resource of each kind, so absent kinds are skipped rather
            // than failed.
            if (!kinds.contains(l.kind)) continue;
            for (const auto& [name, rid] : kinds[l.kind].items()) {
                SCOPED_TRACE(std::string(account) + " " + l.kind + " " + name);
                // Finding the item by id is the first half of the check, since withId throws when
                // the cloud does not list it. The Name tag below is the second half.
                const Dict& item = withId(region(account)[l.list], l.idMember, rid.get<std::string>());
                // moto returns no tags for transit gateway attachments
                if (std::string(l.kind) != "transitGatewayAttachment") {
                    EXPECT_TRUE(tagsOf(item).contains("Name=" + name));
                }
            }
        }
    }
}

// The names a file may use are known before seeding: the walk over the file records each kind
// and name the seeder does, the implicit ones (a NAT gateway's own Elastic IP, a VPN
// connection's transit-gateway attachment, a peering in both accounts) included.
TEST_F(SeededWorld, ThePlannedIdsAreTheSeededOnes) {
    // Flattens account, kind and name into lines such as "hub vpc transit". The ids themselves are
    // left out, because only the names are being compared.
    const auto names = [](const Dict& ids) {
        StringSet out;
        for (const auto& [account, kinds] : ids.items())
            for (const auto& [kind, named] : kinds.items())
                for (const auto& [name, _] : named.items()) out.insert(account + " " + kind + " " + name);
        return out;
    };
    // Equality works in both directions: a name planned but not seeded fails, and so does one
    // seeded but not planned.
    EXPECT_EQ(names(plannedIds(*spec_)), names(world_->ids()));
}

TEST_F(SeededWorld, VpcsAndSubnetsHaveTheirCidrsZonesAndTags) {
    for (const char* account : {"hub", "app"}) {
        for (const auto& [vpcName, v] : specRegion(account)["vpcs"].items()) {
            SCOPED_TRACE(vpcName);
            const Dict& vpc = named(region(account)["Vpcs"], vpcName);
            EXPECT_EQ(vpc["CidrBlock"], v["cidr"]);
            // The association set also lists the primary CIDR, so it is put together with the
            // optional extra ones before comparing.
            StringSet cidrs{v["cidr"].get<std::string>()};
            for (const auto& c : base::get(v, "cidrs", Dict::array())) cidrs.insert(c.get<std::string>());
            EXPECT_EQ(texts(vpc["CidrBlockAssociationSet"], "CidrBlock"), cidrs);
            // Held in a local so that it outlives the loop over items(). Tags are checked one by
            // one, not as a whole set, because the cloud side also has the Name tag.
            Dict tags = base::get(v, "tags", Dict::object());
            for (const auto& [k, val] : tags.items())
                EXPECT_TRUE(tagsOf(vpc).contains(k + "=" + val.get<std::string>()));
            for (const auto& [subnetName, s] : v["subnets"].items()) {
                const Dict& subnet = named(region(account)["Subnets"], subnetName);
                EXPECT_EQ(subnet["VpcId"], vpc["VpcId"]);
                EXPECT_EQ(subnet["CidrBlock"], s["cidr"]);
                EXPECT_EQ(subnet["AvailabilityZone"], s["az"]);
            }
        }
    }
    // The loop above does not look at subnet tags, so one subnet is checked by name.
    EXPECT_TRUE(tagsOf(named(region("hub")["Subnets"], "transit-priv-a")).contains("Tier=private"));
}

TEST_F(SeededWorld, RouteTablesHoldTheirRoutesAndSubnets) {
    // One expected route: the member that should hold the target, and the kind and name whose
    // seeded id should be found in it.
    struct Expected {
        const char* destination;
        const char* targetMember;
        const char* kind;
        const char* name;
    };
    // The rows use five different kinds of target, each reported in its own member. The VPN
    // gateway's id is expected under the general GatewayId.
    const Expected routes[] = {
        {"0.0.0.0/0", "NatGatewayId", "natGateway", "transit-nat-a"},
        {"10.0.0.0/8", "TransitGatewayId", "transitGateway", "core"},
        {"10.20.0.0/16", "VpcPeeringConnectionId", "peering", "hub-to-app"},
        {"192.168.0.0/16", "GatewayId", "vpnGateway", "hub-vgw"},
        {"172.16.0.0/12", "InstanceId", "instance", "bastion"},
    };
    const Dict& privateTable =
        withId(region("hub")["RouteTables"], "RouteTableId", id("hub", "routeTable", "transit-private"));
    for (const auto& r : routes) {
        SCOPED_TRACE(r.destination);
        // The id is compared only inside the match below. Without this flag, a route missing from
        // the table would pass unnoticed.
        bool found = false;
        for (const auto& route : privateTable["Routes"])
            if (route.value("DestinationCidrBlock", "") == r.destination) {
                found = true;
                EXPECT_EQ(route.value(r.targetMember, ""), id("hub", r.kind, r.name));
            }
        EXPECT_TRUE(found);
    }
    StringSet subnets;
    // An association without a subnet would add an empty string here and break the comparison, so
    // the private table must have explicit subnet associations and nothing else.
    for (const auto& a : privateTable["Associations"]) subnets.insert(a.value("SubnetId", ""));
    EXPECT_EQ(subnets,
              (StringSet{id("hub", "subnet", "transit-priv-a"), id("hub", "subnet", "transit-priv-b")}));

    const Dict& mainTable =
        withId(region("hub")["RouteTables"], "RouteTableId", id("hub", "routeTable", "transit-main"));
    // The table was given a name in the world but must be the VPC's main one, not an extra table
    // beside it.
    EXPECT_EQ(mainTable["Associations"][0]["Main"], true);
    EXPECT_EQ(mainTable["VpcId"], id("hub", "vpc", "transit"));

    const Dict& endpoint = named(region("hub")["VpcEndpoints"], "transit-s3");
    // The endpoint must be tied to the private table and to no other.
    EXPECT_EQ(texts(endpoint["RouteTableIds"]), StringSet{id("hub", "routeTable", "transit-private")});
}

TEST_F(SeededWorld, GatewaysAreAttachedWhereTheWorldSaysSo) {
    const Dict& hub = region("hub");
    EXPECT_EQ(named(hub["InternetGateways"], "hub-igw")["Attachments"][0]["VpcId"],
              id("hub", "vpc", "transit"));
    const Dict& nat = named(hub["NatGateways"], "transit-nat-a");
    EXPECT_EQ(nat["SubnetId"], id("hub", "subnet", "transit-pub-a"));
    // The file does not have to define this address: it is the NAT gateway's own, named after it
    // with "-eip" added.
    EXPECT_EQ(nat["NatGatewayAddresses"][0]["AllocationId"], id("hub", "eip", "transit-nat-a-eip"));
    EXPECT_EQ(named(hub["VpnGateways"], "hub-vgw")["VpcAttachments"][0]["VpcId"],
              id("hub", "vpc", "transit"));
    // The two VPN connections end in different places, dc1-vgw on the VPN gateway and dc1-vpn on
    // the transit gateway.
    EXPECT_EQ(named(hub["VpnConnections"], "dc1-vgw")["VpnGatewayId"], id("hub", "vpnGateway", "hub-vgw"));
    EXPECT_EQ(named(hub["VpnConnections"], "dc1-vpn")["TransitGatewayId"],
              id("hub", "transitGateway", "core"));
    EXPECT_EQ(named(hub["CustomerGateways"], "dc1")["IpAddress"], "198.51.100.7");
    EXPECT_EQ(named(hub["Instances"], "bastion")["SubnetId"], id("hub", "subnet", "transit-pub-a"));
    EXPECT_TRUE(tagsOf(named(hub["Instances"], "bastion")).contains("Role=bastion"));

    // Looked up by id, as moto gives attachments no tags and so no name to search for. This list
    // is used because its items carry the VPC and subnets that the test compares.
    const Dict& att = withId(hub["TransitGatewayVpcAttachments"], "TransitGatewayAttachmentId",
                             id("hub", "transitGatewayAttachment", "core-transit"));
    EXPECT_EQ(att["VpcId"], id("hub", "vpc", "transit"));
    EXPECT_EQ(texts(att["SubnetIds"]),
              (StringSet{id("hub", "subnet", "transit-priv-a"), id("hub", "subnet", "transit-priv-b")}));
}

TEST_F(SeededWorld, TransitRouteTableHoldsItsAssociationsPropagationsAndRoutes) {
    // The VPN attachment is found under the name of its connection, dc1-vpn, because the seeder
    // records it that way.
    auto attachment = [](const char* name) { return id("hub", "transitGatewayAttachment", name); };
    const Dict& contents =
        region("hub")["TransitGatewayRouteTableContents"][id("hub", "transitGatewayRouteTable", "core-rt")];
    // Associations and propagations are separate settings: the VPN attachment uses this table but
    // does not propagate routes into it, so it is absent from the second set.
    EXPECT_EQ(texts(contents["Associations"], "TransitGatewayAttachmentId"),
              (StringSet{attachment("core-transit"), attachment("core-shared"), attachment("dc1-vpn")}));
    EXPECT_EQ(texts(contents["Propagations"], "TransitGatewayAttachmentId"),
              (StringSet{attachment("core-transit"), attachment("core-shared")}));
    EXPECT_EQ(texts(contents["Routes"], "DestinationCidrBlock"), (StringSet{"10.99.0.0/16", "10.50.0.0/16"}));
    for (const auto& route : contents["Routes"])
        if (route["DestinationCidrBlock"] == "10.99.0.0/16") {
            EXPECT_EQ(route["State"], "blackhole");
        }
}

TEST_F(SeededWorld, EachAccountSeesOnlyItsOwnVpcs) {
    // The hub is moto's default account. The app account has an id of its own and must come with
    // credentials, as calls made for it have to be told apart from the hub's.
    EXPECT_EQ(world_->account("hub").id, moto::kDefaultAccountId);
    EXPECT_EQ(world_->account("app").id, "222222222222");
    EXPECT_FALSE(world_->account("app").credentials.empty());
    for (const char* account : {"hub", "app"}) {
        SCOPED_TRACE(account);
        StringSet seen, expected;
        for (const auto& vpc : region(account)["Vpcs"]) {
            EXPECT_EQ(vpc["OwnerId"], world_->account(account).id);
            // A default VPC is not part of the world and has no recorded id, so it is left out of
            // the comparison. Its owner is still checked above.
            if (!vpc["IsDefault"].get<bool>()) seen.insert(vpc["VpcId"].get<std::string>());
        }
        for (const auto& [name, vpcId] : world_->ids()[account]["vpc"].items())
            expected.insert(vpcId.get<std::string>());
        EXPECT_EQ(seen, expected);
    }
}

TEST_F(SeededWorld, CrossAccountPeeringIsActiveOnBothSides) {
    // The expected values are the same in both passes: app is the requester and hub the accepter,
    // whichever account is looking.
    for (const char* account : {"hub", "app"}) {
        SCOPED_TRACE(account);
        // The peering is recorded under the same name in both accounts, so the lookup works from
        // either side.
        const Dict& peering = withId(region(account)["VpcPeeringConnections"], "VpcPeeringConnectionId",
                                     id(account, "peering", "hub-to-app"));
        EXPECT_EQ(peering["Status"]["Code"], "active");
        EXPECT_EQ(peering["RequesterVpcInfo"]["VpcId"], id("app", "vpc", "app"));
        EXPECT_EQ(peering["RequesterVpcInfo"]["OwnerId"], "222222222222");
        EXPECT_EQ(peering["AccepterVpcInfo"]["VpcId"], id("hub", "vpc", "transit"));
        EXPECT_EQ(peering["AccepterVpcInfo"]["OwnerId"], moto::kDefaultAccountId);
    }
}

TEST_F(SeededWorld, BucketsBelongToTheirAccountAndRegion) {
    const Dict& hubBuckets = region("hub")["Buckets"];
    EXPECT_EQ(texts(hubBuckets, "Name"), StringSet{"kelvo-world-hub-state"});
    // The whole tag set is compared, so a bucket must not gain a Name tag as other resources do.
    EXPECT_EQ(tagsOf(hubBuckets[0]), StringSet{"Team=net"});
    // The app account's bucket is in eu-west-1. Its us-east-1 list must be empty, which shows that
    // buckets are sorted by region and not just by account.
    EXPECT_EQ(texts(region("app")["Buckets"], "Name"), StringSet{});
    EXPECT_EQ(texts((*dump_)["app"]["eu-west-1"]["Buckets"], "Name"), StringSet{"kelvo-world-app-logs"});
    // A bucket has no generated id, so its name serves as one.
    EXPECT_EQ(world_->id("app", "bucket", "kelvo-world-app-logs"), "kelvo-world-app-logs");
}

// Stands apart from SeededWorld because its test seeds a small world of its own, which must not
// mix with the shared one.
class WorldErrors : public moto::MotoTest {};

TEST_F(SeededWorld, LoadBalancersHaveTheirSchemeListenersAndTargetGroups) {
    const Dict& hub = region("hub");
    const std::string vpc = id("hub", "vpc", "transit");
    // Load balancers, listeners and target groups are identified by ARN, so that is what the world
    // records as their id.
    const Dict& internal = withId(hub["LoadBalancers"], "LoadBalancerArn", id("hub", "loadBalancer", "web-int"));
    EXPECT_EQ(internal["LoadBalancerName"], "web-int");
    EXPECT_EQ(internal["Scheme"], "internal");
    EXPECT_EQ(internal["Type"], "application");
    EXPECT_EQ(internal["VpcId"], vpc);
    const Dict& facing = withId(hub["LoadBalancers"], "LoadBalancerArn", id("hub", "loadBalancer", "web-pub"));
    EXPECT_EQ(facing["Scheme"], "internet-facing");
    EXPECT_EQ(facing["Type"], "network");

    // Each listener forwards to its own group, and only web-int has listeners.
    ASSERT_EQ(hub["Listeners"].size(), 2u);
    // Follows the chain by ARN: the listener belongs to web-int, its default action points at the
    // expected group, and that group is in the transit VPC. For example, web-http must lead to
    // web-tg.
    for (const auto& [listener, group] : {std::pair{"web-http", "web-tg"}, std::pair{"api-http", "api-tg"}}) {
        SCOPED_TRACE(listener);
        const Dict& l = withId(hub["Listeners"], "ListenerArn", id("hub", "listener", listener));
        EXPECT_EQ(l["LoadBalancerArn"], internal["LoadBalancerArn"]);
        EXPECT_EQ(l["DefaultActions"][0]["TargetGroupArn"], id("hub", "targetGroup", group));
        const Dict& tg = withId(hub["TargetGroups"], "TargetGroupArn", id("hub", "targetGroup", group));
        EXPECT_EQ(tg["TargetGroupName"], group);
        EXPECT_EQ(tg["VpcId"], vpc);
    }
    EXPECT_TRUE(region("app")["LoadBalancers"].empty());
}

// The route names a NAT gateway that the world does not define. The message has to give the kind,
// the name and the account, so that whoever wrote the file can find the bad reference.
TEST_F(WorldErrors, NameAnUndefinedReference) {
    auto spec = base::yaml::loadText(R"(
accounts:
  main:
    regions:
      us-east-1:
        vpcs:
          v: {cidr: 10.0.0.0/16, routeTables: {rt: {routes: [{destination: 0.0.0.0/0, natGateway: nope}]}}}
)");
    try {
        seed(spec);
        // Reached only if seeding accepted the bad reference, which would otherwise let the test
        // pass.
        FAIL() << "no error";
    } catch (const base::ValueError& e) {
        EXPECT_STREQ(e.what(), "world: natGateway 'nope' is not defined in account main");
    }
}

}  // namespace
}  // namespace testsupport::world
