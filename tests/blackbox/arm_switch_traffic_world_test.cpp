// The installed kelvo.arm.switch_traffic as a process over the whole migration of
// scenario/arm_switch_world.hpp, with the fake Azure, the controller model and moto in this
// process (the environment the test cloud gives a shell): forward then revert leave the record
// and the controller as the in-process run does and give the world back; and kill -9 while a
// change waits for its answer (after the first VNet's peerings were deleted, in the middle of a
// revert, while a hub connection's deletion is answered or still runs): the record on disk is
// what the revert needs, and a forward run is turned away until the revert has run; and kill -9
// between the save of the record and the flip of a VNet file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/yaml.hpp"
#include "scenario/arm_switch_world.hpp"
#include "support/fake_terraform.hpp"
#include "support/installation.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using base::Dict;
using Lines = std::vector<std::string>;
using scenario::readFile;
using scenario::arm_world::controller;
using scenario::arm_world::kGolden;

class ArmSwitchTrafficProcess : public scenario::arm_world::ArmSwitchWorld {
protected:
    std::vector<std::string> command(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{testsupport::Installation::shared().command("kelvo.arm.switch_traffic"),
                                      "--yaml_file", yaml()};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    testsupport::ProcessResult runInstalled(const std::vector<std::string>& args, const std::string& cwd = {}) const {
        return testsupport::runProcess(command(args), cwd);
    }
    // What a revert must give back: the Azure world, the controller, the account folders.
    struct State {
        nlohmann::json cloud;
        Dict controller;
        std::map<std::string, std::string> files;
    };
    State state() const { return {cloudView(), model_->dump(), accountFiles()}; }
    // With manage_terraform_import: the terraform the scripts run.
    std::optional<testsupport::FakeTerraform> terraform_;
    // After a stopped forward run: the next forward run is turned away, and the revert gives
    // the world back.
    void expectTurnedAwayUntilReverted(const State& before) const {
        const auto refused = runInstalled({});
        EXPECT_EQ(refused.status, 0) << refused.err;
        EXPECT_TRUE(logs("**Alert** revert.json found for account " + sub("prod") +
                         ". Please revert first (switch_traffic --revert) before rerunning switch_traffic for this account."));
        const auto back = runInstalled({"--revert"});
        EXPECT_EQ(back.status, 0) << back.err;
        expectBack(before);
    }
    // The migration file changed in place.
    void editYaml(const std::function<void(Dict&)>& edit) const {
        Dict doc = base::yaml::loadFile(yaml());
        edit(doc);
        scenario::writeFile(yaml(), doc.dump());
    }
    // The alert of a revert without its undo-import script for a VNet whose undo is not noted.
    std::string importsMayStay(const std::string& vnet, const std::string& subscription) const {
        return "  **Alert** the association imports of " + vnet +
               " may still be in the Terraform state, and a later terraform apply would plan to destroy them: check "
               "with terraform state list in " + folder(subscription);
    }
    void expectBack(const State& before) const {
        EXPECT_EQ(nlohmann::json::diff(before.cloud, cloudView()), nlohmann::json::array());
        EXPECT_EQ(model_->dump(), before.controller);
        EXPECT_EQ(accountFiles(), before.files);
        for (const char* subscription : {"prod", "shared"}) EXPECT_FALSE(fs::exists(record(subscription))) << subscription;
    }
};

TEST_F(ArmSwitchTrafficProcess, ForwardThenRevertAsProcessesGiveTheWorldBack) {
    const State before = state();
    const auto forward = runInstalled({"--s3backup"});
    ASSERT_EQ(forward.status, 0) << forward.err;
    for (const char* subscription : {"prod", "shared"})
        EXPECT_EQ(normalized(readFile(record(subscription))), readFile(kGolden / (std::string(subscription) + "-revert.json")));
    EXPECT_EQ(normalized(model_->dump().dump(2) + "\n"), readFile(kGolden / "controller.json"));

    const auto back = runInstalled({"--revert", "--s3backup"});
    ASSERT_EQ(back.status, 0) << back.err;
    expectBack(before);
    EXPECT_FALSE(inBucket("kelvo/" + sub("prod") + "/tmp/revert.json"));
}

TEST_F(ArmSwitchTrafficProcess, KilledAfterTheFirstVnetsPeeringsTheRevertGivesTheWorldBack) {
    const State before = state();
    // The first change after vnet-a's peerings went: its lock put back on. Held, it never
    // reaches the fake's world.
    killWhileHeld(fakes::azure::Fault::heldBack("PUT", "/locks/keep-a$"), command({}));

    const Dict kept = Dict::parse(readFile(record("prod")));
    EXPECT_EQ(kept["peerings"][sub("prod") + ":vnet-a"].size(), 1u) << kept.dump(2);
    EXPECT_EQ(kept["vnet_locks"].size(), 3u) << "vnet-a's, its peer's and the transit VNet's";
    EXPECT_TRUE(resourcesWith(cloudView(), "/locks/").empty());
    EXPECT_TRUE(resourcesWith(cloudView(), "/virtualNetworkPeerings/a-to-v").empty());

    expectTurnedAwayUntilReverted(before);
}

// With a relative terraform_output, a run from another working folder finds no account folder
// there: each direction, dry run too, stops with exit 1 and the line that says why, before any
// request to Azure or the controller (the login aside); the run from the folder of the forward
// run then reverts.
TEST_F(ArmSwitchTrafficProcess, FromAnotherWorkingFolderARelativeOutputStopsEachRunBeforeAnyRequest) {
    editYaml([](Dict& doc) { doc["terraform"]["terraform_output"] = "out"; });
    const State before = state();
    ASSERT_EQ(runInstalled({}, dir_.path()).status, 0);
    const State switched = state();
    const std::string elsewhere = dir_.file("elsewhere");
    fs::create_directories(elsewhere);
    for (const Lines& args : std::vector<Lines>{{}, {"--revert"}, {"--dry_run"}, {"--revert", "--dry_run"}}) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
        fake_->clearRequests();
        const std::size_t controllerSeen = controller().requests().size();
        const auto stopped = runInstalled(args, elsewhere);
        EXPECT_EQ(stopped.status, 1) << stopped.err;
        EXPECT_NE(stopped.err.find("**Error** account folder out/" + sub("prod") + " not found in " + elsewhere +
                                   ": a relative terraform_output is taken from the working folder\n"),
                  std::string::npos)
            << stopped.err;
        for (const auto& r : fake_->requests()) ADD_FAILURE() << r.method << " " << r.path;
        const auto asked = controller().requests();
        for (std::size_t i = controllerSeen; i < asked.size(); ++i) {
            const std::string action = asked[i].field("action");
            EXPECT_TRUE(action == "login" || action == "get_api_token") << action;
        }
        EXPECT_FALSE(fs::exists(elsewhere + "/out/" + sub("prod")));
    }
    EXPECT_EQ(state().cloud, switched.cloud);
    EXPECT_TRUE(fs::exists(record("prod")));

    const auto back = runInstalled({"--revert"}, dir_.path());
    EXPECT_EQ(back.status, 0) << back.err;
    expectBack(before);
}

// kill -9 between the save of the record and the flip of vnet-a's file: a FIFO where the flip
// writes its scratch copy holds the process in the flip's first write. The record on disk holds
// the size the flip gives the file; a forward run is turned away and the revert gives the world
// back.
TEST_F(ArmSwitchTrafficProcess, KilledBetweenTheSaveAndTheFlipOfAVnetFileTheRevertGivesTheWorldBack) {
    const State before = state();
    const std::string vnetFile = folder("prod") + "/vnet-a.tf";
    const std::string scratch = vnetFile + ".output";
    ASSERT_EQ(::mkfifo(scratch.c_str(), 0600), 0);
    const auto sizeOnDisk = [&]() -> Dict {
        if (!fs::exists(record("prod"))) return nullptr;
        return base::get(base::get(Dict::parse(readFile(record("prod"))), "vnetid-tf-size"), vnetFile);
    };
    {
        testsupport::Process process(command({}));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (sizeOnDisk().is_null() && process.running() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(process.running()) << process.err();
        process.signal(SIGKILL);
        EXPECT_EQ(process.wait(), 128 + SIGKILL);
    }
    fs::remove(scratch);
    const std::string unswitched = readFile(vnetFile);
    EXPECT_NE(unswitched.find("switch_traffic          = false"), std::string::npos) << "not flipped";
    EXPECT_EQ(sizeOnDisk(), unswitched.size() - 1) << "the size of the file once it says true";

    expectTurnedAwayUntilReverted(before);
}

// kill -9 in the middle of a revert, while the far end of the native peering waits to be
// made again with its VNet's locks lifted: the revert run again ends with 0 and gives the world
// back, the locks included.
TEST_F(ArmSwitchTrafficProcess, KilledInTheMiddleOfARevertTheRevertRunAgainFinishesIt) {
    const State before = state();
    ASSERT_EQ(runInstalled({}).status, 0);
    killWhileHeld(fakes::azure::Fault::heldBack("PUT", "/virtualNetworkPeerings/v-to-a$"), command({"--revert"}));
    const Dict kept = Dict::parse(readFile(record("prod")));
    EXPECT_EQ(kept["vnet_locks"].size(), 2u) << "vnet-a's own and its peer's: " << kept.dump(2);

    const auto again = runInstalled({"--revert"});
    EXPECT_EQ(again.status, 0) << again.err;
    expectBack(before);
}

// kill -9 in a revert once vnet-a's steps have lifted the locks of the transit VNet, which is in
// the other subscription: the forward run turned away names the prod VNets the record holds and,
// apart, the transit VNet's lifted locks; the revert run again gives the world back.
TEST_F(ArmSwitchTrafficProcess, KilledInARevertWithTheTransitLocksLiftedTheForwardRunNamesThemApart) {
    const State before = state();
    ASSERT_EQ(runInstalled({}).status, 0);
    killWhileHeld(fakes::azure::Fault::heldBack("PUT", "/virtualNetworks/vnet-a/subnets/app$"), command({"--revert"}));
    const Dict kept = Dict::parse(readFile(record("prod")));
    ASSERT_TRUE(kept["vnet_locks"].contains("/subscriptions/" + sub("shared") +
                                            "/resourceGroups/rg-shared/providers/Microsoft.Network/virtualNetworks/"
                                            "vnet-transit"))
        << kept.dump(2);

    const auto refused = runInstalled({});
    EXPECT_EQ(refused.status, 0) << refused.err;
    EXPECT_TRUE(logs("**Alert** revert.json of account " + sub("prod") +
                     " still holds vnet-a, vnet-v and the lifted locks of vnet-transit, which the revert puts back: "
                     "revert them first"));
    const auto back = runInstalled({"--revert"});
    EXPECT_EQ(back.status, 0) << back.err;
    expectBack(before);
}

// kill -9 in a forward run of vnet-h alone (no lock of its own, propagation not managed, no
// advertised CIDRs recorded) once the lock of the transit VNet, of the same subscription, is
// lifted: before vnet-h's file is flipped, so that the record holds that lock alone, and after.
// The forward run turned away names the lock apart; the first revert puts it back whatever its
// turns did, and a refusal of that put-back (sent once) is an error line that keeps the record;
// the next revert ends with 0, the world back and the record gone; then the forward run passes.
TEST_F(ArmSwitchTrafficProcess, LocksLiftedByAStoppedRunAreBackWithTheRevertWhateverItsVnetsNeed) {
    const std::string transit =
        "/subscriptions/" + sub("shared") + "/resourceGroups/rg-shared/providers/Microsoft.Network/virtualNetworks/vnet-transit";
    const std::string lock = transit + "/providers/Microsoft.Authorization/locks/keep-t";
    struct Case {
        std::string name;
        fakes::azure::Fault held;  // the request the forward run is killed in
        std::string owed;          // the VNets the turned-away forward run names
    };
    for (const Case& c : std::vector<Case>{
             {"the lock's delete sent", fakes::azure::Fault::heldBack("DELETE", "/locks/keep-t$"), ""},
             {"vnet-h's file flipped", fakes::azure::Fault::heldBack("PUT", "/virtualNetworks/vnet-h/subnets/app-h$"),
              "vnet-h and "},
         }) {
        SCOPED_TRACE(c.name);
        SetUp();
        editYaml([](Dict& doc) {
            doc["config"]["manage_propagate_gateway_routes"] = false;
            Dict& accounts = doc["account_info"];
            accounts = Dict::array({accounts[1]});
        });
        const State before = state();
        killWhileHeld(c.held, command({}));
        if (c.held.method == "DELETE") fake_->world().remove(lock);  // Azure ends the delete the run was killed in
        EXPECT_EQ(Dict::parse(readFile(record("shared")))["vnet_locks"],
                  Dict({{transit, Dict::array({{{"name", "keep-t"}, {"level", "CanNotDelete"}, {"notes", nullptr},
                                                {"owners", nullptr}}})}}));

        const auto refused = runInstalled({});
        EXPECT_EQ(refused.status, 0) << refused.err;
        EXPECT_TRUE(logs("**Alert** revert.json of account " + sub("shared") + " still holds " + c.owed +
                         "the lifted locks of vnet-transit, which the revert puts back: revert them first"));

        fake_->addFault(fakes::azure::Fault::refusal("PUT", "/locks/keep-t$", 409, "Conflict", "try later"));
        fake_->clearRequests();
        const auto first = runInstalled({"--revert"});
        EXPECT_EQ(first.status, 40) << first.err;
        EXPECT_TRUE(logs("**Error** revert of account " + sub("shared") +
                         " is not complete, revert.json kept for the next revert"));
        const auto requests = fake_->requests();
        EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                                [](const auto& r) { return r.method == "PUT" && r.path.ends_with("/locks/keep-t"); }),
                  1);

        const auto back = runInstalled({"--revert"});
        EXPECT_EQ(back.status, 0) << back.err;
        expectBack(before);
        const auto again = runInstalled({});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(fs::exists(record("shared"))) << "the forward run switched vnet-h";
    }
}

// kill -9 while the answer to the deletion of vnet-h's hub connection is still to come: the
// deletion goes through all the same, and the revert re-creates the connection from the record.
TEST_F(ArmSwitchTrafficProcess, KilledBeforeAHubConnectionDeleteIsAnsweredTheRevertGivesItBack) {
    const State before = state();
    killWhileHeld(fakes::azure::Fault::late("DELETE", "/hubVirtualNetworkConnections/conn-h$", 2), command({}));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fake_->holding() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fake_->world().settle();  // Azure ends the deletion, asked or not
    ASSERT_EQ(resourcesWith(cloudView(), "/conn-h").size(), 0u) << "the deletion went through";

    const auto back = runInstalled({"--revert"});
    EXPECT_EQ(back.status, 0) << back.err;
    expectBack(before);
}

// kill -9 while vnet-h's hub connection is being deleted, and a revert before Azure has ended
// the delete: the connection reads Deleting, so it is not taken for in place; its re-create is
// refused, the revert ends with 40 and keeps the record, and once the delete has ended the
// revert run again makes the connection and ends with 0.
TEST_F(ArmSwitchTrafficProcess, ARevertWhileAHubConnectionIsStillBeingDeletedIsFinishedByTheNextOne) {
    const State before = state();
    fake_->world().scriptOutcome("DELETE", "hubVirtualNetworkConnections/conn-h$", fakes::azure::Outcome::lasting(600));
    killWhileHeld(fakes::azure::Fault::late("DELETE", "/hubVirtualNetworkConnections/conn-h$", 2), command({}));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fake_->holding() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const auto early = runInstalled({"--revert"});
    EXPECT_EQ(early.status, 40) << early.err;
    EXPECT_TRUE(logs("**Error** revert of account " + sub("shared") +
                     " is not complete, revert.json kept for the next revert"));
    EXPECT_TRUE(fs::exists(record("shared")));

    clock_.advance(std::chrono::seconds(600));  // Azure has ended the delete
    const auto back = runInstalled({"--revert"});
    EXPECT_EQ(back.status, 0) << back.err;
    expectBack(before);
}

// A revert that meets a refusal or a write whose operation ends Failed (Azure made the change,
// then failed it), through the installed command with manage_terraform_import: it ends
// non-zero and keeps the record; run again once the cause is gone, it puts back what is owed (no
// resource is left Failed, Terraform's state holds no import of the switch), ends with 0 and
// removes the record.
TEST_F(ArmSwitchTrafficProcess, ARevertThatMeetsARefusalOrAFailedWriteIsFinishedByTheNextOne) {
    using Step = std::function<void()>;
    const auto refused = [](const std::string& action, const std::string& reason) -> Step {
        return [=] {
            controller().script(action, {fakes::ControllerReply::json({{"return", false}, {"reason", reason}})});
        };
    };
    // The next PUT of a resource whose id matches is carried out, then its operation fails.
    const auto failedPut = [](const std::string& idPattern) -> Step {
        return [=] { failNextWrite("PUT", idPattern); };
    };
    const std::string attachmentA = "module.vnet-a.norvalis_spoke_transit_attachment.attachment[0]";
    struct Case {
        std::string name;
        Step fault;  // after the forward run
        int status;
        Lines lines;  // in kelvo.log after the first revert
        Step before = {};  // before the forward run
        std::string reattached = {};  // the staging attachment the revert puts back
        std::string owed = "vnet-a";  // the VNet the kept record still holds
        std::size_t undoRetries = 0;  // undo lines asked again after their refusal
    };
    for (const Case& c : std::vector<Case>{
             {"a refused detach", refused("detach_spoke_from_transit_gw", "transit-1 is busy"), 40,
              {"  **Alert** transit-1 is busy", "  **Error** spoke-vnet-a is not detached from transit-1 - transit-1 is busy"}},
             // Detached, the spoke would no longer be asked out of its domain.
             {"a refused domain removal", refused("disassociate_attachment_from_multi_cloud_security_domain", "busy"), 40,
              {"  **Alert** busy", "  **Error** spoke-vnet-a is still in domain prod-domain, not detached from transit-1 - busy"}},
             {"a refused re-attach of staging's attachment", refused("attach_spoke_to_transit_gw", "transit-1 is busy"), 40,
              {"  **Error** spoke-vnet-v is not attached to transit-1 - transit-1 is busy"},
              [this] {
                  editYaml([](Dict& doc) { doc["account_info"][0]["vnets"][1]["configure_staging_attachment"] = true; });
              },
              "spoke-vnet-v/transit-1", "vnet-v"},
             {"a peering end whose re-create ends Failed", failedPut("virtualNetworkPeerings/v-to-a$"), 40,
              {"  **Error** Failed to add peering v-to-a -(InternalServerError) failed by the test"}},
             {"a hub connection whose re-create ends Failed", failedPut("hubVirtualNetworkConnections/conn-h$"), 40,
              {"  **Error** (InternalServerError) failed by the test"}, {}, {}, "vnet-h"},
             // The peering stays (delete_peering no): only its remote-gateway use is put back.
             {"remote-gateway use whose restore ends Failed", failedPut("virtualNetworkPeerings/a-to-v$"), 40,
              {"  **Error** (InternalServerError) failed by the test"},
              [this] { editYaml([](Dict& doc) { doc["switch_traffic"]["delete_peering"] = "no"; }); }},
             // Propagation on before the switch: the revert's one write to the copy gives it back.
             {"propagation whose restore ends Failed", failedPut("routeTables/norvalis-rt-a$"), 40,
              {"  **Error** Failed to update propagate-gateway-route in norvalis-rt-a - (InternalServerError) failed by "
               "the test"},
              [this] {
                  const std::string id = "/subscriptions/" + sub("prod") +
                                         "/resourceGroups/rg-net/providers/Microsoft.Network/routeTables/norvalis-rt-a";
                  Dict table = fake_->world().get(id);
                  table["properties"]["disableBgpRoutePropagation"] = false;
                  fake_->world().put(id, table);
              }},
             {"a subnet whose move back ends Failed", failedPut("virtualNetworks/vnet-a/subnets/db$"), 1,
              {"**Error** switch traffic stopped: (InternalServerError) failed by the test"}},
             {"an undo-import line refused",
              [&] { terraform_->refuseRemovalOf(attachmentA); }, 40,
              {"  **Error** the undo of the imports of vnet-a stopped at: terraform state rm '" + attachmentA + "'"},
              {}, {}, "vnet-a", 1},
             // A listing that fails tells nothing: the line is not taken for undone.
             {"an undo-import line refused while the state cannot be listed",
              [&] {
                  terraform_->refuseRemovalOf(attachmentA);
                  terraform_->refuseListing("Error: Backend initialization required, please run \"terraform init\"");
              },
              40, {"  **Error** the undo of the imports of vnet-a stopped at: terraform state rm '" + attachmentA + "'"},
              {}, {}, "vnet-a", 1},
             // An earlier release's script run with set -e that stopped at vnet-a's third line.
             {"an undo-import script half run",
              [this] {
                  Lines state = terraform_->state();
                  state.erase(state.begin(), state.begin() + 2);
                  terraform_->setState(state);
              },
              0, {"  azurerm_subnet_route_table_association.vnet-a_app_norvalis-rt-a is not in the Terraform state -- "
                  "counted as undone"}},
         }) {
        SCOPED_TRACE(c.name);
        SetUp();
        terraform_.emplace(dir_.file("terraform"), env_);
        editYaml([](Dict& doc) { doc["switch_traffic"]["manage_terraform_import"] = true; });
        if (c.before) c.before();
        const State before = state();
        ASSERT_EQ(runInstalled({}).status, 0);
        const std::size_t imports = c.reattached.empty() ? 10 : 9;
        ASSERT_EQ(terraform_->state().size(), imports) << "the switch's imports";
        c.fault();

        const auto first = runInstalled({"--revert"});
        EXPECT_EQ(first.status, c.status) << first.err;
        for (const std::string& line : c.lines) EXPECT_TRUE(logs(line)) << line;
        if (c.status != 0) {
            const std::string kept = record(c.owed == "vnet-h" ? "shared" : "prod");
            EXPECT_NE(readFile(kept).find("/" + c.owed + ".tf\""), std::string::npos) << "its file's size stays";
            controller().reset();
            scriptController();
            terraform_->refuseRemovalOf("");
            terraform_->refuseListing("");
            const auto again = runInstalled({"--revert"});
            EXPECT_EQ(again.status, 0) << again.err;
        }
        EXPECT_EQ(failedResources(), Lines{});
        EXPECT_EQ(terraform_->state(), Lines{});
        // A revert after one that ran every undo line finds no undo script: nothing to alert.
        for (const char* vnet : {"vnet-a", "vnet-v"}) EXPECT_FALSE(logs(importsMayStay(vnet, "prod"))) << vnet;
        EXPECT_EQ(nlohmann::json::diff(before.cloud, cloudView()), nlohmann::json::array());
        Dict controllerNow = model_->dump();
        if (!c.reattached.empty()) {
            EXPECT_TRUE(controllerNow["attachments"].contains(c.reattached));
            controllerNow["attachments"].erase(c.reattached);
        }
        EXPECT_EQ(controllerNow, before.controller);
        EXPECT_EQ(accountFiles(), before.files);
        for (const char* subscription : {"prod", "shared"}) EXPECT_FALSE(fs::exists(record(subscription))) << subscription;
        // Each undo line was run once: a line noted done is not asked again.
        const Lines calls = terraform_->calls();
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& call) { return call.starts_with("state rm "); }),
                  imports + c.undoRetries);
        terraform_.reset();
    }
}

// A staging VNet in a domain whose locks stay (delete_vnet_lock false): no revert takes its spoke
// out of the domain or detaches it, so each association after the first is refused as already
// in the domain. That counts as done in either direction: forward and revert, twice, end with 0,
// the record goes, the world is back, and the spoke stays attached and in its domain as staging
// left it.
TEST_F(ArmSwitchTrafficProcess, AStagingSpokeAlreadyInItsDomainCountsAsAssociatedEitherWay) {
    editYaml([](Dict& doc) {
        Dict& vnetV = doc["account_info"][0]["vnets"][1];
        vnetV["configure_staging_attachment"] = true;
        vnetV["domain"] = "prod-domain";
        vnetV["delete_vnet_lock"] = false;
    });
    // Its subnets are written with its locks on: none that refuses writes.
    fake_->world().remove("/subscriptions/" + sub("prod") +
                          "/resourceGroups/rg-net/providers/Microsoft.Network/virtualNetworks/vnet-v/providers/"
                          "Microsoft.Authorization/locks/ro-v");
    const State before = state();
    for (const char* round : {"first", "second"}) {
        for (const Lines& args : {Lines{}, Lines{"--revert"}}) {
            SCOPED_TRACE(fmt::format("{} {}", round, fmt::join(args, " ")));
            const auto result = runInstalled(args);
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(fs::exists(record("prod")), args.empty());
        }
    }
    EXPECT_TRUE(logs("  **Alert** spoke-vnet-v is already in prod-domain"));
    EXPECT_EQ(nlohmann::json::diff(before.cloud, cloudView()), nlohmann::json::array());
    EXPECT_EQ(accountFiles(), before.files);
    Dict controllerNow = model_->dump();
    EXPECT_TRUE(controllerNow["attachments"].contains("spoke-vnet-v/transit-1"));
    controllerNow["attachments"].erase("spoke-vnet-v/transit-1");
    EXPECT_EQ(controllerNow["domains"]["prod-domain"], Dict::array({"spoke-vnet-v"}));
    controllerNow["domains"]["prod-domain"] = before.controller["domains"]["prod-domain"];
    EXPECT_EQ(controllerNow, before.controller);
}

// A revert whose undo-import script is missing (lost with the temporary folder, say) runs no
// undo line and says so; for each VNet whose undo lines are not noted as run, an alert says its
// imports may still be in the Terraform state and how to look. Here vnet-a's undo ran with a
// revert of vnet-a alone that a refused detach left unfinished, so only vnet-v is named.
TEST_F(ArmSwitchTrafficProcess, AMissingUndoScriptAlertsForEachVnetWhoseUndoIsNotNoted) {
    const testsupport::FakeTerraform terraform(dir_.file("terraform"), env_);
    editYaml([](Dict& doc) { doc["switch_traffic"]["manage_terraform_import"] = true; });
    const std::string whole = readFile(yaml());
    ASSERT_EQ(runInstalled({}).status, 0);

    editYaml([](Dict& doc) {
        Dict& vnets = doc["account_info"][0]["vnets"];
        vnets = Dict::array({vnets[0]});
    });
    controller().script("detach_spoke_from_transit_gw",
                        {fakes::ControllerReply::json({{"return", false}, {"reason", "transit-1 is busy"}})});
    ASSERT_EQ(runInstalled({"--revert"}).status, 40);
    const std::string undoScript = folder("prod") + "/tmp/terraform-undo-import-associations.sh";
    ASSERT_NE(readFile(undoScript).find("# vnet-v\n"), std::string::npos);
    fs::remove(undoScript);

    scenario::writeFile(yaml(), whole);
    controller().reset();
    scriptController();
    const auto back = runInstalled({"--revert"});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(logs("  **Alert** " + undoScript + " not found"));
    EXPECT_TRUE(logs(importsMayStay("vnet-v", "prod")));
    EXPECT_FALSE(logs(importsMayStay("vnet-a", "prod")));
    EXPECT_EQ(terraform.state(), (Lines{"azurerm_subnet_route_table_association.vnet-v_web_norvalis-rt-v",
                                        "module.vnet-v.norvalis_spoke_transit_attachment.attachment[0]"}));
    EXPECT_FALSE(fs::exists(record("prod")));
}

// A revert of some VNets with manage_terraform_import undoes the imports of its own VNets only
// and takes only their sections out of the association scripts; the forward run it turns away
// names the VNets the record still holds, and a name the subscription has no VNet of is an
// alert. The revert of the rest finishes the undo and gives the world back.
TEST_F(ArmSwitchTrafficProcess, APartialRevertUndoesTheImportsOfItsOwnVnetsOnly) {
    const testsupport::FakeTerraform terraform(dir_.file("terraform"), env_);
    editYaml([](Dict& doc) { doc["switch_traffic"]["manage_terraform_import"] = true; });
    const std::string whole = readFile(yaml());
    const State before = state();
    ASSERT_EQ(runInstalled({}).status, 0);

    editYaml([](Dict& doc) {
        Dict& vnets = doc["account_info"][0]["vnets"];
        vnets = Dict::array({vnets[0], vnetEntry("vnet-q", "rg-net", "10.9.250.0/24")});
    });
    const auto partial = runInstalled({"--revert"});
    EXPECT_EQ(partial.status, 0) << partial.err;
    EXPECT_TRUE(logs("**Alert** no VNet vnet-q in subscription " + sub("prod") +
                     " as the YAML names it -- nothing of it reverted"));
    EXPECT_TRUE(logs("**Alert** revert.json of account " + sub("prod") + " kept for vnet-v: their revert is still to come"));
    EXPECT_EQ(terraform.state(), (Lines{"azurerm_subnet_route_table_association.vnet-v_web_norvalis-rt-v",
                                        "module.vnet-v.norvalis_spoke_transit_attachment.attachment[0]"}));
    for (const std::string& script : {folder("prod") + "/terraform-import-associations.sh",
                                      folder("prod") + "/tmp/terraform-import-associations.sh",
                                      folder("prod") + "/tmp/terraform-undo-import-associations.sh"}) {
        const std::string text = readFile(script);
        EXPECT_TRUE(text.starts_with("# vnet-v\n")) << script << ":\n" << text;
        EXPECT_EQ(text.find("vnet-a"), std::string::npos) << script;
    }

    scenario::writeFile(yaml(), whole);
    EXPECT_EQ(runInstalled({}).status, 0);
    EXPECT_TRUE(logs("**Alert** revert.json of account " + sub("prod") + " still holds vnet-v: revert them first"));
    const auto rest = runInstalled({"--revert"});
    EXPECT_EQ(rest.status, 0) << rest.err;
    EXPECT_EQ(terraform.state(), Lines{});
    expectBack(before);
}

// Once a revert has taken the last section out of the undo script, the script is gone; a later
// revert alerts for no VNet that had no imports left. Here the forward run switches vnet-a
// alone, and the revert of vnet-a and vnet-v, whose script has no section of vnet-v, ends with a
// refused detach after vnet-a's undo ran: the revert that finishes it names neither.
TEST_F(ArmSwitchTrafficProcess, AVnetWithoutUndoLinesGetsNoAlertForImportsLeftOnceTheScriptIsGone) {
    const testsupport::FakeTerraform terraform(dir_.file("terraform"), env_);
    editYaml([](Dict& doc) { doc["switch_traffic"]["manage_terraform_import"] = true; });
    const std::string whole = readFile(yaml());
    const State before = state();
    editYaml([](Dict& doc) {
        Dict& vnets = doc["account_info"][0]["vnets"];
        vnets = Dict::array({vnets[0]});
    });
    ASSERT_EQ(runInstalled({}).status, 0);
    scenario::writeFile(yaml(), whole);
    controller().scriptCall("detach_spoke_from_transit_gw", 1,
                            fakes::ControllerReply::json({{"return", false}, {"reason", "transit-1 is busy"}}));
    ASSERT_EQ(runInstalled({"--revert"}).status, 40);
    const std::string undoScript = folder("prod") + "/tmp/terraform-undo-import-associations.sh";
    ASSERT_FALSE(fs::exists(undoScript));

    const auto back = runInstalled({"--revert"});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(logs("  **Alert** " + undoScript + " not found"));
    for (const char* vnet : {"vnet-a", "vnet-v"}) EXPECT_FALSE(logs(importsMayStay(vnet, "prod"))) << vnet;
    EXPECT_EQ(terraform.state(), Lines{});
    expectBack(before);
}

}  // namespace
