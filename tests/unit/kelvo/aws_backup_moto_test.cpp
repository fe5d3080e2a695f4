// The S3 backup of account folders against moto: bucket check, creation and hardening,
// upload and restore of a folder, big files, interrupted restores, the YAML fetch and object
// deletion.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "cloud/http/http.hpp"
#include "kelvo/aws.hpp"
#include "support/logcapture.hpp"
#include "support/loopback_server.hpp"
#include "support/memory.hpp"
#include "support/moto/moto_server.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using base::Dict;
using kelvo::Aws;
using testsupport::moto::kDefaultAccountId;
using Lines = std::vector<std::pair<int, std::string>>;

// The account moto answers for by default. The expected log lines and alerts are built from it as
// well, so settings and expectations cannot drift apart.
const std::string kAccount = kDefaultAccountId;

// The default output folder does not exist, which is enough for tests that only deal with the
// bucket. Tests that upload or download pass the path of their temporary directory, because the
// logs to upload are looked up in log/ below it.
Dict yamlFor(const std::string& bucket, const std::string& region,
             const std::string& output = "/nonexistent") {
    return {
        {"aws",
         {{"s3", {{"name", bucket}, {"account", kAccount}, {"region", region}, {"role_name", "backup"}}}}},
        {"terraform", {{"terraform_output", output}}}};
}

void writeFile(const std::string& path, const std::string& content) {
    // An ofstream does not create missing folders, so a path such as a/b/c.tf needs its parents
    // first.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << content;
}

std::string readFile(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, so a missing file fails a comparison
    // with real content instead of throwing here.
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Relative path to content of every file below root.
std::map<std::string, std::string> treeOf(const std::string& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Only files are recorded. An empty folder left behind by a restore therefore does not
        // show up in a comparison.
        if (!entry.is_regular_file()) continue;
        tree[fs::relative(entry.path(), root).string()] = readFile(entry.path());
    }
    return tree;
}

// Matches level and complete text but ignores the position, for tests that do not care which other
// lines were logged around it.
bool hasLine(const Lines& lines, int level, const std::string& text) {
    for (const auto& line : lines)
        if (line.first == level && line.second == text) return true;
    return false;
}

// Runs every test between two resets of the state that Aws keeps in static form, so that tests in
// one process do not influence each other.
class AwsBackupMoto : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        MotoTest::SetUp();
        Aws::resetForTest();
    }
    void TearDown() override {
        // Undoes SetUp in reverse order. A test that changes a setting, such as the one calling
        // setDryRun, does not restore it itself and relies on this reset.
        Aws::resetForTest();
        MotoTest::TearDown();
    }

    // Lists with a client of its own instead of going through Aws, so the result shows what is
    // really stored. An empty bucket has no Contents in its answer, hence the empty array as
    // fallback. One call is enough, as the tests store far fewer keys than the 1000 that fit on a
    // page.
    std::set<std::string> keysIn(const std::string& bucket, const std::string& region = "us-east-1") {
        cloud::aws::Client s3("s3", region);
        std::set<std::string> keys;
        for (const auto& entry :
             base::get(s3.call("ListObjectsV2", {{"Bucket", bucket}}), "Contents", Dict::array()))
            keys.insert(entry["Key"].get<std::string>());
        return keys;
    }
};

TEST_F(AwsBackupMoto, MissingBucketIsCreatedInItsRegionAndHardenedThenPassesTheCheck) {
    // us-east-1 is the special case of S3: a bucket is created there without a location
    // constraint, while any other region has to be named in the request.
    for (const std::string region : {"us-east-1", "eu-west-1"}) {
        SCOPED_TRACE(region);
        const std::string bucket = "backup-" + region;
        testsupport::LogCapture log("kelvo");
        EXPECT_TRUE(Aws::createBucketIfneeded(yamlFor(bucket, region)));
        const Lines expectCreated = {
            {base::log::INFO, "- Check if S3 bucket " + bucket + " exists"},
            {base::log::INFO, "  S3 bucket " + bucket + " Not Found"},
            {base::log::INFO, "  created S3 bucket " + bucket + " in account " + kAccount},
            {base::log::INFO, "  blocked public access to S3 bucket " + bucket + " in " + kAccount},
            {base::log::INFO, "  enabled versioning for S3 bucket " + bucket + " in " + kAccount}};
        // Comparing the whole list also checks the order (not found, created, blocked, versioned)
        // and that nothing else was logged.
        EXPECT_EQ(log.lines(), expectCreated);

        cloud::aws::Client s3("s3", region);
        const Dict location =
            base::get(s3.call("GetBucketLocation", {{"Bucket", bucket}}), "LocationConstraint");
        // S3 reports no location for us-east-1. Depending on how the empty XML element is parsed
        // it arrives as null or as an empty string, so both are accepted.
        if (region == "us-east-1")
            EXPECT_TRUE(location.is_null() || location == "") << location;
        else
            EXPECT_EQ(location, region);

        // The second call gets the same settings and finds the bucket made by the first. It passes
        // only because the first call left versioning on and public access blocked.
        log.clear();
        EXPECT_TRUE(Aws::createBucketIfneeded(yamlFor(bucket, region)));
        const Lines expectFound = {
            {base::log::INFO, "- Check if S3 bucket " + bucket + " exists"},
            {base::log::INFO, "  found S3 bucket " + bucket + " in account " + kAccount}};
        EXPECT_EQ(log.lines(), expectFound);
    }
}

TEST_F(AwsBackupMoto, ExistingBucketThatIsNotVersionedOrOpenToThePublicFailsTheCheck) {
    cloud::aws::Client s3("s3", "us-east-1");
    const Dict allFlags = {{"BlockPublicAcls", true},
                           {"IgnorePublicAcls", true},
                           {"BlockPublicPolicy", true},
                           {"RestrictPublicBuckets", true}};
    // One bucket with a single thing wrong, and the alert expected for it.
    struct Case {
        std::string bucket;
        std::string versioning;  // "" never versioned
        Dict publicAccessBlock;  // null: none set
        std::string alert;
        bool errorLine;
    };
    // Three of the four flags stay on, which shows that one missing flag is enough to fail the
    // check.
    Dict oneOff = allFlags;
    oneOff["IgnorePublicAcls"] = false;
    const std::string closed = " in " + kAccount + " is NOT fully disabled for public access";
    const std::vector<Case> cases = {
        {"never-versioned", "", allFlags,
         "  **Alert** versioning disabled for S3 bucket never-versioned in " + kAccount, false},
        {"suspended", "Suspended", allFlags,
         "  **Alert** versioning disabled for S3 bucket suspended in " + kAccount, false},
        {"one-flag-off", "Enabled", oneOff, "  **Alert** S3 bucket one-flag-off" + closed, false},
        {"no-block", "Enabled", nullptr, "  **Alert** S3 bucket no-block" + closed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bucket);
        s3.call("CreateBucket", {{"Bucket", c.bucket}});
        // Versioning is switched on before it is suspended, so this bucket has really been
        // versioned once. The bucket "suspended" gets two calls, "one-flag-off" one and
        // "never-versioned" none.
        if (c.versioning == "Suspended")
            s3.call("PutBucketVersioning",
                    {{"Bucket", c.bucket}, {"VersioningConfiguration", {{"Status", "Enabled"}}}});
        if (!c.versioning.empty())
            s3.call("PutBucketVersioning",
                    {{"Bucket", c.bucket}, {"VersioningConfiguration", {{"Status", c.versioning}}}});
        if (!c.publicAccessBlock.is_null())
            s3.call("PutPublicAccessBlock",
                    {{"Bucket", c.bucket}, {"PublicAccessBlockConfiguration", c.publicAccessBlock}});

        // Capturing starts after the bucket is prepared, so only the lines of the check itself are
        // counted.
        testsupport::LogCapture log("kelvo");
        EXPECT_FALSE(Aws::createBucketIfneeded(yamlFor(c.bucket, "us-east-1")));
        const Lines lines = log.lines();
        EXPECT_TRUE(hasLine(lines, base::log::WARNING, c.alert));
        int errors = 0;
        // The comparison adds 1 for each ERROR line. Only "no-block" expects one: it has no public
        // access configuration at all, whereas the other buckets have one that can be read.
        for (const auto& line : lines) errors += line.first == base::log::ERROR;
        EXPECT_EQ(errors, c.errorLine ? 1 : 0);
    }
    // Nothing was changed on the failing buckets.
    EXPECT_FALSE(base::has(s3.call("GetBucketVersioning", {{"Bucket", "never-versioned"}}), "Status"));
}

TEST_F(AwsBackupMoto, UploadedFolderIsRestoredWithTheFiltersApplied) {
    testsupport::TempDir out;
    // The last part of the folder name becomes part of the object keys: main.tf in this folder is
    // stored as kelvo/111122223333/main.tf.
    const std::string account = out.file("111122223333");
    writeFile(account + "/main.tf", "terraform {}\n");
    writeFile(account + "/terraform.tfstate", "state");
    writeFile(account + "/main.tf.backup", "old");
    writeFile(account + "/.terraform.lock.hcl", "lock");
    writeFile(account + "/.terraform/modules/m.tf", "module");
    writeFile(account + "/tmp/discovery.json", "{}");
    writeFile(account + "/a/b/c.tf", "deep");
    // The logs lie beside the account folder, not in it. They are uploaded under tmp/ with the
    // first argument of the upload as prefix, so log/kelvo.log becomes tmp/discovery-kelvo.log.
    writeFile(out.file("log/kelvo.log"), "log lines");
    writeFile(out.file("log/kelvo.alert.log"), "alert lines");
    const Dict yaml = yamlFor("backup", "us-east-1", out.path());
    ASSERT_TRUE(Aws::createBucketIfneeded(yaml));

    testsupport::LogCapture log("kelvo.aws");
    Aws::uploadAllFiles("discovery", yaml, account);
    // The second upload writes the account files to the same keys and adds only its own two logs:
    // 3 files + 2 + 2 logs make the 7 keys below. The state file, the .backup file, the lock file
    // and the .terraform folder are left out.
    Aws::uploadAllFiles("switch", yaml, account);
    EXPECT_EQ(keysIn("backup"), (std::set<std::string>{
                                    "kelvo/111122223333/main.tf",
                                    "kelvo/111122223333/tmp/discovery.json",
                                    "kelvo/111122223333/a/b/c.tf",
                                    "kelvo/111122223333/tmp/discovery-kelvo.log",
                                    "kelvo/111122223333/tmp/discovery-kelvo.alert.log",
                                    "kelvo/111122223333/tmp/switch-kelvo.log",
                                    "kelvo/111122223333/tmp/switch-kelvo.alert.log",
                                }));
    EXPECT_TRUE(
        hasLine(log.lines(), base::log::INFO, "  " + account + "/main.tf to kelvo/111122223333/main.tf"));

    testsupport::TempDir restore;
    // Neither folder of this path exists yet, so the restore has to create both. The last part
    // must be the account number again, since it selects the objects to fetch.
    const std::string target = restore.file("nested/111122223333");
    log.clear();
    Aws::downloadAllFiles(yaml, target);
    const std::map<std::string, std::string> expected = {
        {"main.tf", "terraform {}\n"}, {"tmp/discovery.json", "{}"}, {"a/b/c.tf", "deep"}};
    // The four logs are in the bucket but must not come back, and no temporary file may remain.
    EXPECT_EQ(treeOf(target), expected);
    EXPECT_EQ(log.lines().front(),
              std::make_pair(base::log::INFO, "- Download S3 backup/kelvo/111122223333 to " + target));

    // A second restore keeps what is there and fetches nothing.
    writeFile(target + "/main.tf", "edited");
    log.clear();
    Aws::downloadAllFiles(yaml, target);
    // All three files from the first restore are present, so each gives one skip line, and the
    // edited main.tf must survive.
    int skips = 0;
    for (const auto& line : log.lines()) skips += line.second == "    file exist - skipped";
    EXPECT_EQ(skips, 3);
    EXPECT_EQ(restore.read("nested/111122223333/main.tf"), "edited");
}

TEST_F(AwsBackupMoto, BigFileGoesUpAndComesBackWithoutBeingHeldInMemory) {
    testsupport::TempDir out;
    const std::string account = out.file("111122223333");
    fs::create_directories(account);
    // 24 MiB against the limit of 6 MiB at the end: holding the content in memory even once, in
    // either direction, would exceed it.
    const std::size_t size = 24U << 20;
    testsupport::writeFilledFile(account + "/terraform.state.json", size, 's');
    const Dict yaml = yamlFor("backup", "us-east-1", out.path());
    ASSERT_TRUE(Aws::createBucketIfneeded(yaml));  // also loads what the clients need once

    testsupport::TempDir restore;
    const testsupport::PeakMemory peak;
    Aws::uploadAllFiles("discovery", yaml, account);
    Aws::downloadAllFiles(yaml, restore.file("111122223333"));
    const long growthKb = peak.growthKb();
    // Proves that the content really made the round trip, so the low memory use does not come from
    // a transfer that was skipped or cut short.
    EXPECT_EQ(fs::file_size(restore.file("111122223333/terraform.state.json")), size);
    EXPECT_LT(growthKb, 6 * 1024) << "peak RSS grew by " << growthKb << " kB";
}

// S3 on a loopback server whose answer to one object breaks off mid-body (STS stays on moto).
class AwsBackupInterrupted : public AwsBackupMoto {
protected:
    void SetUp() override {
        AwsBackupMoto::SetUp();
        // Two objects are listed: one the test already has on disk and one it has to fetch.
        // IsTruncated is false, so the client does not ask for another page.
        server_.server().Get("/bk", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(
                "<ListBucketResult><Name>bk</Name><KeyCount>2</KeyCount><IsTruncated>false</IsTruncated>"
                "<Contents><Key>kelvo/111122223333/main.tf</Key>"
                "<LastModified>2026-01-01T00:00:00.000Z</LastModified></Contents>"
                "<Contents><Key>kelvo/111122223333/tmp/discovery.json</Key>"
                "<LastModified>2026-01-01T00:00:00.000Z</LastModified></Contents></ListBucketResult>",
                "application/xml");
        });
        server_.server().Get("/bk/(.*)", [this](const httplib::Request&, httplib::Response& res) {
            const std::string body(1 << 20, 'j');
            // The full 1048576 bytes are announced as length, which is how the client can tell
            // that a shorter body is incomplete.
            res.set_content_provider(body.size(), "application/octet-stream",
                                     [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                                         // While cut_ is set, the first call sends 4096 bytes and
                                         // the next one, at offset 4096, returns false. The
                                         // connection then ends with 1044480 bytes missing. With
                                         // cut_ cleared, the first call sends everything.
                                         if (offset > 0 && cut_) return false;
                                         sink.write(body.data() + offset, cut_ ? 4096 : body.size() - offset);
                                         return true;
                                     });
        });
        server_.start();
        // Set after the base SetUp and for S3 alone, so the other services keep the endpoint they
        // were given there.
        env_.set("AWS_ENDPOINT_URL_S3", server_.url());
    }

    testsupport::LoopbackServer server_;
    testsupport::ScopedEnv env_;
    // Atomic because the test changes it while the server reads it on its own threads.
    std::atomic<bool> cut_{true};
};

TEST_F(AwsBackupInterrupted, BrokenDownloadLeavesTheFolderAsItWasAndTheNextRestoreCompletesIt) {
    testsupport::TempDir out;
    const std::string account = out.file("111122223333");
    // This file exists before the restore, so it is skipped and only discovery.json runs into the
    // broken answer.
    writeFile(account + "/main.tf", "mine");
    const Dict yaml = yamlFor("bk", "us-east-1", out.path());
    const base::clock::FakeClock clock;  // the retries of the broken answer wait for nothing

    EXPECT_THROW(Aws::downloadAllFiles(yaml, account), cloud::http::ConnectionError);
    // Neither a partial discovery.json nor a temporary file may stay behind. A partial file under
    // the final name would be taken as existing and skipped by the next restore.
    EXPECT_EQ(treeOf(account), (std::map<std::string, std::string>{{"main.tf", "mine"}}));

    cut_ = false;
    Aws::downloadAllFiles(yaml, account);
    // The server would have answered with a body of j characters, so "mine" shows that the local
    // file was not replaced.
    EXPECT_EQ(readFile(account + "/main.tf"), "mine");
    EXPECT_EQ(readFile(account + "/tmp/discovery.json"), std::string(1 << 20, 'j'));
    // Restored files get the mode of any new file, not the private one of the temporary.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // umask can only be read by setting it, so it was set to 0 and put back at once. With a mask
    // of 022 the expected mode is 0666 & ~022 = 0644.
    EXPECT_EQ(fs::status(account + "/tmp/discovery.json").permissions(), fs::perms(0666 & ~mask));
}

TEST_F(AwsBackupMoto, DryRunLogsTheUploadButSendsNothing) {
    testsupport::TempDir out;
    writeFile(out.file("111122223333/main.tf"), "x");
    const Dict yaml = yamlFor("backup", "us-east-1", out.path());
    ASSERT_TRUE(Aws::createBucketIfneeded(yaml));
    // Switched on only after the bucket was created, because the listing at the end needs a real
    // bucket.
    Aws::setDryRun();
    testsupport::LogCapture log("kelvo.aws");
    Aws::uploadAllFiles("discovery", yaml, out.file("111122223333"));
    EXPECT_EQ(log.lines(), (std::vector<std::pair<int, std::string>>{
                               {base::log::INFO, "- Upload " + out.file("111122223333") + " to S3"},
                               {base::log::INFO, "  " + out.file("111122223333/main.tf") +
                                                     " to kelvo/111122223333/main.tf"}}));
    // The log looks like that of a real upload, so only the listing can show that nothing was
    // sent.
    EXPECT_TRUE(keysIn("backup").empty());
}

TEST_F(AwsBackupMoto, YamlIsFetchedIntoAPrivateFolder) {
    cloud::aws::Client s3("s3", "us-east-1");
    s3.call("CreateBucket", {{"Bucket", "backup"}});
    s3.call("PutObject",
            {{"Bucket", "backup"}, {"Key", "kelvo/444455556666/tmp/discovery.yaml"}, {"Body", "a: 1\n"}});

    // The last field selects the folder in the bucket: 444455556666 leads to
    // kelvo/444455556666/tmp/discovery.yaml.
    const auto path = Aws::downloadS3Yaml(kAccount + ",backup,backup,444455556666");
    ASSERT_TRUE(path);
    EXPECT_NE(*path, "/tmp/discovery.yaml");
    EXPECT_EQ(readFile(*path), "a: 1\n");
    struct stat st {};
    ASSERT_EQ(::stat(fs::path(*path).parent_path().c_str(), &st), 0);
    // The mask drops the file type bits from st_mode. 0700 means that only the owner can enter the
    // folder or list it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The fetched file and its folder outlive the call, so the test removes them itself.
    fs::remove_all(fs::path(*path).parent_path());

    testsupport::LogCapture log("kelvo.aws");
    // An object that does not exist gives an empty result and a logged error, not an exception.
    EXPECT_FALSE(Aws::downloadS3Yaml(kAccount + ",backup,backup,999999999999"));
    const Lines lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].first, base::log::ERROR);
    EXPECT_TRUE(
        lines[1].second.starts_with("An error occurred (NoSuchKey) when calling the GetObject operation"))
        << lines[1].second;
}

TEST_F(AwsBackupMoto, DeletedObjectIsNoLongerRestored) {
    testsupport::TempDir out;
    const std::string account = out.file("111122223333");
    writeFile(account + "/tmp/revert.json", "{}");
    writeFile(account + "/main.tf", "x");
    const Dict yaml = yamlFor("backup", "us-east-1", out.path());
    ASSERT_TRUE(Aws::createBucketIfneeded(yaml));
    Aws::uploadAllFiles("discovery", yaml, account);

    Aws::deleteBucketObj(yaml, account, "tmp/revert.json");
    // The bucket is versioned, so the delete only puts a marker on top of the object. A listing
    // leaves out objects whose latest version is such a marker.
    EXPECT_EQ(keysIn("backup"), std::set<std::string>{"kelvo/111122223333/main.tf"});
    // Never uploaded: the request is still sent and nothing is said.
    testsupport::LogCapture log("kelvo.aws");
    // S3 answers the deletion of an unknown key with success, so the announcement is the only line
    // in the log.
    Aws::deleteBucketObj(yaml, account, "terraform-import-associations.sh");
    EXPECT_EQ(log.lines(), (Lines{{base::log::INFO, "- Delete terraform-import-associations.sh in S3"}}));
}

}  // namespace
