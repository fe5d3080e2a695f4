// kelvo.switch_traffic installed and run as a process, held against the same command run in this
// process, on the road of a real discovery (two accounts, three VPCs) on moto with the controller
// model. Each case runs as a process first; then the world is put back by the opposite run and
// the output folder as it was, and the same run follows in this process. Exit status, standard
// output, the console, both log files and the account folders must be the same once times and
// the ids each trip hands out anew (the subnets' route-table associations) are normalised.
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/controller/controller_model.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "kelvo/_switch_traffic.hpp"
#include "scenario/command_run.hpp"
#include "scenario/discovery_run.hpp"
#include "scenario/peering_run.hpp"
#include "scenario/switch_road_run.hpp"
#include "support/env.hpp"
#include "support/installation.hpp"
#include "support/moto/moto_server.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// What a run shows and leaves, normalised.
struct Outcome {
    int status = -1;
    std::string out;
    std::vector<std::string> console;
    std::map<std::string, std::string> files;  // the log files and account folders
    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "status " << o.status << "\nstdout:\n" << o.out << "console:\n";
    for (const std::string& line : o.console) *os << line << "\n";
    for (const auto& [name, text] : o.files) *os << "== " << name << "\n" << text;
}

class SwitchTrafficTwins : public scenario::SwitchRoadTest {
protected:
    std::string normalized(const std::string& text) const {
        static const std::regex association(R"(rtbassoc-[0-9a-f]+)");
        return std::regex_replace(road.normalized(text), association, "@association@");
    }
    Outcome outcome(int status, const std::string& out, const std::vector<std::string>& console) const {
        Outcome o{status, normalized(out), {}, {}};
        for (const std::string& line : console) o.console.push_back(normalized(line));
        for (const auto& [name, text] : scenario::fileTree(road.output())) o.files[name] = normalized(text);
        return o;
    }
    // Each run has its log files to itself.
    Outcome asProcess(const Args& args) const {
        fs::remove_all(road.output() + "/log");
        Args argv = {testsupport::Installation::shared().command("kelvo.switch_traffic"), road.yaml()};
        argv.insert(argv.end(), args.begin(), args.end());
        const testsupport::ProcessResult r = testsupport::runProcess(argv, dir.path());
        return outcome(r.status, r.out, scenario::splitLines(r.err));
    }
    Outcome inProcess(const Args& args) const {
        fs::remove_all(road.output() + "/log");
        Args argv = {"kelvo.switch_traffic", road.yaml()};
        argv.insert(argv.end(), args.begin(), args.end());
        const scenario::CommandOutcome r =
            scenario::runInProcess(kelvo::_switch_traffic::main, argv, kelvo::_switch_traffic::resetForTest);
        return outcome(r.status, r.out, r.console);
    }
    void restoreOutput(const std::map<std::string, std::string>& files) const {
        fs::remove_all(road.output());
        for (const auto& [name, text] : files) scenario::writeFile(road.output() + "/" + name, text);
    }

};

// The director's road, each run twice. A run that changed the world is undone in this process
// before its twin runs: a forward by the revert, a revert by a forward from the applied folder.
TEST_F(SwitchTrafficTwins, TheInstalledCommandDoesWhatTheInProcessRunDoes) {
    const Args forwardByStage = {"--by_stage", "--rm_static_route"};
    struct Case {
        std::string name;
        Args args;
        Args undo;
        bool undoFromApplied;  // the undo runs on the folder as the apply left it
        int status;
    };
    const auto applied = scenario::fileTree(road.output());
    for (const Case& c : std::vector<Case>{
             {"a usage error", {"--bogus"}, {}, false, 2},
             {"dry run", {"--dry_run", "--rm_static_route"}, {}, false, 0},
             {"forward by stage", forwardByStage, {"--revert"}, false, 0},
             {"forward", {"--rm_static_route"}, {}, false, 0},
             {"revert by stage", {"--revert", "--by_stage"}, forwardByStage, true, 0},
             {"revert", {"--revert"}, {}, false, 0},
         }) {
        SCOPED_TRACE(c.name);
        const auto before = scenario::fileTree(road.output());
        const Outcome process = asProcess(c.args);
        EXPECT_EQ(process.status, c.status);
        if (c.undoFromApplied) restoreOutput(applied);
        if (!c.undo.empty()) {
            ASSERT_EQ(inProcess(c.undo).status, 0);
        }
        restoreOutput(before);
        EXPECT_EQ(inProcess(c.args), process);
    }
}

}  // namespace
