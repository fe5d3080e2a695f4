// Subnet groups on the spoke gateway against the fake controller and the fake Azure: which
// switch values let the steps run, what the controller is asked in which order, and the
// Terraform import lines written before the first request.
#include "kelvo/arm/lib/subnet_grouping.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/log/log.hpp"
#include "base/yaml.hpp"
#include "cloud/azure/credentials.hpp"
#include "fakes/azure/fake_azure.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/arm/res/Globals.hpp"
#include "kelvo/arm/res/YamlSettings.hpp"
#include "kelvo/arm/terraform.hpp"
#include "kelvo/core/AppExitCode.hpp"
#include "kelvo/core/ErrorFlagHandler.hpp"
#include "support/azure_world.hpp"
#include "support/env.hpp"
#include "support/logcapture.hpp"
#include "support/tempdir.hpp"

namespace {

using base::Dict;
using fakes::ControllerReply;
using kelvo::arm::Norvalis;
using kelvo::arm::Terraform;
using kelvo::arm::lib::SubnetGrouping;

const char* const kWorld = R"(
tenants:
  contoso:
    apps:
      migrator: {subscriptions: [prod]}
subscriptions:
  prod:
    resourceGroups:
      rg-app:
        vnets:
          vnet-a:
            addressSpace: [10.0.0.0/16]
            subnets:
              app: {prefix: 10.0.1.0/24}
              db: {prefix: 10.0.2.0/24}
)";

// Both script paths are relative to the account folder that startOver creates.
constexpr const char* kImports = "terraform-import-associations.sh";
constexpr const char* kUndoImports = "tmp/terraform-undo-import-associations.sh";
// One line with its line break. The line counts in the tests therefore start at 1, and a write
// that replaced the file instead of adding to it would lose this line.
constexpr const char* kEarlier = "terraform import 'module.vnet-0.x' y\n";

class SubnetGroupingTest : public testing::Test {
protected:
    // The fakes are made once and shared by the tests of the suite; startOver resets them, so no
    // state passes from one test or table row to the next.
    static void SetUpTestSuite() {
        azure_ = new fakes::azure::FakeAzure();
        controller_ = new fakes::FakeController();
    }
    static void TearDownTestSuite() {
        delete controller_;
        delete azure_;
        controller_ = nullptr;
        azure_ = nullptr;
    }
    // Points the login and the management endpoint at the fake and hands over its certificate
    // bundle, since the fake has its own. The handlers are saved before the ErrorFlagHandler is
    // added, so that TearDown can put back the exact list.
    void SetUp() override {
        env_.set("AZURE_AUTHORITY_HOST", azure_->url()).set("KELVO_ARM_ENDPOINT", azure_->url());
        env_.set("KELVO_AZURE_CA_BUNDLE", azure_->caBundle()).unset("ARM_ENVIRONMENT");
        auto& kelvo = base::log::getLogger("kelvo");
        savedHandlers_ = kelvo.handlers();
        kelvo.addHandler(std::make_shared<kelvo::core::ErrorFlagHandler>(base::log::ERROR));
        startOver(false);
    }
    // Clears the handlers before adding the saved ones, because adding alone would leave the
    // ErrorFlagHandler in place and list the others twice. The resets that follow clear state held
    // per process, which would otherwise reach later suites.
    void TearDown() override {
        auto& kelvo = base::log::getLogger("kelvo");
        kelvo.clearHandlers();
        for (const auto& h : savedHandlers_) kelvo.addHandler(h);
        Norvalis::resetForTest();
        Terraform::resetForTest();
        kelvo::arm::res::Globals::resetForTest();
        kelvo::arm::res::YamlSettings::resetForTest();
        kelvo::core::AppExitCode::resetForTest();
        cloud::azure::resetTokenCacheForTest();
    }

    // Fresh fakes, folders and flags; with dryRun every writer and the client in dry run.
    void startOver(bool dryRun) {
        // The resets come before any setting is made: the subscription map, the certificate bundle
        // and the dry run flags below are kept in the same classes and would be lost if these
        // calls came later.
        cloud::azure::resetTokenCacheForTest();
        kelvo::arm::res::YamlSettings::resetForTest();
        kelvo::core::AppExitCode::resetForTest();
        Norvalis::resetForTest();
        Terraform::resetForTest();
        azure_->reset();
        world_ = testsupport::azure_world::seed(azure_->world(), base::yaml::loadText(kWorld));
        const auto app = world_.app("migrator");
        // The subscription map holds the name of an environment variable and not the secret
        // itself, so the secret of the newly seeded app has to be put there.
        env_.set("KELVO_TEST_SG_SECRET", app.secret);
        kelvo::arm::res::YamlSettings().setSubscriptionMap(
            {{"norvalis", {{"dir_id", app.tenant}, {"app_id", app.clientId}, {"secret_env", "KELVO_TEST_SG_SECRET"}}}});
        folder_ = std::make_unique<testsupport::TempDir>();
        // The account path is moved to the new folder before Terraform is told to choose its
        // target folder. The tests read both scripts from this folder.
        kelvo::arm::res::Globals::setupAccountPath(folder_->path(), std::nullopt);
        Terraform::setSwitchTrafficTargetFolder();
        // Lines of an earlier VNet, which every write keeps.
        std::filesystem::create_directories(folder_->file("tmp"));
        for (const char* script : {kImports, kUndoImports}) std::ofstream(folder_->file(script)) << kEarlier;
        controller_->reset();
        Norvalis::setCaBundle(controller_->caBundle());
        // By default the controller accepts all four actions. A test that needs another answer
        // must script it after startOver, since this loop would overwrite it.
        for (const char* action : {"add_spoke_gateway_subnet_group", "delete_spoke_gateway_subnet_group",
                                   "add_spoke_to_transit_scrutix_inspection",
                                   "delete_spoke_from_transit_scrutix_inspection"}) {
            controller_->script(action, {ControllerReply::json({{"return", true}, {"results", "ok"}})});
        }
        // Comes after the resets, which would clear the flags again. The three switches are
        // separate, so a dry run needs all of them.
        if (dryRun) {
            Norvalis::setDryRun();
            Terraform::setDryRun();
            kelvo::arm::res::YamlSettings().setDryRun();
        }
        // Drops what has been recorded so far, so that subnetListings counts the requests of the
        // call under test.
        azure_->clearRequests();
    }

    // Built from the stored record without a request, so it does not add to the listings that a
    // test counts.
    cloud::azure::VirtualNetwork vnet() const {
        return cloud::azure::VirtualNetwork(azure_->world().get(world_.id("vnet", "vnet-a")));
    }
    // The switch is a Dict, so a row can pass a boolean, a number, null or text, just as a YAML
    // file could. The groups are given as YAML text, and null for inspected means that no
    // inspection is asked for.
    static Dict options(const Dict& switchValue, const std::string& groups, const Dict& inspected) {
        return {{"vnet_name", "vnet-a"},
                {"configure_subnet_grouping", switchValue},
                {"subnet_grouping", base::yaml::loadText(groups)},
                {"subnet_grouping_inspected", inspected}};
    }
    // "https://<controller>/v1/": the form the command hands over.
    static std::string endpoint() { return "https://" + controller_->address() + "/v1/"; }

    // "<action> <group or inspected spoke>" per request the controller got, in order.
    static std::vector<std::string> sent() {
        std::vector<std::string> out;
        // The checks in this loop are EXPECT and not ASSERT, because an ASSERT returns without a
        // value and cannot be used in a function that returns one. A failed check is reported and
        // the list is still completed.
        for (const auto& r : controller_->requests()) {
            EXPECT_EQ(r.path, "/v1/api");
            EXPECT_EQ(r.field("CID"), "cid-1");
            const std::string action = r.field("action");
            // A group request is named by its group. An inspection request has no such field and
            // is named by its spoke, which for a group reads SPOKE_SUBNET_GROUP:gw-1~~g2.
            out.push_back(action + " " +
                          (r.hasField("subnet_group_name") ? r.field("subnet_group_name")
                                                           : r.field("spoke_gateway_name")));
            if (action == "add_spoke_gateway_subnet_group") {
                EXPECT_EQ(r.field("gateway_name"), "gw-1");
                // The field is compared as text, spaces inside the brackets included. Any group
                // other than g1 is expected to hold db, so a test with a third group needs a
                // change here.
                EXPECT_EQ(r.field("subnet_list"), r.field("subnet_group_name") == "g1" ? "[ \"10.0.1.0/24~~app\" ]"
                                                                                       : "[ \"10.0.2.0/24~~db\" ]");
            }
            // Matches both adding and removing an inspection, and both must name the transit
            // gateway.
            if (action.find("scrutix") != std::string::npos) {
                EXPECT_EQ(r.field("scrutix_gateway_name"), "transit-1");
            }
        }
        return out;
    }
    std::size_t subnetListings() const {
        std::size_t n = 0;
        // Adds 1 for each GET whose path ends in /subnets, because the condition converts to 0 or
        // 1. A request for a single subnet has its name at the end and is not counted.
        for (const auto& r : azure_->requests()) n += r.method == "GET" && r.path.ends_with("/subnets");
        return n;
    }
    // Counts line breaks, so a last line without one would not be counted.
    static std::size_t linesOf(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

    // Static because the suite-wide setup has no fixture object to store them in; null outside the
    // run of the suite.
    static inline fakes::azure::FakeAzure* azure_ = nullptr;
    static inline fakes::FakeController* controller_ = nullptr;
    testsupport::ScopedEnv env_;
    testsupport::azure_world::AzureWorld world_;
    std::unique_ptr<testsupport::TempDir> folder_;
    std::vector<std::shared_ptr<base::log::Handler>> savedHandlers_;
};

// sent() relies on this pairing of g1 with app and g2 with db.
const char* const kTwoGroups = "[{group_name: g1, subnet_name: app}, {group_name: g2, subnet_name: db}]";

TEST_F(SubnetGroupingTest, ConfigureRunsItsStepsInOrderUnlessSwitchedOffOrInvalid) {
    // The groups come first, in the order of the settings, and the inspection last, since it names
    // a group that has to exist by then.
    const std::vector<std::string> both = {"add_spoke_gateway_subnet_group g1", "add_spoke_gateway_subnet_group g2",
                                           "add_spoke_to_transit_scrutix_inspection SPOKE_SUBNET_GROUP:gw-1~~g2"};
    struct Case {
        const char* name;
        Dict switchValue;
        std::string groups;
        Dict inspected;
        bool dryRun;
        bool refuseFirst;
        // Whether the subnets were listed in Azure, which shows how far a run got even when the
        // controller was asked for nothing.
        bool discovered;
        std::vector<std::string> requests;
        std::size_t importLines;  // in the account folder's script and in the undo script
        int exit;
    };
    const Dict g2 = Dict::array({"g2"});
    // A boolean false and the number 0 switch the steps off, because 0 compares equal to false.
    // Null and the text "false" do not and let them run. A missing subnet is noticed after the
    // listing but before any line or request, so that row has discovered true, nothing sent and
    // exit status 40. A dry run lists the subnets too, but leaves the controller and the scripts
    // alone.
    for (const Case& c : std::vector<Case>{
             {"switched off", false, kTwoGroups, g2, false, false, false, {}, 0, 0},
             {"0 equals false", 0, kTwoGroups, g2, false, false, false, {}, 0, 0},
             {"on", true, kTwoGroups, g2, false, false, true, both, 3, 0},
             {"null goes on", nullptr, kTwoGroups, g2, false, false, true, both, 3, 0},
             {"the text false goes on", "false", kTwoGroups, g2, false, false, true, both, 3, 0},
             {"a group's subnet missing", true, "[{group_name: g1, subnet_name: gone}]", g2, false, false, true, {}, 0,
              40},
             {"no inspection", true, kTwoGroups, nullptr, false, false, true,
              {"add_spoke_gateway_subnet_group g1", "add_spoke_gateway_subnet_group g2"}, 2, 0},
             // The second group is still created and the inspection still added.
             {"the first group refused", true, kTwoGroups, g2, false, true, true, both, 3, 40},
             {"dry run", true, kTwoGroups, g2, true, false, true, {}, 0, 0},
         }) {
        SCOPED_TRACE(c.name);
        startOver(c.dryRun);
        // Placed after startOver, whose accepting answer it replaces. The first reply refuses g1
        // and the second accepts g2.
        if (c.refuseFirst) {
            controller_->script("add_spoke_gateway_subnet_group",
                                {ControllerReply::json({{"return", false}, {"reason", "busy"}}),
                                 ControllerReply::json({{"return", true}})});
        }
        Dict vnetYaml = options(c.switchValue, c.groups, c.inspected);
        testsupport::LogCapture capture("kelvo.arm");
        SubnetGrouping::configure(vnet(), vnetYaml, "gw-1", "transit-1", endpoint(), "cid-1");
        // Being switched off must stop the run before Azure is asked, not just before the
        // controller is.
        EXPECT_EQ(subnetListings() > 0, c.discovered);
        EXPECT_EQ(sent(), c.requests);
        // Both scripts must grow by the same number of lines. With two groups and one inspection
        // that is 1 earlier line, 1 head and 3 lines, so 5; without the inspection it is 4. When
        // nothing is written the head is left out too, and the count stays at 1.
        for (const char* script : {kImports, kUndoImports}) {
            const std::string text = folder_->read(script);
            EXPECT_TRUE(text.starts_with(kEarlier)) << script;
            // The VNet's lines after its head.
            EXPECT_EQ(linesOf(text), 1 + (c.importLines > 0 ? 1 + c.importLines : 0)) << script;
        }
        // A refusal does not throw. It shows up as an error line and as exit status 40 while the
        // remaining steps go on.
        EXPECT_EQ(kelvo::core::AppExitCode().getStatus(), c.exit);
    }
}

TEST_F(SubnetGroupingTest, ImportLinesComeBeforeTheFirstRequestAndStayWhenItFails) {
    // No answer on any attempt: the client gives up, and the lines are already written.
    controller_->script("add_spoke_gateway_subnet_group", {ControllerReply::text("down", 500)});
    base::clock::FakeClock clock;
    Dict vnetYaml = options(true, kTwoGroups, Dict::array({"g1"}));
    // A controller that gives no usable answer ends the run with an exception, unlike a refusal,
    // after which the other steps continue.
    EXPECT_THROW(SubnetGrouping::configure(vnet(), vnetYaml, "gw-1", "transit-1", endpoint(), "cid-1"),
                 kelvo::arm::NorvalisException);
    const std::string imports = folder_->read(kImports);
    // One earlier line, one head, then g1, g2 and the inspection of g1. All three are there
    // although the first request already failed, so the scripts can name objects that were not
    // created.
    EXPECT_EQ(linesOf(imports), 1 + 1 + 3u) << "its head and three lines";
    // The spoke gateway names the groups, the transit gateway their inspection.
    EXPECT_NE(imports.find("gw-1~g2"), std::string::npos);
    EXPECT_NE(imports.find("transit-1~SPOKE_SUBNET_GROUP:gw-1~~g1"), std::string::npos);
    // The run must not reach the inspection once the first group has failed.
    for (const auto& r : controller_->requests()) EXPECT_EQ(r.field("action"), "add_spoke_gateway_subnet_group");
}

TEST_F(SubnetGroupingTest, RevertTakesTheInspectionOffBeforeTheGroupsAndWritesNoLines) {
    struct Case {
        const char* name;
        Dict switchValue;
        Dict inspected;
        std::vector<std::string> requests;
    };
    // The switch is read as in configure: false stops the revert, while the text "false" lets it
    // run. The inspection refers to its group by name and is therefore taken off before the groups
    // are deleted.
    for (const Case& c : std::vector<Case>{
             {"switched off", false, Dict::array({"g1"}), {}},
             {"inspected", true, Dict::array({"g1"}),
              {"delete_spoke_from_transit_scrutix_inspection SPOKE_SUBNET_GROUP:gw-1~~g1",
               "delete_spoke_gateway_subnet_group g1", "delete_spoke_gateway_subnet_group g2"}},
             {"no inspection", "false", nullptr,
              {"delete_spoke_gateway_subnet_group g1", "delete_spoke_gateway_subnet_group g2"}},
         }) {
        SCOPED_TRACE(c.name);
        startOver(false);
        Dict vnetYaml = options(c.switchValue, kTwoGroups, c.inspected);
        testsupport::LogCapture capture("kelvo.arm");
        // No removal log is handed over here, so each removal is asked for without regard to
        // former runs.
        SubnetGrouping::revert(vnet(), vnetYaml, "gw-1", "transit-1", endpoint(), "cid-1");
        EXPECT_EQ(sent(), c.requests);
        // The script must be exactly as before, without even a new head.
        EXPECT_EQ(folder_->read(kImports), kEarlier);
    }
}

// What a revert keeps of its removals, in memory, and when each mark was set: after how many
// controller requests.
class RemovalsInMemory : public Norvalis::RemovalLog {
public:
    // Keeps a reference, so the controller must outlive this object. The suite owns the
    // controller, and the tests make the log as a local.
    explicit RemovalsInMemory(const fakes::FakeController& controller) : controller_(controller) {}
    // A removal without an entry counts as Unsent, so an empty map describes a first run.
    State state(const std::string& removal) const override {
        const auto found = states.find(removal);
        return found == states.end() ? State::Unsent : found->second;
    }
    // Stores the latest state and also adds to the list of marks, because the map alone would not
    // show that Sent came before Done.
    void set(const std::string& removal, State state) override {
        states[removal] = state;
        marks.push_back({removal, state, controller_.requests().size()});
    }
    struct Mark {
        std::string removal;
        State state;
        // 0 means that the mark was set before the controller had received anything.
        std::size_t requestsBefore;
        // Lets a test compare a whole mark at once: removal, state and position.
        bool operator==(const Mark&) const = default;
    };
    // Public so that a test can fill in the result of a former run directly, which leaves no
    // marks.
    std::map<std::string, State> states;
    std::vector<Mark> marks;

private:
    const fakes::FakeController& controller_;
};

TEST_F(SubnetGroupingTest, ARevertRunAgainAsksForNothingItRemovedBefore) {
    using State = Norvalis::RemovalLog::State;
    // These keys must match the text that revert hands to the log letter for letter. With another
    // spelling a stored state would not be found, and the removal would be asked for again.
    const std::string g1 = "subnet group gw-1~~g1", g2 = "subnet group gw-1~~g2";
    const std::string inspection = "inspection transit-1~SPOKE_SUBNET_GROUP:gw-1~~g1";
    const auto refusedFor = [](const std::string& reason) {
        return ControllerReply::json({{"return", false}, {"reason", reason}});
    };
    const ControllerReply busy = refusedFor("gateway gw-1 is busy, try again later");
    // This answer and the next differ in capitals and in the words around "does not exist", so the
    // rows fix that the phrase alone counts, in either case.
    const ControllerReply gone = refusedFor("Subnet group g1 does not exist on gw-1");
    const ControllerReply goneInCapitals = refusedFor("SUBNET GROUP G1 DOES NOT EXIST");
    const ControllerReply accepted = ControllerReply::json({{"return", true}, {"results", "ok"}});
    struct Case {
        const char* name;
        // States left by a former run. A removal that is not listed has not been sent.
        std::map<std::string, State> before;
        std::vector<ControllerReply> groupReplies;  // empty: every delete accepted
        std::vector<std::string> requests;
        // Compared with the whole map, so a removal that was skipped without a mark must be
        // missing here too.
        std::map<std::string, State> after;
        bool error;
    };
    const std::string deleteG2 = "delete_spoke_gateway_subnet_group g2";
    // The rows differ in what a refusal tells. After "busy", a removal that was Sent before stays
    // Sent, since the former request may have gone through; one that was not sent before goes back
    // to Unsent, as this refusal settles it. "Does not exist" leads to Done in both cases, without
    // an error. When g1 is already Done, its inspection is neither asked for nor marked. A refusal
    // of g1 does not keep g2 from being deleted.
    for (const Case& c : std::vector<Case>{
             {"nothing removed yet", {}, {},
              {"delete_spoke_from_transit_scrutix_inspection SPOKE_SUBNET_GROUP:gw-1~~g1",
               "delete_spoke_gateway_subnet_group g1", deleteG2},
              {{inspection, State::Done}, {g1, State::Done}, {g2, State::Done}}, false},
             {"everything removed before", {{inspection, State::Done}, {g1, State::Done}, {g2, State::Done}}, {}, {},
              {{inspection, State::Done}, {g1, State::Done}, {g2, State::Done}}, false},
             {"a group removed before takes its inspection with it", {{g1, State::Done}}, {}, {deleteG2},
              {{g1, State::Done}, {g2, State::Done}}, false},
             // Only the controller's "does not exist" tells that a group is gone.
             {"sent before without an answer, now it does not exist: it went through",
              {{inspection, State::Done}, {g1, State::Sent}}, {gone, accepted},
              {"delete_spoke_gateway_subnet_group g1", deleteG2},
              {{inspection, State::Done}, {g1, State::Done}, {g2, State::Done}}, false},
             {"the same answer in capitals", {{inspection, State::Done}, {g1, State::Sent}}, {goneInCapitals, accepted},
              {"delete_spoke_gateway_subnet_group g1", deleteG2},
              {{inspection, State::Done}, {g1, State::Done}, {g2, State::Done}}, false},
             {"sent before without an answer, refused now for another reason: an error, still sent",
              {{inspection, State::Done}, {g1, State::Sent}}, {busy, accepted},
              {"delete_spoke_gateway_subnet_group g1", deleteG2},
              {{inspection, State::Done}, {g1, State::Sent}, {g2, State::Done}}, true},
             {"never sent, refused: an error, and it stays to be asked again", {{inspection, State::Done}},
              {busy, accepted}, {"delete_spoke_gateway_subnet_group g1", deleteG2},
              {{inspection, State::Done}, {g1, State::Unsent}, {g2, State::Done}}, true},
             {"never sent, and it does not exist: as recorded", {{inspection, State::Done}}, {gone, accepted},
              {"delete_spoke_gateway_subnet_group g1", deleteG2},
              {{inspection, State::Done}, {g1, State::Done}, {g2, State::Done}}, false},
         }) {
        SCOPED_TRACE(c.name);
        startOver(false);
        // The replies are used in order, the first for g1 and the second for g2. An empty list
        // leaves the accepting answer from startOver in place.
        if (!c.groupReplies.empty()) controller_->script("delete_spoke_gateway_subnet_group", c.groupReplies);
        // Made anew for each row, after the controller was reset, so the request counts in its
        // marks start at 0.
        RemovalsInMemory removals(*controller_);
        // Assigned directly and not through set(), so that marks holds what revert itself records.
        removals.states = c.before;
        Dict vnetYaml = options(true, kTwoGroups, Dict::array({"g1"}));
        SubnetGrouping::revert(vnet(), vnetYaml, "gw-1", "transit-1", endpoint(), "cid-1", &removals);
        EXPECT_EQ(sent(), c.requests);
        EXPECT_EQ(removals.states, c.after);
        EXPECT_EQ(kelvo::core::AppExitCode().getStatus(), c.error ? 40 : 0);
        // Each removal is marked sent before its request goes out, and done once answered.
        if (c.before.empty()) {
            // The inspection is the first removal: Sent is recorded with 0 requests received and
            // Done with 1. If the run broke off in between, the entry would still say Sent, and
            // the next run would know that the request may have arrived.
            EXPECT_EQ(removals.marks.front(), (RemovalsInMemory::Mark{inspection, State::Sent, 0}));
            EXPECT_EQ(removals.marks[1], (RemovalsInMemory::Mark{inspection, State::Done, 1}));
        }
    }
}

}  // namespace
