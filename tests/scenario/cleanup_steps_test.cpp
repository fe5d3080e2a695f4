// kelvo.cleanup's per-VPC steps on the scenario world: what each step's condition lets through
// (keywords, filter_tgw_attachment_subnet, cleanup.vpc_cidrs, configure_gw_name, the egress
// gateway, the region's transit gateway), and which step failures are only an error line and
// which end the run.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/value.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "fakes/controller/controller_model.hpp"
#include "scenario/cleanup_run.hpp"
#include "scenario/discovery_run.hpp"
#include "support/env.hpp"
#include "support/moto/moto_pass_through.hpp"
#include "support/moto/moto_server.hpp"
#include "support/renames.hpp"
#include "support/tempdir.hpp"
#include "support/world/world.hpp"

namespace scenario {
namespace {

using base::Dict;
using Lines = std::vector<std::string>;

// Seeded after a switch: a step that fails must find its work there, the origin tables included.
const fs::path kWorld = fs::path(KELVO_TEST_FIXTURES) / "cleanup" / "after_switch.yaml";

// The YAML's variable parts; the defaults take every step.
struct Options {
    std::string resources = "[NAT, TGW_ATTACHMENT, INTERNAL_LB, PEERING, VGW]";
    std::string filter = "true";
    std::string configureGwName = "true";
    std::string vpcCidrs = "[100.64.0.0/16]";
    std::string egress = "";
    std::string transitGwName = "transit-1";  // empty: the VPC entry has none
    bool transitGateway = true;
    bool reportOnly = false;
};

class CleanupStepConditions : public CleanupMotoTest {
protected:
    std::string output() const { return dir.file("out"); }
    std::string id(const std::string& kind, const std::string& name) const {
        return world.id("main", kind, name);
    }
    std::string revertFile() const { return output() + "/" + world.account("main").id + "/tmp/revert.json"; }

    // A fresh world and output folder, then the run.
    CommandOutcome run(const Options& o, std::shared_ptr<CleanupCloud> backend = nullptr) {
        moto().reset();
        world = testsupport::world::seedFile(kWorld.string());
        std::filesystem::remove_all(output());
        writeFile(revertFile(), "{}");
        writeYaml(o);
        return rerun(backend);
    }
    void writeYaml(const Options& o) const {
        const std::string resources = o.resources.empty() ? "" : "  resources: " + o.resources + "\n";
        const std::string vpcCidrs = o.vpcCidrs.empty() ? "" : "  vpc_cidrs: " + o.vpcCidrs + "\n";
        const std::string egress = o.egress.empty() ? "" : ", transit_gw_egress_name: " + o.egress;
        const std::string transit = o.transitGwName.empty() ? "" : ", transit_gw_name: " + o.transitGwName;
        const std::string tgw =
            o.transitGateway ? "        diy_tgw_id: " + id("transitGateway", "hub") + "\n" : "";
        writeFile(dir.file("cleanup.yaml"),
                  cleanupHead(output()) + "config:\n  configure_gw_name: " + o.configureGwName +
                      "\n  filter_tgw_attachment_subnet: " + o.filter + "\ncleanup:\n" +
                      (o.reportOnly ? "  report_only: true\n" : "") + resources +
                      vpcCidrs + "account_info:\n  - account_id: \"" + world.account("main").id +
                      "\"\n    role_name: kelvo-role\n    account_name: ops-main\n    regions:\n"
                      "      - region: us-east-1\n" +
                      tgw + "        vpcs:\n          - {vpc_id: " + id("vpc", "app") +
                      ", spoke_gw_name: spoke-app, nrvs_cidr: 10.1.240.0/24" + transit + egress + "}\n");
        markSwitched(output() + "/" + world.account("main").id, "us-east-1", id("vpc", "app"));
    }
    // The run on the world and folder as they are, with a fresh controller.
    CommandOutcome rerun(std::shared_ptr<CleanupCloud> backend = nullptr, std::vector<std::string> extra = {}) {
        model.reset();
        cleanupController().reset();
        scriptLogin(cleanupController());
        model = std::make_unique<fakes::ControllerModel>(cleanupController());
        if (refreshReply) cleanupController().script("update_encrypted_spoke_vpc_cidrs", {*refreshReply});
        for (const char* gateway : {"spoke-app", "spoke-us-east-1-10-1-240-0-24", "transit-1", "egress-1"})
            model->addSpoke({gateway, "vpc-0transit0000000", "10.1.240.4", "", "", Dict::array()});
        cloud = backend ? backend : std::make_shared<CleanupCloud>();
        auto directConnect = std::make_shared<fakes::aws::ScriptedBackend>();
        directConnect->on("DescribeVirtualInterfaces").reply(Dict{{"virtualInterfaces", Dict::array()}});
        cloud->answerFrom("directconnect", directConnect);
        fakes::aws::ScopedBackend scoped(cloud);
        extra.insert(extra.begin(), {"--yaml_file", dir.file("cleanup.yaml")});
        return runCleanup(extra);
    }
    // What the account's temporary folder holds of what app's clean-up still owes, by file name.
    std::map<std::string, std::string> owedRecords() const {
        std::map<std::string, std::string> records;
        for (const auto& entry : fs::directory_iterator(output() + "/" + world.account("main").id + "/tmp")) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with("-" + id("vpc", "app") + ".json")) records[name] = readFile(entry.path());
        }
        return records;
    }
    long calls(const std::string& operation) const {
        const auto ops = cloud->operations();
        return std::count(ops.begin(), ops.end(), operation);
    }
    // The gateway_name of each request of that controller action.
    Lines gatewaysAsked(const std::string& action) const {
        Lines names;
        for (const auto& request : cleanupController().requests())
            if (request.hasField("action") && request.field("action") == action)
                names.push_back(request.field("gateway_name"));
        return names;
    }

    // What the steps delete, as the cloud holds it now.
    std::map<std::string, Lines> leftOver() const {
        const Dict region = testsupport::world::dump(world)["main"]["us-east-1"];
        std::map<std::string, Lines> left;
        for (const char* kind : {"RouteTables", "Subnets", "NatGateways", "VpnGateways", "VpnConnections",
                                 "VpcPeeringConnections"})
            left[kind] = liveNames(region[kind]);
        for (const auto& [kind, name] : std::map<std::string, std::string>{
                 {"LoadBalancers", "LoadBalancerName"}, {"TargetGroups", "TargetGroupName"}})
            for (const Dict& item : region[kind]) left[kind].push_back(item[name]);
        for (const Dict& attachment : region["TransitGatewayVpcAttachments"])
            if (attachment["State"] == "available") left["attachments"].push_back(attachment["VpcId"]);
        for (const Dict& block : testsupport::world::named(region["Vpcs"], "app")["CidrBlockAssociationSet"])
            if (block["CidrBlockState"]["State"] == "associated") left["blocks"].push_back(block["CidrBlock"]);
        return left;
    }

    base::clock::FakeClock clock;
    testsupport::TempDir dir;
    testsupport::world::World world;
    std::shared_ptr<CleanupCloud> cloud;
    std::optional<fakes::ControllerReply> refreshReply;  // the controller's answer to every CIDR refresh
};

TEST_F(CleanupStepConditions, EachStepRunsOnlyWhenItsConditionHolds) {
    const std::string derived = "spoke-us-east-1-10-1-240-0-24";
    struct Case {
        std::string name;
        Options options;
        long loadBalancerLookups, attachmentLookups, subnetDeletions, attachmentDeletions, cidrRemovals,
            vpnDetaches, peeringLookups;
        Lines refreshed;      // spoke gateways asked to refresh their CIDRs
        Lines transitsAsked;  // transit gateways the peering step asked for
    };
    const Options all;
    auto with = [&](auto change) {
        Options o = all;
        change(o);
        return o;
    };
    for (const Case& c : std::vector<Case>{
             {"every step", all, 1, 2, 1, 1, 1, 1, 1, {"spoke-app"}, {"transit-1"}},
             {"no keyword list",
              with([](Options& o) { o.resources = ""; }),
              0,
              1,
              1,
              0,
              1,
              0,
              0,
              {"spoke-app"},
              {}},
             {"filter false",
              with([](Options& o) { o.filter = "false"; }),
              1,
              1,
              0,
              1,
              1,
              1,
              1,
              {"spoke-app"},
              {"transit-1"}},
             {"no transit gateway",
              with([](Options& o) { o.transitGateway = false; }),
              1,
              1,
              0,
              0,
              1,
              1,
              1,
              {"spoke-app"},
              {"transit-1"}},
             {"no vpc_cidrs",
              with([](Options& o) { o.vpcCidrs = ""; }),
              1,
              2,
              1,
              1,
              0,
              1,
              1,
              {},
              {"transit-1"}},
             {"derived gateway name",
              with([](Options& o) { o.configureGwName = "false"; }),
              1,
              2,
              1,
              1,
              1,
              1,
              0,
              {derived},
              {}},
             {"egress gateway",
              with([](Options& o) { o.egress = "egress-1"; }),
              1,
              2,
              1,
              1,
              1,
              1,
              1,
              {"spoke-app"},
              {"transit-1", "egress-1"}},
         }) {
        SCOPED_TRACE(c.name);
        const auto outcome = run(c.options);
        EXPECT_EQ(calls("DescribeLoadBalancers"), c.loadBalancerLookups);
        EXPECT_EQ(calls("DescribeTransitGatewayVpcAttachments"), c.attachmentLookups);
        EXPECT_EQ(calls("DeleteSubnet"), c.subnetDeletions);
        EXPECT_EQ(calls("DeleteTransitGatewayVpcAttachment"), c.attachmentDeletions);
        EXPECT_EQ(calls("DisassociateVpcCidrBlock"), c.cidrRemovals);
        EXPECT_EQ(calls("DetachVpnGateway"), c.vpnDetaches);
        EXPECT_EQ(calls("DescribeVpcPeeringConnections"), c.peeringLookups);
        EXPECT_EQ(gatewaysAsked("update_encrypted_spoke_vpc_cidrs"), c.refreshed);
        EXPECT_EQ(gatewaysAsked("get_gateway_info"), c.transitsAsked);
        // Steps that ran on a VPC with something to do: the one error line is the peering's.
        EXPECT_EQ(outcome.status, c.peeringLookups ? 40 : 0)
            << fmt::format("{}", fmt::join(outcome.console, "\n"));
    }
}

// The peering step names the transit gateways by the VPC's entry: without the key the run stops
// with a line that names it and the VPC.
TEST_F(CleanupStepConditions, AMissingSettingStopsTheRunNamingTheKeyAndTheVpc) {
    Options withoutTransit;
    withoutTransit.transitGwName.clear();
    const auto outcome = run(withoutTransit);
    EXPECT_EQ(outcome.status, 1) << fmt::format("{}", fmt::join(outcome.console, "\n"));
    const Lines log = logLines(output() + "/log/kelvo.log");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "**Error** clean-up stopped: missing key 'transit_gw_name' (VPC " + id("vpc", "app") + ")");
}

TEST_F(CleanupStepConditions, AFailedStepIsAnErrorLineOrEndsTheRun) {
    struct Case {
        std::string step;
        std::string failing;  // an AWS operation; empty: the controller's CIDR refresh
        int fromCall;
        bool endsTheRun;
    };
    for (const Case& c : std::vector<Case>{
             {"2 load balancers", "DescribeLoadBalancers", 1, false},
             {"3 NAT gateways", "DescribeNatGateways", 1, false},
             {"4.4 attachment subnets", "DeleteSubnet", 1, false},
             {"7 VPN gateway detach", "DetachVpnGateway", 1, false},
             {"1 origin tables", "DescribeRouteTables", 1, true},
             {"4 attachment lookup", "DescribeTransitGatewayVpcAttachments", 1, true},
             {"5 unused tables", "DescribeRouteTables", 2, true},
             {"6 VPC CIDRs", "", 1, true},
             {"8 peerings", "DescribeVpcPeeringConnections", 1, true},
         }) {
        SCOPED_TRACE(c.step);
        if (c.failing.empty()) refreshReply = fakes::ControllerReply::dropped();
        const auto outcome = run(Options{}, std::make_shared<CleanupCloud>(c.failing, c.fromCall));
        const Lines log = logLines(output() + "/log/kelvo.log");
        const auto has = [&](const std::string& line) {
            return std::find(log.begin(), log.end(), line) != log.end();
        };
        const auto stop = std::find_if(log.begin(), log.end(), [](const std::string& line) {
            return line.starts_with("**Error** clean-up stopped: ");
        });
        if (c.endsTheRun) {
            EXPECT_EQ(outcome.status, 1) << fmt::format("{}", fmt::join(outcome.console, "\n"));
            ASSERT_NE(stop, log.end());
            EXPECT_EQ(stop + 1, log.end()) << "nothing after the stop line";
            if (!c.failing.empty()) {
                EXPECT_NE(stop->find("when calling the " + c.failing + " operation"), std::string::npos)
                    << *stop;
            }
            // The account's VPCs were not all cleaned: switch traffic may still revert them.
            EXPECT_TRUE(std::filesystem::exists(revertFile()));
        } else {
            EXPECT_EQ(outcome.status, 40) << fmt::format("{}", fmt::join(outcome.console, "\n"));
            EXPECT_EQ(stop, log.end()) << *stop;
            EXPECT_TRUE(has("  **Error** An error occurred (AccessDenied) when calling the " + c.failing +
                            " operation: not allowed"));
            // The later steps and the region's gateway phase ran, and the account was finished.
            EXPECT_TRUE(has("- Delete peering in " + id("vpc", "app")));
            EXPECT_TRUE(has("    Delete VGWs"));
            EXPECT_FALSE(std::filesystem::exists(revertFile()));
        }
        refreshReply.reset();
    }
}

// A run that stops after a change whose follow-up it has not made yet leaves the follow-up on
// disk for the next run: the attachment's subnets, which AWS no longer names once the
// attachment went, and the spoke gateway's refresh, which no block calls for once it went.
TEST_F(CleanupStepConditions, ARunStoppedBeforeAFollowUpLeavesItToTheNext) {
    struct Case {
        std::string name;
        std::string killedAt;  // empty: the controller drops the refresh
    };
    for (const Case& c : std::vector<Case>{
             {"killed before the attachment's subnets go", "DeleteSubnet"},
             {"the refresh lost after the block went", ""},
         }) {
        SCOPED_TRACE(c.name);
        if (c.killedAt.empty()) refreshReply = fakes::ControllerReply::dropped();
        const auto stopped = run(Options{}, c.killedAt.empty() ? nullptr
                                                               : std::make_shared<CleanupCloud>(
                                                                     c.killedAt, 1, CleanupCloud::Failure::Killed));
        EXPECT_NE(stopped.status, 0);
        EXPECT_EQ(calls("DeleteTransitGatewayVpcAttachment"), 1);
        refreshReply.reset();
        const auto rerun = this->rerun();
        // The one error line: the peering's.
        EXPECT_EQ(rerun.status, 40) << fmt::format("{}", fmt::join(rerun.console, "\n"));
        const Dict subnets = world.client("main", "ec2", "us-east-1")
                                 .call("DescribeSubnets", {{"Filters", {{{"Name", "subnet-id"},
                                                                         {"Values", {id("subnet", "tgw-a")}}}}}});
        EXPECT_TRUE(subnets["Subnets"].empty());
        EXPECT_EQ(gatewaysAsked("update_encrypted_spoke_vpc_cidrs"), Lines{"spoke-app"});
        // Nothing left over for a third run.
        for (const auto& entry : fs::directory_iterator(output() + "/" + world.account("main").id + "/tmp"))
            EXPECT_FALSE(entry.path().filename().string().ends_with("-" + id("vpc", "app") + ".json")) << entry.path();
    }
}

// An attachment AWS refuses to delete is an error line, and what goes with it waits: its subnet,
// the subnet's record and its route table stay for the rerun, which deletes them after it.
TEST_F(CleanupStepConditions, ARefusedAttachmentDeletionKeepsItsSubnetsForTheRerun) {
    const auto refused = run(Options{}, std::make_shared<CleanupCloud>("DeleteTransitGatewayVpcAttachment"));
    EXPECT_EQ(refused.status, 40);
    EXPECT_TRUE(holdsLine(refused.console, "  **Error** An error occurred (AccessDenied) when calling the "
                                           "DeleteTransitGatewayVpcAttachment operation: not allowed"))
        << fmt::format("{}", fmt::join(refused.console, "\n"));
    EXPECT_EQ(calls("DeleteSubnet"), 0);
    const std::string record = "attachment-subnets-" + id("vpc", "app") + ".json";
    EXPECT_TRUE(owedRecords().contains(record));
    auto left = leftOver();
    EXPECT_EQ(left["attachments"], Lines{id("vpc", "app")});
    EXPECT_NE(std::find(left["Subnets"].begin(), left["Subnets"].end(), "tgw-a"), left["Subnets"].end());
    EXPECT_NE(std::find(left["RouteTables"].begin(), left["RouteTables"].end(), "tgw-rt"), left["RouteTables"].end());

    rerun();
    left = leftOver();
    EXPECT_EQ(left["attachments"], Lines{});
    EXPECT_EQ(std::find(left["Subnets"].begin(), left["Subnets"].end(), "tgw-a"), left["Subnets"].end());
    EXPECT_EQ(std::find(left["RouteTables"].begin(), left["RouteTables"].end(), "tgw-rt"), left["RouteTables"].end());
    EXPECT_FALSE(owedRecords().contains(record));
}

// A spoke refresh the controller refuses stays owed: tmp/spoke-refresh-<vpc>.json stays, and each
// run that meets the refusal names it in an error line with what to do; the first run whose
// refresh the controller accepts takes it away, and after that none is asked for.
TEST_F(CleanupStepConditions, ARefusedSpokeRefreshStaysOwedUntilTheControllerAcceptsIt) {
    refreshReply = fakes::ControllerReply::json({{"return", false}, {"reason", "gateway busy"}});
    std::string record, line;
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "the run that removes the block" : "a rerun, refused again");
        const auto refused = first ? run(Options{}) : rerun();
        record = "spoke-refresh-" + id("vpc", "app") + ".json";
        line = "  **Error** spoke-app CIDRs are not refreshed: tmp/" + record +
               " keeps the refresh owed; run kelvo.cleanup again once the controller accepts it (removing the file "
               "gives it up)";
        EXPECT_EQ(refused.status, 40);
        EXPECT_TRUE(holdsLine(refused.console, line)) << fmt::format("{}", fmt::join(refused.console, "\n"));
        EXPECT_EQ(gatewaysAsked("update_encrypted_spoke_vpc_cidrs"), Lines{"spoke-app"});
        EXPECT_TRUE(owedRecords().contains(record));
    }
    refreshReply.reset();
    const auto accepted = rerun();
    EXPECT_FALSE(holdsLine(accepted.console, line));
    EXPECT_EQ(gatewaysAsked("update_encrypted_spoke_vpc_cidrs"), Lines{"spoke-app"});
    EXPECT_EQ(owedRecords(), (std::map<std::string, std::string>{}));
    rerun();
    EXPECT_EQ(gatewaysAsked("update_encrypted_spoke_vpc_cidrs"), Lines{});
}

// A dry run and a report-only run change nothing, the records of what an earlier run still owes
// included: none is written, removed or added.
TEST_F(CleanupStepConditions, ADryOrReportOnlyRunKeepsWhatAnEarlierRunStillOwes) {
    struct Case {
        std::string owes;
        std::string refused;  // an AWS operation; empty: the controller's CIDR refresh
    };
    for (const Case& c : std::vector<Case>{{"target-groups", "DeleteLoadBalancer"},
                                           {"attachment-subnets", "DeleteSubnet"},
                                           {"spoke-refresh", ""}}) {
        SCOPED_TRACE(c.owes);
        if (c.refused.empty())
            refreshReply = fakes::ControllerReply::json({{"return", false}, {"reason", "gateway busy"}});
        run(Options{}, std::make_shared<CleanupCloud>(c.refused));
        refreshReply.reset();
        const auto owed = owedRecords();
        ASSERT_TRUE(owed.contains(c.owes + "-" + id("vpc", "app") + ".json")) << fmt::format("{}", owed.size());
        for (const bool reportOnly : {false, true}) {
            SCOPED_TRACE(reportOnly ? "report only" : "dry run");
            Options o;
            o.reportOnly = reportOnly;
            writeYaml(o);
            testsupport::RenamesInto tmp(output() + "/" + world.account("main").id + "/tmp");
            rerun(nullptr, reportOnly ? std::vector<std::string>{} : std::vector<std::string>{"--dry_run"});
            EXPECT_EQ(owedRecords(), owed);
            for (const auto& [name, text] : owed) EXPECT_EQ(tmp.count(name), 0) << name << " written again";
        }
    }
}

// Every changing call of a clean-up carried out with its answer lost, dropped or so late that the
// client sends it again: that run and a rerun leave what one clean run leaves, and the rerun has
// nothing left to report as an error. A late answer is no error at all: what the repeated call
// finds gone counts as deleted.
TEST_F(CleanupStepConditions, ALostAnswerOfAnyChangeIsFinishedByARerun) {
    using testsupport::moto::Fault;
    run(Options{});
    const auto clean = leftOver();
    const int changes = static_cast<int>(cloud->changes().size());
    ASSERT_GT(changes, 10);
    const auto errorLines = [&] {
        Lines errors;
        for (const std::string& line : logLines(output() + "/log/kelvo.log"))
            if (line.find("**Error**") != std::string::npos) errors.push_back(line);
        std::filesystem::remove_all(output() + "/log");
        return errors;
    };
    for (const Fault fault : {Fault::AnswerDropped, Fault::AnswerLate}) {
        for (int nth = 1; nth <= changes; ++nth) {
            auto lossy = std::make_shared<CleanupCloud>();
            lossy->loseAnswer(nth, fault);
            run(Options{}, lossy);
            const std::string operation = lossy->changes().at(static_cast<std::size_t>(nth - 1));
            SCOPED_TRACE(fmt::format("{} answer of {}", fault == Fault::AnswerLate ? "late" : "dropped", operation));
            const Lines first = errorLines();
            // moto answers a second disassociation with an unrelated code; that row is held to the
            // rerun alone.
            if (fault == Fault::AnswerLate && operation != "DisassociateVpcCidrBlock") {
                EXPECT_EQ(first, Lines{});
            }
            rerun();
            EXPECT_EQ(leftOver(), clean);
            EXPECT_EQ(errorLines(), Lines{});
        }
    }
}

}  // namespace
}  // namespace scenario
