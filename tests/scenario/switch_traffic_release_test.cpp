// kelvo.switch_traffic after a revert that did not finish and was released by hand as
// docs/migration.md gives it (its key taken out of revert_owed, the spoke detached by hand where
// the revert left it attached): the next forward run keeps what revert.json still owes, so the
// revert after it gives back the world from before the first switch. After a revert that
// finished, the next switch records afresh. A VPC with two NAT gateways, one replaced by a
// spoke gateway, attached to a transit gateway with static routes and a propagation, its spoke
// gateway in a network domain. The forward runs take both the static routes and the propagation
// away.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/textfile.hpp"
#include "base/value.hpp"
#include "base/yaml.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "fakes/controller/controller_model.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "kelvo/_switch_traffic.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/terraform.hpp"
#include "scenario/command_run.hpp"
#include "scenario/discovery_run.hpp"
#include "scenario/natgw_switch_run.hpp"
#include "scenario/peering_run.hpp"
#include "support/env.hpp"
#include "support/moto/moto_pass_through.hpp"
#include "support/moto/moto_server.hpp"
#include "support/tempdir.hpp"
#include "support/world/world.hpp"

namespace scenario {
namespace {

using base::Dict;

fakes::FakeController& controller() {
    static fakes::FakeController fake;
    return fake;
}

// The NAT-gateway world, its VPC attached to the hub, which routes two ranges to it.
Dict releaseWorld() {
    Dict spec = natSwitchWorld();
    spec["accounts"]["main"]["regions"]["us-east-1"]["transitGateways"] = base::yaml::loadText(R"(
hub:
  attachments:
    att1: {vpc: spoke, subnets: [app-a]}
  routeTables:
    rt1:
      propagations: [att1]
      routes:
        - {destination: 10.1.0.0/16, attachment: att1}
        - {destination: 10.11.0.0/16, attachment: att1}
)");
    return spec;
}

// Every call of one operation refused, when set.
class MotoWithRefusal : public kelvo::natgw_migration::testing::NatGwBackend {
public:
    Dict invoke(const cloud::aws::CallContext& ctx, const Dict& params) override {
        if (ctx.operation == refused) throw cloud::aws::ClientError("IncorrectState", "refused by the test", ctx.operation, 400);
        return NatGwBackend::invoke(ctx, params);
    }
    std::string refused;
};

const Dict kAdvertisedBefore = Dict::array({"10.1.0.0/16", "10.99.0.0/24"});

class SwitchTrafficRelease : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        MotoTest::SetUp();
        // moto keeps no propagation list of an attachment: the pass-through gathers it.
        backend->answerFrom("ec2", "GetTransitGatewayAttachmentPropagations",
                            std::make_shared<testsupport::moto::MotoPassThrough>());
        world = testsupport::world::seed(releaseWorld());
        controller().reset();
        model = std::make_unique<fakes::ControllerModel>(controller());
        model->addSpoke({kNatSpoke, vpcId(), "10.1.100.4", "", "", kAdvertisedBefore});
        model->addDomain("prod");
        scriptLogin(controller());
        env.set("NORVALIS_CA_BUNDLE", controller().caBundle())
            .set("norvalis_controller_user", "admin")
            .set("norvalis_controller_password", "secret-pw");
        std::string text = natSwitchYaml(dir.path(), controller().address(), {vpcId()});
        const std::string region = "      - region: us-east-1\n";
        text.insert(text.find(region) + region.size(),
                    "        diy_tgw_id: " + world.id("main", "transitGateway", "hub") + "\n");
        const std::string transit = "transit_gw_name: transit-a}";
        text.replace(text.find(transit), transit.size(), "transit_gw_name: transit-a, domain: prod}");
        writeFile(yaml(), text);
        writeNatSwitchAccountFolder(accountFolder(), yaml(), {vpcId()});
    }
    void TearDown() override {
        model.reset();
        MotoTest::TearDown();
    }

    std::string vpcId() const { return world.id("main", "vpc", "spoke"); }
    std::string yaml() const { return dir.file("switch.yaml"); }
    std::string accountFolder() const { return dir.file(testsupport::moto::kDefaultAccountId); }
    std::string revertFile() const { return accountFolder() + "/tmp/revert.json"; }
    std::string recordKey() const {
        return std::string(testsupport::moto::kDefaultAccountId) + "-us-east-1-" + vpcId();
    }
    CommandOutcome run(std::vector<std::string> args) const {
        args.insert(args.begin(), "kelvo.switch_traffic");
        return runInProcess(kelvo::_switch_traffic::main, args, kelvo::_switch_traffic::resetForTest);
    }
    static std::string printed(const CommandOutcome& outcome) {
        return fmt::format("{}", fmt::join(outcome.console, "\n"));
    }
    bool owed() const { return kelvo::Terraform::revertOwed(Dict::parse(readFile(revertFile())), recordKey()); }

    // What a revert must give back: the NAT gateways by subnet and Elastic IP, the route
    // tables' routes and subnets, the hub's routes and propagations.
    Dict cloud() const {
        return {{"vpc", natSwitchState(world)},
                {"hub", testsupport::world::switchComparable(world, "main", "us-east-1")
                            ["TransitGatewayRouteTableContents"]}};
    }
    Dict advertised() const { return model->dump()["gateways"][kNatSpoke]["include_cidr_list"]; }
    std::string releasedLine() const {
        return "  " + vpcId() +
               " was released from a revert that had not finished: revert.json keeps what that revert still owes";
    }

    // A change an operator makes on the controller outside the commands.
    template <class Call>
    void byHand(const Call& call) const {
        kelvo::arm::Norvalis::setCaBundle(controller().caBundle());
        call(controller().url("v1"));
        kelvo::arm::Norvalis::resetForTest();
    }
    void advertiseByHand(const std::string& cidrs) const {
        byHand([&](const std::string& url) {
            kelvo::arm::Norvalis::edit_gw_adv_cidr(url, "cid-by-hand", kNatSpoke, cidrs);
        });
    }
    // The release docs/migration.md gives: the VPC's key out of revert_owed (the whole
    // revert_owed with the last key), and the spoke detached where the revert left it attached.
    void release(bool detach) const {
        Dict record = Dict::parse(readFile(revertFile()));
        record["revert_owed"].erase(recordKey());
        if (record["revert_owed"].empty()) record.erase("revert_owed");
        writeFile(revertFile(), record.dump(2));
        if (detach) byHand([](const std::string& url) {
            kelvo::arm::Norvalis::detach_spoke_from_transit_gw(url, "cid-by-hand", kNatSpoke, "transit-a");
        });
    }

    // The run, killed right after its first write of the VPC's memento file.
    CommandOutcome killedAfterTheMementoWrite(std::vector<std::string> args) const {
        bool armed = true;
        base::textfile::watchWritesForTest(
            [&](base::textfile::WriteStep step, const std::filesystem::path& target, std::size_t) {
                if (!armed || step != base::textfile::WriteStep::Renamed ||
                    target.filename() != kelvo::_switch_traffic::mementoFileName(vpcId()))
                    return;
                armed = false;
                throw base::Exit{128 + 9};
            });
        const auto outcome = run(std::move(args));
        base::textfile::watchWritesForTest({});
        return outcome;
    }

    testsupport::TempDir dir;
    base::clock::FakeClock clock{kNatSizingTime};
    std::shared_ptr<MotoWithRefusal> backend = std::make_shared<MotoWithRefusal>();
    fakes::aws::ScopedBackend scoped{backend};
    testsupport::world::World world;
    std::unique_ptr<fakes::ControllerModel> model;
    testsupport::ScopedEnv env;
};

// A revert stopped on its first read (every stage still owed, the spoke still attached) or one
// that met a refused static-route restore (the rest put back), then the release and a forward
// run: the revert after it gives back the hub's routes, the associations, the NAT gateways, the
// advertised CIDRs and the domain as they were before the first switch.
TEST_F(SwitchTrafficRelease, AForwardRunAfterTheReleaseKeepsWhatTheUnfinishedRevertStillOwes) {
    struct Case {
        const char* name;
        std::string refused;  // every call of it in the revert
        int revertStatus;
        bool detachByHand;
        int forwardStatus;  // 40: the NAT-gateway stage's undo is still recorded
    };
    const Dict cloudBefore = cloud();
    const Dict controllerBefore = model->dump();
    for (const Case& c : {Case{"a revert stopped on a refused read", "DescribeRouteTables", 1, true, 40},
                          Case{"a revert that met a refused static-route restore", "CreateTransitGatewayRoute", 40,
                               false, 0}}) {
        SCOPED_TRACE(c.name);
        const auto forward = run({yaml(), "--rm_static_route", "--rm_propagated_route"});
        ASSERT_EQ(forward.status, 0) << printed(forward);
        ASSERT_NE(advertised(), kAdvertisedBefore);
        backend->refused = c.refused;
        const auto unfinished = run({yaml(), "--revert"});
        backend->refused.clear();
        ASSERT_EQ(unfinished.status, c.revertStatus) << printed(unfinished);
        ASSERT_TRUE(owed());

        release(c.detachByHand);
        const auto again = run({yaml(), "--rm_static_route", "--rm_propagated_route"});
        EXPECT_EQ(again.status, c.forwardStatus) << printed(again);
        EXPECT_TRUE(holdsLine(again.console, releasedLine())) << printed(again);

        const auto revert = run({yaml(), "--revert"});
        EXPECT_EQ(revert.status, 0) << printed(revert);
        EXPECT_FALSE(owed());
        EXPECT_EQ(cloud(), cloudBefore);
        EXPECT_EQ(model->dump(), controllerBefore);
        if (HasFailure()) return;  // the next case starts from the world this one left
    }
}

// The release, then a forward run that stops after it emptied the VPC's memento slots and before
// its switch stage: on a refused DescribeNatGateways of the NAT-gateway route snapshot, or killed
// right after the slots were written. What the unfinished revert still owes (the hub's static
// routes) stays owed: a forward run and its revert, or a revert straight away, give back the
// world and the controller as they were before the first switch, and the release is forgotten.
TEST_F(SwitchTrafficRelease, AForwardRunStoppedBeforeItsSwitchStageLosesNothingOfTheRelease) {
    struct Case {
        const char* name;
        std::string refused;  // every call of it in the stopped forward run; none: killed there
        int stoppedStatus;
        bool forwardAgain;  // a forward run before the revert
    };
    const std::vector<std::string> forward = {yaml(), "--rm_static_route", "--rm_propagated_route"};
    const Dict cloudBefore = cloud();
    const Dict controllerBefore = model->dump();
    for (const Case& c : {Case{"a refused snapshot read, then a forward run", "DescribeNatGateways", 1, true},
                          Case{"a kill, then a forward run", "", 128 + 9, true},
                          Case{"a kill, then a revert", "", 128 + 9, false}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run(forward).status, 0);
        backend->refused = "CreateTransitGatewayRoute";
        const auto unfinished = run({yaml(), "--revert"});
        backend->refused.clear();
        ASSERT_EQ(unfinished.status, 40) << printed(unfinished);
        release(false);

        backend->refused = c.refused;
        const auto stopped = c.refused.empty() ? killedAfterTheMementoWrite(forward) : run(forward);
        backend->refused.clear();
        EXPECT_EQ(stopped.status, c.stoppedStatus) << printed(stopped);
        EXPECT_TRUE(holdsLine(stopped.console, "- " + vpcId() + " is not switched: every stage runs again"))
            << printed(stopped);
        if (c.forwardAgain) {
            const auto again = run(forward);
            EXPECT_EQ(again.status, 0) << printed(again);
            EXPECT_TRUE(holdsLine(again.console, releasedLine())) << printed(again);
        }
        const auto revert = run({yaml(), "--revert"});
        EXPECT_EQ(revert.status, 0) << printed(revert);
        EXPECT_EQ(cloud(), cloudBefore);
        EXPECT_EQ(model->dump(), controllerBefore);
        const Dict record = Dict::parse(readFile(revertFile()));
        EXPECT_FALSE(record.contains("revert_owed") || record.contains("revert_released")) << record.dump(2);
        if (HasFailure()) return;
    }
}

// After a revert that finished, or whose switch stage finished (its NAT-gateway undo refused and
// then released), the VPC's entries are out of the record on the next switch: its revert gives
// back what that switch found, the advertised CIDRs changed since included, and the world from
// before the first switch.
TEST_F(SwitchTrafficRelease, AfterARevertOfTheSwitchStageFinishedTheNextSwitchRecordsAfresh) {
    struct Case {
        const char* name;
        std::string refused;  // every call of it in the revert
        int revertStatus;
        int forwardStatus;  // 40: the NAT-gateway stage's undo is still recorded
    };
    const Dict cloudBefore = cloud();
    for (const Case& c : {Case{"a revert that finished", "", 0, 0},
                          Case{"a revert whose NAT-gateway undo was refused", "CreateNatGateway", 40, 40}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run({yaml(), "--rm_static_route", "--rm_propagated_route"}).status, 0);
        backend->refused = c.refused;
        const auto first = run({yaml(), "--revert"});
        backend->refused.clear();
        ASSERT_EQ(first.status, c.revertStatus) << printed(first);
        ASSERT_EQ(advertised(), kAdvertisedBefore);
        if (owed()) release(false);
        advertiseByHand("10.1.0.0/16,10.77.0.0/24");
        const Dict changed = advertised();
        ASSERT_EQ(changed, Dict::array({"10.1.0.0/16", "10.77.0.0/24"}));

        const auto forward = run({yaml(), "--rm_static_route", "--rm_propagated_route"});
        EXPECT_EQ(forward.status, c.forwardStatus) << printed(forward);
        EXPECT_FALSE(holdsLine(forward.console, releasedLine())) << printed(forward);
        const auto revert = run({yaml(), "--revert"});
        EXPECT_EQ(revert.status, 0) << printed(revert);
        EXPECT_EQ(advertised(), changed);
        EXPECT_EQ(cloud(), cloudBefore);
        if (HasFailure()) return;
        advertiseByHand("10.1.0.0/16,10.99.0.0/24");
    }
}

}  // namespace
}  // namespace scenario
