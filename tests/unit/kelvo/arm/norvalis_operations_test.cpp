// Controller operations: attachments, advertised CIDRs and SNAT, gateway and account queries:
// what each sends, how it judges the answer, what it logs and returns.
#include <gmock/gmock.h>

#include "unit/kelvo/arm/norvalis_fixture.hpp"

namespace kelvo::arm::testing {
namespace {

using base::log::DEBUG;
using base::log::ERROR;
using base::log::INFO;
using base::log::WARNING;
using fakes::ControllerReply;
using fakes::Pairs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using N = Norvalis;

class NorvalisOperationsTest : public NorvalisTest {};

// One row of the table below. The first entry of fields must be the action, because the loop
// scripts the controller's reply under that value.
struct RequestCase {
    std::string name;
    std::function<void(const std::string& url)> call;
    std::string method;
    Pairs fields;
};

TEST_F(NorvalisOperationsTest, EachOperationSendsItsFieldsInOrder) {
    // The rows fix which omitted arguments still produce a field. A CIDR of std::nullopt drops the
    // cidr field while an empty string sends it empty, and a missing gateway name drops
    // gateway_name. Other defaults go out as empty strings or fixed values, such as "no" for
    // acx_gw_only.
    const RequestCase cases[] = {
        {"attach",
         [](auto& u) { N::attach_spoke_to_transit_gw(u, kCid, "spoke-1", "transit-1", "rg:rt1,rg:rt2"); },
         "POST",
         {{"action", "attach_spoke_to_transit_gw"},
          {"CID", kCid},
          {"spoke_gw", "spoke-1"},
          {"transit_gw", "transit-1"},
          {"route_table_list", "rg:rt1,rg:rt2"}}},
        {"attach with no_max_performance and no route tables",
         [](auto& u) { N::attach_spoke_to_transit_gw(u, kCid, "spoke-1", "transit-1", "", "false"); },
         "POST",
         {{"action", "attach_spoke_to_transit_gw"},
          {"CID", kCid},
          {"spoke_gw", "spoke-1"},
          {"transit_gw", "transit-1"},
          {"route_table_list", ""},
          {"no_max_performance", "false"}}},
        {"detach",
         [](auto& u) { N::detach_spoke_from_transit_gw(u, kCid, "spoke-1", "transit-1"); },
         "POST",
         {{"action", "detach_spoke_from_transit_gw"},
          {"CID", kCid},
          {"spoke_gw", "spoke-1"},
          {"transit_gw", "transit-1"}}},
        {"list attached",
         [](auto& u) { N::list_attached_spoke(u, kCid, "transit-1"); },
         "GET",
         {{"action", "list_attached_spoke_gateways"}, {"CID", kCid}, {"transit_gateway_name", "transit-1"}}},
        {"attach_vpc_to_nrv_tgw swaps to the field order",
         [](auto& u) { N::attach_vpc_to_nrv_tgw(u, kCid, "transit-1", "spoke-1", "rt1"); },
         "POST",
         {{"action", "attach_spoke_to_transit_gw"},
          {"CID", kCid},
          {"spoke_gw", "spoke-1"},
          {"transit_gw", "transit-1"},
          {"route_table_list", "rt1"}}},
        {"advertise an empty list",
         [](auto& u) { N::edit_gw_adv_cidr(u, kCid, "spoke-1", ""); },
         "POST",
         {{"action", "edit_gateway_advertised_cidr"},
          {"CID", kCid},
          {"gateway_name", "spoke-1"},
          {"cidr", ""}}},
        {"advertise all VPC CIDRs",
         [](auto& u) { N::edit_gw_adv_cidr(u, kCid, "spoke-1", std::nullopt); },
         "POST",
         {{"action", "edit_gateway_advertised_cidr"}, {"CID", kCid}, {"gateway_name", "spoke-1"}}},
        {"check received CIDR",
         [](auto& u) { N::check_transit_received_cidr(u, kCid, "transit-2", "10.1.0.0/16"); },
         "GET",
         {{"action", "get_transit_or_spoke_gateway_details"},
          {"CID", kCid},
          {"option", "gw_route"},
          {"gateway_name", "transit-2"},
          {"cidr_filter", "10.1.0.0/16"}}},
        {"update spoke",
         [](auto& u) { N::updateSpoke(u, kCid, "spoke-1"); },
         "POST",
         {{"action", "update_encrypted_spoke_vpc_cidrs"}, {"CID", kCid}, {"gateway_name", "spoke-1"}}},
        {"single-IP SNAT, policy ignored without mode",
         [](auto& u) { N::enable_snat(u, kCid, "spoke-1", std::nullopt, "p1", true); },
         "POST",
         {{"action", "enable_snat"}, {"CID", kCid}, {"gateway_name", "spoke-1"}}},
        {"SNAT with a mode",
         [](auto& u) { N::enable_snat(u, kCid, "spoke-1", "customized_snat"); },
         "POST",
         {{"action", "enable_snat"},
          {"CID", kCid},
          {"gateway_name", "spoke-1"},
          {"mode", "customized_snat"},
          {"policy_list", ""},
          {"sync_snat_to_ha", "False"}}},
        {"disable SNAT",
         [](auto& u) { N::disable_snat(u, kCid, "spoke-1"); },
         "POST",
         {{"action", "disable_snat"}, {"CID", kCid}, {"gateway_name", "spoke-1"}}},
        {"gateway info without a name",
         [](auto& u) { N::get_gateway_info(u, kCid); },
         "GET",
         {{"action", "get_gateway_info"}, {"CID", kCid}}},
        {"gateway info",
         [](auto& u) { N::get_gateway_info(u, kCid, "transit-1"); },
         "GET",
         {{"action", "get_gateway_info"}, {"CID", kCid}, {"gateway_name", "transit-1"}}},
        {"gateway list with defaults",
         [](auto& u) { N::list_gateway_info(u, kCid); },
         "GET",
         {{"action", "list_vpcs_summary"}, {"CID", kCid}, {"account_name", ""}, {"acx_gw_only", "no"}}},
        {"accounts with defaults",
         [](auto& u) { N::list_accounts(u, kCid); },
         "GET",
         {{"action", "list_accounts"}, {"CID", kCid}, {"aws_iam_role_based", ""}}},
        {"spoke gateways",
         [](auto& u) { N::list_spoke_gateways(u, kCid); },
         "GET",
         {{"action", "list_primary_and_ha_spoke_gateways"}, {"CID", kCid}}},
        {"caller's payload",
         [](auto& u) {
             // The caller's fields are sent unchanged and in the given order; the CID is there
             // because the caller put it in.
             N::norvalis_post(u, {{"action", "associate_attachment_to_multi_cloud_security_domain"},
                                  {"CID", kCid},
                                  {"domain_name", "d1"},
                                  {"attachment_name", "spoke-1"}});
         },
         "POST",
         {{"action", "associate_attachment_to_multi_cloud_security_domain"},
          {"CID", kCid},
          {"domain_name", "d1"},
          {"attachment_name", "spoke-1"}}},
        {"create subnet group",
         [](auto& u) {
             N::create_subnet_grouping(
                 {{"subnet_grouping",
                   {{{"group_name", "g1"}, {"cidr", "10.1.0.0/24"}, {"subnet_name", "web"}}}}},
                 "spoke-1", u, kCid);
         },
         "POST",
         {{"action", "add_spoke_gateway_subnet_group"},
          {"CID", kCid},
          {"gateway_name", "spoke-1"},
          {"subnet_group_name", "g1"},
          {"subnet_list", R"([ "10.1.0.0/24~~web" ])"}}},
        {"delete subnet group",
         [](auto& u) {
             // Deleting needs the group name alone; the row gives no CIDR or subnet name.
             N::delete_subnet_grouping({{"subnet_grouping", {{{"group_name", "g1"}}}}}, "spoke-1", u, kCid);
         },
         "POST",
         {{"action", "delete_spoke_gateway_subnet_group"},
          {"CID", kCid},
          {"gateway_name", "spoke-1"},
          {"subnet_group_name", "g1"}}},
        {"inspect subnet group",
         [](auto& u) {
             // The group goes out under a composed name: group g1 of spoke-1 becomes
             // SPOKE_SUBNET_GROUP:spoke-1~~g1, in the field that names the spoke gateway.
             N::create_subnet_grouping_inspection({{"subnet_grouping_inspected", {"g1"}}}, "spoke-1",
                                                  "transit-1", u, kCid);
         },
         "POST",
         {{"action", "add_spoke_to_transit_scrutix_inspection"},
          {"CID", kCid},
          {"scrutix_gateway_name", "transit-1"},
          {"spoke_gateway_name", "SPOKE_SUBNET_GROUP:spoke-1~~g1"}}},
        {"end inspection",
         [](auto& u) {
             // Ending the inspection must compose the same name as starting it, or the two
             // requests would speak of different things.
             N::delete_subnet_grouping_inspection({{"subnet_grouping_inspected", {"g1"}}}, "spoke-1",
                                                  "transit-1", u, kCid);
         },
         "POST",
         {{"action", "delete_spoke_from_transit_scrutix_inspection"},
          {"CID", kCid},
          {"scrutix_gateway_name", "transit-1"},
          {"spoke_gateway_name", "SPOKE_SUBNET_GROUP:spoke-1~~g1"}}},
        {"attach to an AWS transit gateway with defaults",
         [](auto& u) { N::attach_vpc_to_aws_tgw(u, kCid); },
         "POST",
         {{"action", "attach_vpc_to_tgw"},
          {"CID", kCid},
          {"region", ""},
          {"vpc_account_name", ""},
          {"vpc_name", ""},
          {"tgw_name", ""},
          {"route_domain_name", "Default_Domain"},
          {"route_table_list", ""},
          {"customized_routes", ""},
          {"customized_route_advertisement", ""}}},
        {"attach to an AWS transit gateway",
         [](auto& u) {
             // The call takes the account before the region, while the form has the region first.
             // Distinct values in each position make a swapped pair of arguments show up.
             N::attach_vpc_to_aws_tgw(u, kCid, "acct", "us-east-1", "vpc-1", "tgw-a", "Shared", "rtb-1",
                                      "10.9.0.0/16", "10.8.0.0/16");
         },
         "POST",
         {{"action", "attach_vpc_to_tgw"},
          {"CID", kCid},
          {"region", "us-east-1"},
          {"vpc_account_name", "acct"},
          {"vpc_name", "vpc-1"},
          {"tgw_name", "tgw-a"},
          {"route_domain_name", "Shared"},
          {"route_table_list", "rtb-1"},
          {"customized_routes", "10.9.0.0/16"},
          {"customized_route_advertisement", "10.8.0.0/16"}}},
        {"detach from an AWS transit gateway",
         [](auto& u) { N::detach_vpc_to_aws_tgw(u, kCid, "vpc-1", "tgw-a"); },
         "POST",
         {{"action", "detach_vpc_from_tgw"}, {"CID", kCid}, {"vpc_name", "vpc-1"}, {"tgw_name", "tgw-a"}}},
        {"transit gateway attachments",
         [](auto& u) { N::list_tgw_name(u, kCid, "vpc-1"); },
         "GET",
         {{"action", "list_all_tgw_attachments"}, {"CID", kCid}}},
        {"create security domain",
         [](auto& u) { N::create_tgw_security_domain(u, kCid, "tgw-a"); },
         "POST",
         {{"action", "add_route_domain"},
          {"CID", kCid},
          {"tgw_name", "tgw-a"},
          {"route_domain_name", "temp123"}}},
        {"delete security domain",
         [](auto& u) { N::delete_tgw_security_domain(u, kCid, "tgw-a"); },
         "POST",
         {{"action", "delete_route_domain"},
          {"CID", kCid},
          {"tgw_name", "tgw-a"},
          {"route_domain_name", "temp123"}}},
        {"security domain details without a domain",
         [](auto& u) { N::list_tgw_security_domain(u, kCid, "tgw-a"); },
         "GET",
         {{"action", "list_tgw_security_domain_details"},
          {"CID", kCid},
          {"tgw_name", "tgw-a"},
          {"route_domain_name", ""}}},
        {"switch security domain, gateway and CIDR not sent",
         [](auto& u) {
             // The VPC name becomes attachment_name. The gateway spoke-1 and the CIDR are accepted
             // as arguments but must not appear among the fields.
             N::switch_tgw_security_domain(u, kCid, "tgw-a", "Shared", "spoke-1", "vpc-1", "10.0.0.0/16");
         },
         "POST",
         {{"action", "switch_tgw_attachment_security_domain"},
          {"CID", kCid},
          {"tgw_name", "tgw-a"},
          {"attachment_name", "vpc-1"},
          {"route_domain_name", "Shared"}}},
    };
    // One answer has to satisfy all the rows. The value list is what list_attached_spoke returns,
    // and the non-empty route table lets check_transit_received_cidr finish on its first request.
    // Without that table the check would try again and break the count of one request.
    const auto answer = accepted(
        {{"results",
          {{"value", base::Dict::array()}, {"gateway_route_table", {{{"route_table", {"10.1.0.0/16"}}}}}}}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        const std::string action = c.fields.front().second;
        controller().script(action, {answer});
        // The captured output is dropped: attach_vpc_to_nrv_tgw prints its payload and answer,
        // which would otherwise land in the test's own output.
        stdoutOf([&] { c.call(url()); });
        const auto requests = controller().requests();
        // Stops the test here on a wrong count, because the lines after it index the first
        // request.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, c.method);
        EXPECT_EQ(requests[0].path, "/v1/api");
        // The lists are compared as wholes, so order counts too: the same fields in another order
        // fail.
        EXPECT_EQ(requests[0].fields, c.fields);
    }
}

// Builds the expected payload text: an opening brace, one field per line indented by four blanks,
// and a comma after each field but the last. Fields a and b give "{", "    a,", "    b" and "}" on
// four lines. The caller passes each field already quoted.
std::string payloadJson(const std::vector<std::string>& fieldLines) {
    std::string out = "{\n";
    for (std::size_t i = 0; i < fieldLines.size(); ++i) {
        out += "    " + fieldLines[i] + (i + 1 < fieldLines.size() ? ",\n" : "\n");
    }
    return out + "}";
}

TEST_F(NorvalisOperationsTest, PayloadLinesMaskTheSessionIdAndCarryTheirPrefix) {
    const std::string m = "nrv-migration-function---Request payload     : \n";
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string line;
    };
    // The indent differs by operation: four blanks for attach, none for gateway info, two for
    // accounts, and the caller's own for norvalis_post, whose prefix also replaces the usual one.
    // Gateway info logs gateway_name as null although the request leaves the field out. The log
    // text is thus not a copy of what was sent.
    const Case cases[] = {
        {"attach with the default indent", [&] { N::attach_spoke_to_transit_gw(url(), kCid, "s", "t"); },
         "    " + m +
             payloadJson({R"("action": "attach_spoke_to_transit_gw")", R"("CID": "************")",
                          R"("spoke_gw": "s")", R"("transit_gw": "t")", R"("route_table_list": "")"})},
        {"gateway info shows a missing name as null", [&] { N::get_gateway_info(url(), kCid); },
         m + payloadJson(
                 {R"("action": "get_gateway_info")", R"("CID": "************")", R"("gateway_name": null)"})},
        {"accounts after two blanks", [&] { N::list_accounts(url(), kCid); },
         "  " + m +
             payloadJson({R"("action": "list_accounts")", R"("CID": "************")",
                          R"("aws_iam_role_based": "")"})},
        {"caller's payload after the given indent",
         [&] {
             // The ordinary literal holds the letter itself, while the raw string in the expected
             // line keeps the backslash and the code as six characters. The log must therefore
             // escape non-ASCII text.
             N::norvalis_post(url(), {{"action", "x"}, {"CID", kCid}, {"note", "\u00e9"}}, "mark-", "  ");
         },
         "  mark-Request payload     : \n" +
             payloadJson({R"("action": "x")", R"("CID": "************")", R"("note": "\u00e9")"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        // All four actions are scripted in each round, though a case uses just one, so that the
        // table needs no action column.
        controller().script("attach_spoke_to_transit_gw", {accepted()});
        controller().script("get_gateway_info", {accepted()});
        controller().script("list_accounts", {accepted()});
        controller().script("x", {accepted()});
        c.call();
        // Exactly one debug line is expected, so a payload logged twice fails too.
        ASSERT_THAT(textsAt(DEBUG), ElementsAre(c.line));
    }
}

// The routine gets the operation's indent plus four blanks: visible on its wait lines.
TEST_F(NorvalisOperationsTest, RequestRoutineGetsTheIndentPlusFourBlanks) {
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string action;
        std::string waitLine;
    };
    const std::string wait = "START: Wait until retry";
    // The expected blanks are the operation's indent plus four: attach has 4 and gives 8, the post
    // is called with 2 and gives 6, and the gateway list has none and gives 4. The post's prefix
    // "m-" also replaces the usual one on the wait line.
    const Case cases[] = {
        {"attach", [&] { N::attach_spoke_to_transit_gw(url(), kCid, "s", "t"); },
         "attach_spoke_to_transit_gw", "        nrv-migration-function---" + wait},
        {"post with an indent",
         [&] {
             N::norvalis_post(url(), {{"action", "x"}}, "m-", "  ");
         },
         "x", "      m-" + wait},
        {"query", [&] { N::list_gateway_info(url(), kCid); }, "list_vpcs_summary",
         "    nrv-migration-function---" + wait},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        // The first body already says return true, so it is the status 503 that makes the routine
        // wait; the second reply then ends the retries.
        controller().script(c.action, {ControllerReply::json({{"return", true}}, 503), accepted()});
        c.call();
        const auto infos = textsAt(INFO);
        ASSERT_FALSE(infos.empty());
        // The wait comes before the operation judges the final answer, so its line is the first at
        // this level. Later lines, such as "  Done", are left out of the comparison.
        EXPECT_EQ(infos.front(), c.waitLine);
    }
}

TEST_F(NorvalisOperationsTest, AttachDetachAndPostReportAlertOrDone) {
    struct Case {
        base::Dict ret;
        Line line;
    };
    // The boolean false and the number 0 count as a refusal, but the string "false" does not: it
    // ends in "  Done" just as true does. Changing this test to one on text would alter the second
    // pair of rows.
    const Case cases[] = {
        {false, {WARNING, "  **Alert** gateway busy"}},
        {0, {WARNING, "  **Alert** gateway busy"}},
        {"false", {INFO, "  Done"}},
        {true, {INFO, "  Done"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ret.dump());
        // The reason is present in all four rows, so the return value alone decides between alert
        // and done.
        const ControllerReply reply = refused("gateway busy", c.ret);
        for (const std::function<cloud::http::Response()>& call :
             std::vector<std::function<cloud::http::Response()>>{
                 [&] { return N::attach_spoke_to_transit_gw(url(), kCid, "s", "t"); },
                 [&] { return N::detach_spoke_from_transit_gw(url(), kCid, "s", "t"); },
                 [&] {
                     return N::norvalis_post(url(), {{"action", "x"}, {"CID", kCid}});
                 }}) {
            startOver();
            controller().script("attach_spoke_to_transit_gw", {reply});
            controller().script("detach_spoke_from_transit_gw", {reply});
            controller().script("x", {reply});
            // A refusal is only logged. The response still comes back to the caller, who sees
            // status 200 and has to read the body to learn of the refusal.
            EXPECT_EQ(call().status, 200);
            const auto& all = lines();
            ASSERT_FALSE(all.empty());
            // Only the last line is compared, since attach and post write their payload line
            // before the verdict.
            EXPECT_EQ(all.back(), c.line);
        }
    }
    // Detach writes no payload line.
    startOver();
    controller().script("detach_spoke_from_transit_gw", {accepted()});
    N::detach_spoke_from_transit_gw(url(), kCid, "s", "t");
    // The whole log is compared here, not just its last line, so a payload line at debug level
    // would fail the test.
    EXPECT_THAT(lines(), ElementsAre(Line{INFO, "  Done"}));
}

TEST_F(NorvalisOperationsTest, ListAttachedSpokes) {
    controller().script("list_attached_spoke_gateways",
                        {accepted({{"results", {{"value", {"spoke-1", "spoke-2"}}}}})});
    // The caller gets the list under results.value, not the response or the whole answer.
    EXPECT_EQ(N::list_attached_spoke(url(), kCid, "transit-1"), base::Dict({"spoke-1", "spoke-2"}));
    EXPECT_EQ(lines().back(), (Line{INFO, "  Done"}));

    startOver();
    controller().script("list_attached_spoke_gateways", {refused("no such transit")});
    // Unlike attach and detach, a refused listing ends the command with status 1, so there is no
    // return value to check.
    EXPECT_EQ(exitStatusOf([&] { N::list_attached_spoke(url(), kCid, "transit-1"); }), 1);
    EXPECT_THAT(textsAt(ERROR), ElementsAre("  **Error** Failed to list attached spoke gateway!",
                                            "  **Error** no such transit"));
    // The command ends before "  Done" could be logged.
    EXPECT_THAT(textsAt(INFO), IsEmpty());
}

TEST_F(NorvalisOperationsTest, AttachVpcToTransitPrintsInsteadOfLogging) {
    controller().script("attach_spoke_to_transit_gw", {refused("not allowed")});
    // Declared outside the lambda because stdoutOf hands back the printed text; the response
    // status has to leave the lambda by reference.
    long status = 0;
    const std::string out =
        stdoutOf([&] { status = N::attach_vpc_to_nrv_tgw(url(), kCid, "transit-1", "spoke-1").status; });
    EXPECT_EQ(status, 200);
    EXPECT_THAT(lines(), IsEmpty());
    // Two things are printed: the payload with the session id masked, then the answer as a
    // dictionary with single quotes and False rather than as JSON. A refusal gets no alert here;
    // it shows only in that printed answer.
    EXPECT_EQ(out, "    nrv-migration-function---Request payload     : \n" +
                       payloadJson({R"("action": "attach_spoke_to_transit_gw")", R"("CID": "************")",
                                    R"("spoke_gw": "spoke-1")", R"("transit_gw": "transit-1")",
                                    R"("route_table_list": "")"}) +
                       "\n{'return': False, 'reason': 'not allowed'}\n");
}

TEST_F(NorvalisOperationsTest, AdvertisedCidrsAreRetriedUntilAccepted) {
    // Two refusals and an acceptance make three requests with two waits of 30 seconds between
    // them.
    controller().script("edit_gateway_advertised_cidr",
                        {refused("not ready"), refused("not ready"), accepted()});
    N::edit_gw_adv_cidr(url(), kCid, "spoke-1", "10.0.0.0/16,10.1.0.0/16");
    EXPECT_EQ(controller().requests().size(), 3u);
    EXPECT_EQ(sleeps(), (std::vector<double>{30, 30}));
    // The payload line is written again for each attempt, so three requests leave three debug
    // lines.
    EXPECT_EQ(textsAt(DEBUG).size(), 3u);
    EXPECT_THAT(textsAt(WARNING),
                ElementsAre("  spoke-1 connection to transit is not ready, retrying in 30 seconds...",
                            "  spoke-1 connection to transit is not ready, retrying in 30 seconds..."));
    EXPECT_THAT(textsAt(INFO), ElementsAre("  Done"));

    startOver();
    // With a refusal that repeats, the operation gives up after 30 requests by raising an error,
    // not by ending the command. The raised text lacks the "retrying" part of the warnings.
    controller().script("edit_gateway_advertised_cidr", {refused("not ready")});
    EXPECT_EQ(failureOf([&] { N::edit_gw_adv_cidr(url(), kCid, "spoke-1"); }),
              "  spoke-1 connection to transit is not ready");
    EXPECT_EQ(controller().requests().size(), 30u);
    // The parentheses matter: this is 29 waits of 30 seconds, one fewer than the requests. Braces
    // would make a list of the two numbers 29 and 30.
    EXPECT_EQ(sleeps(), std::vector<double>(29, 30));

    // Only a false return is a refusal.
    for (const base::Dict& answer : {base::Dict::object(), base::Dict{{"return", "false"}}}) {
        startOver();
        // Neither a missing return nor the string "false" triggers a retry, so one request and "
        // Done" are expected.
        controller().script("edit_gateway_advertised_cidr", {ControllerReply::json(answer)});
        N::edit_gw_adv_cidr(url(), kCid, "spoke-1");
        EXPECT_EQ(controller().requests().size(), 1u);
        EXPECT_THAT(textsAt(INFO), ElementsAre("  Done"));
    }
}

TEST_F(NorvalisOperationsTest, ReceivedCidrCheck) {
    // Wraps the given tables as results.gateway_route_table of an accepted answer, so that the
    // rows below differ only in the tables.
    const auto routes = [](base::Dict tables) {
        return accepted({{"results", {{"gateway_route_table", std::move(tables)}}}});
    };
    // The failure text and done are separate because a call can return without having seen the
    // route, as the "no results" row shows.
    struct Case {
        std::string name;
        ControllerReply reply;
        std::size_t requests;
        std::string failure;  // empty: the call returns
        bool done;
    };
    // An empty route_table, an empty list of tables and a refusal are each tried 10 times and then
    // raised, with a different text for each. An accepted answer without results is not retried:
    // the call returns after one request and logs no line at INFO.
    const Case cases[] = {
        {"route learned", routes({{{"route_table", {{{"dest", "10.1.0.0/16"}}}}}}), 1, "", true},
        {"route never learned", routes({{{"route_table", base::Dict::array()}}}), 10,
         "  s2c transit-2 did not receive 10.1.0.0/16 yet", false},
        {"controller refuses", refused("down"), 10, "  failed to connect to transit-2", false},
        {"no results", accepted(), 1, "", false},
        {"no route table at all", routes(base::Dict::array()), 10,
         "gateway_route_table of transit-2 holds no route table", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        controller().script("get_transit_or_spoke_gateway_details", {c.reply});
        const auto call = [&] { N::check_transit_received_cidr(url(), kCid, "transit-2", "10.1.0.0/16"); };
        if (c.failure.empty()) {
            call();
        } else {
            EXPECT_EQ(failureOf(call), c.failure);
        }
        EXPECT_EQ(controller().requests().size(), c.requests);
        // One wait lies between two requests: 10 requests give 9 waits of 30 seconds, and a single
        // request gives an empty list.
        EXPECT_EQ(sleeps(), std::vector<double>(c.requests - 1, 30));
        // Only the number of INFO lines is checked: one when the route was found, none otherwise,
        // including the case that returns quietly.
        EXPECT_EQ(textsAt(INFO).size(), c.done ? 1u : 0u);
    }
}

TEST_F(NorvalisOperationsTest, SnatAndSpokeUpdateReportEveryAnswerButATrueReturn) {
    struct Op {
        std::string action;
        std::function<void()> call;
        std::string error;
    };
    // The expected errors end in "quota", the reason scripted below; the controller's reason is
    // appended to the operation's own text.
    const Op ops[] = {
        {"update_encrypted_spoke_vpc_cidrs", [&] { N::updateSpoke(url(), kCid, "spoke-1"); },
         "**Error** Failed to update spoke CIDR on spoke-1. quota"},
        {"enable_snat", [&] { N::enable_snat(url(), kCid, "spoke-1"); },
         "**Error** Failed to update SNAT on spoke-1. quota"},
        {"disable_snat", [&] { N::disable_snat(url(), kCid, "spoke-1"); },
         "**Error** Failed to disable SNAT on spoke-1. quota"},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.action);
        // A false return, the string "true" and a missing return must all be reported. This is
        // stricter than edit_gw_adv_cidr, which takes a missing return as success, so the two ways
        // of judging an answer cannot be merged.
        for (const base::Dict& answer :
             {base::Dict{{"return", false}, {"reason", "quota"}},
              base::Dict{{"return", "true"}, {"reason", "quota"}}, base::Dict{{"reason", "quota"}}}) {
            startOver();
            controller().script(op.action, {ControllerReply::json(answer)});
            // The call returns normally even when the answer is bad; the error line is the sign of
            // failure tested here.
            op.call();
            EXPECT_THAT(textsAt(ERROR), ElementsAre(op.error)) << answer.dump();
        }
        startOver();
        controller().script(op.action, {accepted()});
        op.call();
        EXPECT_THAT(textsAt(ERROR), IsEmpty());
        // Success is silent for these three operations: no "  Done" line follows, unlike attach
        // and detach.
        EXPECT_THAT(textsAt(INFO), IsEmpty());
    }
}

// What disable_snat asks for is there: no error line, and an undo counts it as done.
TEST_F(NorvalisOperationsTest, DisablingSnatThatIsOffAlreadyIsNoError) {
    // Two wordings stand for the same state, one with the gateway's name and one without, and both
    // must be recognised.
    for (const std::string reason : {"SNAT is not enabled on spoke-1", "SNAT already disabled"}) {
        SCOPED_TRACE(reason);
        startOver();
        controller().script("disable_snat", {refused(reason)});
        N::disable_snat(url(), kCid, "spoke-1");
        EXPECT_THAT(textsAt(ERROR), IsEmpty());
        // The return value is still false here, yet the outcome is logged at INFO with the
        // controller's reason added, so the log keeps what the controller said.
        EXPECT_THAT(textsAt(INFO), ElementsAre("  SNAT is off on spoke-1 already: " + reason));
    }
}

// A refusal counts an undo as done only when its reason says the thing is not there, naming
// whole what the undo is about (the domain, the transit gateway): a gateway "not in up state"
// is not out of a domain.
TEST(NorvalisRefusalTest, OnlyAReasonSayingTheThingIsNotThereCountsAnUndoAsDone) {
    using U = N::Undo;
    // The subject is the domain or transit gateway the undo is about. It is empty for Remove and
    // DisableSnat, whose rows are decided by the reason alone.
    struct Case {
        U undo;
        std::string subject;
        std::string reason;
        bool undone;
    };
    // Letter case and a final full stop do not matter, but the name must match whole: "prod" is
    // not found in "prod-2", nor "transit-1" in "transit-10". An empty subject makes LeaveDomain
    // and JoinDomain answer false. "Does not exist" settles Remove for the subnet group, but
    // settles LeaveDomain only when said of the domain; a missing gateway proves nothing there.
    // Attach and JoinDomain look for the opposite state, "already attached to" or "already in", so
    // a "not" before the name must give false.
    for (const Case& c : std::vector<Case>{
             {U::Remove, "", "Subnet group g1 does not exist on spoke-1", true},
             {U::Remove, "", "Subnet group g1 DOES NOT EXIST", true},
             {U::Remove, "", "gateway is busy", false},
             {U::LeaveDomain, "prod", "spoke-1 is not in prod", true},
             {U::LeaveDomain, "Prod", "spoke-1 is NOT IN prod.", true},
             {U::LeaveDomain, "prod", "Domain prod does not exist", true},
             {U::LeaveDomain, "prod", "Gateway spoke-1 is not in up state", false},
             {U::LeaveDomain, "prod", "spoke-1 is not in prod-2", false},
             {U::LeaveDomain, "prod", "Gateway spoke-1 does not exist", false},
             {U::LeaveDomain, "prod", "spoke-1 is not attached", false},
             {U::LeaveDomain, "", "spoke-1 is not in prod", false},
             {U::Detach, "transit-1", "spoke-1 is not attached to transit-1", true},
             {U::Detach, "transit-1", "spoke-1 is already detached from transit-1", true},
             {U::Detach, "transit-1", "spoke-1 is not attached to transit-10", false},
             {U::Detach, "transit-1", "Gateway spoke-1 does not exist", false},
             {U::Detach, "transit-1", "spoke-1 is not in prod", false},
             {U::DisableSnat, "", "SNAT is not enabled on spoke-1", true},
             {U::DisableSnat, "", "SNAT already disabled", true},
             {U::DisableSnat, "", "Gateway spoke-1 is not enabled", false},
             {U::DisableSnat, "", "Gateway spoke-1 does not exist", false},
             {U::DisableSnat, "", "", false},
             {U::Attach, "transit-1", "spoke-1 is already attached to transit-1", true},
             {U::Attach, "transit-1", "spoke-1 is already attached to transit-2", false},
             {U::Attach, "transit-1", "spoke-1 is not attached to transit-1", false},
             {U::Attach, "transit-1", "transit-1 is busy", false},
             {U::JoinDomain, "prod-domain", "spoke-vnet-v is already in prod-domain", true},
             {U::JoinDomain, "Prod-Domain", "spoke-vnet-v is ALREADY IN prod-domain.", true},
             {U::JoinDomain, "prod", "spoke-vnet-v is already in prod-domain", false},
             {U::JoinDomain, "prod-domain", "spoke-vnet-v is already in dev-domain", false},
             {U::JoinDomain, "prod-domain", "Domain prod-domain does not exist", false},
             {U::JoinDomain, "prod-domain", "spoke-vnet-v is not in prod-domain", false},
             {U::JoinDomain, "", "spoke-vnet-v is already in prod-domain", false},
         }) {
        SCOPED_TRACE(c.subject + ": " + c.reason);
        // The reason comes first and the subject last, unlike the order in Case. Both are strings,
        // so swapping them would still compile.
        EXPECT_EQ(N::refusalSaysUndone(c.reason, c.undo, c.subject), c.undone);
    }
}

TEST_F(NorvalisOperationsTest, SpokeGatewaysAndTheirAdvertisedCidrs) {
    // include_cidr_list is a list for one gateway and an empty string for the other; both forms
    // have to pass through unchanged.
    const auto gateways = base::Dict::array({{{"name", "spoke-1"}, {"include_cidr_list", {"10.0.0.0/16"}}},
                                             {{"name", "spoke-1-hagw"}, {"include_cidr_list", ""}}});
    controller().script("list_primary_and_ha_spoke_gateways", {accepted({{"results", gateways}})});
    // Three readers of the same listing: list_spoke_gateways returns the whole answer,
    // listSpokeGateways just its results, and get_spoke_gw_adv_cidr a map from gateway name to
    // include_cidr_list.
    EXPECT_EQ(N::list_spoke_gateways(url(), kCid), base::Dict({{"return", true}, {"results", gateways}}));
    EXPECT_EQ(N::listSpokeGateways(url(), kCid), gateways);
    EXPECT_EQ(N::get_spoke_gw_adv_cidr(url(), kCid),
              base::Dict({{"spoke-1", {"10.0.0.0/16"}}, {"spoke-1-hagw", ""}}));

    startOver();
    controller().script("list_primary_and_ha_spoke_gateways", {accepted({{"results", base::Dict::array()}})});
    // An empty list is a valid answer meaning no gateways. It gives an empty array or an empty
    // object, and must not raise the error that a missing list does.
    EXPECT_EQ(N::listSpokeGateways(url(), kCid), base::Dict::array());
    EXPECT_EQ(N::get_spoke_gw_adv_cidr(url(), kCid), base::Dict::object());
    EXPECT_EQ(textsAt(DEBUG).size(), 2u);
    // Together with the count above, this shows that the two calls wrote one payload line each and
    // nothing at another level.
    EXPECT_EQ(lines().size(), 2u);
}

// A listing without its list tells nothing of any gateway: both readers raise why, and log
// nothing of their own.
TEST_F(NorvalisOperationsTest, ASpokeListingWithoutItsListIsNoAnswer) {
    const std::string unlisted = "the controller did not list its spoke gateways: ";
    // The return is judged before the results: "maybe" or no return at all counts as refused even
    // with a list present. Once accepted, the results must be an array, so a single gateway given
    // as an object is turned down. The reason is appended only where the answer has one.
    const std::vector<std::pair<ControllerReply, std::string>> cases = {
        {refused("session expired"), unlisted + "refused: session expired"},
        {ControllerReply::json({{"return", false}}), unlisted + "refused"},
        {ControllerReply::json({{"return", "maybe"}, {"results", base::Dict::array()}}), unlisted + "refused"},
        {ControllerReply::json({{"results", base::Dict::array()}}), unlisted + "refused"},
        {ControllerReply::json(base::Dict::array()), unlisted + "refused"},
        {accepted(), unlisted + "its answer has no list of results"},
        {accepted({{"results", {{"name", "spoke-1"}}}}), unlisted + "its answer has no list of results"},
    };
    for (const auto& [reply, why] : cases) {
        SCOPED_TRACE(why + " " + reply.body);
        startOver();
        controller().script("list_primary_and_ha_spoke_gateways", {reply});
        for (const auto& read : std::vector<std::function<void()>>{[&] { N::listSpokeGateways(url(), kCid); },
                                                                   [&] { N::get_spoke_gw_adv_cidr(url(), kCid); }}) {
            // The catch names SpokesUnlisted, so the type is tested as well as the text; an
            // exception of an unrelated type would leave the loop and fail the test.
            try {
                read();
                // Reached only if the reader returns, that is, if it took the bad answer for a
                // listing.
                ADD_FAILURE() << "taken for a list";
            } catch (const SpokesUnlisted& e) {
                EXPECT_EQ(e.what(), why);
            }
        }
        // Equal counts mean that the log holds payload lines at DEBUG and nothing else, whatever
        // their number.
        EXPECT_EQ(lines().size(), textsAt(DEBUG).size());
    }
    startOver();
    controller().script("list_primary_and_ha_spoke_gateways", {refused("busy")});
    // list_spoke_gateways does not raise on a refusal but returns null, so its callers must test
    // for that before using the result.
    EXPECT_TRUE(N::list_spoke_gateways(url(), kCid).is_null());
}

TEST_F(NorvalisOperationsTest, QueriesHandBackTheResponseUnread) {
    // A body that is not JSON would make a parse fail; getting it back unchanged shows that
    // get_gateway_info leaves parsing to its caller.
    controller().script("get_gateway_info", {ControllerReply::text("not json")});
    controller().script("list_accounts", {refused("denied")});
    EXPECT_EQ(N::get_gateway_info(url(), kCid, "t").body, "not json");
    // The refusal is neither raised nor turned into an exit: the caller finds the reason only by
    // parsing the body.
    EXPECT_EQ(base::Dict::parse(N::list_accounts(url(), kCid, "false").body)["reason"], "denied");
    // The optional last argument replaces the empty default in the aws_iam_role_based field and is
    // sent as the text given.
    EXPECT_EQ(controller().requests().back().field("aws_iam_role_based"), "false");
}

}  // namespace
}  // namespace kelvo::arm::testing
