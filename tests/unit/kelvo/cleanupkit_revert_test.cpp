// The removal of every account's revert file, from a temporary output folder and from moto's
// backup bucket: which files go, in which order, and what a failure or a mode leaves.
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "cleanupkit_fixture.hpp"
#include "fakes/aws/pass_through.hpp"
#include "kelvo/aws.hpp"
#include "support/filefaults.hpp"
#include "support/moto/moto_server.hpp"
#include "support/tempdir.hpp"

namespace kelvo::cleanup_testing {
namespace {

namespace fs = std::filesystem;
using base::Dict;

const std::string kFirst = "111122223333";
const std::int64_t kSecond = 222233334444;  // a number in the YAML
// The same digits as kSecond, in the form that folder names and bucket keys take. The account list
// carries the number while the expected paths and keys are built from this text, so the two have
// to change together.
const std::string kSecondText = "222233334444";

// Notes, at each bucket removal, its key and which of the local revert files still exist.
class Witness : public fakes::aws::PassThrough {
public:
    explicit Witness(std::function<std::string()> localFiles) : localFiles_(std::move(localFiles)) {}
    // The note is taken before the call is passed on, so it shows the disk as it stood when the
    // bucket removal was asked for. With only the second account's file left, the first removal
    // gives "kelvo/111122223333/tmp/revert.json | 222233334444".
    Dict invoke(const cloud::aws::CallContext& ctx, const Dict& params) override {
        if (ctx.operation == "DeleteObject") seen.push_back(params["Key"].get<std::string>() + " |" + localFiles_());
        return PassThrough::invoke(ctx, params);
    }
    // Grows over the life of the fixture, so a test with several runs empties it before each one.
    Texts seen;

private:
    std::function<std::string()> localFiles_;
};

// Calls to the cloud pass through the witness on their way to moto, which lets one string show how
// the local and the bucket removals interleave. The local side lives in a temporary folder that
// stands in for the Terraform output.
class CleanUpRevert : public CleanUpFixture<testsupport::moto::MotoTest> {
protected:
    void SetUp() override {
        CleanUpFixture::SetUp();
        Aws::resetForTest();
        s3.call("CreateBucket", {{"Bucket", "backup"}});
    }
    void TearDown() override {
        Aws::resetForTest();
        CleanUpFixture::TearDown();
    }

    // An empty output selects the temporary folder, the same place that local() and writeLocal()
    // use. The bucket name has to match the one SetUp creates.
    Dict yaml(Dict accounts, const std::string& output = "") const {
        return {{"aws", {{"s3", {{"name", "backup"}, {"account", kFirst}, {"region", "us-east-1"}, {"role_name", "b"}}}}},
                {"terraform", {{"terraform_output", output.empty() ? folder.path() : output}}},
                {"account_info", std::move(accounts)}};
    }
    std::string local(const std::string& account) const { return folder.file(account + "/tmp/revert.json"); }
    void writeLocal(const std::string& account) {
        // An output stream creates a file but not its folders, and would fail without a word if
        // they were missing.
        fs::create_directories(fs::path(local(account)).parent_path());
        std::ofstream(local(account)) << "{}";
    }
    // Both accounts' revert files and one other file each in the bucket.
    void fillBucket() {
        // Puts four objects, two names for each of two accounts. Putting an existing key
        // overwrites it, so this can be called again before each run; the main.tf objects are the
        // ones that others expects to stay.
        for (const auto& account : {kFirst, kSecondText})
            for (const char* name : {"tmp/revert.json", "main.tf"})
                s3.call("PutObject", {{"Bucket", "backup"}, {"Key", "kelvo/" + account + "/" + name}});
    }
    std::set<std::string> keys() {
        std::set<std::string> out;
        // S3 leaves Contents out of the listing of an empty bucket, hence the empty array as
        // default.
        for (const Dict& o : base::get(s3.call("ListObjectsV2", {{"Bucket", "backup"}}), "Contents", Dict::array()))
            out.insert(o["Key"].get<std::string>());
        return out;
    }
    std::string localFiles() const {
        std::string out;
        // A folder named revert.json does not count as a file here. The fixed account order keeps
        // the result comparable as plain text, and no files give an empty string.
        for (const auto& account : {kFirst, kSecondText})
            if (fs::is_regular_file(local(account))) out += " " + account;
        return out;
    }

    testsupport::TempDir folder;
    // The callback reads folder through this, so folder is declared first: it is built before the
    // witness and destroyed after it.
    std::shared_ptr<Witness> witness = std::make_shared<Witness>([this] { return localFiles(); });
    fakes::aws::ScopedBackend scoped{witness};
    // Declared after scoped, so the client is built while the witness is in place and is gone
    // before that scope ends.
    cloud::aws::Client s3{"s3", "us-east-1"};
    testsupport::LogCapture all{"kelvo"};
    const Dict twoAccounts = Dict::array({{{"account_id", kFirst}}, {{"account_id", kSecond}}});
    const Line localStep{kInfo, "- Delete tmp/revert.json in local"};
    const Line bucketStep{kInfo, "- Delete tmp/revert.json in S3"};
    const std::string firstKey = "kelvo/" + kFirst + "/tmp/revert.json";
    const std::string secondKey = "kelvo/" + kSecondText + "/tmp/revert.json";
    const std::set<std::string> others = {"kelvo/" + kFirst + "/main.tf", "kelvo/" + kSecondText + "/main.tf"};
};

TEST_F(CleanUpRevert, EachAccountsLocalFileGoesThenItsBucketCopy) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        Texts seen;  // at each bucket removal: its key and the local files still there
        Lines lines;
    };
    const std::string firstLocal = local(kFirst);
    // In the first case the first bucket removal still sees the second account's local file, and
    // the second sees none. The work therefore goes account by account, not all local files first.
    // The local step is logged once for the run, the bucket step once per account.
    const std::vector<Case> cases = {
        {"two accounts with local files",
         [this] {
             writeLocal(kFirst);
             writeLocal(kSecondText);
         },
         {firstKey + " | " + kSecondText, secondKey + " |"}, {localStep, bucketStep, bucketStep}},
        {"the first without a local file",
         [this] { writeLocal(kSecondText); },
         {firstKey + " | " + kSecondText, secondKey + " |"}, {localStep, bucketStep, bucketStep}},
        {"a folder named revert.json",
         [this] { fs::create_directories(local(kFirst)); },
         {firstKey + " |", secondKey + " |"}, {localStep, bucketStep, bucketStep}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leftovers of the previous case would change what the witness sees. On the first round
        // the folders do not exist yet, which remove_all accepts without an error.
        fs::remove_all(folder.path() + "/" + kFirst);
        fs::remove_all(folder.path() + "/" + kSecondText);
        fillBucket();
        witness->seen.clear();
        all.clear();
        c.prepare();
        CleanUp::deleteRevertFile(yaml(twoAccounts));
        EXPECT_EQ(witness->seen, c.seen);
        EXPECT_EQ(all.lines(), c.lines);
        EXPECT_EQ(keys(), others);
    }
    // Checks what the folder case left behind, so that case has to stay last: the loop clears the
    // account folders at the start of a round, not at the end.
    EXPECT_TRUE(fs::is_directory(firstLocal));
}

TEST_F(CleanUpRevert, AFileThatCannotBeRemovedIsAnErrorLineAndTheWalkGoesOn) {
    writeLocal(kFirst);
    writeLocal(kSecondText);
    fillBucket();
    {
        // Removing a file takes write permission on the folder that holds it, not on the file, so
        // the lock is on tmp. The inner block ends the lock before the checks and the fixture's
        // own clean-up.
        testsupport::ReadOnlyFolder locked(folder.file(kFirst + "/tmp"));
        CleanUp::deleteRevertFile(yaml(twoAccounts));
    }
    // The first account's bucket copy goes although its local file stayed, which is why both
    // bucket steps follow the error.
    EXPECT_EQ(all.lines(), (Lines{localStep, {kError, "  Failed to delete the " + local(kFirst) + " file Permission denied"},
                                  bucketStep, bucketStep}));
    EXPECT_TRUE(fs::exists(local(kFirst)));
    EXPECT_FALSE(fs::exists(local(kSecondText)));
    EXPECT_EQ(keys(), others);
}

TEST_F(CleanUpRevert, DryRunAndReportOnlyRemoveNothing) {
    for (const Mode mode : {Mode::DryRun, Mode::ReportOnly}) {
        SCOPED_TRACE(nameOf(mode));
        // Without the reset, the dry run of the first round would still be on in the report-only
        // round.
        resetModes();
        all.clear();
        setMode(mode);
        writeLocal(kFirst);
        fillBucket();
        // Comes after fillBucket, whose own calls would otherwise be recorded. The empty list
        // expected below then means that not even a read reached the cloud.
        witness->clear();
        CleanUp::deleteRevertFile(yaml(twoAccounts));
        // Written out instead of using bucketStep: in these modes the line says "s3" in lower case
        // and comes once, not once per account.
        EXPECT_EQ(all.lines(), (Lines{localStep, {kInfo, "- Delete tmp/revert.json in s3"}}));
        EXPECT_TRUE(fs::exists(local(kFirst)));
        EXPECT_TRUE(witness->operations().empty());
    }
}

TEST_F(CleanUpRevert, AccountListsThatNameNoPlainFolder) {
    // No account: the step line alone.
    CleanUp::deleteRevertFile(yaml(Dict::array()));
    EXPECT_EQ(all.lines(), (Lines{localStep}));
    // An id that would lead out of the output folder is refused before its files are touched.
    fs::create_directories(folder.file("x/tmp"));
    std::ofstream(folder.file("x/tmp/revert.json")) << "{}";
    // The output folder is named next to x, so "../x" joined to it names the file just written.
    // The empty id would name the output folder itself, and "a/b" a folder two levels down.
    for (const char* id : {"../x", "..", "a/b", ""}) {
        SCOPED_TRACE(id);
        all.clear();
        witness->clear();
        EXPECT_THROW(CleanUp::deleteRevertFile(yaml(Dict::array({{{"account_id", id}}}), folder.file("output"))),
                     base::ValueError);
        EXPECT_TRUE(witness->operations().empty());
    }
    EXPECT_TRUE(fs::exists(folder.file("x/tmp/revert.json")));
    // A missing terraform_output ends it before any line, in dry run too.
    all.clear();
    CleanUp::setDryRun();
    EXPECT_THROW(CleanUp::deleteRevertFile({{"terraform", Dict::object()}}), base::KeyError);
    EXPECT_TRUE(all.lines().empty());
}

}  // namespace
}  // namespace kelvo::cleanup_testing
