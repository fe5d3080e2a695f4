// The memento history: its file layout, how it reads a file, the slot and stack operations,
// and what a failed operation leaves in memory and on disk.
#include "kelvo/commands/history.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "kelvo/commands/TrafficSwitchCmd.hpp"
#include "kelvo/res/Globals.hpp"
#include "support/filefaults.hpp"
#include "support/logcapture.hpp"
#include "support/renames.hpp"
#include "support/tempdir.hpp"

namespace kelvo::commands {
namespace {

using base::Dict;
namespace fs = std::filesystem;
using Lines = std::vector<std::pair<int, std::string>>;

// The exact bytes of a three-slot file: two-space indent, the four members in this order and one
// newline at the end. The raw string opens directly before the bracket, because a line break there
// would count as content. It serves as the expected text both for a first save of empty slots and
// for a slot emptied by retrieve.
const char* const kThreeEmptySlots = R"([
  {
    "classname": "BaseMemento",
    "attributes": {},
    "breakpoint": false,
    "sticky": false
  },
  {
    "classname": "BaseMemento",
    "attributes": {},
    "breakpoint": false,
    "sticky": false
  },
  {
    "classname": "BaseMemento",
    "attributes": {},
    "breakpoint": false,
    "sticky": false
  }
]
)";

// Gives each test its own folder and resets the process-wide state on both sides of it, so a dry
// run switched on by one test cannot keep a later one from writing its file.
class MementoHistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        res::Globals::resetForTest();
        MementoHistory::resetForTest();
    }
    void TearDown() override {
        res::Globals::resetForTest();
        MementoHistory::resetForTest();
    }

    // Builds a new history, which reads the file again. A check through a second slots() call
    // therefore looks at what reached the disk, not at the list held by an earlier object. The
    // count selects slot use; the tests that want a stack leave it out.
    MementoHistory slots(int count = 3) { return MementoHistory(dir.path(), "memento.json", count); }
    // The stream is a temporary, so it is flushed and closed by the end of the statement and the
    // next construction reads the complete text. Binary mode keeps the bytes as given.
    void writeFile(const std::string& text) { std::ofstream(dir.file("memento.json"), std::ios::binary) << text; }
    std::string file() const { return dir.read("memento.json"); }
    bool fileExists() const { return fs::exists(dir.file("memento.json")); }

    // Two calls with the same name give equal states, which the test for unchanged slots relies
    // on.
    static SwitchTrafficMemento switched(const std::string& gw) {
        return SwitchTrafficMemento(Dict{{"gw_name", gw}, {"vpc_cidr_for_snat", Dict::array({"10.0.0.0/16"})}});
    }

    testsupport::TempDir dir;
    // Lines pile up from the start of the test, so a test that compares the whole log after a
    // second construction has to clear it first.
    testsupport::LogCapture log{"kelvo.commands.history"};
};

TEST_F(MementoHistoryTest, WritesThreeEmptySlotsAndAnEmptyStackByteForByte) {
    MementoHistory history = slots();
    // Slot 0 already holds an empty entry, so the list does not change; the save happens because
    // there is no file yet.
    history.add(BaseMemento(), 0);
    EXPECT_EQ(file(), kThreeEmptySlots);
    // Each slot takes 108 bytes with its comma, so 3 * 108 - 1 for the last one, plus two bytes
    // each for the opening and closing bracket lines, makes 327.
    EXPECT_EQ(file().size(), 327u);

    MementoHistory stack(dir.path(), "stack.json");
    stack.append(BaseMemento());
    stack.pop();
    EXPECT_EQ(dir.read("stack.json"), "[]\n");
}

TEST_F(MementoHistoryTest, StateTextIsWrittenAsAsciiEscapesInRecordOrderAndReadsBackEqual) {
    // Covers each kind of escape: a two-byte letter, quotes, a backslash, a control character and
    // a character beyond U+FFFF. The last, U+1F680, needs a surrogate pair: 0xF680 remains after
    // taking off 0x10000, which splits into d83d and de80. "zone" stands before "a" so that
    // sorting the members would show.
    const Dict state{{"zone", "Z\u00fcrich \"main\" C:\\net\x01 \xF0\x9F\x9A\x80"}, {"a", Dict::array({1, nullptr})}};
    slots(1).add(SwitchTrafficMemento(state), 0, true, false);
    EXPECT_EQ(file(), R"([
  {
    "classname": "SwitchTrafficMemento",
    "attributes": {
      "state": {
        "zone": "Z\u00fcrich \"main\" C:\\net\u0001 \ud83d\ude80",
        "a": [
          1,
          null
        ]
      }
    },
    "breakpoint": true,
    "sticky": false
  }
]
)") << "members in record order, never sorted; pure ASCII";
    EXPECT_EQ(slots(1).make_a_copy(0)->getState(), state);
}

TEST_F(MementoHistoryTest, AStackEntryHasNoStickyFlag) {
    MementoHistory stack(dir.path(), "memento.json");
    stack.append(switched("gw-a"), true);
    const Dict& entry = stack.get_history().at(0);
    std::vector<std::string> keys;
    // Collected in stored order, so the comparison below fixes the order of the members as well as
    // their names.
    for (const auto& [key, value] : entry.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"classname", "attributes", "breakpoint"}));
    EXPECT_EQ(Dict::parse(file()), stack.get_history());
    // The entry exists but lacks the member, hence a KeyError. An index past the end of the list
    // is a different case and gives an empty value.
    EXPECT_THROW(stack.isCmdStickyAt(0), base::KeyError);
    EXPECT_EQ(stack.isBreakpoint(), true);
}

TEST_F(MementoHistoryTest, ConstructionReadsWhatTheFolderHolds) {
    // A folder below the temporary one, so that it can be missing when the constructor runs.
    const std::string folder = dir.file("tmp");
    const std::string path = folder + "/memento.json";
    const Dict twoSlots = MementoHistory::initHistoryList(2);
    const std::string missingLine = "  Backup directory " + folder + " doesn't exist, creating.";
    const std::string notFound = "  memento.json not found in " + folder;
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool dryRun;
        Lines lines;
        std::size_t slotsRead;
        bool folderAfter;
    };
    // The list is captured by value because the cases pass temporaries that are gone when prepare
    // runs. The folder and path are captured by reference, which works because both outlive the
    // cases.
    const auto fileOf = [&](const Dict& list) {
        return [&folder, &path, list] {
            fs::create_directory(folder);
            std::ofstream(path) << list.dump();
        };
    };
    // A missing file yields the three empty slots asked for. A file of another length is kept as
    // read, two or four entries, and both lengths log the same error followed by the list. A dry
    // run logs the same lines for a missing folder but does not create it.
    const std::vector<Case> cases = {
        {"missing folder", [] {}, false,
         {{base::log::INFO, missingLine}, {base::log::INFO, "- Read " + path}, {base::log::INFO, notFound}}, 3, true},
        {"missing folder in dry run", [] {}, true,
         {{base::log::INFO, missingLine}, {base::log::INFO, "- Read " + path}, {base::log::INFO, notFound}}, 3, false},
        {"missing file", [&] { fs::create_directory(folder); }, false,
         {{base::log::INFO, "- Read " + path}, {base::log::INFO, notFound}}, 3, true},
        {"short file", fileOf(twoSlots), false,
         {{base::log::INFO, "- Read " + path},
          {base::log::ERROR, "  **Error** Missing memento entry, expect 3 entry"},
          {base::log::ERROR, "  " + base::jsonCompact(twoSlots)}},
         2, true},
        {"long file", fileOf(MementoHistory::initHistoryList(4)), false,
         {{base::log::INFO, "- Read " + path},
          {base::log::ERROR, "  **Error** Missing memento entry, expect 3 entry"},
          {base::log::ERROR, "  " + base::jsonCompact(MementoHistory::initHistoryList(4))}},
         4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the folder, and prepare then builds what the case needs. The
        // order matters: removing it after prepare would undo the setup.
        fs::remove_all(folder);
        log.clear();
        // Set for each case, false included, since the flag would otherwise carry over from the
        // dry-run case to the ones after it.
        res::Globals::setDryRun(c.dryRun);
        c.prepare();
        const std::string before = dir.read("tmp/memento.json");
        MementoHistory history(folder, "memento.json", 3);
        EXPECT_EQ(log.lines(), c.lines);
        EXPECT_EQ(history.get_history().size(), c.slotsRead);
        EXPECT_EQ(fs::is_directory(folder), c.folderAfter);
        EXPECT_EQ(dir.read("tmp/memento.json"), before) << "construction never writes";
    }
}

// The defaults: stack use of ./memento.json, the path joined with one "/" and nothing
// normalised, so a folder ending in "/" names the same file through "//".
TEST_F(MementoHistoryTest, DefaultsReadMementoJsonInTheWorkingFolder) {
    const fs::path working = fs::current_path();
    // The working folder belongs to the whole process, so it is changed just for the construction,
    // which is when the relative path is read, and put back before any check.
    fs::current_path(dir.path());
    MementoHistory history;
    fs::current_path(working);
    EXPECT_EQ(log.lines(), (Lines{{base::log::INFO, "- Read ./memento.json"},
                                  {base::log::INFO, "  memento.json not found in ."}}));
    // Without a count there are no slots to fill in, so a missing file gives an empty list.
    EXPECT_EQ(history.get_history(), Dict::array());
    EXPECT_FALSE(fileExists());

    // One entry for a count of one, so that no length error is logged and the read line stands
    // alone.
    writeFile(Dict::array({MementoHistory::initHistoryList(1)[0]}).dump());
    log.clear();
    MementoHistory slash(dir.path() + "/", "memento.json", 1);
    EXPECT_EQ(log.lines(), (Lines{{base::log::INFO, "- Read " + dir.path() + "//memento.json"}}));
    EXPECT_EQ(slash.get_history().size(), 1u);
}

TEST_F(MementoHistoryTest, AFileThatIsNoListOfMementosStopsTheConstruction) {
    // Text cut off part-way and well-formed JSON whose top level is a map fail in the same way: a
    // ValueError that names the file.
    for (const std::string text : {"[{\"classname\": ", "{\"classname\": \"BaseMemento\"}", ""}) {
        SCOPED_TRACE(text);
        writeFile(text);
        try {
            slots();
            ADD_FAILURE() << "constructed";
        } catch (const base::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(dir.file("memento.json")), std::string::npos) << e.what();
        }
    }
}

TEST_F(MementoHistoryTest, ADryRunChangesTheListButNotTheFile) {
    // Saved before the dry run starts, so the file has a filled slot 1 that the later retrieve
    // could wrongly empty.
    slots().add(switched("gw-a"), 1, true);
    const std::string before = file();
    res::Globals::setDryRun(true);
    MementoHistory history = slots();
    history.add(switched("gw-b"), 0);
    // In memory slot 1 becomes an empty entry, while the file goes on holding gw-a there.
    history.retrieve(1);
    EXPECT_EQ(history.get_history()[0]["attributes"]["state"]["gw_name"], "gw-b");
    EXPECT_EQ(history.get_history()[1]["classname"], "BaseMemento");
    EXPECT_EQ(file(), before);
}

TEST_F(MementoHistoryTest, SlotsOutsideTheListAreRefusedOrGiveNoValue) {
    MementoHistory history = slots();
    history.add(switched("gw-a"), 1, true, true);
    const std::string before = file();
    const Dict listBefore = history.get_history();
    // With three slots the valid indexes are 0 to 2, so 3 is the first one past the end. The
    // existence check answers false where the other three calls throw.
    for (int index : {3, 4, -1}) {
        SCOPED_TRACE(index);
        EXPECT_THROW(history.add(switched("gw-b"), index), std::out_of_range);
        EXPECT_THROW(history.retrieve(index), std::out_of_range);
        EXPECT_THROW(history.make_a_copy(index), std::out_of_range);
        EXPECT_FALSE(history.is_memento_exist_at(index));
    }
    EXPECT_EQ(history.get_history(), listBefore);
    EXPECT_EQ(file(), before);

    // The flag getters treat the two ends differently: past the end they return a null value,
    // below zero they throw.
    EXPECT_EQ(history.isBreakpointAt(3), Dict()) << "no value past the end";
    EXPECT_EQ(history.isCmdStickyAt(3), Dict());
    EXPECT_THROW(history.isBreakpointAt(-1), std::out_of_range) << "not the last slot, as a list would give";
    EXPECT_THROW(history.isCmdStickyAt(-1), std::out_of_range);

    EXPECT_FALSE(history.is_memento_exist_at(0)) << "an empty slot";
    EXPECT_TRUE(history.is_memento_exist_at(1));
    EXPECT_EQ(history.isBreakpointAt(1), true);
    EXPECT_EQ(history.isCmdStickyAt(0), false);

    MementoHistory stack(dir.path(), "stack.json");
    // The throw comes before any save, so the stack file is not even created.
    EXPECT_THROW(stack.pop(), std::out_of_range);
    EXPECT_FALSE(fs::exists(dir.file("stack.json"))) << "nothing saved";
    // An empty stack answers true, although it has no entry to take the flag from.
    EXPECT_EQ(stack.isBreakpoint(), true);
}

TEST_F(MementoHistoryTest, RetrieveEmptiesTheSlotAndWritesAtOnce) {
    MementoHistory history = slots();
    history.add(switched("gw-a"), 2, true, true);
    // The caller owns the memento, which keeps its class and state after the slot has been reset.
    std::unique_ptr<Memento> taken = history.retrieve(2);
    EXPECT_EQ(taken->className(), "SwitchTrafficMemento");
    EXPECT_EQ(taken->getState()["gw_name"], "gw-a");
    EXPECT_EQ(file(), kThreeEmptySlots) << "classname, attributes and both flags reset";

    // Taking from an empty slot is no error: it gives a BaseMemento with an empty state, so
    // callers that need to know must ask is_memento_exist_at first.
    std::unique_ptr<Memento> empty = history.retrieve(0);
    EXPECT_EQ(empty->className(), "BaseMemento");
    EXPECT_EQ(empty->getState(), Dict::object());
}

// A revert empties every slot it passes: one that holds that entry already is not written
// again, while a missing file is still written and a changed slot still reaches the file.
TEST_F(MementoHistoryTest, ASlotSetToWhatItHoldsLeavesTheFileAsItIs) {
    // Saves show up as renames onto memento.json, so counting them tells a skipped save from one
    // that wrote the same bytes again. The counter is set up before the history so that it sees
    // the first save.
    testsupport::RenamesInto renames(dir.path());
    MementoHistory history = slots();
    history.add(BaseMemento(), 0);
    history.add(BaseMemento(), 1);
    EXPECT_EQ(renames.count("memento.json"), 1) << "the missing file is written";
    history.add(switched("gw-a"), 2, true, true);
    history.add(switched("gw-a"), 2, true, true);
    EXPECT_EQ(renames.count("memento.json"), 2);
    // Class and state are equal to what the slot holds; the sticky flag alone makes the entry
    // differ, and that is enough for a save.
    history.add(switched("gw-a"), 2, true, false);
    EXPECT_EQ(renames.count("memento.json"), 3) << "a flag changed";
    EXPECT_EQ(slots().isCmdStickyAt(2), false);
}

TEST_F(MementoHistoryTest, CopiesAreIndependentAndLeaveTheFileAlone) {
    MementoHistory history = slots();
    history.add(switched("gw-a"), 0);
    // With the file gone, a save made by either copy would bring it back and be noticed below.
    fs::remove(dir.file("memento.json"));
    std::unique_ptr<Memento> first = history.make_a_copy(0);
    std::unique_ptr<Memento> second = history.make_a_copy(0);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->getState(), second->getState());
    EXPECT_EQ(first->toDict(), history.get_history()[0]["attributes"]);
    EXPECT_FALSE(fileExists());
    EXPECT_TRUE(history.is_memento_exist_at(0));
}

TEST_F(MementoHistoryTest, TheExistenceSequenceIsLazyAndEndsForGood) {
    struct Case {
        int entries;
        std::vector<bool> answers;
    };
    for (const Case& c : std::vector<Case>{{0, {false, false, false}}, {2, {true, true, false, false}}}) {
        SCOPED_TRACE(c.entries);
        // The stack would otherwise load what the previous case left. The first case ends with one
        // entry in the file, so the second would count three entries instead of two.
        fs::remove(dir.file("memento.json"));
        MementoHistory stack(dir.path(), "memento.json");
        // Made while the stack is still empty. The entries appended on the next line are counted
        // all the same, because nothing is looked up before the first next().
        MementoExistSequence sequence = stack.is_memento_exist();
        for (int i = 0; i < c.entries; ++i) stack.append(switched("gw"));
        std::vector<bool> answers;
        for (std::size_t i = 0; i < c.answers.size(); ++i) answers.push_back(sequence.next());
        EXPECT_EQ(answers, c.answers) << "entries pushed before the first request count";
        // A new entry after the end does not start the sequence again, not even in the case that
        // began with no entries.
        stack.append(switched("gw"));
        EXPECT_FALSE(sequence.next()) << "once ended, always false";
    }
    EXPECT_TRUE(slots().is_memento_exist().next()) << "empty slots are entries too";
    EXPECT_FALSE(slots().isEmpty());
}

TEST_F(MementoHistoryTest, InitHistoryListGivesSeparateEmptySlots) {
    EXPECT_EQ(MementoHistory::initHistoryList(0), Dict::array());
    // A negative count is treated like zero and does not fail.
    EXPECT_EQ(MementoHistory::initHistoryList(-2), Dict::array());
    Dict three = MementoHistory::initHistoryList(3);
    // Changing one slot must not show in its neighbour, which it would if the slots shared one
    // value.
    three[0]["breakpoint"] = true;
    EXPECT_EQ(three[1]["breakpoint"], false);
    EXPECT_EQ(slots().getDeployedSpokeCount(), 0);
}

// A slot whose class or attributes no memento takes: the error names both, and nothing is
// lost, not even by pop, which takes the entry out only once it is rebuilt.
TEST_F(MementoHistoryTest, ARecordNoClassTakesFailsNamingClassAndAttribute) {
    const Dict state{{"gw_name", "gw-a"}};
    struct Case {
        Dict entry;
        const char* message;
    };
    // Each entry breaks one rule, and the message is compared in full. The second has the needed
    // "state" as well, so the surplus attribute is what it fails on. The fourth shows that the
    // attributes must be a map even for BaseMemento, which takes none.
    const std::vector<Case> cases = {
        {{{"classname", "NoSuchMemento"}, {"attributes", Dict::object()}, {"breakpoint", false}},
         "no memento class is named \"NoSuchMemento\""},
        {{{"classname", "SwitchTrafficMemento"}, {"attributes", {{"state", state}, {"extra", 1}}}, {"breakpoint", false}},
         "SwitchTrafficMemento takes no attribute \"extra\""},
        {{{"classname", "SwitchTrafficMemento"}, {"attributes", Dict::object()}, {"breakpoint", false}},
         "SwitchTrafficMemento needs the attribute \"state\""},
        {{{"classname", "BaseMemento"}, {"attributes", Dict::array()}, {"breakpoint", false}},
         "the attributes of BaseMemento are no map: []"},
        {{{"classname", "BaseMemento"}, {"attributes", {{"state", state}}}, {"breakpoint", false}},
         "BaseMemento takes no attribute \"state\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string text = Dict::array({c.entry}).dump();
        writeFile(text);
        // Construction succeeds, since reading does not check classes or attributes; the error
        // first appears when an entry is rebuilt.
        MementoHistory history(dir.path(), "memento.json", 1);
        // The three calls run in turn on the same history, so each one must leave the entry in
        // place for the next to fail with the same message.
        for (const auto& rebuild : std::vector<std::function<void()>>{
                 [&] { history.make_a_copy(0); }, [&] { history.retrieve(0); }, [&] { history.pop(); }}) {
            try {
                rebuild();
                ADD_FAILURE() << "rebuilt";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
            EXPECT_EQ(history.get_history(), Dict::array({c.entry}));
            EXPECT_EQ(file(), text);
        }
    }
}

TEST_F(MementoHistoryTest, AFailedSaveLeavesThePreviousFile) {
    MementoHistory history = slots();
    history.add(switched("gw-a"), 1, true);
    const std::string before = file();

    const Dict listBefore = history.get_history();
    // JSON has no NaN, so the save fails on the content itself. The new entry must then leave the
    // list again, or memory and file would disagree.
    EXPECT_THROW(history.add(SwitchTrafficMemento(Dict{{"bps", std::nan("")}}), 0), base::ValueError);
    EXPECT_EQ(file(), before) << "a state value JSON cannot hold";
    EXPECT_EQ(history.get_history(), listBefore) << "the list stays as the file holds it";
    {
        // The inner block ends the restriction right after the failing call, before the file is
        // looked at again.
        testsupport::ReadOnlyFolder readOnly(dir.path());
        EXPECT_THROW(history.add(switched("gw-b"), 2), base::ValueError);
    }
    EXPECT_EQ(file(), before) << "a folder that takes no new file";
    {
        // The limit must lie below the size of the new text for the write to break off. The
        // current file is 457 bytes, so the limit is 228, while emptying slot 1 would write 327.
        testsupport::FileSizeLimit full(before.size() / 2);
        EXPECT_THROW(history.retrieve(1), base::ValueError);
    }
    EXPECT_EQ(file(), before) << "a disk that fills up part-way";
    // One entry in the folder means that none of the three failed saves left a partial or
    // temporary file beside memento.json.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kelvo::commands
