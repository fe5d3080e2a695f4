// kelvo.tfhelper run in this process as a fresh process would: the destroy markers of an account
// folder in every state, the start-up stops, and the download of the account folders from the
// backup bucket on moto.
#include <algorithm>
#include <regex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cloud/aws/client.hpp"
#include "kelvo/_tfassist.hpp"
#include "scenario/command_run.hpp"
#include "scenario/discovery_run.hpp"
#include "support/moto/moto_server.hpp"
#include "support/tempdir.hpp"

namespace scenario {
namespace {

using Lines = std::vector<std::string>;
using TfhelperOutcome = CommandOutcome;

// Puts the program name in front of args, as main expects it at argv[0]. resetForTest is handed
// over together with main because the many runs of one test share this process.
TfhelperOutcome runTfhelper(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"kelvo.tfhelper"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runInProcess(kelvo::_tfassist::main, argv, kelvo::_tfassist::resetForTest);
}

// The seven lines of the command block.
Lines commandBlock(const std::string& command) {
    // The seven entries are what the 7 in actionLines and in the tests counts: a line added here
    // has to be added there too.
    return {"", std::string(45, '#'), "", command, "", std::string(45, '#'), ""};
}

// The console after the command block, each VPC's lines in one place whatever order the folder
// listing gave: lines naming a VPC file are ordered by its stem within their account's section.
Lines actionLines(const Lines& console) {
    // Takes one digit for the region number and one letter for the VPC, which fits the stems in
    // kVpcs. An id such as vpc-zz in an alert line has no aws- part in front and so gives no
    // match.
    static const std::regex stem(R"(aws-[a-z]+-[a-z]+-\d-vpc-[a-z])");
    // The min keeps the start iterator inside a console of fewer than seven lines; the result is
    // then empty and the caller's comparison fails in the normal way.
    Lines lines(console.begin() + std::min<std::size_t>(7, console.size()), console.end());
    const auto key = [](const std::string& line) {
        std::smatch m;
        // "~" sorts after every letter in ASCII, so a line without a stem, such as "  Nothing to
        // tag", ends up behind the VPC lines of its section.
        return std::regex_search(line, m, stem) ? m.str() : std::string("~");
    };
    // A section runs from one "- " heading to the next. The first one may start with another line,
    // such as an alert or "usage:"; whatever line opens a section keeps its place, as the search
    // and the sort begin one after it.
    for (auto section = lines.begin(); section != lines.end();) {
        const auto next = std::find_if(section + 1, lines.end(), [](const std::string& l) { return l.starts_with("- "); });
        // The sort has to be stable: the .tf and .auto.tfvars lines of a VPC share one key and
        // must stay in the order printed. Expected lines go through the same sort, so a, t, b as
        // written in the cases becomes b, a, t on both sides, because aws-eu-west-1 comes before
        // aws-us-east-1.
        std::stable_sort(section + 1, next, [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
        section = next;
    }
    return lines;
}

// Joins the parts in the order given, so that an expected console can be written as heading, VPC
// lines, heading, VPC lines.
Lines cat(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The fixture: account 1 holds vpc-a and vpc-t in us-east-1 and vpc-b in eu-west-1, account 2
// vpc-o; vpc-t has been switched and has no variable file.
struct Vpc {
    // Key for the lookup in vpc(), and the last letter of the VPC id. tfText also uses it to give
    // 't' alone switch_traffic = true.
    char letter;
    std::string account, stem;
    // Decides both whether folderFiles lays an .auto.tfvars file and whether tagged, removed and
    // untagged expect a second line.
    bool withVariables;
};
// The order here is the order of the letters in a state string: "MUMM" means a marked, t unmarked,
// b marked, o marked. Moving or adding an entry changes the meaning of every state string in the
// tests.
const std::vector<Vpc> kVpcs = {{'a', "111111111111", "aws-us-east-1-vpc-a", true},
                                {'t', "111111111111", "aws-us-east-1-vpc-t", false},
                                {'b', "111111111111", "aws-eu-west-1-vpc-b", true},
                                {'o', "222222222222", "aws-us-east-1-vpc-o", true}};

// Doubled braces are fmt's escape for literal ones. For vpc-a the text is a module block named
// aws-us-east-1-vpc-a with switch_traffic = false.
std::string tfText(const Vpc& vpc) {
    return fmt::format("module \"{}\" {{\n  switch_traffic = {}\n}}\n", vpc.stem, vpc.letter == 't' ? "true" : "false");
}
std::string tfvarsText(const Vpc& vpc) { return "route_tables_" + vpc.stem + " = {}\n"; }

// Has to list the same accounts, regions and VPCs as kVpcs, since the expected files and lines are
// built from that table. The account ids are quoted so that YAML reads them as strings and not as
// numbers.
const std::string kYamlAccounts =
    "account_info:\n"
    "  - account_id: \"111111111111\"\n"
    "    regions:\n"
    "      - {region: us-east-1, vpcs: [{vpc_id: vpc-a}, {vpc_id: vpc-t}]}\n"
    "      - {region: eu-west-1, vpcs: [{vpc_id: vpc-b}]}\n"
    "  - account_id: \"222222222222\"\n"
    "    regions: [{region: us-east-1, vpcs: [{vpc_id: vpc-o}]}]\n";

// The account folders' files (path below the output folder -> content) when each VPC of kVpcs
// is in the state of its letter in states: U unmarked, M marked, R removed. Files of no VPC of
// the YAML are always there and never touched.
std::map<std::string, std::string> folderFiles(const std::string& states) {
    // Each of the three guards against a wrong match: a VPC file whose id is not in the YAML, a
    // .tf file of no VPC, and a marked file in account 2 named after a VPC of account 1. The last
    // would disappear if --post_destroy looked for vpc-a in every account folder.
    std::map<std::string, std::string> files = {
        {"111111111111/aws-us-east-1-vpc-x.tf", "switch_traffic = false\n"},
        {"111111111111/main.tf", "switch_traffic = false\n"},
        {"222222222222/aws-us-east-1-vpc-a.tf.destroy", "of account 1\n"},
    };
    // states needs one letter for each entry of kVpcs. R leaves the VPC's files out, M adds the
    // suffix, and any other letter counts as unmarked.
    for (std::size_t i = 0; i < kVpcs.size(); ++i) {
        if (states[i] == 'R') continue;
        const Vpc& vpc = kVpcs[i];
        // The marker follows the whole file name, as in aws-us-east-1-vpc-a.auto.tfvars.destroy.
        // The content is the same with or without it, so comparing the maps also shows that
        // marking only renames.
        const std::string mark = states[i] == 'M' ? ".destroy" : "";
        files[vpc.account + "/" + vpc.stem + ".tf" + mark] = tfText(vpc);
        if (vpc.withVariables) files[vpc.account + "/" + vpc.stem + ".auto.tfvars" + mark] = tfvarsText(vpc);
    }
    return files;
}

// Runs the destroy marker actions against a folder laid on disk. A test calls lay for the starting
// state, runTfhelper for the action, and compares accountFiles with folderFiles of the expected
// state. GoogleTest builds a new fixture for each test, so no folder is shared between tests.
class Tfhelper : public ::testing::Test {
protected:
    // Writes the YAML only and leaves the output folder uncreated; UsageErrorsAndHelp relies on
    // that when it checks at its end that the folder does not exist.
    void SetUp() override { writeFile(yaml(), runFileHead(output()) + kYamlAccounts); }

    std::string output() const { return dir_.file("out"); }
    std::string yaml() const { return dir_.file("conf.yaml"); }

    // Starts from nothing each time: the old output folder goes, log included, before the files
    // for states are written. The YAML beside it stays, so a test can call this once per case.
    void lay(const std::string& states) const {
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            if (entry.path().filename() == "out") fs::remove_all(entry.path());
        }
        for (const auto& [name, text] : folderFiles(states)) writeFile(output() + "/" + name, text);
    }
    // Reads names and contents below the output folder. The log folder is dropped because a run
    // writes its log there, which would make every comparison with folderFiles fail.
    std::map<std::string, std::string> accountFiles() const {
        auto files = fileTree(output());
        std::erase_if(files, [](const auto& file) { return file.first.starts_with("log/"); });
        return files;
    }

    testsupport::TempDir dir_;
};

// The letter must be one of those in kVpcs, as the search result is dereferenced directly.
const Vpc& vpc(char letter) { return *std::find_if(kVpcs.begin(), kVpcs.end(), [&](const Vpc& v) { return v.letter == letter; }); }

// Expected lines for marking one VPC, the .tf file first. For 't' there is only that one line, as
// it has no variable file. A dry run is expected to print the same lines.
Lines tagged(char letter) {
    const Vpc& v = vpc(letter);
    Lines lines = {"  " + v.stem + ".tf to " + v.stem + ".tf.destroy"};
    if (v.withVariables) lines.push_back("  " + v.stem + ".auto.tfvars to " + v.stem + ".auto.tfvars.destroy");
    return lines;
}
// Expected lines for --post_destroy, which name the files with their .destroy suffix: only marked
// files are removed.
Lines removed(char letter) {
    const Vpc& v = vpc(letter);
    Lines lines = {"  remove " + v.stem + ".tf.destroy"};
    if (v.withVariables) lines.push_back("  remove " + v.stem + ".auto.tfvars.destroy");
    return lines;
}
// A dry run leaves the variable-file line out.
Lines untagged(char letter, bool dry = false) {
    // With dry set, 'a' gives one line instead of two. This differs from tagged and removed, whose
    // lines are the same in a dry run and a real one.
    const Vpc& v = vpc(letter);
    Lines lines = {"  " + v.stem + ".tf.destroy to " + v.stem + ".tf"};
    if (v.withVariables && !dry) lines.push_back("  " + v.stem + ".auto.tfvars.destroy to " + v.stem + ".auto.tfvars");
    return lines;
}

// Runs each action from each starting state and checks the exit status, the folder, the command
// block and the action lines. Every case is laid afresh, so the order of the cases does not
// matter.
TEST_F(Tfhelper, DestroyMarkersInEveryState) {
    const std::string acct1 = "111111111111", acct2 = "222222222222";
    const Lines tag1 = {"- Tag VPC TF files in 111111111111 for terraform destroy"};
    const Lines tag2 = {"- Tag VPC TF files in 222222222222 for terraform destroy"};
    const Lines rm1 = {"- Remove the tagged VPC TF files in 111111111111"};
    const Lines rm2 = {"- Remove the tagged VPC TF files in 222222222222"};
    const Lines un1 = {"- Un-tag VPC TF files in 111111111111"};
    const Lines un2 = {"- Un-tag VPC TF files in 222222222222"};
    // Printed for an account in which no file was acted on. A refusal does not count as an action,
    // so --vpc=vpc-t without force expects the error line and then "  Nothing to tag".
    const Lines noTag = {"  Nothing to tag"}, noRm = {"  Nothing to remove"}, noUn = {"  Nothing to un-tag"};
    // Expected whenever vpc-t is to be marked without -f or --force, in a dry run too, and it
    // turns the exit status into 40.
    const Lines refusedT = {"  **Error** switch_traffic is true in " + output() + "/" + acct1 + "/aws-us-east-1-vpc-t.tf"};
    // An id that is a VPC of no account of the file is named once, before the accounts' lines.
    const auto unknown = [&](const std::string& id) {
        return Lines{"**Alert** --vpc " + id + " is no VPC of any account in " + yaml()};
    };

    struct Case {
        std::string before;  // states of a, t, b, o
        // Placed after the YAML path on the command line, in this order; the command block is
        // expected to repeat them as given.
        std::vector<std::string> options;
        std::string after;
        // The console after the command block, with the VPCs of an account in any order, since
        // actionLines sorts both sides.
        Lines lines;
        int status;
    };
    // A refusal stops only the VPC concerned. From UUUU, --pre_destroy marks a, b and o but not t,
    // giving MUMM and status 40; with -f it gives MMMM and status 0. A dry run expects the same
    // status as the real run while the folder stays at UUUU. An unknown --vpc id is only an alert:
    // status 0 and nothing changed.
    const std::vector<Case> cases = {
        // unmarked
        {"UUUU", {"--pre_destroy"}, "MUMM", cat({tag1, tagged('a'), refusedT, tagged('b'), tag2, tagged('o')}), 40},
        {"UUUU", {"--pre_destroy", "--dry_run"}, "UUUU", cat({tag1, tagged('a'), refusedT, tagged('b'), tag2, tagged('o')}), 40},
        {"UUUU", {"--pre_destroy", "-f"}, "MMMM", cat({tag1, tagged('a'), tagged('t'), tagged('b'), tag2, tagged('o')}), 0},
        {"UUUU", {"--pre_destroy", "--force", "--dry_run"}, "UUUU", cat({tag1, tagged('a'), tagged('t'), tagged('b'), tag2, tagged('o')}), 0},
        {"UUUU", {"--pre_destroy", "--vpc", "vpc-a"}, "MUUU", cat({tag1, tagged('a'), tag2, noTag}), 0},
        {"UUUU", {"--pre_destroy", "--vpc=vpc-t"}, "UUUU", cat({tag1, refusedT, noTag, tag2, noTag}), 40},
        {"UUUU", {"--pre_destroy", "--vpc", "vpc-t", "-f"}, "UMUU", cat({tag1, tagged('t'), tag2, noTag}), 0},
        {"UUUU", {"--pre_destroy", "--vpc", "vpc-o"}, "UUUM", cat({tag1, noTag, tag2, tagged('o')}), 0},
        {"UUUU", {"--pre_destroy", "--vpc", "vpc-zz"}, "UUUU", cat({unknown("vpc-zz"), tag1, noTag, tag2, noTag}), 0},
        {"UUUU", {"--pre_destroy", "--vpc", "../../x"}, "UUUU", cat({unknown("../../x"), tag1, noTag, tag2, noTag}), 0},
        {"UUUU", {"--post_destroy"}, "UUUU", cat({rm1, noRm, rm2, noRm}), 0},
        {"UUUU", {"--restore", "-f"}, "UUUU", cat({un1, noUn, un2, noUn}), 0},
        // marked
        {"MMMM", {"--pre_destroy"}, "MMMM", cat({tag1, noTag, tag2, noTag}), 0},
        {"MMMM", {"--post_destroy"}, "RRRR", cat({rm1, removed('a'), removed('t'), removed('b'), rm2, removed('o')}), 0},
        {"MMMM", {"--post_destroy", "--dry_run"}, "MMMM", cat({rm1, removed('a'), removed('t'), removed('b'), rm2, removed('o')}), 0},
        {"MMMM", {"--post_destroy", "--vpc", "vpc-b", "--force"}, "MMRM", cat({rm1, removed('b'), rm2, noRm}), 0},
        {"MMMM", {"--post_destroy", "--vpc", "vpc-zz"}, "MMMM", cat({unknown("vpc-zz"), rm1, noRm, rm2, noRm}), 0},
        {"MMMM", {"--restore"}, "UUUU", cat({un1, untagged('a'), untagged('t'), untagged('b'), un2, untagged('o')}), 0},
        {"MMMM", {"--restore", "--dry_run"}, "MMMM",
         cat({un1, untagged('a', true), untagged('t', true), untagged('b', true), un2, untagged('o', true)}), 0},
        {"MMMM", {"--restore", "--vpc", "vpc-o"}, "MMMU", cat({un1, noUn, un2, untagged('o')}), 0},
        {"MMMM", {"--restore", "--vpc", "vpc-zz"}, "MMMM", cat({unknown("vpc-zz"), un1, noUn, un2, noUn}), 0},
        // removed
        {"RRRR", {"--pre_destroy", "-f"}, "RRRR", cat({tag1, noTag, tag2, noTag}), 0},
        {"RRRR", {"--post_destroy"}, "RRRR", cat({rm1, noRm, rm2, noRm}), 0},
        {"RRRR", {"--restore", "--dry_run"}, "RRRR", cat({un1, noUn, un2, noUn}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before + " " + fmt::to_string(fmt::join(c.options, " ")));
        lay(c.before);
        std::vector<std::string> args = {yaml()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const TfhelperOutcome outcome = runTfhelper(args);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(accountFiles(), folderFiles(c.after));
        // An ASSERT rather than an EXPECT, because the next check forms begin() + 7, which would
        // lie past the end of a shorter console.
        ASSERT_GE(outcome.console.size(), 7u);
        EXPECT_EQ(Lines(outcome.console.begin(), outcome.console.begin() + 7),
                  commandBlock("kelvo.tfhelper " + fmt::to_string(fmt::join(args, " "))));
        // The seven empty strings stand in for the command block, which actionLines cuts off, so
        // the expected lines get the same cut and sort as the real ones.
        EXPECT_EQ(actionLines(outcome.console), actionLines(cat({Lines(7, ""), c.lines})));
        // Action lines go to the console alone. Text in out is expected only for the help and for
        // a YAML path that is no file, as the later tests show.
        EXPECT_EQ(outcome.out, "");
    }
}

// Chains the actions on one folder without laying it again, so each run has to cope with the files
// the run before it left.
TEST_F(Tfhelper, PreDestroyThenRestoreGivesTheFolderBackAndThenPostDestroyRemovesIt) {
    lay("UUUU");
    const auto before = accountFiles();
    EXPECT_EQ(runTfhelper({yaml(), "--pre_destroy", "--vpc", "vpc-b"}).status, 0);
    EXPECT_EQ(accountFiles(), folderFiles("UUMU"));
    // No --vpc here: restoring the whole file must bring back the one marked VPC and leave the
    // unmarked ones alone.
    EXPECT_EQ(runTfhelper({yaml(), "--restore"}).status, 0);
    EXPECT_EQ(accountFiles(), before);
    // Force is needed to reach RRRR. Without it vpc-t would stay unmarked, and --post_destroy,
    // which removes marked files only, would leave it in the folder.
    EXPECT_EQ(runTfhelper({yaml(), "--pre_destroy", "--force"}).status, 0);
    EXPECT_EQ(runTfhelper({yaml(), "--post_destroy"}).status, 0);
    EXPECT_EQ(accountFiles(), folderFiles("RRRR"));
}

// A rename would replace a file already at the target name, so the action has to refuse it. A
// VPC's files are handled together: with only the marked variable file in the way, the .tf file is
// not marked either, and the account reports "  Nothing to tag".
TEST_F(Tfhelper, NoRenameOntoAnExistingFile) {
    const std::string acct = output() + "/111111111111/";
    struct Case {
        std::string name;
        std::map<std::string, std::string> extra;  // added to the unmarked or marked folder
        std::string states;
        std::string action;
        Lines lines;
    };
    const std::string a = "aws-us-east-1-vpc-a";
    const std::vector<Case> cases = {
        {"marked copy beside the unmarked file",
         {{"111111111111/" + a + ".tf.destroy", "older\n"}},
         "UUUU",
         "--pre_destroy",
         {"- Tag VPC TF files in 111111111111 for terraform destroy",
          "  **Error** " + acct + a + ".tf.destroy already exists, " + acct + a + ".tf left as it is",
          "  Nothing to tag", "- Tag VPC TF files in 222222222222 for terraform destroy", "  Nothing to tag"}},
        {"marked variable file only",
         {{"111111111111/" + a + ".auto.tfvars.destroy", "older\n"}},
         "UUUU",
         "--pre_destroy",
         {"- Tag VPC TF files in 111111111111 for terraform destroy",
          "  **Error** " + acct + a + ".auto.tfvars.destroy already exists, " + acct + a +
              ".auto.tfvars left as it is",
          "  Nothing to tag", "- Tag VPC TF files in 222222222222 for terraform destroy", "  Nothing to tag"}},
        {"unmarked files beside the marked ones",
         {{"111111111111/" + a + ".tf", "newer\n"}, {"111111111111/" + a + ".auto.tfvars", "newer\n"}},
         "MMMM",
         "--restore",
         {"- Un-tag VPC TF files in 111111111111",
          "  **Error** " + acct + a + ".tf already exists, " + acct + a + ".tf.destroy left as it is",
          "  **Error** " + acct + a + ".auto.tfvars already exists, " + acct + a + ".auto.tfvars.destroy left as it is",
          "  Nothing to un-tag", "- Un-tag VPC TF files in 222222222222", "  Nothing to un-tag"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A dry run must foresee the collision: it is held to the same status, lines and untouched
        // folder as the real run.
        for (const bool dry : {true, false}) {
            lay(c.states);
            // Has to follow lay, which clears the folder, and come before the snapshot below, so
            // that the extra files are part of what must stay unchanged.
            for (const auto& [name, text] : c.extra) writeFile(output() + "/" + name, text);
            const auto before = accountFiles();
            std::vector<std::string> args = {yaml(), c.action, "--vpc", "vpc-a"};
            if (dry) args.push_back("--dry_run");
            const TfhelperOutcome outcome = runTfhelper(args);
            EXPECT_EQ(outcome.status, 40);
            // Compares contents as well as names, so an "older" or "newer" file that was
            // overwritten would show up even if the set of names stayed the same.
            EXPECT_EQ(accountFiles(), before);
            EXPECT_EQ(actionLines(outcome.console), actionLines(cat({Lines(7, ""), c.lines})));
        }
    }
}

// Expected after the command block when the number of actions is not exactly one; with no action a
// "Pick an option" line comes before it.
const Lines kUsageLines = {"usage:",
                           "  kelvo.tfhelper --pre_destroy discovery.yaml",
                           "  kelvo.tfhelper --pre_destroy <discovery>.yaml --vpc <vpc-id>",
                           "  kelvo.tfhelper --post_destroy discovery.yaml",
                           "  kelvo.tfhelper --post_destroy <discovery>.yaml --vpc <vpc-id>",
                           "  kelvo.tfhelper --restore discovery.yaml",
                           "  kelvo.tfhelper --restore discovery.yaml --vpc <vpc-id>",
                           "  kelvo.tfhelper --s3download discovery.yaml"};

// Covers the stops before any file is touched: no action, several actions, and a YAML path that is
// no regular file. All of them end with status 1, but only the first two get as far as the command
// block.
TEST_F(Tfhelper, StartUpStops) {
    lay("UUUU");
    const auto before = accountFiles();
    // --dry_run and -f only modify an action, so on their own they still count as no action
    // chosen.
    const TfhelperOutcome none = runTfhelper({yaml(), "--dry_run", "-f"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.console, cat({commandBlock("kelvo.tfhelper " + yaml() + " --dry_run -f"),
                                 {"Pick an option: --pre_destroy, --post_destroy, or --restore"}, kUsageLines}));
    const Lines logged = logLines(output() + "/log/kelvo.log");
    EXPECT_EQ(logged, none.console);  // the log file starts with the command block too

    for (const std::vector<std::string>& actions : {std::vector<std::string>{"--restore", "--pre_destroy"},
                                                    {"--post_destroy", "--restore"},
                                                    {"--pre_destroy", "--post_destroy", "--restore"}}) {
        std::vector<std::string> args = {yaml()};
        args.insert(args.end(), actions.begin(), actions.end());
        const TfhelperOutcome several = runTfhelper(args);
        EXPECT_EQ(several.status, 1);
        // actionLines leaves the usage lines in their order, as none starts with "- " or holds a
        // stem. The equality also shows that "Pick an option" is not printed when several actions
        // are given.
        EXPECT_EQ(actionLines(several.console), kUsageLines);
    }
    EXPECT_EQ(accountFiles(), before);

    // A directory with a .yaml name exists on disk, so a plain existence test would accept it; the
    // reason given must tell it apart from a missing path.
    fs::create_directories(dir_.file("folder.yaml"));
    for (const auto& [path, why] : {std::pair{dir_.file("folder.yaml"), dir_.file("folder.yaml") + " is a directory"},
                                    std::pair{dir_.file("missing.yaml"), "there is no file " + dir_.file("missing.yaml")}}) {
        // Earlier runs in this test left a log folder here. Without the removal the last check of
        // the loop could not tell whether this run had created one.
        fs::remove_all(output());
        const TfhelperOutcome outcome = runTfhelper({path, "--pre_destroy"});
        EXPECT_EQ(outcome.status, 1);
        // The message goes to out and the console stays empty, command block included.
        EXPECT_EQ(outcome.out, "YAML File does not exist\n  " + why + "\n");
        EXPECT_EQ(outcome.console, Lines{});
        EXPECT_FALSE(fs::exists(output() + "/log"));
    }
}

// Usage errors give status 2 and two console lines, while help gives status 0 and prints to out.
// Both begin with the same usage string.
TEST_F(Tfhelper, UsageErrorsAndHelp) {
    const std::string usage =
        "usage: kelvo.tfhelper [-h] [--dry_run] [--restore] [--pre_destroy] [--post_destroy] [--vpc VPC] "
        "[--s3download] [-f] yaml_file_path";
    // Each pair holds the arguments and the text expected after "error: ". In the second,
    // --pre_destroy follows --vpc and must be read as an option, not taken as the VPC id.
    for (const auto& [args, reason] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{yaml(), "--pre_destroy", "--vpc"}, "argument --vpc: expected one argument"},
             {{"--vpc", "--pre_destroy", yaml()}, "argument --vpc: expected one argument"},
             // Empty, it would read as no --vpc at all: every VPC of the file.
             {{yaml(), "--pre_destroy", "--vpc="}, "argument --vpc: expected a value, not an empty one"},
             {{yaml(), "--restore", "--vpc", ""}, "argument --vpc: expected a value, not an empty one"},
             {{yaml(), "--pre_destroy", "--cigwid"}, "unrecognized arguments: --cigwid"},
             {{"--pre_destroy"}, "the following arguments are required: yaml_file_path"},
         }) {
        const TfhelperOutcome outcome = runTfhelper(args);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.console, (Lines{usage, "kelvo.tfhelper: error: " + reason}));
    }
    const TfhelperOutcome help = runTfhelper({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usage +
                            "\n\n"
                            "A helper tool for managing account folder\n"
                            "\n"
                            "positional arguments:\n"
                            "  yaml_file_path\n"
                            "\n"
                            "options:\n"
                            "  -h, --help      show this help message and exit\n"
                            "  --dry_run       Dry run tfhelper logic and show what will be done\n"
                            "  --restore       Unmarked the destroyed <vpc-id>.tf files\n"
                            "  --pre_destroy   Marked the <vpc-id>.tf files to be destroyed\n"
                            "  --post_destroy  Remove the backed out <vpc-id>.tf and <vpc-id>.auto.tfvars files\n"
                            "  --vpc VPC       Back-out a specific vpc\n"
                            "  --s3download    Download the archived account folder from S3\n"
                            "  -f, --force     force pre_destory\n");
    // Holds for all the runs above: neither a usage error nor the help may create the output
    // folder, not even for a log.
    EXPECT_FALSE(fs::exists(output()));
}

// Bad account data ends the run with status 1 and the reason on the last console line. The id ".."
// matters because account ids serve as folder names below the output folder, where it would lead
// out of that folder.
TEST_F(Tfhelper, FailuresThatEndTheRunGiveStatusOne) {
    struct Case {
        std::string accounts, message;
    };
    const std::vector<Case> cases = {
        {"account_info:\n  - {account_id: \"111111111111\"}\n", "'regions'"},
        {"account_info:\n  - {account_id: \"..\", regions: []}\n", "account_info[0].account_id: must be an AWS account id (12 digits), not \"..\""},
    };
    for (const auto& c : cases) {
        // Replaces the YAML from SetUp, keeping the same head, so that only the account section
        // differs.
        writeFile(yaml(), runFileHead(output()) + c.accounts);
        const TfhelperOutcome outcome = runTfhelper({yaml(), "--restore"});
        EXPECT_EQ(outcome.status, 1) << c.accounts;
        // Must stop the test on an empty console, because back() on an empty vector is undefined.
        ASSERT_FALSE(outcome.console.empty());
        EXPECT_NE(outcome.console.back().find(c.message), std::string::npos) << outcome.console.back();
    }
    // An empty account list is valid input, not a failure: the run prints the seven lines of the
    // command block and nothing more.
    writeFile(yaml(), runFileHead(output()) + "account_info: []\n");
    const TfhelperOutcome empty = runTfhelper({yaml(), "--pre_destroy"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.console.size(), 7u);
}

// Kept apart from Tfhelper because it needs the moto server and a YAML with an S3 section, which
// the test writes itself.
class TfhelperDownload : public testsupport::moto::MotoTest {
protected:
    testsupport::TempDir dir_;
};

// Fills a bucket, runs the download with and without other options, and compares the whole output
// folder with what should have arrived.
TEST_F(TfhelperDownload, EveryAccountFolderIsFetchedAndNoActionRuns) {
    cloud::aws::Client s3("s3", "us-east-1");
    s3.call("CreateBucket", {{"Bucket", "kelvo-backup"}});
    // Keys have the form kelvo/account id/path. The leading kelvo/ is not part of the local path:
    // kelvo/111111111111/tmp/discovery.json is expected at 111111111111/tmp/discovery.json.
    const std::map<std::string, std::string> objects = {
        {"kelvo/111111111111/aws-us-east-1-vpc-a.tf", "switch_traffic = false\n"},
        {"kelvo/111111111111/aws-us-east-1-vpc-a.auto.tfvars", "x = 1\n"},
        {"kelvo/111111111111/tmp/discovery.json", "{}"},
        {"kelvo/111111111111/tmp/discovery-kelvo.log", "log"},
        {"kelvo/222222222222/aws-us-east-1-vpc-o.tf", "switch_traffic = false\n"},
        {"kelvo/222222222222/terraform.tfstate", "{}"},
    };
    for (const auto& [key, body] : objects) s3.call("PutObject", {{"Bucket", "kelvo-backup"}, {"Key", key}, {"Body", body}});
    const std::string output = dir_.file("out");
    const std::string yaml = dir_.file("conf.yaml");
    writeFile(yaml, runFileHead(output) +
                        "aws:\n  s3: {account: \"123456789012\", role_name: backup, region: us-east-1, name: "
                        "kelvo-backup}\n" +
                        kYamlAccounts);
    // Four of the six objects: discovery-kelvo.log and terraform.tfstate are in the bucket but
    // must not be fetched.
    const std::map<std::string, std::string> fetched = {
        {"111111111111/aws-us-east-1-vpc-a.tf", "switch_traffic = false\n"},
        {"111111111111/aws-us-east-1-vpc-a.auto.tfvars", "x = 1\n"},
        {"111111111111/tmp/discovery.json", "{}"},
        {"222222222222/aws-us-east-1-vpc-o.tf", "switch_traffic = false\n"},
    };
    // In the second list --s3download has to win over the rest: files are fetched in spite of
    // --dry_run, none is marked, and --vpc vpc-a does not keep account 2 from being visited.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--s3download"}, {"--pre_destroy", "--dry_run", "--s3download", "--vpc", "vpc-a"}}) {
        SCOPED_TRACE(options.front());
        // Makes the second round fetch everything again; otherwise the files of the first round
        // would be found and skipped.
        fs::remove_all(output);
        writeFile(output + "/222222222222/aws-us-east-1-vpc-o.tf", "kept\n");  // present: not fetched again
        std::vector<std::string> args = {yaml};
        args.insert(args.end(), options.begin(), options.end());
        const TfhelperOutcome outcome = runTfhelper(args);
        EXPECT_EQ(outcome.status, 0);
        auto files = fileTree(output);
        std::erase_if(files, [](const auto& file) { return file.first.starts_with("log/"); });
        auto expected = fetched;
        // The bucket holds other text for this file, so "kept" shows that the local copy was not
        // overwritten.
        expected["222222222222/aws-us-east-1-vpc-o.tf"] = "kept\n";
        EXPECT_EQ(files, expected);
        // The first line after the seven of the command block must already be the download of
        // account 1, with no action heading before it.
        EXPECT_EQ(Lines(outcome.console.begin() + 7, outcome.console.begin() + 8),
                  Lines{"- Download S3 kelvo-backup/kelvo/111111111111 to " + output + "/111111111111"});
        // The file written for account 2 is the only one present beforehand, so this line also
        // shows that account 2 was processed.
        EXPECT_NE(std::find(outcome.console.begin(), outcome.console.end(), "    file exist - skipped"),
                  outcome.console.end());
    }
}

}  // namespace
}  // namespace scenario
