// kelvo.cleanup in an account whose transit gateway the controller manages: each VPC is first
// detached from that gateway on the controller and its spoke gateway's advertised CIDRs go
// back, before anything of it is deleted in AWS.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/value.hpp"
#include "base/yaml.hpp"
#include "fakes/controller/controller_model.hpp"
#include "scenario/cleanup_run.hpp"
#include "scenario/discovery_run.hpp"
#include "support/env.hpp"
#include "support/moto/moto_server.hpp"
#include "support/tempdir.hpp"
#include "support/world/world.hpp"

namespace scenario {
namespace {

using base::Dict;
using Lines = std::vector<std::string>;

// The name writeYaml() gives as spoke_gw_name in the VPC entry. A run goes by it when the config
// has configure_gw_name: true.
const char* const kConfiguredSpoke = "spoke-app";
const char* const kDerivedSpoke = "spoke-us-east-1-10-1-240-0-24";

// Runs kelvo.cleanup against a moto AWS account and a fake controller that share one seeded VPC. A
// test puts attachments into the model, writes the YAML, runs the command, and then compares the
// log, the controller's requests, the model's state and what is left in AWS. A test that loops
// over cases calls fresh() at the top of each, since a run may detach the VPC and delete its
// resources.
class CleanupRelease : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        MotoTest::SetUp();
        // Done once per test, while fresh() may run many times within it, so what fresh() resets
        // must not include this setup.
        useCleanupController(env);
        fresh();
    }
    // A new world, controller and output folder for the next case.
    void fresh() {
        // AWS is emptied before the seeding, so the ids in world belong to the resources that
        // exist now. An id read before fresh() must not be used after it.
        moto().reset();
        world = testsupport::world::seed(base::yaml::loadText(kAfterSwitch));
        std::filesystem::remove_all(output());
        // The old model goes before its controller is reset and the new one is built. Assigning
        // the new pointer alone would construct the second model while the first still existed.
        model.reset();
        cleanupController().reset();
        // A reset controller needs its login scripted again before the next run, so every reset in
        // these tests is followed by this call.
        scriptLogin(cleanupController());
        model = std::make_unique<fakes::ControllerModel>(cleanupController());
        for (const char* spoke : {kConfiguredSpoke, kDerivedSpoke})
            model->addSpoke({spoke, vpcId(), "10.1.240.4", "", "", Dict::array({"10.9.0.0/16"})});
    }
    // The model is released while the base fixture is still set up, because it was built on the
    // controller the tests share.
    void TearDown() override {
        model.reset();
        MotoTest::TearDown();
    }
    // The run's output folder, which fresh() removes whole. cleanup.yaml lies beside it in the
    // temporary directory, so it outlives fresh() until writeYaml() replaces it.
    std::string output() const { return dir.file("out"); }
    // Looked up in the current world on each call, so it follows the reseeding done by fresh().
    std::string vpcId() const { return world.id("main", "vpc", "app"); }
    // entry: extra keys of the VPC entry; config: the config section's lines.
    void writeYaml(const std::string& entry, const std::string& config,
                   const std::string& reportOnly = "false", const std::string& managed = "true") const {
        // Both texts are pasted into the YAML as they are. entry lands inside a flow mapping and
        // so must be empty or start with a comma, as in ", spoke_advertisement: []". config needs
        // lines indented by two spaces, each ending in a newline, or the cleanup key after it
        // would no longer stand at the top level.
        writeFile(
            dir.file("cleanup.yaml"),
            cleanupHead(output()) + "config:\n" + config + "cleanup:\n  report_only: " + reportOnly +
                "\n  resources: []\naccount_info:\n  - account_id: \"" + world.account("main").id +
                "\"\n    role_name: kelvo-role\n    account_name: ops-main\n    managed_tgw: " + managed +
                "\n    regions:\n      - region: us-east-1\n        vpcs:\n          - {vpc_id: " + vpcId() +
                ", spoke_gw_name: spoke-app, nrvs_cidr: 10.1.240.0/24, transit_gw_name: transit-1" + entry +
                "}\n");
        // The mark goes under the output folder, which fresh() deletes, so it is made again with
        // each YAML file.
        markSwitched(output() + "/" + world.account("main").id, "us-east-1", vpcId());
    }
    // The release's own lines of kelvo.log, in their order.
    Lines releaseLines() const {
        // A line is kept when it begins with one of the listed starts. None of them is the
        // beginning of another, so a line is added at most once. Every error line is taken, but an
        // alert only when its reason is "not today", the text the refusing cases use.
        Lines lines;
        for (const std::string& line : logLines(output() + "/log/kelvo.log"))
            for (const std::string& start :
                 {std::string("- No managed tgw"), std::string("- Detach tgw"), std::string("- Revert "),
                  std::string("  Set advertized"), std::string("  **Alert** not today"),
                  std::string("  report only: nothing"), std::string("  **Error** "),
                  std::string("- Skip the deletions"), "  " + vpcId() + " is detached already"})
                if (line.starts_with(start)) lines.push_back(line);
        return lines;
    }
    // Whether the VPC's origin route table, the first thing its deletions take, is still there.
    bool originTableLeft() const {
        // Asking through a filter gives an empty list once the table is deleted; naming the id in
        // RouteTableIds would make EC2 answer with an error instead.
        const Dict tables = world.client("main", "ec2", "us-east-1")
                                .call("DescribeRouteTables",
                                      {{"Filters", {{{"Name", "route-table-id"},
                                                     {"Values", {world.id("main", "routeTable", "private")}}}}}});
        return !tables["RouteTables"].empty();
    }
    // The cidr field of the advertised-CIDR edit: nullopt when the field was not sent.
    std::optional<std::string> sentCidrs() const {
        // The first such edit decides. An empty string and nullopt are different results: the
        // field was sent with nothing in it, or it was left out of the request.
        for (const auto& request : cleanupController().requests())
            if (request.hasField("action") && request.field("action") == "edit_gateway_advertised_cidr")
                return request.hasField("cidr") ? std::optional(request.field("cidr")) : std::nullopt;
        // Without this failure a missing edit would look the same as an edit without the field,
        // and the case that expects nullopt would pass.
        ADD_FAILURE() << "no advertised-CIDR edit";
        return std::nullopt;
    }

    base::clock::FakeClock clock;
    testsupport::TempDir dir;
    testsupport::world::World world;
    testsupport::ScopedEnv env;
    // Null only between the reset and the rebuild in fresh(), and after TearDown(). Its dump() is
    // what the tests read as the controller's state.
    std::unique_ptr<fakes::ControllerModel> model;
};

// Each case runs a whole release that succeeds and varies only where the gateway's name and its
// CIDR list come from. The result is checked at three points: what the log announces, what the
// request carries and what the controller holds in the end.
TEST_F(CleanupRelease, DetachesTheAttachmentAndRevertsTheAdvertisedCidrs) {
    const std::string allowTen = "  allow_vpc_cidrs: [10.0.0.0/8]\n";
    struct Case {
        std::string name, entry, config;
        std::string spoke;  // the gateway whose CIDRs change
        std::string shown;  // what the "- Revert" line names
        bool all;           // the VPC's CIDRs are all allowed: no list is sent
        // nullopt stands for a request without the cidr field, "" for one with the field empty.
        std::optional<std::string> sent;
        Dict advertised;  // the gateway's list on the controller afterwards
    };
    const std::string both = "10.1.0.0/16,100.64.0.0/24";
    // With the spoke gateway's own range among the VPC's CIDRs, all of them are its.
    const std::string withRange = "10.1.0.0/16,10.1.240.0/24,100.64.0.0/24";
    for (const Case& c : std::vector<Case>{
             {"all CIDRs allowed", "", "  configure_gw_name: true\n  configure_spoke_gw_hs: true\n",
              kConfiguredSpoke, withRange, true, std::nullopt, Dict::array()},
             {"a CIDR excluded", "", "  configure_gw_name: true\n" + allowTen, kConfiguredSpoke,
              "10.1.0.0/16", false, "10.1.0.0/16", Dict::array({"10.1.0.0/16"})},
             {"advertisement given", ", spoke_advertisement: [10.1.1.0/24, 10.1.2.0/24]",
              "  configure_gw_name: true\n", kConfiguredSpoke, "10.1.1.0/24,10.1.2.0/24", false,
              "10.1.1.0/24,10.1.2.0/24", Dict::array({"10.1.1.0/24", "10.1.2.0/24"})},
             {"empty advertisement", ", spoke_advertisement: []", "  configure_gw_name: true\n",
              kConfiguredSpoke, "", false, "", Dict::array()},
             {"null advertisement", ", spoke_advertisement: null", "  configure_gw_name: true\n" + allowTen,
              kConfiguredSpoke, "10.1.0.0/16", false, "10.1.0.0/16", Dict::array({"10.1.0.0/16"})},
             {"derived gateway name", "", "  configure_gw_name: false\n", kDerivedSpoke, both, false, both,
              Dict::array({"10.1.0.0/16", "100.64.0.0/24"})},
         }) {
        SCOPED_TRACE(c.name);
        fresh();
        // Has to follow fresh(), which replaces both the model and the VPC id.
        model->addTgwAttachment(vpcId(), "nrv-tgw");
        writeYaml(c.entry, c.config);
        const auto outcome = runCleanup({"--yaml_file", dir.file("cleanup.yaml")});
        EXPECT_EQ(outcome.status, 0) << fmt::format("{}", fmt::join(outcome.console, "\n"));
        Lines expected = {"- Detach tgw attachment found for " + vpcId() + " from the controller",
                          "- Revert " + c.spoke + " advertized cidrs to " + c.shown};
        if (c.all) expected.push_back("  Set advertized cidrs to None to advertise all VPC cidrs");
        EXPECT_EQ(releaseLines(), expected);
        // Comparing the whole list fixes the order as well: the detach goes out before the edit,
        // and neither is sent twice.
        EXPECT_EQ(controllerActions(cleanupController()),
                  (Lines{"list_all_tgw_attachments", "detach_vpc_from_tgw", "edit_gateway_advertised_cidr"}));
        EXPECT_EQ(sentCidrs(), c.sent);
        const Dict state = model->dump();
        EXPECT_TRUE(state["tgw_attachments"].empty());
        EXPECT_EQ(state["gateways"][c.spoke]["include_cidr_list"], c.advertised);
        // Both gateways exist on the controller, so a run that picked the wrong name would succeed
        // without an error. The untouched list of the other one rules that out.
        const std::string other = c.spoke == kConfiguredSpoke ? kDerivedSpoke : kConfiguredSpoke;
        EXPECT_EQ(state["gateways"][other]["include_cidr_list"], Dict::array({"10.9.0.0/16"}));
    }
}

// In every case the controller's state must come out as it went in. What differs is the reason,
// and with it whether the AWS deletions go ahead: they do when there is nothing to release, and
// they wait when a release was due and failed.
TEST_F(CleanupRelease, WhatStopsTheReleaseOrHoldsItBack) {
    // {vpc} is a placeholder filled in inside the loop, because the VPC's id is known only after
    // fresh() has seeded the world.
    const std::string detached = "- Detach tgw attachment found for {vpc} from the controller";
    const std::string waits = "- Skip the deletions of {vpc}: its release on the controller is not done";
    struct Case {
        std::string name;
        bool attached;
        std::string refused;  // the action the controller refuses ("not today")
        std::vector<std::string> args;
        std::string reportOnly, managed;
        Lines lines;
        Lines actions;
        // Cases that leave this out expect success; a refusal by the controller ends the run with
        // 40.
        int status = 0;
    };
    // Listing only reads, so it is sent in a dry run and a report-only run too. That is how they
    // can say which attachment they would detach.
    const Lines lookup = {"list_all_tgw_attachments"};
    const std::string revert = "- Revert spoke-app advertized cidrs to 10.1.0.0/16,100.64.0.0/24";
    // Without an attachment the gateway's CIDRs are not reverted either, and the run still
    // succeeds. With managed_tgw false the controller is not asked for anything, although the VPC
    // is attached there. The dry run and the report-only run log both the detach and the revert
    // but send neither.
    for (const Case& c : std::vector<Case>{
             {"no attachment",
              false,
              "",
              {},
              "false",
              "true",
              {"- No managed tgw attachment found for {vpc} in the controller"},
              lookup},
             {"detach refused: the VPC stays attached and its deletions wait",
              true,
              "detach_vpc_from_tgw",
              {},
              "false",
              "true",
              {detached, "  **Alert** not today",
               "  **Error** {vpc} is not detached from nrv-tgw: tmp/release-{vpc}.json keeps its release owed; "
               "run kelvo.cleanup again once the controller accepts it",
               waits},
              {"list_all_tgw_attachments", "detach_vpc_from_tgw"},
              40},
             {"attachments not listed: nothing is sent and the deletions wait",
              true,
              "list_all_tgw_attachments",
              {},
              "false",
              "true",
              {"  **Alert** not today",
               "  **Error** the controller's transit-gateway attachments cannot be read: {vpc} is not released", waits},
              lookup,
              40},
             {"dry run", true, "", {"--dry_run"}, "false", "true", {detached, revert}, lookup},
             {"report only",
              true,
              "",
              {},
              "true",
              "true",
              {detached, "  report only: nothing is changed on the controller", revert},
              lookup},
             {"managed_tgw false", true, "", {}, "false", "false", {}, {}},
         }) {
        SCOPED_TRACE(c.name);
        fresh();
        if (c.attached) model->addTgwAttachment(vpcId(), "nrv-tgw");
        if (!c.refused.empty())
            model->on(c.refused, [](Dict&, const fakes::ControllerRequest&) {
                // The handler leaves the state it is handed as it is, so a refused detach keeps
                // the attachment. The reason reaches the log as the alert that releaseLines()
                // looks for.
                return fakes::ControllerModel::refused("not today");
            });
        // Taken once the attachment is in place, so that the comparison after the run includes it.
        const Dict before = model->dump();
        writeYaml("", "  configure_gw_name: true\n", c.reportOnly, c.managed);
        std::vector<std::string> args = {"--yaml_file", dir.file("cleanup.yaml")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto outcome = runCleanup(args);
        EXPECT_EQ(outcome.status, c.status) << fmt::format("{}", fmt::join(outcome.console, "\n"));
        Lines lines;
        // The texts come from the case table at run time, so fmt needs runtime() to accept them as
        // format strings.
        for (const std::string& line : c.lines)
            lines.push_back(fmt::format(fmt::runtime(line), fmt::arg("vpc", vpcId())));
        EXPECT_EQ(releaseLines(), lines);
        EXPECT_EQ(controllerActions(cleanupController()), c.actions);
        EXPECT_EQ(model->dump(), before);
        const bool deletesNothing = !c.args.empty() || c.reportOnly == "true";  // dry run, report only
        // The table stays when the run failed or was not meant to delete. A refused detach (status
        // 40) and a dry run (status 0) both expect it to be left; no attachment and managed_tgw
        // false (status 0, real runs) expect it to be gone.
        EXPECT_EQ(originTableLeft(), c.status != 0 || deletesNothing) << "the VPC's deletions wait for its release";
    }
}

// A run stopped between the detach and the revert leaves the revert to the next run; a dry run or
// a report-only run in between keeps that record as it is.
TEST_F(CleanupRelease, ARunStoppedBetweenTheDetachAndTheRevertIsFinishedByTheNext) {
    // The starting world is the one SetUp() made. All the runs below share it and the output
    // folder, since the point is what one run hands to the next.
    model->addTgwAttachment(vpcId(), "nrv-tgw");
    writeYaml("", "  configure_gw_name: true\n  allow_vpc_cidrs: [10.0.0.0/8]\n");
    const std::string pending =
        output() + "/" + world.account("main").id + "/tmp/release-" + vpcId() + ".json";
    // The controller goes away after the detach.
    cleanupController().script("edit_gateway_advertised_cidr", {fakes::ControllerReply::dropped()});
    const auto stopped = runCleanup({"--yaml_file", dir.file("cleanup.yaml")});
    // A lost connection ends the run with 1, unlike a refusal, which ends it with 40.
    EXPECT_EQ(stopped.status, 1);
    // The half-finished state: the VPC is detached, the gateway still has its old list, and the
    // record is on disk to say that the revert is owed.
    EXPECT_TRUE(model->dump()["tgw_attachments"].empty());
    EXPECT_EQ(model->dump()["gateways"][kConfiguredSpoke]["include_cidr_list"], Dict::array({"10.9.0.0/16"}));
    EXPECT_TRUE(std::filesystem::exists(pending));

    // A dry run and a report-only run leave the record as it is and send nothing.
    const std::string recorded = readFile(pending);
    // The two modes are switched on in different places, report-only in the YAML and the dry run
    // on the command line, so each pass sets exactly one of them.
    for (const bool reportOnly : {false, true}) {
        SCOPED_TRACE(reportOnly ? "report only" : "dry run");
        // Clears the requests of the run before, so the actions compared below are those of this
        // pass alone.
        cleanupController().reset();
        scriptLogin(cleanupController());
        writeYaml("", "  configure_gw_name: true\n  allow_vpc_cidrs: [10.0.0.0/8]\n", reportOnly ? "true" : "false");
        std::vector<std::string> args = {"--yaml_file", dir.file("cleanup.yaml")};
        if (!reportOnly) args.push_back("--dry_run");
        runCleanup(args);
        EXPECT_EQ(readFile(pending), recorded);
        EXPECT_EQ(controllerActions(cleanupController()), (Lines{"list_all_tgw_attachments"}));
    }
    // The last pass left report_only set to true; the rerun has to be a real one.
    writeYaml("", "  configure_gw_name: true\n  allow_vpc_cidrs: [10.0.0.0/8]\n");

    cleanupController().reset();
    scriptLogin(cleanupController());
    // releaseLines() reads the whole file, so the earlier runs' lines are taken away first.
    std::filesystem::remove(output() + "/log/kelvo.log");
    const auto rerun = runCleanup({"--yaml_file", dir.file("cleanup.yaml")});
    EXPECT_EQ(rerun.status, 0) << fmt::format("{}", fmt::join(rerun.console, "\n"));
    // The listing no longer shows the VPC, and yet the revert follows. Only the record causes
    // that: the case without an attachment in the test above logs the same first line and stops
    // there.
    EXPECT_EQ(releaseLines(),
              (Lines{"- No managed tgw attachment found for " + vpcId() + " in the controller",
                     "- Revert spoke-app advertized cidrs to 10.1.0.0/16"}));
    EXPECT_EQ(model->dump()["gateways"][kConfiguredSpoke]["include_cidr_list"], Dict::array({"10.1.0.0/16"}));
    EXPECT_FALSE(std::filesystem::exists(pending));
    // Once finished, nothing is left to do.
    cleanupController().reset();
    scriptLogin(cleanupController());
    runCleanup({"--yaml_file", dir.file("cleanup.yaml")});
    // With the record gone, a further run finds no attachment and nothing owed, so it sends
    // neither a detach nor an edit.
    EXPECT_EQ(controllerActions(cleanupController()), (Lines{"list_all_tgw_attachments"}));
}

// A release the controller refuses or cuts off stays owed, whatever part of it went through:
// that run ends non-zero with tmp/release-<vpc>.json, the VPC's resources and its revert.json
// entries kept, and the next run finishes the release, the deletions and the record. A detach
// whose answer is lost went out once: before its status line too, where libcurl would send it
// again over a kept connection. After a detach that may have gone through, a refusal saying the
// VPC is not attached counts as done; on a first detach it stays owed.
TEST_F(CleanupRelease, ARefusedOrLostReleaseStaysOwedAndTheNextRunFinishesIt) {
    using fakes::Outage;
    // Describes how the first run fails and what the later runs meet. The defaults describe a
    // plain refusal: status 40 and a VPC still attached.
    struct Case {
        std::string name;
        std::optional<Outage> detach = std::nullopt;  // how the first run's detach fails
        bool listingRefused = false;   // the first run's listing is refused
        bool staleListing = false;     // the first run's listing still shows a VPC detached by then
        // 40 when the controller answered with a refusal, 1 when its answer never arrived.
        int status = 40;
        bool detachedFirst = false;    // the controller detached it in the first run
        bool staleOnRerun = false;     // the next run's listing still shows it
        std::optional<fakes::ControllerReply> firstDetach = std::nullopt;  // the first run's detach answer
        std::optional<fakes::ControllerReply> thenDetach = std::nullopt;   // that of a run between, which stays owed
    };
    // Wraps a refusal as a scripted reply, for answers that are queued on the controller instead
    // of coming from the model.
    const auto refusal = [](const std::string& reason) {
        return fakes::ControllerReply::json(fakes::ControllerModel::refused(reason));
    };
    for (const Case& c : std::vector<Case>{
             {.name = "detach refused", .detach = Outage::Refused},
             {.name = "detach answer lost", .detach = Outage::AnswerLost, .status = 1, .detachedFirst = true},
             {.name = "detach answer cut before its status line",
              .detach = Outage::AnswerCut,
              .status = 1,
              .detachedFirst = true},
             {.name = "detach answer lost, still listed: its refusal counts as done",
              .detach = Outage::AnswerLost,
              .status = 1,
              .detachedFirst = true,
              .staleOnRerun = true},
             {.name = "detach answer lost, not carried out, then refused for another reason",
              .detach = std::nullopt,
              .status = 1,
              .firstDetach = fakes::ControllerReply::dropped(),
              .thenDetach = refusal("gateway busy")},
             {.name = "listing refused", .detach = std::nullopt, .listingRefused = true},
             {.name = "a first detach refused as not attached",
              .detach = std::nullopt,
              .staleListing = true,
              .detachedFirst = true},
         }) {
        SCOPED_TRACE(c.name);
        fresh();
        const std::string accountTmp = output() + "/" + world.account("main").id + "/tmp";
        const std::string pending = accountTmp + "/release-" + vpcId() + ".json";
        // Written after fresh(), which empties the output folder. Its list for spoke-app is the
        // gateway's starting list, and the file must last for as long as the release is owed.
        writeFile(accountTmp + "/revert.json",
                  R"({"gw_adv_cidr": {"spoke-app": ["10.9.0.0/16"]}, "static": {}, "propagated": {}})");
        writeYaml("", "  configure_gw_name: true\n  allow_vpc_cidrs: [10.0.0.0/8]\n");
        // A listing answer that names the VPC as attached to nrv-tgw, whatever the model holds.
        const Dict stale = {{"return", true}, {"results", {{{"name", vpcId()}, {"tgw_name", "nrv-tgw"}}}}};
        // With a stale first listing the model never gets the attachment. The run believes the
        // listing and sends a detach, which the model refuses because it knows of no such
        // attachment.
        if (!c.staleListing) model->addTgwAttachment(vpcId(), "nrv-tgw");
        if (c.staleListing) cleanupController().script("list_all_tgw_attachments", {fakes::ControllerReply::json(stale)});
        if (c.listingRefused)
            cleanupController().script("list_all_tgw_attachments",
                                       {fakes::ControllerReply::json(fakes::ControllerModel::refused("busy"))});
        // Counts from the first action that changes something, which is the detach. The listing
        // before it is answered normally.
        if (c.detach) model->failChangingActionsFrom(1, *c.detach);
        // A scripted answer stands in for the model's own, so this dropped detach was never
        // carried out and the VPC is still attached afterwards. With Outage::AnswerLost the model
        // does detach, and only the answer is lost.
        if (c.firstDetach) cleanupController().script("detach_vpc_from_tgw", {*c.firstDetach});
        // What must hold after any run that leaves the release owed; used for the first run and
        // for the one between.
        const auto expectOwed = [&](const CommandOutcome& outcome, int status) {
            EXPECT_EQ(outcome.status, status) << fmt::format("{}", fmt::join(outcome.console, "\n"));
            const Lines asked = controllerActions(cleanupController());
            // Counts the detaches since the last controller reset, that is, of one run. Two would
            // mean that a detach with a lost answer had been sent again.
            EXPECT_EQ(std::count(asked.begin(), asked.end(), "detach_vpc_from_tgw"), c.listingRefused ? 0 : 1);
            EXPECT_EQ(model->dump()["tgw_attachments"].empty(), c.detachedFirst);
            EXPECT_EQ(model->dump()["gateways"][kConfiguredSpoke]["include_cidr_list"], Dict::array({"10.9.0.0/16"}));
            // A refused listing leaves no record, as no detach was begun. The next run needs none:
            // it finds the attachment in the listing and starts from the beginning.
            EXPECT_EQ(std::filesystem::exists(pending), !c.listingRefused);
            EXPECT_TRUE(originTableLeft());
            EXPECT_TRUE(std::filesystem::exists(accountTmp + "/revert.json"));
        };
        expectOwed(runCleanup({"--yaml_file", dir.file("cleanup.yaml")}), c.status);
        // Ends the outage, so that the runs from here on reach a working controller.
        model->failChangingActionsFrom(0);
        if (c.thenDetach) {
            SCOPED_TRACE("the run between");
            cleanupController().reset();
            scriptLogin(cleanupController());
            cleanupController().script("detach_vpc_from_tgw", {*c.thenDetach});
            // The first detach may have gone through, but "gateway busy" does not say that the VPC
            // is not attached. The release therefore stays owed, and the status is that of a
            // refusal, 40.
            expectOwed(runCleanup({"--yaml_file", dir.file("cleanup.yaml")}), 40);
        }

        cleanupController().reset();
        scriptLogin(cleanupController());
        // The listing still names a VPC that is detached by now, so the run sends the detach again
        // and the model refuses it. The record of the first attempt lets that refusal count as
        // done.
        if (c.staleOnRerun) cleanupController().script("list_all_tgw_attachments", {fakes::ControllerReply::json(stale)});
        const auto next = runCleanup({"--yaml_file", dir.file("cleanup.yaml")});
        EXPECT_EQ(next.status, 0) << fmt::format("{}", fmt::join(next.console, "\n"));
        EXPECT_TRUE(model->dump()["tgw_attachments"].empty());
        EXPECT_EQ(model->dump()["gateways"][kConfiguredSpoke]["include_cidr_list"], Dict::array({"10.1.0.0/16"}));
        EXPECT_FALSE(std::filesystem::exists(pending));
        EXPECT_FALSE(originTableLeft());
        EXPECT_FALSE(std::filesystem::exists(accountTmp + "/revert.json"));
    }
}

// A missing entry fails the run with 40 but holds back only the steps that need the entry. That
// differs from a refused release, which makes all of the VPC's deletions wait.
TEST_F(CleanupRelease, AVpcWithoutAnEntrySkipsWhatNeedsItWithAnErrorLine) {
    // An empty vpcs list takes up the switched VPCs only; those have no entry to name their gateway.
    const Dict other =
        world.client("main", "ec2", "us-east-1").call("CreateVpc", {{"CidrBlock", "10.2.0.0/16"}});
    // This second VPC is never marked as switched, so the empty vpcs list must pass it over.
    const std::string otherId = other["Vpc"]["VpcId"].get<std::string>();
    model->addTgwAttachment(vpcId(), "nrv-tgw");
    const Dict before = model->dump();
    // Written out by hand because writeYaml() always adds an entry for the VPC. vpc_cidrs and
    // PEERING are set so that the CIDR removal and the peering deletion are due as well and have
    // something to skip.
    writeFile(dir.file("cleanup.yaml"),
              cleanupHead(output()) +
                  "config:\n  configure_gw_name: true\ncleanup:\n  vpc_cidrs: [100.64.0.0/24]\n"
                  "  resources: [PEERING]\naccount_info:\n  - account_id: \"" +
                  world.account("main").id +
                  "\"\n    role_name: kelvo-role\n    account_name: ops-main\n    managed_tgw: true\n"
                  "    regions:\n      - region: us-east-1\n        vpcs: []\n");
    markSwitched(output() + "/" + world.account("main").id, "us-east-1", vpcId());
    const auto outcome = runCleanup({"--yaml_file", dir.file("cleanup.yaml")});
    EXPECT_EQ(outcome.status, 40) << fmt::format("{}", fmt::join(outcome.console, "\n"));
    const Lines log = logLines(output() + "/log/kelvo.log");
    Lines errors;
    std::copy_if(log.begin(), log.end(), std::back_inserter(errors),
                 [](const std::string& line) { return line.starts_with("  **Error** "); });
    const std::string prefix = "  **Error** " + vpcId() + " has no entry in the vpcs list of us-east-1: ";
    // One error for each skipped step, in the order of the steps, and no other error in the whole
    // log.
    EXPECT_EQ(errors, (Lines{prefix + "controller release skipped", prefix + "VPC CIDR removal skipped",
                             prefix + "peering deletion skipped"}));
    EXPECT_EQ(std::count(log.begin(), log.end(), "- Process us-east-1/" + vpcId()), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "- Process us-east-1/" + otherId), 0);
    // The attachment is still there and no gateway was edited, since the release was skipped as a
    // whole.
    EXPECT_EQ(model->dump(), before);
    // The steps that need no entry still ran: the origin table is gone.
    const Dict tables =
        world.client("main", "ec2", "us-east-1")
            .call(
                "DescribeRouteTables",
                {{"Filters",
                  {{{"Name", "route-table-id"}, {"Values", {world.id("main", "routeTable", "private")}}}}}});
    EXPECT_TRUE(tables["RouteTables"].empty());
}

}  // namespace
}  // namespace scenario
