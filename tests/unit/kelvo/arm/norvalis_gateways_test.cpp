// Controller operations on gateways: subnet groups and their inspection, spoke gateway creation,
// transit-gateway attachments and security domains.
#include <optional>

#include <gmock/gmock.h>

#include "fakes/aws/scripted_backend.hpp"
#include "unit/kelvo/arm/norvalis_fixture.hpp"

namespace kelvo::arm::testing {
namespace {

using base::log::DEBUG;
using base::log::ERROR;
using base::log::INFO;
using base::log::WARNING;
using fakes::ControllerReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using N = Norvalis;

// Adds to the shared fixture a view of the controller's requests by action name, so a test can
// check in one comparison which operations ran and in what order.
class NorvalisGatewaysTest : public NorvalisTest {
protected:
    // The base SetUp resets the controller, so after startOver() the list covers the current case
    // alone and not the cases before it.
    std::vector<std::string> actionsSent() const {
        std::vector<std::string> out;
        for (const auto& r : controller().requests()) out.push_back(r.field("action"));
        return out;
    }
};

base::Dict group(const std::string& name) {
    return {{"group_name", name}, {"cidr", "10.1.0.0/24"}, {"subnet_name", "web"}};
}

// A refused group costs one ERROR line and the loop moves on, so three groups still make three
// requests. The reason from the answer ends that line.
TEST_F(NorvalisGatewaysTest, SubnetGroupFailureIsReportedAndTheRestGoOn) {
    // Scripted replies are used up in order, one per request. The second carries the string "true"
    // in "return" and still counts as a refusal: success needs the boolean.
    controller().script("add_spoke_gateway_subnet_group",
                        {accepted(), refused("exists", "true"), accepted()});
    N::create_subnet_grouping({{"subnet_grouping", {group("g1"), group("g2"), group("g3")}}}, "spoke-1",
                              url(), kCid);
    EXPECT_EQ(controller().requests().size(), 3u);
    EXPECT_THAT(textsAt(ERROR), ElementsAre("**Error** Failed to create subnet group g2 on spoke-1. exists"));
    EXPECT_THAT(textsAt(INFO), ElementsAre("- Create subnet groups", "  g1", "  g2", "  g3"));

    startOver();
    // An answer with no "return" key at all is a failure too, and its reason is still reported.
    controller().script("delete_spoke_gateway_subnet_group", {ControllerReply::json({{"reason", "gone"}})});
    N::delete_subnet_grouping({{"subnet_grouping", {group("g1")}}}, "spoke-1", url(), kCid);
    EXPECT_THAT(textsAt(ERROR), ElementsAre("**Error** Failed to delete subnet group g1 on spoke-1. gone"));
}

TEST_F(NorvalisGatewaysTest, DryRunLogsEachGroupAndSendsNothing) {
    // Has to follow SetUp, which resets the client; TearDown resets it again before the next test
    // starts.
    N::setDryRun();
    N::create_subnet_grouping({{"subnet_grouping", {group("g1"), group("g2")}}}, "spoke-1", url(), kCid);
    N::create_subnet_grouping_inspection({{"subnet_grouping_inspected", {"g1"}}}, "spoke-1", "transit-1",
                                         url(), kCid);
    EXPECT_TRUE(controller().requests().empty());
    const auto all = lines();
    // Two headings, plus an INFO line and a DEBUG payload for each of the three groups: 2 + 3 * 2
    // = 8.
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(all[0], (Line{INFO, "- Create subnet groups"}));
    EXPECT_EQ(all[1], (Line{INFO, "  g1"}));
    EXPECT_EQ(all[2].first, DEBUG);
    // The subnet list travels as one string that itself holds a bracketed list, which is why its
    // inner quotes show up escaped in the logged payload.
    EXPECT_THAT(all[2].second, HasSubstr(R"("subnet_list": "[ \"10.1.0.0/24~~web\" ]")"));
    EXPECT_EQ(all[3], (Line{INFO, "  g2"}));
    EXPECT_EQ(all[4].first, DEBUG);
    EXPECT_EQ(all[5], (Line{INFO, "- Add subnet groups to scrutix for inspection"}));
    EXPECT_EQ(all[6], (Line{INFO, "  SPOKE_SUBNET_GROUP:spoke-1~~g1"}));
    EXPECT_EQ(all[7].first, DEBUG);
}

// Only the subnet-group operations read the dry-run flag; the callers keep the rest out.
TEST_F(NorvalisGatewaysTest, DryRunLeavesEveryOtherOperationSending) {
    N::setDryRun();
    // Eight actions are scripted for the seven calls below, because create_spoke_gw sends
    // enable_spoke_ha as a second request.
    for (const char* action :
         {"attach_spoke_to_transit_gw", "edit_gateway_advertised_cidr", "enable_snat", "x", "create_spoke_gw",
          "enable_spoke_ha", "attach_vpc_to_tgw", "switch_tgw_attachment_security_domain"}) {
        controller().script(action, {accepted()});
    }
    // Capturing the output keeps the printed payloads out of the test log and hands them to
    // TearDown, which searches them for credentials.
    stdoutOf([&] {
        N::attach_spoke_to_transit_gw(url(), kCid, "s", "t");
        N::edit_gw_adv_cidr(url(), kCid, "s");
        N::enable_snat(url(), kCid, "s");
        N::norvalis_post(url(), {{"action", "x"}, {"CID", kCid}});
        // The empty string before the final true is the custom route list; with no routes,
        // edit_gateway_custom_routes is not sent and so is missing from the expected actions.
        N::create_spoke_gw(url(), kCid, "a", "r", "v", "", "s", "", {"10.0.0.0/28", "a"},
                           {"10.0.0.16/28", "b"}, "", true);
        N::attach_vpc_to_aws_tgw(url(), kCid);
        N::switch_tgw_security_domain(url(), kCid, "t", "d");
    });
    EXPECT_EQ(actionsSent(),
              (std::vector<std::string>{"attach_spoke_to_transit_gw", "edit_gateway_advertised_cidr",
                                        "enable_snat", "x", "create_spoke_gw", "enable_spoke_ha",
                                        "attach_vpc_to_tgw", "switch_tgw_attachment_security_domain"}));
}

TEST_F(NorvalisGatewaysTest, NothingToSendForEmptyOrAbsentLists) {
    // One row per call that must stay silent towards the controller; infos is the exact list of
    // INFO lines it may log, in order.
    struct Case {
        std::string name;
        std::function<void()> call;
        std::vector<std::string> infos;
    };
    const auto noGroups = base::Dict{{"subnet_grouping", base::Dict::array()}};
    // A null inspection list and an empty one differ in the log: null adds the "No subnet groups
    // inspection policy" line, while an empty array gives the heading alone.
    const Case cases[] = {
        {"create, empty",
         [&] { N::create_subnet_grouping(noGroups, "s", url(), kCid); },
         {"- Create subnet groups"}},
        {"delete, empty",
         [&] { N::delete_subnet_grouping(noGroups, "s", url(), kCid); },
         {"- Delete subnet groups"}},
        {"inspect, no policy",
         [&] {
             N::create_subnet_grouping_inspection({{"subnet_grouping_inspected", nullptr}}, "s", "t", url(),
                                                  kCid);
         },
         {"- Add subnet groups to scrutix for inspection", "- No subnet groups inspection policy"}},
        {"end inspection, no policy",
         [&] {
             N::delete_subnet_grouping_inspection({{"subnet_grouping_inspected", nullptr}}, "s", "t", url(),
                                                  kCid);
         },
         {"- Remove subnet groups from inspection", "- No subnet groups inspection policy"}},
        {"inspect, empty",
         [&] {
             N::create_subnet_grouping_inspection({{"subnet_grouping_inspected", base::Dict::array()}}, "s",
                                                  "t", url(), kCid);
         },
         {"- Add subnet groups to scrutix for inspection"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a fresh capture, the lines of earlier rows would add up and break the exact
        // comparisons below.
        startOver();
        c.call();
        EXPECT_TRUE(controller().requests().empty());
        EXPECT_EQ(textsAt(INFO), c.infos);
        // Comparing the total with the INFO count shows that no line of another level was written,
        // such as a DEBUG payload.
        EXPECT_EQ(lines().size(), c.infos.size());
    }
}

// Unlike the errors for creating a group, these leave out both the group and the controller's
// reason, so two refused groups give two identical lines.
TEST_F(NorvalisGatewaysTest, InspectionFailuresNameOnlyTheTransit) {
    // The last scripted reply keeps answering once the list is used up, so this single refusal
    // serves both requests.
    controller().script("add_spoke_to_transit_scrutix_inspection", {refused("no")});
    N::create_subnet_grouping_inspection({{"subnet_grouping_inspected", {"g1", "g2"}}}, "spoke-1",
                                         "transit-1", url(), kCid);
    const auto seen = controller().requests();
    ASSERT_EQ(seen.size(), 2u);
    // A group is addressed as if it were a spoke gateway: the fixed prefix, the spoke's name, "~~"
    // and the group's name.
    EXPECT_EQ(seen[0].field("spoke_gateway_name"), "SPOKE_SUBNET_GROUP:spoke-1~~g1");
    EXPECT_EQ(seen[1].field("spoke_gateway_name"), "SPOKE_SUBNET_GROUP:spoke-1~~g2");
    const std::string line = "**Error** Failed to add subnet groups on transit transit-1 for inspection";
    EXPECT_THAT(textsAt(ERROR), ElementsAre(line, line));

    startOver();
    controller().script("delete_spoke_from_transit_scrutix_inspection",
                        {ControllerReply::json(base::Dict::object())});
    N::delete_subnet_grouping_inspection({{"subnet_grouping_inspected", {"g1"}}}, "spoke-1", "transit-1",
                                         url(), kCid);
    EXPECT_THAT(textsAt(ERROR),
                ElementsAre("**Error** Failed to delete subnet group policy from transit transit-1"));
}

// A refusal in a well-formed answer lets the loop go on, but an HTTP 500 that outlasts the retries
// throws out of it, so later groups are not tried.
TEST_F(NorvalisGatewaysTest, GivingUpOnAGroupStopsTheLoop) {
    controller().script("add_spoke_gateway_subnet_group", {ControllerReply::json({{"return", false}}, 500)});
    EXPECT_THAT(
        failureOf([&] {
            N::create_subnet_grouping({{"subnet_grouping", {group("g1"), group("g2")}}}, "s", url(), kCid);
        }),
        HasSubstr("Max retry exceeded"));
    // All five are attempts for g1; the INFO line for g2, checked next, would appear if the loop
    // had gone further.
    EXPECT_EQ(controller().requests().size(), 5u);
    EXPECT_THAT(textsAt(INFO), ::testing::Not(::testing::Contains("  g2")));
    // The failing body is logged once for the five attempts, in Python's notation (single quotes,
    // False) and not as JSON.
    EXPECT_THAT(textsAt(ERROR), ElementsAre("{'return': False}"));
}

// EC2 for the tagged-subnet lookup: answers DescribeSubnets with the given CIDRs in two pages.
std::shared_ptr<fakes::aws::ScriptedBackend> taggedSubnets(const std::vector<std::string>& cidrs) {
    auto backend = std::make_shared<fakes::aws::ScriptedBackend>();
    // The lambda takes its own copy of the CIDRs because it runs after this function has returned,
    // when the caller's vector may be gone.
    backend->on("DescribeSubnets").reply([cidrs](const fakes::aws::Call& call) {
        const bool second = base::has(call.params, "NextToken");
        base::Dict page = {{"Subnets", base::Dict::array()}};
        for (std::size_t i = 0; i < cidrs.size(); ++i) {
            // Even indexes go on the first page and odd ones on the second. With three CIDRs, 0
            // and 2 come first and 1 follows, so a client that ignored NextToken would miscount.
            if ((i % 2 == 1) == second) {
                page["Subnets"].push_back(
                    {{"SubnetId", "subnet-" + std::to_string(i)}, {"CidrBlock", cidrs[i]}});
            }
        }
        // Leaving the token out of the second page is what ends the paging.
        if (!second) page["NextToken"] = "page-2";
        return page;
    });
    return backend;
}

// Starts each test with a controller that accepts all three steps of a spoke's creation; a test
// that needs a refusal scripts that action again.
class NorvalisSpokeCreationTest : public NorvalisGatewaysTest {
protected:
    // The base SetUp resets the controller, so the replies must be scripted after it or they would
    // be lost.
    void SetUp() override {
        NorvalisGatewaysTest::SetUp();
        scriptAccepting();
    }
    // Each step answers with a different "results" value, so a test can tell from the returned
    // response which request was the last one.
    void scriptAccepting() {
        controller().script("create_spoke_gw", {accepted({{"results", "created"}})});
        controller().script("enable_spoke_ha", {accepted({{"results", "ha"}})});
        controller().script("edit_gateway_custom_routes", {accepted({{"results", "routes"}})});
    }
};

TEST_F(NorvalisSpokeCreationTest, FrenzoSubnetsGiveGatewayAndHaSubnets) {
    // Both values switch the mode on: the string "false" is not read as a boolean and counts as
    // set. An empty string, used in the tagged-subnet test, gives "off".
    for (const base::Dict& mode : {base::Dict(true), base::Dict("false")}) {
        SCOPED_TRACE(mode.dump());
        startOver();
        scriptAccepting();
        cloud::http::Response response;
        const std::string out = stdoutOf([&] {
            response = N::create_spoke_gw(url(), kCid, "acct", "us-east-1", "vnet-1", "transit-1", "spoke-1",
                                          "Standard_B2ms", {"10.1.0.0/26", "a"}, {"10.1.0.64/26", "b"},
                                          "10.5.0.0/16,10.6.0.0/16", mode);
        });
        EXPECT_EQ(actionsSent(), (std::vector<std::string>{"create_spoke_gw", "enable_spoke_ha",
                                                           "edit_gateway_custom_routes"}));
        const auto seen = controller().requests();
        // The pair becomes CIDR, "~~" and the zone, and the zone is the region with the pair's
        // letter added: "us-east-1" and "a" give us-east-1a. The transit name passed to the call
        // appears in none of the three requests.
        EXPECT_EQ(seen[0].fields, (fakes::Pairs{{"action", "create_spoke_gw"},
                                                {"CID", kCid},
                                                {"account_name", "acct"},
                                                {"cloud_type", "1"},
                                                {"region", "us-east-1"},
                                                {"vpc_id", "vnet-1"},
                                                {"public_subnet", "10.1.0.0/26~~us-east-1a"},
                                                {"gw_name", "spoke-1"},
                                                {"gw_size", "Standard_B2ms"},
                                                {"frenzo_mode", "on"}}));
        EXPECT_EQ(seen[1].fields, (fakes::Pairs{{"action", "enable_spoke_ha"},
                                                {"CID", kCid},
                                                {"gw_name", "spoke-1"},
                                                {"public_subnet", "10.1.0.64/26~~us-east-1b"}}));
        EXPECT_EQ(seen[2].fields, (fakes::Pairs{{"action", "edit_gateway_custom_routes"},
                                                {"CID", kCid},
                                                {"gateway_name", "spoke-1"},
                                                {"cidr", "10.5.0.0/16,10.6.0.0/16"}}));
        // The caller gets the response of the last request sent, here the one for the custom
        // routes.
        EXPECT_EQ(base::Dict::parse(response.body)["results"], "routes");
        // The payload is printed with the CID masked, while the request itself carries the real
        // one, as the fields above show.
        EXPECT_THAT(out, HasSubstr("    nrv-migration-function---Request payload     : \n{\n    \"action\": "
                                   "\"create_spoke_gw\",\n    \"CID\": \"************\",\n"));
        EXPECT_THAT(out, HasSubstr("\n{'return': True, 'results': 'created'}\n"));
        EXPECT_THAT(out, HasSubstr("\n{'return': True, 'results': 'routes'}\n"));
        EXPECT_THAT(lines(), IsEmpty());
    }
}

// With no subnet pairs and an empty mode, the client looks the subnets up in EC2; the first one
// listed serves the gateway and the second the HA gateway.
TEST_F(NorvalisSpokeCreationTest, TaggedSubnetsInTheOrderEc2ListsThem) {
    // The fake puts these two on different pages, so the lookup succeeds only if both pages are
    // read.
    auto ec2Backend = taggedSubnets({"10.2.0.0/28", "10.2.0.16/28"});
    cloud::aws::Client ec2("ec2", "us-east-1", {}, ec2Backend);
    cloud::http::Response response;
    stdoutOf([&] {
        response = N::create_spoke_gw(url(), kCid, "acct", "us-east-1", "vpc-1", "", "spoke-1", "t3.small",
                                      "", "", "", "", "", Norvalis::kLogMarker, Norvalis::kIndent, &ec2);
    });
    ASSERT_EQ(ec2Backend->operations(), (std::vector<std::string>{"DescribeSubnets", "DescribeSubnets"}));
    EXPECT_EQ(ec2Backend->calls()[0].params["Filters"],
              base::Dict::parse(R"([{"Name": "tag:nrv_spoke", "Values": ["true"]},
                                    {"Name": "vpc-id", "Values": ["vpc-1"]}])"));
    EXPECT_EQ(actionsSent(), (std::vector<std::string>{"create_spoke_gw", "enable_spoke_ha"}));
    // A tagged subnet is sent as its bare CIDR, without the "~~" and zone that a pair gets.
    EXPECT_EQ(controller().requests()[0].field("public_subnet"), "10.2.0.0/28");
    EXPECT_EQ(controller().requests()[0].field("frenzo_mode"), "off");
    EXPECT_EQ(controller().requests()[1].field("public_subnet"), "10.2.0.16/28");
    // No custom routes were given, so enabling HA is the last step and its answer is the one
    // returned.
    EXPECT_EQ(base::Dict::parse(response.body)["results"], "ha");
}

TEST_F(NorvalisSpokeCreationTest, WithoutExactlyTwoTaggedSubnetsNothingIsSent) {
    // None, one and three: too few and too many are both refused.
    for (const std::vector<std::string>& cidrs :
         {std::vector<std::string>{}, {"10.2.0.0/28"}, {"10.2.0.0/28", "10.2.0.16/28", "10.2.0.32/28"}}) {
        SCOPED_TRACE(cidrs.size());
        cloud::aws::Client ec2("ec2", "us-east-1", {}, taggedSubnets(cidrs));
        int status = -1;
        const std::string out = stdoutOf([&] {
            // The exit is caught inside the captured function, so stdoutOf sees a normal return
            // and hands back the message instead of rethrowing.
            status = exitStatusOf([&] {
                N::create_spoke_gw(url(), kCid, "acct", "us-east-1", "vpc-1", "", "spoke-1", "", "", "", "",
                                   "", "", Norvalis::kLogMarker, Norvalis::kIndent, &ec2);
            });
        });
        EXPECT_EQ(status, 1);
        EXPECT_EQ(out, "nrv_spoke:true Tag is required on exactly two subnets\n");
    }
    // Nothing resets the controller between the rounds, so this one check covers all three counts.
    EXPECT_TRUE(controller().requests().empty());
}

// Both ways of lacking usable subnets are caught up front, so no gateway is left half created on
// the controller.
TEST_F(NorvalisSpokeCreationTest, NoEc2InterfaceEndsTheCommandBeforeAnyRequest) {
    // No EC2 client is passed and no subnets are given, so the lookup cannot start: the command
    // ends with status 1 and an ERROR line naming the network.
    EXPECT_EQ(exitStatusOf([&] { N::create_spoke_gw(url(), kCid, "acct", "eastus", "vnet-1"); }), 1);
    EXPECT_THAT(textsAt(ERROR),
                ElementsAre("**Error** No EC2 access to find the nrv_spoke subnets of vnet-1"));
    EXPECT_TRUE(controller().requests().empty());

    // With the mode on, the subnets must come as a CIDR and a zone letter. The plain string in
    // first place raises an exception here, not a command exit.
    EXPECT_THAT(failureOf([&] {
                    N::create_spoke_gw(url(), kCid, "acct", "eastus", "vnet-1", "", "spoke-1", "",
                                       "10.1.0.0/26", {"10.1.0.64/26", "b"}, "", true);
                }),
                HasSubstr("frenzo_subnet_1 must be a pair"));
    EXPECT_TRUE(controller().requests().empty());
}

TEST_F(NorvalisSpokeCreationTest, RefusedCreationStopsBeforeTheHaGateway) {
    // Takes the place of the accepting reply that SetUp scripted for this action; the other two
    // steps would still be accepted if they were sent.
    controller().script("create_spoke_gw", {refused("quota exceeded")});
    cloud::http::Response response;
    const std::string out = stdoutOf([&] {
        response = N::create_spoke_gw(url(), kCid, "acct", "us-east-1", "vnet-1", "", "spoke-1", "",
                                      {"10.1.0.0/26", "a"}, {"10.1.0.64/26", "b"}, "10.5.0.0/16", true);
    });
    // Routes were passed as well, so this shows that a refusal skips both later steps and not just
    // the HA gateway.
    EXPECT_EQ(actionsSent(), std::vector<std::string>{"create_spoke_gw"});
    EXPECT_THAT(out, HasSubstr("{'return': False, 'reason': 'quota exceeded'}"));
    EXPECT_THAT(textsAt(ERROR),
                ElementsAre("**Error** Failed to create spoke gateway spoke-1. quota exceeded"));
    // The refusal is not thrown: the caller receives the refused response and has to look into its
    // body.
    EXPECT_EQ(base::Dict::parse(response.body)["reason"], "quota exceeded");
}

TEST_F(NorvalisGatewaysTest, TransitGatewayOfAVpc) {
    const auto record = [](const std::string& name, const std::string& tgw) {
        return base::Dict{{"name", name}, {"tgw_name", tgw}};
    };
    // An empty result means the list was read and holds no match; nullopt means it could not be
    // read, and a WARNING says why.
    struct Case {
        std::string name;
        ControllerReply reply;
        std::optional<std::string> result;  // nullopt: no list read
        std::vector<std::string> alerts;
    };
    // The whole list is walked, so a later match replaces an earlier one (tgw-a, then tgw-c) and a
    // broken record after a match still voids the result. A missing key is reported as its quoted
    // name alone, as in 'name'.
    const Case cases[] = {
        {"last match wins",
         accepted(
             {{"results", {record("vpc-1", "tgw-a"), record("vpc-2", "tgw-b"), record("vpc-1", "tgw-c")}}}),
         "tgw-c",
         {}},
        {"other VPCs only", accepted({{"results", {record("vpc-2", "tgw-b")}}}), "", {}},
        {"no attachments", accepted({{"results", base::Dict::array()}}), "", {}},
        {"refused", refused("denied"), std::nullopt, {"  **Alert** denied"}},
        {"no records", accepted(), std::nullopt, {"  **Alert** 'results'"}},
        {"records that are no list",
         accepted({{"results", nullptr}}),
         std::nullopt,
         {"  **Alert** the controller's results of list_all_tgw_attachments are no list"}},
        {"record without a name after a match",
         accepted({{"results", {record("vpc-1", "tgw-a"), {{"tgw_name", "tgw-x"}}}}}),
         std::nullopt,
         {"  **Alert** 'name'"}},
        {"not JSON",
         ControllerReply::text("oops"),
         std::nullopt,
         {"  **Alert** The controller's answer (status 200) is not JSON"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        controller().script("list_all_tgw_attachments", {c.reply});
        EXPECT_EQ(N::list_tgw_name(url(), kCid, "vpc-1"), c.result);
        EXPECT_EQ(textsAt(WARNING), c.alerts);
    }

    startOver();
    // A server error that outlasts the retries is thrown to the caller, not turned into nullopt
    // with an alert as the unreadable answers above are.
    controller().script("list_all_tgw_attachments", {ControllerReply::json(base::Dict::object(), 503)});
    EXPECT_THAT(failureOf([&] { N::list_tgw_name(url(), kCid, "vpc-1"); }), HasSubstr("Max retry exceeded"));
    EXPECT_THAT(textsAt(WARNING), IsEmpty());
}

TEST_F(NorvalisGatewaysTest, DetachFromAwsTransitReturnsTheAnswer) {
    // The replies are used in turn, so the first detach is refused and the second accepted; either
    // way the caller gets the answer itself and the log closes with the matching line.
    controller().script("detach_vpc_from_tgw", {refused("attachment busy"), accepted()});
    const base::Dict first = N::detach_vpc_to_aws_tgw(url(), kCid, "vpc-1", "tgw-a");
    EXPECT_EQ(first["return"], false);
    EXPECT_EQ(lines().back(), (Line{WARNING, "  **Alert** attachment busy"}));
    EXPECT_EQ(N::detach_vpc_to_aws_tgw(url(), kCid, "vpc-1", "tgw-a")["return"], true);
    EXPECT_EQ(lines().back(), (Line{INFO, "  Done"}));
    // 29 is the length of the expected prefix: four spaces of indent and the 25 characters of the
    // marker.
    EXPECT_EQ(textsAt(DEBUG).front().substr(0, 29), "    nrv-migration-function---");
}

// Here a refusal is itself a reason to try again, unlike in the other operations tested in this
// file, where it is reported after one request.
TEST_F(NorvalisGatewaysTest, SecurityDomainSwitchIsRetriedUntilAccepted) {
    controller().script("switch_tgw_attachment_security_domain",
                        {refused("pending"), refused("pending"), accepted({{"results", "third"}})});
    cloud::http::Response response;
    const std::string out = stdoutOf(
        [&] { response = N::switch_tgw_security_domain(url(), kCid, "tgw-a", "Shared", "", "vpc-1"); });
    EXPECT_EQ(base::Dict::parse(response.body)["results"], "third");
    // The wait falls between attempts, so three attempts make two sleeps; the fake clock records
    // them.
    EXPECT_EQ(sleeps(), (std::vector<double>{6, 6}));
    const std::string payloadStart = "nrv-migration-function---Request payload     : \n";
    std::size_t payloadLines = 0;
    // Counts the payload headings by searching on from one character past each hit; the payload is
    // printed again for every attempt.
    for (auto at = out.find(payloadStart); at != std::string::npos; at = out.find(payloadStart, at + 1))
        ++payloadLines;
    EXPECT_EQ(payloadLines, 3u);
    EXPECT_THAT(out, ::testing::EndsWith("\n{'return': True, 'results': 'third'}\n"));

    startOver();
    // This one refusal repeats for as long as the client asks, which drives the retries to their
    // limit.
    controller().script("switch_tgw_attachment_security_domain", {refused("pending")});
    // failureOf sits inside stdoutOf so that the exception is caught before it reaches the
    // capture; it also fails the test if nothing is thrown.
    stdoutOf([&] {
        failureOf([&] { N::switch_tgw_security_domain(url(), kCid, "tgw-a", "Shared", "", "vpc-1"); });
    });
    EXPECT_EQ(controller().requests().size(), 15u);
    // No sleep follows the last attempt: 15 requests leave 14 gaps of 6 seconds, 84 in all.
    EXPECT_EQ(sleeps(), std::vector<double>(14, 6));
    EXPECT_THAT(lines(), IsEmpty());
}

TEST_F(NorvalisGatewaysTest, SecurityDomainsPrintTheirPayloadAndAnswer) {
    controller().script("add_route_domain", {refused("exists")});
    controller().script("list_tgw_security_domain_details", {refused("unknown")});
    // No domain name is passed, so the default "temp123" shows up in the printed payload below.
    const std::string created = stdoutOf([&] { N::create_tgw_security_domain(url(), kCid, "tgw-a"); });
    EXPECT_EQ(created,
              "nrv-migration-function---Request payload     : \n{\n    \"action\": \"add_route_domain\",\n"
              "    \"CID\": \"************\",\n    \"tgw_name\": \"tgw-a\",\n"
              "    \"route_domain_name\": \"temp123\"\n}\n{'return': False, 'reason': 'exists'}\n");
    long status = 0;
    // Listing prints its payload but not the answer, so the output ends at the payload's closing
    // brace; the refusal is left for the caller to find in the response.
    const std::string listed =
        stdoutOf([&] { status = N::list_tgw_security_domain(url(), kCid, "tgw-a", "Shared").status; });
    // The refusal sits in the JSON body of an ordinary 200 answer, so the status alone does not
    // tell whether the action was carried out.
    EXPECT_EQ(status, 200);
    EXPECT_THAT(listed, ::testing::EndsWith("\"route_domain_name\": \"Shared\"\n}\n"));
    // For these two operations a refusal leaves no log line at any level; what they report goes to
    // standard output or the returned response.
    EXPECT_THAT(lines(), IsEmpty());
}

}  // namespace
}  // namespace kelvo::arm::testing
