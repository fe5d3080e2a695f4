/*
 * Sends records through real loggers and compares the lines that come out at handlers, on stderr
 * or in files. Loggers are reached by name and, like added level names and operations, are shared
 * by the whole process, so the base fixture resets that state after each test. Tests of single
 * loggers attach handlers directly and read the lines those kept. Tests of configuration feed JSON
 * tables to applyConfig, which builds the handlers itself, so their output is gathered in one
 * shared list.
 */
#include "base/log/log.hpp"

#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "support/cwd.hpp"
#include "support/tempdir.hpp"

namespace base::log {
namespace {

using namespace std::chrono_literals;

// 2023-11-14 22:13:20 UTC
const clock::TimePoint kMoment{std::chrono::seconds{1'700'000'000}};

// Sets the time zone of the whole process for one scope. tzset makes the C library read TZ again,
// so it has to follow each change of the variable.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        unsetenv("TZ");
        tzset();
    }
};

// Keeps the lines it is offered, formatted.
class Lines : public Handler {
public:
    // The line is formatted on arrival, so tests compare plain strings. Handlers made by attach
    // are given no formatter, and their lines are the bare messages.
    void emit(const Record& record) override { lines.push_back(format(record)); }
    std::vector<std::string> lines;
};

class Logging : public ::testing::Test {
protected:
    // Levels and operations added by one test would otherwise still be there in the next, and
    // checks that "DETAIL" is unknown at first would fail.
    void TearDown() override { resetForTest(); }
    // The test shares ownership of the handler with the logger, so its lines can still be read
    // after a configuration has taken it off. With the default NOTSET the handler filters nothing
    // itself.
    std::shared_ptr<Lines> attach(const std::string& logger, int level = NOTSET) {
        auto h = std::make_shared<Lines>();
        h->level = level;
        getLogger(logger).addHandler(h);
        return h;
    }
};

TEST_F(Logging, FormatterLayouts) {
    const ScopedTimeZone utc("UTC0");
    addLevelName(15, "DETAIL");
    struct Case {
        const char* format;
        Record record;
        const char* line;
    };
    // "%%" in a format gives one percent sign, but a message is inserted as it is: its "100%" and
    // "%(name)s" stay unexpanded. A level without a name is written by number, as in "Level 12".
    const Case cases[] = {
        {"%(asctime)s - %(name)s - %(levelname)s - %(message)s",
         {"kelvo.commonkit", ERROR, "failed", kMoment + 123ms},
         "2023-11-14 22:13:20,123 - kelvo.commonkit - ERROR - failed"},
        {"%(asctime)s - %(name)s - %(levelname)s - %(message)s",
         {"kelvo", 15, "found", kMoment},
         "2023-11-14 22:13:20,000 - kelvo - DETAIL - found"},
        {"%(asctime)s %(message)s",
         {"kelvo", INFO, "one\ntwo", kMoment + 7ms},
         "2023-11-14 22:13:20,007 one\ntwo"},
        {"%(message)s", {"kelvo", INFO, "100% done %(name)s", kMoment}, "100% done %(name)s"},
        {"[%(levelname)s] 50%% %(message)s", {"kelvo", 12, "odd", kMoment}, "[Level 12] 50% odd"},
        // Milliseconds are cut, not rounded.
        {"%(asctime)s", {"kelvo", INFO, "", kMoment + 999'999us}, "2023-11-14 22:13:20,999"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Formatter(c.format).format(c.record), c.line) << c.format;
    }
}

TEST_F(Logging, AscTimeIsLocalTime) {
    // In a POSIX TZ string the offset is what must be added to local time to reach UTC, so -5:30
    // lies east of Greenwich: 22:13:20 plus 5:30 is 03:43:20 on the next day.
    const ScopedTimeZone india("<+0530>-5:30");
    EXPECT_EQ(asctime(kMoment + 45ms), "2023-11-15 03:43:20,045");
}

TEST_F(Logging, FormatsWithUnknownPlaceholdersAreRefused) {
    // The constructor does the checking, so a bad format fails before any record is written.
    // Besides the unknown name, the list has a wrong conversion, a missing one, and percent signs
    // that are not doubled.
    for (const char* format : {"%(bogus)s", "%(message)d", "%(message)", "%d", "50% off", "trailing %"}) {
        EXPECT_THROW(Formatter{format}, ValueError) << format;
    }
}

TEST_F(Logging, LoggersFormATreeByDottedName) {
    Logger& child = getLogger("t1.a.b");  // made before its ancestors
    Logger& top = getLogger("t1");
    EXPECT_EQ(&getLogger("t1.a.b"), &child);
    // The parent is the nearest ancestor that exists, here t1, because nobody has asked for t1.a
    // yet. Making t1.a below must then put it between the two, while references taken earlier stay
    // valid.
    EXPECT_EQ(child.parent(), &top);
    Logger& middle = getLogger("t1.a");
    EXPECT_EQ(child.parent(), &middle);
    EXPECT_EQ(middle.parent(), &top);
    EXPECT_EQ(top.parent(), &getLogger(""));
    EXPECT_EQ(getLogger("t1.ab").parent(), &top);  // a name prefix is no ancestor
}

TEST_F(Logging, RecordsWalkUpUntilPropagateIsOff) {
    getLogger("t2").setLevel(ERROR);  // an ancestor's level does not filter on the way
    getLogger("t2").setPropagate(false);
    getLogger("t2.mod").setLevel(DEBUG);
    const auto atTop = attach("t2");
    const auto atRoot = attach("");
    // A handler's own level does filter, unlike that of an ancestor logger: neither the DEBUG nor
    // the INFO record reaches WARNING.
    const auto atTopForWarnings = attach("t2", WARNING);

    getLogger("t2.mod").debug("from below");
    // This logger has no level of its own and takes DEBUG from t2.mod, the nearest ancestor that
    // has one. The next record starts at t2 itself, where ERROR applies and drops it.
    getLogger("t2.mod.sub").info("inherits DEBUG");
    getLogger("t2").info("below the top's level");

    EXPECT_EQ(atTop->lines, (std::vector<std::string>{"from below", "inherits DEBUG"}));
    EXPECT_TRUE(atTopForWarnings->lines.empty());
    EXPECT_TRUE(atRoot->lines.empty());
}

TEST_F(Logging, WarningsWithoutAnyHandlerStillReachStderr) {
    ::testing::internal::CaptureStderr();
    // No handler is found on the way from t3 to the root, so the message goes to stderr bare,
    // without name or level.
    getLogger("t3").warning("nobody listens");
    getLogger("t3").info("dropped by the root's WARNING");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "nobody listens\n");
}

TEST_F(Logging, LevelsAndOperationsAddedAtRunTime) {
    EXPECT_EQ(levelName(15), "Level 15");
    // Constants such as WARNING and operations such as info are both found by facilityHas, while
    // loggerHas is asked about operations. Calling an operation that has not been added throws.
    EXPECT_FALSE(facilityHas("DETAIL"));
    EXPECT_FALSE(loggerHas("detail"));
    EXPECT_TRUE(facilityHas("info"));
    EXPECT_TRUE(facilityHas("WARNING"));
    EXPECT_TRUE(loggerHas("info"));
    EXPECT_THROW(getLogger("t4").detail("too early"), ValueError);

    // These are three separate registrations: a name for the number, a constant, and an operation.
    // The name alone is enough for formatting and for levels in a configuration table, as other
    // tests here rely on.
    addLevelName(15, "DETAIL");
    addLevelConstant("DETAIL", 15);
    addLevelOperation("detail", 15);
    EXPECT_EQ(levelName(15), "DETAIL");
    EXPECT_EQ(levelNumber("DETAIL"), 15);
    EXPECT_EQ(levelConstant("DETAIL"), 15);
    EXPECT_TRUE(facilityHas("DETAIL"));
    EXPECT_TRUE(facilityHas("detail"));
    EXPECT_TRUE(loggerHas("detail"));

    // DEBUG lets records of level 15 past the logger, and each handler then decides for itself: 15
    // meets the threshold of 15 but not INFO, which is 20.
    getLogger("t4").setLevel(DEBUG);
    const auto at15 = attach("t4", 15);
    const auto at20 = attach("t4", INFO);
    getLogger("t4").detail("found");
    getLogger("t4").call("detail", "again");
    EXPECT_EQ(at15->lines, (std::vector<std::string>{"found", "again"}));
    EXPECT_TRUE(at20->lines.empty());

    // Now the logger drops the record before any handler sees it, so the count stays at two.
    getLogger("t4").setLevel(INFO);
    getLogger("t4").detail("below INFO");
    EXPECT_EQ(at15->lines.size(), 2u);

    // The facility-wide operation goes through the root, at WARNING by default.
    const auto atRoot = attach("", DEBUG);
    // The root's WARNING is 30, so a record of level 15 stops there even though the handler would
    // accept DEBUG.
    call("detail", "to root");
    EXPECT_TRUE(atRoot->lines.empty());

    resetForTest();
    EXPECT_EQ(levelName(15), "Level 15");
    EXPECT_FALSE(facilityHas("DETAIL"));
    EXPECT_FALSE(loggerHas("detail"));
}

TEST_F(Logging, FileHandlerModes) {
    const testsupport::TempDir dir;
    const Record record{"kelvo", WARNING, "new line", kMoment};
    for (const auto& [mode, content] :
         {std::pair{"a", "old line\nnew line\n"}, std::pair{"w", "new line\n"}}) {
        // Each round starts from a file with just the old line, since this stream truncates. That
        // makes the two modes comparable: "a" adds to the line and "w" replaces it.
        std::ofstream(dir.file("old.log")) << "old line\n";
        FileHandler(dir.file("old.log"), mode).handle(record);
        EXPECT_EQ(dir.read("old.log"), content) << mode;

        const std::string created = dir.file(std::string("new-") + mode + ".log");
        // Opening the handler creates the file at once, before any record is written.
        FileHandler{created, mode};
        EXPECT_TRUE(std::filesystem::exists(created)) << mode;
    }
}

TEST_F(Logging, FileHandlerOpenFailures) {
    const testsupport::TempDir dir;
    // The mode is checked before the file is opened, so a refused mode leaves no file behind.
    EXPECT_THROW(FileHandler(dir.file("x.log"), "r+"), ValueError);
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.log")));
    std::filesystem::create_directories(dir.file("folder.log"));
    // An empty regular file, used below as if it were a folder to get "Not a directory".
    std::ofstream(dir.file("file")) << "";
    // One line naming the file, absolute, and the cause in words.
    const std::pair<std::string, std::string> cases[] = {
        {dir.file("missing/x.log"), "No such file or directory"},
        {dir.file("folder.log"), "Is a directory"},
        {dir.file("file/x.log"), "Not a directory"},
    };
    for (const auto& [path, cause] : cases) {
        try {
            FileHandler handler(path);
            ADD_FAILURE() << "opened " << path;
        } catch (const LogFileError& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot open the log file " + path + ": " + cause);
        }
    }
    // A relative path is completed with the working directory, so the error names the full path
    // even though the handler was given a short one.
    const testsupport::ScopedCwd cwd(dir.path());
    try {
        FileHandler handler("missing/x.log");
        ADD_FAILURE() << "opened a relative path";
    } catch (const LogFileError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot open the log file " + dir.file("missing/x.log") + ": No such file or directory");
    }
}

TEST_F(Logging, FailedWritesAreReportedOnceAndLoggingGoesOn) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
    getLogger("t5").setLevel(DEBUG);
    // On /dev/full opening succeeds but writing fails for lack of space. Both records fail here,
    // yet stderr gets a single line, and the handler attached after this one still receives both.
    getLogger("t5").addHandler(std::make_shared<FileHandler>("/dev/full"));
    const auto after = attach("t5");
    ::testing::internal::CaptureStderr();
    getLogger("t5").info("one");
    getLogger("t5").info("two");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Logging error: cannot write to /dev/full: No space left on device\n");
    EXPECT_EQ(after->lines, (std::vector<std::string>{"one", "two"}));
}

// ---- configuration tables --------------------------------------------------------------

// Lines that handlers of the kind "test.lines" wrote, each prefixed with its entry's tag.
std::vector<std::string>& collected() {
    // applyConfig makes the handlers itself and the test holds no pointer to them, so they write
    // to one list that outlives them. SetUp clears it for each test.
    static std::vector<std::string> lines;
    return lines;
}

class Tagged : public Handler {
public:
    explicit Tagged(std::string tag) : tag_(std::move(tag)) {}
    void emit(const Record& record) override { collected().push_back(tag_ + ":" + format(record)); }

private:
    std::string tag_;
};

class Config : public Logging {
protected:
    void SetUp() override {
        // The list declares "tag" as a key that entries of this kind may have. A key that is not
        // declared, such as "stream", makes applyConfig refuse the table.
        registerHandlerKind("test.lines", {"tag"}, [](const Dict& entry) {
            return std::make_shared<Tagged>(get(entry, "tag", "").get<std::string>());
        });
        collected().clear();
    }
    // One handler of the test kind, "cfg.app" carrying it with propagation off.
    static Dict table() {
        // Levels may be numbers or names, and propagate may be a number, with 0 as false. The
        // logger passes records from 10 (DEBUG) up, but the handler h takes them only from INFO,
        // 20.
        return Dict::parse(R"({"version": 1,
            "formatters": {"named": {"format": "%(name)s %(levelname)s %(message)s"}},
            "handlers": {"h": {"kind": "test.lines", "tag": "h", "formatter": "named", "level": "INFO"}},
            "root": {"handlers": [], "level": "CRITICAL"},
            "loggers": {"cfg.app": {"handlers": ["h"], "level": 10, "propagate": 0}}})");
    }
};

TEST_F(Config, ExistingLoggersBelowANamedOneAreResetOthersSwitchedOff) {
    // Level ERROR and propagation off would both keep the INFO record below from reaching h, so it
    // arrives only if the configuration clears them.
    Logger& below = getLogger("cfg.app.mod");
    below.setLevel(ERROR);
    below.setPropagate(false);
    const auto ownOfBelow = attach("cfg.app.mod");
    const auto ownOfForeign = attach("cfg.apple");  // a name prefix, not a child
    getLogger("cfg.apple").setLevel(DEBUG);

    applyConfig(table());
    // With NOTSET the logger takes its level from cfg.app, and with propagation on its records
    // reach h there. cfg.apple is neither named in the table nor below a named logger, so it is
    // disabled.
    EXPECT_EQ(below.level(), NOTSET);
    EXPECT_TRUE(below.handlers().empty());
    EXPECT_TRUE(below.propagate());
    EXPECT_TRUE(getLogger("cfg.apple").disabled());

    below.info("from below");
    getLogger("cfg.apple").critical("switched off");
    getLogger("cfg.app.made.after").info("new loggers work");
    getLogger("cfg.app").debug("under the handler's INFO");
    EXPECT_EQ(collected(), (std::vector<std::string>{"h:cfg.app.mod INFO from below",
                                                     "h:cfg.app.made.after INFO new loggers work"}));
    EXPECT_TRUE(ownOfBelow->lines.empty());
    EXPECT_TRUE(ownOfForeign->lines.empty());

    // Named in a later table, a switched-off logger works again.
    Dict second = table();
    second["loggers"]["cfg.apple"] = Dict::parse(R"({"handlers": ["h"]})");
    applyConfig(second);
    getLogger("cfg.apple").critical("back");
    EXPECT_EQ(collected().back(), "h:cfg.apple CRITICAL back");
}

TEST_F(Config, RootAndHandlerLevelsMayBeGivenByName) {
    // The name must be known before applyConfig runs, or the table is refused for an unknown
    // level.
    addLevelName(15, "DETAIL");
    Dict t = table();
    t["handlers"]["h"]["level"] = "DETAIL";
    t["root"] = Dict::parse(R"({"handlers": ["h"], "level": "DETAIL"})");
    applyConfig(t);
    // cfg.outside has no entry in the table, so its record is judged by the root's level: 15
    // passes and DEBUG, 10, does not.
    getLogger("cfg.outside").log(15, "via root");
    getLogger("cfg.outside").debug("below root");
    EXPECT_EQ(collected(), (std::vector<std::string>{"h:cfg.outside DETAIL via root"}));
}

TEST_F(Config, BadTablesAreRefusedAndChangeNoLogger) {
    const testsupport::TempDir dir;
    struct Case {
        const char* patch;  // merged into the good table; null removes a key
        std::string message;
    };
    const Case cases[] = {
        {R"({"version": 2})", "logging table: version: must be 1"},
        {R"({"version": null})", "logging table: version: must be 1"},
        {R"({"incremental": true})", "logging table: top: unknown key 'incremental'"},
        {R"({"formatters": {"named": {"format": "%(bogus)s"}}})",
         "logging table: formatters.named: invalid log format '%(bogus)s': unknown field 'bogus'"},
        {R"({"formatters": {"named": {"datefmt": "%H"}}})",
         "logging table: formatters.named: unknown key 'datefmt'"},
        {R"({"handlers": {"h": {"kind": "syslog"}}})", "logging table: handlers.h: unknown kind 'syslog'"},
        {R"({"handlers": {"h": {"kind": null}}})", "logging table: handlers.h: needs a kind"},
        {R"({"handlers": {"h": {"stream": "stdout"}}})", "logging table: handlers.h: unknown key 'stream'"},
        {R"({"handlers": {"h": {"formatter": "fancy"}}})",
         "logging table: handlers.h: unknown formatter \"fancy\""},
        {R"({"handlers": {"h": {"level": "LOUD"}}})", "logging table: handlers.h: unknown level 'LOUD'"},
        {R"({"handlers": {"h": {"level": [20]}}})",
         "logging table: handlers.h: level must be a level number or name"},
        {R"({"handlers": {"f": {"kind": "file"}}})", "logging table: handlers.f: needs 'filename'"},
        {R"({"handlers": {"f": {"kind": "file", "filename": "x.log", "mode": "r"}}})",
         "logging table: handlers.f: log file mode must be \"a\" or \"w\", not \"r\""},
        {R"({"loggers": {"cfg.app": {"handlers": ["nope"]}}})",
         "logging table: loggers.cfg.app: unknown handler \"nope\""},
        {R"({"loggers": {"cfg.app": {"propagate": "no"}}})",
         "logging table: loggers.cfg.app: propagate must be a boolean or a number"},
        {R"({"root": {"filters": []}})", "logging table: root: unknown key 'filters'"},
    };
    Logger& kept = getLogger("cfg.kept");
    kept.setLevel(INFO);
    const auto own = attach("cfg.kept");
    for (const Case& c : cases) {
        Dict t = table();
        // Each case starts from a fresh good table, so patches do not add up. A merge patch goes
        // into objects key by key but replaces arrays whole: ["nope"] takes the place of ["h"].
        t.merge_patch(Dict::parse(c.patch));
        try {
            applyConfig(t);
            ADD_FAILURE() << "accepted " << c.patch;
        } catch (const ValueError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        // A table that was applied would disable cfg.kept, which it does not name. Finding the
        // logger enabled, with its level and handler, shows that the refusal came before any
        // logger was touched.
        EXPECT_FALSE(kept.disabled()) << c.patch;
        EXPECT_EQ(kept.level(), INFO);
        EXPECT_EQ(kept.handlers().size(), 1u);
    }

    // Not a fault of the table: the file's own line, as the handler gives it.
    Dict missingFolder = table();
    // The table itself is well formed, so the error is a LogFileError without the "logging table:"
    // prefix. Here too the loggers must be as they were.
    missingFolder["handlers"]["f"] = {{"kind", "file"}, {"filename", dir.file("no/such/x.log")}};
    try {
        applyConfig(missingFolder);
        ADD_FAILURE() << "accepted a log file in a missing folder";
    } catch (const LogFileError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot open the log file " + dir.file("no/such/x.log") + ": No such file or directory");
    }
    EXPECT_FALSE(kept.disabled());
    EXPECT_EQ(kept.handlers().size(), 1u);
}

}  // namespace
}  // namespace base::log
