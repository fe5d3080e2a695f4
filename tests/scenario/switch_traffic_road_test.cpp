// kelvo.switch_traffic from a real discovery, run in this process as fresh processes would, on
// moto with the controller model: two accounts, three VPCs, kelvo.discovery, the simulated
// apply of both account folders, then the director's road at command level (forward by stage,
// forward again, revert by stage, revert again). After each run the exit status, the memento
// files and revert.json of both accounts and the log against reviewed golden copies
// (KELVO_UPDATE_GOLDEN=1 rewrites them), and the switch's import scripts; after the last revert
// the world, the controller model and the account folders as the apply left them, and a switch
// after it gives the world of the first one.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/value.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "fakes/controller/controller_model.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "kelvo/_switch_traffic.hpp"
#include "scenario/command_run.hpp"
#include "scenario/discovery_run.hpp"
#include "scenario/peering_run.hpp"
#include "scenario/switch_road_run.hpp"
#include "support/env.hpp"
#include "support/moto/moto_pass_through.hpp"
#include "support/moto/moto_server.hpp"
#include "support/tempdir.hpp"
#include "support/world/world.hpp"

namespace scenario {
namespace {

using base::Dict;

class SwitchTrafficRoad : public SwitchRoadTest {
protected:
    std::string output() const { return road.output(); }
    std::string yaml() const { return road.yaml(); }

    // One run, its log file to itself.
    CommandOutcome run(std::vector<std::string> args) {
        fs::remove(logFile());
        args.insert(args.begin(), {"kelvo.switch_traffic", yaml()});
        lastRun = runInProcess(kelvo::_switch_traffic::main, args, kelvo::_switch_traffic::resetForTest);
        return lastRun;
    }
    std::string logFile() const { return output() + "/log/kelvo.log"; }
    // The records of the last run's log file that the console did not show: its DETAIL lines.
    std::string detailRecords() const {
        static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )");
        const std::set<std::string> shown(lastRun.console.begin(), lastRun.console.end());
        std::string details;
        bool inDetail = false;
        for (const std::string& line : splitLines(readFile(logFile()))) {
            const bool starts = std::regex_search(line, stamp);
            const std::string text = std::regex_replace(line, stamp, "");
            if (starts) inDetail = !shown.count(text);
            if (inDetail) details += text + "\n";
        }
        return details;
    }
    static std::string printed(const CommandOutcome& outcome) {
        return outcome.out + fmt::format("{}", fmt::join(outcome.console, "\n"));
    }

    std::string normalized(const std::string& text) const { return road.normalized(text); }
    // The state files of both accounts and the log's DETAIL lines after a run, against the
    // golden copies of that step.
    void expectGoldenStep(const std::string& step) const {
        const fs::path goldenDir = kRoadFixtures / "golden" / step;
        std::map<std::string, std::string> actual;
        for (const std::string& account : kRoadAccounts)
            for (const auto& [name, text] : fileTree(output() + "/" + account + "/tmp"))
                if (name.starts_with("memento-") || name == "revert.json")
                    actual[normalized(account + "/" + name)] = normalized(text);
        actual["kelvo.log.detail"] = normalized(detailRecords());
        if (std::getenv("KELVO_UPDATE_GOLDEN") != nullptr) {
            fs::remove_all(goldenDir);
            for (const auto& [name, text] : actual) writeFile(goldenDir / name, text);
        }
        const auto expected = fileTree(goldenDir);
        std::vector<std::string> names, goldenNames;
        for (const auto& [name, _] : actual) names.push_back(name);
        for (const auto& [name, _] : expected) goldenNames.push_back(name);
        EXPECT_EQ(names, goldenNames) << step;
        for (const auto& [name, text] : actual) {
            if (expected.count(name)) {
                EXPECT_EQ(text, expected.at(name)) << step << "/" << name;
            }
        }
    }

    // What a revert must give back: every region of the world as a switch round trip compares
    // it, the controller's gateways and both account folders but their state files and the
    // switch's import scripts.
    Dict comparable() const {
        Dict state = Dict::object();
        for (const auto& [account, region] : {std::pair<std::string, std::string>{"main", "us-east-1"},
                                              {"second", "us-east-1"}})
            state["cloud"][account] = testsupport::world::switchComparable(road.world, account, region);
        state["controller"] = road.model->dump();
        for (const std::string& account : kRoadAccounts)
            for (const auto& [name, text] : fileTree(output() + "/" + account))
                if (!name.starts_with("tmp/") && !name.ends_with("-switch-traffic.sh")) state["files"][account][name] = text;
        return state;
    }

    // Per account the VPCs that have a section in the switch script, and how many lines it holds.
    std::map<std::string, std::map<std::string, int>> scriptSections(const std::string& script) const {
        std::map<std::string, std::map<std::string, int>> sections;
        for (const std::string& account : kRoadAccounts) {
            std::string vpc;
            for (const std::string& line : splitLines(readFile(output() + "/" + account + "/" + script))) {
                if (line.starts_with("# vpc-")) vpc = normalized(line.substr(2));
                if (!vpc.empty()) ++sections[account][vpc];
            }
        }
        return sections;
    }

    CommandOutcome lastRun;
    std::shared_ptr<testsupport::moto::MotoPassThrough> backend = std::make_shared<testsupport::moto::MotoPassThrough>();
    fakes::aws::ScopedBackend scoped{backend};
};

TEST_F(SwitchTrafficRoad, ByStageForwardAndRevertFromARealDiscoveryGiveTheAppliedWorldBack) {
    const Dict applied = comparable();

    const auto byStage = run({"--by_stage", "--rm_static_route"});
    EXPECT_EQ(byStage.status, 0) << printed(byStage);
    expectGoldenStep("1-forward-by-stage");
    const Dict firstSwitch = comparable()["cloud"];
    EXPECT_NE(firstSwitch, applied["cloud"]);
    // Each VPC's import lines, the first VPC's kept beside the second one's: the attachment and
    // the subnet associations, the main one as a comment.
    using Sections = std::map<std::string, std::map<std::string, int>>;
    const Sections switched = {{"123456789012", {{"@vpc.shop@", 1 + 1 + 5 + 1}, {"@vpc.data@", 1 + 1 + 2 + 1}}},
                               {"222222222222", {{"@vpc.app@", 1 + 1 + 2 + 1}}}};
    EXPECT_EQ(scriptSections("terraform-import-switch-traffic.sh"), switched);
    EXPECT_EQ(scriptSections("terraform-undo-import-switch-traffic.sh"), switched);

    const auto forward = run({"--rm_static_route"});
    EXPECT_EQ(forward.status, 0) << printed(forward);
    expectGoldenStep("2-forward");

    const auto revertByStage = run({"--revert", "--by_stage"});
    EXPECT_EQ(revertByStage.status, 0) << printed(revertByStage);
    expectGoldenStep("3-revert-by-stage");

    const auto revert = run({"--revert"});
    EXPECT_EQ(revert.status, 0) << printed(revert);
    expectGoldenStep("4-revert");
    EXPECT_EQ(comparable(), applied);
    // Nothing left to import; the undo lines of the forward run stay for the operator.
    EXPECT_EQ(scriptSections("terraform-import-switch-traffic.sh"), Sections{});
    EXPECT_EQ(scriptSections("terraform-undo-import-switch-traffic.sh"), switched);

    // Switching again gives the world of the first switch, and the record holds each deleted
    // route once.
    const auto again = run({"--by_stage", "--rm_static_route"});
    EXPECT_EQ(again.status, 0) << printed(again);
    EXPECT_EQ(comparable()["cloud"], firstSwitch);
    EXPECT_EQ(scriptSections("terraform-import-switch-traffic.sh"), switched);
    for (const std::string& account : kRoadAccounts) {
        const Dict record = Dict::parse(readFile(output() + "/" + account + "/tmp/revert.json"));
        for (const auto& [key, cidrs] : record["static"].items()) EXPECT_EQ(cidrs.size(), 1u) << key;
    }
}

}  // namespace
}  // namespace scenario
