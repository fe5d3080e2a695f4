// kelvo.arm.switch_traffic run in this process over the whole migration of
// scenario/arm_switch_world.hpp: the forward run against the reviewed copies, then the revert
// back to the world, the controller and the files as they were; and a fault on the way.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/yaml.hpp"
#include "scenario/arm_switch_world.hpp"
#include "support/cwd.hpp"

namespace {

namespace fs = std::filesystem;
using base::Dict;
using Lines = std::vector<std::string>;
using scenario::readFile;
using scenario::arm_world::controller;

class ArmSwitchTrafficWorld : public scenario::arm_world::ArmSwitchWorld {
protected:
    // The next PUT of a resource whose id matches is carried out, then its operation fails.
    static std::function<void(ArmSwitchTrafficWorld&)> failedPut(const std::string& idPattern) {
        return [idPattern](ArmSwitchTrafficWorld& t) {
            fakes::azure::Outcome failed;
            failed.failCode = "InternalServerError";
            failed.failMessage = "failed by the test";
            t.fake_->world().scriptOutcome("PUT", idPattern, failed);
        };
    }
};

TEST_F(ArmSwitchTrafficWorld, AForwardRunSwitchesEveryVnetAndItsRevertGivesTheWorldBack) {
    const nlohmann::json cloudBefore = cloudView();
    const Dict controllerBefore = model_->dump();
    const auto filesBefore = accountFiles();

    const auto forward = run({"--s3backup"});
    ASSERT_EQ(forward.status, 0) << printed(forward);
    for (const char* subscription : {"prod", "shared"})
        expectGolden(std::string(subscription) + "-revert.json", readFile(record(subscription)));
    for (const auto& [subscription, vnet] : {std::pair{"prod", "vnet-a"}, {"prod", "vnet-v"}, {"shared", "vnet-h"}})
        expectGolden(std::string(vnet) + ".tf", readFile(folder(subscription) + "/" + vnet + ".tf"));
    for (const char* subscription : {"prod", "shared"})
        for (const char* script : {"terraform-import-associations.sh", "terraform-undo-import-associations.sh"})
            if (fs::exists(folder(subscription) + "/" + script))
                expectGolden(std::string(subscription) + "-" + script, readFile(folder(subscription) + "/" + script));
    expectGolden("controller.json", model_->dump().dump(2) + "\n");
    expectGolden("kelvo.log", readFile(output() + "/log/kelvo.log"));
    expectGolden("kelvo.alert.log", readFile(output() + "/log/kelvo.alert.log"));
    // Lifted for the VNets' steps, every lock is back; the VPN-gateway VNet's route tables
    // keep their propagation; the hub connection and the native peering are gone.
    const nlohmann::json switched = cloudView();
    EXPECT_EQ(resourcesWith(switched, "/locks/"), resourcesWith(cloudBefore, "/locks/"));
    for (const char* table : {"/routeTables/rt-v", "/routeTables/norvalis-rt-v"}) {
        const auto propagation = [&](const nlohmann::json& view) {
            return resourcesWith(view, table).front()["properties"]["disableBgpRoutePropagation"];
        };
        EXPECT_EQ(propagation(switched), propagation(cloudBefore)) << table;
    }
    EXPECT_TRUE(resourcesWith(switched, "/hubVirtualNetworkConnections/").empty());
    EXPECT_TRUE(resourcesWith(switched, "/virtualNetworkPeerings/").empty()) << "native and hub peerings";
    EXPECT_TRUE(inBucket("kelvo/" + sub("prod") + "/tmp/revert.json"));

    const auto back = run({"--revert", "--s3backup"});
    ASSERT_EQ(back.status, 0) << printed(back);
    EXPECT_EQ(nlohmann::json::diff(cloudBefore, cloudView()), nlohmann::json::array());
    EXPECT_EQ(model_->dump(), controllerBefore);
    EXPECT_EQ(accountFiles(), filesBefore);
    for (const char* subscription : {"prod", "shared"}) {
        SCOPED_TRACE(subscription);
        EXPECT_FALSE(fs::exists(record(subscription)));
        EXPECT_FALSE(inBucket("kelvo/" + sub(subscription) + "/tmp/revert.json"));
        EXPECT_FALSE(inBucket("kelvo/" + sub(subscription) + "/terraform-import-associations.sh"));
    }
}

// A relative terraform_output: the revert runs in another working folder, on the account
// folders the bucket gives back, also after a revert in the first folder stopped before it cut
// a VNet file (the controller refuses to list the transit gateway's spokes: the run ends). It
// ends with 0, cuts every VNet file and gives the world, the controller and the CIDRs back.
TEST_F(ArmSwitchTrafficWorld, ARevertInAnotherFolderOnTheFoldersFromTheBucketGivesTheWorldBack) {
    for (const bool stoppedFirst : {false, true}) {
        SCOPED_TRACE(stoppedFirst ? "after a revert stopped in the first folder" : "the first revert");
        SetUp();
        Dict doc = base::yaml::loadFile(yaml());
        doc["terraform"]["terraform_output"] = "out";
        scenario::writeFile(yaml(), doc.dump());
        const nlohmann::json cloudBefore = cloudView();
        const Dict controllerBefore = model_->dump();
        // The account folders only: the bucket keeps no module folder beside them.
        const auto accountFolder = [](const std::string& root, const std::string& id) {
            auto files = accountFiles(root);
            std::erase_if(files, [&](const auto& file) { return !file.first.starts_with(id + "/"); });
            return files;
        };
        const auto prodBefore = accountFolder(output(), sub("prod"));
        const auto sharedBefore = accountFolder(output(), sub("shared"));
        {
            testsupport::ScopedCwd cwd(dir_.path());
            ASSERT_EQ(run({"--s3backup"}).status, 0);
            if (stoppedFirst) {
                controller().script("list_attached_spoke_gateways",
                                    {fakes::ControllerReply::json({{"return", false}, {"reason", "busy"}})});
                ASSERT_EQ(run({"--revert", "--s3backup"}).status, 1);
                controller().reset();
                scriptController();
            }
        }
        const std::string again = dir_.file(stoppedFirst ? "again-after-a-stop" : "again");
        fs::create_directories(again);
        testsupport::ScopedCwd cwd(again);
        const auto back = run({"--revert", "--s3backup", "--s3download"});
        ASSERT_EQ(back.status, 0) << printed(back);
        EXPECT_EQ(nlohmann::json::diff(cloudBefore, cloudView()), nlohmann::json::array());
        EXPECT_EQ(model_->dump(), controllerBefore);
        EXPECT_EQ(accountFolder(again + "/out", sub("prod")), prodBefore);
        EXPECT_EQ(accountFolder(again + "/out", sub("shared")), sharedBefore);
        EXPECT_EQ(readFile(again + "/out/log/kelvo.log").find("was not switched"), std::string::npos);
        EXPECT_FALSE(inBucket("kelvo/" + sub("prod") + "/tmp/revert.json"));
    }
}

// The revert names the account folder another way than the forward run did: terraform_output
// absolute and the revert in another working folder, or the same folder spelled "./out" or
// "out//". It finds every recorded VNet file, cuts it back and gives the world back.
TEST_F(ArmSwitchTrafficWorld, ARevertFindsTheFilesWhateverTheSpellingOfTheOutputFolder) {
    struct Case {
        std::string name;
        std::string forward, revert;  // terraform_output of each run; both run in dir_ but as said
        bool revertElsewhere;         // the revert runs in another working folder
    };
    for (const Case& c : std::vector<Case>{
             {"absolute, the revert from another working folder", "", "", true},
             {"relative, then ./out", "out", "./out", false},
             {"relative, then out//", "out", "out//", false},
             {"./out, then absolute", "./out", "", true},
         }) {
        SCOPED_TRACE(c.name);
        SetUp();
        const nlohmann::json cloudBefore = cloudView();
        const Dict controllerBefore = model_->dump();
        const auto filesBefore = accountFiles();
        const auto runWith = [&](const std::string& output, bool elsewhere, std::vector<std::string> args) {
            Dict doc = base::yaml::loadFile(yaml());
            doc["terraform"]["terraform_output"] = output.empty() ? this->output() : output;
            scenario::writeFile(yaml(), doc.dump());
            const std::string cwd = elsewhere ? dir_.file("elsewhere") : dir_.path();
            fs::create_directories(cwd);
            testsupport::ScopedCwd in(cwd);
            return run(std::move(args));
        };
        ASSERT_EQ(runWith(c.forward, false, {}).status, 0);
        const auto back = runWith(c.revert, c.revertElsewhere, {"--revert"});
        ASSERT_EQ(back.status, 0) << printed(back);
        EXPECT_EQ(nlohmann::json::diff(cloudBefore, cloudView()), nlohmann::json::array());
        EXPECT_EQ(model_->dump(), controllerBefore);
        EXPECT_EQ(accountFiles(), filesBefore);
        for (const char* subscription : {"prod", "shared"}) EXPECT_FALSE(fs::exists(record(subscription))) << subscription;
    }
}

// Each fault on the way of the forward run: the lines and the status it ends with, the record
// it leaves, and a revert (the fault gone) that gives the world and the controller back.
TEST_F(ArmSwitchTrafficWorld, AFaultOnTheWayEndsWithItsStatusAndLeavesWhatTheRevertNeeds) {
    struct Case {
        std::string name;
        std::function<void(ArmSwitchTrafficWorld&)> fault;
        int status;
        Lines lines;                 // in kelvo.log
        bool goesOn;                 // the next subscription is worked on
        std::string action;          // the controller action asked again and again
        std::size_t times;
    };
    const std::string notReady = "  **Error** Failed to configure spoke-vnet-a with advertized cidrs -  spoke-vnet-a connection "
                                 "to transit is not ready";
    const auto notReceived = [](const std::string& cidr) {
        return "  **Error** transit-2 did not receive spoke adv. cidr " + cidr + " -  s2c transit-2 did not receive " +
               cidr + " yet";
    };
    for (const Case& c : std::vector<Case>{
             {"an advertised-CIDR edit that never succeeds",
              [](ArmSwitchTrafficWorld&) {
                  controller().script("edit_gateway_advertised_cidr", {fakes::ControllerReply::json({{"return", false}})});
              },
              40, {notReady}, true, "edit_gateway_advertised_cidr", 2 * 30},
             {"a peer transit gateway that never receives a CIDR", [](ArmSwitchTrafficWorld&) { peerReceives(false); }, 40,
              {notReceived("10.1.0.0/16"), notReceived("10.1.250.0/24"), notReceived("10.2.0.0/16"),
               notReceived("10.2.250.0/24")},
              true, "get_transit_or_spoke_gateway_details", 4 * 10},
             {"a subnet update Azure refuses",
              [](ArmSwitchTrafficWorld& t) {
                  t.fake_->addFault(fakes::azure::Fault::refusal(
                      "PUT", "/virtualNetworks/vnet-a/subnets/app$", 409, "AnotherOperationInProgress",
                      "Another operation on this or dependent resource is in progress."));
              },
              1,
              {"**Error** switch traffic stopped: (AnotherOperationInProgress) Another operation on this or dependent "
               "resource is in progress."},
              false, "", 0},
             // Azure made the change before the wait failed: the revert gives remote-gateway use back.
             {"a remote-gateway update whose wait fails",
              failedPut("virtualNetworkPeerings/a-to-v$"),
              40, {"  **Error** (InternalServerError) failed by the test"}, true, "", 0},
             {"a remote-gateway update refused",
              [](ArmSwitchTrafficWorld& t) {
                  t.fake_->addFault(fakes::azure::Fault::refusal("PUT", "/virtualNetworkPeerings/a-to-v$", 409, "Conflict",
                                                                 "refused by the test"));
              },
              40, {"  **Error** (Conflict) refused by the test"}, true, "", 0},
             // Nothing of the VNet's hub connections is deleted when one cannot be read.
             {"the hub's connections cannot be listed",
              [](ArmSwitchTrafficWorld& t) {
                  t.fake_->addFault(fakes::azure::Fault::refusal("GET", "/virtualHubs/hub-1/hubVirtualNetworkConnections$",
                                                                 403, "AuthorizationFailed", "refused by the test"));
              },
              40, {"  **Error** (AuthorizationFailed) refused by the test -- the hub connections of vnet-h are left in place"},
              true, "", 0},
             {"a refused listing of the transit gateway's spokes",
              [](ArmSwitchTrafficWorld&) {
                  controller().script("list_attached_spoke_gateways",
                                      {fakes::ControllerReply::json({{"return", false}, {"reason", "transit-1 is busy"}})});
              },
              1, {"  **Error** Failed to list attached spoke gateway!", "  **Error** transit-1 is busy"}, false, "", 0},
         }) {
        SCOPED_TRACE(c.name);
        SetUp();
        const nlohmann::json cloudBefore = cloudView();
        const Dict controllerBefore = model_->dump();
        c.fault(*this);

        const auto forward = run({});
        EXPECT_EQ(forward.status, c.status) << printed(forward);
        for (const std::string& line : c.lines) EXPECT_TRUE(logs(line)) << line;
        if (!c.action.empty()) {
            EXPECT_EQ(controllerCalls(c.action), c.times) << c.action;
        }
        EXPECT_TRUE(fs::exists(record("prod")));
        EXPECT_EQ(fs::exists(record("shared")), c.goesOn);
        EXPECT_EQ(resourcesWith(cloudView(), "/locks/"), resourcesWith(cloudBefore, "/locks/")) << "locks put back";
        controller().reset();
        scriptController();
        if (!c.goesOn) {
            EXPECT_EQ(run({}).status, 0);
            EXPECT_TRUE(logs("**Alert** revert.json found for account " + sub("prod") +
                             ". Please revert first (switch_traffic --revert) before rerunning switch_traffic for this "
                             "account."));
        }

        const auto back = run({"--revert"});
        EXPECT_EQ(back.status, 0) << printed(back);
        EXPECT_EQ(nlohmann::json::diff(cloudBefore, cloudView()), nlohmann::json::array());
        EXPECT_EQ(model_->dump(), controllerBefore);
        EXPECT_FALSE(fs::exists(record("prod")));
    }
}

// A revert that stops at one of its steps (its error line, or the end of the run) keeps its
// record; run again, it finds what the first one put back as recorded, ends with 0, removes
// the record and leaves the world, the controller and the files as before the switch.
TEST_F(ArmSwitchTrafficWorld, ARevertStoppedAtAnyStepEndsWithZeroWhenRunAgain) {
    const auto refusedPut = [](const std::string& pattern, int nth = 1) {
        return [pattern, nth](ArmSwitchTrafficWorld& t) {
            auto refused = fakes::azure::Fault::refusal("PUT", pattern, 409, "Conflict", "refused by the test");
            refused.nth = nth;
            t.fake_->addFault(refused);
        };
    };
    struct Case {
        std::string name;
        std::function<void(ArmSwitchTrafficWorld&)> fault;
        int status;
        const char* kept;  // the subscription whose record stays
        // A fault the revert run again meets too, and the status it then ends with.
        std::function<void(ArmSwitchTrafficWorld&)> faultAgain = {};
        int statusAgain = 0;
    };
    const auto subnetGroupRemoval = [](const fakes::ControllerReply& reply) {
        return [reply](ArmSwitchTrafficWorld&) { controller().script("delete_spoke_gateway_subnet_group", {reply}); };
    };
    for (const Case& c : std::vector<Case>{
             {"the far end of a peering refused", refusedPut("/virtualNetworkPeerings/v-to-a$"), 40, "prod"},
             {"the hub connection refused", refusedPut("/hubVirtualNetworkConnections/conn-h$"), 40, "shared"},
             {"remote-gateway use refused", refusedPut("/virtualNetworkPeerings/a-to-v$", 2), 40, "prod"},
             {"no answer to a subnet-group removal", subnetGroupRemoval(fakes::ControllerReply::dropped()), 1, "shared"},
             {"a subnet-group removal done, its answer lost", subnetGroupRemoval(fakes::ControllerReply::doneAnswerLost()),
              1, "shared"},
             // The group may still be there: only "does not exist" tells it is gone.
             {"no answer to a subnet-group removal, then a refusal for another reason",
              subnetGroupRemoval(fakes::ControllerReply::dropped()), 1, "shared",
              subnetGroupRemoval(fakes::ControllerReply::json({{"return", false}, {"reason", "spoke-vnet-h is busy"}})),
              40},
             {"the detach refused: the run ends",
              [](ArmSwitchTrafficWorld&) {
                  controller().script("list_attached_spoke_gateways",
                                      {fakes::ControllerReply::json({{"return", false}, {"reason", "busy"}})});
              },
              1, "prod"},
             {"a subnet update refused: the run ends", refusedPut("/virtualNetworks/vnet-a/subnets/db$"), 1, "prod"},
             {"a propagation update that fails", failedPut("routeTables/norvalis-rt-a$"), 40, "prod"},
             {"a lock put back refused", refusedPut("/locks/ro-a$"), 40, "prod"},
         }) {
        SCOPED_TRACE(c.name);
        SetUp();
        const nlohmann::json cloudBefore = cloudView();
        const Dict controllerBefore = model_->dump();
        const auto filesBefore = accountFiles();
        ASSERT_EQ(run({}).status, 0);
        c.fault(*this);

        // A revert that meets the fault: it ends with that status, keeps the record, and the
        // controller answers as usual again.
        const auto revertKeepingTheRecord = [&](int status) {
            const auto stopped = run({"--revert"});
            EXPECT_EQ(stopped.status, status) << printed(stopped);
            EXPECT_TRUE(fs::exists(record(c.kept)));
            controller().reset();
            scriptController();
        };
        revertKeepingTheRecord(c.status);
        if (c.faultAgain) {
            c.faultAgain(*this);
            revertKeepingTheRecord(c.statusAgain);
        }

        const auto again = run({"--revert"});
        EXPECT_EQ(again.status, 0) << printed(again);
        EXPECT_EQ(nlohmann::json::diff(cloudBefore, cloudView()), nlohmann::json::array());
        EXPECT_EQ(model_->dump(), controllerBefore);
        EXPECT_EQ(accountFiles(), filesBefore);
        for (const char* subscription : {"prod", "shared"}) EXPECT_FALSE(fs::exists(record(subscription))) << subscription;
    }
}

// The controller actions of a run that change something: every one but the login and the
// listings and lookups.
Lines changingActions() {
    Lines actions;
    for (const auto& request : controller().requests()) {
        const std::string action = request.hasField("action") ? request.field("action") : "";
        if (action != "login" && action != "get_api_token" && !action.starts_with("list") && !action.starts_with("get"))
            actions.push_back(action);
    }
    return actions;
}

TEST_F(ArmSwitchTrafficWorld, ADryRunLogsTheStepsOfEitherDirectionAndChangesNothing) {
    struct Case {
        std::string name;
        bool revert;
        Lines lines;  // among the steps logged
    };
    for (const Case& c : std::vector<Case>{
             {"forward", false,
              {"- Attach spoke-vnet-a to transit-1", "- Configure spoke-vnet-a with advertized cidrs 10.1.0.0/16,10.1.250.0/24",
               "- Check transit-2 for spoke adv. cidr 10.1.250.0/24", "  disable use_remote_gateways in peering a-to-v",
               "  delete lock keep-a"}},
             {"revert", true,
              {"- Revert spoke-vnet-a advertized cidrs to 172.16.0.0/16", "- Detach spoke-vnet-a from transit-1",
               "  add local peering a-to-v to vnet-a", "- Delete subnet groups"}},
         }) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.revert) {
            ASSERT_EQ(run({}).status, 0);
        }
        const nlohmann::json cloud = cloudView();
        const Dict controllerState = model_->dump();
        auto files = scenario::fileTree(output());
        std::erase_if(files, [](const auto& file) { return file.first.starts_with("log/"); });
        fake_->clearRequests();
        controller().reset();
        scriptController();

        std::vector<std::string> args = {"--dry_run", "--s3backup"};
        if (c.revert) args.push_back("--revert");
        const auto dry = run(args);
        EXPECT_EQ(dry.status, 0) << printed(dry);
        for (const std::string& line : c.lines) EXPECT_TRUE(logs(line)) << line;
        EXPECT_EQ(writes(), Lines{});
        EXPECT_EQ(changingActions(), Lines{});
        EXPECT_EQ(nlohmann::json::diff(cloud, cloudView()), nlohmann::json::array());
        EXPECT_EQ(model_->dump(), controllerState);
        auto after = scenario::fileTree(output());
        std::erase_if(after, [](const auto& file) { return file.first.starts_with("log/"); });
        EXPECT_EQ(after, files) << "no state file, no script, no VNet file touched";
        EXPECT_EQ(scenario::backupKeys(scenario::arm_world::kBucket), Lines{});
    }
}

}  // namespace
