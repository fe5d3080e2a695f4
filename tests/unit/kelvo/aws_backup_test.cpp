// Faults of the S3 backup on the scripted backend: role and client regions, missing settings,
// unusable buckets, paged listing, hostile keys, interrupted downloads, the YAML fetch value.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "kelvo/aws.hpp"
#include "support/logcapture.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using base::Dict;
using kelvo::Aws;
using Lines = std::vector<std::pair<int, std::string>>;

// The scripted STS hands out these keys for the role. The first test looks for "backup-token"
// again on the S3 client, which shows that the client signs as the role and not with the caller's
// own keys.
const Dict kKeys = {{"AccessKeyId", "ASIABACKUP000001"},
                    {"SecretAccessKey", "backup-secret"},
                    {"SessionToken", "backup-token"},
                    {"Expiration", "2030-01-01T00:00:00Z"}};

// Builds the settings anew on every call, so a test may erase or overwrite entries without
// touching another's. The expected role ARN is put together from these values: account
// 111122223333 and role_name "r" give arn:aws:iam::111122223333:role/r.
Dict yamlFor(const std::string& region = "eu-west-1") {
    return {{"aws",
             {{"s3", {{"name", "bk"}, {"account", "111122223333"}, {"region", region}, {"role_name", "r"}}}}},
            {"terraform", {{"terraform_output", "/nonexistent"}}}};
}

// One entry of a ListObjectsV2 "Contents" list. The time is the same for every key, so no test
// here can depend on the age of an object.
Dict object(const std::string& key) { return {{"Key", key}, {"LastModified", "2026-01-01T00:00:00Z"}}; }

// Aws keeps its state, such as the dry-run switch, in the class itself, not in an object. It is
// therefore reset both before and after each test; without that, the dry-run test would silence
// the transfers of whichever test ran next.
class AwsBackup : public ::testing::Test {
protected:
    void SetUp() override {
        Aws::resetForTest();
        // A role that can be assumed is the default for the whole fixture. The last test scripts
        // the same operation again with a failure and relies on that later rule being the one that
        // answers.
        backend->on("AssumeRole").reply(Dict{{"Credentials", kKeys}});
    }
    void TearDown() override { Aws::resetForTest(); }

    std::shared_ptr<fakes::aws::ScriptedBackend> backend = std::make_shared<fakes::aws::ScriptedBackend>();
    // Must stay declared below backend: members are built in declaration order, and this one takes
    // the backend in its initializer. It is also destroyed first, while the backend still exists.
    fakes::aws::ScopedBackend scoped{backend};
};

TEST_F(AwsBackup, RoleIsAssumedThroughUsEast1AndTheClientSignsWithItsKeysInTheBucketRegion) {
    auto s3 = Aws::getS3Access(yamlFor("eu-west-1"));
    ASSERT_TRUE(s3);
    const auto calls = backend->callsTo("AssumeRole");
    ASSERT_EQ(calls.size(), 1u);
    // Two regions are at work: the role is assumed through us-east-1, whatever the bucket's
    // region, while the client that comes back is bound to eu-west-1 from the settings. The
    // default region of yamlFor differs from us-east-1 so that a mix-up shows.
    EXPECT_EQ(calls[0].region, "us-east-1");
    EXPECT_EQ(calls[0].params["RoleArn"], "arn:aws:iam::111122223333:role/r");
    EXPECT_EQ(s3->region(), "eu-west-1");
    EXPECT_EQ(s3->credentials().sessionToken, "backup-token");
}

TEST_F(AwsBackup, IncompleteSettingsSendNothing) {
    struct Case {
        const char* name;
        Dict s3;
        bool created;  // createBucketIfneeded's answer stays true
    };
    Dict noRole = yamlFor()["aws"]["s3"];
    noRole.erase("role_name");
    Dict nullAccount = yamlFor()["aws"]["s3"];
    // The key stays but its value is null, unlike the two erased keys. A check for mere presence
    // would let this case through.
    nullAccount["account"] = nullptr;
    Dict noName = yamlFor()["aws"]["s3"];
    noName.erase("name");
    for (const auto& c : {Case{"no role", noRole, true}, Case{"null account", nullAccount, true},
                          Case{"no name", noName, true}}) {
        SCOPED_TRACE(c.name);
        Dict yaml = yamlFor();
        yaml["aws"]["s3"] = c.s3;
        testsupport::TempDir dir;
        testsupport::LogCapture log("kelvo");
        // True here means that there was nothing to do, not that a bucket exists: with incomplete
        // settings the caller may carry on without a backup.
        EXPECT_TRUE(Aws::createBucketIfneeded(yaml));
        Aws::uploadAllFiles("discovery", yaml, dir.path());
        Aws::downloadAllFiles(yaml, dir.file("acct"));
        Aws::deleteBucketObj(yaml, dir.path(), "tmp/revert.json");
        Aws::uploadBucketObj(yaml, dir.path(), "tmp/revert.json");
        // The folder did not exist before the download, so its absence shows that the refusal
        // comes before any local folder is made.
        EXPECT_FALSE(fs::exists(dir.file("acct")));
        // Each of the four transfers says why it sent nothing.
        int alerts = 0;
        // Either wording counts, and the || makes a line count at most once. createBucketIfneeded
        // must add no such line, or the total would pass four.
        for (const auto& [level, line] : log.lines()) alerts += line.starts_with("  **Alert** failed to") ||
                                                                 line.starts_with("  **Alert** cannot access");
        EXPECT_EQ(alerts, 4) << testing::PrintToString(log.lines());
        // Incomplete settings send no call at all, not even one to STS.
        EXPECT_EQ(backend->calls().size(), 0u);
        // The EXPECT above does not stop the loop, so a call sent wrongly in one case would
        // otherwise be counted again in the next.
        backend->clearCalls();
    }
}

TEST_F(AwsBackup, OnlyANotFoundBucketIsCreated) {
    struct Case {
        std::string code;
        long status;
        bool created;
    };
    // A 404 is the one answer that shows the name to be free. With 403 the bucket may well exist
    // and belong to somebody else, and 400 says nothing either way, so in both cases no creation
    // may be tried.
    for (const auto& c : {Case{"404", 404, true}, Case{"403", 403, false}, Case{"400", 400, false}}) {
        SCOPED_TRACE(c.code);
        auto local = std::make_shared<fakes::aws::ScriptedBackend>();
        // Takes the place of the fixture's backend until the end of the loop body, giving each
        // case its own rules and call list. The fixture's AssumeRole rule does not reach this
        // backend, hence the repeated script below.
        fakes::aws::ScopedBackend use(local);
        local->on("AssumeRole").reply(Dict{{"Credentials", kKeys}});
        local->on("HeadBucket").fail(c.code, c.status == 404 ? "Not Found" : "Forbidden", c.status);
        local->on("CreateBucket").reply(Dict::object());
        local->on("PutPublicAccessBlock").reply(Dict::object());
        local->on("PutBucketVersioning").reply(Dict::object());
        testsupport::LogCapture log("kelvo.aws");
        EXPECT_EQ(Aws::createBucketIfneeded(yamlFor()), c.created);
        EXPECT_EQ(local->callsTo("CreateBucket").size(), c.created ? 1u : 0u);
        if (!c.created) {
            // The refusal must also be the last thing logged, so that an operator reading the end
            // of the output sees why the answer was false.
            EXPECT_EQ(log.lines().back().first, base::log::ERROR);
        } else {
            // Outside us-east-1 S3 wants the region named in the request body; the region of the
            // client alone is not enough.
            EXPECT_EQ(local->callsTo("CreateBucket")[0].params["CreateBucketConfiguration"],
                      (Dict{{"LocationConstraint", "eu-west-1"}}));
        }
    }
}

TEST_F(AwsBackup, FailedHardeningStillEnablesVersioningAndAnswersFalse) {
    backend->on("HeadBucket").fail("404", "Not Found", 404);
    backend->on("CreateBucket").reply(Dict::object());
    // Fails the step between creation and versioning. The bucket exists by then, so the remaining
    // step must still run, and the failure shows in the answer instead of cutting the work short.
    backend->on("PutPublicAccessBlock").fail("AccessDenied", "Access Denied", 403);
    backend->on("PutBucketVersioning").reply(Dict::object());
    testsupport::LogCapture log("kelvo.aws");
    EXPECT_FALSE(Aws::createBucketIfneeded(yamlFor("us-east-1")));
    // S3 rejects us-east-1 as a location constraint, so for that region the whole block has to be
    // left out, not filled with the region's name.
    EXPECT_FALSE(base::has(backend->callsTo("CreateBucket")[0].params, "CreateBucketConfiguration"));
    const auto versioning = backend->callsTo("PutBucketVersioning");
    ASSERT_EQ(versioning.size(), 1u);
    EXPECT_EQ(versioning[0].params["ExpectedBucketOwner"], "111122223333");
    const Lines lines = log.lines();
    // Counting back from the end passes over what the earlier steps logged. The two lines belong
    // together: first what failed, at INFO, then the AWS error itself, at ERROR. One more line
    // follows them, which this test leaves open.
    EXPECT_EQ(
        lines[lines.size() - 3],
        std::make_pair(base::log::INFO,
                       std::string("  failed to block public access for S3 bucket bk in 111122223333")));
    EXPECT_EQ(
        lines[lines.size() - 2],
        std::make_pair(base::log::ERROR, std::string("  An error occurred (AccessDenied) when calling the "
                                                     "PutPublicAccessBlock operation: Access Denied")));
}

TEST_F(AwsBackup, PagesAreListedAsTheyAreConsumedAndObjectCallsNameTheOwner) {
    // The first page is cut off and hands out token "t1"; the rule after it answers a request that
    // carries this token. That second reply has no IsTruncated entry, and its absence must end the
    // listing.
    backend->on("ListObjectsV2")
        .reply(Dict{{"Contents", {object("kelvo/acct/a.tf")}},
                    {"IsTruncated", true},
                    {"NextContinuationToken", "t1"}});
    backend->on("ListObjectsV2")
        .where({{"ContinuationToken", "t1"}})
        .reply(Dict{{"Contents", {object("kelvo/acct/b.tf")}}});
    // The body is the key itself, so the content of a restored file tells which object it came
    // from: acct/b.tf must hold "kelvo/acct/b.tf".
    backend->on("GetObject").reply([](const fakes::aws::Call& call) {
        return Dict{{"Body", call.params["Key"]}};
    });
    testsupport::TempDir dir;
    Aws::downloadAllFiles(yamlFor(), dir.file("acct"));
    // The order is the point. GetObject for a.tf comes before the second ListObjectsV2, so a page
    // is requested once the one before it is used up. Listing everything first would give two
    // listings followed by two downloads.
    EXPECT_EQ(backend->operations(), (std::vector<std::string>{"AssumeRole", "ListObjectsV2", "GetObject",
                                                               "ListObjectsV2", "GetObject"}));
    for (const auto& call : backend->calls()) {
        // AssumeRole goes to STS and concerns no bucket, so it has no owner to name.
        if (call.operation != "AssumeRole") {
            EXPECT_EQ(call.params["ExpectedBucketOwner"], "111122223333");
        }
    }
    EXPECT_EQ(dir.read("acct/b.tf"), "kelvo/acct/b.tf");
}

// Every object call names the bucket owner, so a bucket of the same name in another account is
// never written, emptied or read.
TEST_F(AwsBackup, UploadDeleteAndYamlFetchNameTheOwner) {
    backend->on("GetObject").reply(Dict{{"Body", "a: 1\n"}});
    backend->on("PutObject").reply(Dict::object());
    backend->on("DeleteObject").reply(Dict::object());
    testsupport::TempDir dir;
    // The last part of the local folder becomes part of the key, "kelvo/acct/...", so the folder
    // needs this name. It holds exactly one file, which makes uploadAllFiles send exactly one
    // PutObject.
    fs::create_directories(dir.file("acct"));
    std::ofstream(dir.file("acct/main.tf")) << "x";
    struct Case {
        std::string operation;
        std::function<void()> run;
    };
    const std::vector<Case> cases = {
        {"PutObject", [&] { Aws::uploadAllFiles("discovery", yamlFor(), dir.file("acct")); }},
        {"DeleteObject", [&] { Aws::deleteBucketObj(yamlFor(), dir.file("acct"), "tmp/revert.json"); }},
        {"PutObject", [&] { Aws::uploadBucketObj(yamlFor(), dir.file("acct"), "main.tf"); }},
        {"GetObject",
         [&] {
             // The first field, 111122223333, must end up as the bucket owner, not the account in
             // the fourth field. ASSERT_TRUE leaves just this lambda when it fails; the checks in
             // the loop below still run.
             const auto path = Aws::downloadS3Yaml("111122223333,r,bk,444455556666");
             ASSERT_TRUE(path);
             // The fetched file outlives the call, and the caller gets its path. Its parent folder
             // is removed here because it does not lie under this test's TempDir.
             fs::remove_all(fs::path(*path).parent_path());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        c.run();
        const auto calls = backend->callsTo(c.operation);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].params["ExpectedBucketOwner"], "111122223333");
        // PutObject occurs twice in the table. Without the clearing, the second of those cases
        // would find two calls and fail the size check.
        backend->clearCalls();
    }
}

// A single file's upload stores the local file under the key its deletion removes; a file that
// cannot be read is no silent success.
TEST_F(AwsBackup, OneFileIsUploadedUnderTheKeyItsDeletionRemoves) {
    backend->on("PutObject").reply(Dict::object());
    backend->on("DeleteObject").reply(Dict::object());
    testsupport::TempDir dir;
    fs::create_directories(dir.file("acct/tmp"));
    std::ofstream(dir.file("acct/tmp/revert.json")) << "{}";
    Aws::uploadBucketObj(yamlFor(), dir.file("acct"), "tmp/revert.json");
    Aws::deleteBucketObj(yamlFor(), dir.file("acct"), "tmp/revert.json");
    const auto puts = backend->callsTo("PutObject");
    const auto deletes = backend->callsTo("DeleteObject");
    ASSERT_EQ(puts.size(), 1u);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(puts[0].params["Bucket"], "bk");
    // Built from the last part of the local folder and the relative path: ".../acct" with
    // "tmp/revert.json" gives "kelvo/acct/tmp/revert.json". Deletion has to derive the same key,
    // or the uploaded file would stay in the bucket.
    EXPECT_EQ(puts[0].params["Key"], "kelvo/acct/tmp/revert.json");
    EXPECT_EQ(puts[0].params["Key"], deletes[0].params["Key"]);
    // The content travels as a file path beside the parameters, not as a "Body" value within them.
    EXPECT_EQ(puts[0].streams.bodyFile, dir.file("acct/tmp/revert.json"));
    // Missing settings merely raise an alert, but a missing local file throws, so the caller
    // cannot take the upload for done.
    EXPECT_THROW(Aws::uploadBucketObj(yamlFor(), dir.file("acct"), "tmp/missing.json"), base::ValueError);
}

TEST_F(AwsBackup, KeysLeadingOutsideTheFolderAreRefused) {
    // The first key climbs one level out of acct. The second enters a and climbs two, ending at
    // up.tf beside acct. The third leaves "/abs.tf" after the prefix, an absolute path that would
    // replace the folder when joined to it. "ok..tf" has two dots inside a name, not a ".." part,
    // and must pass.
    backend->on("ListObjectsV2")
        .reply(Dict{{"Contents",
                     {object("kelvo/acct/../escaped.tf"), object("kelvo/acct/a/../../up.tf"),
                      object("kelvo/acct//abs.tf"), object("kelvo/acct/ok..tf")}}});
    backend->on("GetObject").reply(Dict{{"Body", "x"}});
    testsupport::TempDir dir;
    testsupport::LogCapture log("kelvo.aws");
    Aws::downloadAllFiles(yamlFor(), dir.file("acct"));
    EXPECT_FALSE(fs::exists(dir.file("escaped.tf")));
    EXPECT_FALSE(fs::exists(dir.file("up.tf")));
    EXPECT_EQ(dir.read("acct/ok..tf"), "x");
    const auto gets = backend->callsTo("GetObject");
    // One call for four keys: a refused key is turned down before its object is fetched, not
    // after.
    ASSERT_EQ(gets.size(), 1u);
    int refused = 0;
    for (const auto& line : log.lines())
        refused +=
            line.first == base::log::ERROR && line.second.starts_with("    **Error** refused kelvo/acct/");
    EXPECT_EQ(refused, 3);
}

// A key that names no file, or a path the local folder cannot take, is refused alone: the
// restore goes on with the next key.
TEST_F(AwsBackup, OddKeysAreRefusedAndTheRestoreGoesOn) {
    // Four odd keys stand before the good one, so sub/last.tf arrives only if none of the refusals
    // ends the loop.
    backend->on("ListObjectsV2")
        .reply(Dict{{"Contents",
                     {object("kelvo/ac"), object("kelvo/acct/sub/."), object("kelvo/acct/folder"),
                      object("kelvo/acct/blocked/x.tf"), object("kelvo/acct/sub/last.tf")}}});
    backend->on("GetObject").reply(Dict{{"Body", "x"}});
    testsupport::TempDir dir;
    const std::string dest = dir.file("acct");
    fs::create_directories(dest + "/folder");
    fs::create_directories(dest + "/sub");
    // A plain file where the key "blocked/x.tf" needs a folder, so making that folder fails on the
    // local side. The other key, "folder", meets the reverse: a folder where a file should go.
    std::ofstream(dest + "/blocked") << "a local file";
    testsupport::LogCapture log("kelvo.aws");
    Aws::downloadAllFiles(yamlFor(), dest);
    EXPECT_EQ(dir.read("acct/sub/last.tf"), "x");
    EXPECT_EQ(backend->callsTo("GetObject").size(), 1u);
    std::vector<std::string> errors;
    for (const auto& [level, text] : log.lines()) {
        if (level == base::log::ERROR) errors.push_back(text);
    }
    // These are beginnings, not whole lines. The last one breaks off after ": ", where the reason
    // given for the failed folder follows, and its wording may vary between systems.
    const std::vector<std::string> expected = {
        "    **Error** refused kelvo/ac: it leads outside " + dest,
        "    **Error** refused kelvo/acct/sub/.: it names no file in " + dest,
        "    **Error** refused kelvo/acct/folder: it names the local folder " + dest + "/folder",
        "    **Error** refused kelvo/acct/blocked/x.tf: cannot make the folder " + dest + "/blocked/: ",
    };
    // ASSERT, not EXPECT, because the loop indexes errors by the length of expected.
    ASSERT_EQ(errors.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(errors[i].starts_with(expected[i])) << errors[i];
}

TEST_F(AwsBackup, InterruptedDownloadLeavesNoFileAndTheNextRestoreFetchesIt) {
    backend->on("ListObjectsV2").reply(Dict{{"Contents", {object("kelvo/acct/tmp/discovery.json")}}});
    // The first fetch breaks off and later ones succeed, so a single script serves both restores.
    backend->on("GetObject").onCall(1).drop();
    backend->on("GetObject").fromCall(2).reply(Dict{{"Body", "{}"}});
    testsupport::TempDir dir;
    EXPECT_ANY_THROW(Aws::downloadAllFiles(yamlFor(), dir.file("acct")));
    // The folder was made before the fetch, as is_empty would throw if it were absent. Nothing may
    // be left in it, neither the target nor a partial file under another name.
    EXPECT_TRUE(fs::is_empty(dir.file("acct/tmp")));
    Aws::downloadAllFiles(yamlFor(), dir.file("acct"));
    EXPECT_EQ(dir.read("acct/tmp/discovery.json"), "{}");
}

TEST_F(AwsBackup, DryRunCreatesFoldersButFetchesDeletesAndUploadsNothing) {
    // x.log is listed but appears in none of the expected lines: the restore passes over it
    // without a word.
    backend->on("ListObjectsV2")
        .reply(Dict{{"Contents", {object("kelvo/acct/a/b.tf"), object("kelvo/acct/x.log")}}});
    Aws::setDryRun();
    testsupport::TempDir dir;
    testsupport::LogCapture log("kelvo.aws");
    Aws::downloadAllFiles(yamlFor(), dir.file("acct"));
    Aws::deleteBucketObj(yamlFor(), dir.file("acct"), "tmp/revert.json");
    // No local a/b.tf exists, as the dry restore fetched nothing. A live upload of a missing file
    // throws; the dry run just logs its line.
    Aws::uploadBucketObj(yamlFor(), dir.file("acct"), "a/b.tf");
    EXPECT_TRUE(fs::is_directory(dir.file("acct/a")));
    EXPECT_FALSE(fs::exists(dir.file("acct/a/b.tf")));
    EXPECT_EQ(log.lines(), (Lines{{base::log::INFO, "- Download S3 bk/kelvo/acct to " + dir.file("acct")},
                                  {base::log::INFO, "  kelvo/acct/a/b.tf"},
                                  {base::log::INFO, "- Delete tmp/revert.json in S3"},
                                  {base::log::INFO, "- Upload a/b.tf to S3"}}));
    EXPECT_TRUE(backend->callsTo("GetObject").empty());
    EXPECT_TRUE(backend->callsTo("DeleteObject").empty());
    EXPECT_TRUE(backend->callsTo("PutObject").empty());
}

TEST_F(AwsBackup, ListingWithoutAClientOrFilteredByText) {
    testsupport::LogCapture log("kelvo.aws");
    int seen = 0;
    // Without a client the callback must not be called at all. The comma expression counts the
    // object and then returns true.
    Aws::listAllFiles("bk", "", "", nullptr, [&](const kelvo::S3Object&) { return ++seen, true; });
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(log.lines(),
              (Lines{{base::log::WARNING, "  **Alert** failed to listAllFiles - no access to S3."}}));

    // The filter text may stand anywhere in the key: it is found after a folder in the first and
    // at the start of the third, while main.tf drops out.
    backend->on("ListObjectsV2")
        .reply(Dict{{"Contents",
                     {object("kelvo/a/revert.json"), object("kelvo/b/main.tf"), object("revert.json.old")}}});
    auto s3 = Aws::getS3Access(yamlFor());
    std::vector<std::string> keys;
    Aws::listAllFiles("bk", "", "revert", &*s3,
                      [&](const kelvo::S3Object& o) { return keys.push_back(o.key), true; });
    EXPECT_EQ(keys, (std::vector<std::string>{"kelvo/a/revert.json", "revert.json.old"}));
}

TEST_F(AwsBackup, YamlFetchValueMustHaveFourFields) {
    // Empty fields count as components, so the trailing comma in "a,b,c,d," makes five, not four.
    for (const auto& [value, count] :
         std::vector<std::pair<std::string, int>>{{"", 1}, {"a,b,c", 3}, {"a,b,c,d,", 5}}) {
        testsupport::LogCapture log("kelvo.aws");
        EXPECT_FALSE(Aws::downloadS3Yaml(value));
        EXPECT_EQ(log.lines().back(),
                  std::make_pair(base::log::ERROR, "  s3_yaml_download should have 4 components - found " +
                                                       std::to_string(count) + " instead"));
    }
    // The number of fields is checked before the role is assumed, so a malformed value costs no
    // call.
    EXPECT_TRUE(backend->calls().empty());
}

TEST_F(AwsBackup, YamlFetchWithARefusedRoleSaysAccessFailed) {
    backend->on("AssumeRole").fail("AccessDenied", "not allowed", 403);
    testsupport::LogCapture log("kelvo");
    // An empty role field still leaves four components, so the value passes the count and the
    // request goes out with an ARN that ends in "role/". The failure is then reported twice: the
    // AWS error first, the plain summary last.
    EXPECT_FALSE(Aws::downloadS3Yaml("111122223333,,bk,444455556666"));
    const Lines lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[lines.size() - 2].second.starts_with("**Error** "));
    EXPECT_EQ(lines.back(), std::make_pair(base::log::ERROR, std::string("  Access to S3 failed")));
    EXPECT_EQ(backend->callsTo("AssumeRole")[0].params["RoleArn"], "arn:aws:iam::111122223333:role/");
}

}  // namespace
