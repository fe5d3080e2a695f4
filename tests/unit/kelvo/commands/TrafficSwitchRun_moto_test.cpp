// The switch-traffic run of one VPC through the director, on moto and the controller model:
// what a forward run changes its revert puts back, a dry run changes nothing, the guard
// refuses a switched VPC, and the revert record on disk always covers what was done.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/world/placeholders.hpp"
#include "switch_run_fixture.hpp"
#include "test_paths.hpp"

namespace kelvo::commands {
namespace {

using base::Dict;
using testing::SwitchRunTest;

// What changed from before to after, as a JSON patch: empty when nothing did.
Dict changes(const Dict& before, const Dict& after) { return Dict::diff(before, after); }

class TrafficSwitchRun : public SwitchRunTest {};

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

// A revert run again finds everything back and changes nothing.
TEST_F(TrafficSwitchRun, ARevertRunAgainCountsWhatIsBackAsRestored) {
    forward("zoned");
    revert("zoned");
    const Dict cloudAfter = cloudState();
    const Dict controllerAfter = controllerState();
    fillSwitchSlot("zoned");
    backend->clear();
    all->clear();
    revert("zoned");
    for (const std::string& op : backend->operations()) {
        const bool association = op == "ReplaceRouteTableAssociation" || op == "DisassociateRouteTable";
        EXPECT_TRUE(testsupport::moto::isRead(op) || association) << op;
    }
    EXPECT_EQ(changes(cloudAfter, cloudState()), Dict::array());
    EXPECT_EQ(changes(controllerAfter, controllerState()), Dict::array());
    const std::vector<std::string> lines = texts(base::log::INFO, true);
    const std::string rt1 = id("transitGatewayRouteTable", "rt1");
    for (const std::string& expected :
         {"  10.1.0.0/16 already in " + rt1, "  10.11.0.0/16 already in " + rt1,
          "  10.1.0.0/16 already in " + id("transitGatewayRouteTable", "rt2"),
          "  propogation for " + rt1 + " already enabled"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
}

struct GuardCase {
    const char* name;
    std::optional<std::string> flagLine;  // nullopt: no VPC file at all
    std::size_t errorLines;
};

TEST_F(TrafficSwitchRun, TheGuardRefusesASwitchedVpcBeforeAnyChange) {
    for (const GuardCase& c : std::vector<GuardCase>{{"flag already true", "  switch_traffic = true", 1},
                                                     {"no flag line", "  other = 1", 2},
                                                     {"no file", std::nullopt, 0}}) {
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
            EXPECT_THROW(forward("zoned"), std::exception);
        }
        const std::vector<std::string> errors = texts(base::log::ERROR, true);
        EXPECT_EQ(errors.size(), c.errorLines);
        if (c.errorLines > 0) {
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

// A failure at each changing call of a forward run in turn: what revert.json holds then is
// enough for a revert run to give the world, the controller and the VPC file back.
TEST_F(TrafficSwitchRun, AFailureAtAnyChangingCallLeavesARevertableRecord) {
    const Dict yaml = vpcOptions("plain", {{"snat_policies", Dict::array({{{"src_ip", "10.4.0.0/16"},
                                                                           {"new_src_ip", "$private_ip"}}})}});
    const auto inject = [&](bool aws, int nth) {
        backend->failChangingCall(aws ? nth : 0);
        model->failChangingActionsFrom(aws ? 0 : nth);
    };
    // How many changing calls a whole forward run makes.
    run("plain", runOptions(false), yaml);
    const int awsChanges = backend->changingCalls();
    const int controllerChanges = model->changingActions();
    ASSERT_GE(awsChanges, 4);
    ASSERT_GE(controllerChanges, 5);
    fillSwitchSlot("plain");
    run("plain", runOptions(true), yaml);
    // Each revert gives the same start back; only what the last run recorded may help it.
    const Dict cloudBefore = cloudState();
    const Dict controllerBefore = controllerState();
    const std::string fileBefore = contents(vpcFilePath("plain"));
    for (bool aws : {true, false}) {
        for (int nth = 1; nth <= (aws ? awsChanges : controllerChanges); ++nth) {
            SCOPED_TRACE(std::string(aws ? "AWS" : "controller") + " call " + std::to_string(nth));
            std::filesystem::remove(revertFilePath());
            std::filesystem::remove(Terraform::getTmpPath() + "/" + mementoFile("plain"));
            inject(aws, nth);
            try {
                run("plain", runOptions(false), yaml);
            } catch (const std::exception&) {
            }
            // A failed stage stores no memento: the operator's revert fills slot 1.
            fillSwitchSlot("plain");
            inject(aws, 0);
            run("plain", runOptions(true), yaml);
            EXPECT_EQ(changes(cloudBefore, cloudState()), Dict::array());
            EXPECT_EQ(changes(controllerBefore, controllerState()), Dict::array());
            EXPECT_EQ(contents(vpcFilePath("plain")), fileBefore);
        }
    }
}


// The advertised CIDRs a forward run sends, by transit-gateway kind and override.
TEST_F(TrafficSwitchRun, AdvertisedCidrsFollowTheTransitKindAndTheOverride) {
    struct Case {
        const char* name;
        Dict managed;
        Dict override;  // spoke_advertisement of the VPC entry; null: none
        std::string cidr;
        std::vector<std::string> lines;  // the run's info and error lines about it
    };
    const std::string configure = "- Configure spoke-p with advertised cidrs ";
    const std::vector<Case> cases = {
        {"managed: halves of the VPC CIDR", true, nullptr, "10.4.0.0/17,10.4.128.0/17",
         {configure + "10.4.0.0/17,10.4.128.0/17"}},
        {"managed: halves of the override", true, Dict::array({"10.1.0.0/24", "10.2.0.0/24"}),
         "10.1.0.0/25,10.1.0.128/25,10.2.0.0/25,10.2.0.128/25",
         {configure + "10.1.0.0/25,10.1.0.128/25,10.2.0.0/25,10.2.0.128/25"}},
        {"managed: a /32 is its own half", true, Dict::array({"10.9.9.9/32"}), "10.9.9.9/32",
         {configure + "10.9.9.9/32"}},
        {"managed: host bits", true, Dict::array({"10.0.0.1/16"}), "10.0.0.1/16",
         {"- Failed to find split cidr for ['10.0.0.1/16']"}},
        {"managed: empty override", true, Dict::array(), "", {"- Failed to find split cidr for []"}},
        {"not managed: the override unsplit", false, Dict::array({"10.1.0.0/24", "10.2.0.0/24"}),
         "10.1.0.0/24,10.2.0.0/24", {configure + "10.1.0.0/24,10.2.0.0/24"}},
        {"not managed: the VPC CIDRs", false, nullptr, "10.4.0.0/16", {configure + "10.4.0.0/16"}},
        {"a true text is not managed", "true", nullptr, "10.4.0.0/16", {configure + "10.4.0.0/16"}},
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
        run("plain", runOptions(false, {{"rm_static_route", false}, {"rm_propagated_route", false}}),
            vpcOptions("plain", {{"configure_staging_attachment", true}, {"configure_spoke_advertisement", true}}));
        std::vector<std::string> sent;
        for (const auto& r : controller().requests())
            if (r.field("action") == "edit_gateway_advertised_cidr") sent.push_back(r.field("cidr"));
        EXPECT_EQ(sent, std::vector<std::string>{c.cidr});
        std::vector<std::string> lines;
        for (const auto& [level, text] : capture->lines())
            if (text.starts_with("- Configure ") || text.starts_with("- Failed ")) lines.push_back(text);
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
