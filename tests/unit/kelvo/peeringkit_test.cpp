// The peering library on a scripted cloud: the revert file byte for byte, which peerings are
// found, skipped, retained or deleted, the controller's refusals, and the route-table marks.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "peeringkit_fixture.hpp"

namespace kelvo::peering_testing {
namespace {

namespace fs = std::filesystem;
using base::Dict;
using fakes::ControllerReply;

// The digits reappear in the expected JSON below as the prefix of each record key, as in
// 111111111111_pcx-2c3d, so changing them here means changing that literal too.
const std::string kLocalAccount = "111111111111";
const std::string kPeerAccount = "222222222222";

// GoogleTest builds a new instance of this fixture for each test, so scripted replies and recorded
// calls do not carry over from one test to the next. Tests that loop over cases have no such help
// and swap in a new backend for each case themselves.
class PeeringKitScripted : public PeeringFixture<::testing::Test> {
protected:
    struct Table {
        std::string id;
        Dict tags = Dict::array();
        std::vector<Dict> routes;
    };

    // The VPC's route tables as the listing and the one-table describes give them.
    void scriptTables(const std::string& vpcId, const std::vector<Table>& tables) {
        // The listing carries the tags but no routes, and the one-table replies further down carry
        // the routes but no tags. Code under test therefore has to judge a table by its tags from
        // the listing and fetch its routes with a second describe.
        Dict listing = Dict::array();
        for (const auto& t : tables) listing.push_back({{"RouteTableId", t.id}, {"VpcId", vpcId}, {"Tags", t.tags}});
        backend->on("DescribeRouteTables")
            .where({{"Filters", {{{"Name", "vpc-id"}, {"Values", {vpcId}}}}}})
            .reply(Dict{{"RouteTables", listing}});
        // Each table gets its own reply, chosen by the requested id, so two tables of one VPC can
        // hold different routes.
        for (const auto& t : tables)
            backend->on("DescribeRouteTables")
                .where({{"RouteTableIds", {t.id}}})
                .reply(Dict{{"RouteTables", {{{"RouteTableId", t.id}, {"Routes", Dict(t.routes)}}}}});
    }
    // There is no where clause, so the answer does not depend on the request's parameters. One
    // script also serves repeated calls: discovery and deletion each list the peerings and both
    // get this reply.
    void scriptPeerings(const Dict& pcxs) {
        backend->on("DescribeVpcPeeringConnections").reply(Dict{{"VpcPeeringConnections", pcxs}});
    }
    Texts operations() const { return backend->operations(); }
    // Keeps the describes that name a table and leaves out the listing by VPC. Repeats stay in the
    // result, so a table read by two operations shows up twice.
    std::vector<std::string> describedTables() const {
        std::vector<std::string> ids;
        for (const auto& c : backend->callsTo("DescribeRouteTables"))
            if (base::has(c.params, "RouteTableIds")) ids.push_back(c.params["RouteTableIds"][0]);
        return ids;
    }

    // The order of these members matters, because C++ initialises them as declared: scoped is
    // built from backend, and vpc from ec2. Assigning a new backend later does not rebuild scoped,
    // so a test that does so needs its own ScopedBackend for the new object.
    std::shared_ptr<fakes::aws::ScriptedBackend> backend = std::make_shared<fakes::aws::ScriptedBackend>();
    fakes::aws::ScopedBackend scoped{backend};
    cloud::aws::Client ec2{"ec2", "us-east-1"};
    cloud::aws::resources::Vpc vpc = cloud::aws::resources::Ec2Resource(ec2).vpc("vpc-l");
};

Dict tag(const std::string& key, const std::string& value) { return {{"Key", key}, {"Value", value}}; }

// The VpcPeeringConnectionId key is what makes this a route through a peering. A route to another
// kind of target carries a different key, such as TransitGatewayId.
Dict pcxRoute(const std::string& dest, const std::string& pcx) {
    return {{"DestinationCidrBlock", dest}, {"VpcPeeringConnectionId", pcx}, {"Origin", "CreateRoute"},
            {"State", "active"}};
}

// Requester and accepter have the same shape, so swapping the two arguments of connection() is
// enough to turn a peering round.
Dict end(const std::string& owner, const std::string& region, const std::string& vpcId) {
    return {{"OwnerId", owner}, {"Region", region}, {"VpcId", vpcId}};
}

Dict connection(const std::string& id, const Dict& requester, const Dict& accepter, const std::string& status = "active") {
    return {{"VpcPeeringConnectionId", id}, {"RequesterVpcInfo", requester}, {"AccepterVpcInfo", accepter},
            {"Status", {{"Code", status}}}};
}

// With both lists left empty nothing is retained, so a peering with the VPC that does not lead to
// a transit is deleted.
Dict vpcOptions(const Dict& retainPeerings = Dict::array(), const Dict& retainCidrs = Dict::array()) {
    return {{"retain_peerings", retainPeerings}, {"retain_peering_cidrs", retainCidrs}};
}

// --- the revert file ---

TEST_F(PeeringKitScripted, TheRevertFileIsWrittenAndReadBackByteForByte) {
    // A removal as in the one-route example, and a retained peering beside it.
    scriptTables("vpc-0a1b", {{"rtb-4e5f", Dict::array(), {pcxRoute("10.2.0.0/16", "pcx-2c3d")}}});
    // An empty object is enough of an answer for the removal to count as done and the route to
    // enter the record.
    backend->on("DeleteRoute").reply(Dict::object());
    auto vpc0 = cloud::aws::resources::Ec2Resource(ec2).vpc("vpc-0a1b");
    res::AccountPeeringInfo removed("pcx-2c3d", kLocalAccount, "vpc-0a1b", "eu-west-1", kPeerAccount, "vpc-9e8d",
                                    "eu-west-1");
    // The result is nested by VPC, then by table id with org_ in front, then by numbered route. It
    // becomes localRoutingTables in the file as it stands.
    removed.setLocalPeeringRoutingTables(
        PeeringKit::removePeeringRouteInVpc(ec2, kLocalAccount, "eu-west-1", vpc0, {"pcx-2c3d"}));
    // No routing tables are set on this one, so both of its table maps must come out as empty
    // objects rather than be left out. Its two ends also share one account, which the format does
    // not treat specially.
    const res::AccountPeeringInfo retained("pcx-7a7a", kLocalAccount, "vpc-0a1b", "eu-west-1", kLocalAccount,
                                           "vpc-6b6b", "eu-west-1");
    Dict record = removed.toDict();
    // Each toDict() result has a single top-level key made of the local account and the peering
    // id, so merging keeps both peerings side by side.
    record.update(retained.toDict());
    PeeringKit::storeRevertInfo(record);

    // Being a raw string, this fixes the whitespace too: two blanks per level, keys in insertion
    // order and no newline after the last brace.
    const std::string expected = R"({
  "111111111111_pcx-2c3d": {
    "pcxId": "pcx-2c3d",
    "localAccountId": "111111111111",
    "localRegion": "eu-west-1",
    "localVpcId": "vpc-0a1b",
    "remoteAccountId": "222222222222",
    "remoteRegion": "eu-west-1",
    "remoteVpcId": "vpc-9e8d",
    "localRoutingTables": {
      "route_tables_vpc-0a1b": {
        "org_rtb-4e5f": {
          "routes": {
            "route_1": {
              "destination": "10.2.0.0/16",
              "target": "pcx-2c3d"
            }
          }
        }
      }
    },
    "remoteRoutingTables": {}
  },
  "111111111111_pcx-7a7a": {
    "pcxId": "pcx-7a7a",
    "localAccountId": "111111111111",
    "localRegion": "eu-west-1",
    "localVpcId": "vpc-0a1b",
    "remoteAccountId": "111111111111",
    "remoteRegion": "eu-west-1",
    "remoteVpcId": "vpc-6b6b",
    "localRoutingTables": {},
    "remoteRoutingTables": {}
  }
})";
    EXPECT_EQ(folder.read("111111111111/tmp/peer-route-revert.json"), expected);
    EXPECT_TRUE(PeeringKit::isRevertInfoExist());
    // Equality with the record in memory shows that nothing is lost or changed in type on the way
    // through the file.
    EXPECT_EQ(PeeringKit::readRevertInfo(), record);
    EXPECT_EQ(PeeringKit::tmp, folder.path() + "/111111111111/tmp");
}

TEST_F(PeeringKitScripted, TheRevertFileEscapesNonAsciiAndAnEmptyRecordIsTwoBraces) {
    // An empty record still produces a file, which differs from having no file at all.
    PeeringKit::storeRevertInfo(Dict::object());
    EXPECT_EQ(folder.read("111111111111/tmp/peer-route-revert.json"), "{}");
    EXPECT_EQ(PeeringKit::readRevertInfo(), Dict::object());
    // A new store replaces the whole file.
    PeeringKit::storeRevertInfo(Dict{{"k", {{"localVpcId", "vpc-\xc3\xa9t\xc3\xa9"}}}});
    EXPECT_EQ(folder.read("111111111111/tmp/peer-route-revert.json"),
              "{\n  \"k\": {\n    \"localVpcId\": \"vpc-\\u00e9t\\u00e9\"\n  }\n}");
    EXPECT_EQ(PeeringKit::readRevertInfo()["k"]["localVpcId"], "vpc-\xc3\xa9t\xc3\xa9");
}

// A missing file means there is nothing recorded, while a file that cannot be parsed must raise an
// error, or a damaged record would pass for an empty one.
TEST_F(PeeringKitScripted, AFileThatIsNotJsonIsAnErrorAndNoFileIsAnEmptyRecord) {
    EXPECT_FALSE(PeeringKit::isRevertInfoExist());
    EXPECT_EQ(PeeringKit::readRevertInfo(), Dict::object());
    // Nothing has been stored yet, so the folder must be made by hand. An ofstream does not create
    // folders and would fail silently, leaving the missing-file case to be tested again.
    fs::create_directories(res::Globals::getTmpPath());
    // The zero-length file belongs with the errors: it exists, but it is not valid JSON. The
    // second entry is JSON cut off in the middle.
    for (const char* content : {"", "{\"a\": ", "not json"}) {
        SCOPED_TRACE(content);
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the next line reads it. Opening also truncates, so each content replaces the one
        // before.
        std::ofstream(revertPath()) << content;
        EXPECT_THROW(PeeringKit::readRevertInfo(), base::ValueError);
    }
}

TEST_F(PeeringKitScripted, DeletingTheFileLogsItsPathAndWarnsWhenItIsMissing) {
    PeeringKit::storeRevertInfo(Dict::object());
    PeeringKit::deleteRevertInfo();
    EXPECT_FALSE(fs::exists(revertPath()));
    // Deleting a second time must not throw, since a caller may clean up without knowing whether a
    // file was written.
    PeeringKit::deleteRevertInfo();
    // The Remove line is logged in both calls, whether or not the file is there, and only the
    // second call adds the warning. Storing logs nothing.
    EXPECT_EQ(lines(), (Lines{{kInfo, "- Remove " + revertPath()},
                              {kInfo, "- Remove " + revertPath()},
                              {kWarning, "  " + revertPath() + " NOT found"}}));
}

TEST_F(PeeringKitScripted, InDryRunTheFileIsNeitherWrittenNorRemoved) {
    PeeringKit::setDryRun();
    PeeringKit::storeRevertInfo(Dict{{"k", Dict::object()}});
    // Checking the folder rather than the file shows that a dry run does not even create the
    // directory.
    EXPECT_FALSE(fs::exists(res::Globals::getTmpPath()));
    EXPECT_FALSE(PeeringKit::isRevertInfoExist());

    fs::create_directories(res::Globals::getTmpPath());
    // The file is planted directly because a dry-run store writes none, and deletion needs
    // something it could have removed.
    std::ofstream(revertPath()) << "{}";
    PeeringKit::deleteRevertInfo();
    EXPECT_TRUE(fs::exists(revertPath()));
    // The log announces the removal although the file stays, and there is no warning because the
    // file exists.
    EXPECT_EQ(lines(), (Lines{{kInfo, "- Remove " + revertPath()}}));
}

// --- which peerings are found and which are deleted ---

TEST_F(PeeringKitScripted, PeeringSelection) {
    const Dict local = end(kLocalAccount, "us-east-1", "vpc-l");
    const Dict peer = end(kPeerAccount, "eu-west-1", "vpc-p");
    const Dict transit = end(kLocalAccount, "us-east-1", kTransitVpc);
    // These are the ends as the discovery lines print them: account, region and VPC joined by
    // slashes, the requester before the accepter.
    const std::string L = kLocalAccount + "/us-east-1/vpc-l", P = kPeerAccount + "/eu-west-1/vpc-p",
                      T = kLocalAccount + "/us-east-1/" + kTransitVpc;
    // One row describes a single peering, the options for its deletion, and the lines both
    // operations should log.
    struct Case {
        std::string name;
        Dict pcx;
        Dict options;
        Texts discovered;  // after "- Discover Peering Info"
        Texts deletion;  // after "- Delete peering in vpc-l"
        bool deleted = false;
    };
    const Dict retainCidr = Dict::array({"10.9.0.0/16"});
    // Discovery takes no options, so retained peerings are still discovered there. In deletion the
    // retain check comes before the transit check: a peering that meets both is logged as
    // retained, not as skipped.
    for (const Case& c : std::vector<Case>{
             {"the VPC requested it", connection("pcx-1", local, peer), vpcOptions(), {"  " + L + " " + P + " pcx-1"},
              {"  Delete peering pcx-1"}, true},
             {"the VPC accepted it", connection("pcx-1", peer, local), vpcOptions(), {"  " + P + " " + L + " pcx-1"},
              {"  Delete peering pcx-1"}, true},
             {"still pending", connection("pcx-1", local, peer, "pending-acceptance"), vpcOptions(), {}, {}},
             {"status compared with its case", connection("pcx-1", local, peer, "Active"), vpcOptions(), {}, {}},
             {"between two other VPCs", connection("pcx-1", peer, end(kPeerAccount, "eu-west-1", "vpc-q")),
              vpcOptions(), {}, {}},
             {"the accepter is the transit",
              connection("pcx-1", local, transit), vpcOptions(), {"  S" + L + " (spoke) " + T + " (transit) pcx-1 - skipped"},
              {"  Skip peering pcx-1 between Spoke vpc-l and transit vpc-t"}},
             {"the requester is the transit",
              connection("pcx-1", transit, local), vpcOptions(), {"  S" + T + " (transit) " + L + " (spoke) pcx-1 - skipped"},
              {"  Skip peering pcx-1 between Spoke vpc-l and transit vpc-t"}},
             {"retained by id", connection("pcx-1", local, peer), vpcOptions({"pcx-1"}), {"  " + L + " " + P + " pcx-1"},
              {"  Retain peering pcx-1"}},
             {"retained by id and to the transit", connection("pcx-1", local, transit), vpcOptions({"pcx-1"}),
              {"  S" + L + " (spoke) " + T + " (transit) pcx-1 - skipped"}, {"  Retain peering pcx-1"}},
             {"retained by CIDR", connection("pcx-1", local, peer), vpcOptions(Dict::array(), retainCidr),
              {"  " + L + " " + P + " pcx-1"},
              {"  Retain route 10.9.0.0/16 to pcx-1 in rtb-1", "  Retain peering pcx-1"}},
             {"the CIDR list wins over the id list", connection("pcx-2", local, peer),
              vpcOptions({"pcx-2"}, retainCidr), {"  " + L + " " + P + " pcx-2"},
              {"  Retain route 10.9.0.0/16 to pcx-1 in rtb-1", "  Delete peering pcx-2"}, true},
         }) {
        SCOPED_TRACE(c.name);
        // A new backend per row keeps the scripts and counted calls of earlier rows out of this
        // one. The client and VPC are then made while it is in force, in place of the fixture's
        // ec2 and vpc.
        backend = std::make_shared<fakes::aws::ScriptedBackend>();
        fakes::aws::ScopedBackend inCase(backend);
        cloud::aws::Client client("ec2", "us-east-1");
        auto theVpc = cloud::aws::resources::Ec2Resource(client).vpc("vpc-l");
        scriptPeerings(Dict::array({c.pcx}));
        scriptTables("vpc-l", {{"rtb-1", Dict::array(), {pcxRoute("10.9.0.0/16", "pcx-1")}}});
        backend->on("DeleteVpcPeeringConnection").reply(Dict{{"Return", true}});
        clearLines();

        const auto records = PeeringKit::discoverPeeringInfo(client, apiBase(), kCid, theVpc, {kTransit});
        Texts expected = {"- Discover Peering Info"};
        expected.insert(expected.end(), c.discovered.begin(), c.discovered.end());
        EXPECT_EQ(texts(), expected);
        // An empty optional means discovery failed, whereas an empty vector means no peering
        // qualified. The assertion guards the dereferences that follow, and a failure here ends
        // the whole test, not just the row.
        ASSERT_TRUE(records.has_value());
        // The expectation is derived from the log text. No line means the peering was ignored, and
        // a line starting with S after two blanks means it was skipped as a transit link. Other
        // lines start with an account number, so the two cannot be confused.
        const bool recorded = !c.discovered.empty() && !c.discovered[0].starts_with("  S");
        ASSERT_EQ(records->size(), recorded ? 1u : 0u);
        if (recorded) {
            // Whichever end the VPC is, it is the local side and the peer the remote one.
            const auto& r = (*records)[0];
            // Comparing with peer is enough because each recorded row joins the VPC to that one
            // peer. In the row where the VPC accepted, the peer is the requester and must still
            // come out as the remote side.
            EXPECT_EQ(Texts({r.getLocalAccountId(), r.getLocalRegion(), r.getLocalVpcId(), r.getRemoteAccountId(),
                             r.getRemoteRegion(), r.getRemoteVpcId()}),
                      Texts({kLocalAccount, "us-east-1", "vpc-l", peer["OwnerId"], peer["Region"], peer["VpcId"]}));
        }

        clearLines();
        // The transit names come before the VPC here, but after it in discoverPeeringInfo.
        PeeringKit::deletePeering(client, apiBase(), kCid, {kTransit}, theVpc, c.options);
        expected = {"- Delete peering in vpc-l"};
        expected.insert(expected.end(), c.deletion.begin(), c.deletion.end());
        EXPECT_EQ(texts(), expected);
        const auto deletions = backend->callsTo("DeleteVpcPeeringConnection");
        ASSERT_EQ(deletions.size(), c.deleted ? 1u : 0u);
        if (c.deleted) {
            // Comparing the whole parameter set shows that DryRun is sent explicitly as false in a
            // real run, and that the id comes from the peering itself.
            EXPECT_EQ(deletions[0].params,
                      (Dict{{"DryRun", false}, {"VpcPeeringConnectionId", c.pcx["VpcPeeringConnectionId"]}}));
        }
    }
}

TEST_F(PeeringKitScripted, NoPeeringAtAllIsOneLineAndTheRetainedRoutesAreNotLookedFor) {
    scriptPeerings(Dict::array());
    EXPECT_EQ(PeeringKit::discoverPeeringInfo(ec2, apiBase(), kCid, vpc, {})->size(), 0u);
    // A CIDR to retain is given on purpose: with no peering to decide about, the route tables need
    // not be read, and no reply for them is scripted.
    PeeringKit::deletePeering(ec2, apiBase(), kCid, {}, vpc, vpcOptions(Dict::array(), {"10.9.0.0/16"}));
    EXPECT_EQ(texts(), (Texts{"- Discover Peering Info", "  no Peering found", "- Delete peering in vpc-l",
                              "  no Peering found"}));
    // One listing for each of the two operations and no DescribeRouteTables call.
    EXPECT_EQ(operations(), (Texts{"DescribeVpcPeeringConnections", "DescribeVpcPeeringConnections"}));
    // Without transit names there is no gateway to look up, so the controller is not contacted.
    EXPECT_TRUE(controller().requests().empty());
}

TEST_F(PeeringKitScripted, AControllerRefusalStopsBeforeAnyEc2Call) {
    // The controller's return field may be a boolean or a string. The text "false" must count as a
    // refusal as well, though a non-empty string is easily taken for true.
    for (const Dict& refusal : {Dict{{"return", false}, {"reason", "no such gateway"}},
                                Dict{{"return", "false"}, {"reason", "no such gateway"}}}) {
        SCOPED_TRACE(refusal.dump());
        controller().script("get_gateway_info", {ControllerReply::json(refusal)});
        clearLines();
        EXPECT_FALSE(PeeringKit::discoverPeeringInfo(ec2, apiBase(), kCid, vpc, {"refused-1", kTransit}).has_value());
        controller().script("get_gateway_info", {ControllerReply::json(refusal)});
        PeeringKit::deletePeering(ec2, apiBase(), kCid, {"refused-1", kTransit}, vpc, vpcOptions());
        // Both operations report the same controller error, but the closing line differs, so the
        // log tells whether discovery or deletion was given up.
        EXPECT_EQ(lines(),
                  (Lines{{kInfo, "- Discover Peering Info"},
                         {kError, "  **Error** Failed to get transit gateway refused-1 VPC info from controller. no such gateway"},
                         {kError, "  **Error** Cannot verify peering info, failed to discover peering info"},
                         {kInfo, "- Delete peering in vpc-l"},
                         {kError, "  **Error** Failed to get transit gateway refused-1 VPC info from controller. no such gateway"},
                         {kError, "  **Error** Cannot verify peering info, skip peering deletion"}}));
        // Transit VPCs must be known before peerings are judged. Going on without them could
        // delete a link to a transit gateway, so not even the listing is requested.
        EXPECT_TRUE(backend->calls().empty());
    }
    // The second of two names refused (the model knows no such gateway): the first was asked for.
    controller().reset();
    clearLines();
    EXPECT_FALSE(PeeringKit::discoverPeeringInfo(ec2, apiBase(), kCid, vpc, {kTransit, "refused-2"}).has_value());
    Texts asked;
    // The reset above also dropped the requests recorded so far, so this loop sees just the two
    // lookups of the last call, in the order the names were given.
    for (const auto& r : controller().requests()) {
        EXPECT_EQ(r.path, "/v1/api");
        EXPECT_EQ(r.field("CID"), kCid);
        asked.push_back(r.field("gateway_name"));
    }
    EXPECT_EQ(asked, (Texts{kTransit, "refused-2"}));
    EXPECT_TRUE(backend->calls().empty());
}

TEST_F(PeeringKitScripted, DeletionAnswersAndDryRun) {
    const Dict local = end(kLocalAccount, "us-east-1", "vpc-l");
    scriptPeerings(Dict::array({connection("pcx-1", local, end(kPeerAccount, "eu-west-1", "vpc-p")),
                                connection("pcx-2", local, end(kPeerAccount, "eu-west-1", "vpc-q")),
                                connection("pcx-3", local, end(kPeerAccount, "eu-west-1", "vpc-r"))}));
    // The three peerings cover three different answers: a reply that says false, a real error, and
    // the dry-run error. They share one run to show that a failure does not stop the peerings
    // after it.
    backend->on("DeleteVpcPeeringConnection").where({{"VpcPeeringConnectionId", "pcx-1"}}).reply(Dict{{"Return", false}});
    backend->on("DeleteVpcPeeringConnection")
        .where({{"VpcPeeringConnectionId", "pcx-2"}})
        .fail("InvalidVpcPeeringConnectionID.NotFound", "gone");
    // EC2 answers a dry-run request that would have succeeded with the error DryRunOperation, so
    // this one stands for success.
    backend->on("DeleteVpcPeeringConnection")
        .where({{"VpcPeeringConnectionId", "pcx-3"}})
        .fail("DryRunOperation", "Request would have succeeded, but DryRun flag is set.", 412);
    PeeringKit::setDryRun();
    PeeringKit::deletePeering(ec2, apiBase(), kCid, {}, vpc, vpcOptions());
    // The false reply and the NotFound error each add a line below their peering, while pcx-3 adds
    // none because its error is the expected dry-run answer.
    EXPECT_EQ(lines(), (Lines{{kInfo, "- Delete peering in vpc-l"},
                              {kError, "  Delete peering pcx-1"},
                              {kError, "   failed to delete peering pcx-1"},
                              {kError, "  Delete peering pcx-2"},
                              {kError,
                               "   **Error** An error occurred (InvalidVpcPeeringConnectionID.NotFound) when calling "
                               "the DeleteVpcPeeringConnection operation: gone"},
                              {kError, "  Delete peering pcx-3"}}));
    // A dry run still sends the delete requests and leaves it to EC2 to hold back the change,
    // unlike the revert file, which is not touched at all.
    for (const auto& c : backend->callsTo("DeleteVpcPeeringConnection")) EXPECT_EQ(c.params["DryRun"], true);
}

// --- the marks that decide which route tables are looked at ---

TEST_F(PeeringKitScripted, TheMigrationsOwnTablesAreLeftAloneExceptItsCopies) {
    struct Case {
        std::string name;
        Dict tags;
        bool examined;
    };
    // This mark alone takes a table out of consideration. A copy carries Org_RT as well, with the
    // source table's id behind a lower-case org_, and that brings it back in.
    const Dict made = tag("Norvalis-Created-Resource", "true");
    // Keys and values are compared with their case: ORG_rtb-0 does not make a copy, and
    // norvalis-created-resource does not count as the mark, so that table is examined like an
    // untagged one.
    for (const Case& c : std::vector<Case>{
             {"no tags", Dict::array(), true},
             {"made by the migration", {made}, false},
             {"a copy", {made, tag("Org_RT", "org_rtb-0")}, true},
             {"a copy marked in capitals", {made, tag("Org_RT", "ORG_rtb-0")}, false},
             {"a copy marked with the bare id", {made, tag("Org_RT", "rtb-0")}, false},
             {"Org_RT alone", {tag("Org_RT", "org_rtb-0")}, true},
             {"the mark in other letter case", {tag("norvalis-created-resource", "true")}, true},
         }) {
        SCOPED_TRACE(c.name);
        backend = std::make_shared<fakes::aws::ScriptedBackend>();
        fakes::aws::ScopedBackend inCase(backend);
        cloud::aws::Client client("ec2", "us-east-1");
        auto theVpc = cloud::aws::resources::Ec2Resource(client).vpc("vpc-l");
        scriptTables("vpc-l", {{"rtb-1", c.tags, {pcxRoute("10.9.0.0/16", "pcx-1")}}});
        backend->on("DeleteRoute").reply(Dict::object());

        // The search for retained peerings and the route removal must apply the same rule to a
        // table, so each row runs both on the same data.
        const auto retained = PeeringKit::discoverPeeringFromRoute(client, theVpc, vpcOptions(Dict::array(), {"10.9.0.0/16"}));
        EXPECT_EQ(retained, c.examined ? Texts{"pcx-1"} : Texts{});
        const Dict removed = PeeringKit::removePeeringRouteInVpc(client, kLocalAccount, "us-east-1", theVpc, {"pcx-1"});
        EXPECT_EQ(removed["route_tables_vpc-l"].contains("org_rtb-1"), c.examined);
        EXPECT_EQ(backend->callsTo("DeleteRoute").size(), c.examined ? 1u : 0u);
        // An examined table is described by id twice, once per operation. One left alone is not
        // described by id at all, as its tags in the listing already settle it.
        EXPECT_EQ(describedTables(), c.examined ? (Texts{"rtb-1", "rtb-1"}) : Texts{});
    }
}

TEST_F(PeeringKitScripted, RetainedCidrsMatchAsPlainTextAndOnlyThroughPeerings) {
    scriptTables("vpc-l",
                 {{"rtb-1", Dict::array(),
                   {pcxRoute("10.0.0.0/8", "pcx-8"), pcxRoute("10.0.1.0/24", "pcx-24"),
                    {{"DestinationCidrBlock", "10.0.0.0/16"}, {"TransitGatewayId", "tgw-1"}, {"State", "active"}},
                    pcxRoute("10.0.0.0/16", "pcx-a"), pcxRoute("10.5.0.0/16", "pcx-b")}},
                  {"rtb-2", Dict::array(), {pcxRoute("10.0.0.0/16", "pcx-a"), pcxRoute("10.0.0.0/16", "pcx-c")}}});
    const auto retained =
        PeeringKit::discoverPeeringFromRoute(ec2, vpc, vpcOptions(Dict::array(), {"10.0.0.0/16", " 10.5.0.0/16"}));
    // pcx-a is returned once although two tables lead to it, while the log below has a line for
    // each matching route.
    EXPECT_EQ(retained, (Texts{"pcx-a", "pcx-c"}));
    EXPECT_EQ(texts(), (Texts{"  Retain route 10.0.0.0/16 to pcx-a in rtb-1", "  Retain route 10.0.0.0/16 to pcx-a in rtb-2",
                              "  Retain route 10.0.0.0/16 to pcx-c in rtb-2"}));
}

}  // namespace
}  // namespace kelvo::peering_testing
