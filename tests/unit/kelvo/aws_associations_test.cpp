// The subnet association switches on a scripted cloud: which associations each key moves,
// the Terraform records handed over, their lines, missing discovery data and failed calls.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aws_associations_fixture.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "kelvo/aws.hpp"
#include "support/logcapture.hpp"

namespace kelvo {
namespace {

using base::Dict;
using testing::azRecord;
using Lines = std::vector<std::pair<int, std::string>>;
// Each captured line is a level and a text, and comparing Lines checks both, so the right words
// logged at another level still fail a test.
constexpr int kInfo = 20, kWarning = 30, kError = 40;

// An association as a route table lists it. The main association built by mainAssoc below has no
// SubnetId at all, so code that walks a mixed list cannot count on that member being there.
Dict subnetAssoc(const std::string& id, const std::string& subnet) {
    return {{"RouteTableAssociationId", id}, {"SubnetId", subnet}, {"Main", false}};
}
Dict mainAssoc(const std::string& id) { return {{"RouteTableAssociationId", id}, {"Main", true}}; }

// With import_resources true, the forward switches hand records to the Terraform writer and skip a
// subnet that has no name in subnetResourceNames. With false, the whole-table and the implicit
// switch move such a subnet as well.
const Dict kImport = {{"import_resources", true}};
const Dict kNoImport = {{"import_resources", false}};

// Scripts a cloud in which changes succeed by default, with one VPC and a discovery record for it.
// Tests then narrow the script or replace the record before they call a switch. GoogleTest builds
// a new fixture object for each test, so edits to zones, extra replies and captured lines do not
// carry over.
class AwsAssociations : public ::testing::Test {
protected:
    void SetUp() override {
        Aws::resetForTest();
        // Defaults that let the three changing operations succeed. A test may add a rule for the
        // same operation, bound to parameters or to a call number; the added rule then wins where
        // it matches, and other calls still get the reply set here.
        backend->on("ReplaceRouteTableAssociation").reply(Dict{{"NewAssociationId", "rtbassoc-new"}});
        backend->on("AssociateRouteTable").reply(Dict{{"AssociationId", "rtbassoc-new"}});
        backend->on("DisassociateRouteTable").reply(Dict::object());
        // The reply is worked out at call time from zones, so a test may edit that map after
        // SetUp. An id that is not in the map is left out without an error: asking for
        // subnet-of-another-vpc gives an empty Subnets list. Filters are not applied here, so a
        // test that cares about them must look at the request.
        backend->on("DescribeSubnets").reply([this](const fakes::aws::Call& call) {
            Dict found = Dict::array();
            for (const Dict& id : call.params["SubnetIds"]) {
                const auto zone = zones.find(id.get<std::string>());
                if (zone != zones.end())
                    found.push_back(
                        {{"SubnetId", id}, {"VpcId", "vpc-1"}, {"AvailabilityZone", zone->second}});
            }
            return Dict{{"Subnets", found}};
        });
        // subnet-tgw is listed among the main-table records, in zone b, but has no entry in
        // subnetResourceNames; the skipped-subnet cases depend on that gap. The explicit flag
        // matters on the zone revert: subnet-ma has it and is replaced, subnet-i1 does not and is
        // detached. subnet-a1 and subnet-b1 have names but no main-table record.
        folder.storeDiscovery({{"subnetResourceNames",
                                {{"vpc-1",
                                  {{"subnet-a1", "a1"},
                                   {"subnet-b1", "b1"},
                                   {"subnet-ma", "ma"},
                                   {"subnet-mb", "mb"},
                                   {"subnet-i1", "i1"},
                                   {"subnet-i2", "i2"}}}}},
                               {"mainRtbSubnetAzRecords",
                                {{"vpc-1", Dict::array({azRecord("subnet-ma", "us-east-1a", true),
                                                        azRecord("subnet-i1", "us-east-1a", false),
                                                        azRecord("subnet-i2", "us-east-1b", false),
                                                        azRecord("subnet-tgw", "us-east-1b", false)})}}},
                               {"hs_spoke_gw_infos", Dict::object()}});
    }
    void TearDown() override { Aws::resetForTest(); }

    // "<operation> <AssociationId or SubnetId> <RouteTableId>" of each changing call.
    std::vector<std::string> changes() const {
        // Calls are listed in the order they were made, refused ones included, so a size check
        // counts attempts and not successes. DescribeSubnets is left out because it reads and
        // changes nothing.
        std::vector<std::string> out;
        for (const auto& c : backend->calls()) {
            if (c.operation == "DescribeSubnets") continue;
            std::string what = c.operation;
            // The operations carry different members, so absent ones are passed over. A replace
            // has an association and a table, giving "ReplaceRouteTableAssociation rtbassoc-1
            // rtb-c1"; a detach has the association alone, giving "DisassociateRouteTable
            // rtbassoc-i1".
            for (const char* member : {"AssociationId", "SubnetId", "RouteTableId"})
                if (c.params.contains(member)) what += " " + c.params[member].get<std::string>();
            out.push_back(what);
        }
        return out;
    }

    // The map goes from the table that holds the associations now to the table they should move
    // to, so for a revert the caller swaps the two sides. The name spoke_us_east_1 comes back in
    // the records as provider=aws.spoke_us_east_1.
    void switchWhole(bool revert, const Dict& map, const Dict& assocs, const Dict& yaml) {
        Aws::updateSubnetAssociation(revert, ec2, "us-east-1", "spoke_us_east_1", "vpc-1", map, assocs, yaml);
    }
    // Runs forward only; the zone tests go back through revertSubnetAssociationWithAz instead. The
    // managed flag is passed as text, and its exact spelling changes the outcome.
    void switchZones(const Dict& map, const Dict& assocs, const Dict& yaml,
                     const std::string& managed = "True") {
        Aws::updateSubnetAssociationWithAz(false, ec2, "us-east-1", "spoke_us_east_1", vpc, map, assocs, yaml,
                                           {{"id", "rtb-main"}, {"managed", managed}});
    }
    // Takes no associations argument: the subnets concerned have none of their own and are found
    // through mainRtbSubnetAzRecords in the discovery record.
    void switchImplicit(const Dict& map, const Dict& yaml, bool revert = false) {
        Aws::updateImplicitSubnetAssociation(revert, ec2, "us-east-1", "spoke_us_east_1", vpc, map, yaml,
                                             {{"id", "rtb-main"}, {"managed", "True"}});
    }

    // Zones known to the scripted DescribeSubnets. subnet-i1, subnet-i2 and subnet-tgw are absent,
    // so their zones can come from the discovery record alone.
    std::map<std::string, std::string> zones = {{"subnet-a1", "us-east-1a"},
                                                {"subnet-b1", "us-east-1b"},
                                                {"subnet-ma", "us-east-1a"},
                                                {"subnet-mb", "us-east-1b"}};
    // Members are built in the order written, and these depend on it: scoped takes backend, and
    // vpc is made from ec2. Moving vpc above ec2 would read a client that is not built yet.
    std::shared_ptr<fakes::aws::ScriptedBackend> backend = std::make_shared<fakes::aws::ScriptedBackend>();
    fakes::aws::ScopedBackend scoped{backend};
    cloud::aws::Client ec2{"ec2", "us-east-1"};
    cloud::aws::resources::Vpc vpc = cloud::aws::resources::Ec2Resource(ec2).vpc("vpc-1");
    testsupport::LogCapture log{"kelvo.aws"};
    testing::AccountFolder folder;
};

// Records point at the managed copy through a Terraform key made from the origin table, "org_" and
// rtb-1, and not through the id rtb-c1 that the cloud call uses.
const std::string kRef1 = R"(module.vpc-1.aws_route_table_norvalis_managed["org_rtb-1"].id)";

// Covers the three kinds of association in one table: a named subnet, a subnet without a resource
// name, and the main association. The same three are then taken back, where the missing name no
// longer holds one up.
TEST_F(AwsAssociations, WholeTableSwitchMovesEveryAssociationAndHandsTheRecordsOver) {
    const Dict assocs = {
        {"rtb-1", Dict::array({subnetAssoc("rtbassoc-1", "subnet-a1"),
                               subnetAssoc("rtbassoc-2", "subnet-tgw"), mainAssoc("rtbassoc-3")})}};
    switchWhole(false, {{"rtb-1", "rtb-c1"}}, assocs, kImport);

    // Three associations but two calls: rtbassoc-2 is logged and then skipped, since subnet-tgw
    // has no resource name for a record to refer to.
    EXPECT_EQ(changes(), (std::vector<std::string>{"ReplaceRouteTableAssociation rtbassoc-1 rtb-c1",
                                                   "ReplaceRouteTableAssociation rtbassoc-3 rtb-c1"}));
    EXPECT_EQ(log.lines(), (Lines{{kInfo, "- Switch subnet(s) from rtb-1 to rtb-c1"},
                                  {kInfo, "  rtbassoc-1 subnet-a1"},
                                  {kInfo, "  rtbassoc-2 subnet-tgw"},
                                  {kInfo, "  **Alert** tgw attachment subnet subnet-tgw (skipped)"},
                                  {kInfo, "  rtbassoc-3 Main"}}));
    // The resource name joins the subnet, or the VPC for the main association, with the new table
    // id. The subnet is given as a reference built from its discovery name, a1, while the VPC id
    // stays a quoted literal; records() keeps the right-hand side as written, quotes included.
    EXPECT_EQ(folder.records(),
              (std::vector<std::string>{
                  "aws_route_table_association subnet-a1_rtb-c1: provider=aws.spoke_us_east_1, "
                  "subnet_id=aws_subnet.a1.id, route_table_id=" +
                      kRef1,
                  "aws_main_route_table_association vpc-1_rtb-c1: provider=aws.spoke_us_east_1, "
                  "vpc_id=\"vpc-1\", route_table_id=" +
                      kRef1}));

    // The way back moves every association, attachment subnets included, and records nothing.
    backend->clearCalls();
    log.clear();
    switchWhole(true, {{"rtb-c1", "rtb-1"}},
                {{"rtb-c1", Dict::array({subnetAssoc("rtbassoc-4", "subnet-a1"),
                                         subnetAssoc("rtbassoc-2", "subnet-tgw"), mainAssoc("rtbassoc-5")})}},
                kImport);
    // All three associations move now. Four lines are a heading and one for each association, with
    // no room for a skip alert, and the two records are those left by the forward run, because the
    // file is not emptied in between.
    EXPECT_EQ(changes().size(), 3u);
    EXPECT_EQ(log.lines().size(), 4u);
    EXPECT_EQ(folder.records().size(), 2u);
}

// A refused move is an alert on the way there and an error line on the way back, where the
// subnet stays owed to the next revert.
TEST_F(AwsAssociations, WholeTableSwitchWithoutImportLogsOnlyTheTableLines) {
    // The three keys of the map below meet three situations: rtb-1 has associations, rtb-2 is
    // present with an empty list, and rtb-9 is not in here at all. The last two get different
    // alerts.
    const Dict assocs = {{"rtb-1", Dict::array({subnetAssoc("rtbassoc-1", "subnet-a1"),
                                                subnetAssoc("rtbassoc-2", "subnet-tgw"),
                                                subnetAssoc("rtbassoc-3", "subnet-b1")})},
                         {"rtb-2", Dict::array()}};
    const std::string refusal =
        "An error occurred (InvalidAssociationID.NotFound) when calling the ReplaceRouteTableAssociation operation: "
        "gone";
    // Both directions run on the same map, since the one expected difference is how the refusal is
    // logged: a warning going forward, an error on the way back.
    for (const bool revert : {false, true}) {
        SCOPED_TRACE(revert ? "revert" : "forward");
        backend->clearCalls();
        log.clear();
        // Call numbers start at 1, so the middle one of the three moves is refused. Placing it
        // there shows that the association after it is still tried.
        backend->on("ReplaceRouteTableAssociation").onCall(2).fail("InvalidAssociationID.NotFound", "gone");
        switchWhole(revert, {{"rtb-1", "rtb-c1"}, {"rtb-2", "rtb-c2"}, {"rtb-9", "rtb-c9"}}, assocs, kNoImport);
        // Three attempts: the refused one counts, and so does subnet-tgw, which is not skipped
        // when nothing is imported.
        EXPECT_EQ(changes().size(), 3u);
        EXPECT_EQ(log.lines(),
                  (Lines{{kInfo, "- Switch subnet(s) from rtb-1 to rtb-c1"},
                         revert ? Lines::value_type{kError, "  **Error** " + refusal}
                                : Lines::value_type{kWarning, "  **Alert** " + refusal},
                         {kInfo, "- Switch subnet(s) from rtb-2 to rtb-c2"},
                         {kWarning, "  **Alert** no subnets associated with rtb-2"},
                         {kInfo, "- Switch subnet(s) from rtb-9 to rtb-c9"},
                         {kWarning, "  **Alert** rtb-9 not found"}}));
        EXPECT_TRUE(folder.records().empty());
    }
}

// The names are needed to write records, so with import on their absence has to be noticed before
// the first call. Otherwise subnets would have moved with no record to match.
TEST_F(AwsAssociations, MissingSubnetNamesStopEverySwitchBeforeAnyChange) {
    struct Case {
        const char* name;
        Dict names;
        std::string error;
    };
    // An empty set of names gives the general message, while names for vpc-2 alone give the one
    // that mentions vpc-1. The main-table records are stored in both cases, so the names are the
    // one thing lacking.
    for (const auto& c : {Case{"none", Dict::object(), "  **Error** missing subnets info in discovery.json"},
                          Case{"other VPC",
                               {{"vpc-2", {{"subnet-x", "x"}}}},
                               "  **Error** missing vpc-1 subnets info in discovery.json"}}) {
        SCOPED_TRACE(c.name);
        folder.storeDiscovery(
            {{"subnetResourceNames", c.names}, {"mainRtbSubnetAzRecords", {{"vpc-1", Dict::array()}}}});
        const Dict assocs = {{"rtb-1", Dict::array({subnetAssoc("rtbassoc-1", "subnet-a1")})},
                             {"rtb-main", Dict::array({mainAssoc("rtbassoc-m")})}};
        // The revert writes no records but is stopped by the same check.
        for (bool revert : {false, true}) {
            log.clear();
            switchWhole(revert, {{"rtb-1", "rtb-c1"}}, assocs, kImport);
            EXPECT_EQ(log.lines(), (Lines{{kError, c.error}}));
        }
        // The zone switch logs the error alone, while the implicit switch has already logged its
        // heading when it finds the names missing. That is why three lines come from two calls.
        log.clear();
        switchZones({{"rtb-1_A", "rtb-c1a"}}, assocs, kImport);
        switchImplicit({{"rtb-main_A", "rtb-mca"}}, kImport);
        EXPECT_EQ(log.lines(), (Lines{{kError, c.error},
                                      {kInfo, "- Switch implicit association subnet(s)"},
                                      {kError, c.error}}));
        // Calls are not cleared within this test, so this covers both directions of the
        // whole-table switch and both zone steps.
        EXPECT_TRUE(changes().empty());
    }
    // An empty map still reads the record and reports it.
    log.clear();
    // The record stored by the last case, with names for vpc-2, is still in place here, hence the
    // error that mentions vpc-1.
    switchWhole(false, Dict::object(), Dict::object(), kImport);
    EXPECT_EQ(log.lines(), (Lines{{kInfo, "- Switch subnet(s)"},
                                  {kWarning, "  **Alert** no subnet needs to be switched in vpc-1"},
                                  {kError, "  **Error** missing vpc-1 subnets info in discovery.json"}}));
}

// A zone key is the table id, an underscore and the zone letter: rtb-1_A takes those associations
// of rtb-1 whose subnet lies in us-east-1a. A key without a letter, such as rtb-main, takes the
// main association and leaves the subnets alone.
TEST_F(AwsAssociations, ZoneKeysMoveTheSubnetsOfTheirZoneAndTheMainKeyOnlyTheMainAssociation) {
    const Dict assocs = {
        {"rtb-1",
         Dict::array({subnetAssoc("rtbassoc-a1", "subnet-a1"), subnetAssoc("rtbassoc-b1", "subnet-b1")})},
        {"rtb-main", Dict::array({mainAssoc("rtbassoc-m"), subnetAssoc("rtbassoc-ma", "subnet-ma"),
                                  subnetAssoc("rtbassoc-mb", "subnet-mb")})}};
    // Keys are worked through in the order written, which fixes the order of calls, lines and
    // records below. rtb-1_b is there because letters are matched by case: zone us-east-1b counts
    // as B, so the lower-case key gets a heading and moves nothing.
    switchZones({{"rtb-1_A", "rtb-c1a"},
                 {"rtb-1_B", "rtb-c1b"},
                 {"rtb-1_b", "rtb-lower"},
                 {"rtb-main_A", "rtb-mca"},
                 {"rtb-main_B", "rtb-mcb"},
                 {"rtb-main", "rtb-mc"}},
                assocs, kImport);

    // rtbassoc-m stays put under rtb-main_A and rtb-main_B and moves with the plain rtb-main key,
    // so it comes last.
    EXPECT_EQ(changes(), (std::vector<std::string>{"ReplaceRouteTableAssociation rtbassoc-a1 rtb-c1a",
                                                   "ReplaceRouteTableAssociation rtbassoc-b1 rtb-c1b",
                                                   "ReplaceRouteTableAssociation rtbassoc-ma rtb-mca",
                                                   "ReplaceRouteTableAssociation rtbassoc-mb rtb-mcb",
                                                   "ReplaceRouteTableAssociation rtbassoc-m rtb-mc"}));
    // No main-table record is explicit in zone B: its key moves subnet-mb without a heading.
    EXPECT_EQ(log.lines(),
              (Lines{{kInfo, "- Switch subnet(s) in AZ A from rtb-1 to rtb-c1a"},
                     {kInfo, "  update rtbassoc-a1 to subnet-a1"},
                     {kInfo, "- Switch subnet(s) in AZ B from rtb-1 to rtb-c1b"},
                     {kInfo, "  update rtbassoc-b1 to subnet-b1"},
                     {kInfo, "- Switch subnet(s) in AZ b from rtb-1 to rtb-lower"},
                     {kInfo, "- Switch subnet(s) in AZ A associated with Main rtb-main to rtb-mca"},
                     {kInfo, "  update rtbassoc-ma to subnet-ma"},
                     {kInfo, "  update rtbassoc-mb to subnet-mb"},
                     {kInfo, "- Switch Main route table from rtb-main to rtb-mc"},
                     {kInfo, "  update rtbassoc-m to Main"}}));
    // One record for each of the five moves, in the same order. The Terraform key keeps the zone
    // letter of the map key, org_rtb-1_A for the first, and has none for the main association,
    // org_rtb-main.
    const auto records = folder.records();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0],
              "aws_route_table_association subnet-a1_rtb-c1a: provider=aws.spoke_us_east_1, "
              "subnet_id=aws_subnet.a1.id, "
              "route_table_id=module.vpc-1.aws_route_table_norvalis_managed[\"org_rtb-1_A\"].id");
    EXPECT_EQ(records[4],
              "aws_main_route_table_association vpc-1_rtb-mc: provider=aws.spoke_us_east_1, "
              "vpc_id=\"vpc-1\", "
              "route_table_id=module.vpc-1.aws_route_table_norvalis_managed[\"org_rtb-main\"].id");
}

// The flag is matched as exact text. "False" makes a zone key act on the whole main table, whereas
// "false" is handled like a managed table and the letter counts again.
TEST_F(AwsAssociations, AnUnmanagedMainTableMovesEverythingWhateverTheLetter) {
    const Dict assocs = {
        {"rtb-main", Dict::array({mainAssoc("rtbassoc-m"), subnetAssoc("rtbassoc-ma", "subnet-ma")})}};
    struct Case {
        std::string managed;
        std::vector<std::string> changes;
    };
    // subnet-ma is in zone A and moves under either spelling; the main association tells the two
    // apart, since a zone key moves it for "False" alone.
    for (const auto& c : {Case{"False",
                               {"ReplaceRouteTableAssociation rtbassoc-m rtb-mc",
                                "ReplaceRouteTableAssociation rtbassoc-ma rtb-mc"}},
                          Case{"false", {"ReplaceRouteTableAssociation rtbassoc-ma rtb-mc"}}}) {
        SCOPED_TRACE(c.managed);
        backend->clearCalls();
        log.clear();
        switchZones({{"rtb-main_A", "rtb-mc"}}, assocs, kNoImport, c.managed);
        EXPECT_EQ(changes(), c.changes);
        // The heading changes with the mode: it names the whole main table and no zone, although
        // the key was rtb-main_A.
        if (c.managed == "False") {
            EXPECT_EQ(log.lines().front().second, "- Switch Main route table from rtb-main to rtb-mc");
        }
    }
}

// Puts a refused move and a failed zone look-up ahead of a good association in the same table, and
// two unusable keys ahead of that table, to show that the work carries on past all of them.
TEST_F(AwsAssociations, ZoneKeyAlertsAndFaultsCostOnlyTheirAssociation) {
    zones.erase("subnet-b1");  // its look-up now fails
    backend->on("DescribeSubnets")
        .where({{"SubnetIds", Dict::array({"subnet-b1"})}})
        .fail("InvalidSubnetID.NotFound", "no subnet-b1");
    // The first replace is the one for rtbassoc-x, so the refusal falls on it and not on
    // rtbassoc-a1, which shares its subnet.
    backend->on("ReplaceRouteTableAssociation").onCall(1).fail("InvalidAssociationID.NotFound", "gone");
    const Dict assocs = {{"rtb-1", Dict::array({subnetAssoc("rtbassoc-x", "subnet-a1"),
                                                subnetAssoc("rtbassoc-b1", "subnet-b1"),
                                                subnetAssoc("rtbassoc-a1", "subnet-a1")})},
                         {"rtb-2", Dict::array()}};
    ::testing::internal::CaptureStderr();
    // The missing table is written first and still reported first, so keys are not sorted. The
    // target "t" never reaches a call: rtb-9 does not exist in the associations and rtb-2 has
    // none.
    switchZones({{"rtb-9_A", "t"}, {"rtb-2_A", "t"}, {"rtb-1_A", "rtb-c1a"}}, assocs, kNoImport);
    // A failed look-up is reported twice, on stderr with the function and subnet, and as an error
    // line in the log.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "discoverSubnetAzRecord(subnet-b1): An error occurred (InvalidSubnetID.NotFound) when "
              "calling the DescribeSubnets operation: no subnet-b1\n");
    // The two attempts are rtbassoc-x, refused, and rtbassoc-a1. rtbassoc-b1 gets no replace call,
    // because without a zone it cannot be matched to the key.
    EXPECT_EQ(changes().size(), 2u);
    const Lines lines = log.lines();
    // The alert for a missing table quotes the full key, rtb-9_A, while the one for an empty table
    // gives the id without the letter, rtb-2. Neither has a heading before it.
    EXPECT_EQ(lines, (Lines{{kWarning, "  **Alert** rtb-9_A not found"},
                            {kWarning, "  **Alert** no subnets associated with rtb-2"},
                            {kInfo, "- Switch subnet(s) in AZ A from rtb-1 to rtb-c1a"},
                            {kInfo, "  update rtbassoc-x to subnet-a1"},
                            {kWarning,
                             "  **Alert** An error occurred (InvalidAssociationID.NotFound) when calling "
                             "the ReplaceRouteTableAssociation operation: gone"},
                            {kError,
                             "**Error** An error occurred (InvalidSubnetID.NotFound) when calling the "
                             "DescribeSubnets operation: no subnet-b1"},
                            {kInfo, "  update rtbassoc-a1 to subnet-a1"}}));
}

// A look-up has two quiet outcomes, a record or nothing. A subnet the cloud does not return for
// this VPC is not an error and logs no line.
TEST_F(AwsAssociations, SubnetZoneRecordIsTheVpcsOwnSubnetOrNothing) {
    const auto found = Aws::discoverSubnetAzRecord(vpc, "subnet-b1");
    ASSERT_TRUE(found);
    // The reply has no explicit flag; the look-up sets it to true itself.
    EXPECT_EQ(found->toDict(), azRecord("subnet-b1", "us-east-1b", true));
    // The scripted reply ignores filters, so the limit to vpc-1 can be seen in the request alone.
    const auto call = backend->callsTo("DescribeSubnets").front();
    EXPECT_EQ(call.params["Filters"], Dict::parse(R"([{"Name": "vpc-id", "Values": ["vpc-1"]}])"));
    EXPECT_FALSE(Aws::discoverSubnetAzRecord(vpc, "subnet-of-another-vpc"));
    EXPECT_TRUE(log.lines().empty());
}

// Implicit subnets have no association to replace, so they are given a new one with
// AssociateRouteTable. The copy is chosen by joining the main table id and the zone letter:
// subnet-i1 in us-east-1a looks for rtb-main_A and gets rtb-mca.
TEST_F(AwsAssociations, ImplicitSubnetsGetAnExplicitAssociationWithTheirZonesMainCopy) {
    backend->on("AssociateRouteTable")
        .where({{"SubnetId", "subnet-i1"}})
        .fail("Resource.AlreadyAssociated", "x");
    // Two of these keys apply. The plain main key has no zone, rtb-1_A belongs to another table,
    // and the lower-case c matches no zone letter.
    switchImplicit({{"rtb-main", "rtb-mc"},
                    {"rtb-1_A", "rtb-c1a"},
                    {"rtb-main_A", "rtb-mca"},
                    {"rtb-main_B", "rtb-mcb"},
                    {"rtb-main_c", "rtb-lower"}},
                   kImport);
    // subnet-i1 is refused and subnet-i2 is still tried. subnet-ma gets no call because its record
    // says it is explicit.
    EXPECT_EQ(changes(), (std::vector<std::string>{"AssociateRouteTable subnet-i1 rtb-mca",
                                                   "AssociateRouteTable subnet-i2 rtb-mcb"}));
    EXPECT_EQ(log.lines(), (Lines{{kInfo, "- Switch implicit association subnet(s)"},
                                  {kInfo, "  subnet-i1 in AZ A from Main rtb-main to rtb-mca"},
                                  {kWarning,
                                   "  **Alert** An error occurred (Resource.AlreadyAssociated) when "
                                   "calling the AssociateRouteTable operation: x"},
                                  {kInfo, "  subnet-i2 in AZ B from Main rtb-main to rtb-mcb"},
                                  {kInfo, "  **Alert** tgw attachment subnet subnet-tgw (skipped)"}}));
    // There are two records although the call for subnet-i1 was refused: an alert on the
    // association does not hold back the record.
    const auto records = folder.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1],
              "aws_route_table_association subnet-i2_rtb-mcb: provider=aws.spoke_us_east_1, "
              "subnet_id=aws_subnet.i2.id, "
              "route_table_id=module.vpc-1.aws_route_table_norvalis_managed[\"org_rtb-main_B\"].id");

    // Without import every implicit subnet of the zone is associated, the nameless one too.
    backend->clearCalls();
    // Zone B holds subnet-i2 and subnet-tgw, which makes two calls; subnet-i1 is in zone A and has
    // no key this time.
    switchImplicit({{"rtb-main_B", "rtb-mcb"}}, kNoImport);
    EXPECT_EQ(changes().size(), 2u);
    // A revert run does nothing here.
    backend->clearCalls();
    log.clear();
    // Not even the heading is logged. Undoing these associations is the task of
    // revertSubnetAssociationWithAz, which detaches them.
    switchImplicit({{"rtb-main_A", "rtb-mca"}}, kImport, true);
    EXPECT_TRUE(changes().empty());
    EXPECT_TRUE(log.lines().empty());
}

// A subnet recorded as not explicit is detached, which in AWS puts it back on the VPC's main
// table. Others are moved by a replace, so they keep an association of their own.
TEST_F(AwsAssociations, ZoneRevertDetachesFormerlyImplicitSubnetsAndReplacesTheRest) {
    // The entry for subnet-broken has no association id. It costs one error line that names the
    // missing member, and the tables after it are still handled.
    const Dict assocs = {{"rtb-mca", Dict::array({subnetAssoc("rtbassoc-i1", "subnet-i1"),
                                                  subnetAssoc("rtbassoc-ma", "subnet-ma"),
                                                  Dict{{"SubnetId", "subnet-broken"}}})},
                         {"rtb-mc", Dict::array({mainAssoc("rtbassoc-m")})},
                         {"rtb-c1a", Dict::array()}};
    backend->on("DisassociateRouteTable").fail("InvalidAssociationID.NotFound", "gone");
    // The part of a key after the underscore is cut off to find the table and does not select a
    // zone: rtb-mc_again reads the associations of rtb-mc.
    Aws::revertSubnetAssociationWithAz(ec2, vpc,
                                       {{"rtb-mca", "rtb-main"},
                                        {"rtb-mc", "rtb-main"},
                                        {"rtb-c1a_x", "rtb-1"},
                                        {"rtb-none_A", "rtb-1"},
                                        {"rtb-mc_again", "rtb-other"}},
                                       assocs);
    // rtbassoc-m is replaced twice because two keys lead to rtb-mc and the associations passed in
    // are not refreshed between them.
    EXPECT_EQ(changes(), (std::vector<std::string>{"DisassociateRouteTable rtbassoc-i1",
                                                   "ReplaceRouteTableAssociation rtbassoc-ma rtb-main",
                                                   "ReplaceRouteTableAssociation rtbassoc-m rtb-main",
                                                   "ReplaceRouteTableAssociation rtbassoc-m rtb-other"}));
    // An empty table gets a heading before its alert here, unlike in the forward zone switch, and
    // both alerts quote the full key, rtb-c1a_x and rtb-none_A.
    EXPECT_EQ(log.lines(),
              (Lines{{kInfo, "- Switch subnet(s) from route table rtb-mca to rtb-main"},
                     {kInfo, "  delete rtbassoc-i1 to subnet-i1"},
                     {kError,
                      "  **Error** An error occurred (InvalidAssociationID.NotFound) when calling the "
                      "DisassociateRouteTable operation: gone"},
                     {kInfo, "  update rtbassoc-ma to subnet-ma"},
                     {kError, "  **Error** 'RouteTableAssociationId'"},
                     {kInfo, "- Switch subnet(s) from route table rtb-mc to rtb-main"},
                     {kInfo, "  update rtbassoc-m Main"},
                     {kInfo, "- Switch subnet(s) from route table rtb-c1a to rtb-1"},
                     {kWarning, "  **Alert** no subnets associated with rtb-c1a_x"},
                     {kWarning, "  **Alert** rtb-none_A not found"},
                     {kInfo, "- Switch subnet(s) from route table rtb-mc to rtb-other"},
                     {kInfo, "  update rtbassoc-m Main"}}));
}

// The main-table records say which subnets were implicit. Without those of vpc-1 the revert cannot
// choose between detaching and replacing, and the implicit switch has no subnets to work on, so
// both stop before a call.
TEST_F(AwsAssociations, WithoutTheVpcsMainTableRecordsNeitherZoneStepTouchesAnything) {
    folder.storeDiscovery({{"subnetResourceNames", {{"vpc-1", {{"subnet-i1", "i1"}}}}},
                           {"mainRtbSubnetAzRecords", {{"vpc-2", Dict::array()}}}});
    Aws::revertSubnetAssociationWithAz(ec2, vpc, {{"rtb-mca", "rtb-main"}},
                                       {{"rtb-mca", Dict::array({subnetAssoc("rtbassoc-i1", "subnet-i1")})}});
    switchImplicit({{"rtb-main_A", "rtb-mca"}}, kImport);
    EXPECT_TRUE(changes().empty());
    const Lines lines = log.lines();
    // One error from the revert, then the heading of the implicit switch and the same error again.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              (std::pair<int, std::string>{
                  kError, "  **Error** missing vpc-1 main route table subnets info in discovery.json"}));
    EXPECT_EQ(lines[2], lines[0]);
}

// A recorded subnet on a table that is neither a copy nor an origin is an alert line, from the
// tables the revert read: no call of its own.
TEST_F(AwsAssociations, ASubnetOffTheCopiesIsAnAlertLine) {
    // The two cases differ in the table that holds subnet-a1, and thus in whether a line is due.
    struct Case {
        const char* name;
        std::string table;  // the one subnet-a1 is on
        Lines lines;
    };
    // Copies are the keys and origins the values, so rtb-1 counts as known although it is no key.
    const Dict revertMap = {{"rtb-c1", "rtb-1"}};
    for (const Case& c : {
             Case{"on its origin", "rtb-1", {}},
             Case{"moved by hand", "rtb-hand",
                  {{kWarning, "  **Alert** subnet-a1 is on rtb-hand, which is neither a route-table copy nor the "
                              "origin of one: the revert leaves it there"}}},
         }) {
        SCOPED_TRACE(c.name);
        // The table is built with its associations already filled in, so they can be read without
        // asking the cloud.
        std::vector<cloud::aws::resources::Ec2Object> tables = {cloud::aws::resources::Ec2Object(
            ec2, cloud::aws::resources::kRouteTable, c.table,
            {{"RouteTableId", c.table},
             {"VpcId", "vpc-1"},
             {"Associations", Dict::array({subnetAssoc("rtbassoc-1", "subnet-a1")})}})};
        log.clear();
        backend->clearCalls();
        Aws::alertSubnetsOffTheCopies("vpc-1", tables, revertMap, Dict::object());
        EXPECT_EQ(log.lines(), c.lines);
        // Checks the raw calls and not changes(), which would hide a DescribeSubnets.
        EXPECT_TRUE(backend->calls().empty());
    }
}

// A move back onto an origin table that is gone, known by AWS's error code alone (a refusal
// whose message only says so stays a plain error line): the line names what cannot go back,
// the table and the way out, on the whole-table and the zone-affinity way back alike.
TEST_F(AwsAssociations, AMoveBackOntoAGoneTableNamesTheWayOut) {
    // Both rules match on the target table and not on a call number, so they hold for the two
    // passes below without being set again.
    backend->on("ReplaceRouteTableAssociation")
        .where({{"RouteTableId", "rtb-gone"}})
        .fail("InvalidRouteTableID.NotFound", "The routeTable ID 'rtb-gone' does not exist");
    backend->on("ReplaceRouteTableAssociation")
        .where({{"RouteTableId", "rtb-2"}})
        .fail("InvalidParameterValue", "route table rtb-2 does not exist");
    const Dict map = {{"rtb-c1", "rtb-gone"}, {"rtb-c2", "rtb-2"}};
    // The main association has no subnet to name, so its line speaks of the VPC instead. Neither
    // subnet here has a main-table record, so the zone revert replaces them too and meets the same
    // refusals.
    const Dict assocs = {{"rtb-c1", Dict::array({subnetAssoc("rtbassoc-1", "subnet-a1"), mainAssoc("rtbassoc-2")})},
                         {"rtb-c2", Dict::array({subnetAssoc("rtbassoc-3", "subnet-b1")})}};
    const std::string wayOut =
        " by hand onto a route table of your choosing, and the next revert leaves it there and counts it done";
    const Lines errors = {
        {kError, "  **Error** subnet-a1 cannot go back to rtb-gone, which no longer exists: move subnet-a1" + wayOut},
        {kError, "  **Error** the main route-table association of vpc-1 cannot go back to rtb-gone, which no longer "
                 "exists: move the main route-table association of vpc-1" + wayOut},
        {kError, "  **Error** An error occurred (InvalidParameterValue) when calling the ReplaceRouteTableAssociation "
                 "operation: route table rtb-2 does not exist"}};
    for (const bool zoned : {false, true}) {
        SCOPED_TRACE(zoned ? "zone affinity" : "whole table");
        log.clear();
        if (zoned) {
            Aws::revertSubnetAssociationWithAz(ec2, vpc, map, assocs);
        } else {
            switchWhole(true, map, assocs, kNoImport);
        }
        // Headings and progress lines are worded differently on the two ways back, so the error
        // lines alone are compared.
        Lines logged;
        for (const auto& line : log.lines())
            if (line.first == kError) logged.push_back(line);
        EXPECT_EQ(logged, errors);
    }
}

// Unlike the switches, this step does not turn a refusal into a log line: the error reaches the
// caller. subnet-a1 stays associated, since nothing is undone, and subnet-a3 is not tried.
TEST_F(AwsAssociations, GroupAssociationStopsAtTheFirstFailure) {
    res::RoutingTableAzGroup group("us-east-1a:rtb-1");
    group.addSubnet("subnet-a1");
    group.addSubnet("subnet-a2");
    group.addSubnet("subnet-a3");
    backend->on("AssociateRouteTable").onCall(2).fail("InvalidSubnetID.NotFound");
    EXPECT_THROW(Aws::updateMainRtbAssociation(ec2, "rtb-c1", group), cloud::aws::ClientError);
    EXPECT_EQ(changes(), (std::vector<std::string>{"AssociateRouteTable subnet-a1 rtb-c1",
                                                   "AssociateRouteTable subnet-a2 rtb-c1"}));
    backend->clearCalls();
    // A group without subnets is valid and leads to no call.
    Aws::updateMainRtbAssociation(ec2, "rtb-c1", res::RoutingTableAzGroup("rtb-1"));
    EXPECT_TRUE(changes().empty());
}

}  // namespace
}  // namespace kelvo
