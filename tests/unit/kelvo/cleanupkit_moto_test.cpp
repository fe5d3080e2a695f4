// The clean-up library against the moto test cloud: what goes, what stays, and in which order
// the calls are made.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/yaml.hpp"
#include "cleanupkit_fixture.hpp"
#include "fakes/aws/pass_through.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "kelvo/aws.hpp"
#include "support/moto/moto_server.hpp"
#include "support/world/world.hpp"

namespace kelvo::cleanup_testing {
namespace {

using base::Dict;

// spoke: switched to its copies, with three NAT gateways, a transit-gateway attachment in two
// subnets of its own, an internal load balancer with two listeners on one target group and an
// internet-facing one. other: a VPC whose internal load balancer is none of spoke's business,
// with route tables tagged Org_RT in every way a tag can be met.
const char* kWorld = R"(
accounts:
  main:
    regions:
      us-east-1:
        vpcs:
          spoke:
            cidr: 172.16.0.0/16
            cidrs: [10.1.0.0/16, 10.2.0.0/16]
            subnets:
              app-a: {cidr: 172.16.1.0/24, az: us-east-1a}
              app-b: {cidr: 172.16.2.0/24, az: us-east-1b}
              tgw-a: {cidr: 172.16.3.0/28, az: us-east-1a}
              tgw-b: {cidr: 172.16.3.16/28, az: us-east-1b}
            natGateways:
              nat-a: {subnet: app-a}
              nat-b: {subnet: app-b}
              nat-old: {subnet: app-a}
            routeTables:
              private: {}
              public: {}
              private-copy: {copyOf: private, subnets: [app-a, app-b]}
              public-copy-b: {copyOf: public, az: us-east-1b}
            targetGroups:
              web-tg: {port: 80}
            loadBalancers:
              web-int:
                subnets: [app-a, app-b]
                listeners:
                  web-http: {port: 80, forward: web-tg}
                  web-alt: {port: 8080, forward: web-tg}
              web-pub: {scheme: internet-facing, subnets: [app-a, app-b]}
          other:
            cidr: 10.9.0.0/16
            subnets:
              other-a: {cidr: 10.9.1.0/24, az: us-east-1a}
              other-b: {cidr: 10.9.2.0/24, az: us-east-1b}
            routeTables:
              suffixed: {tags: {Org_RT: org_rtb-0aaa_us-east-1a}}
              twin-1: {tags: {Org_RT: org_rtb-0bbb}}
              twin-2: {tags: {Org_RT: org_rtb-0bbb}}
              case: {tags: {org_rt: org_rtb-0ccc}}
              plain: {}
            targetGroups:
              other-tg: {port: 80}
            loadBalancers:
              other-int:
                subnets: [other-a, other-b]
                listeners: {other-http: {port: 80, forward: other-tg}}
        transitGateways:
          hub:
            attachments:
              spoke-hub: {vpc: spoke, subnets: [tgw-a, tgw-b]}
          edge:
            attachments:
              spoke-edge: {vpc: spoke, subnets: [app-a]}
)";

// Runs the library against a seeded moto cloud. Calls go through recorder, which notes their
// names, so a test can check both the state left behind and the calls that led there. World,
// clients and ids belong together and are replaced together by seedWorld.
class CleanUpMoto : public CleanUpFixture<testsupport::moto::MotoTest> {
protected:
    // The base set-up, which includes MotoTest's own, has to run before anything is seeded.
    void SetUp() override {
        CleanUpFixture::SetUp();
        seedWorld();
    }

    // Also called in mid-test, after a reset of moto, to start again from the same world. It
    // leaves the fake controller alone, so a test that needs that fresh as well must call
    // restartController itself.
    void seedWorld() {
        world = testsupport::world::seed(base::yaml::loadText(kWorld));
        // The clients come from the world just seeded, so they are made anew with it. Until the
        // first seeding both pointers are null, and vpc() and tag() must not be used.
        ec2 = std::make_unique<cloud::aws::Client>(world.client("main", "ec2", "us-east-1"));
        elbv2 = std::make_unique<cloud::aws::Client>(world.client("main", "elbv2", "us-east-1"));
        // Cleared last, so that neither calls nor log lines from the seeding count towards what a
        // test expects.
        recorder->clear();
        resetModes();
    }

    // Turns a name of kWorld into the id or ARN the cloud gave it. Those ids aren't known
    // beforehand, so expected texts are put together with this.
    std::string id(const std::string& kind, const std::string& name) const { return world.id("main", kind, name); }
    cloud::aws::resources::Vpc vpc(const std::string& name = "spoke") const {
        return cloud::aws::resources::Ec2Resource(*ec2).vpc(id("vpc", name));
    }
    // A snapshot of the whole region, not of one VPC: what belongs to other is in it too. Take it
    // after the deletions under test, as it doesn't follow later changes.
    Dict region() const { return testsupport::world::dump(world)["main"]["us-east-1"]; }

    // CreateTags replaces the value of a key the resource already has, so one table can be given
    // one Org_RT value after another.
    void tag(const std::string& resource, const Dict& tags) {
        Dict list = Dict::array();
        for (const auto& [k, v] : tags.items()) list.push_back({{"Key", k}, {"Value", v}});
        ec2->call("CreateTags", {{"Resources", Dict::array({resource})}, {"Tags", list}});
    }

    // The ids of a dumped list.
    static std::set<std::string> ids(const Dict& items, const char* member) {
        // A set, because the order in which the cloud lists its resources is of no interest to the
        // checks.
        std::set<std::string> out;
        for (const auto& item : items) out.insert(item[member].get<std::string>());
        return out;
    }

    // Declared before scoped, which takes it when the fixture is built. The recorder is therefore
    // in place before SetUp seeds the world.
    std::shared_ptr<fakes::aws::PassThrough> recorder = std::make_shared<fakes::aws::PassThrough>();
    fakes::aws::ScopedBackend scoped{recorder};
    testsupport::world::World world;
    std::unique_ptr<cloud::aws::Client> ec2, elbv2;
};

TEST_F(CleanUpMoto, OrgRtTagsNameThePreMigrationTables) {
    // The map starts filled to show how the lookup treats what is there: rtb-0keep has no tagged
    // table and must survive, while rtb-0bbb is named by the twins and must get a new value.
    Dict map = {{"rtb-0keep", "rtb-0before"}, {"rtb-0bbb", "overwritten"}};
    auto other = vpc("other");
    CleanUp::lookupOrgRoutingTable(other, map);

    // The twin listed last wins; the main table has no tags, plain no Org_RT, case the key in
    // another case: none of them is an entry or a line.
    std::string lastTwin;
    // Ids differ from run to run, so the later twin is found by walking the tables in listing
    // order and keeping the last match.
    for (auto& t : other.routeTables())
        if (t.id() == id("routeTable", "twin-1") || t.id() == id("routeTable", "twin-2")) lastTwin = t.id();
    // The suffix is dropped along with the prefix: org_rtb-0aaa_us-east-1a gives the key rtb-0aaa.
    const Dict good = {{"rtb-0keep", "rtb-0before"}, {"rtb-0bbb", lastTwin}, {"rtb-0aaa", id("routeTable", "suffixed")}};
    EXPECT_EQ(map, good);
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(records().empty());

    // Values that name no table: an alert line naming the table that carries it, no entry.
    const std::string plain = id("routeTable", "plain");
    // In turn: a prefix in the wrong case, no prefix at all, nothing after the prefix, and an
    // empty id between the prefix and a suffix.
    for (const char* value : {"ORG_rtb-0ddd", "rtb-0ddd", "org_", "org__suffix"}) {
        SCOPED_TRACE(value);
        resetModes();
        tag(plain, {{"Org_RT", value}});
        // A copy of the finished map goes in, so the lookup writes the good entries again with
        // equal values, and a stray entry for the bad tag would show as a difference.
        Dict found = map;
        CleanUp::lookupOrgRoutingTable(other, found);
        EXPECT_EQ(found, good);
        EXPECT_EQ(lines(), (Lines{{kWarning, "  **Alert** cannot find org_<routingTableId> in the Org_RT tag of new "
                                             "route table " + plain}}));
    }
}

// After the switch the copies serve the subnets; the pre-migration tables go, the copies and
// the main table stay.
TEST_F(CleanUpMoto, PreMigrationTablesOfASwitchedVpcGoAndTheCopiesStay) {
    Dict map = Dict::object();
    auto spoke = vpc();
    CleanUp::lookupOrgRoutingTable(spoke, map);
    // The keys are the pre-migration tables and the values their copies, so the key is what gets
    // deleted. AWS refuses to delete a route table that is still associated with a subnet; here
    // private-copy holds app-a and app-b, which leaves the originals free.
    for (const auto& [origin, copy] : map.items()) CleanUp::deleteRoutingTable(*ec2, origin);

    const auto left = ids(region()["RouteTables"], "RouteTableId");
    EXPECT_FALSE(left.contains(id("routeTable", "private")));
    EXPECT_FALSE(left.contains(id("routeTable", "public")));
    EXPECT_TRUE(left.contains(id("routeTable", "private-copy")));
    EXPECT_TRUE(left.contains(id("routeTable", "public-copy-b")));
    EXPECT_EQ(records(), (Texts{"  deleted rt: " + id("routeTable", "private"),
                                "  deleted rt: " + id("routeTable", "public")}));
    EXPECT_TRUE(textsAt(kError).empty());
    const Texts ops = recorder->operations();
    // Exactly two deletions were tried, so the copies and the main table weren't spared merely
    // because a call for them was refused.
    EXPECT_EQ(std::count_if(ops.begin(), ops.end(), [](const auto& op) { return op.starts_with("Delete"); }), 2);
}

TEST_F(CleanUpMoto, NatGatewaysAlreadyGoingAreFoundAndKeptTheOthersGo) {
    // Moto goes on listing a deleted gateway with its state, so the library meets nat-old as
    // already deleted.
    ec2->call("DeleteNatGateway", {{"NatGatewayId", id("natGateway", "nat-old")}});
    CleanUp::deleteNatGw(*ec2, vpc(), Dict::array({"NAT"}));

    const std::string spoke = id("vpc", "spoke");
    std::map<std::string, std::string> lineOf = {
        {"nat-a", "  Delete " + id("natGateway", "nat-a") + " in " + spoke + "/" + id("subnet", "app-a")},
        {"nat-b", "  Delete " + id("natGateway", "nat-b") + " in " + spoke + "/" + id("subnet", "app-b")},
        {"nat-old", "  Found " + id("natGateway", "nat-old") + " deleted in " + spoke + "/" + id("subnet", "app-a")},
    };
    const Texts all = texts();
    // The heading and one line for each of the three gateways. Their listing order isn't fixed, so
    // only the heading's place is checked and the rest is searched for.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all.front(), "- Delete NAT gateway");
    for (const auto& [name, line] : lineOf) EXPECT_NE(std::find(all.begin(), all.end(), line), all.end()) << name;
    const Texts got = records();
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              (std::set<std::string>{"  deleted NAT: " + id("natGateway", "nat-a"),
                                     "  deleted NAT: " + id("natGateway", "nat-b")}));
    const Dict now = region();
    for (const Dict& nat : now["NatGateways"]) EXPECT_EQ(nat["State"], "deleted") << nat["NatGatewayId"];
    const auto ops = recorder->operations();
    // One call by the test and two by the library, for nat-a and nat-b. A fourth would mean that
    // nat-old was deleted again.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "DeleteNatGateway"), 3);  // nat-old by the test itself
}

TEST_F(CleanUpMoto, AnInternalLoadBalancerGoesListenersFirstAndTheOthersStay) {
    CleanUp::deleteInternalLb(*elbv2, vpc());

    const std::string spoke = id("vpc", "spoke");
    const std::string http = id("listener", "web-http"), alt = id("listener", "web-alt");
    const Texts all = texts();
    // The heading, two listeners, one target group, the internal load balancer and the skipped
    // one. Both listeners forward to web-tg, yet it is deleted once.
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[0], "- Delete internal LB");
    // The listeners in the order ELBv2 lists them, then the group, then the load balancer;
    // web-pub, listed after web-int, is passed over.
    const std::set<std::string> listenerLines = {all[1], all[2]};
    EXPECT_EQ(listenerLines, (std::set<std::string>{"  Delete listener " + http + " for LB web-int",
                                                    "  Delete listener " + alt + " for LB web-int"}));
    EXPECT_EQ(all[3], "  Delete target group web-tg for LB web-int");
    EXPECT_EQ(all[4], "  Delete application LB web-int in " + spoke);
    EXPECT_EQ(all[5], "  Skipped internet-facing application LB web-pub in " + spoke);
    Texts calls;
    // Listing the load balancers is left out, so the check doesn't fix how often that happens.
    for (const auto& op : recorder->operations())
        if (op != "DescribeLoadBalancers") calls.push_back(op);
    // The order matters to ELBv2. Target groups belong to a load balancer through its listeners,
    // so they are looked up while the listeners exist, and a group can't be deleted while a
    // listener still forwards to it.
    EXPECT_EQ(calls, (Texts{"DescribeTargetGroups", "DescribeListeners", "DeleteListener", "DeleteListener",
                            "DeleteTargetGroup", "DeleteLoadBalancer"}));
    EXPECT_EQ(records().back(), "  deleted LB: web-int");
    EXPECT_EQ(records()[2], "  deleted target group: " + id("targetGroup", "web-tg"));

    const Dict now = region();
    // The dump covers both VPCs, so what is left includes everything of other: its internal load
    // balancer must survive a clean-up of spoke.
    EXPECT_EQ(ids(now["LoadBalancers"], "LoadBalancerName"), (std::set<std::string>{"web-pub", "other-int"}));
    EXPECT_EQ(ids(now["Listeners"], "ListenerArn"), (std::set<std::string>{id("listener", "other-http")}));
    EXPECT_EQ(ids(now["TargetGroups"], "TargetGroupName"), (std::set<std::string>{"other-tg"}));
}

// The command collects the attachment's subnets first, then deletes the attachment and them.
TEST_F(CleanUpMoto, AttachmentsToTheRegionsTransitGatewayGoWithTheirSubnets) {
    const std::optional<std::string> hub = id("transitGateway", "hub");
    auto spoke = vpc();
    // Read while the attachment is still there to name its subnets. Only hub's attachment counts:
    // the result is tgw-a and tgw-b, without the app-a that edge's attachment uses.
    const auto subnets = Aws::getTgwAttachementSubnets(*ec2, spoke, hub);
    CleanUp::deleteVpcAttachement(*ec2, spoke, hub, Dict::array({"TGW_ATTACHMENT"}));
    CleanUp::deleteSubnet(*ec2, subnets);

    EXPECT_EQ(texts(), (Texts{"- Delete TGW attachment",
                              "  Delete Transit Gateway Attachment " + id("transitGatewayAttachment", "spoke-hub"),
                              "- Delete subnets associated with TGW", "  Delete subnet " + id("subnet", "tgw-a"),
                              "  Delete subnet " + id("subnet", "tgw-b")}));
    EXPECT_EQ(records(), (Texts{"  deleted TGW attachment: " + id("transitGatewayAttachment", "spoke-hub"),
                                "  deleted subnet: " + id("subnet", "tgw-a"),
                                "  deleted subnet: " + id("subnet", "tgw-b")}));
    const Dict now = region();
    std::map<std::string, std::string> states;
    for (const Dict& a : now["TransitGatewayVpcAttachments"]) states[a["TransitGatewayAttachmentId"]] = a["State"];
    // Deletion may leave the attachment in a passing state, in a final one or not listed at all.
    // An id missing from the map reads as an empty string, which passes here but would fail the
    // check for spoke-edge below.
    EXPECT_NE(states[id("transitGatewayAttachment", "spoke-hub")], "available");
    EXPECT_EQ(states[id("transitGatewayAttachment", "spoke-edge")], "available");
    const auto left = ids(now["Subnets"], "SubnetId");
    EXPECT_FALSE(left.contains(id("subnet", "tgw-a")));
    EXPECT_FALSE(left.contains(id("subnet", "tgw-b")));
    EXPECT_TRUE(left.contains(id("subnet", "app-a")));
    // The subnet policy waits 30 seconds after a refusal, so no sleep means that both subnets went
    // on the first try.
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(CleanUpMoto, VpcCidrsInsideAListedNetworkGoAndTheSpokeIsRefreshed) {
    struct Case {
        const char* name;
        Dict listed;
        Texts lines;
        Texts records;
        std::set<std::string> left;  // associated blocks afterwards
        Texts refreshed;
    };
    const std::set<std::string> all = {"172.16.0.0/16", "10.1.0.0/16", "10.2.0.0/16"};
    for (const auto& c : std::vector<Case>{
             {"a /8 listed, /16 blocks inside it",
              Dict::array({"10.0.0.0/8"}),
              {"- Delete CIDR 10.0.0.0/8 associated with VPC", "- Delete CIDR 10.0.0.0/8 associated with VPC",
               "- Refresh spoke spoke-1 CIDRs"},
              {"  deleted VPC cidr: 10.0.0.0/8", "  deleted VPC cidr: 10.0.0.0/8"},
              {"172.16.0.0/16"},
              {kSpoke}},
             {"a /24 listed that holds no /16", Dict::array({"10.1.1.0/24"}), {}, {}, all, {}},
             {"one block listed exactly", Dict::array({"10.2.0.0/16"}),
              {"- Delete CIDR 10.2.0.0/16 associated with VPC", "- Refresh spoke spoke-1 CIDRs"},
              {"  deleted VPC cidr: 10.2.0.0/16"},
              {"172.16.0.0/16", "10.1.0.0/16"},
              {kSpoke}},
         }) {
        SCOPED_TRACE(c.name);
        // Each case removes blocks, so the cloud is emptied and seeded again, in that order. The
        // controller restarts too, or its refresh count would carry over from the case before.
        moto().reset();
        seedWorld();
        restartController();
        CleanUp::deleteVpcCidr(*ec2, vpc(), c.listed, apiUrl(), kCid, kSpoke);
        EXPECT_EQ(texts(), c.lines);
        EXPECT_EQ(records(), c.records);
        EXPECT_EQ(refreshedSpokes(), c.refreshed);
        EXPECT_EQ(cidrRefreshes(), static_cast<int>(c.refreshed.size()));
        std::set<std::string> left;
        // AWS can go on listing a block after its disassociation, so the state decides what counts
        // as left, not mere presence.
        const Dict described = Aws::get_vpc(*ec2, id("vpc", "spoke"));
        for (const Dict& b : base::at(described, "CidrBlockAssociationSet"))
            if (b["CidrBlockState"]["State"] == "associated") left.insert(b["CidrBlock"]);
        EXPECT_EQ(left, c.left);

        // Run again: what went is no longer associated and is not touched.
        resetModes();
        // The controller isn't restarted before this second run, so its count runs on: after the
        // /8 case it must still be 1, which shows that no refresh follows when nothing was
        // removed.
        CleanUp::deleteVpcCidr(*ec2, vpc(), c.listed, apiUrl(), kCid, kSpoke);
        EXPECT_TRUE(texts().empty());
        EXPECT_EQ(cidrRefreshes(), static_cast<int>(c.refreshed.size()));
    }

    // Host bits in a listed text: an error before any line or call.
    resetModes();
    recorder->clear();
    EXPECT_THROW(CleanUp::deleteVpcCidr(*ec2, vpc(), Dict::array({"10.2.0.0/16", "10.1.0.1/16"}), apiUrl(), kCid,
                                        kSpoke),
                 base::ValueError);
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(recorder->operations().empty());
}

}  // namespace
}  // namespace kelvo::cleanup_testing
