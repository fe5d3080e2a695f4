// The helpers of the account-folder command: the switch-traffic rule it shares with Common, the
// VPC file stems of an account, and the internet-gateway line toggles in a working folder.
#include "kelvo/_tfassist.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "kelvo/res/Globals.hpp"
#include "support/cwd.hpp"
#include "support/logcapture.hpp"
#include "support/tempdir.hpp"
#include "switch_traffic_rule_cases.hpp"

namespace kelvo::_tfassist {
namespace {

namespace fs = std::filesystem;
using base::Dict;
using Lines = std::vector<std::pair<int, std::string>>;

// The cases live in a shared helper that takes the function to test, so this copy of the rule is
// held to the same table as any other function passed to it.
TEST(TfassistSwitchTraffic, SameRuleAsCommon) { testsupport::expectSwitchTrafficRule(isBeforeSwitchTraffic); }

// A stem is "aws-", the region, a dash and the VPC id: us-east-1 and vpc-1 give
// aws-us-east-1-vpc-1. Without an id the stems of every VPC come back in file order, duplicates
// included.
TEST(TfassistListVpcs, StemsInYamlOrderOrTheFirstWithTheId) {
    // The id vpc-2 stands in both regions on purpose, to separate listing all VPCs from looking up
    // one.
    const Dict account = {{"account_id", "111111111111"},
                          {"regions",
                           {{{"region", "us-east-1"}, {"vpcs", {{{"vpc_id", "vpc-1"}}, {{"vpc_id", "vpc-2"}}}}},
                            {{"region", "eu-west-1"}, {"vpcs", {{{"vpc_id", "vpc-3"}}, {{"vpc_id", "vpc-2"}}}}}}}};
    using Stems = std::vector<std::string>;
    // No id and an empty id are different requests: nullopt lists everything, while "" is compared
    // like any other id and finds nothing. The comparison minds case, so VPC-1 does not find
    // vpc-1.
    const std::vector<std::pair<std::optional<std::string>, Stems>> cases = {
        {std::nullopt,
         {"aws-us-east-1-vpc-1", "aws-us-east-1-vpc-2", "aws-eu-west-1-vpc-3", "aws-eu-west-1-vpc-2"}},
        {"vpc-3", {"aws-eu-west-1-vpc-3"}},
        {"vpc-2", {"aws-us-east-1-vpc-2"}},  // in both regions: the first only
        {"vpc-9", {}},
        {"VPC-1", {}},
        {"", {}},
    };
    for (const auto& [vpcId, stems] : cases) EXPECT_EQ(listVpcs(account, vpcId), stems) << vpcId.value_or("none");
    // An account without the regions key is an error, not an account with no VPCs.
    EXPECT_THROW(listVpcs(Dict{{"account_id", "1"}}, std::nullopt), base::KeyError);
}

// Both helpers run on the same pair, so each row also shows that an affix at the wrong end leaves
// the text alone.
TEST(TfassistAffixes, AtMostOneExactOccurrenceAtTheEnd) {
    struct Case {
        std::string str, affix, withoutPrefix, withoutSuffix;
    };
    // In x.tf.tf one .tf goes and x.tf remains, so the removal is not repeated. A text equal to
    // the affix becomes empty, and a .tf in the middle of a name stays.
    const std::vector<Case> cases = {
        {"aws-a-vpc-1.tf.destroy", ".tf.destroy", "aws-a-vpc-1.tf.destroy", "aws-a-vpc-1"},
        {"aws-a-vpc-1.tf.destroy", ".tf", "aws-a-vpc-1.tf.destroy", "aws-a-vpc-1.tf.destroy"},
        {"/out/1/aws-a.tf", "/out/1/", "aws-a.tf", "/out/1/aws-a.tf"},
        {"/out/1/aws-a.tf", "/out/2/", "/out/1/aws-a.tf", "/out/1/aws-a.tf"},
        {"x.tf.tf", ".tf", "x.tf.tf", "x.tf"},
        {"a.TF", ".tf", "a.TF", "a.TF"},
        {".tf", ".tf", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(removeprefix(c.str, c.affix), c.withoutPrefix) << c.str << " " << c.affix;
        EXPECT_EQ(removesuffix(c.str, c.affix), c.withoutSuffix) << c.str << " " << c.affix;
    }
}

// A temporary folder as the working directory while it lives, dry run off.
class GatewayLines : public ::testing::Test {
protected:
    // Dry run is a process-wide switch. It is reset before and after each test so that a test that
    // turns it on cannot affect the next, even if it stops early.
    void SetUp() override { res::Globals::setDryRun(false); }
    void TearDown() override { res::Globals::setDryRun(false); }

    static void write(const std::string& name, const std::string& text) {
        // A bare file name has an empty parent path, so "." stands in for it. For sub/aws-z.tf the
        // folder sub is made first, since opening a stream does not create folders.
        fs::create_directories(fs::path(name).parent_path().empty() ? "." : fs::path(name).parent_path());
        // Binary mode keeps CR LF and a missing final line end exactly as given. The temporary
        // stream is closed at the end of the statement, so the file is complete when the helper
        // returns.
        std::ofstream(name, std::ios::binary) << text;
    }
    // Every entry below the working folder: relative path -> content ("" for a folder).
    static std::map<std::string, std::string> tree() {
        // A map keyed by path compares by content, whatever order the folder is walked in.
        // Comparing two such maps finds added, removed and changed files at once.
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(".")) {
            std::ostringstream text;
            if (entry.is_regular_file()) text << std::ifstream(entry.path(), std::ios::binary).rdbuf();
            files[fs::relative(entry.path(), ".").string()] = text.str();
        }
        return files;
    }
    // Takes the lines by value and sorts that copy, so the checks do not depend on the order in
    // which a command visits the files.
    static Lines sorted(Lines lines) {
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    // Masks the type bits away and keeps the nine permission bits. If stat fails, the zeroed
    // struct gives 0 along with the failed expectation.
    static unsigned mode(const std::string& name) {
        struct stat st {};
        EXPECT_EQ(::stat(name.c_str(), &st), 0) << name;
        return st.st_mode & 0777;
    }

    // Must stay declared before cwd_, which takes its path from it. Members are destroyed in
    // reverse order, so cwd_ ends while the folder object still exists.
    testsupport::TempDir dir_;
    testsupport::ScopedCwd cwd_{dir_.path()};
};

// Each line tries one rule. A line is a match when it starts with igw_id, with or without spaces
// before it; a tab, capitals, the word later in the line, or a leading # prevents that.
const std::string kIndented =
    "module \"a\" {\n"
    "  igw_id = \"igw-1\"\n"
    "\tigw_id = \"tab\"\n"
    "  IGW_ID = \"caps\"\n"
    "  name = \"igw_id\"\n"
    "#igw_id = \"old\"\n"
    "  igw_ids = [1]\n"
    "igw_id=\"first column\"\n"
    "}";  // no line end at the end
// The leading spaces are replaced by the #, so the indentation cannot be recovered from this text;
// the kept copy is needed for that. igw_ids is commented too, because the match is on the start of
// the word.
const std::string kIndentedCommented =
    "module \"a\" {\n"
    "#igw_id = \"igw-1\"\n"
    "\tigw_id = \"tab\"\n"
    "  IGW_ID = \"caps\"\n"
    "  name = \"igw_id\"\n"
    "#igw_id = \"old\"\n"
    "#igw_ids = [1]\n"
    "#igw_id=\"first column\"\n"
    "}";
// Holds CR LF and one lone CR. In the commented form both have become LF, so "lone\rcr" turns into
// two lines.
const std::string kCrLf = "b {\r\n    igw_id = 2\r\n}\r\nlone\rcr\r\n";
const std::string kCrLfCommented = "b {\n#igw_id = 2\n}\nlone\ncr\n";

// Follows the full round on two files: comment out, repeat, put back, repeat. The folder is
// compared as a whole after each of the first three steps, so a stray change to a file that should
// be left alone is caught.
TEST_F(GatewayLines, CommentedInNewFilesAndPutBackByRenaming) {
    write("aws-us-east-1-vpc-a.tf", kIndented);
    write("aws-eu-west-1-vpc-b.tf", kCrLf);
    ::chmod("aws-eu-west-1-vpc-b.tf", 0640);
    // Not VPC files here: other endings, capitals, a sub-folder.
    for (const std::string name : {"aws-x.tf.destroy", "aws-x.auto.tfvars", "main.tf", "AWS-y.tf", "sub/aws-z.tf"})
        write(name, "  igw_id = 3\n");
    const auto before = tree();

    testsupport::LogCapture log("kelvo");
    cigwid();
    EXPECT_EQ(sorted(log.lines()), (Lines{{base::log::INFO, "aws-eu-west-1-vpc-b.tf -> aws-eu-west-1-vpc-b.tf.igwid"},
                                          {base::log::INFO, "aws-us-east-1-vpc-a.tf -> aws-us-east-1-vpc-a.tf.igwid"}}));
    // The expected folder is the earlier one plus two .igwid files holding the original bytes,
    // with the .tf files holding the commented text.
    auto expected = before;
    expected["aws-us-east-1-vpc-a.tf"] = kIndentedCommented;
    expected["aws-us-east-1-vpc-a.tf.igwid"] = kIndented;
    expected["aws-eu-west-1-vpc-b.tf"] = kCrLfCommented;
    expected["aws-eu-west-1-vpc-b.tf.igwid"] = kCrLf;
    EXPECT_EQ(tree(), expected);
    EXPECT_EQ(mode("aws-eu-west-1-vpc-b.tf.igwid"), 0640u);  // the untouched file itself

    log.clear();
    // A second run must stop at the existing .igwid file. Replacing it would put the commented
    // text where the original is kept, and rigwid could no longer restore it.
    cigwid();
    EXPECT_EQ(sorted(log.lines()), (Lines{{base::log::INFO, "aws-eu-west-1-vpc-b.tf.igwid already exists"},
                                          {base::log::INFO, "aws-us-east-1-vpc-a.tf.igwid already exists"}}));
    EXPECT_EQ(tree(), expected);

    log.clear();
    // Renames each .igwid file over its commented .tf file, so content, line ends and mode come
    // back together and no .igwid file is left.
    rigwid();
    EXPECT_EQ(sorted(log.lines()), (Lines{{base::log::INFO, "aws-eu-west-1-vpc-b.tf.igwid -> aws-eu-west-1-vpc-b.tf"},
                                          {base::log::INFO, "aws-us-east-1-vpc-a.tf.igwid -> aws-us-east-1-vpc-a.tf"}}));
    EXPECT_EQ(tree(), before);  // CR LF back as well
    EXPECT_EQ(mode("aws-eu-west-1-vpc-b.tf"), 0640u);

    log.clear();
    // With no .igwid file left there is nothing to put back, and nothing is logged.
    rigwid();
    EXPECT_EQ(log.lines(), Lines{});
}

// Runs the commands dry first and then rigwid for real against the same expected lines, so a
// difference between the two modes in what is announced would show.
TEST_F(GatewayLines, DryRunLogsTheSameLinesAndChangesNothing) {
    write("aws-us-east-1-vpc-a.tf", kIndented);
    write("aws-us-east-1-vpc-c.tf", kCrLf);
    // The copy differs in content from its .tf file, so the final check can tell which of the two
    // survived the rename.
    write("aws-us-east-1-vpc-c.tf.igwid", kIndented);
    write("aws-us-east-1-vpc-d.tf.igwid", kCrLf);  // its VPC file is missing: the copy takes the name
    const auto before = tree();
    // File d has no line here: cigwid starts from .tf files, and d exists just as an .igwid copy.
    const Lines cigwidLines = {{base::log::INFO, "aws-us-east-1-vpc-a.tf -> aws-us-east-1-vpc-a.tf.igwid"},
                               {base::log::INFO, "aws-us-east-1-vpc-c.tf.igwid already exists"}};
    // File a is missing from this list because the dry cigwid before it announced a copy but made
    // none.
    const Lines rigwidLines = {{base::log::INFO, "aws-us-east-1-vpc-c.tf.igwid -> aws-us-east-1-vpc-c.tf"},
                               {base::log::INFO, "aws-us-east-1-vpc-d.tf.igwid -> aws-us-east-1-vpc-d.tf"}};

    res::Globals::setDryRun(true);
    testsupport::LogCapture log("kelvo");
    cigwid();
    EXPECT_EQ(sorted(log.lines()), cigwidLines);
    log.clear();
    rigwid();
    EXPECT_EQ(sorted(log.lines()), rigwidLines);
    EXPECT_EQ(tree(), before);

    res::Globals::setDryRun(false);
    log.clear();
    rigwid();
    EXPECT_EQ(sorted(log.lines()), rigwidLines);
    // After the real run c holds the copy's text, d has its name back, and a is as it was written.
    EXPECT_EQ(tree(), (std::map<std::string, std::string>{{"aws-us-east-1-vpc-a.tf", kIndented},
                                                          {"aws-us-east-1-vpc-c.tf", kIndented},
                                                          {"aws-us-east-1-vpc-d.tf", kCrLf}}));
}

// The file holds a line that would match, but main.tf lacks the aws- start of a VPC file name, so
// both commands pass it by without a word.
TEST_F(GatewayLines, FolderWithoutVpcFilesGivesNoLine) {
    write("main.tf", "  igw_id = 1\n");
    testsupport::LogCapture log("kelvo");
    cigwid();
    rigwid();
    EXPECT_EQ(log.lines(), Lines{});
    EXPECT_EQ(tree(), (std::map<std::string, std::string>{{"main.tf", "  igw_id = 1\n"}}));
}

}  // namespace
}  // namespace kelvo::_tfassist
