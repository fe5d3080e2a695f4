// kelvo.cleanup takes up only VPCs whose VPC file says they are switched, on the operator's road
// in one region: discovery of three VPCs and the simulated apply, a switch of two of them and
// the revert of one. A VPC applied but never switched, or switched back, still routes through
// its NAT gateway and its transit-gateway attachment: it keeps them.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/value.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "fakes/controller/controller_model.hpp"
#include "kelvo/_switch_traffic.hpp"
#include "scenario/cleanup_run.hpp"
#include "scenario/discovery_run.hpp"
#include "support/apply.hpp"
#include "support/env.hpp"
#include "support/moto/moto_server.hpp"
#include "support/tempdir.hpp"
#include "support/world/world.hpp"

namespace scenario {
namespace {

using base::Dict;
using Lines = std::vector<std::string>;

const fs::path kWorld = fs::path(KELVO_TEST_FIXTURES) / "cleanup" / "three_vpcs.yaml";
const char* const kBucket = "kelvo-switched-backup";

class CleanupSwitchedOnly : public CleanupMotoTest {
protected:

    // A fresh road: live and back switched, back reverted, idle only applied.
    void travel() {
        moto().reset();
        std::filesystem::remove_all(output());
        world = testsupport::world::seedFile(kWorld.string());
        model.reset();
        cleanupController().reset();
        scriptLogin(cleanupController());
        model = std::make_unique<fakes::ControllerModel>(cleanupController());
        model->addSpoke({"transit-1", "vpc-0transit0000000", "10.100.0.4", "", "", Dict::array()});
        writeYaml({"live", "idle", "back"});
        const DiscoveryOutcome discovery = runDiscovery({yaml()});
        ASSERT_EQ(discovery.status, 0) << discovery.err;
        testsupport::apply::applyAccountFolder(output() + "/" + account(),
                                               {"https://" + cleanupController().address() + "/v1/api", "cid-apply"});
        writeYaml({"live", "back"});
        ASSERT_EQ(switchTraffic({}), 0);
        writeYaml({"back"});
        ASSERT_EQ(switchTraffic({"--revert"}), 0);
    }
    int switchTraffic(std::vector<std::string> extra) {
        std::vector<std::string> args = {"kelvo.switch_traffic", yaml()};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto outcome =
            runInProcess(kelvo::_switch_traffic::main, args, kelvo::_switch_traffic::resetForTest);
        EXPECT_EQ(outcome.status, 0) << fmt::format("{}", fmt::join(outcome.console, "\n"));
        return outcome.status;
    }

    std::string output() const { return dir.file("out"); }
    std::string yaml() const { return dir.file("migration.yaml"); }
    std::string account() const { return world.account("main").id; }
    std::string vpc(const std::string& name) const { return world.id("main", "vpc", name); }
    // The migration file naming these VPCs of the region (none: an empty list).
    void writeYaml(const std::vector<std::string>& vpcs) const {
        const std::map<std::string, std::string> ranges = {
            {"live", "10.1"}, {"idle", "10.2"}, {"back", "10.3"}, {"stray", "10.4"}};
        std::string entries;
        for (const std::string& name : vpcs)
            entries += fmt::format("          - {{vpc_id: {}, spoke_gw_name: spoke-{}, nrvs_cidr: {}.240.0/24, "
                                   "transit_gw_name: transit-1}}\n",
                                   vpc(name), name, ranges.at(name));
        writeFile(yaml(), cleanupHead(output()) + "aws:\n  s3: {name: " + kBucket + ", account: \"" + account() +
                              "\", region: us-east-1, role_name: backup}\n"
                              "config:\n  configure_gw_name: true\n  import_resources: false\n"
                              "  filter_tgw_attachment_subnet: true\nswitch_traffic:\n  delete_tgw_route_delay: 0\n"
                              "cleanup:\n  report_only: false\n  resources: [NAT, TGW_ATTACHMENT]\n"
                              "account_info:\n  - account_id: \"" +
                              account() +
                              "\"\n    role_name: kelvo-role\n    account_name: ops-main\n    spoke_gw_size: t3.small\n"
                              "    regions:\n      - region: us-east-1\n        diy_tgw_id: " +
                              world.id("main", "transitGateway", "hub") + "\n        vpcs:" +
                              (vpcs.empty() ? " []\n" : "\n" + entries));
    }

    // What each VPC still has that the clean-up deletes: its NAT gateway, its attachment and
    // its origin route table.
    std::map<std::string, Lines> leftOver() const {
        const Dict region = testsupport::world::dump(world)["main"]["us-east-1"];
        std::map<std::string, Lines> left;
        for (const char* name : {"live", "idle", "back", "stray"}) {
            Lines& kept = left[name];
            for (const Dict& nat : region["NatGateways"])
                if (nat["VpcId"] == vpc(name) && nat["State"] == "available") kept.push_back("NAT");
            for (const Dict& attachment : region["TransitGatewayVpcAttachments"])
                if (attachment["VpcId"] == vpc(name) && attachment["State"] == "available") kept.push_back("attachment");
            const Lines tables = liveNames(region["RouteTables"]);
            if (std::count(tables.begin(), tables.end(), std::string(name) + "-private")) kept.push_back("origin table");
        }
        return left;
    }

    std::string revertFile() const { return output() + "/" + account() + "/tmp/revert.json"; }
    cloud::aws::Client s3() const { return world.client("main", "s3", "us-east-1"); }
    Dict bucketRecord() const {
        return Dict::parse(base::at(s3().call("GetObject", {{"Bucket", kBucket}, {"Key", revertKey()}}), "Body")
                               .get<std::string>());
    }
    std::string revertKey() const { return "kelvo/" + account() + "/tmp/revert.json"; }

    testsupport::TempDir dir;
    testsupport::world::World world;
};

TEST_F(CleanupSwitchedOnly, OnlyTheSwitchedVpcIsCleaned) {
    struct Case {
        std::string name;
        std::vector<std::string> listed;
        int status;
        std::string skip;  // how a VPC passed over is named
        bool strayNamed;   // stray, which has no VPC file
    };
    for (const Case& c : std::vector<Case>{
             {"empty vpcs list", {}, 0, "- Skip ", false},
             {"all listed", {"live", "idle", "back", "stray"}, 40, "  **Error** Skip ", true},
         }) {
        SCOPED_TRACE(c.name);
        travel();
        ASSERT_FALSE(HasFailure());
        const auto before = leftOver();
        writeYaml(c.listed);
        // The road's own lines are not the clean-up's.
        std::filesystem::remove_all(output() + "/log");
        cleanupController().reset();
        scriptLogin(cleanupController());
        const auto outcome = runCleanup({"--yaml_file", yaml()});
        EXPECT_EQ(outcome.status, c.status) << fmt::format("{}", fmt::join(outcome.console, "\n"));
        auto expected = before;
        expected["live"] = {};
        EXPECT_EQ(before.at("idle"), (Lines{"NAT", "attachment", "origin table"}));
        EXPECT_EQ(leftOver(), expected);

        const Lines log = logLines(output() + "/log/kelvo.log");
        EXPECT_EQ(std::count(log.begin(), log.end(), "- Process us-east-1/" + vpc("live")), 1);
        Lines skipped;
        std::copy_if(log.begin(), log.end(), std::back_inserter(skipped),
                     [&](const std::string& line) { return line.starts_with(c.skip); });
        Lines named;
        for (const char* name : {"idle", "back"})
            named.push_back(c.skip + vpc(name) + ": switch_traffic is not true in aws-us-east-1-" + vpc(name) + ".tf");
        if (c.strayNamed)
            named.push_back(c.skip + vpc("stray") + ": no aws-us-east-1-" + vpc("stray") + ".tf in " + output() + "/" +
                            account());
        std::sort(skipped.begin(), skipped.end());
        std::sort(named.begin(), named.end());
        EXPECT_EQ(skipped, named);
    }
}

// A clean-up takes out of revert.json only what the switches of the VPCs it cleaned recorded:
// a VPC switched but not listed (idle) and one switched back (back) keep their entries, and
// idle's revert still gives its VPC file back. The bucket copy, which a revert from a fresh
// folder downloads, is trimmed the same way once the local file is; a dry run touches neither.
// Route and propagation entries and release marks are added to the record by hand, under each
// VPC's key as a switch files them.
TEST_F(CleanupSwitchedOnly, TheRevertRecordKeepsTheEntriesOfTheVpcsNotCleaned) {
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::string refused;  // the S3 operation the cloud refuses
        int status;
        bool cleaned;  // live's entries are gone locally
        bool bucketCleaned;
    };
    for (const Case& c : std::vector<Case>{
             {"real run", {}, "", 0, true, true},
             {"dry run", {"--dry_run"}, "", 0, false, false},
             {"upload refused", {}, "PutObject", 1, true, false},
         }) {
        SCOPED_TRACE(c.name);
        travel();
        // A case that failed does not hold up the next one; a road that failed does.
        ASSERT_FALSE(HasFatalFailure());
        const std::string idleFile = output() + "/" + account() + "/aws-us-east-1-" + vpc("idle") + ".tf";
        const std::string idleBefore = readFile(idleFile);
        writeYaml({"idle"});
        ASSERT_EQ(switchTraffic({"--s3backup"}), 0);
        Dict record = Dict::parse(readFile(revertFile()));
        for (const char* name : {"live", "idle", "back"}) {
            const std::string key = account() + "-us-east-1-" + vpc(name);
            // No attachment has this id: idle's revert re-creates nothing for it.
            record["static"][key + "-tgw-attach-" + name + "-tgw-rtb-1"] = Dict::array({"10.9.0.0/16"});
            if (name != std::string("idle"))
                record["propagated"][key] =
                    Dict::array({{{"TransitGatewayRouteTableId", "tgw-rtb-1"}, {"State", "enabled"}}});
            // Switched again after a release from a revert that had not finished.
            if (name != std::string("back")) record["revert_released"][key] = true;
        }
        writeFile(revertFile(), record.dump(2));
        // As the switch's backup holds it.
        s3().call("PutObject", {{"Bucket", kBucket}, {"Key", revertKey()}, {"Body", record.dump(2)}});
        Dict kept = record;
        const std::string liveKey = account() + "-us-east-1-" + vpc("live");
        kept["static"].erase(liveKey + "-tgw-attach-live-tgw-rtb-1");
        kept["propagated"].erase(liveKey);
        kept["revert_released"].erase(liveKey);
        ASSERT_TRUE(kept["gw_adv_cidr"].contains("spoke-live")) << record.dump(2);
        kept["gw_adv_cidr"].erase("spoke-live");
        ASSERT_TRUE(kept["file_sizes"].contains("aws-us-east-1-" + vpc("live") + ".tf")) << record.dump(2);
        kept["file_sizes"].erase("aws-us-east-1-" + vpc("live") + ".tf");

        writeYaml({"live"});
        std::filesystem::remove_all(output() + "/log");
        cleanupController().reset();
        scriptLogin(cleanupController());
        std::vector<std::string> args = {"--yaml_file", yaml()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        CommandOutcome outcome;
        {
            fakes::aws::ScopedBackend scoped(std::make_shared<CleanupCloud>(c.refused));
            outcome = runCleanup(args);
        }
        EXPECT_EQ(outcome.status, c.status) << fmt::format("{}", fmt::join(outcome.console, "\n"));
        ASSERT_TRUE(std::filesystem::exists(revertFile()));
        EXPECT_EQ(Dict::parse(readFile(revertFile())), c.cleaned ? kept : record);
        EXPECT_EQ(bucketRecord(), c.bucketCleaned ? kept : record);
        if (!c.refused.empty()) {
            const Lines log = logLines(output() + "/log/kelvo.log");
            EXPECT_NE(std::find(log.begin(), log.end(),
                                "**Error** clean-up stopped: An error occurred (AccessDenied) when calling the " +
                                    c.refused + " operation: not allowed"),
                      log.end());
        }

        writeYaml({"idle"});
        EXPECT_EQ(switchTraffic({"--revert"}), 0);
        EXPECT_EQ(readFile(idleFile), idleBefore);
    }
}

}  // namespace
}  // namespace scenario
