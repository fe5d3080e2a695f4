// Log set-up and section headers of the common library: the DETAIL level, the log folder and
// files, the per-VPC resource log, and the header blocks as they land in the log files.
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <tuple>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log/log.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/core/AppExitCode.hpp"
#include "kelvo/logsetup.hpp"
#include "kelvo/res/Globals.hpp"
#include "support/cwd.hpp"
#include "support/logcapture.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace log = base::log;
using base::Dict;
using kelvo::Common;
using Lines = std::vector<std::pair<int, std::string>>;

// 2023-11-14 22:13:20 UTC, the fake clock's start.
const std::string kStamp = "2023-11-14 22:13:20,000";

// Collects what reaches a handler.
class Sink : public log::Handler {
public:
    explicit Sink(int lvl) : Handler(lvl) {}
    // Only the text of a record is kept. Its level and time are dropped, so tests using this class
    // compare messages alone and set the threshold through the constructor.
    void emit(const log::Record& r) override { messages.push_back(r.message); }
    std::vector<std::string> messages;
};

// Fixture for tests that touch process-wide logging state. The fake clock starts at the moment
// held in kStamp, so expected file lines can be written out in full, and the log files of a
// command's start-up land in a temporary folder.
class CommonLogs : public ::testing::Test {
protected:
    // Before as well as after: a test elsewhere may have left DETAIL or a log file set up.
    void SetUp() override {
        resetLogState();
        // kStamp is written as UTC. The zone is pinned so that a machine's own setting cannot
        // shift the hour in the stamps, and tzset() makes the C library take up the changed
        // variable.
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    void TearDown() override {
        // TearDown runs before the fixture's members are destroyed, so the log state is reset
        // while the temporary folder still exists.
        resetLogState();
        unsetenv("TZ");
        tzset();
    }
    // Four separate pieces of process-wide state are put back together. It is static and also
    // called in the middle of a test, because DETAIL can be added only once between resets and
    // each initLogLocation call adds it.
    static void resetLogState() {
        log::resetForTest();
        kelvo::logsetup::resetForTest();
        kelvo::res::Globals::resetForTest();
        kelvo::core::AppExitCode::resetForTest();
    }

    // The smallest configuration initLogLocation accepts: terraform.terraform_output names the
    // folder under which the log folder is made.
    Dict outputAt(const std::string& folder) const { return {{"terraform", {{"terraform_output", folder}}}}; }

    // A command's start-up: log folder and files, the table applied with the console at `console`.
    void startCommand(int console = log::WARNING) {
        // The returned reference is the shared table itself. The console level therefore has to be
        // changed after initLogLocation and before applyConfig, which is what turns the table into
        // working handlers.
        Dict& table = Common::initLogLocation(outputAt(dir.path()));
        table["handlers"]["consoleHandler"]["level"] = console;
        log::applyConfig(table);
    }

    base::clock::FakeClock clock;
    testsupport::TempDir dir;
};

TEST_F(CommonLogs, AddedLevelLogsThroughItsOperation) {
    Common::addLoggingLevel("DETAIL", log::INFO - 5);
    EXPECT_EQ(log::levelName(15), "DETAIL");
    EXPECT_EQ(log::levelConstant("DETAIL"), 15);
    EXPECT_EQ(log::levelNumber("DETAIL"), 15);

    auto& logger = log::getLogger("kelvo.test.detail");
    // Without propagation the records stay with the two sinks below and do not climb to the
    // handlers of parent loggers.
    logger.setPropagate(false);
    auto at15 = std::make_shared<Sink>(15);
    auto at20 = std::make_shared<Sink>(log::INFO);
    logger.addHandler(at15);
    logger.addHandler(at20);
    // Two filters are told apart here. With the logger at DEBUG, "found" (15) passes the logger,
    // then passes the sink at 15 and is refused by the sink at 20. With the logger at INFO,
    // "dropped" (15 < 20) ends at the logger, so neither sink sees it.
    logger.setLevel(log::DEBUG);
    logger.detail("found");
    logger.setLevel(log::INFO);
    logger.detail("dropped");
    EXPECT_EQ(at15->messages, std::vector<std::string>{"found"});
    EXPECT_EQ(at20->messages, std::vector<std::string>{});

    // The root logger sits at CRITICAL: the facility-wide operation writes nothing.
    auto rootSink = std::make_shared<Sink>(log::NOTSET);
    // The sink takes every level, so an empty result can only come from the root logger's own
    // threshold.
    log::getLogger("").setLevel(log::CRITICAL);
    log::getLogger("").addHandler(rootSink);
    log::call("detail", "not shown");
    EXPECT_TRUE(rootSink->messages.empty());
}

TEST_F(CommonLogs, NamesAlreadyTakenAreRefusedBeforeAnyChange) {
    Common::addLoggingLevel("DETAIL", 15);
    struct Case {
        std::string level, method, message;
    };
    // The messages also fix the order of the checks: level name, then the facility's operations,
    // then the logger class. "info" exists as a logger method too, yet the message speaks of the
    // logging module. In the first row the derived method "detail" is taken as well, but the level
    // name is reported.
    const std::vector<Case> cases{
        {"DETAIL", "", "DETAIL already defined in logging module"},
        {"TRACE", "info", "info already defined in logging module"},
        {"INFO", "trace", "INFO already defined in logging module"},
        {"TRACE", "setLevel", "setLevel already defined in logger class"},
    };
    for (const auto& c : cases) {
        try {
            Common::addLoggingLevel(c.level, 5, c.method);
            ADD_FAILURE() << c.message << ": no error";
        } catch (const base::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // A refusal must leave no half-added level. Number, facility operation and name are looked
        // up separately, and level 5 still has the generic name "Level 5".
        EXPECT_FALSE(log::levelNumber("TRACE")) << c.message;
        EXPECT_FALSE(log::facilityHas("trace")) << c.message;
        EXPECT_EQ(log::levelName(5), "Level 5") << c.message;
    }
    // An empty method name gives the lower-case level name.
    Common::addLoggingLevel("TRACE", 5, "");
    EXPECT_TRUE(log::loggerHas("trace"));
}

TEST_F(CommonLogs, LogLocationCreatesTheFolderAndPointsTheFilesThere) {
    // Neither out nor nested exists yet, so the whole chain of folders has to be made along with
    // log.
    const std::string out = dir.file("out/nested");
    Dict& table = Common::initLogLocation(outputAt(out));
    // Addresses are compared because callers change the returned table and expect the shared one
    // to change with it.
    EXPECT_EQ(&table, &kelvo::logsetup::logging_config());
    EXPECT_TRUE(fs::is_directory(out + "/log"));
    const Dict& handlers = table["handlers"];
    EXPECT_EQ(handlers["logConsoleHandler"]["filename"], out + "/log/kelvo.log");
    EXPECT_EQ(handlers["alertHandler"]["filename"], out + "/log/kelvo.alert.log");
    // Only the main log file is lowered to DETAIL's 15. The console and the alert file stay at
    // WARNING.
    EXPECT_EQ(handlers["logConsoleHandler"]["level"], 15);
    EXPECT_EQ(handlers["consoleHandler"]["level"], log::WARNING);
    EXPECT_EQ(handlers["alertHandler"]["level"], log::WARNING);

    // A second start-up in the same process fails at the level, and changes nothing.
    EXPECT_THROW(Common::initLogLocation(outputAt(dir.file("other"))), base::ValueError);
    EXPECT_FALSE(fs::exists(dir.file("other")));
    // handlers refers into the live table, so this reads the value as it stands after the failed
    // second call.
    EXPECT_EQ(handlers["logConsoleHandler"]["filename"], out + "/log/kelvo.log");
}

TEST_F(CommonLogs, LogLocationKeepsAnExistingFolderAndTheTextAsGiven) {
    fs::create_directories(dir.file("out/log"));
    std::ofstream(dir.file("out/log/kelvo.log")) << "earlier run\n";
    // The trailing slash is not normalised: "out/" followed by "/log/kelvo.log" gives the double
    // slash expected below. The earlier content must survive, since this call only fills in the
    // table and does not empty the file.
    Dict& table = Common::initLogLocation(outputAt(dir.file("out/")));
    EXPECT_EQ(table["handlers"]["logConsoleHandler"]["filename"], dir.file("out//log/kelvo.log"));
    EXPECT_EQ(dir.read("out/log/kelvo.log"), "earlier run\n");
}

// The folder that keeps the log file from being opened is named with the file, in one line.
TEST_F(CommonLogs, LogFolderThatCannotBeUsedNamesTheLogFile) {
    std::ofstream(dir.file("plain")) << "";
    fs::create_directories(dir.file("out"));
    std::ofstream(dir.file("out/log")) << "";
    // A relative link target is resolved from the link's own folder, so this link points at itself
    // and following it fails with a loop error.
    fs::create_symlink("loop", dir.file("loop"));
    fs::create_directories(dir.file("link-to-loop"));
    fs::create_symlink(dir.file("loop"), dir.file("link-to-loop/log"));
    // A relative output folder is named as the working folder makes it.
    const testsupport::ScopedCwd cwd(dir.path());
    // Each row holds the output folder, the full path expected in the message and the cause. They
    // cover a plain file where log should be, a plain file as a parent, a loop at the output
    // folder, and a loop one step lower at log.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"out", dir.file("out/log/kelvo.log"), dir.file("out/log") + " is not a folder"},
        {dir.file("plain/out"), dir.file("plain/out/log/kelvo.log"), "its folder cannot be made: Not a directory"},
        // The look at the folder fails: the system's own reason.
        {"loop", dir.file("loop/log/kelvo.log"), "its folder cannot be read: Too many levels of symbolic links"},
        {"link-to-loop", dir.file("link-to-loop/log/kelvo.log"),
         "its folder cannot be read: Too many levels of symbolic links"},
    };
    for (const auto& [output, file, cause] : cases) {
        SCOPED_TRACE(output);
        // A second initLogLocation without this reset would fail with ValueError on the DETAIL
        // level and never get as far as the folder.
        resetLogState();
        try {
            Common::initLogLocation(outputAt(output));
            ADD_FAILURE() << "no error";
        } catch (const log::LogFileError& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot open the log file " + file + ": " + cause);
        }
        // The table keeps its default file name, so a failed start-up does not leave it pointing
        // at an unusable path.
        EXPECT_EQ(kelvo::logsetup::logging_config()["handlers"]["logConsoleHandler"]["filename"], "kelvo.log");
    }
}

TEST_F(CommonLogs, LogLocationWithoutOutputFolderFailsAfterAddingTheLevel) {
    // Adding the level comes first and the output folder is looked up afterwards. The missing key
    // therefore leaves DETAIL defined, while the file handler still has its default INFO level and
    // not 15.
    EXPECT_THROW(Common::initLogLocation({{"terraform", Dict::object()}}), base::KeyError);
    EXPECT_EQ(log::levelConstant("DETAIL"), 15);
    EXPECT_EQ(kelvo::logsetup::logging_config()["handlers"]["logConsoleHandler"]["level"], log::INFO);
}

TEST_F(CommonLogs, DetailLinesReachOnlyTheLogFile) {
    // Even a console opened up to INFO stays silent, because DETAIL is 15 and INFO is 20. The
    // alert file, at WARNING, stays empty for the same reason.
    startCommand(log::INFO);
    ::testing::internal::CaptureStderr();
    log::getLogger("kelvo.commands.history").detail("saved memento");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(dir.read("log/kelvo.log"), kStamp + " saved memento\n");
    EXPECT_EQ(dir.read("log/kelvo.alert.log"), "");
}

TEST_F(CommonLogs, HeaderBlocksInTheLogFilesAndOnTheConsole) {
    startCommand();
    const std::string hashes(45, '#'), pluses(45, '+'), equals(45, '='), dashes(45, '-');
    ::testing::internal::CaptureStderr();
    // The text carries %(message)s and {} so that any formatting applied to it would show. It has
    // to arrive unchanged on the console and in both files.
    Common::logCommandOptions("kelvo.discovery --yaml_file a%(message)s{}.yaml");
    Common::logAccountHeader({{"account_id", 210987654321}, {"role_name", "norvalis-role-app"}});
    Common::logRegionHeader({{"region", "us-east-1"}});
    const std::string console = ::testing::internal::GetCapturedStderr();

    // Only the WARNING blocks reach a console left at WARNING.
    EXPECT_EQ(console, "\n" + hashes + "\n\nkelvo.discovery --yaml_file a%(message)s{}.yaml\n\n" + hashes +
                           "\n\n\n" + pluses + "\n\n    Account ID :  210987654321\n    Role       :  " +
                           "norvalis-role-app\n\n" + pluses + "\n\n");
    // A header is one record per line, so even its empty lines carry a stamp in the files,
    // followed by a single space. The console text above has no stamps.
    auto stamped = [](const std::vector<std::string>& lines) {
        std::string out;
        for (const auto& l : lines) out += kStamp + " " + l + "\n";
        return out;
    };
    const std::vector<std::string> command{"", hashes, "", "kelvo.discovery --yaml_file a%(message)s{}.yaml",
                                           "", hashes, ""};
    const std::vector<std::string> account{
        "", pluses, "", "    Account ID :  210987654321", "    Role       :  norvalis-role-app",
        "", pluses, ""};
    const std::vector<std::string> region{"", equals, "", "    Region     :  us-east-1", "", equals, ""};
    // The alert file takes the WARNING blocks only. The region block is logged below WARNING and
    // so appears in the main log file alone.
    EXPECT_EQ(dir.read("log/kelvo.alert.log"), stamped(command) + stamped(account));
    EXPECT_EQ(dir.read("log/kelvo.log"), stamped(command) + stamped(account) + stamped(region));
    // Header lines at WARNING are not problems of the run, so the exit status must stay 0.
    EXPECT_EQ(kelvo::core::AppExitCode().getStatus(), 0);
}

// Expected lines of one header: blank, ruler, blank, the content, then blank, ruler, blank. With
// three content lines the result has nine entries, and the content sits at indexes 3 to 5.
Lines block(int level, char ruler, const std::vector<std::string>& content) {
    const std::string r(45, ruler);
    Lines out{{level, ""}, {level, r}, {level, ""}};
    for (const auto& c : content) out.emplace_back(level, c);
    for (const auto& l : {std::string(), r, std::string()}) out.emplace_back(level, l);
    return out;
}

TEST_F(CommonLogs, VpcHeaderNameAndAssociatedCidrs) {
    const Dict cidrs =
        Dict::array({{{"CidrBlock", "10.1.0.0/16"}, {"CidrBlockState", {{"State", "associated"}}}},
                     {{"CidrBlock", "10.2.0.0/16"}, {"CidrBlockState", {{"State", "disassociated"}}}},
                     {{"CidrBlock", "100.64.0.0/24"}, {"CidrBlockState", {{"State", "associated"}}}}});
    struct Case {
        std::string name;
        Dict tags;  // null: no Tags member
        // vpcName is the return value and nameLine the logged text. Without a name the line ends
        // at the colon, with no trailing space.
        std::string vpcName, nameLine;
    };
    const std::vector<Case> cases{
        {"no tags", nullptr, "", "    Vpc Name :"},
        {"empty tags", Dict::array(), "", "    Vpc Name :"},
        {"no Name tag", Dict::array({{{"Key", "env"}, {"Value", "prod"}}}), "", "    Vpc Name :"},
        {"first Name tag",
         Dict::array({{{"Key", "env"}, {"Value", "prod"}},
                      {{"Key", "Name"}, {"Value", "shop-vpc"}},
                      {{"Key", "Name"}, {"Value", "second"}}}),
         "shop-vpc", "    Vpc Name : shop-vpc"},
    };
    for (const auto& c : cases) {
        Dict vpc = {{"VpcId", "vpc-0abc"}, {"CidrBlockAssociationSet", cidrs}};
        // Leaving the key out and giving an empty list are different inputs, and both must yield
        // an empty name.
        if (!c.tags.is_null()) vpc["Tags"] = c.tags;
        testsupport::LogCapture capture("kelvo.commonkit");
        EXPECT_EQ(Common::logVpcHeader(vpc), c.vpcName) << c.name;
        EXPECT_EQ(capture.lines(), block(log::INFO, '-',
                                         {c.nameLine, "    Vpc ID   : vpc-0abc",
                                          "    CIDRs    : ['10.1.0.0/16', '100.64.0.0/24']"}))
            << c.name;
    }
    testsupport::LogCapture capture("kelvo.commonkit");
    Common::logVpcHeader({{"VpcId", "vpc-1"}, {"CidrBlockAssociationSet", Dict::array()}});
    EXPECT_EQ(capture.lines()[5].second, "    CIDRs    : []");
}

TEST_F(CommonLogs, MalformedEntriesFailWithTheLinesTheyAllow) {
    testsupport::LogCapture capture("kelvo.commonkit");
    // A VPC is checked whole before its first line.
    EXPECT_THROW(Common::logVpcHeader({{"VpcId", "vpc-1"}, {"Tags", Dict::array({{{"Key", "Name"}}})}}),
                 base::KeyError);
    EXPECT_THROW(
        Common::logVpcHeader(
            {{"VpcId", "vpc-1"}, {"CidrBlockAssociationSet", Dict::array({{{"CidrBlock", "10.0.0.0/16"}}})}}),
        base::KeyError);
    // One capture spans both failures, so this shows that neither call wrote even the opening
    // blank line.
    EXPECT_EQ(capture.lines(), Lines{});
    // An account is written line by line.
    EXPECT_THROW(Common::logAccountHeader({{"account_id", "1"}}), base::KeyError);
    // role_name is missing. The block breaks off after the account line, with no role line and no
    // closing ruler.
    EXPECT_EQ(capture.lines(), (Lines{{log::WARNING, ""},
                                      {log::WARNING, std::string(45, '+')},
                                      {log::WARNING, ""},
                                      {log::WARNING, "    Account ID :  1"}}));
}

TEST_F(CommonLogs, BannersOfOperationsAndVgwRemoval) {
    testsupport::LogCapture capture("kelvo.commonkit");
    Common::logOperation("TrafficSwitchCmd upload");
    Common::logVgwRemovalHeader();
    // One operation is a WARNING block and the other an INFO block with the same ruler. Joining
    // the two expectations checks their order as well.
    Lines expected = block(log::WARNING, '-', {"TrafficSwitchCmd upload"});
    const Lines vgw = block(log::INFO, '-', {"    Delete VGWs"});
    expected.insert(expected.end(), vgw.begin(), vgw.end());
    EXPECT_EQ(capture.lines(), expected);
}

class ResourceLog : public CommonLogs {
protected:
    void SetUp() override {
        // The base set-up comes first because it resets Globals, which would otherwise discard the
        // account path set next.
        CommonLogs::SetUp();
        kelvo::res::Globals::setupAccountPath(dir.path(), std::nullopt);
        fs::create_directories(dir.file("tmp"));
    }
    log::Logger& open(const std::string& vpcId, const std::string& mode) {
        return Common::initResourceLogger(Dict::object(), "111122223333", vpcId, mode);
    }
};

TEST_F(ResourceLog, LinesGoToTheFileOfTheVpcNamedLast) {
    // The console is opened to DEBUG and the log files are set up, so the empty results further
    // down show that resource lines stay out of all of them.
    startCommand(log::DEBUG);
    ::testing::internal::CaptureStderr();
    log::Logger& first = open("vpc-1", "w");
    EXPECT_EQ(&first, &log::getLogger("res"));
    first.info("igw-1");
    first.debug("dropped");
    // The logger "res" is shared. Opening another VPC redirects it, and the first file receives
    // nothing more.
    open("vpc-2", "w").info("igw-2");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(dir.read("tmp/vpc-1.res"), kStamp + " - igw-1\n");
    EXPECT_EQ(dir.read("tmp/vpc-2.res"), kStamp + " - igw-2\n");
    EXPECT_EQ(dir.read("log/kelvo.log"), "");
    EXPECT_EQ(dir.read("log/kelvo.alert.log"), "");
}

TEST_F(ResourceLog, WriteModeEmptiesAtOnceAndAppendModeKeeps) {
    std::ofstream(dir.file("tmp/vpc-1.res")) << "old\n";
    std::ofstream(dir.file("tmp/vpc-2.res")) << "old\n";
    open("vpc-1", "w");
    // Nothing has been logged yet, so the file is emptied on opening and not at the first line.
    EXPECT_EQ(dir.read("tmp/vpc-1.res"), "");
    open("vpc-2", "a").info("deleted rtb-1");
    EXPECT_EQ(dir.read("tmp/vpc-2.res"), "old\n" + kStamp + " - deleted rtb-1\n");
}

TEST_F(ResourceLog, AFileThatCannotBeOpenedLeavesTheEarlierOne) {
    log::Logger& res = open("vpc-1", "w");
    // Under this path there is no tmp folder, so the open itself fails. The path is put back
    // before the next case so that only the id can be at fault there.
    kelvo::res::Globals::setupAccountPath(dir.file("missing"), std::nullopt);
    EXPECT_THROW(open("vpc-2", "w"), base::log::LogFileError);
    kelvo::res::Globals::setupAccountPath(dir.path(), std::nullopt);
    // Joined to tmp, this id would name vpc-3.res one folder higher, which is the place checked
    // next. The id is refused with ValueError, a different error from a file that fails to open.
    EXPECT_THROW(open("../vpc-3", "w"), base::ValueError);
    EXPECT_FALSE(fs::exists(dir.file("vpc-3.res")));
    res.info("still here");
    EXPECT_EQ(dir.read("tmp/vpc-1.res"), kStamp + " - still here\n");
}

}  // namespace
