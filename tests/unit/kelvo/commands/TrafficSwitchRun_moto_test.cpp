// The switch-traffic run of one VPC through the director, on moto and the controller model:
// what a forward run changes its revert puts back, a dry run changes nothing, the guard
// refuses a switched VPC, and the revert record on disk always covers what was done.
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/renames.hpp"
#include "support/world/placeholders.hpp"
#include "switch_run_fixture.hpp"
#include "test_paths.hpp"

namespace kelvo::commands {
namespace {

using base::Dict;
using testing::SwitchRunTest;

// What changed from before to after, as a JSON patch: empty when nothing did.
Dict changes(const Dict& before, const Dict& after) { return Dict::diff(before, after); }

class TrafficSwitchRun : public SwitchRunTest {
protected:
    // Whether revert.json keeps the VPC marked as owed to the next revert.
    bool owed(const std::string& name) const {
        return Terraform::revertOwed(Terraform::readRevertInfo(),
                                     Terraform::vpcRecordKey(testing::kAccountId, testing::kRegion, vpcId(name)));
    }
};

TEST_F(TrafficSwitchRun, ForwardThenRevertGivesEverythingBack) {
    const Dict cloudBefore = cloudState();
    const Dict controllerBefore = controllerState();
    const std::string fileBefore = contents(vpcFilePath("zoned"));
    forward("zoned", runOptions(false, {{"az_affinity", true}}));
    EXPECT_NE(cloudState(), cloudBefore);
    EXPECT_NE(controllerState(), controllerBefore);
    const std::string recorded = contents(revertFilePath());
    revert("zoned", runOptions(true, {{"az_affinity", true}}));
    EXPECT_EQ(changes(cloudBefore, cloudState()), Dict::array());
    EXPECT_EQ(changes(controllerBefore, controllerState()), Dict::array());
    EXPECT_EQ(contents(vpcFilePath("zoned")), fileBefore);
    EXPECT_EQ(contents(revertFilePath()), recorded);
}


// Each SNAT rule set by a forward run is taken off by its revert; a second switch and revert
// of the same VPC re-creates every transit-gateway route once and leaves revert.json as the
// switch wrote it.
TEST_F(TrafficSwitchRun, EachSnatRuleAndASecondRoundTripComeBackWhole) {
    const Dict policies = Dict::array({{{"src_ip", "10.4.0.0/16"}, {"new_src_ip", "$private_ip"}}});
    struct Case {
        const char* name;
        Dict snat;
        std::string mode;  // what the forward run leaves on the spoke
    };
    const std::vector<Case> cases = {
        {"single IP of the VPC", {{"customized_single_ip_snat", true}}, "customized_snat"},
        {"egress with policies", {{"enable_spoke_egress", true}, {"snat_policies", policies}}, "customized_snat"},
        {"egress without policies", {{"enable_spoke_egress", true}}, "single_ip"},
        {"policies alone", {{"enable_spoke_egress", false}, {"snat_policies", policies}}, "customized_snat"},
        {"egress as a number", {{"enable_spoke_egress", 2}}, "single_ip"},
    };
    const Dict cloudBefore = cloudState();
    const Dict controllerBefore = controllerState();
    const std::string fileBefore = contents(vpcFilePath("plain"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Dict yaml = vpcOptions("plain", c.snat);
        for (int round = 0; round < 2; ++round) {
            run("plain", runOptions(false), yaml);
            EXPECT_EQ(controllerState()["gateways"]["spoke-p"]["snat"]["mode"], c.mode);
            const std::string recorded = contents(revertFilePath());
            run("plain", runOptions(true), yaml);
            EXPECT_EQ(contents(revertFilePath()), recorded);
            EXPECT_EQ(changes(cloudBefore, cloudState()), Dict::array());
            EXPECT_EQ(changes(controllerBefore, controllerState()), Dict::array());
            EXPECT_EQ(contents(vpcFilePath("plain")), fileBefore);
        }
        const Dict record = Terraform::readRevertInfo();
        for (const auto& [key, cidrs] : record["static"].items()) EXPECT_EQ(cidrs, Dict::array({"10.4.0.0/16"})) << key;
    }
}

// Route searches and creations answered from a script, for what moto never answers.
class TrafficSwitchRunScripted : public TrafficSwitchRun {
protected:
    void script(const std::string& operation) { backend->answerFrom("ec2", operation, scripted); }
    void unscript(const std::string& operation) { backend->answerFrom("ec2", operation, nullptr); }
    // The destinations of a transit-gateway route table as the world holds them.
    std::vector<std::string> routesIn(const std::string& table) const {
        std::vector<std::string> out;
        const Dict state = cloudState();
        for (const Dict& route :
             state["TransitGatewayRouteTableContents"][id("transitGatewayRouteTable", table)]["Routes"])
            out.push_back(route["DestinationCidrBlock"].get<std::string>());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> errorLines() const { return texts(base::log::ERROR, true); }
    bool logged(const std::string& line) const {
        const std::vector<std::string> lines = errorLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // The next revert of the VPC ends without an error line, takes the mark off and gives the
    // world and the controller back.
    void expectTheRevertFinishes(const std::string& name, const Dict& cloudBefore, const Dict& controllerBefore) {
        all->clear();
        revert(name);
        EXPECT_EQ(errorLines(), std::vector<std::string>{});
        EXPECT_FALSE(owed(name));
        EXPECT_EQ(changes(cloudBefore, cloudState()), Dict::array());
        EXPECT_EQ(changes(controllerBefore, controllerState()), Dict::array());
    }
    // A revert of the VPC in which AWS refuses to re-create every route.
    void revertRefusingRoutes(const std::string& name) {
        scripted->on("CreateTransitGatewayRoute").fail("IncorrectState", "route table busy");
        script("CreateTransitGatewayRoute");
        revert(name);
        unscript("CreateTransitGatewayRoute");
    }

    std::shared_ptr<fakes::aws::ScriptedBackend> scripted = std::make_shared<fakes::aws::ScriptedBackend>();
};

// A search that says more routes exist than it returned: the run deletes and records only
// what it saw, goes on, and its revert gives back exactly that.
TEST_F(TrafficSwitchRunScripted, ATruncatedRouteSearchDeletesAndRecordsOnlyWhatItSaw) {
    const std::string rt1 = id("transitGatewayRouteTable", "rt1");
    const std::string att4 = id("transitGatewayAttachment", "att4");
    ec2->call("CreateTransitGatewayRoute", {{"DestinationCidrBlock", "10.44.0.0/16"},
                                            {"TransitGatewayRouteTableId", rt1},
                                            {"TransitGatewayAttachmentId", att4}});
    const Dict cloudBefore = cloudState();
    const Dict controllerBefore = controllerState();
    const auto attachmentFilter = [&](const std::string& attachment) {
        return Dict::array({{{"Name", "attachment.transit-gateway-attachment-id"}, {"Values", {attachment}}},
                            {{"Name", "type"}, {"Values", {"static"}}}});
    };
    scripted->on("SearchTransitGatewayRoutes")
        .reply(Dict{{"Routes", Dict::array()}, {"AdditionalRoutesAvailable", false}});
    scripted->on("SearchTransitGatewayRoutes")
        .where({{"TransitGatewayRouteTableId", rt1}, {"Filters", attachmentFilter(att4)}})
        .onCall(1)
        .reply(Dict{{"Routes",
                     {{{"DestinationCidrBlock", "10.4.0.0/16"},
                       {"Type", "static"},
                       {"State", "active"},
                       {"TransitGatewayAttachments", {{{"TransitGatewayAttachmentId", att4}}}}}}},
                    {"AdditionalRoutesAvailable", true}});
    script("SearchTransitGatewayRoutes");
    forward("plain");
    unscript("SearchTransitGatewayRoutes");
    EXPECT_TRUE(logged("  **Error** not all static routes of " + rt1 + " to " + att4 +
                       " were seen: the rest stay and are not recorded"));
    EXPECT_EQ(routesIn("rt1"),
              (std::vector<std::string>{"10.1.0.0/16", "10.11.0.0/16", "10.2.0.0/16", "10.44.0.0/16"}));
    const Dict record = Terraform::readRevertInfo();
    Dict recorded = Dict::array();
    for (const auto& [key, cidrs] : record["static"].items())
        for (const Dict& cidr : cidrs) recorded.push_back(cidr);
    EXPECT_EQ(recorded, Dict::array({"10.4.0.0/16"}));
    EXPECT_FALSE(record["propagated"].empty()) << "the run went on to the propagations";
    revert("plain");
    EXPECT_EQ(changes(cloudBefore, cloudState()), Dict::array());
    EXPECT_EQ(changes(controllerBefore, controllerState()), Dict::array());
}

// A route AWS refuses to re-create is an error line and stays owed: the rest of the revert
// still runs, revert.json keeps the VPC marked, a forward run meanwhile is refused before it
// changes or drops anything, and the next revert (the command's take-up finds the mark) brings
// the route back. Then the VPC switches and reverts as one never reverted.
TEST_F(TrafficSwitchRunScripted, ARefusedRouteCreationStaysOwedAndNoForwardRunTakesItAway) {
    const Dict cloudBefore = cloudState();
    const Dict controllerBefore = controllerState();
    const std::string fileBefore = contents(vpcFilePath("plain"));
    forward("plain");
    revertRefusingRoutes("plain");
    EXPECT_TRUE(
        logged("  **Alert** An error occurred (IncorrectState) when calling the CreateTransitGatewayRoute "
               "operation: route table busy"));
    EXPECT_TRUE(logged("  **Error** the revert of " + vpcId("plain") +
                       " is not finished: revert.json keeps it owed, run kelvo.switch_traffic --revert again"));
    EXPECT_EQ(scripted->callsTo("CreateTransitGatewayRoute").size(), 1u);
    Dict withoutRoute = cloudBefore;
    Dict& routes =
        withoutRoute["TransitGatewayRouteTableContents"][id("transitGatewayRouteTable", "rt1")]["Routes"];
    routes.erase(std::remove_if(routes.begin(), routes.end(),
                                [](const Dict& r) { return r["DestinationCidrBlock"] == "10.4.0.0/16"; }),
                 routes.end());
    EXPECT_EQ(changes(withoutRoute, cloudState()), Dict::array()) << "all but the refused route is back";
    EXPECT_EQ(changes(controllerBefore, controllerState()), Dict::array());
    EXPECT_EQ(contents(vpcFilePath("plain")), fileBefore) << "cut and set back before any cloud restore";
    EXPECT_TRUE(owed("plain"));

    const std::string recorded = contents(revertFilePath());
    const Dict cloudOwed = cloudState();
    all->clear();
    forward("plain");
    EXPECT_EQ(errorLines(), std::vector<std::string>{"**Error** Cannot perform kelvo.switch_traffic for " +
                                                     vpcId("plain") +
                                                     " because revert.json records a revert of it that is not "
                                                     "finished: run kelvo.switch_traffic --revert first."});
    EXPECT_EQ(contents(revertFilePath()), recorded) << "nothing dropped";
    EXPECT_EQ(changes(cloudOwed, cloudState()), Dict::array());
    EXPECT_EQ(contents(vpcFilePath("plain")), fileBefore);

    expectTheRevertFinishes("plain", cloudBefore, controllerBefore);
    forward("plain");
    revert("plain");
    EXPECT_EQ(changes(cloudBefore, cloudState()), Dict::array());
    EXPECT_EQ(changes(controllerBefore, controllerState()), Dict::array());
    EXPECT_EQ(contents(vpcFilePath("plain")), fileBefore);
    EXPECT_FALSE(owed("plain"));
}

// What the transit-gateway restores of a revert rely on and do not get (AWS refusing a read,
// the VPC's attachment existing but not available) is an error line: the VPC stays owed, a
// forward run meanwhile is turned away without a change, and the next revert gives the routes
// and propagations back and takes the mark off.
TEST_F(TrafficSwitchRunScripted, ARestoreThatCannotReadItsTargetStaysOwed) {
    struct Case {
        const char* name;
        std::string operation;
        std::string errorStart;  // of the error line the restore logs
        bool modifying = false;  // answered with the attachments in state modifying, not refused
    };
    const std::string attachment = id("transitGatewayAttachment", "att4");
    const std::vector<Case> cases = {
        {"attachments unreadable", "DescribeTransitGatewayVpcAttachments",
         "  **Error** the transit-gateway static routes of " + vpcId("plain") + " not restored: An error occurred"},
        {"route tables unreadable", "DescribeTransitGatewayRouteTables",
         "  **Error** the transit-gateway static routes of " + vpcId("plain") + " not restored: An error occurred"},
        {"propagations unreadable", "GetTransitGatewayAttachmentPropagations",
         "  **Error** the transit-gateway route table propagations of " + vpcId("plain") + " not restored: "},
        {"routes unreadable", "SearchTransitGatewayRoutes",
         "  **Error** the transit-gateway static routes of " + vpcId("plain") + " not restored: "},
        {"attachment modifying", "DescribeTransitGatewayVpcAttachments",
         "  **Error** attachment " + attachment + " is modifying, not available: ", true},
    };
    const Dict cloudBefore = cloudState();
    const Dict controllerBefore = controllerState();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forward("plain");
        if (c.modifying) {
            Dict listed = ec2->call(c.operation)["TransitGatewayVpcAttachments"];
            for (Dict& a : listed) a["State"] = "modifying";
            scripted->on(c.operation).reply(Dict{{"TransitGatewayVpcAttachments", listed}});
        } else {
            scripted->on(c.operation).fail("UnauthorizedOperation", "not allowed");
        }
        script(c.operation);
        all->clear();
        revert("plain");
        unscript(c.operation);
        const std::vector<std::string> errors = errorLines();
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                                [&](const std::string& line) { return line.starts_with(c.errorStart); }))
            << fmt::format("{}", fmt::join(errors, "\n"));
        EXPECT_TRUE(logged("  **Error** the revert of " + vpcId("plain") +
                           " is not finished: revert.json keeps it owed, run kelvo.switch_traffic --revert again"));
        EXPECT_TRUE(owed("plain"));

        const Dict cloudOwed = cloudState();
        const std::string recorded = contents(revertFilePath());
        forward("plain");
        EXPECT_EQ(changes(cloudOwed, cloudState()), Dict::array());
        EXPECT_EQ(contents(revertFilePath()), recorded);
        expectTheRevertFinishes("plain", cloudBefore, controllerBefore);
        if (HasFailure()) return;
    }
}

// A revert run again over a world already back (here the operator re-created the refused
// routes by hand) counts what is back as restored: it sends no change to AWS or the
// controller, leaves the VPC file alone, logs no error, and the mark goes.
TEST_F(TrafficSwitchRunScripted, ARevertRunAgainCountsWhatIsBackAsRestored) {
    const Dict cloudBefore = cloudState();
    const Dict controllerBefore = controllerState();
    forward("zoned", runOptions(false, {{"az_affinity", true}}));
    revertRefusingRoutes("zoned");
    ASSERT_TRUE(owed("zoned"));
    for (const auto& [table, cidr, attachment] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"rt1", "10.1.0.0/16", "att1"}, {"rt1", "10.11.0.0/16", "att1"}, {"rt2", "10.1.0.0/16", "att2"}})
        ec2->call("CreateTransitGatewayRoute",
                  {{"DestinationCidrBlock", cidr},
                   {"TransitGatewayRouteTableId", id("transitGatewayRouteTable", table)},
                   {"TransitGatewayAttachmentId", id("transitGatewayAttachment", attachment)}});
    ASSERT_EQ(changes(cloudBefore, cloudState()), Dict::array());
    backend->clear();
    controller().reset();
    all->clear();
    {
        testsupport::RenamesInto account(accountFolder());
        revert("zoned", runOptions(true, {{"az_affinity", true}}));
        EXPECT_EQ(account.count(vpcFileName("zoned")), 0) << "its revert cut and set the file back already";
    }
    for (const std::string& op : backend->operations()) EXPECT_TRUE(testsupport::moto::isRead(op)) << op;
    for (const std::string& action : actions()) EXPECT_FALSE(changesController(action)) << action;
    EXPECT_EQ(errorLines(), std::vector<std::string>{});
    EXPECT_FALSE(owed("zoned"));
    EXPECT_EQ(changes(cloudBefore, cloudState()), Dict::array());
    EXPECT_EQ(changes(controllerBefore, controllerState()), Dict::array());
    const std::vector<std::string> lines = texts(base::log::INFO, true);
    const std::string rt1 = id("transitGatewayRouteTable", "rt1");
    for (const std::string& expected :
         {"  10.1.0.0/16 already in " + rt1, "  10.11.0.0/16 already in " + rt1,
          "  10.1.0.0/16 already in " + id("transitGatewayRouteTable", "rt2"),
          "  propogation for " + rt1 + " already enabled"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
}

// One row of the step table: the direction and the options that pick the run's steps, and
// what the run then does on each fake, in order.
struct StepCase {
    const char* name;
    const char* vpc;  // zoned has the VPC option az_affinity, plain has not
    bool revert;
    bool dryRun = false;
    bool staging = false;
    bool runAz = false;
    bool rmStatic = true;
    bool rmPropagated = true;
    std::vector<std::string> controller = {};  // changing controller actions
    std::vector<std::string> aws = {};         // changing AWS calls, repeats in a row shown once
    std::vector<std::string> steps = {};       // the run's "- " lines
    bool recordStored = false;                 // revert.json written by the run
    bool fileSwitched = false;                 // the VPC file says switch_traffic = true after it
};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class TrafficSwitchSteps : public TrafficSwitchRun {
protected:
    Dict options(const StepCase& c, bool reverting, bool dry, bool rmStatic, bool rmPropagated) const {
        return runOptions(reverting, {{"dry_run", dry},
                                      {"az_affinity", c.runAz},
                                      {"rm_static_route", rmStatic},
                                      {"rm_propagated_route", rmPropagated}});
    }
    Dict options(const StepCase& c, bool reverting, bool dry) const {
        return options(c, reverting, dry, c.rmStatic, c.rmPropagated);
    }
    Dict yaml(const StepCase& c) const {
        return vpcOptions(c.vpc, {{"configure_staging_attachment", c.staging}});
    }
    static void setDryRun(bool dry) {
        res::Globals::setDryRun(dry);
        if (dry) {
            Aws::setDryRun();
        } else {
            Aws::resetForTest();
        }
    }
    // The measured run, between a fresh start and a revert that gives the start back. A
    // measured revert follows a forward run that removed every route it could.
    void measure(const StepCase& c) {
        std::filesystem::remove(revertFilePath());
        std::filesystem::remove(Terraform::getTmpPath() + "/" + mementoFile(c.vpc));
        startVpcFile(c.vpc);
        if (c.revert) run(c.vpc, options(c, false, false, true, true), yaml(c));
        const std::string recordBefore = contents(revertFilePath());
        controller().reset();
        backend->clear();
        capture->clear();
        setDryRun(c.dryRun);
        run(c.vpc, options(c, c.revert, c.dryRun), yaml(c));
        setDryRun(false);
        controllerActions.clear();
        for (const std::string& action : actions())
            if (changesController(action)) controllerActions.push_back(action);
        awsCalls.clear();
        for (const std::string& op : backend->operations())
            if (!testsupport::moto::isRead(op) && (awsCalls.empty() || awsCalls.back() != op))
                awsCalls.push_back(op);
        steps.clear();
        for (const std::string& line : texts())
            if (line.starts_with("- ")) steps.push_back(line);
        recordStored = contents(revertFilePath()) != recordBefore;
        fileSwitched = contents(vpcFilePath(c.vpc)).find("switch_traffic = true") != std::string::npos;
        if (c.revert != c.dryRun) return;  // a real revert, or a dry forward: nothing to give back
        run(c.vpc, options(c, true, false), yaml(c));
    }

    std::vector<std::string> controllerActions, awsCalls, steps;
    bool recordStored = false;
    bool fileSwitched = false;
};

TEST_F(TrafficSwitchSteps, TheDirectionAndOptionsPickTheStepsAndTheirOrder) {
    const std::string attach = "attach_spoke_to_transit_gw";
    const std::string inspect = "add_spoke_to_transit_scrutix_inspection";
    const std::string detach = "detach_spoke_from_transit_gw";
    const std::string advertise = "edit_gateway_advertised_cidr";
    // attach, inspection, egress transit, domain
    const std::vector<std::string> firstAttach = {attach, inspect, attach,
                                                  "associate_attachment_to_multi_cloud_security_domain"};
    const std::vector<std::string> azReattach = {detach, detach, attach, inspect, attach};
    const std::vector<std::string> undoAttach = {detach, detach,
                                                 "disassociate_attachment_from_multi_cloud_security_domain"};
    const std::vector<std::string> snat = {"enable_snat"};
    const std::vector<std::string> undoAdvertisedAndSnat = {advertise, "disable_snat"};
    const std::vector<std::string> associate = {"ReplaceRouteTableAssociation"};
    const std::vector<std::string> removeRoutes = {"DeleteTransitGatewayRoute",
                                                   "DisableTransitGatewayRouteTablePropagation"};
    const std::vector<std::string> restoreRoutes = {"CreateTransitGatewayRoute",
                                                    "EnableTransitGatewayRouteTablePropagation"};
    const std::vector<std::string> attachLine = {"- configure_staging_attachment False"};
    const std::vector<std::string> azLines = {"- Assure AZ Affinity", "- Re-attach spoke-p to transit-a"};
    const std::vector<std::string> configure = {"- Configure spoke-p with advertised cidrs 10.4.0.0/16"};
    const std::vector<std::string> sleep = {"- sleep 5 sec"};
    const std::vector<std::string> revertAdvertised = {"- Revert spoke-p advertised cidrs to "};
    const std::vector<StepCase> cases = {
        {.name = "forward",
         .vpc = "plain",
         .revert = false,
         .controller = firstAttach + snat + std::vector{advertise},
         .aws = associate + removeRoutes,
         .steps = attachLine + configure + sleep,
         .recordStored = true,
         .fileSwitched = true},
        {.name = "forward dry: no change, no pause, the same lines",
         .vpc = "plain",
         .revert = false,
         .dryRun = true,
         .steps = attachLine + configure},
        {.name = "forward staged: no attachment step",
         .vpc = "plain",
         .revert = false,
         .staging = true,
         .controller = snat + std::vector{advertise},
         .aws = associate + removeRoutes,
         .steps = configure + sleep,
         .recordStored = true,
         .fileSwitched = true},
        {.name = "forward, VPC zone affinity: per zone, then implicit",
         .vpc = "zoned",
         .revert = false,
         .controller = firstAttach + snat + std::vector{advertise},
         .aws = associate + std::vector<std::string>{"AssociateRouteTable"} + removeRoutes,
         .steps = attachLine +
                  std::vector<std::string>{"- Configure spoke-z with advertised cidrs 10.1.0.0/16"} + sleep,
         .recordStored = true,
         .fileSwitched = true},
        {.name = "forward, run zone affinity: re-attach after the associations",
         .vpc = "plain",
         .revert = false,
         .runAz = true,
         .controller = firstAttach + snat + azReattach + std::vector{advertise},
         .aws = associate + removeRoutes,
         .steps = attachLine + azLines + configure + sleep,
         .recordStored = true,
         .fileSwitched = true},
        {.name = "forward, static routes only",
         .vpc = "plain",
         .revert = false,
         .rmPropagated = false,
         .controller = firstAttach + snat + std::vector{advertise},
         .aws = associate + std::vector<std::string>{"DeleteTransitGatewayRoute"},
         .steps = attachLine + configure + sleep,
         .recordStored = true,
         .fileSwitched = true},
        {.name = "forward, propagations only",
         .vpc = "plain",
         .revert = false,
         .rmStatic = false,
         .controller = firstAttach + snat + std::vector{advertise},
         .aws = associate + std::vector<std::string>{"DisableTransitGatewayRouteTablePropagation"},
         .steps = attachLine + configure + sleep,
         .recordStored = true,
         .fileSwitched = true},
        {.name = "forward, no route removed: still the pause",
         .vpc = "plain",
         .revert = false,
         .rmStatic = false,
         .rmPropagated = false,
         .controller = firstAttach + snat + std::vector{advertise},
         .aws = associate,
         .steps = attachLine + configure + sleep,
         .recordStored = true,
         .fileSwitched = true},
        {.name = "revert",
         .vpc = "plain",
         .revert = true,
         .controller = undoAdvertisedAndSnat + undoAttach,
         .aws = associate + restoreRoutes,
         .steps = revertAdvertised + attachLine},
        {.name = "revert dry",
         .vpc = "plain",
         .revert = true,
         .dryRun = true,
         .steps = revertAdvertised + attachLine,
         .fileSwitched = true},
        {.name = "revert staged: nothing detached",
         .vpc = "plain",
         .revert = true,
         .staging = true,
         .controller = undoAdvertisedAndSnat,
         .aws = associate + restoreRoutes,
         .steps = revertAdvertised},
        {.name = "revert, VPC zone affinity: per zone",
         .vpc = "zoned",
         .revert = true,
         .controller = undoAdvertisedAndSnat + undoAttach,
         .aws = associate + std::vector<std::string>{"DisassociateRouteTable"} + associate + restoreRoutes,
         .steps = {"- Revert spoke-z advertised cidrs to 10.1.0.0/16,10.11.0.0/16",
                   "- configure_staging_attachment False"}},
        {.name = "revert, run zone affinity",
         .vpc = "plain",
         .revert = true,
         .runAz = true,
         .controller = azReattach + undoAdvertisedAndSnat + undoAttach,
         .aws = associate + restoreRoutes,
         .steps = azLines + revertAdvertised + attachLine},
        {.name = "revert restores the routes whatever the route options",
         .vpc = "plain",
         .revert = true,
         .rmStatic = false,
         .rmPropagated = false,
         .controller = undoAdvertisedAndSnat + undoAttach,
         .aws = associate + restoreRoutes,
         .steps = revertAdvertised + attachLine},
    };
    const Dict cloudStart = cloudState();
    const Dict controllerStart = controllerState();
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        measure(c);
        EXPECT_EQ(controllerActions, c.controller);
        EXPECT_EQ(awsCalls, c.aws);
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(recordStored, c.recordStored);
        EXPECT_EQ(fileSwitched, c.fileSwitched);
        EXPECT_EQ(changes(cloudStart, cloudState()), Dict::array()) << "the start is back";
        EXPECT_EQ(changes(controllerStart, controllerState()), Dict::array()) << "the start is back";
    }
}

struct GuardCase {
    const char* name;
    std::optional<std::string> flagLine;  // nullopt: no VPC file at all
    std::size_t errorLines;
};

TEST_F(TrafficSwitchRun, TheGuardRefusesASwitchedVpcBeforeAnyChange) {
    for (const GuardCase& c : std::vector<GuardCase>{{"flag already true", "  switch_traffic = true", 1},
                                                     {"no flag line", "  other = 1", 2},
                                                     {"no file", std::nullopt, 1}}) {
        SCOPED_TRACE(c.name);
        if (c.flagLine) {
            startVpcFile("zoned", *c.flagLine);
        } else {
            std::filesystem::remove(vpcFilePath("zoned"));
        }
        const Dict cloudBefore = cloudState();
        const auto filesBefore = folderFiles();
        controller().reset();
        backend->clear();
        capture->clear();
        all->clear();
        CommandDirector::sharedINT_STATE() = Dict{{"kept", 1}};
        if (c.flagLine) {
            EXPECT_THROW(forward("zoned"), SwitchRefused);
        } else {
            forward("zoned");
        }
        const std::vector<std::string> errors = texts(base::log::ERROR, true);
        EXPECT_EQ(errors.size(), c.errorLines);
        if (!c.flagLine) {
            EXPECT_EQ(errors.back(), "**Error** Cannot perform kelvo.switch_traffic for " + vpcId("zoned") +
                                         ": its VPC file " + vpcFilePath("zoned") +
                                         " is not there; run kelvo.discovery for it first");
        } else {
            EXPECT_EQ(errors.back(),
                      "**Error** Cannot perform kelvo.switch_traffic for " + vpcId("zoned") +
                          " because the switch_traffic attribute is already set to true in " + vpcFileName("zoned") +
                          " and without a revert.json. Most likely this VPC has been migrated and kelvo.cleanup "
                          "has been done.");
        }
        EXPECT_EQ(texts(base::log::INFO), std::vector<std::string>{}) << "nothing after the guard";
        EXPECT_EQ(CommandDirector::sharedINT_STATE(), (Dict{{"kept", 1}}));
        EXPECT_FALSE(std::filesystem::exists(revertFilePath()));
        EXPECT_EQ(changes(cloudBefore, cloudState()), Dict::array());
        for (const std::string& action : actions()) EXPECT_FALSE(changesController(action)) << action;
        // No memento either: a refused run is no switch for a later stage or a revert.
        EXPECT_EQ(folderFiles(), filesBefore);
    }
}

// A dry run reads AWS and the controller, logs what a real run would, and changes no file.
TEST_F(TrafficSwitchRun, DryRunsOnlyReadAndChangeNoFile) {
    forward("plain");  // something for the dry revert to find
    const std::vector<double> sleeps = clock.sleeps();
    const Dict cloudBefore = cloudState();
    const Dict controllerBefore = controllerState();
    res::Globals::setDryRun(true);
    Aws::setDryRun();
    for (bool reverting : {false, true}) {
        SCOPED_TRACE(reverting ? "revert" : "forward");
        startVpcFile("zoned");
        const auto filesBefore = folderFiles();
        controller().reset();
        backend->clear();
        capture->clear();
        const Dict args = runOptions(reverting, {{"dry_run", true}, {"az_affinity", true}});
        run(reverting ? "plain" : "zoned", args, vpcOptions(reverting ? "plain" : "zoned"));
        for (const std::string& op : backend->operations()) EXPECT_TRUE(testsupport::moto::isRead(op)) << op;
        for (const std::string& action : actions()) EXPECT_FALSE(changesController(action)) << action;
        EXPECT_EQ(folderFiles(), filesBefore);
        EXPECT_EQ(changes(cloudBefore, cloudState()), Dict::array());
        EXPECT_EQ(changes(controllerBefore, controllerState()), Dict::array());
        EXPECT_EQ(clock.sleeps(), sleeps) << "no route wait in a dry run";
        const std::vector<std::string> lines = texts(base::log::INFO);
        if (!reverting) {
            const std::string list = lines.at(2).substr(std::string("  with route tables ").size());
            const std::vector<std::string> expected = {"- configure_staging_attachment False",
                                                       "  Attach spoke-z to transit-a",
                                                       "  with route tables " + list,
                                                       "  Re-add SPOKE:spoke-z to transit-a for inspection",
                                                       "  Re-attach spoke-z to transit gateway egress egress-a",
                                                       "  with route tables " + list,
                                                       "  Associate attachment spoke-z to domain prod"};
            EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7), expected);
            EXPECT_TRUE(list.starts_with("['rtb-")) << list;
        } else {
            EXPECT_NE(std::find(lines.begin(), lines.end(), "- Revert spoke-p advertised cidrs to "), lines.end());
            EXPECT_NE(std::find(lines.begin(), lines.end(), "  Dis-associate attachment spoke-p from domain prod"),
                      lines.end());
        }
    }
}

// A first attach that fails stops the run before SNAT, associations and routes, with the
// record stored and an error for the command body.
TEST_F(TrafficSwitchRun, AFailedFirstAttachStopsTheRunWithTheRecordStored) {
    struct Case {
        const char* name;
        fakes::ControllerReply reply;
        std::string reason;
    };
    for (const Case& c :
         std::vector<Case>{{"refused", fakes::ControllerReply::json({{"return", false}, {"reason", "no route"}}),
                            "no route"},
                           {"unreachable", fakes::ControllerReply::dropped(), ""}}) {
        SCOPED_TRACE(c.name);
        startVpcFile("plain");
        std::filesystem::remove(revertFilePath());
        const Dict cloudBefore = cloudState();
        const Dict controllerBefore = controllerState();
        controller().reset();
        controller().script("attach_spoke_to_transit_gw", {c.reply});
        capture->clear();
        EXPECT_THROW(forward("plain"), std::exception);
        const std::vector<std::string> errors = texts(base::log::ERROR);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].starts_with("  **Error** spoke-p is not attached to transit-a: " + c.reason)) << errors[0];
        EXPECT_EQ(actions(), std::vector<std::string>(actions().size(), "attach_spoke_to_transit_gw"));
        EXPECT_EQ(changes(cloudBefore, cloudState()), Dict::array());
        EXPECT_EQ(changes(controllerBefore, controllerState()), Dict::array());
        EXPECT_TRUE(Terraform::readRevertInfo()["file_sizes"].contains(vpcFileName("plain")));
        EXPECT_EQ(base::get(CommandDirector::sharedINT_STATE(), "gw_name"), "spoke-p");
        EXPECT_FALSE(CommandDirector::sharedINT_STATE().contains("vpc_cidr_for_snat"));
    }
}

// Where the changing calls of a run fail: AWS refusing one, or carrying it out with its answer
// lost or late; the controller down, refusing one, or carrying it out with its answer lost.
struct FaultSource {
    const char* name;
    const char* id;                               // in the test's name
    std::optional<testsupport::moto::Fault> aws;  // nullopt: the controller's actions
    fakes::Outage outage = fakes::Outage::Down;
};

// One row of the failure table: the VPC (plain is switched whole, zoned per zone), the direction
// of the run whose changing calls fail, one call after the other, and where they fail.
struct FailureRow {
    const char* vpc;
    bool reverting;
    FaultSource source;
};

void PrintTo(const FailureRow& row, std::ostream* os) {
    *os << row.vpc << (row.reverting ? " revert" : " forward") << " run, " << row.source.name;
}

// Each row is a test of its own, so that the shards share the table.
std::vector<FailureRow> failureRows() {
    using testsupport::moto::Fault;
    const std::vector<FaultSource> sources = {
        {"AWS refused", "AwsRefused", Fault::Refused},
        {"AWS answer lost", "AwsAnswerLost", Fault::AnswerDropped},
        {"AWS answer late", "AwsAnswerLate", Fault::AnswerLate},
        {"controller down", "ControllerDown", std::nullopt},
        {"controller refused", "ControllerRefused", std::nullopt, fakes::Outage::Refused},
        {"controller answer lost", "ControllerAnswerLost", std::nullopt, fakes::Outage::AnswerLost},
        {"controller answer cut before its status line", "ControllerAnswerCutBeforeItsStatusLine",
         std::nullopt, fakes::Outage::AnswerCut}};
    std::vector<FailureRow> rows;
    for (const char* vpc : {"plain", "zoned"})
        for (bool reverting : {false, true})
            for (const FaultSource& source : sources) rows.push_back({vpc, reverting, source});
    return rows;
}

// "plain_Forward_AwsAnswerLost": the row as a test name.
std::string failureRowName(const ::testing::TestParamInfo<FailureRow>& info) {
    return std::string(info.param.vpc) + (info.param.reverting ? "_Revert_" : "_Forward_") + info.param.source.id;
}

class TrafficSwitchRunFailure : public TrafficSwitchRun, public ::testing::WithParamInterface<FailureRow> {
protected:
    // The nth changing call of the source fails from now on (0: none).
    void inject(const FaultSource& source, int nth) {
        backend->failChangingCall(source.aws ? nth : 0, source.aws.value_or(testsupport::moto::Fault::Refused));
        model->failChangingActionsFrom(source.aws ? 0 : nth, source.outage);
    }

    // How many changing calls a whole run of each VPC kind makes, reverting -> AWS, controller:
    // counted by the first row of the kind in this process, since the runs are the same for all.
    static inline std::map<std::string, std::map<bool, std::pair<int, int>>> changingCalls_;
};

// A failure at each changing call of a forward run in turn, for a VPC switched whole and one
// switched per zone: what revert.json holds then is enough for the operator's revert to give the
// world, the controller and the VPC file back. The same for each changing call of a revert run: a
// forward run while it is owed is turned away without a change, the revert run again (taken up by
// the command, nothing filled by hand) finishes it without an error line and takes the mark off,
// and a forward run and its revert then give the start back again.
TEST_P(TrafficSwitchRunFailure, AFailureAtAnyChangingCallLeavesARevertableRecord) {
    const FailureRow& row = GetParam();
    const bool zones = std::string(row.vpc) == "zoned";
    const Dict snat = {{"snat_policies", Dict::array({{{"src_ip", "10.4.0.0/16"}, {"new_src_ip", "$private_ip"}}})}};
    const Dict yaml = zones ? vpcOptions(row.vpc) : vpcOptions(row.vpc, snat);
    const auto forwardRun = [&] { run(row.vpc, runOptions(false, {{"az_affinity", zones}}), yaml); };
    const auto revertRun = [&] { run(row.vpc, runOptions(true, {{"az_affinity", zones}}), yaml); };
    const std::string key = Terraform::vpcRecordKey(testing::kAccountId, testing::kRegion, vpcId(row.vpc));
    // How many changing calls a whole run makes (the world's seeding not counted).
    if (!changingCalls_.contains(row.vpc)) {
        std::map<bool, std::pair<int, int>> counted;
        for (bool reverting : {false, true}) {
            inject({"count", "", testsupport::moto::Fault::Refused}, 0);
            reverting ? revertRun() : forwardRun();
            counted[reverting] = {backend->changingCalls(), model->changingActions()};
        }
        changingCalls_[row.vpc] = counted;
    }
    const std::map<bool, std::pair<int, int>>& changing = changingCalls_[row.vpc];
    ASSERT_GE(changing.at(false).first, 4);
    ASSERT_GE(changing.at(true).first, 4);
    // Each revert gives the same start back; only what the last run recorded may help it.
    const Dict cloudBefore = cloudState();
    const Dict controllerBefore = controllerState();
    const std::string fileBefore = contents(vpcFilePath(row.vpc));
    const auto expectTheStartBack = [&] {
        EXPECT_EQ(changes(cloudBefore, cloudState()), Dict::array());
        EXPECT_EQ(changes(controllerBefore, controllerState()), Dict::array());
        EXPECT_EQ(contents(vpcFilePath(row.vpc)), fileBefore);
    };
    const auto [awsCalls, controllerActions] = changing.at(row.reverting);
    for (int nth = 1; nth <= (row.source.aws ? awsCalls : controllerActions); ++nth) {
        SCOPED_TRACE(fmt::format("call {}", nth));
        std::filesystem::remove(revertFilePath());
        std::filesystem::remove(Terraform::getTmpPath() + "/" + mementoFile(row.vpc));
        if (row.reverting) forwardRun();
        inject(row.source, nth);
        try {
            row.reverting ? revertRun() : forwardRun();
        } catch (const std::exception&) {
        }
        inject(row.source, 0);
        // A forward run while the revert is owed is turned away and loses nothing.
        if (row.reverting && Terraform::revertOwed(Terraform::readRevertInfo(), key)) {
            const std::string recorded = contents(revertFilePath());
            const Dict cloudOwed = cloudState();
            const Dict controllerOwed = controllerState();
            forwardRun();
            EXPECT_EQ(contents(revertFilePath()), recorded);
            EXPECT_EQ(changes(cloudOwed, cloudState()), Dict::array());
            EXPECT_EQ(changes(controllerOwed, controllerState()), Dict::array());
        }
        all->clear();
        revertRun();
        expectTheStartBack();
        EXPECT_EQ(texts(base::log::ERROR, true), std::vector<std::string>{});
        EXPECT_FALSE(Terraform::revertOwed(Terraform::readRevertInfo(), key));
        if (row.reverting) {
            forwardRun();
            revertRun();
            expectTheStartBack();
        }
        if (HasFailure()) return;  // the later calls start from a world this one broke
    }
}

INSTANTIATE_TEST_SUITE_P(EveryVpcKindDirectionAndSource, TrafficSwitchRunFailure, ::testing::ValuesIn(failureRows()),
                         failureRowName);

// A detach the controller refuses in a revert is an error line and stays owed like any refused
// restore: the spoke stays attached, no forward run gets in, and the next revert detaches it.
TEST_F(TrafficSwitchRun, ARefusedDetachIsOwedToTheNextRevert) {
    const Dict cloudBefore = cloudState();
    const Dict controllerBefore = controllerState();
    forward("plain");
    controller().script("detach_spoke_from_transit_gw",
                        {fakes::ControllerReply::json({{"return", false}, {"reason", "gateway busy"}})});
    all->clear();
    revert("plain");
    EXPECT_EQ(texts(base::log::ERROR, true),
              (std::vector<std::string>{"  **Error** spoke-p is not detached from transit-a: gateway busy",
                                        "  **Error** spoke-p is not detached from egress-a: gateway busy",
                                        "  **Error** the revert of " + vpcId("plain") +
                                            " is not finished: revert.json keeps it owed, run kelvo.switch_traffic "
                                            "--revert again"}));
    EXPECT_TRUE(owed("plain"));
    const Dict attachments = controllerState()["attachments"];
    EXPECT_TRUE(attachments.contains("spoke-p/transit-a") && attachments.contains("spoke-p/egress-a"))
        << attachments.dump();
    EXPECT_EQ(changes(cloudBefore, cloudState()), Dict::array());
    const Dict controllerOwed = controllerState();
    forward("plain");
    EXPECT_EQ(changes(controllerOwed, controllerState()), Dict::array()) << "no forward run gets in";
    controller().reset();  // the script goes, the model stays
    all->clear();
    revert("plain");
    EXPECT_EQ(texts(base::log::ERROR, true), std::vector<std::string>{});
    EXPECT_FALSE(owed("plain"));
    EXPECT_EQ(changes(controllerBefore, controllerState()), Dict::array());
    EXPECT_EQ(changes(cloudBefore, cloudState()), Dict::array());
}

// A detach the controller carried out but answered with a 502: the request routine sends it
// again, and the controller refuses that second send as not attached. The revert counts it done
// (an info line, nothing owed), for the transit gateway and the egress alike.
TEST_F(TrafficSwitchRun, ADetachRefusedAsNotAttachedAfterA502CountsAsDone) {
    using fakes::ControllerReply;
    const auto carriedOut = [](ControllerReply reply) {
        reply.done = true;
        return reply;
    };
    const ControllerReply accepted = carriedOut(ControllerReply::json(fakes::ControllerModel::accepted()));
    const ControllerReply badGateway = carriedOut(ControllerReply::text("<html>502 Bad Gateway</html>", 502));
    const auto notAttached = [](const std::string& transit) {
        return ControllerReply::json(fakes::ControllerModel::refused("spoke-p is not attached to " + transit));
    };
    struct Case {
        std::string transit;
        std::vector<ControllerReply> detaches;  // the transit gateway's, its repeat, the egress's
    };
    const Dict controllerBefore = controllerState();
    for (const Case& c : {Case{"transit-a", {badGateway, notAttached("transit-a"), accepted}},
                          Case{"egress-a", {accepted, badGateway, notAttached("egress-a")}}}) {
        SCOPED_TRACE(c.transit);
        forward("plain");
        controller().script("detach_spoke_from_transit_gw", c.detaches);
        all->clear();
        capture->clear();
        revert("plain");
        const std::vector<std::string> sent = actions();
        controller().reset();  // the script goes, the model stays
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "detach_spoke_from_transit_gw"), 3);
        EXPECT_EQ(texts(base::log::ERROR, true), std::vector<std::string>{});
        const std::vector<std::string> lines = texts(base::log::INFO);
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "  spoke-p is detached from " + c.transit + " already: spoke-p is not attached to " +
                                c.transit),
                  lines.end());
        EXPECT_FALSE(owed("plain"));
        EXPECT_EQ(changes(controllerBefore, controllerState()), Dict::array());
    }
}

// The controller cannot be asked whether the attachment is in its domain: a refused removal
// counts as done only when its reason says the attachment is not in the domain or the domain
// does not exist, also after a removal an earlier revert sent and never heard back of. Any other
// refusal is an error line and stays owed until the controller accepts the removal.
TEST_F(TrafficSwitchRun, TheDomainRemovalIsDoneOnlyWhenTheRefusalSaysItIsNotInTheDomain) {
    using fakes::ControllerReply;
    const auto refusal = [](const std::string& reason) {
        return ControllerReply::json({{"return", false}, {"reason", reason}});
    };
    struct Case {
        const char* name;
        bool leftByHand;  // the attachment is out of the domain before the revert
        std::vector<std::optional<ControllerReply>> removals;  // one per revert; nullopt: the controller's own
        std::vector<bool> owedAfter;
    };
    const std::string removal = "disassociate_attachment_from_multi_cloud_security_domain";
    const Dict controllerBefore = controllerState();
    for (const Case& c : std::vector<Case>{
             {"not in the domain", true, {refusal("spoke-p is not in prod")}, {false}},
             {"no such domain", true, {refusal("Domain prod does not exist")}, {false}},
             {"another reason", false, {refusal("controller busy"), std::nullopt}, {true, false}},
             {"another reason after a removal whose answer was lost",
              false,
              {ControllerReply::dropped(), refusal("controller busy"), std::nullopt},
              {true, true, false}},
         }) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(revertFilePath());
        std::filesystem::remove(Terraform::getTmpPath() + "/" + mementoFile("plain"));
        controller().reset();
        forward("plain");
        if (c.leftByHand)
            arm::Norvalis::disassociate_attachment_from_multi_cloud_security_domain(controller().url("v1"),
                                                                                   testing::kCid, "spoke-p", "prod");
        for (std::size_t i = 0; i < c.removals.size(); ++i) {
            SCOPED_TRACE(i);
            controller().reset();
            if (c.removals[i]) controller().script(removal, {*c.removals[i]});
            all->clear();
            try {
                revert("plain");
            } catch (const std::exception&) {
            }
            EXPECT_EQ(owed("plain"), c.owedAfter[i]);
            const std::vector<std::string> sent = actions();
            EXPECT_EQ(std::count(sent.begin(), sent.end(), removal), 1);
        }
        EXPECT_EQ(texts(base::log::ERROR, true), std::vector<std::string>{});
        EXPECT_EQ(changes(controllerBefore, controllerState()), Dict::array());
    }
}

// What the forward run saw of the association decides the revert: one the controller refused
// (the attachment was in the domain before) is not removed; a record from before these notes
// names none, and the removal is sent.
TEST_F(TrafficSwitchRun, AnAssociationTheForwardRunSawRefusedIsNotRemoved) {
    const std::string removal = "disassociate_attachment_from_multi_cloud_security_domain";
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "refused association" : "a record without notes");
        std::filesystem::remove(revertFilePath());
        std::filesystem::remove(Terraform::getTmpPath() + "/" + mementoFile("plain"));
        if (refused)
            arm::Norvalis::associate_attachment_to_multi_cloud_security_domain(controller().url("v1"), testing::kCid,
                                                                              "spoke-p", "prod");
        const Dict controllerBefore = controllerState();
        forward("plain");
        Dict record = Terraform::readRevertInfo();
        EXPECT_EQ(record["domains"]["spoke-p"]["prod"], refused ? "refused" : "done");
        if (!refused) {
            record.erase("domains");
            Terraform::storeRevertInfo(record);
        }
        controller().reset();
        all->clear();
        revert("plain");
        const std::vector<std::string> sent = actions();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), removal), refused ? 0 : 1);
        EXPECT_EQ(texts(base::log::ERROR, true), std::vector<std::string>{});
        EXPECT_FALSE(owed("plain"));
        EXPECT_EQ(changes(controllerBefore, controllerState()), Dict::array());
        if (refused)
            arm::Norvalis::disassociate_attachment_from_multi_cloud_security_domain(controller().url("v1"),
                                                                                   testing::kCid, "spoke-p", "prod");
    }
}

// The reads a restore relies on, each refused once. A gateway list the region start could not
// read tells nothing of the advertised CIDRs: the revert sets them back. A list the SNAT undo
// cannot read leaves SNAT on and owed, no forward run gets in, and the next revert takes it off.
TEST_F(TrafficSwitchRun, AReadARestoreReliesOnRefusedOnceLeavesNothingUndone) {
    const std::string listing = "list_primary_and_ha_spoke_gateways";
    const auto refusedListing = [&] {
        controller().script(listing, {fakes::ControllerReply::json({{"return", false}, {"reason", "busy"}})});
    };
    const Dict policies = {{"snat_policies", Dict::array({{{"src_ip", "10.4.0.0/16"}, {"new_src_ip", "$private_ip"}}})}};
    struct Case {
        const char* name;
        const char* vpc;
        Dict yaml;
        bool regionStart;  // the region start's list is refused, else the SNAT undo's
        std::vector<std::string> errors;
    };
    for (const Case& c : std::vector<Case>{
             {"the region start's gateway list", "zoned", vpcOptions("zoned"), true, {}},
             {"the SNAT undo's gateway list",
              "plain",
              vpcOptions("plain", policies),
              false,
              {"  **Error** SNAT of spoke-p is not taken off: the controller did not list its spoke gateways",
               "  **Error** the revert of " + vpcId("plain") +
                   " is not finished: revert.json keeps it owed, run kelvo.switch_traffic --revert again"}},
         }) {
        SCOPED_TRACE(c.name);
        const Dict cloudBefore = cloudState();
        const Dict controllerBefore = controllerState();
        const Dict forwardArgs = runOptions(false, {{"az_affinity", std::string(c.vpc) == "zoned"}});
        const Dict revertArgs = runOptions(true, {{"az_affinity", std::string(c.vpc) == "zoned"}});
        run(c.vpc, forwardArgs, c.yaml);
        refusedListing();
        if (c.regionStart) {
            advertised = Dict(nullptr);  // what the command hands on when its listing is refused
        } else {
            EXPECT_EQ(controllerState()["gateways"]["spoke-p"]["snat"]["mode"], "customized_snat");
        }
        all->clear();
        run(c.vpc, revertArgs, c.yaml);
        controller().reset();
        advertised.reset();
        EXPECT_EQ(texts(base::log::ERROR, true), c.errors);
        EXPECT_EQ(owed(c.vpc), !c.errors.empty());
        if (owed(c.vpc)) {
            EXPECT_EQ(controllerState()["gateways"]["spoke-p"]["snat"]["mode"], "customized_snat");
            const Dict controllerOwed = controllerState();
            run(c.vpc, forwardArgs, c.yaml);
            EXPECT_EQ(changes(controllerOwed, controllerState()), Dict::array()) << "no forward run gets in";
            all->clear();
            run(c.vpc, revertArgs, c.yaml);
            EXPECT_EQ(texts(base::log::ERROR, true), std::vector<std::string>{});
        }
        EXPECT_FALSE(owed(c.vpc));
        EXPECT_EQ(changes(cloudBefore, cloudState()), Dict::array());
        EXPECT_EQ(changes(controllerBefore, controllerState()), Dict::array());
    }
}

// A SNAT undo is noted sent before it goes: one whose answer is lost is sent again by the next
// revert, which the controller answers with SNAT off already, and that counts as done.
TEST_F(TrafficSwitchRun, ASnatUndoWhoseAnswerIsLostIsDoneOnceTheControllerSaysSnatIsOff) {
    const Dict cloudBefore = cloudState();
    const Dict controllerBefore = controllerState();
    forward("zoned");
    controller().script("disable_snat", {fakes::ControllerReply::doneAnswerLost()});
    EXPECT_THROW(revert("zoned"), std::exception);
    controller().reset();
    EXPECT_EQ(Terraform::readRevertInfo()["revert_owed"][Terraform::vpcRecordKey(testing::kAccountId, testing::kRegion,
                                                                                  vpcId("zoned"))]["SNAT of spoke-z"],
              "sent");
    EXPECT_EQ(controllerState()["gateways"]["spoke-z"]["snat"]["mode"], "off");
    all->clear();
    revert("zoned");
    EXPECT_EQ(texts(base::log::ERROR, true), std::vector<std::string>{});
    const std::vector<std::string> lines = texts(base::log::INFO, true);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  SNAT is off on spoke-z already: SNAT is not enabled on spoke-z"),
              lines.end());
    EXPECT_FALSE(owed("zoned"));
    EXPECT_EQ(changes(cloudBefore, cloudState()), Dict::array());
    EXPECT_EQ(changes(controllerBefore, controllerState()), Dict::array());
}

// A revert gives back only what the run it reverts recorded: a second switch stopped right
// after its first attach leaves nothing of the first switch's record to put back, so what the
// operator changed since stays (advertised CIDRs, a route, a propagation).
TEST_F(TrafficSwitchRun, ARevertGivesBackOnlyWhatItsOwnRunRecorded) {
    forward("zoned");
    revert("zoned");
    const std::string rt1 = id("transitGatewayRouteTable", "rt1");
    ec2->call("DeleteTransitGatewayRoute", {{"TransitGatewayRouteTableId", rt1}, {"DestinationCidrBlock", "10.11.0.0/16"}});
    ec2->call("DisableTransitGatewayRouteTablePropagation",
              {{"TransitGatewayRouteTableId", rt1}, {"TransitGatewayAttachmentId", id("transitGatewayAttachment", "att1")}});
    const Dict cloudBefore = cloudState();
    arm::Norvalis::edit_gw_adv_cidr(controller().url("v1"), testing::kCid, "spoke-z", "10.10.0.0/16,10.99.0.0/24");
    const Dict controllerBefore = controllerState();
    ASSERT_EQ(controllerBefore["gateways"]["spoke-z"]["include_cidr_list"],
              Dict::array({"10.10.0.0/16", "10.99.0.0/24"}));
    model->failChangingActionsFrom(2);
    EXPECT_THROW(forward("zoned"), std::exception);
    model->failChangingActionsFrom(0);
    const Dict record = Terraform::readRevertInfo();
    EXPECT_FALSE(record["gw_adv_cidr"].contains("spoke-z"));
    EXPECT_TRUE(record["static"].empty() && record["propagated"].empty()) << record.dump();
    revert("zoned");
    EXPECT_EQ(changes(controllerBefore, controllerState()), Dict::array());
    EXPECT_EQ(changes(cloudBefore, cloudState()), Dict::array());
}

// The advertised CIDRs a forward run sends, by transit-gateway kind and override.
TEST_F(TrafficSwitchRun, AdvertisedCidrsFollowTheTransitKindAndTheOverride) {
    struct Case {
        const char* name;
        Dict managed;
        Dict override;                    // spoke_advertisement of the VPC entry; null: none
        std::optional<std::string> cidr;  // nullopt: no cidr field, every VPC CIDR advertised
        std::vector<std::string> lines;   // the run's info and error lines about it
        Dict yaml = Dict::object();       // more VPC options
    };
    const std::string configure = "- Configure spoke-p with advertised cidrs ";
    const std::vector<Case> cases = {
        {"managed: halves of the VPC CIDR",
         true,
         nullptr,
         "10.4.0.0/17,10.4.128.0/17",
         {configure + "10.4.0.0/17,10.4.128.0/17"}},
        {"managed: halves of the override",
         true,
         Dict::array({"10.1.0.0/24", "10.2.0.0/24"}),
         "10.1.0.0/25,10.1.0.128/25,10.2.0.0/25,10.2.0.128/25",
         {configure + "10.1.0.0/25,10.1.0.128/25,10.2.0.0/25,10.2.0.128/25"}},
        {"managed: a /32 is its own half",
         true,
         Dict::array({"10.9.9.9/32"}),
         "10.9.9.9/32",
         {configure + "10.9.9.9/32"}},
        {"managed: host bits",
         true,
         Dict::array({"10.0.0.1/16"}),
         "10.0.0.1/16",
         {"- Failed to find split cidr for ['10.0.0.1/16']"}},
        {"managed: empty override", true, Dict::array(), "", {"- Failed to find split cidr for []"}},
        {"not managed: the override unsplit",
         false,
         Dict::array({"10.1.0.0/24", "10.2.0.0/24"}),
         "10.1.0.0/24,10.2.0.0/24",
         {configure + "10.1.0.0/24,10.2.0.0/24"}},
        {"not managed: the VPC CIDRs", false, nullptr, "10.4.0.0/16", {configure + "10.4.0.0/16"}},
        {"a true text is not managed", "true", nullptr, "10.4.0.0/16", {configure + "10.4.0.0/16"}},
        // A high-speed spoke without its own advertisement holds every VPC CIDR.
        {"not managed with all CIDRs: none sent",
         false,
         nullptr,
         std::nullopt,
         {configure + "10.4.0.0/16,10.4.240.0/24",
          "  Set advertized cidrs to None to advertise all VPC cidrs"},
         {{"configure_spoke_gw_hs", true}, {"nrvs_subnets", nullptr}}},
        {"not managed with all CIDRs and an override: the override",
         false,
         Dict::array({"10.1.0.0/24"}),
         "10.1.0.0/24",
         {configure + "10.1.0.0/24"},
         {{"configure_spoke_gw_hs", true}, {"nrvs_subnets", nullptr}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startVpcFile("plain");
        std::filesystem::remove(Terraform::getTmpPath() + "/" + mementoFile("plain"));
        managedTgw = c.managed;
        Dict entry = {{"spoke_gw_name", "spoke-p"}, {"transit_gw_name", "transit-a"}};
        if (!c.override.is_null()) entry["spoke_advertisement"] = c.override;
        vpcsInRegion = Dict{{vpcId("plain"), entry}};
        controller().reset();
        capture->clear();
        Dict yaml = {{"configure_staging_attachment", true}, {"configure_spoke_advertisement", true}};
        for (const auto& [key, value] : c.yaml.items()) yaml[key] = value;
        run("plain", runOptions(false, {{"rm_static_route", false}, {"rm_propagated_route", false}}),
            vpcOptions("plain", yaml));
        std::vector<std::optional<std::string>> sent;
        for (const auto& r : controller().requests())
            if (r.field("action") == "edit_gateway_advertised_cidr")
                sent.push_back(r.hasField("cidr") ? std::optional(r.field("cidr")) : std::nullopt);
        EXPECT_EQ(sent, std::vector<std::optional<std::string>>{c.cidr});
        std::vector<std::string> lines;
        for (const auto& [level, text] : capture->lines())
            if (text.starts_with("- Configure ") || text.starts_with("- Failed ") ||
                text.starts_with("  Set advertized"))
                lines.push_back(text);
        EXPECT_EQ(lines, c.lines);
    }
}

// The controller's flag is the negation of max_fzm_performance, always sent as text.
TEST_F(TrafficSwitchRun, ThePerformanceFlagIsFalseOnlyForNoneAndTrue) {
    for (const auto& [value, flag] : std::vector<std::pair<Dict, std::string>>{
             {nullptr, "false"}, {"true", "false"}, {"false", "true"}, {"other", "true"}}) {
        SCOPED_TRACE(value.dump());
        startVpcFile("plain");
        std::filesystem::remove(Terraform::getTmpPath() + "/" + mementoFile("plain"));
        controller().reset();
        controller().script("attach_spoke_to_transit_gw", {fakes::ControllerReply::json({{"return", true}})});
        run("plain", runOptions(false, {{"rm_static_route", false}, {"rm_propagated_route", false}, {"az_affinity", true}}),
            vpcOptions("plain", {{"max_fzm_performance", value}, {"configure_transit_gw_egress", false}}));
        std::vector<std::string> sent;
        for (const auto& r : controller().requests())
            if (r.field("action") == "attach_spoke_to_transit_gw") sent.push_back(r.field("no_max_performance"));
        EXPECT_EQ(sent, (std::vector<std::string>{flag, flag})) << "first attach and the zone re-attach";
    }
}

// revert.json is written once for each step that records something, not once for each route
// that step deletes: more static routes towards the VPC's attachment cost no more writes.
TEST_F(TrafficSwitchRun, TheRecordIsStoredPerStepNotPerRoute) {
    const auto writesOfAForwardRun = [&] {
        std::filesystem::remove(revertFilePath());
        testsupport::RenamesInto renames(Terraform::getTmpPath());
        forward("zoned");
        const int writes = renames.count("revert.json");
        revert("zoned");
        return writes;
    };
    const int seeded = writesOfAForwardRun();
    for (const char* cidr : {"10.21.0.0/16", "10.22.0.0/16", "10.23.0.0/16"})
        ec2->call("CreateTransitGatewayRoute", {{"DestinationCidrBlock", cidr},
                                                {"TransitGatewayRouteTableId", id("transitGatewayRouteTable", "rt1")},
                                                {"TransitGatewayAttachmentId", id("transitGatewayAttachment", "att1")}});
    EXPECT_EQ(writesOfAForwardRun(), seeded);
    const Dict record = Terraform::readRevertInfo();
    std::size_t recorded = 0;  // its own two routes and the three new ones, and other's route to it
    for (const auto& [key, cidrs] : record["static"].items()) recorded += cidrs.size();
    EXPECT_EQ(recorded, 6u);
}

// Each file is written only by a step that changes it, whatever the other VPCs of the account
// left in it: a VPC's switch and revert write its memento once each; before the switch the
// scripts hold no section of the VPC to drop, so the
// switch writes them once for each of the four controller resources it brings under Terraform
// (attachment, inspection, egress attachment, domain) and the revert drops the import section
// only.
TEST_F(TrafficSwitchRun, ASwitchAndItsRevertWriteOnlyTheFilesTheyChange) {
    forward("zoned");
    testsupport::RenamesInto tmp(Terraform::getTmpPath());
    testsupport::RenamesInto account(accountFolder());
    forward("plain");
    revert("plain");
    const std::map<std::string, int> writes = {{mementoFile("plain"), tmp.count(mementoFile("plain"))},
                                               {"terraform-import-switch-traffic.sh",
                                                account.count("terraform-import-switch-traffic.sh")},
                                               {"terraform-undo-import-switch-traffic.sh",
                                                account.count("terraform-undo-import-switch-traffic.sh")}};
    const std::map<std::string, int> expected = {{mementoFile("plain"), 2},
                                                 {"terraform-import-switch-traffic.sh", 5},
                                                 {"terraform-undo-import-switch-traffic.sh", 4}};
    EXPECT_EQ(writes, expected);
    const std::string undo = contents(accountFolder() + "/terraform-undo-import-switch-traffic.sh");
    EXPECT_NE(undo.find("# " + vpcId("zoned")), std::string::npos) << undo;
    EXPECT_NE(undo.find("# " + vpcId("plain")), std::string::npos) << undo;
}

// revert.json after a forward run of two VPCs of one account, ids as placeholders.
TEST_F(TrafficSwitchRun, TheRevertRecordOfTwoVpcsMatchesItsGoldenCopy) {
    forward("zoned");
    forward("plain");
    const testsupport::world::Placeholders placeholders(world, {{"account", testing::kAccountId}});
    const std::string golden = contents(std::string(KELVO_TEST_FIXTURES) + "/switch_traffic/revert_two_vpcs.json");
    EXPECT_EQ(placeholders.normalized(contents(revertFilePath())), golden);
}

}  // namespace
}  // namespace kelvo::commands
