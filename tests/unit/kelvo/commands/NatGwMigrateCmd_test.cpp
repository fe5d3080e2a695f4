// The two NAT-gateway stages over recorded stand-ins for what they call: which operations a
// stage calls with which configuration and gateway name, what it logs, and its mementos.
#include "kelvo/commands/NatGwMigrateCmd.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "kelvo/commands/history.hpp"
#include "kelvo/res/Globals.hpp"
#include "support/logcapture.hpp"

namespace kelvo::commands {
namespace {

using base::Dict;
// The account data and the discovery record both use this id; the stage finds its spoke gateway
// infos by it.
const std::string kVpc = "vpc-0a1b2c3d4e5f60718";

// Holds both states as public members, so a test can set inputs and read results without a
// director or a history file.
class FakeContext : public StageContext {
public:
    ExtState& EXT_STATE() override { return ext; }
    Dict& INT_STATE() override { return intState; }
    // Replaces the whole map, so keys of the earlier state do not survive a restore.
    void assignINT_STATE(Dict state) override { intState = std::move(state); }
    ExtState ext;
    Dict intState = Dict::object();
};

// Holds exactly one account, region and VPC, so the indexes 0, 0, 0 set in SetUp lead to the entry
// of kVpc. Its spoke_gw_name, "spoke-yaml", is what the expected calls show when the configured
// name is used.
Dict accountsData() {
    return {{"terraform", {{"terraform_output", "/srv/out"}}},
            {"norvalis", {{"controller_ip", "10.0.0.9"}, {"spoke_access_key_and_secret", true}}},
            {"account_info",
             {{{"account_id", "111111111111"},
               {"role_name", "r"},
               {"regions",
                {{{"region", "us-east-1"}, {"vpcs", {{{"vpc_id", kVpc}, {"spoke_gw_name", "spoke-yaml"}}}}}}}}}}};
}

class NatGwStagesTest : public ::testing::Test {
protected:
    // Replaces each outside operation of the stages by a lambda that records a line of text, so a
    // test can compare the order and arguments of the calls.
    void SetUp() override {
        res::Globals::resetForTest();
        MementoHistory::resetForTest();
        calls.clear();
        // A reference to the process-wide table the stages call through; a copy would leave the
        // real operations in place.
        NatGwStageCalls& c = natGwStageCalls();
        c.snapshot_routes = [this](const Dict& config, const std::string& CID) {
            calls.push_back("snapshot_routes " + name(config) + " " + CID);
        };
        // Returns whatever the test put in replaced: the name of the deployed gateway, or nullopt
        // when none was deployed.
        c.replace_natgw = [this](const Dict& config, const std::string& CID,
                                 const Dict& infos) -> std::optional<std::string> {
            calls.push_back("replace_natgw " + name(config) + " " + CID + " " + infos.dump());
            return replaced;
        };
        // Records no arguments, so the expected lists show how many undo calls were made but not
        // for what.
        c.revert = [this](const Dict&, const std::string&) { calls.push_back("revert"); };
        c.upload_backup = [this](const Dict& config) { calls.push_back("upload_backup " + name(config)); };
        c.readDiscoveryInfo = [this] { return discovery; };
        // Reads vpc_cidr_for_snat from the VPC options. kOn does not have that key, so the
        // recorded CIDRs prove that getInputs copied them in from INT_STATE.
        c.configureCustomSnatOnAGateway = [this](cloud::aws::resources::Vpc& vpc, const Dict& vpcYaml,
                                                 const std::string& url, const std::string& CID,
                                                 const std::string& gw) {
            calls.push_back("snat " + vpc.id() + " " + url + " " + CID + " " + gw + " " +
                            vpcYaml["vpc_cidr_for_snat"].dump());
        };
        c.updateImportTfWithSnat = [this](const std::string& vpcId, const std::string& gw, int index) {
            calls.push_back("updateImportTfWithSnat " + vpcId + " " + gw + " " + std::to_string(index));
        };
        context.ext.put("accounts_data", accountsData());
        context.ext.put("CID", std::string("cid-1"));
        context.ext.put("api_ep_url", std::string("https://10.0.0.9/v1/"));
        context.ext.put("vpc", cloud::aws::resources::Ec2Resource(cloud::aws::Client("ec2", "us-east-1")).vpc(kVpc));
        for (const char* key : {"aindex", "rindex", "vindex"}) context.ext.put(key, std::size_t{0});
        // The state the switch-traffic stage would have left behind. "gw-switch" differs from
        // "spoke-yaml" so that the recorded calls show which source a name came from.
        context.intState = {{"gw_name", "gw-switch"}, {"vpc_cidr_for_snat", Dict::array({"10.1.0.0/16"})}};
    }
    // The lambdas capture this fixture, so the real operations must be put back before it is
    // destroyed; otherwise the table would keep dangling pointers.
    void TearDown() override {
        natGwStageCalls() = NatGwStageCalls::real();
        MementoHistory::resetForTest();
        res::Globals::resetForTest();
    }

    // Gives the gateway name found in the configuration handed to an operation, which shows
    // whether the stage put another name there.
    static std::string name(const Dict& config) { return base::textForm(config["vpc"]["spoke_gw_name"]); }

    // Goes the way a stage is run: collect the inputs, make the command, run it. An exception may
    // come from either getInputs or switch_traffic, so tests that expect one wrap the whole call.
    std::unique_ptr<Memento> runMigrate(const Dict& vpcYaml, const Dict& args) {
        context.ext.put("vpcYaml", vpcYaml);
        context.ext.put("args", args);
        NatGwMigrateCmd command(NatGwMigrateCmd::getInputs(context), context);
        return command.switch_traffic();
    }

    FakeContext context;
    std::vector<std::string> calls;
    // SetUp does not touch this default or discovery; GoogleTest makes a new fixture for each
    // test, so changes do not leak into the next one.
    std::optional<std::string> replaced = "spoke-yaml-1x";
    Dict discovery = {{"hs_spoke_gw_infos", {{kVpc, Dict::array({"s0", "s1"})}}}};
};

const Dict kForward = {{"revert", false}, {"dry_run", false}};
// The replacement is on only for the boolean true. The tests below use the string "true" and the
// number 1 to show that neither turns it on.
const Dict kOn = {{"natgw_replace_eip", true},
                  {"configure_gw_name", true},
                  {"snat_policies", {{{"new_src_ip", "$private_ip"}}}},
                  {"enable_spoke_egress", false}};

// Takes the base by value, so the shared constant kOn stays as it is; a key in changes wins over
// the same key in the base.
Dict with(Dict base, const Dict& changes) {
    base.update(changes);
    return base;
}

TEST_F(NatGwStagesTest, ReplacementStageTable) {
    const std::string replace = "replace_natgw spoke-yaml cid-1 [\"s0\",\"s1\"]";
    // Begins with a space because it is appended straight after the gateway name. The CIDR is the
    // one in INT_STATE.
    const std::string snatCidrs = " [\"10.1.0.0/16\"]";
    struct Case {
        const char* name;
        Dict vpcYaml;
        Dict args;
        std::optional<std::string> replaced;
        std::vector<std::string> calls;
        std::vector<std::string> lines;  // of the stage's own logger
    };
    // With the stage off nothing is called, not even the backup. A revert makes two undo calls,
    // which a dry run skips while still uploading the backup. Forward, configure_gw_name picks
    // "spoke-yaml" from the account data or "gw-switch" from INT_STATE. SNAT and the import file
    // are updated only when a gateway was deployed and the policies call for it.
    const std::vector<Case> cases = {
        {"replacement off", with(kOn, {{"natgw_replace_eip", "true"}}), kForward, "x", {}, {}},
        {"revert", kOn, {{"revert", true}, {"dry_run", false}}, "x",
         {"revert", "revert", "upload_backup spoke-yaml"}, {"- NATgw migration revert"}},
        {"revert in dry run", kOn, {{"revert", true}, {"dry_run", true}}, "x", {"upload_backup spoke-yaml"},
         {"- NATgw migration revert"}},
        {"configured gateway name", kOn, kForward, "spoke-yaml-1x",
         {replace, "snat " + kVpc + " https://10.0.0.9/v1/ cid-1 spoke-yaml-1x" + snatCidrs,
          "updateImportTfWithSnat " + kVpc + " spoke-yaml-1x 1", "upload_backup spoke-yaml"},
         {}},
        {"switch-traffic gateway name", with(kOn, {{"configure_gw_name", false}}), kForward, "gw-switch-1",
         {"replace_natgw gw-switch cid-1 [\"s0\",\"s1\"]",
          "snat " + kVpc + " https://10.0.0.9/v1/ cid-1 gw-switch-1" + snatCidrs,
          "updateImportTfWithSnat " + kVpc + " gw-switch-1 1", "upload_backup gw-switch"},
         {}},
        {"no SNAT policies, egress on",
         with(kOn, {{"snat_policies", Dict::array()}, {"enable_spoke_egress", true}}), kForward, "spoke-yaml-1x",
         {replace, "upload_backup spoke-yaml"}, {}},
        {"no gateway deployed", kOn, kForward, std::nullopt, {replace, "upload_backup spoke-yaml"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        replaced = c.replaced;
        // Made anew for each case, so lines of an earlier case are not counted again.
        testsupport::LogCapture capture("kelvo.commands.NatGwMigrateCmd");
        testsupport::LogCapture banner("kelvo.commonkit");
        const auto memento = runMigrate(c.vpcYaml, c.args);
        EXPECT_EQ(calls, c.calls);
        std::vector<std::string> lines;
        for (const auto& [level, text] : capture.lines()) lines.push_back(text);
        EXPECT_EQ(lines, c.lines);
        // Holds in both directions: a case with calls must log the banner, and a case without
        // calls must not.
        EXPECT_EQ(banner.lines().empty(), c.calls.empty()) << "the banner comes with the work";
        // ASSERT rather than EXPECT, because the next lines dereference the pointer. Even a stage
        // that is off returns a memento.
        ASSERT_TRUE(memento);
        EXPECT_EQ(memento->className(), "NatGwMigrationMemento");
        EXPECT_EQ(memento->getState(), context.intState);
    }
}

// A NAT-gateway undo that fails stops there: no second undo call (nothing beneath the entry is
// tried), one error line with the VPC and the reason, the backup still uploaded, and the stage
// raises NatGwUndoStopped so that its slot stays filled. An undo taken up without the switch
// stage's state (a switch stage that saved none) still runs; a replacement without it does not.
TEST_F(NatGwStagesTest, AFailedUndoStopsTheStageAfterItsErrorLine) {
    const Dict revert = {{"revert", true}, {"dry_run", false}};
    // Overrides the lambda from SetUp. It records the call before throwing, so the failed attempt
    // is counted in calls.
    natGwStageCalls().revert = [this](const Dict&, const std::string&) {
        calls.push_back("revert");
        throw std::runtime_error("the controller kept spoke-yaml-1: busy");
    };
    testsupport::LogCapture capture("kelvo.commands.NatGwMigrateCmd");
    // The stage turns the runtime_error of the operation into its own exception type; the original
    // text survives in the error line checked below.
    EXPECT_THROW(runMigrate(kOn, revert), NatGwUndoStopped);
    // A revert that works makes two undo calls; here the list has one, then the backup.
    EXPECT_EQ(calls, (std::vector<std::string>{"revert", "upload_backup spoke-yaml"}));
    EXPECT_EQ(capture.lines(),
              (std::vector<std::pair<int, std::string>>{
                  {base::log::INFO, "- NATgw migration revert"},
                  {base::log::ERROR,
                   "  **Error** the NAT-gateway undo of " + kVpc + " stopped: the controller kept spoke-yaml-1: busy"}}));

    calls.clear();
    // Puts a working undo back, since the rest of the test needs both undo calls to succeed.
    natGwStageCalls().revert = [this](const Dict&, const std::string&) { calls.push_back("revert"); };
    context.intState = Dict::object();
    runMigrate(kOn, revert);
    EXPECT_EQ(calls, (std::vector<std::string>{"revert", "revert", "upload_backup spoke-yaml"}));
    // INT_STATE is still empty here. Going forward that is a missing input and raises KeyError,
    // although the same state was enough for the undo just before.
    EXPECT_THROW(runMigrate(kOn, kForward), base::KeyError);
}

// Without the VPC's spoke gateway infos the stage fails after its error line: no memento is
// stored, so the next forward run tries again.
TEST_F(NatGwStagesTest, MissingSpokeGatewayInfosFailTheStage) {
    // Two ways to lack the infos: the whole section is absent, or it is there but has no entry for
    // this VPC. Each has its own message, and only the second names the VPC.
    const std::vector<std::pair<Dict, std::string>> cases = {
        {Dict{{"subnetResourceNames", Dict::object()}}, "**Error** missing hs_spoke_gw_infos in discovery.json"},
        {Dict{{"hs_spoke_gw_infos", {{"vpc-other", Dict::array()}}}},
         "**Error** missing hs_spoke_gw_infos of " + kVpc + " in discovery.json"},
    };
    for (const auto& [record, line] : cases) {
        SCOPED_TRACE(line);
        calls.clear();
        discovery = record;
        testsupport::LogCapture capture("kelvo.commands.NatGwMigrateCmd");
        EXPECT_THROW(runMigrate(kOn, kForward), std::runtime_error);
        // The infos are checked before any operation is called, so a failure leaves no half-done
        // replacement, and no backup is uploaded.
        EXPECT_EQ(calls, std::vector<std::string>{});
        EXPECT_EQ(capture.lines(), (std::vector<std::pair<int, std::string>>{{base::log::ERROR, line}}));
    }
}

TEST_F(NatGwStagesTest, SnapshotStageSnapshotsOnlyForwardAndOnlyWhenOn) {
    // The last column says whether the banner is expected. A revert logs it without taking a
    // snapshot; a stage that is off, here through the number 1, logs nothing. The stage returns a
    // memento in all three cases.
    const std::vector<std::tuple<Dict, Dict, std::vector<std::string>, bool>> cases = {
        {kOn, kForward, {"snapshot_routes spoke-yaml cid-1"}, true},
        {kOn, {{"revert", true}}, {}, true},
        {with(kOn, {{"natgw_replace_eip", 1}}), kForward, {}, false},
    };
    for (const auto& [vpcYaml, args, expected, banner] : cases) {
        calls.clear();
        context.ext.put("vpcYaml", vpcYaml);
        context.ext.put("args", args);
        testsupport::LogCapture lines("kelvo.commonkit");
        NatGwSnapshotCmd command(NatGwSnapshotCmd::getInputs(context), context);
        const auto memento = command.switch_traffic();
        EXPECT_EQ(calls, expected);
        EXPECT_EQ(!lines.lines().empty(), banner);
        EXPECT_EQ(memento->className(), "NatGwSnapshotMemento");
        EXPECT_EQ(memento->getState(), context.intState);
    }
}

TEST_F(NatGwStagesTest, InputsCarryTheSnatCidrsIntoTheVpcOptions) {
    // Held by shared pointer so that the test keeps access to the very options the stage changes.
    auto vpcYaml = std::make_shared<Dict>(kOn);
    context.ext.put("vpcYaml", vpcYaml);
    context.ext.put("args", kForward);
    const NatGwMigrateInputs in = NatGwMigrateCmd::getInputs(context);
    // Comparing shared pointers compares addresses, so an equal copy would fail this check.
    EXPECT_EQ(in.vpcYaml, vpcYaml) << "the VPC options EXT_STATE holds, not a copy";
    EXPECT_EQ((*vpcYaml)["vpc_cidr_for_snat"], context.intState["vpc_cidr_for_snat"]);
    EXPECT_EQ(in.gw_name, "gw-switch");

    // Removes one required input to show the order inside getInputs: everything is looked up
    // first, and the CIDRs are written into the options last.
    context.ext.erase("api_ep_url");
    auto untouched = std::make_shared<Dict>(kOn);
    context.ext.put("vpcYaml", untouched);
    EXPECT_THROW(NatGwMigrateCmd::getInputs(context), base::KeyError);
    EXPECT_FALSE(untouched->contains("vpc_cidr_for_snat")) << "nothing changes before every input is there";
}

// The history stores a memento by its toDict() and rebuilds it by class name; the rebuilt one
// restores the same state and runs its stage again (here: its revert).
TEST_F(NatGwStagesTest, MementosRoundTripThroughTheHistory) {
    NatGwMigrationMemento memento(context.intState);
    // Changes the returned Dict and then asks the memento again; a shared Dict would show
    // "changed" there.
    Dict copy = memento.getState();
    copy["gw_name"] = "changed";
    EXPECT_EQ(memento.getState()["gw_name"], "gw-switch") << "getState gives a copy";
    EXPECT_EQ(memento.toDict(), (Dict{{"state", context.intState}}));
    // A state must be an object; an array is refused when the memento is made, not later at
    // restore.
    EXPECT_THROW(NatGwSnapshotMemento(Dict::array()), base::TypeError);

    for (const std::string name : {"NatGwMigrationMemento", "NatGwSnapshotMemento"}) {
        SCOPED_TRACE(name);
        calls.clear();
        // Uses a name and CIDR that differ from those in SetUp, so the state found after restore
        // can only have come from the memento.
        const Dict saved = {{"gw_name", "gw-saved"}, {"vpc_cidr_for_snat", Dict::array({"10.9.0.0/16"})}};
        const auto rebuilt = MementoHistory::class_map().rebuild(name, {{"state", saved}});
        EXPECT_EQ(rebuilt->className(), name);
        // Emptied so that restore has to supply the state itself before its stage runs.
        context.intState = Dict::object();
        context.ext.put("vpcYaml", kOn);
        context.ext.put("args", Dict{{"revert", true}, {"dry_run", false}});
        // Restores the state and then runs the memento's own stage with the current args. With
        // revert set, the migration stage undoes and uploads its backup, while the snapshot stage
        // calls nothing.
        rebuilt->restore(context);
        EXPECT_EQ(context.intState, saved);
        const std::vector<std::string> undo = {"revert", "revert", "upload_backup spoke-yaml"};
        EXPECT_EQ(calls, name == "NatGwMigrationMemento" ? undo : std::vector<std::string>());
    }
}

}  // namespace
}  // namespace kelvo::commands
