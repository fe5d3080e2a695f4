// The peering library's route work on a scripted cloud: what is deleted and recorded, in which
// order the ends are reached, failures half-way, the restore and its checks of the record, and
// the subnet associations of a route table.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "peeringkit_fixture.hpp"

namespace kelvo::peering_testing {
namespace {

using base::Dict;
using cloud::aws::resources::Ec2Resource;

// Drives PeeringKit's removal and restore of peering routes against a ScriptedBackend and checks
// requests, log lines and the record. Removal lists a VPC's tables, describes them one by one,
// deletes the routes into the given peerings and returns them as a nested record; restore reads
// such records and creates the routes through assumed roles. The helpers side, routesOf and entry
// build that record, so both halves are held to one format. Where scripted rules overlap, the
// later one answers, so SetUp's general replies can be overridden in a test. The last test covers
// table associations and makes no cloud call.
const std::string kLocalAccount = "111111111111";
const std::string kPeerAccount = "222222222222";

// The member name sets the kind of destination: DestinationCidrBlock, DestinationIpv6CidrBlock or
// DestinationPrefixListId. The state matters because removal passes over routes that are not
// active.
Dict pcxRoute(const std::string& member, const std::string& dest, const std::string& pcx,
              const std::string& state = "active") {
    return {{member, dest}, {"VpcPeeringConnectionId", pcx}, {"Origin", "CreateRoute"}, {"State", state}};
}
Dict v4(const std::string& dest, const std::string& pcx) { return pcxRoute("DestinationCidrBlock", dest, pcx); }

// Gives the recorded form of a table's routes, numbered from 1 in the order of the arguments: two
// routes become route_1 and route_2. The kind of destination is not part of the record, just its
// text.
Dict routesOf(std::initializer_list<std::pair<std::string, std::string>> routes) {
    Dict out = Dict::object();
    int n = 0;
    for (const auto& [dest, target] : routes)
        out["route_" + std::to_string(++n)] = {{"destination", dest}, {"target", target}};
    return out;
}

// Puts a scripted backend behind the peering fixture, with general answers for deleting, creating
// and assuming a role. Route tables have no general answer; a test that reads them scripts them
// itself.
class PeeringRoutes : public PeeringFixture<::testing::Test> {
protected:
    void SetUp() override {
        PeeringFixture::SetUp();
        backend->on("DeleteRoute").reply(Dict::object());
        backend->on("CreateRoute").reply(Dict{{"Return", true}});
        backend->on("AssumeRole").reply([](const fakes::aws::Call& c) {
            const std::string arn = c.params["RoleArn"];
            // The access key is built from the account in the role's ARN, so that a test can tell
            // whose keys signed a call. "arn:aws:iam::" has 13 characters and an account id 12,
            // which turns account 222222222222 into AKIA222222222222.
            return Dict{{"Credentials",
                         {{"AccessKeyId", "AKIA" + arn.substr(13, 12)},
                          {"SecretAccessKey", "secret"},
                          {"SessionToken", "token"},
                          {"Expiration", "2030-01-01T00:00:00Z"}}}};
        });
    }

    // The VPC's route tables (id, tags, routes) as listing and one-table describes give them,
    // in one region.
    void scriptTables(const std::string& region, const std::string& vpcId,
                      const std::vector<std::tuple<std::string, Dict, std::vector<Dict>>>& tables) {
        // The listing carries ids and tags but no routes. Routes come from the describe of a
        // single table, so code relying on the listing for them would find none.
        Dict listing = Dict::array();
        for (const auto& [id, tags, _] : tables) listing.push_back({{"RouteTableId", id}, {"VpcId", vpcId}, {"Tags", tags}});
        backend->on("DescribeRouteTables")
            .region(region)
            .where({{"Filters", {{{"Name", "vpc-id"}, {"Values", {vpcId}}}}}})
            .reply(Dict{{"RouteTables", listing}});
        // The rule is bound to region and table id, so a describe sent to the wrong region does
        // not get these routes.
        for (const auto& [id, _, routes] : tables)
            backend->on("DescribeRouteTables")
                .region(region)
                .where({{"RouteTableIds", {id}}})
                .reply(Dict{{"RouteTables", {{{"RouteTableId", id}, {"Routes", Dict(routes)}}}}});
    }
    // Each call as "<operation> <region> <key member>", the describes of listings left out.
    Texts journal() const {
        Texts out;
        for (const auto& c : backend->calls()) {
            // Listings are told from one-table describes by their Filters member; leaving them out
            // keeps the journal to the steps whose order the tests check.
            if (c.operation == "DescribeRouteTables" && base::has(c.params, "Filters")) continue;
            std::string what = c.operation + " " + c.region;
            if (c.operation == "AssumeRole") what += " " + c.params["RoleArn"].get<std::string>();
            if (base::has(c.params, "RouteTableId")) what += " " + c.params["RouteTableId"].get<std::string>();
            if (base::has(c.params, "RouteTableIds")) what += " " + c.params["RouteTableIds"][0].get<std::string>();
            out.push_back(what);
        }
        return out;
    }
    static Dict options(const Dict& retainPeerings = Dict::array()) {
        return {{"retain_peerings", retainPeerings}, {"retain_peering_cidrs", Dict::array()}};
    }
    // A side's routing-tables object with one table.
    static Dict side(const std::string& vpcId, const std::string& rtbId, const Dict& routes) {
        // Keys are made from the ids with the prefixes "route_tables_" for the VPC and "org_" for
        // the table. checkRevertInfo turns down an entry whose table key lacks its prefix.
        return {{"route_tables_" + vpcId, {{"org_" + rtbId, {{"routes", routes}}}}}};
    }
    // The VPC ids are always vpc-l and vpc-r and the local account is kLocalAccount; a test that
    // needs others overwrites the member afterwards.
    static Dict entry(const std::string& pcx, const std::string& localRegion, const Dict& local,
                      const std::string& remoteAccount, const std::string& remoteRegion, const Dict& remote) {
        return {{"pcxId", pcx},
                {"localAccountId", kLocalAccount},
                {"localRegion", localRegion},
                {"localVpcId", "vpc-l"},
                {"remoteAccountId", remoteAccount},
                {"remoteRegion", remoteRegion},
                {"remoteVpcId", "vpc-r"},
                {"localRoutingTables", local},
                {"remoteRoutingTables", remote}};
    }

    // The order of these members counts, since they are initialised as declared: the backend
    // exists before it is put in place, and it is in place before the resource and the VPC are
    // made. Destruction runs the other way round.
    std::shared_ptr<fakes::aws::ScriptedBackend> backend = std::make_shared<fakes::aws::ScriptedBackend>();
    fakes::aws::ScopedBackend scoped{backend};
    Ec2Resource local{"us-east-1"};
    cloud::aws::resources::Vpc vpc = local.vpc("vpc-l");
};

// --- removal ---

TEST_F(PeeringRoutes, TheOneRouteExampleDeletesLogsAndRecordsTheRoute) {
    // Smallest complete case: one table with one route into the peering, from which the returned
    // record, both log lines and the request's parameters follow.
    scriptTables("eu-west-1", "vpc-0a1b", {{"rtb-4e5f", Dict::array(), {v4("10.2.0.0/16", "pcx-2c3d")}}});
    Ec2Resource eu("eu-west-1");
    auto vpc0 = eu.vpc("vpc-0a1b");
    const Dict removed = PeeringKit::removePeeringRouteInVpc(eu.client(), "A", "eu-west-1", vpc0, {"pcx-2c3d"});
    EXPECT_EQ(removed, side("vpc-0a1b", "rtb-4e5f", routesOf({{"10.2.0.0/16", "pcx-2c3d"}})));
    // The account is printed as the caller passed it, here the plain "A"; it serves the log and is
    // not looked up.
    EXPECT_EQ(texts(), (Texts{"- Delete route(s) in A/eu-west-1/vpc-0a1b peering ['pcx-2c3d']",
                              "  10.2.0.0/16 to pcx-2c3d in rtb-4e5f"}));
    ASSERT_EQ(backend->callsTo("DeleteRoute").size(), 1u);
    EXPECT_EQ(backend->callsTo("DeleteRoute")[0].params,
              (Dict{{"DestinationCidrBlock", "10.2.0.0/16"}, {"RouteTableId", "rtb-4e5f"}, {"DryRun", false}}));
}

TEST_F(PeeringRoutes, EveryDestinationKindIsDeletedWithItsOwnParameterAndRecorded) {
    scriptTables("us-east-1", "vpc-l",
                 {{"rtb-1", Dict::array(),
                   {v4("10.0.0.0/8", "pcx-1"), pcxRoute("DestinationIpv6CidrBlock", "2600:1f18::/56", "pcx-1"),
                    pcxRoute("DestinationPrefixListId", "pl-0abc", "pcx-1"), v4("10.3.0.0/16", "pcx-other"),
                    {{"DestinationCidrBlock", "10.1.0.0/16"}, {"GatewayId", "local"}, {"State", "active"}}}},
                  {"rtb-2", Dict::array(), {v4("192.168.0.0/16", "pcx-1")}}});
    const Dict removed = PeeringKit::removePeeringRouteInVpc(local.client(), kLocalAccount, "us-east-1", vpc, {"pcx-1"});
    // Numbering starts again in each table, so the single route of rtb-2 is route_1 there and not
    // route_4.
    EXPECT_EQ(removed, (Dict{{"route_tables_vpc-l",
                              {{"org_rtb-1", {{"routes", routesOf({{"10.0.0.0/8", "pcx-1"},
                                                                   {"2600:1f18::/56", "pcx-1"},
                                                                   {"pl-0abc", "pcx-1"}})}}},
                               {"org_rtb-2", {{"routes", routesOf({{"192.168.0.0/16", "pcx-1"}})}}}}}}));
    // Collected in the order sent, which pins the tables' order and the routes' order within them
    // along with the parameters.
    Dict sent = Dict::array();
    for (const auto& c : backend->callsTo("DeleteRoute")) sent.push_back(c.params);
    EXPECT_EQ(sent, (Dict{{{"DestinationCidrBlock", "10.0.0.0/8"}, {"RouteTableId", "rtb-1"}, {"DryRun", false}},
                          {{"DestinationIpv6CidrBlock", "2600:1f18::/56"}, {"RouteTableId", "rtb-1"}, {"DryRun", false}},
                          {{"DestinationPrefixListId", "pl-0abc"}, {"RouteTableId", "rtb-1"}, {"DryRun", false}},
                          {{"DestinationCidrBlock", "192.168.0.0/16"}, {"RouteTableId", "rtb-2"}, {"DryRun", false}}}));
    // One header for the call, before the first table's lines.
    EXPECT_EQ(texts(), (Texts{"- Delete route(s) in 111111111111/us-east-1/vpc-l peering ['pcx-1']",
                              "  10.0.0.0/8 to pcx-1 in rtb-1", "  2600:1f18::/56 to pcx-1 in rtb-1",
                              "  pl-0abc to pcx-1 in rtb-1", "  192.168.0.0/16 to pcx-1 in rtb-2"}));
}

TEST_F(PeeringRoutes, ARouteThatIsNotActiveIsNeitherRecordedNorDeleted) {
    scriptTables("us-east-1", "vpc-l",
                 {{"rtb-1", Dict::array(),
                   {pcxRoute("DestinationCidrBlock", "10.4.0.0/16", "pcx-1", "blackhole"), v4("10.5.0.0/16", "pcx-1")}}});
    // Leaving the blackhole route out of the record matters later as well: a restore creates what
    // is recorded and would otherwise add a route that was not removed.
    const Dict removed = PeeringKit::removePeeringRouteInVpc(local.client(), kLocalAccount, "us-east-1", vpc, {"pcx-1"});
    EXPECT_EQ(removed, side("vpc-l", "rtb-1", routesOf({{"10.5.0.0/16", "pcx-1"}})));
    ASSERT_EQ(backend->callsTo("DeleteRoute").size(), 1u);
    EXPECT_EQ(backend->callsTo("DeleteRoute")[0].params["DestinationCidrBlock"], "10.5.0.0/16");
}

TEST_F(PeeringRoutes, RefusedDeletionsAreLoggedTheRestGoesOnAndDryRunPassesSilently) {
    scriptTables("us-east-1", "vpc-l", {{"rtb-1", Dict::array(), {v4("10.1.0.0/16", "pcx-1"), v4("10.2.0.0/16", "pcx-1")}}});
    backend->on("DeleteRoute").where({{"DestinationCidrBlock", "10.1.0.0/16"}}).fail("UnauthorizedOperation", "no");
    // Gone already, as after a request whose answer was lost: removed as asked.
    backend->on("DeleteRoute").where({{"DestinationCidrBlock", "10.2.0.0/16"}}).fail("InvalidRoute.NotFound", "none");
    // Scripted last so that it wins over the two rules above when DryRun is true. DryRunOperation
    // is how EC2 says that a dry-run request would have been allowed; it arrives as an error but
    // must not be treated as one.
    backend->on("DeleteRoute").where({{"DryRun", true}}).fail("DryRunOperation", "Request would have succeeded", 412);
    const Dict expected = side("vpc-l", "rtb-1", routesOf({{"10.1.0.0/16", "pcx-1"}, {"10.2.0.0/16", "pcx-1"}}));
    EXPECT_EQ(PeeringKit::removePeeringRouteInVpc(local.client(), kLocalAccount, "us-east-1", vpc, {"pcx-1"}), expected);
    // The outcomes of the deletions precede the header, because a table's header and route lines
    // are written after its deletions have been tried. A refusal is an error, a route already gone
    // is plain information.
    EXPECT_EQ(lines(), (Lines{{kError,
                               "**Error** An error occurred (UnauthorizedOperation) when calling the DeleteRoute "
                               "operation: no"},
                              {kInfo, "  10.2.0.0/16 in rtb-1 is already deleted"},
                              {kInfo, "- Delete route(s) in 111111111111/us-east-1/vpc-l peering ['pcx-1']"},
                              {kInfo, "  10.1.0.0/16 to pcx-1 in rtb-1"},
                              {kInfo, "  10.2.0.0/16 to pcx-1 in rtb-1"}}));
    clearLines();
    // Calls are cleared with the log, so the checks below see the dry run's requests and not the
    // real ones made before.
    backend->clearCalls();
    PeeringKit::setDryRun();
    EXPECT_EQ(PeeringKit::removePeeringRouteInVpc(local.client(), kLocalAccount, "us-east-1", vpc, {"pcx-1"}), expected);
    EXPECT_EQ(texts(), (Texts{"- Delete route(s) in 111111111111/us-east-1/vpc-l peering ['pcx-1']",
                              "  10.1.0.0/16 to pcx-1 in rtb-1", "  10.2.0.0/16 to pcx-1 in rtb-1"}));
    for (const auto& c : backend->callsTo("DeleteRoute")) EXPECT_EQ(c.params["DryRun"], true);
}

TEST_F(PeeringRoutes, EachEndIsServedInItsOwnAccountAndRegionAndTheRemoteOneIsReachedFirst) {
    // Four peerings cover the combinations: pcx-a stays in one account and region, pcx-b crosses
    // regions, pcx-c crosses accounts and regions, and pcx-d resembles pcx-a but is retained.
    scriptTables("us-east-1", "vpc-l", {{"rtb-l", Dict::array(), {v4("10.9.0.0/16", "pcx-a"), v4("10.8.0.0/16", "pcx-b"),
                                                                  v4("10.7.0.0/16", "pcx-c"), v4("10.6.0.0/16", "pcx-d")}}});
    // The id vpc-r is scripted in two regions with different tables, so the table id in the
    // journal shows which region served the remote end.
    scriptTables("us-east-1", "vpc-r", {{"rtb-r", Dict::array(), {v4("10.1.0.0/16", "pcx-a"), v4("10.1.0.0/16", "pcx-d")}}});
    scriptTables("eu-west-1", "vpc-r", {{"rtb-e", Dict::array(), {v4("10.1.0.0/16", "pcx-b"), v4("10.1.0.0/16", "pcx-c")}}});
    std::vector<res::AccountPeeringInfo> records = {
        {"pcx-a", kLocalAccount, "vpc-l", "us-east-1", kLocalAccount, "vpc-r", "us-east-1"},
        {"pcx-b", kLocalAccount, "vpc-l", "us-east-1", kLocalAccount, "vpc-r", "eu-west-1"},
        {"pcx-c", kLocalAccount, "vpc-l", "us-east-1", kPeerAccount, "vpc-r", "eu-west-1"},
        {"pcx-d", kLocalAccount, "vpc-l", "us-east-1", kLocalAccount, "vpc-r", "us-east-1"}};
    PeeringKit::removePeeringRoute(local, vpc, records, options({"pcx-d"}));
    // Local routes go before remote ones for each peering, yet for pcx-c the role is assumed
    // before either: access to the remote end is settled while nothing has been deleted. rtb-l is
    // described again for each peering, and nothing is sent for pcx-d.
    EXPECT_EQ(journal(), (Texts{"DescribeRouteTables us-east-1 rtb-l", "DeleteRoute us-east-1 rtb-l",
                                "DescribeRouteTables us-east-1 rtb-r", "DeleteRoute us-east-1 rtb-r",
                                "DescribeRouteTables us-east-1 rtb-l", "DeleteRoute us-east-1 rtb-l",
                                "DescribeRouteTables eu-west-1 rtb-e", "DeleteRoute eu-west-1 rtb-e",
                                "AssumeRole us-east-1 arn:aws:iam::222222222222:role/norvalis-role-app",
                                "DescribeRouteTables us-east-1 rtb-l", "DeleteRoute us-east-1 rtb-l",
                                "DescribeRouteTables eu-west-1 rtb-e", "DeleteRoute eu-west-1 rtb-e"}));
    // The remote account's calls are signed with the assumed role's keys.
    EXPECT_EQ(backend->calls().back().credentials.accessKeyId, "AKIA222222222222");
    // Results are written into the caller's records, each side under its own member, which is how
    // they outlive the call.
    EXPECT_EQ(records[1].remoteRoutingTables, side("vpc-r", "rtb-e", routesOf({{"10.1.0.0/16", "pcx-b"}})));
    // A retained peering has empty objects on both sides, so there is nothing in its record to
    // restore.
    EXPECT_EQ(records[3].localRoutingTables, Dict::object());
    EXPECT_EQ(records[3].remoteRoutingTables, Dict::object());
}

TEST_F(PeeringRoutes, ARefusedRemoteRoleLeavesThatPeeringsLocalRoutesInPlace) {
    scriptTables("us-east-1", "vpc-l", {{"rtb-l", Dict::array(), {v4("10.9.0.0/16", "pcx-a"), v4("10.8.0.0/16", "pcx-b")}}});
    scriptTables("us-east-1", "vpc-r", {{"rtb-r", Dict::array(), {v4("10.1.0.0/16", "pcx-a")}}});
    // Replaces the general AssumeRole answer from SetUp. Only pcx-b has its remote end in another
    // account, so pcx-a is handled completely before the refusal.
    backend->on("AssumeRole").fail("AccessDenied", "not authorized to assume norvalis-role-app", 403);
    std::vector<res::AccountPeeringInfo> records = {
        {"pcx-a", kLocalAccount, "vpc-l", "us-east-1", kLocalAccount, "vpc-r", "us-east-1"},
        {"pcx-b", kLocalAccount, "vpc-l", "us-east-1", kPeerAccount, "vpc-r", "us-east-1"}};
    // The refusal reaches the caller as an exception and is not swallowed, unlike a refused route
    // deletion, which is logged and passed over.
    EXPECT_THROW(PeeringKit::removePeeringRoute(local, vpc, records, options()), cloud::aws::ClientError);
    Texts deleted;
    for (const auto& c : backend->callsTo("DeleteRoute")) deleted.push_back(c.params["DestinationCidrBlock"]);
    EXPECT_EQ(deleted, (Texts{"10.9.0.0/16", "10.1.0.0/16"}));
    // What was removed before the exception is still in the caller's records, so the routes of
    // pcx-a can be restored.
    EXPECT_EQ(records[0].localRoutingTables, side("vpc-l", "rtb-l", routesOf({{"10.9.0.0/16", "pcx-a"}})));
    EXPECT_EQ(records[1].localRoutingTables, Dict::object());
    // The role's failure is logged by the common library, hence the look into the second capture.
    EXPECT_EQ(common.lines().back().first, kError);
}

TEST_F(PeeringRoutes, ADeletionWithoutAnswerStaysInTheRecord) {
    scriptTables("us-east-1", "vpc-l",
                 {{"rtb-l", Dict::array(), {v4("10.9.0.0/16", "pcx-a"), v4("10.8.0.0/16", "pcx-a"), v4("10.7.0.0/16", "pcx-a")}}});
    // Dropping the answer leaves open whether the route was deleted, which differs from an error
    // code, where EC2 has said what happened.
    backend->on("DeleteRoute").where({{"DestinationCidrBlock", "10.8.0.0/16"}}).drop();
    std::vector<res::AccountPeeringInfo> records = {
        {"pcx-a", kLocalAccount, "vpc-l", "us-east-1", kLocalAccount, "vpc-r", "us-east-1"}};
    EXPECT_ANY_THROW(PeeringKit::removePeeringRoute(local, vpc, records, options()));
    // The route in flight may be gone: it is recorded with the one before it.
    EXPECT_EQ(records[0].localRoutingTables,
              side("vpc-l", "rtb-l", routesOf({{"10.9.0.0/16", "pcx-a"}, {"10.8.0.0/16", "pcx-a"}})));
    EXPECT_EQ(backend->callsTo("DeleteRoute").size(), 2u);
}

// --- restore ---

TEST_F(PeeringRoutes, TheOneRouteExampleIsCreatedThroughTheFixedRoleOfTheAccount) {
    Dict record = {{"111111111111_pcx-2c3d",
                    entry("pcx-2c3d", "us-east-1", side("vpc-0a1b", "rtb-4e5f", routesOf({{"10.2.0.0/16", "pcx-2c3d"}})),
                          kPeerAccount, "us-east-1", Dict::object())}};
    // entry writes vpc-l, while the tables above belong to vpc-0a1b; the header line takes the VPC
    // from this member.
    record["111111111111_pcx-2c3d"]["localVpcId"] = "vpc-0a1b";
    // The result says whether something failed: false here, true in the tests below where at least
    // one route could not be restored.
    EXPECT_FALSE(PeeringKit::restorePeeringRoute(record));
    EXPECT_EQ(texts(), (Texts{"- add route to 111111111111/us-east-1/vpc-0a1b for peering pcx-2c3d",
                              "  10.2.0.0/16 to pcx-2c3d in rtb-4e5f"}));
    // A role is assumed for the local account as well, so the restore does not depend on whose
    // credentials the process runs with.
    EXPECT_EQ(journal(), (Texts{"AssumeRole us-east-1 arn:aws:iam::111111111111:role/norvalis-role-app",
                                "CreateRoute us-east-1 rtb-4e5f"}));
    // The exact comparison also shows that the creation carries no DryRun member, in contrast to
    // the deletions.
    EXPECT_EQ(backend->callsTo("CreateRoute")[0].params,
              (Dict{{"DestinationCidrBlock", "10.2.0.0/16"}, {"VpcPeeringConnectionId", "pcx-2c3d"},
                    {"RouteTableId", "rtb-4e5f"}}));
    EXPECT_EQ(backend->callsTo("AssumeRole")[0].params["RoleSessionName"], "NorvalisMigration");
}

TEST_F(PeeringRoutes, RestoreWalksEndsInOrderSharesClientsAndGoesOnAfterAFailure) {
    backend->on("CreateRoute").where({{"DestinationCidrBlock", "10.6.0.0/16"}}).fail("InvalidRouteTableID.NotFound", "gone");
    Dict record = Dict::object();
    record["a"] = entry("pcx-a", "us-east-1",
                        side("vpc-l", "rtb-l", routesOf({{"10.6.0.0/16", "pcx-a"}, {"2600:1f18::/56", "pcx-a"}})),
                        kPeerAccount, "eu-west-1", side("vpc-r", "rtb-r", routesOf({{"pl-0abc", "pcx-a"}})));
    // A VPC without tables is passed over entirely: no header line and no role for the remote end
    // of pcx-b.
    record["b"] = entry("pcx-b", "us-east-1", side("vpc-l", "rtb-l", routesOf({{"10.5.0.0/16", "pcx-b"}})),
                        kPeerAccount, "eu-west-1", Dict{{"route_tables_vpc-r", Dict::object()}});
    // A table whose routes are null goes one step further: the header is logged and the role
    // assumed, but no route is created and it does not count as a failure.
    record["c"] = entry("pcx-c", "us-east-1", Dict::object(), kPeerAccount, "eu-central-1",
                        Dict{{"route_tables_vpc-r", {{"org_rtb-z", {{"routes", nullptr}}}}}});
    EXPECT_TRUE(PeeringKit::restorePeeringRoute(record));
    // Clients are kept by account and region together. The local end of pcx-b reuses the one made
    // for pcx-a, while the remote end of pcx-c needs another role session, since eu-central-1 is
    // new although account 222222222222 is not.
    EXPECT_EQ(journal(), (Texts{"AssumeRole us-east-1 arn:aws:iam::111111111111:role/norvalis-role-app",
                                "CreateRoute us-east-1 rtb-l", "CreateRoute us-east-1 rtb-l",
                                "AssumeRole us-east-1 arn:aws:iam::222222222222:role/norvalis-role-app",
                                "CreateRoute eu-west-1 rtb-r", "CreateRoute us-east-1 rtb-l",
                                "AssumeRole us-east-1 arn:aws:iam::222222222222:role/norvalis-role-app"}));
    // The destination is the first parameter, so its key shows the kind chosen. The record has the
    // text alone, and the restore must tell the kind from it: 2600:1f18::/56 goes out as IPv6 and
    // pl-0abc as a prefix list.
    Dict members = Dict::array();
    for (const auto& c : backend->callsTo("CreateRoute")) members.push_back(c.params.begin().key());
    EXPECT_EQ(members, (Dict{"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId",
                             "DestinationCidrBlock"}));
    EXPECT_EQ(lines(), (Lines{{kInfo, "- add route to 111111111111/us-east-1/vpc-l for peering pcx-a"},
                              {kInfo, "  10.6.0.0/16 to pcx-a in rtb-l"},
                              {kError,
                               "  **Error** An error occurred (InvalidRouteTableID.NotFound) when calling the "
                               "CreateRoute operation: gone"},
                              {kInfo, "  2600:1f18::/56 to pcx-a in rtb-l"},
                              {kInfo, "- add route to 222222222222/eu-west-1/vpc-r for peering pcx-a"},
                              {kInfo, "  pl-0abc to pcx-a in rtb-r"},
                              {kInfo, "- add route to 111111111111/us-east-1/vpc-l for peering pcx-b"},
                              {kInfo, "  10.5.0.0/16 to pcx-b in rtb-l"},
                              {kInfo, "- add route to 222222222222/eu-central-1/vpc-r for peering pcx-c"}}));
}

TEST_F(PeeringRoutes, ARouteAlreadyBackCountsAsRestoredOnlyWithTheSameTarget) {
    backend->on("CreateRoute").fail("RouteAlreadyExists", "The route identified by 10.2.0.0/16 already exists");
    scriptTables("us-east-1", "vpc-l", {{"rtb-l", Dict::array(), {v4("10.2.0.0/16", "pcx-a"), v4("10.3.0.0/16", "pcx-x")}}});
    const Dict record = {{"a", entry("pcx-a", "us-east-1",
                                     side("vpc-l", "rtb-l", routesOf({{"10.2.0.0/16", "pcx-a"}, {"10.3.0.0/16", "pcx-a"}})),
                                     kLocalAccount, "us-east-1", Dict::object())}};
    EXPECT_TRUE(PeeringKit::restorePeeringRoute(record));
    EXPECT_EQ(lines(),
              (Lines{{kInfo, "- add route to 111111111111/us-east-1/vpc-l for peering pcx-a"},
                     {kInfo, "  10.2.0.0/16 to pcx-a in rtb-l"},
                     {kInfo, "    already in place"},
                     {kInfo, "  10.3.0.0/16 to pcx-a in rtb-l"},
                     {kError,
                      "  **Error** An error occurred (RouteAlreadyExists) when calling the CreateRoute operation: "
                      "The route identified by 10.2.0.0/16 already exists"}}));
}

TEST_F(PeeringRoutes, InDryRunTheRestoreOnlyDescribesEachRoutesTable) {
    backend->on("DescribeRouteTables").where({{"RouteTableIds", {"rtb-l"}}}).reply(Dict{{"RouteTables", Dict::array()}});
    backend->on("DescribeRouteTables")
        .where({{"RouteTableIds", {"rtb-gone"}}})
        .fail("InvalidRouteTableID.NotFound", "The routeTable ID 'rtb-gone' does not exist");
    PeeringKit::setDryRun();
    Dict tables = side("vpc-l", "rtb-l", routesOf({{"10.1.0.0/16", "pcx-a"}, {"10.2.0.0/16", "pcx-a"}}));
    // A second table, unknown to EC2, gives the dry run something to fail on.
    tables["route_tables_vpc-l"]["org_rtb-gone"] = {{"routes", routesOf({{"10.3.0.0/16", "pcx-a"}})}};
    // A table that cannot be found makes the dry run report failure, as the real creation would.
    EXPECT_TRUE(PeeringKit::restorePeeringRoute({{"a", entry("pcx-a", "us-east-1", tables, kLocalAccount, "us-east-1",
                                                             Dict::object())}}));
    // One describe per route, not per table: rtb-l appears twice for its two routes. Roles are
    // assumed in dry run as well, so missing access shows up here too.
    EXPECT_EQ(journal(), (Texts{"AssumeRole us-east-1 arn:aws:iam::111111111111:role/norvalis-role-app",
                                "DescribeRouteTables us-east-1 rtb-l", "DescribeRouteTables us-east-1 rtb-l",
                                "DescribeRouteTables us-east-1 rtb-gone"}));
    EXPECT_EQ(library.lines().back().first, kError);
}

TEST_F(PeeringRoutes, OnlyEntriesOfTheAccountAndIntoTheirOwnPeeringAreRestored) {
    const Dict good = entry("pcx-a", "us-east-1", side("vpc-l", "rtb-l", routesOf({{"10.2.0.0/16", "pcx-a"}})),
                            kPeerAccount, "eu-west-1", Dict::object());
    struct Case {
        std::string name;
        Dict entry;
        bool kept;
    };
    // Works on a copy of the accepted entry and replaces one member, so a refusal can be put down
    // to that member.
    auto with = [&](const std::string& member, const Dict& value) {
        Dict e = good;
        e[member] = value;
        return e;
    };
    Dict withoutRemote = good;
    withoutRemote.erase("remoteVpcId");
    for (const Case& c : std::vector<Case>{
             {"as written", good, true},
             {"of another account", with("localAccountId", kPeerAccount), false},
             {"a route into another peering",
              with("localRoutingTables", side("vpc-l", "rtb-l", routesOf({{"10.2.0.0/16", "pcx-other"}}))), false},
             {"a route on the remote end into another peering",
              with("remoteRoutingTables", side("vpc-r", "rtb-r", routesOf({{"10.2.0.0/16", "igw-1"}}))), false},
             {"a member missing", withoutRemote, false},
             {"a region that is no region name", with("remoteRegion", "evil.example/x"), false},
             {"an account id that is none", with("remoteAccountId", "2222:role/x"), false},
             {"a route table key without its prefix", with("localRoutingTables", Dict{{"route_tables_vpc-l", {{"rtb", {{"routes", Dict::object()}}}}}}), false},
             {"no entry at all", Dict("text"), false},
         }) {
        SCOPED_TRACE(c.name);
        clearLines();
        const Dict accepted = PeeringKit::checkRevertInfo({{"key-1", c.entry}}, kLocalAccount);
        // An entry is accepted unchanged or dropped whole: one bad remote route also costs the
        // entry its good local ones.
        const Dict expected = c.kept ? Dict{{"key-1", c.entry}} : Dict::object();
        EXPECT_EQ(accepted, expected);
        const Lines refusal = {
            {kError, "**Error** key-1 in peer-route-revert.json does not match account 111111111111, left out"}};
        EXPECT_EQ(lines(), c.kept ? Lines{} : refusal);
    }
    // The check rests on the record alone, so it can run before any client or role is needed.
    EXPECT_TRUE(backend->calls().empty());
}

// --- subnet associations ---

TEST_F(PeeringRoutes, SubnetAssociationsAndTheMainFlag) {
    struct Case {
        std::string name;
        Dict associations;
        bool main;
        // The first number counts all subnets associated with the table, the second leaves out
        // those passed as attachment subnets.
        int subnets, nonAttachment;
    };
    const Dict mainAssoc = {{"Main", true}, {"RouteTableAssociationId", "rtbassoc-m"}, {"RouteTableId", "rtb-1"}};
    // Has neither a SubnetId nor a true Main, so it changes neither the counts nor the flag.
    const Dict gateway = {{"Main", false}, {"GatewayId", "igw-1"}, {"RouteTableId", "rtb-1"}};
    auto subnet = [](const std::string& id) { return Dict{{"Main", false}, {"SubnetId", id}, {"RouteTableId", "rtb-1"}}; };
    // In the last case three subnets are associated and subnet-att is an attachment subnet, which
    // gives 3 and 2.
    for (const Case& c : std::vector<Case>{
             {"no association", Dict::array(), false, 0, 0},
             {"the main table alone", {mainAssoc}, true, 0, 0},
             {"the main table with subnets", {mainAssoc, subnet("subnet-1")}, true, 1, 1},
             {"a gateway association is not the main one", {gateway}, false, 0, 0},
             {"an attachment subnet counts once", {subnet("subnet-1"), subnet("subnet-att"), subnet("subnet-2")}, false, 3, 2},
         }) {
        SCOPED_TRACE(c.name);
        // The table is built with its description already in it, so reading the associations needs
        // no request.
        cloud::aws::resources::Ec2Object rtb(local.client(), cloud::aws::resources::kRouteTable, "rtb-1",
                                             {{"RouteTableId", "rtb-1"}, {"Associations", c.associations}});
        RoutingTables tables("vpc-l");
        // Puts subnet-1 under rtb-0 beforehand, to show what discovery does with a subnet it
        // already knows.
        tables.addSubnetRtbAssociation("subnet-1", "rtb-0");
        EXPECT_EQ(PeeringKit::discoverSubnetAssociations(tables, rtb, {"subnet-att"}),
                  std::make_tuple(c.main, c.subnets, c.nonAttachment));
        std::vector<std::pair<std::string, std::string>> expected = {{"subnet-1", "rtb-0"}};
        for (const Dict& a : c.associations)
            if (base::has(a, "SubnetId")) {
                // A known subnet is moved to rtb-1 in its place and a new one is appended, so a
                // subnet appears once. Attachment subnets are entered too, although the second
                // count omits them.
                if (a["SubnetId"] == "subnet-1")
                    expected[0].second = "rtb-1";
                else
                    expected.emplace_back(a["SubnetId"], "rtb-1");
            }
        EXPECT_EQ(tables.association, expected);
    }
    EXPECT_TRUE(backend->calls().empty());
}

}  // namespace
}  // namespace kelvo::peering_testing
