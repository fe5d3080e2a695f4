// kelvo.cleanup end to end on moto with the controller model, at the end of an operator's road:
// discovery, the simulated apply and a real switch of two accounts, the second one's transit
// gateway managed by the controller; every resource keyword, a secondary block to remove and
// the attachment subnets to delete. A real run, a dry run and a report-only run; the logs and
// resource logs against reviewed golden copies (KELVO_UPDATE_GOLDEN=1 rewrites them).
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/value.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "fakes/controller/controller_model.hpp"
#include "scenario/cleanup_run.hpp"
#include "scenario/discovery_run.hpp"
#include "support/env.hpp"
#include "support/filetree.hpp"
#include "support/moto/moto_server.hpp"
#include "support/tempdir.hpp"
#include "support/world/placeholders.hpp"
#include "support/world/world.hpp"

namespace scenario {
namespace {

using base::Dict;
using Lines = std::vector<std::string>;

const fs::path kFixtures = fs::path(KELVO_TEST_FIXTURES) / "cleanup";
const char* const kBucket = "kelvo-cleanup-backup";

class CleanupRoad : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        MotoTest::SetUp();
        // The same ids on every run: the tables of a VPC are listed, and logged, in id order.
        moto().seedIds(37);
        world = testsupport::world::seedFile((kFixtures / "world.yaml").string());
        placeholders.emplace(world, vars());
        useCleanupController(env);
        model = std::make_unique<fakes::ControllerModel>(cleanupController());
        // The transit gateways' VPC is none of app's peers: app's peering goes. The managed
        // transit gateway's attachment of remote is made on the controller, not by the road.
        for (const char* transit : {"transit-1", "transit-2"})
            model->addSpoke({transit, "vpc-0transit0000000", "10.100.0.4", "", "", Dict::array()});
        model->addTgwAttachment(id("vpc", "remote", "second"), "nrv-tgw");
        writeMigrationFile("false");
        const auto created =
            migrateForCleanup(dir.file("cleanup.yaml"), output(), {world.account("main").id, kSecondAccount});
        ASSERT_FALSE(HasFailure());
        retireSubnet("batch-a");
        // The road's own lines are not the clean-up's.
        fs::remove_all(output() + "/log");
        auto names = vars();
        names.merge(createdNames(created, *placeholders));
        placeholders.emplace(world, names);
        cloud = std::make_shared<CleanupCloud>();
        directConnect = std::make_shared<fakes::aws::ScriptedBackend>();
        cloud->answerFrom("directconnect", directConnect);
        // One virtual interface on app's gateway, gone once its deletion was asked for.
        auto interfaces = [this](const std::string& state) {
            return Dict{
                {"virtualInterfaces", Dict::array({{{"virtualInterfaceId", "dxvif-app"},
                                                    {"virtualInterfaceState", state},
                                                    {"virtualGatewayId", id("vpnGateway", "app-vgw")}}})}};
        };
        directConnect->on("DescribeVirtualInterfaces").reply(Dict{{"virtualInterfaces", Dict::array()}});
        directConnect->on("DescribeVirtualInterfaces").onCall(1).reply(interfaces("available"));
        directConnect->on("DeleteVirtualInterface").reply({{"virtualInterfaceState", "deleting"}});
    }
    void TearDown() override {
        model.reset();
        MotoTest::TearDown();
    }

    std::string output() const { return dir.file("out"); }
    // The operator gives up a subnet after the switch: its route-table copy is left unused.
    void retireSubnet(const std::string& name) const {
        cloud::aws::Client ec2 = world.client("main", "ec2", "us-east-1");
        const Dict tables = ec2.call("DescribeRouteTables",
                                     {{"Filters", Dict::array({{{"Name", "association.subnet-id"},
                                                                {"Values", Dict::array({id("subnet", name)})}}})}});
        for (const Dict& table : base::at(tables, "RouteTables"))
            for (const Dict& association : base::at(table, "Associations"))
                if (base::get(association, "SubnetId") == Dict(id("subnet", name)))
                    ec2.call("DisassociateRouteTable",
                             {{"AssociationId", base::at(association, "RouteTableAssociationId")}});
        ec2.call("DeleteSubnet", {{"SubnetId", id("subnet", name)}});
    }
    // The output folder but the logs.
    testsupport::FileTree filesButLogs() const {
        auto files = testsupport::fileTree(output());
        std::erase_if(files, [](const auto& file) { return file.first.starts_with("log/"); });
        return files;
    }
    std::map<std::string, std::string> vars() const {
        return {{"out", output()},
                {"dir", dir.path()},
                {"main_account", world.account("main").id},
                {"controller", cleanupController().address()}};
    }
    void writeMigrationFile(const std::string& reportOnly) const {
        std::string text = readFile(kFixtures / "migration.yaml");
        text.replace(text.find("@report_only@"), 13, reportOnly);
        writeFile(dir.file("cleanup.yaml"), placeholders->fill(text));
    }
    std::string id(const std::string& kind, const std::string& name,
                   const std::string& account = "main") const {
        return world.id(account, kind, name);
    }
    std::string revertFile(const std::string& account) const {
        return output() + "/" + account + "/tmp/revert.json";
    }
    static std::string revertKey(const std::string& account) {
        return "kelvo/" + account + "/tmp/revert.json";
    }
    cloud::aws::Client s3() const { return world.client("main", "s3", "us-east-1"); }
    bool inBucket(const std::string& key) const {
        for (const Dict& object :
             base::get(s3().call("ListObjectsV2", {{"Bucket", kBucket}}), "Contents", Dict::array()))
            if (object["Key"] == key) return true;
        return false;
    }

    CommandOutcome run(const std::string& reportOnly, std::vector<std::string> extra = {}) {
        writeMigrationFile(reportOnly);
        std::vector<std::string> args = {"--yaml_file", dir.file("cleanup.yaml")};
        args.insert(args.end(), extra.begin(), extra.end());
        fakes::aws::ScopedBackend scoped(cloud);
        cleanupController().reset();
        scriptLogin(cleanupController());
        return runCleanup(args);
    }

    // This world's ids, paths and time stamps replaced by placeholders.
    std::string normalized(const std::string& text) const {
        static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})");
        return std::regex_replace(placeholders->normalized(text), stamp, "@time@");
    }
    // A file below the output folder against its golden copy.
    void expectGolden(const std::string& golden, const std::string& path, const std::string& name) const {
        const fs::path goldenFile = kFixtures / "golden" / golden / name;
        const std::string actual = normalized(readFile(output() + "/" + path));
        if (std::getenv("KELVO_UPDATE_GOLDEN") != nullptr) writeFile(goldenFile, actual);
        EXPECT_EQ(actual, readFile(goldenFile)) << golden << "/" << name;
    }
    void expectGoldenLogs(const std::string& golden) const {
        expectGolden(golden, "log/kelvo.log", "kelvo.log");
        expectGolden(golden, "log/kelvo.alert.log", "kelvo.alert.log");
        expectGolden(golden, world.account("main").id + "/tmp/" + id("vpc", "app") + ".res", "app.res");
        expectGolden(golden, std::string(kSecondAccount) + "/tmp/" + id("vpc", "remote", "second") + ".res",
                     "remote.res");
    }

    base::clock::FakeClock clock;
    testsupport::TempDir dir;
    testsupport::world::World world;
    std::optional<testsupport::world::Placeholders> placeholders;
    testsupport::ScopedEnv env;
    std::unique_ptr<fakes::ControllerModel> model;
    std::shared_ptr<CleanupCloud> cloud;
    std::shared_ptr<fakes::aws::ScriptedBackend> directConnect;
};

TEST_F(CleanupRoad, ARealRunRemovesWhatTheMigrationLeftAndNothingElse) {
    // The switch left the managed account's spoke gateway advertising its split CIDRs.
    const Dict switched = model->dump()["gateways"]["spoke-remote"]["include_cidr_list"];
    EXPECT_NE(switched, Dict::array({"10.3.0.0/16"})) << switched.dump();
    const auto outcome = run("false");
    // "  Delete peering <id>" is an error line of its own: the one reason for 40.
    EXPECT_EQ(outcome.status, 40) << fmt::format("{}", fmt::join(outcome.console, "\n"));
    Lines errors;
    for (const std::string& line : logLines(output() + "/log/kelvo.log"))
        if (line.find("**Error**") != std::string::npos || line.starts_with("  Delete peering "))
            errors.push_back(line);
    EXPECT_EQ(errors, (Lines{"  Delete peering " + id("peering", "app-to-other")}));

    const Dict after = testsupport::world::dump(world);
    const Dict& main = after["main"]["us-east-1"];
    // The origin main table went too: its copy took the main association in the switch.
    EXPECT_EQ(liveNames(main["RouteTables"]), (Lines{"norvalis-app-main", "norvalis-batch", "norvalis-private",
                                                     "other-loose", "other-main", "spoke-app-rtb"}));
    EXPECT_EQ(liveNames(main["Subnets"]),
              (Lines{"app-a", "app-b", "other-a", "spoke-app-2-subnet", "spoke-app-subnet"}));
    EXPECT_EQ(liveNames(main["NatGateways"]), (Lines{"other-nat"}));
    EXPECT_EQ(liveNames(main["LoadBalancers"]), Lines{});
    EXPECT_EQ(liveNames(main["TargetGroups"]), Lines{});
    EXPECT_EQ(liveNames(main["TransitGatewayVpcAttachments"]), Lines{});
    EXPECT_EQ(liveNames(main["VpnGateways"]), Lines{});
    EXPECT_EQ(liveNames(main["VpnConnections"]), Lines{});
    EXPECT_EQ(liveNames(main["VpcPeeringConnections"]), Lines{});
    const Dict& app = testsupport::world::named(main["Vpcs"], "app");
    Lines blocks;
    for (const Dict& block : app["CidrBlockAssociationSet"])
        if (block["CidrBlockState"]["State"] == "associated")
            blocks.push_back(block["CidrBlock"].get<std::string>());
    EXPECT_EQ(blocks, (Lines{"10.1.0.0/16"}));
    EXPECT_EQ(liveNames(after["second"]["us-east-1"]["RouteTables"]),
              (Lines{"norvalis-remote-main", "norvalis-remote-private", "spoke-remote-rtb"}));
    EXPECT_EQ(directConnect->operations(),
              (Lines{"DescribeVirtualInterfaces", "DeleteVirtualInterface", "DescribeVirtualInterfaces"}));

    const Dict controllerState = model->dump();
    EXPECT_TRUE(controllerState["tgw_attachments"].empty());
    EXPECT_EQ(controllerState["gateways"]["spoke-remote"]["include_cidr_list"], Dict::array({"10.3.0.0/16"}));
    EXPECT_EQ(base::get(controllerState["gateways"]["spoke-app"], "cidr_refreshes", 0), 1);

    for (const auto& account : {world.account("main").id, std::string(kSecondAccount)}) {
        EXPECT_FALSE(fs::exists(revertFile(account))) << account;
        EXPECT_FALSE(inBucket(revertKey(account))) << account;
    }
    expectGoldenLogs("real");
}

// The rerun its own lines advise: what the first run deleted counts as deleted, not as an error.
TEST_F(CleanupRoad, ARerunTakesWhatIsGoneAsDeleted) {
    run("false");
    const Dict afterFirst = testsupport::world::dump(world);
    fs::remove_all(output() + "/log");
    const auto rerun = run("false");
    EXPECT_EQ(rerun.status, 0) << fmt::format("{}", fmt::join(rerun.console, "\n"));
    const Lines log = logLines(output() + "/log/kelvo.log");
    for (const auto& [origin, account] : std::vector<std::pair<std::string, std::string>>{
             {"private", "main"}, {"app-main", "main"}, {"batch", "main"},
             {"remote-private", "second"}, {"remote-main", "second"}})
        EXPECT_NE(std::find(log.begin(), log.end(),
                            "  " + id("routeTable", origin, account) + " is already deleted"),
                  log.end())
            << origin;
    EXPECT_TRUE(testsupport::world::dump(world) == afterFirst);
}

TEST_F(CleanupRoad, ADryRunOnlyReadsAndWritesNothingButItsLogs) {
    const Dict before = testsupport::world::dump(world);
    const auto accountFolders = filesButLogs();
    const auto outcome = run("false", {"--dry_run"});
    EXPECT_EQ(outcome.status, 40) << fmt::format("{}", fmt::join(outcome.console, "\n"));
    // The peering deletion is asked as an AWS dry-run request, which changes nothing.
    EXPECT_EQ(cloud->changes(), (Lines{"DeleteVpcPeeringConnection (dry run)"}));
    EXPECT_EQ(directConnect->operations(), (Lines{"DescribeVirtualInterfaces"}));
    EXPECT_TRUE(testsupport::world::dump(world) == before);
    for (const std::string& action : controllerActions(cleanupController()))
        EXPECT_TRUE(action.starts_with("list") || action.starts_with("get")) << action;
    for (const auto& account : {world.account("main").id, std::string(kSecondAccount)}) {
        EXPECT_TRUE(fs::exists(revertFile(account))) << account;
        EXPECT_TRUE(inBucket(revertKey(account))) << account;
    }
    // Not a line more in the resource logs either.
    EXPECT_EQ(filesButLogs(), accountFolders);
    expectGolden("dry_run", "log/kelvo.log", "kelvo.log");
}

TEST_F(CleanupRoad, ReportOnlyNamesWhatWouldGoAndChangesNothing) {
    const Dict before = testsupport::world::dump(world);
    const Dict controllerBefore = model->dump();
    auto accountFolders = filesButLogs();
    const auto outcome = run("true");
    EXPECT_EQ(outcome.status, 40) << fmt::format("{}", fmt::join(outcome.console, "\n"));
    EXPECT_EQ(cloud->changes(), (Lines{"DeleteVpcPeeringConnection (dry run)"}));
    EXPECT_TRUE(testsupport::world::dump(world) == before);
    EXPECT_EQ(model->dump(), controllerBefore);
    for (const auto& account : {world.account("main").id, std::string(kSecondAccount)}) {
        EXPECT_TRUE(fs::exists(revertFile(account))) << account;
        EXPECT_TRUE(inBucket(revertKey(account))) << account;
    }
    // The resource logs gain what would go; nothing else changes.
    auto files = filesButLogs();
    const auto isResourceLog = [](const auto& file) { return file.first.ends_with(".res"); };
    std::erase_if(files, isResourceLog);
    std::erase_if(accountFolders, isResourceLog);
    EXPECT_EQ(files, accountFolders);
    expectGoldenLogs("report_only");
}

}  // namespace
}  // namespace scenario
