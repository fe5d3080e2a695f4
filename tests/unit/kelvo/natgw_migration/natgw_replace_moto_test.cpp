// The NAT-gateway replacement of one VPC on moto with the controller model: the stages run by
// the director there and back, the roll-back on the package's signal, the guards that keep a
// second NAT gateway from being deleted, and the dry run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "ferrox/commands/S3BackupCmdV2.hpp"
#include "ferrox/core/ConfigAdaptor.hpp"
#include "kelvo/natgw_migration/natgw_replace.hpp"
#include "natgw_replace_fixture.hpp"

namespace kelvo::natgw_migration::testing {
namespace {

namespace fs = std::filesystem;
using ferrox::core::MementoHistory;

class StandInMemento : public commands::Memento {
public:
    explicit StandInMemento(Dict state) : state_(std::move(state)) {}
    std::string className() const override { return "SwitchTrafficMemento"; }
    Dict toDict() const override { return {{"state", state_}}; }
    Dict getState() const override { return state_; }
    void restore(commands::StageContext& context) override { context.assignINT_STATE(state_); }

private:
    Dict state_;
};

// Stands in for the switch-traffic stage: records the gateway and the SNAT CIDRs as that
// stage does; its undo changes nothing.
class SwitchStandIn : public commands::StageCommand {
public:
    explicit SwitchStandIn(commands::StageContext& context) : context_(context) {}
    std::unique_ptr<commands::Memento> switch_traffic() override {
        context_.INT_STATE()["gw_name"] = "spoke-main";
        context_.INT_STATE()["vpc_cidr_for_snat"] = Dict::array({"10.1.0.0/16"});
        return std::make_unique<StandInMemento>(context_.INT_STATE());
    }

private:
    commands::StageContext& context_;
};

class NatGwStagesMoto : public NatGwReplaceMoto {
protected:
    void SetUp() override {
        NatGwReplaceMoto::SetUp();
        commands::MementoHistory::class_map().add(
            "SwitchTrafficMemento", {"state"}, [](const Dict& a) { return std::make_unique<StandInMemento>(a.at("state")); });
    }

    std::vector<commands::CommandRecord> table() const {
        commands::CommandRecord switchStage{
            1, "TrafficSwitchCmd", [](commands::StageContext&) { return std::any(0); },
            [](std::any, commands::StageContext& context) -> std::unique_ptr<commands::StageCommand> {
                return std::make_unique<SwitchStandIn>(context);
            },
            true, false};
        // The director's own rows around a stand-in for the switch-traffic row.
        std::vector<commands::CommandRecord> rows = commands::CommandDirector::CommandDefinition();
        rows.at(1) = switchStage;
        return rows;
    }

    void fillExtState(const Dict& options, const Dict& args) {
        commands::ExtState& ext = commands::CommandDirector::sharedEXT_STATE();
        ext.clear();
        ext.put("vpcYaml", options);
        ext.put("accounts_data", yaml());
        ext.put("args", args);
        ext.put("CID", std::string("cid-1"));
        ext.put("api_ep_url", controller().url().substr(0, controller().url().size() - 3));
        ext.put("vpc", cloud::aws::resources::Ec2Resource(*ec2).vpc(vpcId()));
        ext.put("aindex", std::size_t{0});
        ext.put("rindex", std::size_t{0});
        ext.put("vindex", std::size_t{0});
    }

    void run(const Dict& args) {
        fillExtState(vpcOptions, args);
        commands::CommandDirector director("memento.json", table());
        director.handler(args);
    }

    // The bucket's copy of the VPC backup folder, fetched into a folder of its own.
    testsupport::FileTree bucketCopy() {
        Dict other = yaml();
        other["config"] = {{"natgw_backup_dir", dir.path() + "/bucket-copy"}};
        const ferrox::core::ConfigAdaptor ca(ferrox::core::ConfigAdaptorMultipleVpcMigration(other, 0, 0, 0).getConfig());
        ferrox::commands::S3BackupCmdV2(world.client("main", "s3", "us-east-1"), ca.backup_descriptor).download();
        return testsupport::fileTree(ca.backup_descriptor.getAbsolutePath());
    }

    Dict vpcOptions = {{"natgw_replace_eip", true},
                       {"configure_gw_name", true},
                       {"snat_policies", {{{"new_src_ip", "$private_ip"}}}},
                       {"enable_spoke_egress", false}};
};

TEST_F(NatGwStagesMoto, ReplacementAndRevertLeaveTheWorldAsItWas) {
    const Dict before = normalisedWorld();
    const std::string eipB = spokes[1]["eip"];
    const std::string natA = *natgwIn("pub-a");

    run({{"revert", false}, {"dry_run", false}, {"by_stage", false}});

    MementoHistory::init(folder() + "/switch_traffic");
    EXPECT_EQ(stackClasses(), (std::vector<std::string>{"SnapshotRTMemento*", "NatGwMemento*", "HsSpokeMemento"}));
    EXPECT_FALSE(natgwIn("pub-b")) << "the second NAT gateway is deleted";
    EXPECT_EQ(natgwIn("pub-a"), natA) << "the first one stays";
    const Dict gateways = model->dump()["gateways"];
    ASSERT_TRUE(gateways.contains("spoke-main-1"));
    EXPECT_EQ(gateways["spoke-main-1"]["eip"], eipB);
    std::vector<std::string> deployed;
    for (const auto& r : controller().requests())
        if (r.hasField("action") && r.field("action") == "create_spoke_gw")
            deployed.push_back(r.field("gw_name") + " " + r.field("public_subnet") + " " + r.field("gw_size") + " " +
                               r.field("eip") + " " + r.field("primary") + " " + r.field("primary_gw_name"));
    EXPECT_EQ(deployed, std::vector<std::string>{"spoke-main-1 10.1.100.64/26 " +
                                                 spokes[1]["nrvs_gw_size"].get<std::string>() + " " + eipB +
                                                 " false spoke-main"});
    EXPECT_EQ(gateways["spoke-main-1"]["snat"]["mode"], "customized_snat");
    EXPECT_EQ(gateways["spoke-main"]["snat"]["mode"], "off");
    const std::string imports = base::textfile::read(accountPath() + "/terraform-import-switch-traffic.sh");
    EXPECT_NE(imports.find("norvalis_spoke_gateway.ha1[0]' 'spoke-main-1'"), std::string::npos) << imports;
    const std::string vpcFile = base::textfile::read(accountPath() + "/aws-us-east-1-" + vpcId() + ".tf");
    EXPECT_NE(vpcFile.find("norvalis_gateway_snat"), std::string::npos) << vpcFile;

    run({{"revert", true}, {"dry_run", false}, {"by_stage", false}});

    EXPECT_EQ(normalisedWorld(), before);
    EXPECT_EQ(natgwIn("pub-a"), natA);
    EXPECT_FALSE(controllerHas("spoke-main-1"));
    EXPECT_TRUE(controllerHas("spoke-main"));
    MementoHistory::init(folder() + "/switch_traffic");
    EXPECT_TRUE(MementoHistory::isEmpty());
    EXPECT_EQ(bucketCopy(), testsupport::fileTree(folder()));
    EXPECT_EQ(errorLines(), std::vector<std::string>{});
}

// A dry run reads what a real run reads and changes nothing: no changing AWS call, no
// changing controller action, no file of the backup folder or the account folder, no upload.
TEST_F(NatGwStagesMoto, DryRunOnlyReads) {
    const auto backupFiles = testsupport::fileTree(folder());
    const auto accountFiles = testsupport::fileTree(accountPath());
    const auto bucket = bucketCopy();
    const Dict controllerState = model->dump();
    backend->clear();
    controller().reset();
    res::Globals::setDryRun(true);

    run({{"revert", false}, {"dry_run", true}, {"by_stage", false}});

    const auto operations = backend->operations();
    for (const auto& op : operations) EXPECT_TRUE(isReadCall(op)) << op;
    EXPECT_NE(std::find(operations.begin(), operations.end(), "DescribeRouteTables"), operations.end());
    for (const auto& request : controller().requests())
        EXPECT_EQ(request.field("action"), "list_primary_and_ha_spoke_gateways");
    EXPECT_EQ(model->dump(), controllerState);
    EXPECT_EQ(testsupport::fileTree(folder()), backupFiles);
    EXPECT_EQ(testsupport::fileTree(accountPath()), accountFiles);
    res::Globals::setDryRun(false);
    EXPECT_EQ(bucketCopy(), bucket);
    EXPECT_EQ(errorLines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelvo::natgw_migration::testing

namespace kelvo::natgw_migration::testing {
namespace {

using ferrox::core::MementoHistory;

class NatGwReplaceCalls : public NatGwReplaceMoto {
public:
    // A fresh cloud, controller and folders for the next case of a table.
    void startOver() {
        TearDown();
        SetUp();
    }
    void snapshot() {
        NatGwMigration::snapshot_routes(config(), "cid-1");
        capture->clear();
        backend->clear();
    }
    // Each case of a table on a fresh world, the route snapshot taken.
    void startCase(bool& first) {
        if (!first) startOver();
        first = false;
        snapshot();
    }
    Dict configOverride;  // null: config() as the fixture builds it

    std::vector<std::string> deletions() const {
        std::vector<std::string> out;
        for (const auto& op : backend->operations())
            if (op == "DeleteNatGateway") out.push_back(op);
        return out;
    }
};

// What a failing step of the replacement leaves: the package's roll-back signal undoes what
// this call pushed (and nothing of the route snapshot beneath it); any other failure is an
// error line with its trace on stderr and leaves the stack as it is, for a revert to find.
TEST_F(NatGwReplaceCalls, RollBackUndoesOnlyWhatTheFailingCallPushed) {
    struct Case {
        const char* name;
        std::function<void(NatGwReplaceCalls&)> fault;
        std::vector<std::string> stack;
        bool natgwBStands;  // a NAT gateway with nat-b's address stands in pub-b afterwards
        std::string errorStart;  // empty: no error line
    };
    const std::vector<Case> cases = {
        {"controller refuses the spoke",
         [](NatGwReplaceCalls&) {
             controller().script("create_spoke_gw",
                                 {fakes::ControllerReply::json({{"return", false}, {"reason", "no capacity"}})});
         },
         {"SnapshotRTMemento*"}, true, ""},
        {"EC2 refuses the deletion", [](NatGwReplaceCalls& t) { t.backend->setDelete(NatGwBackend::Delete::Refused); },
         {"SnapshotRTMemento*"}, true, ""},
        {"controller answers garbage",
         [](NatGwReplaceCalls&) { controller().script("create_spoke_gw", {fakes::ControllerReply::text("<html>")}); },
         {"SnapshotRTMemento*", "NatGwMemento*", "HsSpokeMemento"}, false, "  **Error** The controller's answer"},
        {"the NAT gateway stays deleting",
         [](NatGwReplaceCalls& t) { t.backend->setDelete(NatGwBackend::Delete::Stuck); },
         {"SnapshotRTMemento*", "NatGwMemento*"}, false, "  **Error** nat-"},
        // Its undo was on the stack before the deletion was sent.
        {"the deletion's answer is lost", [](NatGwReplaceCalls& t) { t.backend->loseAnswerOf("DeleteNatGateway"); },
         {"SnapshotRTMemento*", "NatGwMemento*"}, false, "  **Error** DeleteNatGateway: the answer was lost"},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startCase(first);
        const std::string eipB = spokes[1]["eip"];
        c.fault(*this);
        ::testing::internal::CaptureStderr();
        const auto name = NatGwMigration::replace_natgw(config(), "cid-1", spokes);
        const std::string err = ::testing::internal::GetCapturedStderr();

        EXPECT_FALSE(name);
        EXPECT_EQ(stackClasses(), c.stack);
        EXPECT_FALSE(controllerHas("spoke-main-1"));
        bool stands = false;
        for (const Dict& natgw : standingNatgws())
            if (natgw["SubnetId"] == id("subnet", "pub-b") && natgw["NatGatewayAddresses"][0]["PublicIp"] == eipB)
                stands = true;
        EXPECT_EQ(stands, c.natgwBStands);
        const auto errors = errorLines();
        if (c.errorStart.empty()) {
            EXPECT_EQ(errors, std::vector<std::string>{});
            EXPECT_EQ(err, "");
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_TRUE(errors[0].starts_with(c.errorStart)) << errors[0];
            EXPECT_NE(err.find("NatGwMigration.replace_natgw failed: "), std::string::npos) << err;
        }
        const auto details = detailLines();
        ASSERT_EQ(details.size(), 2u);
        EXPECT_EQ(details[0], "- NatGwMigration: " + stackFile());
        EXPECT_EQ(details[1], base::jsonIndented(MementoHistory::history()));
        EXPECT_EQ(Dict::parse(base::textfile::read(stackFile())), MementoHistory::history());
    }
}

// A re-creation whose answer was lost leaves its undo on the stack; the next revert finds the
// NAT gateway it made and makes no second one, and counts it as put back only once it reads
// available: a pending one is waited for, one that stays pending keeps the undo owed.
TEST_F(NatGwReplaceCalls, AReCreationWhoseAnswerWasLostIsNotMadeTwice) {
    struct Case {
        const char* name;
        int pendingReads;  // reads of the re-created gateway that say pending; -1: all of them
        bool undone;
    };
    bool first = true;
    for (const Case& c : {Case{"available", 0, true}, Case{"pending, then available", 2, true},
                          Case{"pending for good", -1, false}}) {
        SCOPED_TRACE(c.name);
        startCase(first);
        ASSERT_EQ(NatGwMigration::replace_natgw(config(), "cid-1", spokes), "spoke-main-1");
        std::string made;
        int pending = c.pendingReads;
        backend->whenAnswered = [&](const std::string& operation, Dict& reply) {
            if (operation == "CreateNatGateway") made = reply["NatGateway"]["NatGatewayId"];
            if (operation != "DescribeNatGateways" || pending == 0) return;
            for (Dict& natgw : reply["NatGateways"])
                if (natgw["NatGatewayId"] == made) natgw["State"] = "pending";
            if (!made.empty() && pending > 0) --pending;
        };
        backend->loseAnswerOf("CreateNatGateway");
        EXPECT_THROW(NatGwMigration::revert(config(), "cid-1"), std::runtime_error);
        EXPECT_EQ(stackClasses(), (std::vector<std::string>{"SnapshotRTMemento*", "NatGwMemento*"}));
        if (c.undone) {
            NatGwMigration::revert(config(), "cid-1");
            EXPECT_EQ(stackClasses(), std::vector<std::string>{"SnapshotRTMemento*"});
        } else {
            EXPECT_THROW(NatGwMigration::revert(config(), "cid-1"), std::runtime_error);
            EXPECT_EQ(stackClasses(), (std::vector<std::string>{"SnapshotRTMemento*", "NatGwMemento*"}));
        }
        const auto operations = backend->operations();
        EXPECT_EQ(std::count(operations.begin(), operations.end(), "CreateNatGateway"), 1);
        backend->whenAnswered = nullptr;
        int inB = 0;
        for (const Dict& natgw : standingNatgws()) inB += natgw["SubnetId"] == id("subnet", "pub-b");
        EXPECT_EQ(inB, 1);
    }
}

// What the route snapshot's undo finds changed since: a route table deleted has nothing left
// to restore (an alert naming it, and the undo is done); a route deleted from its table is
// made again.
TEST_F(NatGwReplaceCalls, TheRouteUndoPutsBackWhatItsTablesStillHold) {
    struct Case {
        const char* name;
        std::function<void(NatGwReplaceCalls&)> change;
        std::string alert;  // empty: none
        std::vector<std::string> toB;  // the destinations of to-b afterwards, to nat-b's subnet
    };
    const std::vector<Case> cases = {
        {"route table deleted",
         [](NatGwReplaceCalls& t) {
             const std::string table = t.id("routeTable", "to-b");
             const Dict found = t.ec2->call("DescribeRouteTables", {{"RouteTableIds", Dict::array({table})}});
             for (const Dict& association : found["RouteTables"][0]["Associations"])
                 t.ec2->call("DisassociateRouteTable", {{"AssociationId", association["RouteTableAssociationId"]}});
             t.ec2->call("DeleteRouteTable", {{"RouteTableId", table}});
         },
         "  **Alert** route table {to-b} no longer exists: nothing of it to restore", {}},
        {"route deleted",
         [](NatGwReplaceCalls& t) {
             t.ec2->call("DeleteRoute",
                         {{"RouteTableId", t.id("routeTable", "to-b")}, {"DestinationCidrBlock", "192.0.2.0/24"}});
         },
         "", {"0.0.0.0/0", "192.0.2.0/24"}},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startCase(first);
        ASSERT_EQ(NatGwMigration::replace_natgw(config(), "cid-1", spokes), "spoke-main-1");
        c.change(*this);
        testsupport::LogCapture package("ferrox");
        capture->clear();
        NatGwMigration::revert(config(), "cid-1");
        NatGwMigration::revert(config(), "cid-1");
        EXPECT_EQ(stackClasses(), std::vector<std::string>{});
        EXPECT_EQ(errorLines(), std::vector<std::string>{});
        std::vector<std::string> alerts;
        for (const auto& [level, text] : package.lines()) {
            EXPECT_LE(level, base::log::WARNING) << text;
            if (level == base::log::WARNING) alerts.push_back(text);
        }
        std::string alert = c.alert;
        if (!alert.empty()) alert.replace(alert.find("{to-b}"), 6, id("routeTable", "to-b"));
        EXPECT_EQ(alerts, alert.empty() ? std::vector<std::string>{} : std::vector<std::string>{alert});
        const Dict tables = ec2->call("DescribeRouteTables", {{"Filters", {{{"Name", "vpc-id"}, {"Values", {vpcId()}}}}}});
        std::vector<std::string> toB;
        for (const Dict& table : tables["RouteTables"]) {
            if (table["RouteTableId"] != id("routeTable", "to-b")) continue;
            for (const Dict& route : table["Routes"])
                if (base::get(route, "NatGatewayId") == natgwIn("pub-b").value_or(""))
                    toB.push_back(route["DestinationCidrBlock"]);
        }
        std::sort(toB.begin(), toB.end());
        EXPECT_EQ(toB, c.toB);
    }
}

// Nothing is deleted unless the replacement can be carried through, and never a second NAT
// gateway while one replacement is recorded.
TEST_F(NatGwReplaceCalls, RefusesBeforeAnyDeletion) {
    struct Case {
        const char* name;
        std::function<Dict(NatGwReplaceCalls&)> prepare;  // gives the spoke gateway infos to pass
        std::string error;
        bool detailLines;
    };
    const std::vector<Case> cases = {
        {"a replacement is recorded",
         [](NatGwReplaceCalls& t) {
             EXPECT_EQ(NatGwMigration::replace_natgw(t.config(), "cid-1", t.spokes), "spoke-main-1");
             t.capture->clear();
             t.backend->clear();
             return t.spokes;
         },
         "**Error** {vpc}: a NAT-gateway replacement is already recorded, revert it first", false},
        {"one spoke gateway info", [](NatGwReplaceCalls& t) { return Dict::array({t.spokes[0]}); },
         "  **Error** {vpc}: a replacement needs two NAT gateways in the history and two spoke gateway infos, "
         "found 2 and 1",
         true},
        {"no spoke gateway name",
         [](NatGwReplaceCalls& t) {
             t.configOverride = t.config();
             t.configOverride["vpc"]["spoke_gw_name"] = nullptr;
             return t.spokes;
         },
         "  **Error** {vpc}: no spoke_gw_name to name the new spoke gateway after", true},
        {"no history",
         [](NatGwReplaceCalls& t) {
             fs::remove(t.folder() + "/history.json");
             return t.spokes;
         },
         "**Error** Missing history.json in {folder}", false},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startCase(first);
        const Dict infos = c.prepare(*this);
        const std::string stackBefore = base::textfile::read(stackFile());
        const auto natA = natgwIn("pub-a"), natB = natgwIn("pub-b");
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(NatGwMigration::replace_natgw(configOverride.is_null() ? config() : configOverride, "cid-1", infos));
        ::testing::internal::GetCapturedStderr();
        configOverride = nullptr;
        std::string expected = c.error;
        expected.replace(expected.find('{'), expected.find('}') - expected.find('{') + 1,
                         expected.find("{vpc}") != std::string::npos ? vpcId() : folder());
        EXPECT_EQ(errorLines(), std::vector<std::string>{expected});
        EXPECT_EQ(deletions(), std::vector<std::string>{});
        EXPECT_EQ(natgwIn("pub-a"), natA);
        EXPECT_EQ(natgwIn("pub-b"), natB);
        EXPECT_EQ(base::textfile::read(stackFile()), stackBefore);
        EXPECT_EQ(detailLines().size(), c.detailLines ? 2u : 0u);
    }
}

TEST_F(NatGwReplaceCalls, SnapshotIsTakenOnlyOnAnEmptyStackAndOnlyWithTheHistory) {
    NatGwMigration::snapshot_routes(config(), "cid-1");
    EXPECT_EQ(stackClasses(), std::vector<std::string>{"SnapshotRTMemento*"});
    const auto details = detailLines();
    ASSERT_EQ(details.size(), 2u);
    EXPECT_EQ(details[1], base::jsonIndented(MementoHistory::history()));
    const Dict backup = Dict::parse(base::textfile::read(folder() + "/rtb_backup_s1.json"));
    EXPECT_EQ(backup["route_tables"].size(), 2u);

    capture->clear();
    backend->clear();
    const std::string stackBefore = base::textfile::read(stackFile());
    NatGwMigration::snapshot_routes(config(), "cid-1");
    EXPECT_EQ(capture->lines(), (std::vector<std::pair<int, std::string>>{}));
    EXPECT_EQ(backend->operations(), std::vector<std::string>{});
    EXPECT_EQ(base::textfile::read(stackFile()), stackBefore);

    // Without command 0 of the history: the one error line, no snapshot, no upload.
    startOver();
    fs::remove(folder() + "/history.json");
    const auto files = testsupport::fileTree(folder());
    NatGwMigration::snapshot_routes(config(), "cid-1");
    EXPECT_EQ(capture->lines(), (std::vector<std::pair<int, std::string>>{{base::log::ERROR, "**Error** Missing history.json in " + folder()}}));
    EXPECT_EQ(testsupport::fileTree(folder()), files);
    for (const auto& op : backend->operations()) EXPECT_TRUE(isReadCall(op)) << op;
}

// One revert, one group: the replacement, then the route snapshot, then nothing.
TEST_F(NatGwReplaceCalls, EachRevertUndoesOneGroup) {
    snapshot();
    ASSERT_EQ(NatGwMigration::replace_natgw(config(), "cid-1", spokes), "spoke-main-1");
    const std::vector<std::vector<std::string>> after = {{"SnapshotRTMemento*"}, {}, {}};
    for (const auto& stack : after) {
        capture->clear();
        const std::string json = base::jsonIndented(MementoHistory::history());
        NatGwMigration::revert(config(), "cid-1");
        EXPECT_EQ(stackClasses(), stack);
        const auto details = detailLines();
        ASSERT_EQ(details.size(), 2u);
        EXPECT_EQ(details[1], json) << "the stack as it was before the revert";
    }
    EXPECT_TRUE(natgwIn("pub-b"));
    EXPECT_FALSE(controllerHas("spoke-main-1"));
}

}  // namespace
}  // namespace kelvo::natgw_migration::testing

namespace kelvo::natgw_migration::testing {
namespace {

// An undo that fails leaves its entry, and those beneath, for the next revert; a removal the
// controller refuses because the gateway does not exist (gone since the listing) is done.
TEST_F(NatGwReplaceMoto, AFailedUndoStaysOnTheStack) {
    NatGwMigration::snapshot_routes(config(), "cid-1");
    ASSERT_EQ(NatGwMigration::replace_natgw(config(), "cid-1", spokes), "spoke-main-1");
    controller().script("delete_spoke_gw", {fakes::ControllerReply::json({{"return", false}, {"reason", "busy"}})});
    EXPECT_THROW(NatGwMigration::revert(config(), "cid-1"), std::runtime_error);
    EXPECT_EQ(stackClasses(), (std::vector<std::string>{"SnapshotRTMemento*", "NatGwMemento*", "HsSpokeMemento"}));
    EXPECT_EQ(Dict::parse(base::textfile::read(stackFile())), ferrox::core::MementoHistory::history());

    controller().reset();
    controller().script("delete_spoke_gw", {fakes::ControllerReply::json(
                                               {{"return", false}, {"reason", "Gateway spoke-main-1 does not exist"}})});
    NatGwMigration::revert(config(), "cid-1");
    EXPECT_EQ(stackClasses(), std::vector<std::string>{"SnapshotRTMemento*"});
    EXPECT_TRUE(natgwIn("pub-b"));
    EXPECT_EQ(errorLines(), std::vector<std::string>{});
}

// Each step's undo is in memento.json on disk when the change it undoes is sent, so a kill
// while the request is on its way leaves it for the revert.
TEST_F(NatGwReplaceMoto, EachUndoIsOnDiskWhenItsChangeIsSent) {
    NatGwMigration::snapshot_routes(config(), "cid-1");
    const auto topOnDisk = [this] {
        return Dict::parse(base::textfile::read(stackFile())).back()["classname"].get<std::string>();
    };
    std::vector<std::string> onDisk;
    backend->whenSent = [&](const std::string& operation) {
        if (operation == "DeleteNatGateway") onDisk.push_back(operation + ": " + topOnDisk());
    };
    model->on("create_spoke_gw", [&](Dict& state, const fakes::ControllerRequest& r) {
        onDisk.push_back("create_spoke_gw: " + topOnDisk());
        state["gateways"][r.field("gw_name")] = {{"name", r.field("gw_name")}};
        return fakes::ControllerModel::accepted("created");
    });
    ASSERT_EQ(NatGwMigration::replace_natgw(config(), "cid-1", spokes), "spoke-main-1");
    EXPECT_EQ(onDisk, (std::vector<std::string>{"DeleteNatGateway: NatGwMemento", "create_spoke_gw: HsSpokeMemento"}));
}

}  // namespace
}  // namespace kelvo::natgw_migration::testing

namespace kelvo::natgw_migration::testing {
namespace {

// The bucket holds the copy of record: an upload carries the folder there, a download brings
// a lost file back; each under its own banner.
TEST_F(NatGwReplaceMoto, BackupFolderGoesToTheBucketAndComesBack) {
    testsupport::LogCapture banners("kelvo.commonkit");
    NatGwMigration::upload_backup(config());
    fs::remove(folder() + "/history.json");
    NatGwMigration::download_backup(config());
    EXPECT_TRUE(fs::exists(folder() + "/history.json"));
    std::vector<std::string> titles;
    for (const auto& [level, text] : banners.lines())
        if (text.starts_with("NatGwMigration")) titles.push_back(text);
    EXPECT_EQ(titles, (std::vector<std::string>{"NatGwMigration upload", "NatGwMigration download"}));
}

}  // namespace
}  // namespace kelvo::natgw_migration::testing

namespace kelvo::natgw_migration::testing {
namespace {

// What the replacement stage takes up after a kill: a replacement on the stack, whole or cut
// short after its first step; the route snapshot alone is none. Asking changes nothing.
TEST_F(NatGwReplaceMoto, AReplacementIsRecordedFromItsFirstStep) {
    EXPECT_FALSE(NatGwMigration::isReplacementRecorded(config()));
    NatGwMigration::snapshot_routes(config(), "cid-1");
    EXPECT_FALSE(NatGwMigration::isReplacementRecorded(config()));
    backend->setDelete(NatGwBackend::Delete::Stuck);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(NatGwMigration::replace_natgw(config(), "cid-1", spokes));
    ::testing::internal::GetCapturedStderr();
    const auto files = testsupport::fileTree(folder());
    backend->clear();
    EXPECT_TRUE(NatGwMigration::isReplacementRecorded(config()));
    EXPECT_EQ(testsupport::fileTree(folder()), files);
    EXPECT_EQ(backend->operations(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelvo::natgw_migration::testing
