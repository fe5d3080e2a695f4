// Transit-gateway operations on a scripted cloud: attachment look-ups, static-route removal
// and restore with their revert map, propagations, VPC look-up, subnet deletion, faults.
#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/aws/scripted_backend.hpp"
#include "kelvo/aws.hpp"
#include "support/logcapture.hpp"

namespace {

using base::Dict;
using kelvo::Aws;
using Lines = std::vector<std::pair<int, std::string>>;
// The numbers the captured log lines carry, compared as the first half of each pair in Lines.
// Their order matters too: the revert test keeps what is above kInfo, so a warning or an error
// counts and an info line doesn't.
constexpr int kInfo = 20, kWarning = 30, kError = 40;

// Filled by position in the tests, so the order of the members is part of its use:
// {"tgw-attach-1", "tgw-1", {}} has no subnets and stays available, and a fourth value replaces
// the state. A new member belongs at the end.
struct Attachment {
    std::string id, tgw;
    std::vector<std::string> subnets;
    std::string state = "available";
};

// Whether item passes every filter of the call, each naming one of item's members.
bool passes(const Dict& item, const Dict& params, const std::map<std::string, std::string>& members) {
    // A call without Filters is given an empty list here, so each item passes it, as an unfiltered
    // describe call would have it.
    for (const Dict& filter : base::get(params, "Filters", Dict::array())) {
        const Dict& values = filter["Values"];
        // The values of one filter are alternatives, while the filters must all hold. A filter
        // name missing from members makes at() throw std::out_of_range, so a filter newly sent to
        // a describe call has to be added to the table its handler passes in; it can't slip by
        // unnoticed.
        if (std::find(values.begin(), values.end(), item[members.at(filter["Name"])]) == values.end()) return false;
    }
    return true;
}

// A small stateful transit-gateway cloud answering through the scripted backend: one VPC's
// attachments, the route tables per gateway, their static routes (destination -> attachment)
// and the propagations per attachment. The describe calls honour their filters.
class TgwCloud {
public:
    std::vector<Attachment> attachments;
    // Being a std::map, it lists the tables in the order of the gateway names, and within a
    // gateway in the order the test gave them. The expected log lines and calls depend on that
    // order.
    std::map<std::string, std::vector<std::string>> tables;  // gateway -> route tables
    std::map<std::string, std::string> tableStates;          // route table -> its state, when not available
    // Keyed by route table. The pairs sit in a vector, so they are answered in the order the test
    // wrote them, which is the order the expected records and deletions follow, and a destination
    // may occur twice.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> routes;
    std::map<std::string, Dict> propagations;  // attachment -> [{TransitGatewayRouteTableId, State}]

    // The handlers hold this and read the members when a call comes in, so a test may change the
    // cloud after installing it, and the object must stay where it is while calls are made. A rule
    // that a test sets for the same operation after install goes before the one set here.
    void install(fakes::aws::ScriptedBackend& backend) {
        backend.on("DescribeTransitGatewayVpcAttachments").reply([this](const fakes::aws::Call& call) {
            Dict list = Dict::array();
            for (const auto& a : attachments) {
                // Each attachment belongs to vpc-1, so a look-up filtered by another VPC finds
                // none whatever the test has put into attachments.
                const Dict item = {{"TransitGatewayAttachmentId", a.id},
                                   {"TransitGatewayId", a.tgw},
                                   {"VpcId", "vpc-1"},
                                   {"State", a.state},
                                   {"SubnetIds", a.subnets}};
                if (passes(item, call.params,
                           {{"vpc-id", "VpcId"},
                            {"state", "State"},
                            {"transit-gateway-id", "TransitGatewayId"},
                            {"transit-gateway-attachment-id", "TransitGatewayAttachmentId"}}))
                    list.push_back(item);
            }
            return Dict{{"TransitGatewayVpcAttachments", list}};
        });
        backend.on("DescribeTransitGatewayRouteTables").reply([this](const fakes::aws::Call& call) {
            Dict list = Dict::array();
            for (const auto& [tgw, ids] : tables)
                for (const auto& id : ids) {
                    // The contains test comes first because operator[] would add an empty state
                    // for a table that has none, and the table would then no longer count as
                    // available on the next call.
                    const Dict item = {{"TransitGatewayRouteTableId", id},
                                       {"TransitGatewayId", tgw},
                                       {"State", tableStates.contains(id) ? tableStates[id] : "available"}};
                    if (passes(item, call.params,
                               {{"transit-gateway-id", "TransitGatewayId"},
                                {"state", "State"},
                                {"transit-gateway-route-table-id", "TransitGatewayRouteTableId"}}))
                        list.push_back(item);
                }
            return Dict{{"TransitGatewayRouteTables", list}};
        });
        backend.on("SearchTransitGatewayRoutes").reply([this](const fakes::aws::Call& call) {
            // Reads the attachment from the first filter by position. If the type filter came
            // first, "static" would be taken for the attachment and no route would be found. The
            // type filter itself is not looked at, since each route held here is answered as
            // static.
            const std::string attachment = call.params["Filters"][0]["Values"][0];
            Dict list = Dict::array();
            // Indexing gives a table without routes an empty list, so a search in it answers no
            // routes and doesn't fail.
            for (const auto& [cidr, target] : routes[call.params["TransitGatewayRouteTableId"]])
                if (target == attachment)
                    list.push_back(
                        {{"DestinationCidrBlock", cidr},
                         {"Type", "static"},
                         {"State", "active"},
                         {"TransitGatewayAttachments", {{{"TransitGatewayAttachmentId", target}}}}});
            return Dict{{"Routes", list}, {"AdditionalRoutesAvailable", false}};
        });
        backend.on("DeleteTransitGatewayRoute").reply([this](const fakes::aws::Call& call) {
            auto& list = routes[call.params["TransitGatewayRouteTableId"]];
            // Removes by the exact text of the destination, whichever attachment the route leads
            // to, and succeeds when nothing matches. The caller therefore has to pick the right
            // routes from the search answer first.
            std::erase_if(list,
                          [&](const auto& r) { return r.first == call.params["DestinationCidrBlock"]; });
            return Dict::object();
        });
        backend.on("CreateTransitGatewayRoute").reply([this](const fakes::aws::Call& call) {
            // Appends without looking for the destination, so restoring a route that is still
            // there would show as a second entry. A test that needs AWS's refusal has to script
            // it, as the one with RouteAlreadyExists does.
            routes[call.params["TransitGatewayRouteTableId"]].emplace_back(
                call.params["DestinationCidrBlock"], call.params["TransitGatewayAttachmentId"]);
            return Dict::object();
        });
        backend.on("GetTransitGatewayAttachmentPropagations").reply([this](const fakes::aws::Call& call) {
            // An attachment the test gave no propagations yields a null Dict here, answered as an
            // empty array so that the caller has a list to walk.
            const Dict found = propagations[call.params["TransitGatewayAttachmentId"]];
            return Dict{{"TransitGatewayAttachmentPropagations", found.is_null() ? Dict::array() : found}};
        });
        // Both operations share one handler that differs in the state it writes. That state is
        // copied into each lambda as to, because the pair it comes from lives in a temporary list
        // that ends with the loop.
        for (const auto& [op, state] : {std::pair{"DisableTransitGatewayRouteTablePropagation", "disabled"},
                                        std::pair{"EnableTransitGatewayRouteTablePropagation", "enabled"}})
            backend.on(op).reply([this, to = std::string(state)](const fakes::aws::Call& call) {
                // Changes the state of a propagation already listed and adds none. Enabling one
                // that isn't listed still succeeds, so a test with an empty list must judge by the
                // calls sent and not by the cloud's state.
                for (Dict& p : propagations[call.params["TransitGatewayAttachmentId"]])
                    if (p["TransitGatewayRouteTableId"] == call.params["TransitGatewayRouteTableId"]) p["State"] = to;
                return Dict::object();
            });
    }
};

// Gives each test a fresh backend, client, log capture and cloud. The usual order is to fill the
// cloud, install it, add rules for single faults on top, then call Aws and compare the map, the
// calls and the log lines.
class AwsTgw : public ::testing::Test {
protected:
    // Reset on both sides: before, so that nothing another fixture left in Aws reaches this test,
    // and after, so that this test leaves nothing to the next.
    void SetUp() override { Aws::resetForTest(); }
    void TearDown() override { Aws::resetForTest(); }

    // (operation, first id parameter) of the changing calls, in order.
    std::vector<std::string> changes() const {
        std::vector<std::string> out;
        for (const auto& c : backend->calls()) {
            // Reading calls are told by the prefix of their name. Whatever has another prefix
            // counts as a change, so an unexpected write shows up in the comparison without being
            // listed here.
            if (c.operation.starts_with("Describe") || c.operation.starts_with("Get") ||
                c.operation.starts_with("Search"))
                continue;
            std::string what = c.operation;
            for (const char* member : {"TransitGatewayRouteTableId", "TransitGatewayAttachmentId",
                                       "DestinationCidrBlock", "SubnetId"})
                if (c.params.contains(member)) what += " " + c.params[member].get<std::string>();
            out.push_back(what);
        }
        return out;
    }

    // The members are built in the order written: scoped takes the backend, and vpc is made from
    // ec2, so neither may move above what it uses.
    std::shared_ptr<fakes::aws::ScriptedBackend> backend = std::make_shared<fakes::aws::ScriptedBackend>();
    fakes::aws::ScopedBackend scoped{backend};
    cloud::aws::Client ec2{"ec2", "us-east-1"};
    cloud::aws::resources::Vpc vpc = cloud::aws::resources::Ec2Resource(ec2).vpc("vpc-1");
    testsupport::LogCapture log{"kelvo.aws"};
    TgwCloud cloud;
};

TEST_F(AwsTgw, AttachmentSubnetsComeFromTheFirstAvailableAttachmentWithTheGatewayFilterLast) {
    cloud.attachments = {{"tgw-attach-1", "tgw-1", {"subnet-a", "subnet-b"}},
                         {"tgw-attach-2", "tgw-2", {"subnet-c"}}};
    cloud.install(*backend);
    // Two attachments are available, yet the subnets of the second are not merged in: subnet-c
    // must be missing from the answer.
    EXPECT_EQ(Aws::getTgwAttachementSubnets(ec2, vpc, std::nullopt),
              (std::vector<std::string>{"subnet-a", "subnet-b"}));
    // Made for the request it sends, so its result is dropped. The checks below compare it with
    // the call before, which named no gateway and must have sent two filters instead of three.
    Aws::getTgwAttachementSubnets(ec2, vpc, std::string("tgw-1"));
    const auto calls = backend->callsTo("DescribeTransitGatewayVpcAttachments");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].params["Filters"], Dict::parse(R"([{"Name": "vpc-id", "Values": ["vpc-1"]},
                                                          {"Name": "state", "Values": ["available"]}])"));
    // Asserted and not just expected, since the next line reads the third filter and there would
    // be nothing to read if the count were wrong.
    ASSERT_EQ(calls[1].params["Filters"].size(), 3u);
    EXPECT_EQ(calls[1].params["Filters"][2],
              Dict::parse(R"({"Name": "transit-gateway-id", "Values": ["tgw-1"]})"));

    // Works after install because the handler reads the list at the time of the call. A VPC
    // without an attachment gives an empty result and no exception.
    cloud.attachments.clear();
    EXPECT_TRUE(Aws::getTgwAttachementSubnets(ec2, vpc, std::nullopt).empty());
}

TEST_F(AwsTgw, GetVpcTurnsAnErrorAnswerIntoAnErrorLineAndNull) {
    backend->on("DescribeVpcs").reply(Dict{{"Vpcs", {{{"VpcId", "vpc-1"}, {"CidrBlock", "10.1.0.0/16"}}}}});
    EXPECT_EQ(Aws::get_vpc(ec2, "vpc-1")["CidrBlock"], "10.1.0.0/16");
    // A 202 is refused although it is a success code and the answer holds the VPC. The rule set
    // last is the one that answers, so each on() here replaces the reply before it.
    backend->on("DescribeVpcs")
        .reply(Dict{{"Vpcs", {{{"VpcId", "vpc-1"}}}}, {"ResponseMetadata", {{"HTTPStatusCode", 202}}}});
    EXPECT_TRUE(Aws::get_vpc(ec2, "vpc-1").is_null());
    // The second way to fail: the client throws, and get_vpc turns that into null as well. The
    // message goes into the error line, so a caller sees null in both cases and finds the
    // difference in the log.
    backend->on("DescribeVpcs").fail("InvalidVpcID.NotFound", "The vpc ID 'vpc-9' does not exist");
    EXPECT_TRUE(Aws::get_vpc(ec2, "vpc-9").is_null());
    // Comparing the whole list also shows that the look-up that succeeded logged nothing.
    EXPECT_EQ(log.lines(), (Lines{{kError, "**Error** 202"},
                                  {kError,
                                   "**Error** An error occurred (InvalidVpcID.NotFound) when calling the "
                                   "DescribeVpcs operation: The vpc ID 'vpc-9' does not exist"}}));
}

TEST_F(AwsTgw, RemovalDeletesAndRecordsTheStaticRoutesTowardsTheAttachmentPerTable) {
    cloud.attachments = {{"tgw-attach-1", "tgw-1", {}}};
    cloud.tables["tgw-1"] = {"tgw-rtb-1", "tgw-rtb-2", "tgw-rtb-3"};
    // One of the two routes leads elsewhere and must survive. tgw-rtb-2 is listed for the gateway
    // but has no routes, so it must leave no key in the map, no log line and no store.
    cloud.routes["tgw-rtb-1"] = {{"10.1.0.0/16", "tgw-attach-1"}, {"10.9.0.0/16", "tgw-attach-other"}};
    cloud.routes["tgw-rtb-3"] = {{"10.1.0.0/17", "tgw-attach-1"}, {"10.2.0.0/16", "tgw-attach-1"}};
    cloud.install(*backend);
    Dict map = Dict::object();
    // Each table's routes are recorded together, once, before the first of them is deleted.
    std::vector<std::pair<Dict, std::size_t>> stored;  // the map and the deletions sent so far
    Aws::mgmtTgwAttachmentStaticRoute(false, map, "111-us-east-1-vpc-1", ec2, "vpc-1", std::nullopt, {},
                                      [&]() -> Dict& {
                                          // Copies the map as it is at the moment of the store,
                                          // with the number of deletions sent by then. The copy is
                                          // needed because the map goes on changing once the
                                          // callback returns.
                                          stored.emplace_back(map, backend->callsTo("DeleteTransitGatewayRoute").size());
                                          return map;
                                      });

    // A key is the given prefix, the attachment and the route table joined by dashes:
    // "111-us-east-1-vpc-1", "tgw-attach-1" and "tgw-rtb-1" make the first one. The restore finds
    // attachment and table again through it, so its form must stay the same on both sides.
    EXPECT_EQ(map, Dict::parse(R"({"111-us-east-1-vpc-1-tgw-attach-1-tgw-rtb-1": ["10.1.0.0/16"],
                                   "111-us-east-1-vpc-1-tgw-attach-1-tgw-rtb-3": ["10.1.0.0/17", "10.2.0.0/16"]})"));
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].first, Dict::parse(R"({"111-us-east-1-vpc-1-tgw-attach-1-tgw-rtb-1": ["10.1.0.0/16"]})"));
    EXPECT_EQ(stored[0].second, 0u);
    EXPECT_EQ(stored[1].first, map);
    // One deletion so far, that of tgw-rtb-1. Both routes of tgw-rtb-3 are in the stored map while
    // neither has been deleted, so a stop at this point loses no route from the record.
    EXPECT_EQ(stored[1].second, 1u);
    EXPECT_EQ(cloud.routes["tgw-rtb-1"].size(), 1u);  // the other attachment's route stays
    EXPECT_EQ(log.lines(), (Lines{{kInfo, "- Delete static route(s) for vpc-1/tgw-attach-1 from tgw-1"},
                                  {kInfo, "  - in tgw-rtb-1"},
                                  {kInfo, "    delete route 10.1.0.0/16"},
                                  {kInfo, "  - in tgw-rtb-3"},
                                  {kInfo, "    delete route 10.1.0.0/17"},
                                  {kInfo, "    delete route 10.2.0.0/16"}}));
    const auto search = backend->callsTo("SearchTransitGatewayRoutes").front();
    EXPECT_EQ(
        search.params["Filters"],
        Dict::parse(R"([{"Name": "attachment.transit-gateway-attachment-id", "Values": ["tgw-attach-1"]},
                              {"Name": "type", "Values": ["static"]}])"));

    // The revert puts back exactly what was deleted, and leaves the map as it is.
    const Dict recorded = map;
    log.clear();
    // The CIDR list is given a text that matches no route, and still all three are restored: the
    // revert goes by the record and doesn't apply the filter. No store callback is passed, as
    // nothing is recorded on the way back.
    Aws::mgmtTgwAttachmentStaticRoute(true, map, "111-us-east-1-vpc-1", ec2, "vpc-1", std::nullopt,
                                      {"ignored"});
    EXPECT_EQ(map, recorded);
    EXPECT_EQ(cloud.routes["tgw-rtb-3"].size(), 2u);
    EXPECT_EQ(log.lines(),
              (Lines{{kInfo, "- Restore static route(s) for vpc-1/tgw-attach-1 into tgw-1/tgw-rtb-1"},
                     {kInfo, "  add route 10.1.0.0/16"},
                     {kInfo, "- Restore static route(s) for vpc-1/tgw-attach-1 into tgw-1/tgw-rtb-3"},
                     {kInfo, "  add route 10.1.0.0/17"},
                     {kInfo, "  add route 10.2.0.0/16"}}));
}

TEST_F(AwsTgw, CidrFilterSelectsByExactTextAndRepeatedKeysAppend) {
    cloud.attachments = {{"tgw-attach-1", "tgw-1", {}}};
    cloud.tables["tgw-1"] = {"tgw-rtb-1"};
    cloud.routes["tgw-rtb-1"] = {
        {"10.1.0.0/17", "tgw-attach-1"}, {"10.1.0.0/16", "tgw-attach-1"}, {"10.3.0.0/16", "tgw-attach-1"}};
    cloud.install(*backend);
    Dict map = Dict::object();
    Aws::mgmtTgwAttachmentStaticRoute(false, map, "k", ec2, "vpc-1", std::nullopt, {"10.1.0.0/16"});
    Aws::mgmtTgwAttachmentStaticRoute(false, map, "k", ec2, "vpc-1", std::nullopt, {"10.3.0.0/16"});
    EXPECT_EQ(map, Dict::parse(R"({"k-tgw-attach-1-tgw-rtb-1": ["10.1.0.0/16", "10.3.0.0/16"]})"));
    EXPECT_EQ(cloud.routes["tgw-rtb-1"].size(), 1u);
}

TEST_F(AwsTgw, EachAttachmentIsMatchedAgainstTheTablesOfItsOwnGateway) {
    cloud.attachments = {{"tgw-attach-1", "tgw-1", {}}, {"tgw-attach-2", "tgw-2", {}}};
    cloud.tables = {{"tgw-1", {"tgw-rtb-1"}}, {"tgw-2", {"tgw-rtb-2"}}};
    // Both tables hold the same destination, each towards its own attachment, so the keys alone
    // tell the two records apart.
    cloud.routes["tgw-rtb-1"] = {{"10.1.0.0/16", "tgw-attach-1"}};
    cloud.routes["tgw-rtb-2"] = {{"10.1.0.0/16", "tgw-attach-2"}};
    cloud.install(*backend);
    Dict map = Dict::object();
    Aws::mgmtTgwAttachmentStaticRoute(false, map, "k", ec2, "vpc-1", std::nullopt);
    EXPECT_EQ(map, Dict::parse(R"({"k-tgw-attach-1-tgw-rtb-1": ["10.1.0.0/16"],
                                   "k-tgw-attach-2-tgw-rtb-2": ["10.1.0.0/16"]})"));
    // One look-up per attachment, each filtered by that attachment's gateway. The second must name
    // tgw-2, otherwise the tables of tgw-1 would be searched twice.
    const auto tables = backend->callsTo("DescribeTransitGatewayRouteTables");
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[1].params["Filters"][0]["Values"][0], "tgw-2");

    // A re-created attachment has a new id: the recorded one is gone, with nothing left to restore.
    cloud.attachments[1].id = "tgw-attach-3";
    log.clear();
    // Drops the calls of the removal, so that changes() below lists what the revert sent and
    // nothing else.
    backend->clearCalls();
    Aws::mgmtTgwAttachmentStaticRoute(true, map, "k", ec2, "vpc-1", std::nullopt);
    // The route of tgw-attach-2 must not be created towards tgw-attach-3: the new id stands in no
    // record, and the revert doesn't take it as a replacement.
    EXPECT_EQ(changes(),
              (std::vector<std::string>{"CreateTransitGatewayRoute tgw-rtb-1 tgw-attach-1 10.1.0.0/16"}));
    EXPECT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(log.lines()[2], (std::pair<int, std::string>{kWarning,
                                                           "  **Alert** attachment tgw-attach-2 no longer exists: "
                                                           "the static routes ['10.1.0.0/16'] of tgw-rtb-2 towards "
                                                           "tgw-attach-2 not restored"}));
}

// A revert goes by the record alone: with nothing recorded under the key it asks AWS nothing.
TEST_F(AwsTgw, WithoutAttachmentOneLineNamesTheGatewayOrNone) {
    cloud.install(*backend);
    Dict map = Dict::object();
    // Four calls in all, and the two with revert set must add neither a log line nor a request.
    // That leaves two lines and two operations, both from the forward calls.
    for (bool revert : {false, true}) {
        Aws::mgmtTgwAttachmentStaticRoute(revert, map, "k", ec2, "vpc-1", std::nullopt);
        Aws::mgmtTgwAttachmentStaticRoute(revert, map, "k", ec2, "vpc-1", std::string("tgw-7"));
    }
    // A forward call without a gateway prints None in its place, and one with a gateway prints its
    // id.
    EXPECT_EQ(log.lines(), (Lines{{kInfo, "- No TGW attachment found for vpc-1 from None"},
                                  {kInfo, "- No TGW attachment found for vpc-1 from tgw-7"}}));
    EXPECT_EQ(backend->operations().size(), 2u);
    EXPECT_TRUE(map.empty());
}

// The table's routes are recorded before the first deletion is sent, so the one that failed
// (which AWS may have carried out all the same) is in the record too, and so are those after it,
// which the restore finds still there.
TEST_F(AwsTgw, AFailedDeletionLeavesItsWholeTableRecordedAndReachesTheCaller) {
    cloud.attachments = {{"tgw-attach-1", "tgw-1", {}}};
    cloud.tables["tgw-1"] = {"tgw-rtb-1"};
    cloud.routes["tgw-rtb-1"] = {{"10.1.0.0/16", "tgw-attach-1"},
                                 {"10.2.0.0/16", "tgw-attach-1"},
                                 {"10.3.0.0/16", "tgw-attach-1"},
                                 {"10.4.0.0/16", "tgw-attach-1"}};
    cloud.install(*backend);
    // Set after install, so it goes before the cloud's own rule for the third deletion alone. The
    // other calls still reach the cloud.
    backend->on("DeleteTransitGatewayRoute").onCall(3).fail("IncorrectState");
    Dict map = Dict::object();
    EXPECT_THROW(Aws::mgmtTgwAttachmentStaticRoute(false, map, "k", ec2, "vpc-1", std::nullopt),
                 cloud::aws::ClientError);
    EXPECT_EQ(map, Dict::parse(
                       R"({"k-tgw-attach-1-tgw-rtb-1": ["10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16", "10.4.0.0/16"]})"));
    EXPECT_EQ(backend->callsTo("DeleteTransitGatewayRoute").size(), 3u);
}

TEST_F(AwsTgw, ATruncatedSearchIsAnErrorLine) {
    cloud.attachments = {{"tgw-attach-1", "tgw-1", {}}};
    cloud.tables["tgw-1"] = {"tgw-rtb-1"};
    cloud.install(*backend);
    // Replaces the cloud's search answer with one that holds a route and says that AWS has more.
    // The route seen is still recorded and removed.
    backend->on("SearchTransitGatewayRoutes")
        .reply(Dict{{"Routes", {{{"DestinationCidrBlock", "10.1.0.0/16"}, {"Type", "static"}}}},
                    {"AdditionalRoutesAvailable", true}});
    Dict map = Dict::object();
    Aws::mgmtTgwAttachmentStaticRoute(false, map, "k", ec2, "vpc-1", std::nullopt);
    EXPECT_EQ(map["k-tgw-attach-1-tgw-rtb-1"], Dict::array({"10.1.0.0/16"}));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    // The error line comes ahead of the table and route lines, so the reader knows the record is
    // incomplete before the deletions are listed.
    EXPECT_EQ(lines[1], (std::pair<int, std::string>{
                            kError,
                            "  **Error** not all static routes of tgw-rtb-1 to tgw-attach-1 were seen: "
                            "the rest stay and are not recorded"}));
}

// A listing read in one call says so when AWS had more: the page's items are still used.
TEST_F(AwsTgw, ASingleCallAnswerWithANextPageIsAnErrorLine) {
    struct Case {
        std::string name;
        std::string token;  // member and value of the next-page token in the answer
        std::string value;
        bool cut;
    };
    // The empty token is the edge case: the member is present but has no value, which ends the
    // listing just as a missing member does. In the last case the empty member name means that
    // nothing is added to the answer.
    const std::vector<Case> cases = {
        {"next token", "NextToken", "t1", true},
        {"empty token ends the listing", "NextToken", "", false},
        {"no token", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        Dict answer = {{"TransitGatewayVpcAttachments", {{{"TransitGatewayAttachmentId", "tgw-attach-1"}}}}};
        if (!c.token.empty()) answer[c.token] = c.value;
        backend->on("DescribeTransitGatewayVpcAttachments").reply(answer);
        // The item count is the same in each case: a further page adds an error line but doesn't
        // take away what was read.
        EXPECT_EQ(Aws::getAvailableTgwAttachments(ec2, "vpc-1", std::nullopt).size(), 1u);
        Lines expected;
        if (c.cut)
            expected.emplace_back(kError, "  **Error** not all items of DescribeTransitGatewayVpcAttachments in "
                                          "us-east-1 were read: the answer has a next page");
        EXPECT_EQ(log.lines(), expected);
    }
    log.clear();
    // A client of another service and region, because the line takes the region from the client
    // that made the call, and because this answer marks its next page with NextMarker and not with
    // NextToken.
    cloud::aws::Client elbv2("elbv2", "eu-west-1");
    backend->on("DescribeLoadBalancers").reply(Dict{{"LoadBalancers", Dict::array()}, {"NextMarker", "m"}});
    Aws::callOnce(elbv2, "DescribeLoadBalancers");
    EXPECT_EQ(log.lines(), (Lines{{kError, "  **Error** not all items of DescribeLoadBalancers in eu-west-1 "
                                           "were read: the answer has a next page"}}));
}

TEST_F(AwsTgw, ARouteThatCannotBeRestoredIsAnAlertAndTheNextStillComes) {
    cloud.attachments = {{"tgw-attach-1", "tgw-1", {}}};
    cloud.tables["tgw-1"] = {"tgw-rtb-1"};
    cloud.install(*backend);
    // Refuses the first creation alone. The second falls through to the cloud, so one route must
    // arrive there.
    backend->on("CreateTransitGatewayRoute").onCall(1).fail("RouteAlreadyExists", "Route 10.1.0.0/16 exists");
    const Dict map = Dict::parse(R"({"k-tgw-attach-1-tgw-rtb-1": ["10.1.0.0/16", "10.2.0.0/16"]})");
    // Called directly with a const map: restoring needs no more than the record, the key prefix
    // and the client, and can't change the record.
    Aws::restoreTgwAttachementStaticRoute(map, "k", ec2);
    EXPECT_EQ(cloud.routes["tgw-rtb-1"].size(), 1u);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    // It follows the add line of the same route, since that line is written before the call is
    // sent. The level is kError although the text says Alert, unlike the alert about an attachment
    // that is gone, which is a warning.
    EXPECT_EQ(lines[2], (std::pair<int, std::string>{
                            kError,
                            "  **Alert** An error occurred (RouteAlreadyExists) when calling "
                            "the CreateTransitGatewayRoute operation: Route 10.1.0.0/16 exists"}));
    EXPECT_EQ(lines[3].second, "  add route 10.2.0.0/16");
}

// Has the form in which the cloud answers a propagation, without the attachment's id. Aws adds
// that id when it records one, so the same value also serves as an older record that lacks it.
Dict propagation(const std::string& rtb, const std::string& state) {
    return {{"TransitGatewayRouteTableId", rtb}, {"State", state}};
}

// A revert tells what it cannot restore apart: an attachment or route table that no longer
// exists leaves nothing to restore (an alert, so the revert can finish), one that exists but is
// not available is an error line (owed to the next revert). Static routes and propagations alike,
// those of an older record without the attachment's id too (on every attachment of the VPC).
TEST_F(AwsTgw, ARevertTellsAGoneAttachmentOrTableFromOneNotAvailable) {
    struct Case {
        const char* name;
        std::string attachmentState;  // empty: the attachment is gone from AWS's lists
        std::string tableState;       // likewise for the route table
        int level;                    // of the one line about it; 0: restored
    };
    // An attachment that is deleting counts as gone already, because it won't come back. One that
    // is modifying or pending may still become available, so it is an error and stays owed.
    const std::vector<Case> cases = {
        {"both available", "available", "available", 0},
        {"attachment not listed", "", "available", kWarning},
        {"attachment deleting", "deleting", "available", kWarning},
        {"attachment deleted", "deleted", "available", kWarning},
        {"attachment modifying", "modifying", "available", kError},
        {"attachment pending acceptance", "pendingAcceptance", "available", kError},
        {"table not listed", "available", "", kWarning},
        {"table deleted", "available", "deleted", kWarning},
        {"table pending", "available", "pending", kError},
    };
    enum class Record { Statics, Propagations, OlderPropagations };
    for (const Record record : {Record::Statics, Record::Propagations, Record::OlderPropagations}) {
        const bool statics = record == Record::Statics;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(statics                           ? "static routes, "
                                     : record == Record::Propagations ? "propagations, "
                                                                      : "older propagations, ") +
                         c.name);
            // Assigning a fresh cloud keeps the object's address, so the handlers installed in
            // earlier rounds still point at a valid object.
            cloud = TgwCloud{};
            if (!c.attachmentState.empty()) cloud.attachments = {{"tgw-attach-1", "tgw-1", {}, c.attachmentState}};
            if (!c.tableState.empty()) {
                cloud.tables["tgw-1"] = {"tgw-rtb-1"};
                cloud.tableStates["tgw-rtb-1"] = c.tableState;
            }
            // Disabled, so that a revert has something to do. Had it been enabled already, the
            // revert would count it as restored and send no call, and the case where both are
            // available would fail.
            cloud.propagations["tgw-attach-1"] = Dict::array({propagation("tgw-rtb-1", "disabled")});
            cloud.install(*backend);  // the newest rules answer
            backend->clearCalls();
            log.clear();
            if (statics) {
                Aws::restoreTgwAttachementStaticRoute(Dict{{"k-tgw-attach-1-tgw-rtb-1", {"10.1.0.0/16"}}}, "k", ec2);
            } else {
                Dict element = {{"TransitGatewayRouteTableId", "tgw-rtb-1"}, {"State", "enabled"}};
                // Left out for an older record, which makes the revert look up the attachments of
                // the VPC by itself.
                if (record == Record::Propagations) element["TransitGatewayAttachmentId"] = "tgw-attach-1";
                Dict map = {{"k", Dict::array({element})}};
                Aws::mgmtTgwAttachementPropagatedRoute(true, map, "k", ec2, vpc, std::nullopt);
            }
            const std::vector<std::string> restored =
                statics ? std::vector<std::string>{"CreateTransitGatewayRoute tgw-rtb-1 tgw-attach-1 10.1.0.0/16"}
                        : std::vector<std::string>{"EnableTransitGatewayRouteTablePropagation tgw-rtb-1 tgw-attach-1"};
            // With a level set nothing at all may be sent: the state is looked up first, and the
            // change is not tried in the hope that AWS refuses it.
            EXPECT_EQ(changes(), c.level == 0 ? restored : std::vector<std::string>{});
            // Info lines differ between the three kinds of record and are left out. What remains
            // must be exactly one line, so the same trouble reported twice fails as well.
            std::vector<int> levels;
            for (const auto& [level, text] : log.lines())
                if (level > kInfo) levels.push_back(level);
            EXPECT_EQ(levels, c.level == 0 ? std::vector<int>{} : std::vector<int>{c.level});
            if (c.level == 0) continue;
            // An older record names no attachment: with none listed, the line names the VPC.
            const std::string named = c.tableState != "available" ? "route table tgw-rtb-1"
                                      : record == Record::OlderPropagations && c.attachmentState.empty()
                                          ? "attachment of vpc-1"
                                          : "attachment tgw-attach-1";
            const std::string line = log.lines().back().second;
            EXPECT_NE(line.find(named), std::string::npos) << line;
        }
    }
}

// A store may read the record anew (another process wrote it meanwhile): what is recorded after
// it goes into the map the store hands back, never into the one before, which is gone then.
TEST_F(AwsTgw, WhatIsRecordedAfterAStoreGoesIntoTheMapTheStoreHandsBack) {
    // Two attachments and two tables, so that each kind of recording stores more than once. With a
    // single store nothing would be recorded after it, and a map kept from before would go
    // unnoticed.
    cloud.attachments = {{"tgw-attach-1", "tgw-1", {}}, {"tgw-attach-2", "tgw-1", {}}};
    cloud.tables["tgw-1"] = {"tgw-rtb-1", "tgw-rtb-2"};
    cloud.routes["tgw-rtb-1"] = {{"10.1.0.0/16", "tgw-attach-1"}};
    cloud.routes["tgw-rtb-2"] = {{"10.2.0.0/16", "tgw-attach-1"}};
    cloud.propagations["tgw-attach-1"] = Dict::array({propagation("tgw-rtb-1", "enabled")});
    cloud.propagations["tgw-attach-2"] = Dict::array({propagation("tgw-rtb-2", "enabled")});
    cloud.install(*backend);
    // A deque because push_back leaves references to its elements valid. The map handed out
    // earlier can thus be overwritten with a text and not freed, and a write to it would be lost
    // from the expected result without touching dead memory.
    std::deque<Dict> stored{Dict::object()};  // each store's map; the one before is cleared
    const Aws::Recorded reread = [&]() -> Dict& {
        // Copies the latest map to the end, then spoils the one before it, which is now second to
        // last. The returned reference is the one later records must go into.
        stored.push_back(stored.back());
        stored[stored.size() - 2] = Dict("gone");
        return stored.back();
    };
    Aws::mgmtTgwAttachmentStaticRoute(false, stored.back(), "k", ec2, "vpc-1", std::nullopt, {}, reread);
    EXPECT_EQ(stored.back(), Dict::parse(R"({"k-tgw-attach-1-tgw-rtb-1": ["10.1.0.0/16"],
                                             "k-tgw-attach-1-tgw-rtb-2": ["10.2.0.0/16"]})"));
    // Starts afresh for the propagations. The callback refers to the deque itself, so it can be
    // used again as it is.
    stored = {Dict::object()};
    Aws::mgmtTgwAttachementPropagatedRoute(false, stored.back(), "k", ec2, vpc, std::nullopt, reread);
    EXPECT_EQ(stored.back(), Dict::parse(R"({"k": [
        {"TransitGatewayRouteTableId": "tgw-rtb-1", "State": "enabled", "TransitGatewayAttachmentId": "tgw-attach-1"},
        {"TransitGatewayRouteTableId": "tgw-rtb-2", "State": "enabled", "TransitGatewayAttachmentId": "tgw-attach-2"}
    ]})"));
}

TEST_F(AwsTgw, PropagationsOfEveryAttachmentAreRecordedAndRevertEnablesThemWhereTheyWere) {
    // The first attachment has none: that must not hide the others.
    cloud.attachments = {
        {"tgw-attach-0", "tgw-1", {}}, {"tgw-attach-1", "tgw-1", {}}, {"tgw-attach-2", "tgw-2", {}}};
    cloud.tables = {{"tgw-1", {"tgw-rtb-1"}}, {"tgw-2", {"tgw-rtb-2", "tgw-rtb-3"}}};
    cloud.propagations["tgw-attach-1"] = Dict::array({propagation("tgw-rtb-1", "enabled")});
    // One of the two is disabled before the switch. It is recorded with that state, which lets the
    // revert leave it alone.
    cloud.propagations["tgw-attach-2"] =
        Dict::array({propagation("tgw-rtb-2", "enabled"), propagation("tgw-rtb-3", "disabled")});
    cloud.install(*backend);
    Dict map = Dict::object();
    Aws::mgmtTgwAttachementPropagatedRoute(false, map, "k", ec2, vpc, std::nullopt);

    EXPECT_EQ(map, Dict::parse(R"({"k": [
        {"TransitGatewayRouteTableId": "tgw-rtb-1", "State": "enabled", "TransitGatewayAttachmentId": "tgw-attach-1"},
        {"TransitGatewayRouteTableId": "tgw-rtb-2", "State": "enabled", "TransitGatewayAttachmentId": "tgw-attach-2"},
        {"TransitGatewayRouteTableId": "tgw-rtb-3", "State": "disabled", "TransitGatewayAttachmentId": "tgw-attach-2"}
    ]})"));
    // The disable goes out for tgw-rtb-3 too, although it is disabled already: the forward
    // direction doesn't choose by state, the revert does.
    EXPECT_EQ(changes(), (std::vector<std::string>{
                             "DisableTransitGatewayRouteTablePropagation tgw-rtb-1 tgw-attach-1",
                             "DisableTransitGatewayRouteTablePropagation tgw-rtb-2 tgw-attach-2",
                             "DisableTransitGatewayRouteTablePropagation tgw-rtb-3 tgw-attach-2"}));
    EXPECT_EQ(log.lines(), (Lines{{kInfo, "- Disable route table propogation for tgw-rtb-1"},
                                  {kInfo, "- Disable route table propogation for tgw-rtb-2"},
                                  {kInfo, "- Disable route table propogation for tgw-rtb-3"}}));

    backend->clearCalls();
    log.clear();
    const Dict recorded = map;
    Aws::mgmtTgwAttachementPropagatedRoute(true, map, "k", ec2, vpc, std::nullopt);
    EXPECT_EQ(map, recorded);
    // Two calls and not three, since tgw-rtb-3 was recorded as disabled and has to stay so.
    EXPECT_EQ(changes(),
              (std::vector<std::string>{"EnableTransitGatewayRouteTablePropagation tgw-rtb-1 tgw-attach-1",
                                        "EnableTransitGatewayRouteTablePropagation tgw-rtb-2 tgw-attach-2"}));
    EXPECT_EQ(log.lines(), (Lines{{kInfo, "- Enable route table propogation for tgw-rtb-1"},
                                  {kInfo, "- Enable route table propogation for tgw-rtb-2"}}));

    // A second revert finds them enabled and counts them as restored.
    backend->clearCalls();
    log.clear();
    // The first revert changed the states in the cloud, and the handler answers them here, so the
    // current state is what spares the calls. A revert can therefore be repeated after it was cut
    // short.
    Aws::mgmtTgwAttachementPropagatedRoute(true, map, "k", ec2, vpc, std::nullopt);
    EXPECT_TRUE(changes().empty());
    EXPECT_EQ(log.lines(), (Lines{{kInfo, "  propogation for tgw-rtb-1 already enabled"},
                                  {kInfo, "  propogation for tgw-rtb-2 already enabled"}}));
}

// An entry the key holds already (a switch whose revert did not finish) says how a propagation
// was before that switch: it wins for its attachment and route table, one kept without an
// attachment for its route table on every attachment; the others are added after it.
TEST_F(AwsTgw, KeptPropagationsWinForTheirAttachmentAndRouteTable) {
    cloud.attachments = {{"tgw-attach-1", "tgw-1", {}}, {"tgw-attach-2", "tgw-1", {}}};
    cloud.tables["tgw-1"] = {"tgw-rtb-1", "tgw-rtb-2", "tgw-rtb-3"};
    cloud.propagations["tgw-attach-1"] =
        Dict::array({propagation("tgw-rtb-1", "disabled"), propagation("tgw-rtb-2", "enabled")});
    cloud.propagations["tgw-attach-2"] =
        Dict::array({propagation("tgw-rtb-1", "enabled"), propagation("tgw-rtb-3", "disabled")});
    cloud.install(*backend);
    // The kept entries differ from what the cloud says now: tgw-rtb-1 of tgw-attach-1 is disabled
    // there, and so is tgw-rtb-3. Taking over those states would make a later revert leave both
    // disabled.
    Dict map = Dict::parse(R"({"k": [
        {"TransitGatewayRouteTableId": "tgw-rtb-1", "State": "enabled", "TransitGatewayAttachmentId": "tgw-attach-1"},
        {"TransitGatewayRouteTableId": "tgw-rtb-3", "State": "enabled"}
    ], "other": []})");
    Aws::mgmtTgwAttachementPropagatedRoute(false, map, "k", ec2, vpc, std::nullopt);
    // Two kept entries and two new ones. tgw-rtb-2 is new for tgw-attach-1, and tgw-rtb-1 is new
    // for tgw-attach-2, because the kept entry names the other attachment. tgw-rtb-3 of
    // tgw-attach-2 is not added, since the entry without an attachment covers it. The other key is
    // left as it was.
    EXPECT_EQ(map, Dict::parse(R"({"k": [
        {"TransitGatewayRouteTableId": "tgw-rtb-1", "State": "enabled", "TransitGatewayAttachmentId": "tgw-attach-1"},
        {"TransitGatewayRouteTableId": "tgw-rtb-3", "State": "enabled"},
        {"TransitGatewayRouteTableId": "tgw-rtb-2", "State": "enabled", "TransitGatewayAttachmentId": "tgw-attach-1"},
        {"TransitGatewayRouteTableId": "tgw-rtb-1", "State": "enabled", "TransitGatewayAttachmentId": "tgw-attach-2"}
    ], "other": []})"));
}

TEST_F(AwsTgw, ARecordWithoutAttachmentIdIsEnabledOnEveryAttachment) {
    cloud.attachments = {{"tgw-attach-1", "tgw-1", {}}, {"tgw-attach-2", "tgw-1", {}}};
    cloud.tables["tgw-1"] = {"tgw-rtb-1"};
    cloud.install(*backend);
    // The cloud lists no propagations, so neither attachment counts as enabled already and the one
    // entry must lead to two calls.
    Dict map = Dict{{"k", Dict::array({propagation("tgw-rtb-1", "enabled")})}};
    Aws::mgmtTgwAttachementPropagatedRoute(true, map, "k", ec2, vpc, std::nullopt);
    EXPECT_EQ(changes(),
              (std::vector<std::string>{"EnableTransitGatewayRouteTablePropagation tgw-rtb-1 tgw-attach-1",
                                        "EnableTransitGatewayRouteTablePropagation tgw-rtb-1 tgw-attach-2"}));
}

TEST_F(AwsTgw, NothingToDoForPropagationsLeavesTheMapAndLogsNothing) {
    struct Case {
        const char* name;
        std::vector<Attachment> attachments;
        bool revert;
    };
    for (const auto& c : {Case{"no attachment, forward", {}, false}, Case{"no attachment, revert", {}, true},
                          Case{"no propagation", {{"tgw-attach-1", "tgw-1", {}}}, false},
                          Case{"revert without entry", {{"tgw-attach-1", "tgw-1", {}}}, true}}) {
        SCOPED_TRACE(c.name);
        cloud.attachments = c.attachments;
        cloud.install(*backend);
        // The map isn't empty: it holds an enabled propagation under another key. A revert that
        // took entries without looking at its key would act on it and fail the checks.
        Dict map = Dict{{"other", Dict::array({propagation("tgw-rtb-1", "enabled")})}};
        const Dict before = map;
        Aws::mgmtTgwAttachementPropagatedRoute(c.revert, map, "k", ec2, vpc, std::nullopt);
        // With an attachment but no propagation, not even an empty list may be put under the key,
        // so the map must compare equal as a whole.
        EXPECT_EQ(map, before);
        EXPECT_TRUE(changes().empty());
        // Having no attachment is silent here, unlike the removal of static routes, which writes a
        // line about it.
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST_F(AwsTgw, ARefusedDisableIsAnAlertTheRestIsStillDisabledAndAllStayRecorded) {
    cloud.attachments = {{"tgw-attach-1", "tgw-1", {}}};
    cloud.propagations["tgw-attach-1"] =
        Dict::array({propagation("tgw-rtb-1", "enabled"), propagation("tgw-rtb-2", "enabled"),
                     propagation("tgw-rtb-3", "enabled")});
    cloud.install(*backend);
    // The second of three is refused, so there is one call before the fault and one after it to
    // look at.
    backend->on("DisableTransitGatewayRouteTablePropagation")
        .onCall(2)
        .fail("InvalidRouteTableId.NotFound", "gone");
    Dict map = Dict::object();
    Aws::mgmtTgwAttachementPropagatedRoute(false, map, "k", ec2, vpc, std::string("tgw-1"));
    // The refused one is recorded as well: the record tells how things were before the switch and
    // doesn't depend on the outcome of each call.
    EXPECT_EQ(map["k"].size(), 3u);
    // Three calls show that the loop went on after the refusal. A failed deletion of a static
    // route is handled the other way and reaches the caller.
    EXPECT_EQ(backend->callsTo("DisableTransitGatewayRouteTablePropagation").size(), 3u);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    // Third of four lines: each table has its own line written before its call, so the alert
    // stands right after the one for tgw-rtb-2 and ahead of the one for tgw-rtb-3.
    EXPECT_EQ(lines[2], (std::pair<int, std::string>{
                            kError,
                            "  **Alert** An error occurred (InvalidRouteTableId.NotFound) when "
                            "calling the DisableTransitGatewayRouteTablePropagation operation: gone"}));
}

}  // namespace
