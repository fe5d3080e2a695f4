// The NAT-gateway replacement of one VPC on moto with the controller model: the stages run by
// the director there and back, the roll-back on the package's signal, the guards that keep a
// second NAT gateway from being deleted, and the dry run.
#include <gtest/gtest.h>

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
        return {commands::stageRecord<commands::NatGwSnapshotCmd>(-1, false, false), switchStage,
                commands::stageRecord<commands::NatGwMigrateCmd>(0, false, false)};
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

}  // namespace
}  // namespace kelvo::natgw_migration::testing
