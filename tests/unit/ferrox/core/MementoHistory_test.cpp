// The package's undo stack: what it keeps across runs, the begin marks of its groups, what a
// dry run writes, and what it refuses to read.
#include "ferrox/core/MementoHistory.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/error.hpp"
#include "base/textfile.hpp"
#include "ferrox/core/Globals.hpp"
#include "support/tempdir.hpp"

namespace ferrox::core {
namespace {

using base::Dict;

// Exercises the static undo stack with a minimal memento that only carries its attributes. Entries
// are appended with or without a begin mark, saved to memento.json and rebuilt through a registry
// that maps a class name to a factory. Resetting and initialising again stands for a new process,
// and the factory has to be registered again before an entry can be rebuilt.
class Step : public Memento {
public:
    explicit Step(Dict attributes) : attributes_(std::move(attributes)) {}
    std::string className() const override { return "Step"; }
    Dict toDict() const override { return attributes_; }
    void restore() override {}

private:
    Dict attributes_;
};

class UndoStackTest : public ::testing::Test {
protected:
    void SetUp() override {
        MementoHistory::resetForTest();
        // Registered after the reset, in the same order as the second run below; top and pop need
        // this factory to turn a stored entry into an object.
        MementoHistory::registry().add("Step", [](const Dict& a) { return std::make_unique<Step>(a); });
    }
    void TearDown() override {
        MementoHistory::resetForTest();
        Globals::resetForTest();
    }
    std::string file() const { return dir.path() + "/switch_traffic/memento.json"; }
    testsupport::TempDir dir;
};

TEST_F(UndoStackTest, GroupsOutliveTheProcessTopFirst) {
    MementoHistory::init(dir.path() + "/switch_traffic");
    EXPECT_TRUE(MementoHistory::isEmpty());
    // An empty stack has no begin mark and answers false instead of failing.
    EXPECT_FALSE(MementoHistory::isCmdBegin());
    MementoHistory::append(Step(Dict{{"n", 1}}), true);
    MementoHistory::append(Step(Dict{{"n", 2}}), true);
    MementoHistory::append(Step(Dict{{"n", 3}}));
    // The file holds the entries from bottom to top, with the newest last, and is up to date after
    // the appends without any separate save.
    EXPECT_EQ(base::textfile::read(file()),
              base::jsonIndented(Dict::array({{{"classname", "Step"}, {"attributes", {{"n", 1}}}, {"begin", true}},
                                              {{"classname", "Step"}, {"attributes", {{"n", 2}}}, {"begin", true}},
                                              {{"classname", "Step"}, {"attributes", {{"n", 3}}}, {"begin", false}}})) +
                  "\n");

    MementoHistory::resetForTest();
    MementoHistory::registry().add("Step", [](const Dict& a) { return std::make_unique<Step>(a); });
    MementoHistory::init(dir.path() + "/switch_traffic");
    // The top entry was appended without a mark, so after loading it is still not the beginning of
    // a group.
    EXPECT_FALSE(MementoHistory::isCmdBegin());
    EXPECT_EQ(MementoHistory::top()->toDict(), (Dict{{"n", 3}}));
    EXPECT_EQ(MementoHistory::history().size(), 3u) << "top() leaves the entry";
    MementoHistory::replaceTop(Step(Dict{{"n", 30}}));
    EXPECT_FALSE(MementoHistory::isCmdBegin()) << "the replaced entry keeps its mark";
    EXPECT_EQ(MementoHistory::pop()->toDict(), (Dict{{"n", 30}}));
    // The pop uncovers entry 2, which was marked as a beginning.
    EXPECT_TRUE(MementoHistory::isCmdBegin());
    EXPECT_EQ(MementoHistory::pop()->toDict(), (Dict{{"n", 2}}));
    // Two pops from three entries leave one in the file, so a pop is written out as well.
    EXPECT_EQ(Dict::parse(base::textfile::read(file())).size(), 1u);
}

TEST_F(UndoStackTest, DryRunChangesTheStackInMemoryOnly) {
    MementoHistory::init(dir.path() + "/switch_traffic");
    MementoHistory::append(Step(Dict{{"n", 1}}), true);
    // Taken after a real append, so that there is a file which the dry run could spoil.
    const std::string written = base::textfile::read(file());
    Globals::dry_run = true;
    MementoHistory::append(Step(Dict{{"n", 2}}));
    MementoHistory::pop();
    // This removes the entry that was saved before the dry run; it leaves the stack but must stay
    // in the file.
    MementoHistory::pop();
    EXPECT_TRUE(MementoHistory::isEmpty());
    EXPECT_EQ(base::textfile::read(file()), written);
}

TEST_F(UndoStackTest, RefusesWhatItCannotUndo) {
    // The first is not JSON, the second is an object where a list is needed, and the third is an
    // entry without attributes and begin mark.
    const std::vector<std::string> damaged = {"{not json", "{\"a\": 1}", "[{\"classname\": \"Step\"}]"};
    for (const auto& text : damaged) {
        SCOPED_TRACE(text);
        std::filesystem::create_directories(dir.path() + "/switch_traffic");
        base::textfile::replace(file(), text);
        EXPECT_THROW(MementoHistory::init(dir.path() + "/switch_traffic"), base::ValueError);
    }
    base::textfile::replace(file(), R"([{"classname": "Gone", "attributes": {}, "begin": true}])");
    // A well-formed entry of an unregistered class loads without error; it is refused only when it
    // has to be rebuilt.
    MementoHistory::init(dir.path() + "/switch_traffic");
    EXPECT_THROW(MementoHistory::pop(), base::ValueError);
    // The entry must be rebuilt before it is removed, or a failed pop would lose the undo step.
    EXPECT_EQ(MementoHistory::history().size(), 1u) << "an entry that cannot be rebuilt stays";
}

}  // namespace
}  // namespace ferrox::core
