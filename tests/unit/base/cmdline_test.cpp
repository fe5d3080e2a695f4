// Command lines: flags, options with a value, positionals, abbreviations, help and the usage
// errors with status 2.
#include "base/cmdline.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/error.hpp"

namespace base::cmdline {
namespace {

// The default parser of parse() below. --dry_run and --dump are declared so that "--d" fits both
// while "--dr" fits one, and the positional has no help text, so its help line ends with its name.
// A changed flag or text here changes the expected usage and help strings of several tests.
Parser sample() {
    Parser parser("tool", "Does things");
    parser.addPositional("file_path", "yaml_file_path");
    parser.addFlag("verbose", {"-v", "--verbose"}, "verbose mode");
    parser.addFlag("dry", {"--dry_run"}, "change nothing");
    parser.addFlag("dump", {"--dump"}, "print everything");
    return parser;
}

// What one parse left behind: either the parsed values with status still -1, or the status of the
// Exit that ended it, with parsed still null.
struct Outcome {
    int status = -1;  // -1: parsed
    Dict parsed;
    std::string out;
    std::string err;
};

// Options that take a value beside a flag with a short alias; --vpc is also a prefix of
// --vpc_name. The positional has a help text.
Parser withValues() {
    Parser parser("tool", "Does things");
    parser.addPositional("file_path", "yaml_file_path", "the migration file");
    parser.addFlag("force", {"-f", "--force"}, "force it");
    parser.addOption("vpc", {"--vpc"}, "one vpc");
    // The fourth argument names the value in usage and help. Without it the upper-cased option
    // name stands there, as VPC and CTRL_USER do in the expected texts.
    parser.addOption("vpc_name", {"--vpc_name"}, "by name", "NAME");
    parser.addOption("ctrl_user", {"-u", "--ctrl_user"}, "controller user");
    return parser;
}

// Runs the parser as a command would and turns its Exit into a plain status. Help and error texts
// are written while the parser runs, so both streams are captured before the call.
Outcome parse(const std::vector<std::string>& args, const Parser& parser = sample()) {
    Outcome outcome;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        outcome.parsed = parser.parse(args);
    } catch (const Exit& e) {
        outcome.status = e.status;
    }
    // Collected on both paths, after a normal parse and after an Exit: GoogleTest allows one
    // capture per stream at a time, so a capture left open would break the next call.
    outcome.out = testing::internal::GetCapturedStdout();
    outcome.err = testing::internal::GetCapturedStderr();
    return outcome;
}

// A flag that was not given is still in the result, as false, and the positional is stored under
// its key file_path, not under the yaml_file_path shown to the user.
TEST(CmdlineParser, ParsesFlagsAndPositionalsInAnyOrder) {
    struct Case {
        std::vector<std::string> args;
        Dict expected;
    };
    // "--verb" and "--dr" are accepted because each is the start of just one long name. After "--"
    // the word "-v" is a positional, and a lone "-" is a positional too.
    const std::vector<Case> cases = {
        {{"a.yaml"}, {{"verbose", false}, {"dry", false}, {"dump", false}, {"file_path", "a.yaml"}}},
        {{"-v", "a.yaml", "--dry_run"},
         {{"verbose", true}, {"dry", true}, {"dump", false}, {"file_path", "a.yaml"}}},
        {{"--verb", "--dr", "a.yaml"},
         {{"verbose", true}, {"dry", true}, {"dump", false}, {"file_path", "a.yaml"}}},
        {{"--", "-v"}, {{"verbose", false}, {"dry", false}, {"dump", false}, {"file_path", "-v"}}},
        {{"-"}, {{"verbose", false}, {"dry", false}, {"dump", false}, {"file_path", "-"}}},
    };
    for (const auto& c : cases) {
        const Outcome outcome = parse(c.args);
        EXPECT_EQ(outcome.status, -1) << outcome.err;
        // The label reads the first argument, so a case added to this table needs at least one.
        EXPECT_EQ(outcome.parsed, c.expected) << c.args.front();
        EXPECT_EQ(outcome.out + outcome.err, "");
    }
}

TEST(CmdlineParser, UsageErrorsEndWithStatusTwo) {
    // The usage line shows the first spelling of each flag, [-v] rather than [--verbose], and the
    // display name of the positional.
    const std::string usage = "usage: tool [-h] [-v] [--dry_run] [--dump] yaml_file_path\n";
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
    // Unknown words are gathered into one message in the order given, "--bogus -x", and a second
    // positional counts as one of them. An ambiguous abbreviation lists its candidates in the
    // order they were declared. A flag takes no value, so "--verbose=1" is reported as a whole
    // word.
    const std::vector<Case> cases = {
        {{}, "the following arguments are required: yaml_file_path"},
        {{"-v"}, "the following arguments are required: yaml_file_path"},
        {{"a.yaml", "--bogus", "-x"}, "unrecognized arguments: --bogus -x"},
        {{"a.yaml", "b.yaml"}, "unrecognized arguments: b.yaml"},
        {{"a.yaml", "--d"}, "ambiguous option: --d could match --dry_run, --dump"},
        {{"a.yaml", "--verbose=1"}, "unrecognized arguments: --verbose=1"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = parse(c.args);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.err, usage + "tool: error: " + c.reason + "\n");
        EXPECT_EQ(outcome.out, "");
    }
}

// The choice must match exactly: other case, a trailing blank and an empty word are all refused.
// The usage line keeps the display name and does not list the choices; the error message does.
TEST(CmdlineParser, APositionalWithChoicesTakesOnlyThose) {
    Parser parser("tool", "Does things");
    parser.addPositional("resource", "resource", "", {"eip", "nat"});
    EXPECT_EQ(parse({"nat"}, parser).parsed, (Dict{{"resource", "nat"}}));
    for (const std::string word : {"EIP", "vpc", "", "eip "}) {
        const Outcome outcome = parse({word}, parser);
        EXPECT_EQ(outcome.status, 2) << word;
        EXPECT_EQ(outcome.err, "usage: tool [-h] resource\ntool: error: argument resource: invalid choice: '" + word +
                                   "' (choose from 'eip', 'nat')\n");
    }
}

TEST(CmdlineParser, HelpGoesToStdoutAndEndsWithStatusZero) {
    // "-h" alone lacks the required positional and still ends with 0, so a help request wins over
    // the missing-argument error. It also wins after a positional was read, and "--he" works as an
    // abbreviation.
    const std::vector<std::vector<std::string>> helpRequests = {{"-h"}, {"a.yaml", "--help"}, {"--he"}};
    for (const auto& args : helpRequests) {
        const Outcome outcome = parse(args);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.err, "");
        // The help texts start in one column, set by the longest left-hand entry. Here that is
        // yaml_file_path: 2 blanks, 14 characters and 2 blanks put the texts after 18 characters.
        EXPECT_EQ(outcome.out,
                  "usage: tool [-h] [-v] [--dry_run] [--dump] yaml_file_path\n"
                  "\n"
                  "Does things\n"
                  "\n"
                  "positional arguments:\n"
                  "  yaml_file_path\n"
                  "\n"
                  "options:\n"
                  "  -h, --help      show this help message and exit\n"
                  "  -v, --verbose   verbose mode\n"
                  "  --dry_run       change nothing\n"
                  "  --dump          print everything\n");
    }
}

// The options beside the one under test are compared as well, so a value that lands under the
// wrong key fails the case.
TEST(CmdlineParser, OptionValuesInEverySpelling) {
    struct Case {
        std::vector<std::string> args;
        Dict vpc;
        Dict vpcName;
        Dict ctrlUser;
        bool force;
        std::string filePath;
    };
    // A default Dict is null, and that is what an option that was not given holds; its key is
    // still present. An empty string means the option was given with an empty value.
    const Dict absent;
    // The value after "=" runs from the first "=" to the end, so "--vpc=a=b" gives "a=b", and it
    // may start with a dash. When an option is repeated the last value wins. "--vpc" matches
    // exactly and is not ambiguous with --vpc_name, while "--vpc_n" can only be the longer one. A
    // value in its own word is taken whatever it looks like if it has no leading dash: in "--vpc
    // a.yaml b.yaml" the file is b.yaml.
    const std::vector<Case> cases = {
        {{"a.yaml"}, absent, absent, absent, false, "a.yaml"},
        {{"--vpc", "x", "a.yaml"}, "x", absent, absent, false, "a.yaml"},
        {{"a.yaml", "--vpc=x"}, "x", absent, absent, false, "a.yaml"},
        {{"a.yaml", "--vpc="}, "", absent, absent, false, "a.yaml"},  // given, empty: not absent
        {{"--vpc", "", "a.yaml"}, "", absent, absent, false, "a.yaml"},
        {{"--vpc=a=b", "a.yaml"}, "a=b", absent, absent, false, "a.yaml"},
        {{"--vpc=-f", "a.yaml"}, "-f", absent, absent, false, "a.yaml"},
        {{"--vpc", "-", "a.yaml"}, "-", absent, absent, false, "a.yaml"},
        {{"--vpc", "x", "--vpc", "y", "a.yaml"}, "y", absent, absent, false, "a.yaml"},
        {{"--vpc_n", "n", "a.yaml"}, absent, "n", absent, false, "a.yaml"},
        {{"--vpc_n=n", "--vpc", "x", "a.yaml"}, "x", "n", absent, false, "a.yaml"},
        {{"-u", "bob", "-f", "a.yaml"}, absent, absent, "bob", true, "a.yaml"},
        {{"--ctrl=bob", "a.yaml", "--for"}, absent, absent, "bob", true, "a.yaml"},
        {{"--vpc", "a.yaml", "b.yaml"}, "a.yaml", absent, absent, false, "b.yaml"},
        {{"--", "--vpc"}, absent, absent, absent, false, "--vpc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        const Outcome outcome = parse(c.args, withValues());
        ASSERT_EQ(outcome.status, -1) << outcome.err;
        // Names every key withValues() declares, so the comparison also fails on a missing or an
        // extra key.
        const Dict expected = {{"force", c.force},     {"vpc", c.vpc},          {"vpc_name", c.vpcName},
                               {"ctrl_user", c.ctrlUser}, {"file_path", c.filePath}};
        EXPECT_EQ(outcome.parsed, expected);
        EXPECT_EQ(outcome.out + outcome.err, "");
    }
}

TEST(CmdlineParser, OptionWithoutItsValueIsAUsageError) {
    // An option shows its value name in the usage line, after its first spelling only: [-u
    // CTRL_USER].
    const std::string usage =
        "usage: tool [-h] [-f] [--vpc VPC] [--vpc_name NAME] [-u CTRL_USER] yaml_file_path\n";
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
    // A following word that is an option or "--" is not taken as the value; "--vpc=-f" in the
    // table above is the way to pass one. The message joins all spellings of the option,
    // "-u/--ctrl_user". An ambiguous "--vp=x" is reported without its value, but an unrecognized
    // "--force=1" with it. In "--vpc x" the x is used up as the value, which leaves the positional
    // missing.
    const std::vector<Case> cases = {
        {{"a.yaml", "--vpc"}, "argument --vpc: expected one argument"},
        {{"--vpc", "-f", "a.yaml"}, "argument --vpc: expected one argument"},
        {{"--vpc", "--", "a.yaml"}, "argument --vpc: expected one argument"},
        {{"a.yaml", "-u"}, "argument -u/--ctrl_user: expected one argument"},
        {{"--vp", "x", "a.yaml"}, "ambiguous option: --vp could match --vpc, --vpc_name"},
        {{"--vp=x", "a.yaml"}, "ambiguous option: --vp could match --vpc, --vpc_name"},
        {{"a.yaml", "--force=1"}, "unrecognized arguments: --force=1"},
        {{"a.yaml", "--region", "x"}, "unrecognized arguments: --region x"},
        {{"--vpc", "x"}, "the following arguments are required: yaml_file_path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        const Outcome outcome = parse(c.args, withValues());
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.err, usage + "tool: error: " + c.reason + "\n");
        EXPECT_EQ(outcome.out, "");
    }
}

// An option whose empty value the command would read as "not given" refuses it in every
// spelling; the other options keep taking an empty value.
TEST(CmdlineParser, AnOptionMayRefuseAnEmptyValue) {
    Parser parser = withValues();
    // Takes the key of the option, not a spelling; the message then names the spelling "--vpc".
    parser.refuseEmptyValue("vpc");
    // The third case shows that an earlier good value does not help: the later empty one is
    // refused, not skipped in favour of "x".
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"a.yaml", "--vpc="}, {"--vpc", "", "a.yaml"}, {"--vpc", "x", "--vpc=", "a.yaml"}}) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
        const Outcome outcome = parse(args, parser);
        EXPECT_EQ(outcome.status, 2);
        // Only the end is compared, since the usage line before it is covered by the tests above.
        EXPECT_TRUE(outcome.err.ends_with("tool: error: argument --vpc: expected a value, not an empty one\n"))
            << outcome.err;
    }
    const Outcome others = parse({"a.yaml", "--vpc_name=", "--vpc", "x"}, parser);
    ASSERT_EQ(others.status, -1) << others.err;
    EXPECT_EQ(others.parsed["vpc_name"], "");
    EXPECT_EQ(others.parsed["vpc"], "x");
}

// Unlike the usage line, the options list repeats the value name after each spelling. The longest
// entry, "-u CTRL_USER, --ctrl_user CTRL_USER", has 35 characters, so with 2 blanks on either side
// the texts start after 39, for the positional as well.
TEST(CmdlineParser, HelpShowsTheValueOfEachSpelling) {
    const Outcome outcome = parse({"-h"}, withValues());
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out,
              "usage: tool [-h] [-f] [--vpc VPC] [--vpc_name NAME] [-u CTRL_USER] yaml_file_path\n"
              "\n"
              "Does things\n"
              "\n"
              "positional arguments:\n"
              "  yaml_file_path                       the migration file\n"
              "\n"
              "options:\n"
              "  -h, --help                           show this help message and exit\n"
              "  -f, --force                          force it\n"
              "  --vpc VPC                            one vpc\n"
              "  --vpc_name NAME                      by name\n"
              "  -u CTRL_USER, --ctrl_user CTRL_USER  controller user\n");
}

}  // namespace
}  // namespace base::cmdline
