// kelvo.switch_traffic run in this process as a fresh process would, on moto with the controller
// model and an account folder as discovery leaves it: the walk over the YAML's VPCs with one
// memento file each and one revert record for the account, dry run, a VPC that stops half-way
// and its revert, a revert that meets a refusal or a kill and the next one that finishes it
// (with a forward run and a clean-up in between), and the early stops.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/textfile.hpp"
#include "base/value.hpp"
#include "base/yaml.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "fakes/controller/controller_model.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "kelvo/_cleanup.hpp"
#include "kelvo/_switch_traffic.hpp"
#include "kelvo/terraform.hpp"
#include "scenario/command_run.hpp"
#include "scenario/discovery_run.hpp"
#include "scenario/peering_run.hpp"
#include "scenario/switch_run.hpp"
#include "support/env.hpp"
#include "support/filefaults.hpp"
#include "support/moto/moto_pass_through.hpp"
#include "support/moto/moto_server.hpp"
#include "support/renames.hpp"
#include "support/tempdir.hpp"
#include "support/world/world.hpp"

namespace scenario {
namespace {

using base::Dict;
using Lines = std::vector<std::string>;

fakes::FakeController& controller() {
    static fakes::FakeController fake;
    return fake;
}

// The moto pass-through, with every call of one operation failing as AWS fails it, when set,
// and a look at each call before it goes.
class MotoWithFault : public testsupport::moto::MotoPassThrough {
public:
    Dict invoke(const cloud::aws::CallContext& ctx, const Dict& params) override {
        if (beforeCall) beforeCall(ctx.operation, params);
        if (ctx.operation == failing) throw cloud::aws::ClientError("InternalError", "try later", ctx.operation, 500);
        return MotoPassThrough::invoke(ctx, params);
    }
    std::string failing;
    std::function<void(const std::string& operation, const Dict& params)> beforeCall;
};

bool changesAws(const std::string& operation) {
    return operation != "AssumeRole" && !testsupport::moto::isRead(operation);
}

class SwitchTrafficCommand : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        MotoTest::SetUp();
        world = testsupport::world::seed(base::yaml::loadText(kSwitchWorld));
        controller().reset();
        model = std::make_unique<fakes::ControllerModel>(controller());
        addSwitchSpokes(*model);
        scriptLogin(true);
        env.set("NORVALIS_CA_BUNDLE", controller().caBundle())
            .set("norvalis_controller_user", "admin")
            .set("norvalis_controller_password", "secret-pw");
        writeYaml({"first", "second"});
        writeAccountFolder();
    }
    void TearDown() override {
        model.reset();
        MotoTest::TearDown();
    }

    static void scriptLogin(bool accepted) {
        if (accepted) {
            scenario::scriptLogin(controller());
            return;
        }
        controller().script("v2", "get_api_token", {fakes::ControllerReply::json({{"return", false}, {"reason", "v1"}})});
        controller().script("v1", "login", {fakes::ControllerReply::json({{"return", false}, {"reason", "bad password"}})});
    }

    std::string id(const std::string& kind, const std::string& name) const { return world.id("main", kind, name); }
    std::string vpcId(const std::string& name) const { return switchVpcId(world, name); }
    std::string output() const { return dir.file("out"); }
    std::string yaml() const { return dir.file("switch.yaml"); }
    std::string accountFolder() const { return output() + "/" + kSwitchAccount; }
    std::string tmpFile(const std::string& name) const { return accountFolder() + "/tmp/" + name; }
    std::string vpcFile(const std::string& name) const { return switchVpcFile(world, accountFolder(), name); }
    std::string mementoFile(const std::string& name) const {
        return tmpFile(kelvo::_switch_traffic::mementoFileName(vpcId(name)));
    }

    void writeYaml(const Lines& vpcs) {
        writeFile(yaml(), switchYaml(world, output(), controller().address(), vpcs));
    }
    void writeAccountFolder() const { writeSwitchAccountFolder(world, accountFolder()); }

    CommandOutcome run(std::vector<std::string> args) const {
        args.insert(args.begin(), "kelvo.switch_traffic");
        return runInProcess(kelvo::_switch_traffic::main, args, kelvo::_switch_traffic::resetForTest);
    }
    // kelvo.cleanup over the VPCs of the switch's YAML.
    CommandOutcome cleanUp() const {
        writeFile(dir.file("cleanup.yaml"),
                  readFile(yaml()) + "cleanup:\n  report_only: false\n  resources: [NAT, TGW_ATTACHMENT]\n");
        return runInProcess(kelvo::_cleanup::main, {"kelvo.cleanup", "--yaml_file", dir.file("cleanup.yaml")},
                            kelvo::_cleanup::resetForTest);
    }
    bool owed(const std::string& name) const {
        return kelvo::Terraform::revertOwed(Dict::parse(readFile(tmpFile("revert.json"))),
                                            kSwitchAccount + "-us-east-1-" + vpcId(name));
    }
    std::string owedGuardLine(const std::string& name) const {
        return "**Error** Cannot perform kelvo.switch_traffic for " + vpcId(name) +
               " because revert.json records a revert of it that is not finished: run kelvo.switch_traffic --revert "
               "first.";
    }
    std::string owedSkipLine(const std::string& name) const {
        return "  **Alert** Skip " + vpcId(name) +
               ": revert.json records a revert of it that is not finished: run kelvo.switch_traffic --revert first";
    }
    static std::string printed(const CommandOutcome& outcome) {
        return outcome.out + fmt::format("{}", fmt::join(outcome.console, "\n"));
    }

    Dict cloud() const { return testsupport::world::switchComparable(world, "main", "us-east-1"); }
    // Every file of the output folder but the log files, by relative path.
    std::map<std::string, std::string> outputFiles() const {
        std::map<std::string, std::string> out;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(output())) {
            const std::string relative = std::filesystem::relative(entry.path(), output()).string();
            if (entry.is_regular_file() && !relative.starts_with("log/")) out[relative] = readFile(entry.path());
        }
        return out;
    }
    // The class held in the slot; the file is only written once a slot changes.
    Dict slotClass(const std::string& name, int slot) const {
        if (!std::filesystem::exists(mementoFile(name))) return "no memento file";
        return Dict::parse(readFile(mementoFile(name)))[slot]["classname"];
    }
    Lines logged() const { return logLines(output() + "/log/kelvo.log"); }
    cloud::aws::Client ec2() const { return world.client("main", "ec2", "us-east-1"); }
    // The table the subnet is explicitly associated with; empty when none.
    std::string tableOf(const std::string& subnet) const {
        const Dict reply = ec2().call(
            "DescribeRouteTables", {{"Filters", Dict::array({{{"Name", "association.subnet-id"}, {"Values", {subnet}}}})}});
        return reply["RouteTables"].empty() ? std::string() : reply["RouteTables"][0]["RouteTableId"].get<std::string>();
    }
    // What an operator does by hand: the subnet's association moved onto another table.
    void moveSubnet(const std::string& subnet, const std::string& table) const {
        const Dict from = ec2().call("DescribeRouteTables", {{"RouteTableIds", {tableOf(subnet)}}});
        for (const Dict& association : from["RouteTables"][0]["Associations"]) {
            if (association["SubnetId"] == subnet)
                ec2().call("ReplaceRouteTableAssociation",
                           {{"AssociationId", association["RouteTableAssociationId"]}, {"RouteTableId", table}});
        }
    }
    std::string newRouteTable(const std::string& vpc) const {
        return ec2().call("CreateRouteTable", {{"VpcId", vpcId(vpc)}})["RouteTable"]["RouteTableId"].get<std::string>();
    }
    // The changing controller actions after the first `from` requests.
    static std::vector<std::string> changingActions(std::size_t from) {
        std::vector<std::string> out;
        const auto requests = controller().requests();
        for (std::size_t i = from; i < requests.size(); ++i) {
            const auto& r = requests[i];
            const std::string action = r.hasField("action") ? r.field("action") : "";
            if (action != "login" && !action.starts_with("list") && !action.starts_with("get")) out.push_back(action);
        }
        return out;
    }

    testsupport::TempDir dir;
    std::shared_ptr<MotoWithFault> backend = std::make_shared<MotoWithFault>();
    fakes::aws::ScopedBackend scoped{backend};
    testsupport::world::World world;
    std::unique_ptr<fakes::ControllerModel> model;
    testsupport::ScopedEnv env;
};

TEST_F(SwitchTrafficCommand, ByStageSwitchesEachVpcOnItsOwnMementoAndOneRecordThenRevertPutsAllBack) {
    const Dict cloudBefore = cloud();
    const Dict controllerBefore = model->dump();
    const std::string firstFile = readFile(vpcFile("first"));

    const auto forward = run({yaml(), "--by_stage", "--rm_static_route", "--rm_propagated_route"});
    ASSERT_EQ(forward.status, 0) << printed(forward);
    for (const std::string name : {"first", "second"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(slotClass(name, 1), "SwitchTrafficMemento");
        EXPECT_EQ(slotClass(name, 0), "BaseMemento");
        EXPECT_NE(readFile(vpcFile(name)).find("switch_traffic = true"), std::string::npos);
        EXPECT_TRUE(holdsLine(logged(), "- " + mementoFile(name)));
    }
    EXPECT_FALSE(std::filesystem::exists(tmpFile("memento.json")));
    // Both VPCs' entries side by side: the second VPC's store kept the first one's.
    const Dict record = Dict::parse(readFile(tmpFile("revert.json")));
    EXPECT_TRUE(record["file_sizes"].contains("aws-us-east-1-" + vpcId("first") + ".tf"));
    EXPECT_TRUE(record["file_sizes"].contains("aws-us-east-1-" + vpcId("second") + ".tf"));
    EXPECT_TRUE(record["propagated"].contains(kSwitchAccount + "-us-east-1-" + vpcId("first")));
    EXPECT_TRUE(record["propagated"].contains(kSwitchAccount + "-us-east-1-" + vpcId("second")));
    EXPECT_EQ(record["gw_adv_cidr"]["spoke-first"], Dict::array({"10.4.0.0/16"}));
    EXPECT_NE(cloud(), cloudBefore);
    // Each VPC's stages saw their own gateway, not the one the VPC before handed on.
    EXPECT_EQ(Dict::parse(readFile(mementoFile("second")))[1]["attributes"]["state"]["gw_name"], "spoke-second");

    // The next forward run goes on past the breakpoint: the NAT-gateway stage fills slot 0.
    const Dict switched = cloud();
    const auto again = run({yaml(), "--rm_static_route", "--rm_propagated_route"});
    ASSERT_EQ(again.status, 0) << printed(again);
    EXPECT_TRUE(holdsLine(again.console, "- Restore state from TrafficSwitchCmd"));
    for (const std::string name : {"first", "second"}) EXPECT_EQ(slotClass(name, 0), "NatGwMigrationMemento") << name;
    EXPECT_EQ(cloud(), switched);

    const auto revert = run({yaml(), "--revert", "--by_stage"});
    ASSERT_EQ(revert.status, 0) << printed(revert);
    EXPECT_EQ(cloud(), cloudBefore);
    EXPECT_EQ(model->dump(), controllerBefore);
    EXPECT_EQ(readFile(vpcFile("first")), firstFile);
    for (const std::string name : {"first", "second"}) {
        EXPECT_EQ(slotClass(name, 1), "BaseMemento") << name;
        EXPECT_EQ(slotClass(name, 0), "NatGwMigrationMemento") << name;
    }
    EXPECT_TRUE(holdsLine(revert.console, "- Terminate at stage SwitchTrafficMemento"));

    const auto last = run({yaml(), "--revert", "--by_stage"});
    ASSERT_EQ(last.status, 0) << printed(last);
    for (const std::string name : {"first", "second"}) EXPECT_EQ(slotClass(name, 0), "BaseMemento") << name;
    EXPECT_EQ(cloud(), cloudBefore);
    EXPECT_EQ(readFile(vpcFile("first")), firstFile);
}

TEST_F(SwitchTrafficCommand, SwitchRevertAndSwitchAgainGivesTheFirstSwitchAndARecordWithoutRepeats) {
    const std::vector<std::string> forward = {yaml(), "--by_stage", "--rm_static_route", "--rm_propagated_route"};
    ASSERT_EQ(run(forward).status, 0);
    const Dict firstSwitch = cloud();
    const auto revert = run({yaml(), "--revert", "--by_stage"});
    ASSERT_EQ(revert.status, 0) << printed(revert);
    const auto again = run(forward);
    ASSERT_EQ(again.status, 0) << printed(again);
    EXPECT_EQ(cloud(), firstSwitch);
    const Dict record = Dict::parse(readFile(tmpFile("revert.json")));
    for (const auto& [key, cidrs] : record["static"].items()) {
        Lines sortedCidrs;
        for (const Dict& cidr : cidrs) sortedCidrs.push_back(cidr.get<std::string>());
        std::sort(sortedCidrs.begin(), sortedCidrs.end());
        EXPECT_EQ(std::adjacent_find(sortedCidrs.begin(), sortedCidrs.end()), sortedCidrs.end()) << key;
    }
}

// A subnet moved by hand off its route-table copy between the switch and its revert: the
// revert names it and the table it is on, and leaves it there; the others go back.
TEST_F(SwitchTrafficCommand, ARevertLeavesASubnetMovedByHandWhereItIsWithAnAlert) {
    writeYaml({"first"});
    const std::string p1 = id("subnet", "p1");
    writeFile(tmpFile("discovery.json"), Dict{{"subnetResourceNames", {{vpcId("first"), {{p1, "first-p1"}}}}},
                                              {"mainRtbSubnetAzRecords", Dict::object()},
                                              {"hs_spoke_gw_infos", Dict::object()}}
                                             .dump(2));
    ASSERT_EQ(run({yaml()}).status, 0);
    const std::string byHand = newRouteTable("first");
    ASSERT_EQ(tableOf(p1), id("routeTable", "pprivate-copy"));
    moveSubnet(p1, byHand);

    const auto revert = run({yaml(), "--revert"});
    EXPECT_EQ(revert.status, 0) << printed(revert);
    EXPECT_TRUE(holdsLine(revert.console, "  **Alert** " + p1 + " is on " + byHand +
                                              ", which is neither a route-table copy nor the origin of one: the "
                                              "revert leaves it there"))
        << printed(revert);
    EXPECT_EQ(tableOf(p1), byHand);
    EXPECT_EQ(tableOf(id("subnet", "tgw-p")), id("routeTable", "pprivate"));
}

// A subnet's own route table deleted after the switch: no revert can move the subnet back,
// so the error line names the subnet, the table and the way out, for the whole-table switch
// ("first") and the zone-affinity one ("second") alike. Once the operator has moved the
// subnets by hand onto a table of their choosing, the next revert leaves them there with the
// alert line and finishes.
TEST_F(SwitchTrafficCommand, ASubnetWhoseRouteTableIsGoneIsMovedByHandAndTheNextRevertFinishes) {
    writeYaml({"first", "second"});
    std::string zoned = readFile(yaml());
    const std::string second = "spoke_gw_name: spoke-second,";
    ASSERT_NE(zoned.find(second), std::string::npos);
    zoned.replace(zoned.find(second), second.size(), second + " az_affinity: true,");
    writeFile(yaml(), zoned);
    const std::map<std::string, std::vector<std::string>> subnets = {{"first", {"p1", "tgw-p"}},
                                                                     {"second", {"q1", "tgw-q"}}};
    const std::map<std::string, std::string> origins = {{"first", "pprivate"}, {"second", "qprivate"}};
    // Discovery recorded these two, so the alert of a subnet off the copies names them.
    const std::map<std::string, std::string> recorded = {{"first", "p1"}, {"second", "q1"}};
    Dict resourceNames = Dict::object();
    for (const auto& [vpc, name] : recorded) resourceNames[vpcId(vpc)] = {{id("subnet", name), vpc + "-" + name}};
    writeFile(tmpFile("discovery.json"), Dict{{"subnetResourceNames", resourceNames},
                                              {"mainRtbSubnetAzRecords", {{vpcId("second"), Dict::array()}}},
                                              {"hs_spoke_gw_infos", Dict::object()}}
                                             .dump(2));
    ASSERT_EQ(run({yaml()}).status, 0);
    for (const auto& [vpc, origin] : origins) ec2().call("DeleteRouteTable", {{"RouteTableId", id("routeTable", origin)}});

    const auto refused = run({yaml(), "--revert"});
    EXPECT_EQ(refused.status, 40) << printed(refused);
    EXPECT_TRUE(holdsLine(refused.console, "- Switch subnet(s) from route table " + id("routeTable", "qprivate-copy") +
                                               " to " + id("routeTable", "qprivate")))
        << "the zone-affinity way back: " << printed(refused);
    for (const auto& [vpc, names] : subnets) {
        EXPECT_TRUE(owed(vpc)) << vpc;
        for (const std::string& name : names) {
            const std::string subnet = id("subnet", name);
            EXPECT_TRUE(holdsLine(refused.console, "  **Error** " + subnet + " cannot go back to " +
                                                       id("routeTable", origins.at(vpc)) +
                                                       ", which no longer exists: move " + subnet +
                                                       " by hand onto a route table of your choosing, and the next "
                                                       "revert leaves it there and counts it done"))
                << printed(refused);
        }
    }

    std::map<std::string, std::string> byHand;
    for (const auto& [vpc, names] : subnets) {
        byHand[vpc] = newRouteTable(vpc);
        for (const std::string& name : names) moveSubnet(id("subnet", name), byHand[vpc]);
    }
    const auto finished = run({yaml(), "--revert"});
    EXPECT_EQ(finished.status, 0) << printed(finished);
    for (const auto& [vpc, name] : recorded) {
        const std::string subnet = id("subnet", name);
        EXPECT_TRUE(holdsLine(finished.console, "  **Alert** " + subnet + " is on " + byHand[vpc] +
                                                    ", which is neither a route-table copy nor the origin of one: "
                                                    "the revert leaves it there"))
            << printed(finished);
        EXPECT_EQ(tableOf(subnet), byHand[vpc]);
    }
    EXPECT_FALSE(Dict::parse(readFile(tmpFile("revert.json"))).contains("revert_owed"));
}

TEST_F(SwitchTrafficCommand, AVpcAwsDoesNotKnowIsAnErrorLineAndTheNextVpcIsSwitched) {
    writeYaml({"vpc-0000000000000dead", "second"});
    const auto forward = run({yaml(), "--by_stage"});
    EXPECT_EQ(forward.status, 40) << printed(forward);
    EXPECT_TRUE(std::any_of(forward.console.begin(), forward.console.end(), [](const std::string& line) {
        return line.find("**Error** vpc-0000000000000dead not found in us-east-1") != std::string::npos;
    }));
    EXPECT_FALSE(std::filesystem::exists(mementoFile("vpc-0000000000000dead")));
    EXPECT_EQ(slotClass("second", 1), "SwitchTrafficMemento");
}

// A VPC whose file is not in the account folder (removed, or never written by discovery) is an
// error line naming the file, in a dry run too; nothing of it starts, and the next VPC is switched.
TEST_F(SwitchTrafficCommand, AVpcWithoutItsFileIsAnErrorLineAndTheNextVpcIsSwitched) {
    for (const bool dry : {true, false}) {
        SCOPED_TRACE(dry ? "dry run" : "run");
        writeYaml({"first", "second"});
        std::filesystem::remove(vpcFile("first"));
        Lines args = {yaml(), "--by_stage"};
        if (dry) args.push_back("--dry_run");
        const auto forward = run(args);
        EXPECT_EQ(forward.status, 40) << printed(forward);
        EXPECT_TRUE(holdsLine(forward.console, "**Error** Cannot perform kelvo.switch_traffic for " + vpcId("first") +
                                                   ": its VPC file " + vpcFile("first") +
                                                   " is not there; run kelvo.discovery for it first"))
            << printed(forward);
        EXPECT_FALSE(std::filesystem::exists(mementoFile("first")));
        EXPECT_EQ(std::filesystem::exists(mementoFile("second")), !dry);
    }
    EXPECT_EQ(slotClass("second", 1), "SwitchTrafficMemento");
}

// The controller refusing its list of spoke gateways at the region's start: a forward run
// switches none of the region's VPCs, which could not record their gateways' advertised CIDRs
// before changing them, and says why; a revert needs no list to send the recorded CIDRs back.
TEST_F(SwitchTrafficCommand, ARefusedSpokeListKeepsTheRegionFromASwitchButNotFromItsRevert) {
    const Dict cloudBefore = cloud();
    const Dict controllerBefore = model->dump();
    const auto filesBefore = outputFiles();
    const std::string listing = "list_primary_and_ha_spoke_gateways";
    const auto busy = fakes::ControllerReply::json({{"return", false}, {"reason", "gateway busy"}});
    const std::string unlisted = "the controller did not list its spoke gateways: refused: gateway busy";

    controller().scriptCall(listing, 1, busy);
    const auto refused = run({yaml(), "--rm_static_route"});
    EXPECT_EQ(refused.status, 40) << printed(refused);
    EXPECT_TRUE(holdsLine(refused.console, "**Error** no VPC of us-east-1 is switched: " + unlisted))
        << printed(refused);
    EXPECT_EQ(changingActions(0), std::vector<std::string>{});
    EXPECT_EQ(cloud(), cloudBefore);
    EXPECT_EQ(outputFiles(), filesBefore);

    ASSERT_EQ(run({yaml(), "--rm_static_route"}).status, 0);
    ASSERT_NE(model->dump(), controllerBefore);
    controller().scriptCall(listing, 1, busy);
    const auto back = run({yaml(), "--revert"});
    EXPECT_EQ(back.status, 0) << printed(back);
    EXPECT_TRUE(holdsLine(back.console, "  **Alert** " + unlisted + "; the recorded advertised cidrs are sent back "
                                                                    "unchecked"))
        << printed(back);
    EXPECT_EQ(cloud(), cloudBefore);
    EXPECT_EQ(model->dump(), controllerBefore);
}

TEST_F(SwitchTrafficCommand, DryRunReadsOnlyAndWritesNoFileButTheLogs) {
    struct Case {
        std::string name;
        bool revertAfterForward;
        Lines options;
    };
    for (const Case& c : std::vector<Case>{
             {"forward", false, {}},
             {"forward with the route options", false, {"--rm_static_route", "--rm_propagated_route"}},
             {"revert", true, {}},
             {"revert with the route options", true, {"--rm_static_route", "--rm_propagated_route"}},
         }) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(output());
        writeYaml({"first", "second"});
        writeAccountFolder();
        if (c.revertAfterForward) {
            const auto forward = run({yaml(), "--by_stage", "--rm_static_route", "--rm_propagated_route"});
            ASSERT_EQ(forward.status, 0) << printed(forward);
        }
        const Dict cloudBefore = cloud();
        const Dict controllerBefore = model->dump();
        const auto filesBefore = outputFiles();
        const std::size_t requestsBefore = controller().requests().size();

        std::vector<std::string> args = {yaml(), "--dry_run", "--by_stage"};
        if (c.revertAfterForward) args.push_back("--revert");
        args.insert(args.end(), c.options.begin(), c.options.end());
        backend->clear();
        const auto dry = run(args);
        EXPECT_EQ(dry.status, 0) << printed(dry);
        const Lines ops = backend->operations();
        EXPECT_TRUE(std::none_of(ops.begin(), ops.end(), changesAws)) << fmt::format("{}", fmt::join(ops, " "));
        EXPECT_EQ(changingActions(requestsBefore), Lines{});
        EXPECT_EQ(cloud(), cloudBefore);
        EXPECT_EQ(model->dump(), controllerBefore);
        EXPECT_EQ(outputFiles(), filesBefore);
        EXPECT_TRUE(holdsLine(logged(), "- " + mementoFile("first")));
        if (c.revertAfterForward) {
            ASSERT_EQ(run({yaml(), "--revert"}).status, 0);
        }
    }
}

TEST_F(SwitchTrafficCommand, AFailureStopsTheRunAtItsVpcAndTheRevertTakesUpWhatItRecorded) {
    const Dict cloudBefore = cloud();
    const Dict controllerBefore = model->dump();
    const std::string secondFile = readFile(vpcFile("second"));
    // The first VPC's route removal fails after its file, subnets and gateway were switched.
    {
        backend->failing = "DeleteTransitGatewayRoute";
        const auto broken = run({yaml(), "--by_stage", "--rm_static_route"});
        backend->failing.clear();
        EXPECT_EQ(broken.status, 1) << printed(broken);
        EXPECT_TRUE(std::any_of(broken.console.begin(), broken.console.end(), [&](const std::string& line) {
            return line.starts_with("**Error** switch traffic of " + vpcId("first") + " stopped: ");
        })) << printed(broken);
    }
    EXPECT_EQ(slotClass("first", 1), "no memento file");
    EXPECT_NE(readFile(vpcFile("first")).find("switch_traffic = true"), std::string::npos);
    // None after it is touched.
    EXPECT_FALSE(std::filesystem::exists(mementoFile("second")));
    EXPECT_EQ(readFile(vpcFile("second")), secondFile);
    // A forward run of it again is refused with what to do: the record of the stopped run exists.
    const Dict stopped = cloud();
    writeYaml({"first"});
    const auto again = run({yaml(), "--by_stage", "--rm_static_route"});
    writeYaml({"first", "second"});
    EXPECT_EQ(again.status, 40) << printed(again);
    EXPECT_TRUE(holdsLine(again.console, "**Error** Cannot perform kelvo.switch_traffic for " + vpcId("first") +
                                             " because the switch_traffic attribute is already set to true in aws-us-east-1-" +
                                             vpcId("first") +
                                             ".tf and revert.json records an earlier run of it that stopped part-way: "
                                             "run kelvo.switch_traffic --revert first."))
        << printed(again);
    EXPECT_EQ(cloud(), stopped);

    const auto revert = run({yaml(), "--revert"});
    EXPECT_EQ(revert.status, 0) << printed(revert);
    EXPECT_TRUE(holdsLine(revert.console,
                          "  **Alert** " + vpcId("first") + ": an earlier run stopped part-way, reverting what it recorded"));
    EXPECT_TRUE(holdsLine(revert.console, "- " + vpcId("second") + " was not switched, nothing to revert"));
    EXPECT_NE(readFile(vpcFile("first")).find("switch_traffic = false"), std::string::npos);
    EXPECT_EQ(cloud(), cloudBefore);
    EXPECT_EQ(model->dump(), controllerBefore);
    EXPECT_EQ(slotClass("first", 1), "BaseMemento");
    EXPECT_FALSE(std::filesystem::exists(mementoFile("second")));
}

// The VPC file says true only once revert.json holds the run's record, and before the first
// change: a run stopped there (its record not written, or killed before the file) leaves a VPC
// that both directions take up. So does a file that an earlier run flipped without a record or
// any change (set back, with an alert); a revert over VPCs never switched ends without an error.
TEST_F(SwitchTrafficCommand, AStopBeforeTheFirstChangeLeavesAVpcBothDirectionsTakeUp) {
    const Dict cloudBefore = cloud();
    const Dict controllerBefore = model->dump();
    const std::string firstFile = readFile(vpcFile("first"));
    const std::string firstName = "aws-us-east-1-" + vpcId("first") + ".tf";
    // The record a run killed between its store and its file leaves: the size the file would have.
    const Dict killedBeforeTheFlip = {{"gw_adv_cidr", Dict::object()},
                                      {"static", Dict::object()},
                                      {"propagated", Dict::object()},
                                      {"file_sizes", {{firstName, firstFile.size() - 1}}}};
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed between the record and the file" : "the record cannot be written");
        std::filesystem::remove_all(accountFolder() + "/tmp");
        writeAccountFolder();
        if (killed) {
            writeFile(tmpFile("revert.json"), killedBeforeTheFlip.dump(2));
        } else {
            testsupport::ReadOnlyFolder noRecord(accountFolder() + "/tmp");
            const auto broken = run({yaml(), "--by_stage"});
            EXPECT_EQ(broken.status, 1) << printed(broken);
            EXPECT_EQ(readFile(vpcFile("first")), firstFile) << "not flipped without its record";
        }
        EXPECT_EQ(cloud(), cloudBefore);
        EXPECT_EQ(model->dump(), controllerBefore);
        const auto revert = run({yaml(), "--revert"});
        EXPECT_EQ(revert.status, 0) << printed(revert);
        EXPECT_EQ(readFile(vpcFile("first")), firstFile);
        EXPECT_TRUE(holdsLine(revert.console, "- " + vpcId("second") + " was not switched, nothing to revert"));
        EXPECT_EQ(cloud(), cloudBefore);
        const auto forward = run({yaml(), "--by_stage"});
        EXPECT_EQ(forward.status, 0) << printed(forward);
        ASSERT_EQ(run({yaml(), "--revert"}).status, 0);
    }

    // What a run that flipped the file first and then stopped left; a value that is not true
    // itself is not taken for it (the clean-up's reader) and the file is left as it is.
    for (const std::string value : {"true", "truely"}) {
        SCOPED_TRACE(value);
        std::filesystem::remove_all(accountFolder() + "/tmp");
        writeAccountFolder();
        const std::string flipped = firstFile.substr(0, firstFile.find("false")) + value + "\n}\n";
        writeFile(vpcFile("first"), flipped);
        const auto setBack = run({yaml(), "--revert"});
        EXPECT_EQ(setBack.status, 0) << printed(setBack);
        const bool switched = value == "true";
        EXPECT_EQ(holdsLine(setBack.console, "  **Alert** " + vpcId("first") + ": aws-us-east-1-" + vpcId("first") +
                                                 ".tf says switch_traffic = true but nothing was changed or recorded, "
                                                 "set back to false"),
                  switched)
            << printed(setBack);
        EXPECT_EQ(holdsLine(setBack.console, "- " + vpcId("first") + " was not switched, nothing to revert"), !switched)
            << printed(setBack);
        EXPECT_EQ(readFile(vpcFile("first")), switched ? firstFile : flipped);
        EXPECT_EQ(cloud(), cloudBefore);
        EXPECT_EQ(model->dump(), controllerBefore);
    }
    writeFile(vpcFile("first"), firstFile);
    const auto forward = run({yaml(), "--by_stage"});
    EXPECT_EQ(forward.status, 0) << printed(forward);
    EXPECT_EQ(slotClass("first", 1), "SwitchTrafficMemento");
}

// A revert in which AWS refuses a restore (a route's re-creation, a propagation, a subnet's
// move back) ends with 40 and keeps the VPCs owed; a forward run and a clean-up meanwhile
// leave them alone and change nothing, and the next revert finishes them with 0. The VPCs
// then switch and revert as ones never reverted.
TEST_F(SwitchTrafficCommand, ARefusedRestoreStaysOwedUntilTheNextRevertFinishesIt) {
    const Dict cloudBefore = cloud();
    const Dict controllerBefore = model->dump();
    const std::string firstFile = readFile(vpcFile("first"));
    const std::vector<std::string> forward = {yaml(), "--rm_static_route", "--rm_propagated_route"};
    for (const std::string refused :
         {"CreateTransitGatewayRoute", "EnableTransitGatewayRouteTablePropagation", "ReplaceRouteTableAssociation"}) {
        SCOPED_TRACE(refused);
        ASSERT_EQ(run(forward).status, 0);
        backend->failing = refused;
        const auto met = run({yaml(), "--revert"});
        backend->failing.clear();
        EXPECT_EQ(met.status, 40) << printed(met);
        for (const std::string name : {"first", "second"}) {
            EXPECT_TRUE(owed(name)) << name;
            EXPECT_TRUE(holdsLine(met.console, "  **Error** the revert of " + vpcId(name) +
                                                   " is not finished: revert.json keeps it owed, run "
                                                   "kelvo.switch_traffic --revert again"))
                << printed(met);
        }
        EXPECT_NE(cloud(), cloudBefore);
        EXPECT_EQ(readFile(vpcFile("first")), firstFile);

        const Dict cloudOwed = cloud();
        const std::string recorded = readFile(tmpFile("revert.json"));
        const auto refusedForward = run(forward);
        const auto cleanup = cleanUp();
        EXPECT_EQ(refusedForward.status, 40) << printed(refusedForward);
        EXPECT_EQ(cleanup.status, 0) << printed(cleanup);
        for (const std::string name : {"first", "second"}) {
            EXPECT_TRUE(holdsLine(refusedForward.console, owedGuardLine(name))) << printed(refusedForward);
            EXPECT_TRUE(holdsLine(cleanup.console, owedSkipLine(name))) << printed(cleanup);
        }
        EXPECT_EQ(cloud(), cloudOwed);
        EXPECT_EQ(readFile(tmpFile("revert.json")), recorded);

        const auto finished = run({yaml(), "--revert"});
        EXPECT_EQ(finished.status, 0) << printed(finished);
        EXPECT_TRUE(holdsLine(finished.console, "  **Alert** " + vpcId("first") +
                                                    ": an earlier revert did not finish, reverting what it still owes"))
            << printed(finished);
        EXPECT_EQ(cloud(), cloudBefore);
        EXPECT_EQ(model->dump(), controllerBefore);
        EXPECT_FALSE(Dict::parse(readFile(tmpFile("revert.json"))).contains("revert_owed"));
        ASSERT_EQ(run(forward).status, 0);
        ASSERT_EQ(run({yaml(), "--revert"}).status, 0);
        EXPECT_EQ(cloud(), cloudBefore);
        EXPECT_EQ(model->dump(), controllerBefore);
        EXPECT_EQ(readFile(vpcFile("first")), firstFile);
    }
}

// What a revert reads stays flat: revert.json once for the account, however many VPCs it
// reverts, and each VPC's route tables once. It writes revert.json only when a VPC's part
// changes: the mark before the first change, then the mark taken off, which takes the switch
// stage's note with it when no later stage has anything to undo. A refusal leaves only the mark
// written, the revert after it finds the mark there already, and one with nothing left to do
// writes nothing.
TEST_F(SwitchTrafficCommand, ARevertReadsTheRecordAndTheRouteTablesOnceAndWritesOnlyChanges) {
    struct Step {
        const char* name;
        bool switchFirst;
        std::string failing;  // every call of it fails in the revert
        int status;
        int writesPerVpc;
        int routeTableReadsPerVpc;
    };
    const std::vector<std::string> forward = {yaml(), "--rm_static_route", "--rm_propagated_route"};
    for (const Step& step : {Step{"a revert that finishes", true, "", 0, 2, 1},
                             Step{"a revert that meets a refusal", true, "ReplaceRouteTableAssociation", 40, 1, 1},
                             Step{"the revert after it", false, "", 0, 1, 1},
                             Step{"a revert with nothing left to do", false, "", 0, 0, 0}}) {
        SCOPED_TRACE(step.name);
        if (step.switchFirst) {
            ASSERT_EQ(run(forward).status, 0);
        }
        testsupport::RenamesInto tmp(accountFolder() + "/tmp", true);
        backend->clear();
        backend->failing = step.failing;
        const auto revert = run({yaml(), "--revert"});
        backend->failing.clear();
        EXPECT_EQ(revert.status, step.status) << printed(revert);
        EXPECT_EQ(tmp.opens("revert.json"), 1);
        EXPECT_EQ(tmp.count("revert.json"), 2 * step.writesPerVpc);
        const Lines ops = backend->operations();
        EXPECT_EQ(std::count(ops.begin(), ops.end(), "DescribeRouteTables"), 2 * step.routeTableReadsPerVpc);
    }
}

// Other processes write revert.json while a revert goes over both VPCs, each still owed its
// static routes: in the middle of the first VPC's revert a run beside it records a VPC of its
// own, and as the second VPC comes up the operator gives up that VPC's static-route restore (its
// entry deleted, as docs/migration.md says). Both edits hold: the other run's entry stays in the
// record, the second VPC's route stays away, and everything else comes back.
TEST_F(SwitchTrafficCommand, ARevertKeepsWhatOthersWriteToTheRecordMeanwhile) {
    Dict expected = cloud();
    Dict& routes =
        expected["TransitGatewayRouteTableContents"][id("transitGatewayRouteTable", "rt1")]["Routes"];
    routes.erase(
        std::remove_if(routes.begin(), routes.end(),
                       [](const Dict& route) { return route["DestinationCidrBlock"] == "10.5.0.0/16"; }),
        routes.end());
    ASSERT_EQ(run({yaml(), "--rm_static_route"}).status, 0);
    backend->failing = "CreateTransitGatewayRoute";
    ASSERT_EQ(run({yaml(), "--revert"}).status, 40);
    backend->failing.clear();

    const std::string otherRun = kSwitchAccount + "-us-east-1-vpc-0other-tgw-attach-0other-tgw-rtb-0other";
    const std::string secondKey = kSwitchAccount + "-us-east-1-" + vpcId("second");
    const auto edit = [this](const std::function<void(Dict&)>& change) {
        Dict record = Dict::parse(readFile(tmpFile("revert.json")));
        change(record);
        writeFile(tmpFile("revert.json"), record.dump(2));
    };
    bool recorded = false;
    base::textfile::watchWritesForTest(
        [&](base::textfile::WriteStep step, const std::filesystem::path& target, std::size_t) {
            if (recorded || step != base::textfile::WriteStep::Renamed || target != mementoFile("first"))
                return;
            recorded = true;
            edit([&](Dict& record) { record["static"][otherRun] = Dict::array({"10.77.0.0/16"}); });
        });
    bool givenUp = false;
    backend->beforeCall = [&](const std::string& operation, const Dict& params) {
        if (givenUp || operation != "DescribeVpcs" ||
            base::get(params, "VpcIds") != Dict::array({vpcId("second")}))
            return;
        givenUp = true;
        edit([&](Dict& record) {
            for (auto entry = record["static"].begin(); entry != record["static"].end();)
                entry = entry.key().starts_with(secondKey) ? record["static"].erase(entry) : std::next(entry);
        });
    };
    const auto revert = run({yaml(), "--revert"});
    base::textfile::watchWritesForTest({});
    backend->beforeCall = nullptr;
    ASSERT_TRUE(recorded && givenUp);
    EXPECT_EQ(revert.status, 0) << printed(revert);
    const Dict record = Dict::parse(readFile(tmpFile("revert.json")));
    EXPECT_EQ(record["static"][otherRun], Dict::array({"10.77.0.0/16"})) << record.dump(2);
    EXPECT_FALSE(record.contains("revert_owed")) << record.dump(2);
    EXPECT_EQ(cloud(), expected);
}

// With --s3backup the bucket gets the account folder also when the run stops early: on a refusal
// that ends the command (the controller refuses to list a transit gateway's spokes in a revert:
// the bucket then holds the mark of the revert not finished) and on an error outside a VPC's
// stages (a gateway list that is not JSON at the next region's start: the bucket then holds what
// the VPC before recorded).
TEST_F(SwitchTrafficCommand, WithS3BackupTheBucketGetsTheFolderAlsoAfterAStop) {
    const std::string bucket = "kelvo-switch-backup";
    cloud::aws::Client s3 = world.client("main", "s3", "us-east-1");
    s3.call("CreateBucket", {{"Bucket", bucket}});
    const std::string backup = "aws:\n  s3: {name: " + bucket + ", account: \"" + kSwitchAccount +
                               "\", region: us-east-1, role_name: backup}\n";
    const auto bucketRecord = [&] {
        return Dict::parse(base::at(s3.call("GetObject", {{"Bucket", bucket}, {"Key", "kelvo/" + kSwitchAccount +
                                                                                       "/tmp/revert.json"}}),
                                    "Body")
                               .get<std::string>());
    };
    const std::string key = kSwitchAccount + "-us-east-1-" + vpcId("first");

    writeFile(yaml(), switchYaml(world, output(), controller().address(), {"first"}) + backup);
    ASSERT_EQ(run({yaml()}).status, 0);
    controller().script("list_attached_spoke_gateways",
                        {fakes::ControllerReply::json({{"return", false}, {"reason", "busy"}})});
    const auto ended = run({yaml(), "--revert", "--s3backup"});
    EXPECT_EQ(ended.status, 1) << printed(ended);
    EXPECT_TRUE(kelvo::Terraform::revertOwed(bucketRecord(), key)) << bucketRecord().dump();
    controller().reset();
    scriptLogin(true);
    ASSERT_EQ(run({yaml(), "--revert"}).status, 0);

    // The next region starts after the first VPC's switch; its gateway list is no JSON.
    const std::string twoRegions = switchYaml(world, output(), controller().address(), {"first"}) +
                                   "      - region: us-west-2\n        vpcs: []\n" + backup;
    writeFile(yaml(), twoRegions);
    Dict spokes = Dict::array();
    const Dict controllerNow = model->dump();
    for (const auto& [name, gw] : controllerNow["gateways"].items()) spokes.push_back(gw);
    controller().script("list_primary_and_ha_spoke_gateways",
                        {fakes::ControllerReply::json(fakes::ControllerModel::accepted(spokes)),
                         fakes::ControllerReply::text("<html>maintenance</html>")});
    const auto stopped = run({yaml(), "--s3backup"});
    EXPECT_EQ(stopped.status, 1) << printed(stopped);
    EXPECT_TRUE(bucketRecord()["gw_adv_cidr"].contains("spoke-first")) << bucketRecord().dump();
    EXPECT_EQ(bucketRecord(), Dict::parse(readFile(tmpFile("revert.json"))));
}

// A VPC released by hand (its key deleted from revert_owed, as docs/migration.md says) after a
// revert that ended with 40 or stopped with 1 (its switch stage's slot still filled either way):
// its file says false, so the next forward run switches it again whatever its slots still hold,
// and the revert after gives the world back. The stopped one runs with the attachment staged outside
// the switch, which a stopped revert would otherwise leave attached for the operator to mend.
TEST_F(SwitchTrafficCommand, AReleasedVpcIsSwitchedAgainWhateverItsRevertLeft) {
    struct Case {
        const char* name;
        std::string failing;  // every call of it fails in the revert
        int status;
        bool staged;
    };
    const Dict cloudBefore = cloud();
    const Dict controllerBefore = model->dump();
    for (const Case& c : {Case{"a revert that ended with 40", "ReplaceRouteTableAssociation", 40, false},
                          Case{"a revert that stopped", "DescribeRouteTables", 1, true}}) {
        SCOPED_TRACE(c.name);
        writeYaml({"first"});
        if (c.staged) {
            const std::string text = readFile(yaml());
            writeFile(yaml(), text.substr(0, text.find("config:\n") + 8) + "  configure_staging_attachment: true\n" +
                                  text.substr(text.find("config:\n") + 8));
        }
        ASSERT_EQ(run({yaml()}).status, 0);
        const Dict switched = cloud();
        backend->failing = c.failing;
        const auto failed = run({yaml(), "--revert"});
        backend->failing.clear();
        ASSERT_EQ(failed.status, c.status) << printed(failed);
        ASSERT_TRUE(owed("first"));
        EXPECT_EQ(slotClass("first", 1), "SwitchTrafficMemento");
        EXPECT_NE(readFile(vpcFile("first")).find("switch_traffic = false"), std::string::npos);

        Dict record = Dict::parse(readFile(tmpFile("revert.json")));
        record.erase("revert_owed");
        writeFile(tmpFile("revert.json"), record.dump(2));
        const auto forward = run({yaml()});
        EXPECT_EQ(forward.status, 0) << printed(forward);
        EXPECT_FALSE(holdsLine(forward.console, "- Restore state from TrafficSwitchCmd")) << printed(forward);
        EXPECT_NE(readFile(vpcFile("first")).find("switch_traffic = true"), std::string::npos);
        EXPECT_EQ(cloud(), switched);

        const auto revert = run({yaml(), "--revert"});
        EXPECT_EQ(revert.status, 0) << printed(revert);
        EXPECT_EQ(cloud(), cloudBefore);
        EXPECT_EQ(model->dump(), controllerBefore);
        EXPECT_FALSE(owed("first"));
    }
}

// A VPC switched by stage whose file was then edited by hand so that its line says neither
// false nor, to the letter, true: the forward run goes on from its slots (only spaces are
// blanks there; a quoted value is no false), and the revert after gives the world back.
TEST_F(SwitchTrafficCommand, AForwardRunGoesOnFromTheSlotsOfAVpcWhoseFileDoesNotSayFalse) {
    const Dict cloudBefore = cloud();
    for (const std::string edited : {"switch_traffic =\ttrue", "switch_traffic = \"true\""}) {
        SCOPED_TRACE(edited);
        writeYaml({"first"});
        ASSERT_EQ(run({yaml(), "--by_stage"}).status, 0);
        const Dict switched = cloud();
        std::string text = readFile(vpcFile("first"));
        const std::size_t at = text.find("switch_traffic = true");
        ASSERT_NE(at, std::string::npos);
        writeFile(vpcFile("first"), text.replace(at, std::string_view("switch_traffic = true").size(), edited));

        const auto forward = run({yaml()});
        EXPECT_EQ(forward.status, 0) << printed(forward);
        EXPECT_TRUE(holdsLine(forward.console, "- Restore state from TrafficSwitchCmd")) << printed(forward);
        EXPECT_FALSE(holdsLine(forward.console, "- " + vpcId("first") + " is not switched: every stage runs again"))
            << printed(forward);
        EXPECT_EQ(slotClass("first", 1), "SwitchTrafficMemento");
        EXPECT_EQ(cloud(), switched);

        const auto revert = run({yaml(), "--revert"});
        EXPECT_EQ(revert.status, 0) << printed(revert);
        EXPECT_EQ(cloud(), cloudBefore);
    }
}

// A revert killed right after it marked the VPC in revert.json, before its first change: the
// VPC file still says true, yet the clean-up leaves the VPC alone and a forward run is refused;
// the next revert gives everything back.
TEST_F(SwitchTrafficCommand, ARevertKilledBeforeItsFirstChangeIsOwedAndLeftAlone) {
    writeYaml({"first"});
    const Dict cloudBefore = cloud();
    const Dict controllerBefore = model->dump();
    const std::string firstFile = readFile(vpcFile("first"));
    ASSERT_EQ(run({yaml(), "--rm_static_route"}).status, 0);
    const Dict switched = cloud();
    const std::string switchedFile = readFile(vpcFile("first"));
    {
        bool armed = true;
        base::textfile::watchWritesForTest([&](base::textfile::WriteStep step, const std::filesystem::path& target, std::size_t) {
            if (!armed || step != base::textfile::WriteStep::Renamed || target.filename() != "revert.json") return;
            armed = false;
            throw base::Exit{128 + 9};
        });
        const auto killed = run({yaml(), "--revert"});
        base::textfile::watchWritesForTest({});
        EXPECT_EQ(killed.status, 128 + 9) << printed(killed);
    }
    EXPECT_TRUE(owed("first"));
    EXPECT_EQ(readFile(vpcFile("first")), switchedFile);
    EXPECT_EQ(cloud(), switched);

    const auto cleanup = cleanUp();
    EXPECT_EQ(cleanup.status, 0) << printed(cleanup);
    EXPECT_TRUE(holdsLine(cleanup.console, owedSkipLine("first"))) << printed(cleanup);
    EXPECT_EQ(cloud(), switched);
    const auto refusedForward = run({yaml(), "--rm_static_route"});
    EXPECT_EQ(refusedForward.status, 40) << printed(refusedForward);
    EXPECT_TRUE(holdsLine(refusedForward.console, owedGuardLine("first"))) << printed(refusedForward);
    EXPECT_EQ(cloud(), switched);

    const auto revert = run({yaml(), "--revert"});
    EXPECT_EQ(revert.status, 0) << printed(revert);
    EXPECT_EQ(cloud(), cloudBefore);
    EXPECT_EQ(model->dump(), controllerBefore);
    EXPECT_EQ(readFile(vpcFile("first")), firstFile);
    EXPECT_FALSE(owed("first"));
}

// A setting the VPC's entry lacks stops its stages with a line that names the key and the VPC.
TEST_F(SwitchTrafficCommand, AMissingSettingStopsTheVpcWithALineNamingTheKey) {
    std::string text = readFile(yaml());
    const std::string name = ", spoke_gw_name: " + kSwitchSpokes.at("first").first;
    text.erase(text.find(name), name.size());
    writeFile(yaml(), text);
    const auto stopped = run({yaml()});
    EXPECT_EQ(stopped.status, 1) << printed(stopped);
    EXPECT_TRUE(holdsLine(stopped.console,
                          "**Error** switch traffic of " + vpcId("first") + " stopped: missing key 'spoke_gw_name'"))
        << printed(stopped);
}

// A refused read of the VPC's route tables stops its stages right after the line that announces
// the read, either way: the forward run, then the revert that takes up what it recorded.
TEST_F(SwitchTrafficCommand, ARefusedRouteTableReadStopsTheVpcRightAfterItsLine) {
    writeYaml({"first"});
    const std::string discover = "- Discover route tables of " + vpcId("first") + " in us-east-1";
    const std::string stop =
        "**Error** switch traffic of " + vpcId("first") +
        " stopped: An error occurred (InternalError) when calling the DescribeRouteTables "
        "operation: try later";
    backend->failing = "DescribeRouteTables";
    for (const Lines& args : {Lines{yaml()}, Lines{yaml(), "--revert"}}) {
        SCOPED_TRACE(args.back());
        const auto stopped = run(args);
        EXPECT_EQ(stopped.status, 1) << printed(stopped);
        const auto line = std::find(stopped.console.begin(), stopped.console.end(), discover);
        ASSERT_NE(line, stopped.console.end()) << printed(stopped);
        ASSERT_NE(std::next(line), stopped.console.end()) << printed(stopped);
        EXPECT_EQ(*std::next(line), stop) << printed(stopped);
    }
}

TEST_F(SwitchTrafficCommand, EarlyStopsTouchNoAccount) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        bool withUser;
        bool loginAccepted;
        int status;
        std::string out;
        std::string line;  // on the console
        std::string delay = "0";
    };
    for (const Case& c : std::vector<Case>{
             {"no arguments", {}, true, true, 2, "", ""},
             {"-h", {"-h"}, true, true, 0, "", ""},
             {"a folder", {"."}, true, true, 1, "YAML File . does not exist\n  . is a directory\n", ""},
             {"no user", {"Y"}, false, true, 1, "", "Missing Norvalis controller username: --ctrl_user <user>"},
             {"a refused login", {"Y"}, true, false, 1, "", ""},
             {"a route delay that is no number",
              {"Y"},
              true,
              true,
              1,
              "",
              yaml() + ": switch_traffic.delete_tgw_route_delay: must be a number of seconds, 0 or more, not \"soon\"",
              "soon"},
         }) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(output());
        writeYaml({"first"});
        const std::string text = readFile(yaml());
        const std::string delayLine = "delete_tgw_route_delay: 0";
        writeFile(yaml(), text.substr(0, text.find(delayLine)) + "delete_tgw_route_delay: " + c.delay +
                              text.substr(text.find(delayLine) + delayLine.size()));
        testsupport::ScopedEnv inCase;
        if (!c.withUser) inCase.unset("norvalis_controller_user");
        std::vector<std::string> args = c.args;
        std::replace(args.begin(), args.end(), std::string("Y"), yaml());
        controller().reset();
        scriptLogin(c.loginAccepted);
        const auto outcome = run(args);
        EXPECT_EQ(outcome.status, c.status);
        if (!c.out.empty()) {
            EXPECT_EQ(outcome.out, c.out);
        }
        if (!c.line.empty()) {
            EXPECT_TRUE(holdsLine(outcome.console, c.line)) << printed(outcome);
        }
        EXPECT_FALSE(std::filesystem::exists(accountFolder()));
        if (c.delay != "0") {
            EXPECT_TRUE(controller().requests().empty()) << "stopped before the login";
        }
        // The YAML check comes before any log.
        if (c.name == "a folder") {
            EXPECT_FALSE(std::filesystem::exists(output() + "/log"));
        }
    }
}

}  // namespace
}  // namespace scenario
