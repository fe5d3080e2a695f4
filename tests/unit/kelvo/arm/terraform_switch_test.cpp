// The switch-traffic record of the Azure Terraform writer: revert.json, the switch_traffic
// line of a VNet file, and the file sizes that a revert cuts back to.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "support/cwd.hpp"
#include "unit/kelvo/arm/terraform_fixture.hpp"

namespace kelvo::arm::testing {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::pair<int, std::string>>;
// The log level expected on the line that reports a stored record. The log pairs hold plain ints,
// so it can be compared with them directly.
constexpr int kDetail = 15;

// The fixture serves both as input to the parser and as the exact bytes the writer must produce,
// so it has to keep the writer's own layout and key order. Reformatting it by hand breaks the
// round-trip test.
std::string golden() { return base::textfile::read(std::string(KELVO_TEST_FIXTURES) + "/arm_terraform/revert.json"); }

// The size of the VNet file as the forward flip writes it.
void storeSize(const std::string& vnet, base::Dict& record) {
    // The flag is passed as true because the recorded size is that of the text with the flag
    // already turned, not of the file as it stands. A file that still says "false" is therefore
    // recorded one byte shorter than it is.
    Terraform::storeSwitchedFileSize({{"vnet_name", vnet}, {"switch_traffic", true}}, record);
}

// The record's file keys are "<account folder>/<file>" in the folder's own form: a revert
// run from another working folder, on folders brought back from the bucket, still finds them.
TEST_F(TerraformSwitchTest, TargetFoldersAreTakenAsGivenAndNotCreated) {
    // The folder must exist before the working folder is changed to it. From then on the relative
    // "out/sub-1" resolves below the test's own folder.
    fs::create_directories(dir.file("run"));
    testsupport::ScopedCwd cwd(dir.file("run"));
    res::Globals::setupAccountPath("out/sub-1", std::nullopt);
    Terraform::setSwitchTrafficTargetFolder();
    EXPECT_EQ(Terraform::getBase(), "out/sub-1");
    EXPECT_EQ(Terraform::getTmp(), "out/sub-1/tmp");
    // Setting the target only computes paths. Creating the folders is left to the store, so a run
    // that stores nothing leaves nothing on disk.
    EXPECT_FALSE(fs::exists("out"));
    EXPECT_FALSE(Terraform::isRevertInfoExist());
    fs::create_directories("out/sub-1");
    write("out/sub-1/v1.tf", "switch_traffic          = true\n");
    base::Dict record = Terraform::defaultRevertInfo();
    storeSize("v1", record);
    EXPECT_EQ(record["vnetid-tf-size"].begin().key(), "out/sub-1/v1.tf");
}

// A key names the file of the account folder however the output folder was spelled when it was
// recorded: its lexically normal form ends in "<account folder name>/<file>". The same rule
// finds it to cut, tells which files the record holds and takes it out of the record.
TEST_F(TerraformSwitchTest, ARevertFindsTheFileWhateverTheSpellingOfItsRecordedFolder) {
    const std::string original = "switch_traffic          = true\n";
    struct Case {
        std::string key;
        bool names;
    };
    fs::create_directories(dir.file("run"));
    testsupport::ScopedCwd cwd(dir.file("run"));
    res::Globals::setupAccountPath("out/sub-1", std::nullopt);
    Terraform::setSwitchTrafficTargetFolder();
    fs::create_directories("out/sub-1");
    // A key matches on its last two path parts after normalising. "../run/out/sub-1/./v1.tf"
    // becomes "../run/out/sub-1/v1.tf" and ends in "sub-1/v1.tf", so it matches.
    // "out/sub-1/tmp/v1.tf" ends in "tmp/v1.tf" and does not, and "v10.tf" shows that the file
    // name is compared whole, not as a prefix.
    for (const Case& c : std::vector<Case>{
             {dir.file("elsewhere/out/sub-1/v1.tf"), true},  // absolute, from another working folder
             {"./out/sub-1/v1.tf", true},
             {"out//sub-1/v1.tf", true},
             {"../run/out/sub-1/./v1.tf", true},
             {"sub-1/v1.tf", true},
             {"out/sub-1/v10.tf", false},
             {"out/sub-2/v1.tf", false},
             {"out/sub-1/tmp/v1.tf", false},
         }) {
        SCOPED_TRACE(c.key);
        // Written anew for each case, since a matching key cuts the file. The added block is what
        // a cut removes.
        write("out/sub-1/v1.tf", original + "resource \"x\" \"y\" {}\n");
        base::Dict record = Terraform::defaultRevertInfo();
        record["vnetid-tf-size"][c.key] = original.size();
        EXPECT_EQ(Terraform::isFileSizeStored("v1.tf", record), c.names);
        // True for both kinds of key: where none matches, no size is known, and as the file has no
        // association block there is nothing to cut. Only the file's content, compared next, tells
        // the two outcomes apart.
        EXPECT_TRUE(Terraform::revertFile("v1.tf", record));
        EXPECT_EQ(read("out/sub-1/v1.tf") == original, c.names);
        EXPECT_EQ(record["vnetid-tf-size"].begin().key(), c.key) << "the stored form stays";
        const std::vector<std::string> files = Terraform::recordedFileNames(record);
        EXPECT_EQ(std::find(files.begin(), files.end(), "v1.tf") != files.end(), c.names);
        // The digest is added only after the revert. It is a dummy text, and a revert that found
        // it under a matching key would compare it with the file's content and refuse to cut.
        record["vnetid-tf-sha256"] = {{c.key, "digest"}};
        // Size and digest belong together, so both entries must go; a key that names another file
        // must keep both.
        Terraform::forgetFileSize("v1.tf", record);
        EXPECT_EQ(record["vnetid-tf-size"].contains(c.key), !c.names);
        EXPECT_EQ(record["vnetid-tf-sha256"].contains(c.key), !c.names);
    }
}

TEST_F(TerraformSwitchTest, MissingRecordGivesFiveNewEmptyMaps) {
    Terraform::RevertRecord first = Terraform::readRevertRecord();
    EXPECT_EQ(first.file, Terraform::RecordFile::Missing);
    // Comparing the dumped text also pins the order of the keys. The digest map is not among the
    // defaults, so code that reads it must cope with its absence.
    EXPECT_EQ(first.record.dump(),
              R"({"vnetid-tf-size":{},"gw_adv_cidr":{},"peering_prop":{},"peerings":{},"vhc_list":{}})");
    // Changes one returned record to prove that the next read builds its own: defaults shared
    // between calls would now show the "gw" entry.
    first.record["gw_adv_cidr"]["gw"] = {"10.0.0.0/16"};
    EXPECT_EQ(Terraform::readRevertInfo(), Terraform::defaultRevertInfo());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(TerraformSwitchTest, StoredRecordKeepsItsLayoutAndReadsBackEqual) {
    const base::Dict record = base::Dict::parse(golden());
    Terraform::storeRevertInfo(record);
    EXPECT_EQ(read(tmp() + "/revert.json"), golden());
    EXPECT_EQ(log.lines(), (Lines{{kDetail, "- revert.json\n" + golden()}}));
    const Terraform::RevertRecord back = Terraform::readRevertRecord();
    EXPECT_EQ(back.file, Terraform::RecordFile::Read);
    EXPECT_EQ(back.record, record);
    // The number type must survive the round trip as well, since a size is a byte count and is
    // compared with unsigned sizes.
    EXPECT_TRUE(back.record["vnetid-tf-size"].begin()->is_number_unsigned());
    EXPECT_EQ(back.record.dump(), record.dump());  // order too
}

TEST_F(TerraformSwitchTest, StoreCreatesTheFoldersAndLeavesNoTailOfALongerFile) {
    // Nothing exists below "new" yet, so the store has to create the account folder and its tmp
    // folder itself.
    res::Globals::setupAccountPath(dir.file("new/acc"), std::nullopt);
    Terraform::setSwitchTrafficTargetFolder();
    Terraform::storeRevertInfo(base::Dict::parse(golden()));
    // Writes the default record over the golden one. If the file were not truncated first, the end
    // of the longer text would remain behind the new one and the JSON would no longer parse.
    Terraform::saveRevertInfo(Terraform::defaultRevertInfo());
    EXPECT_EQ(read(dir.file("new/acc/tmp/revert.json")), base::jsonIndented(Terraform::defaultRevertInfo()));
    EXPECT_EQ(log.lines().size(), 1u) << "the silent save logs nothing";
}

TEST_F(TerraformSwitchTest, UnreadableContentIsTheDefaultWithAnAlertAndTheFileStays) {
    makeTmp();
    // Four ways to fail: no JSON at all, JSON cut off in the middle, an empty file, and a quoted
    // string holding a byte that is not valid UTF-8. An empty file counts as corrupt, not as
    // missing.
    for (const std::string content : {"not json", "{\"vnetid-tf-size\": {", "", "\"\xff\""}) {
        SCOPED_TRACE(content);
        log.clear();
        write(tmp() + "/revert.json", content);
        const Terraform::RevertRecord r = Terraform::readRevertRecord();
        EXPECT_EQ(r.file, Terraform::RecordFile::Corrupt);
        EXPECT_EQ(r.record, Terraform::defaultRevertInfo());
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].first, base::log::ERROR);
        // rfind with position 0 tries only the start of the text, so this is a prefix test. The
        // parser's own message after it is left open.
        EXPECT_EQ(log.lines()[0].second.rfind("**Alert** incorrect revert.json format - ", 0), 0u)
            << log.lines()[0].second;
        EXPECT_TRUE(Terraform::isRevertInfoExist());
    }
    // An empty object is valid JSON and comes back as it is, without the default maps. Such a
    // record makes revertFile throw a KeyError, because it has no size map.
    write(tmp() + "/revert.json", "{}");
    EXPECT_EQ(Terraform::readRevertInfo(), base::Dict::object()) << "no key is added";
}

TEST_F(TerraformSwitchTest, AFolderNamedLikeTheRecordExistsButCannotBeRead) {
    // The existence check does not tell a folder from a file, so a true result does not promise a
    // readable record. The read throws here instead of falling back to the default as it does for
    // corrupt text.
    fs::create_directories(tmp() + "/revert.json");
    EXPECT_TRUE(Terraform::isRevertInfoExist());
    EXPECT_THROW(Terraform::readRevertInfo(), base::ValueError);
}

TEST_F(TerraformSwitchTest, DeleteRemovesTheRecordAndFailsWithoutOne) {
    Terraform::storeRevertInfo(Terraform::defaultRevertInfo());
    log.clear();
    Terraform::deleteRevertInfo();
    EXPECT_FALSE(Terraform::isRevertInfoExist());
    EXPECT_EQ(log.lines(), (Lines{{base::log::INFO, "- Remove " + tmp() + "/revert.json"}}));
    // Deleting is not idempotent: a caller that cannot be sure of the record has to ask
    // isRevertInfoExist first.
    EXPECT_THROW(Terraform::deleteRevertInfo(), std::system_error);
}

TEST_F(TerraformSwitchTest, DryRunStoresNothingAndDeleteOnlyLogs) {
    Terraform::setDryRun();
    Terraform::storeRevertInfo(Terraform::defaultRevertInfo());
    Terraform::saveRevertInfo(Terraform::defaultRevertInfo());
    EXPECT_FALSE(fs::exists(tmp()));
    EXPECT_TRUE(log.lines().empty());
    // The dry-run store made no folder, so the test creates it and the record by hand. The delete
    // then logs the same line as a real one, while the file stays.
    makeTmp();
    write(tmp() + "/revert.json", "{}");
    Terraform::deleteRevertInfo();
    EXPECT_EQ(log.lines(), (Lines{{base::log::INFO, "- Remove " + tmp() + "/revert.json"}}));
    EXPECT_EQ(read(tmp() + "/revert.json"), "{}");
}

TEST_F(TerraformSwitchTest, SwitchTrafficLineIsTurnedAndEveryOtherByteKept) {
    const std::string off = "switch_traffic          = false";
    const std::string on = "switch_traffic          = true";
    struct Case {
        const char* name;
        std::string before;
        bool flag;
        std::string after;
        bool alert;
    };
    // The flag is matched by its exact text, ten spaces included, and only whitespace may stand
    // before it on its line; once a line qualifies, each occurrence in it is turned. So "# "
    // before the flag blocks the change, while a second flag behind "#" on a qualifying line is
    // changed too. The alert means that no line qualified: a flag that already has the wanted
    // value raises none.
    for (const Case& c : std::vector<Case>{
             {"indented", "module \"v\" {\n  " + off + "\n}\n", true, "module \"v\" {\n  " + on + "\n}\n", false},
             {"back to false", "\t" + on + "\n", false, "\t" + off + "\n", false},
             {"already set", on + "\n", true, on + "\n", false},
             {"other spacing", "switch_traffic = false\nswitch_traffic\t= false\n", true,
              "switch_traffic = false\nswitch_traffic\t= false\n", true},
             {"text before the key", "# " + off + "\nx = \"" + off + "\"\n", true,
              "# " + off + "\nx = \"" + off + "\"\n", true},
             {"two flag lines", off + "\n" + off + "\n", true, on + "\n" + on + "\n", false},
             {"twice on one line", off + " # " + off + "\n", true, on + " # " + on + "\n", false},
             {"CRLF and no final line end", "a\r\n  " + off + "\r\nb", true, "a\r\n  " + on + "\r\nb", false},
         }) {
        SCOPED_TRACE(c.name);
        log.clear();
        write(account() + "/v1.tf", c.before);
        Terraform::updateSwitchTraffic({{"vnet_name", "v1"}, {"switch_traffic", c.flag}});
        EXPECT_EQ(read(account() + "/v1.tf"), c.after);
        // No helper file may stay beside the VNet file once the change is done.
        EXPECT_FALSE(fs::exists(account() + "/v1.tf.output"));
        // The info line is logged in every case, and an alert follows it as the second line.
        ASSERT_EQ(log.lines().size(), c.alert ? 2u : 1u);
        EXPECT_EQ(log.lines()[0], (std::pair<int, std::string>{
                                      base::log::INFO, std::string("- Set switch_traffic to ") +
                                                           (c.flag ? "true" : "false") + " in " + account() +
                                                           "/v1.tf"}));
        if (c.alert) {
            EXPECT_EQ(log.lines()[1].first, base::log::WARNING);
        }
    }
}

TEST_F(TerraformSwitchTest, SwitchTrafficInDryRunOrOnAMissingFileChangesNothing) {
    // A missing file is reported with a warning and no exception, and it is not created, unlike
    // when its size is stored.
    Terraform::updateSwitchTraffic({{"vnet_name", "gone"}, {"switch_traffic", true}});
    EXPECT_FALSE(fs::exists(account() + "/gone.tf"));
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1], (std::pair<int, std::string>{base::log::WARNING,
                                                           "  **Alert** " + account() + "/gone.tf not found"}));
    Terraform::setDryRun();
    write(account() + "/v1.tf", "switch_traffic          = false\n");
    log.clear();
    Terraform::updateSwitchTraffic({{"vnet_name", "v1"}, {"switch_traffic", true}});
    EXPECT_EQ(read(account() + "/v1.tf"), "switch_traffic          = false\n");
    EXPECT_EQ(log.lines().size(), 1u);
    // The VNet name becomes part of a file path, so a name that leads out of the account folder is
    // refused, in a dry run too.
    EXPECT_THROW(Terraform::updateSwitchTraffic({{"vnet_name", "../v1"}, {"switch_traffic", true}}),
                 base::ValueError);
}

TEST_F(TerraformSwitchTest, RevertCutsTheFileBackToTheStoredBytes) {
    // The CRLF, the bytes that are not valid UTF-8 and the missing final line end show that sizes
    // count raw bytes. Any text conversion on the way would shift the point of the cut.
    const std::string original = "a\r\nswitch_traffic          = true\n\xff\xfe no final line end";
    write(account() + "/v1.tf", original);
    base::Dict record = Terraform::defaultRevertInfo();
    storeSize("v1", record);
    const std::string key = account() + "/v1.tf";
    EXPECT_EQ(record["vnetid-tf-size"][key], original.size());
    base::textfile::append(key, "\nresource \"x\" \"y\" {}\n");
    EXPECT_TRUE(Terraform::revertFile("v1.tf", record));
    EXPECT_EQ(read(key), original);
    EXPECT_TRUE(Terraform::revertFile("v1.tf", record));  // the record is unchanged: a second call cuts nothing more
    EXPECT_EQ(read(key), original);
    EXPECT_EQ(log.lines(),
              (Lines{{base::log::INFO, fmt::format("- Store {} size {} in revert info", key, original.size())},
                     {base::log::INFO, "- Revert " + key},
                     {base::log::INFO, "- Revert " + key}}));
}

// Taken before the flip, for the record saved before it: the file's size and digest as the
// flip will write it, the file itself untouched.
TEST_F(TerraformSwitchTest, TheSizeStoredIsThatOfTheFileAsTheFlipWritesIt) {
    const std::string key = account() + "/v1.tf";
    const std::string before = "module {\n  switch_traffic          = false\n}\n";
    const std::string flipped = "module {\n  switch_traffic          = true\n}\n";
    write(key, before);
    base::Dict record = Terraform::defaultRevertInfo();
    storeSize("v1", record);
    // "true" is one byte shorter than "false". With the size of the unflipped file recorded, the
    // cut would come one byte late and leave the "r" of the appended "resource".
    EXPECT_EQ(record["vnetid-tf-size"][key], flipped.size());
    EXPECT_EQ(read(key), before);
    // The order is that of a real run: record the size, flip the flag, append blocks, revert. The
    // digest can match only because the flip writes exactly the text that was foreseen when the
    // size was stored.
    Terraform::updateSwitchTraffic({{"vnet_name", "v1"}, {"switch_traffic", true}});
    base::textfile::append(key, "resource \"x\" \"y\" {}\n");
    EXPECT_TRUE(Terraform::revertFile("v1.tf", record)) << "the digest is that of the flipped text";
    EXPECT_EQ(read(key), flipped);
}

// A file flipped by an earlier release that stopped before it saved the size: without a
// subnet association block it needs no cut; with one it is left, after an error line.
TEST_F(TerraformSwitchTest, WithoutARecordedSizeAFileWithAssociationsIsLeftAsItIs) {
    const std::string key = account() + "/v1.tf";
    const std::string flipped = "module {\n  switch_traffic          = true\n}\n";
    const base::Dict noSize = Terraform::defaultRevertInfo();
    write(key, flipped);
    EXPECT_TRUE(Terraform::revertFile("v1.tf", noSize));
    EXPECT_TRUE(log.lines().empty());
    // The association's resource type is what marks the file as grown. With no size there is no
    // known place to cut, so the revert returns false and leaves the decision to the caller.
    const std::string grown = flipped + "resource \"azurerm_subnet_route_table_association\" \"v1_app_rt\" {\n}\n";
    write(key, grown);
    EXPECT_FALSE(Terraform::revertFile("v1.tf", noSize));
    EXPECT_EQ(read(key), grown);
    EXPECT_EQ(log.lines(), (Lines{{base::log::ERROR, "  **Error** " + key +
                                                         " holds subnet associations and no size is recorded for it; not cut"}}));
}

TEST_F(TerraformSwitchTest, ARecordedSizeOfZeroRemovesTheFile) {
    base::Dict record = Terraform::defaultRevertInfo();
    // A size of 0 stands for a file that did not exist before, which is why the revert deletes it
    // instead of leaving it empty.
    storeSize("v2", record);  // missing: created empty
    const std::string key = account() + "/v2.tf";
    EXPECT_EQ(record["vnetid-tf-size"][key], 0);
    EXPECT_TRUE(fs::exists(key));
    base::textfile::append(key, "resource \"x\" \"y\" {}\n");
    Terraform::revertFile("v2.tf", record);
    EXPECT_FALSE(fs::exists(key));
    // The record still holds the 0, so a second revert tries to remove a file that is gone. Unlike
    // a cut to a size above 0, this cannot be repeated.
    EXPECT_THROW(Terraform::revertFile("v2.tf", record), std::system_error);
}

TEST_F(TerraformSwitchTest, RevertLeavesWhatItCannotCutRight) {
    write(account() + "/v1.tf", "0123456789");
    const std::string key = account() + "/v1.tf";
    base::Dict record = Terraform::defaultRevertInfo();
    // No entry for the file, and no association block in it: nothing to cut.
    record["vnetid-tf-size"]["other/v1.tf"] = 3;
    EXPECT_TRUE(Terraform::revertFile("v1.tf", record));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(read(key), "0123456789");
    // A record without the size map is an error and not the same as a map without an entry for the
    // file: the first throws, the second returns true here.
    EXPECT_THROW(Terraform::revertFile("v1.tf", base::Dict::object()), base::KeyError);
    base::Dict noSizes = base::Dict::object();
    EXPECT_THROW(storeSize("v1", noSizes), base::KeyError);
    // The failed store must leave the record as it was, with no half-made entry in it.
    EXPECT_EQ(noSizes, base::Dict::object());

    // What was recorded is no longer the start of the file: cutting would leave a torn block.
    struct Case {
        const char* name;
        std::string after;  // the file when the revert comes
        bool digest;        // the record holds the recorded part's digest (earlier releases did not)
    };
    const std::string recorded = "module {\n  switch_traffic          = true\n}\n";
    // A file below the recorded size is refused by length alone, so that works without a digest:
    // "module {\n" has only 9 bytes. The last two are as long as the recorded part or longer, so
    // only the digest shows that their first bytes have changed.
    for (const Case& c : std::vector<Case>{
             {"shorter", "module {\n", true},
             {"shorter, an earlier record", "module {\n", false},
             {"reformatted and grown", "module {\n  switch_traffic = true\n}\n\nresource \"a\" \"b\" {\n}\n", true},
             {"the same length, other bytes", "module {\n  switch_traffic          = TRUE\n}\n", true},
         }) {
        SCOPED_TRACE(c.name);
        write(key, recorded);
        base::Dict sizes = Terraform::defaultRevertInfo();
        storeSize("v1", sizes);
        // Erased after the size is stored, which leaves a record with a size and no digest.
        if (!c.digest) sizes.erase("vnetid-tf-sha256");
        write(key, c.after);
        // Drops the line logged by the store, so the two lines counted below come from the revert
        // alone, with the error second.
        log.clear();
        EXPECT_FALSE(Terraform::revertFile("v1.tf", sizes));
        EXPECT_EQ(read(key), c.after);
        ASSERT_EQ(log.lines().size(), 2u);
        EXPECT_EQ(log.lines()[1].first, base::log::ERROR);
        EXPECT_TRUE(log.lines()[1].second.starts_with("  **Error** " + key + " ")) << log.lines()[1].second;
    }
}

TEST_F(TerraformSwitchTest, DryRunRecordsSizesButCutsAndCreatesNothing) {
    Terraform::setDryRun();
    write(account() + "/v1.tf", "0123456789");
    base::Dict record = Terraform::defaultRevertInfo();
    // A real revert would cut the file to "0123". The dry run has to leave all ten bytes.
    record["vnetid-tf-size"][account() + "/v1.tf"] = 4;
    Terraform::revertFile("v1.tf", record);
    EXPECT_EQ(read(account() + "/v1.tf"), "0123456789");
    // Storing still updates the record in a dry run and replaces the 4 with the true size of 10.
    // For the missing v3 it records 0 without creating the empty file that a real run would leave.
    storeSize("v1", record);
    storeSize("v3", record);
    EXPECT_EQ(record["vnetid-tf-size"][account() + "/v1.tf"], 10);
    EXPECT_EQ(record["vnetid-tf-size"][account() + "/v3.tf"], 0);
    EXPECT_FALSE(fs::exists(account() + "/v3.tf"));
    EXPECT_EQ(log.lines()[0], (std::pair<int, std::string>{base::log::INFO, "- Revert " + account() + "/v1.tf"}));
}

}  // namespace
}  // namespace kelvo::arm::testing
