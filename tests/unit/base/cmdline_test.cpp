// Command lines: flags, positionals, abbreviations, help and the usage errors with status 2.
#include "base/cmdline.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace base::cmdline {
namespace {

Parser sample() {
    Parser parser("tool", "Does things");
    parser.addPositional("file_path", "yaml_file_path");
    parser.addFlag("verbose", {"-v", "--verbose"}, "verbose mode");
    parser.addFlag("dry", {"--dry_run"}, "change nothing");
    parser.addFlag("dump", {"--dump"}, "print everything");
    return parser;
}

struct Outcome {
    int status = -1;  // -1: parsed
    Dict parsed;
    std::string out;
    std::string err;
};

Outcome parse(const std::vector<std::string>& args) {
    Outcome outcome;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        outcome.parsed = sample().parse(args);
    } catch (const Exit& e) {
        outcome.status = e.status;
    }
    outcome.out = testing::internal::GetCapturedStdout();
    outcome.err = testing::internal::GetCapturedStderr();
    return outcome;
}

TEST(CmdlineParser, ParsesFlagsAndPositionalsInAnyOrder) {
    struct Case {
        std::vector<std::string> args;
        Dict expected;
    };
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
        EXPECT_EQ(outcome.parsed, c.expected) << c.args.front();
        EXPECT_EQ(outcome.out + outcome.err, "");
    }
}

TEST(CmdlineParser, UsageErrorsEndWithStatusTwo) {
    const std::string usage = "usage: tool [-h] [-v] [--dry_run] [--dump] yaml_file_path\n";
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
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

TEST(CmdlineParser, HelpGoesToStdoutAndEndsWithStatusZero) {
    const std::vector<std::vector<std::string>> helpRequests = {{"-h"}, {"a.yaml", "--help"}, {"--he"}};
    for (const auto& args : helpRequests) {
        const Outcome outcome = parse(args);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.err, "");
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

}  // namespace
}  // namespace base::cmdline
