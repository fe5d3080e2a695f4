// S3 through the real backend: bucket and object calls and file transfers against moto,
// region redirects against a loopback server, and role credentials from STS.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/error.hpp"
#include "cloud/aws/client.hpp"
#include "cloud/aws/resources.hpp"
#include "cloud/aws/s3addressing.hpp"
#include "cloud/aws/s3transfer.hpp"
#include "support/env.hpp"
#include "support/loopback_server.hpp"
#include "support/memory.hpp"
#include "support/moto/moto_server.hpp"
#include "support/tempdir.hpp"

namespace cloud::aws::s3 {
namespace {

namespace fs = std::filesystem;
using testsupport::writeFilledFile;
using testsupport::moto::kDefaultAccountId;

base::Dict j(const char* text) { return base::Dict::parse(text); }

// Shared setup for the tests that talk to moto.
class S3OnMoto : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        MotoTest::SetUp();
        // Remembered bucket regions outlive a single client, so a region learned in one test could
        // send a later test's request for the same bucket name elsewhere.
        forgetBucketRegions();
    }
    // Turns the outcome of a call into one comparable string: code, a space and the message, or
    // "no error" when nothing was thrown. Exceptions other than ClientError pass through and fail
    // the test.
    std::string code(const std::function<void()>& call) {
        try {
            call();
        } catch (const ClientError& e) {
            return e.code() + " " + e.message();
        }
        return "no error";
    }
};

TEST_F(S3OnMoto, BucketCheckCreationAndHardening) {
    Client s3("s3", "eu-west-1");
    // These parameters go with most calls below, so each of them also states which account must
    // own the bucket.
    const base::Dict owned{{"Bucket", "kelvo-backup"}, {"ExpectedBucketOwner", kDefaultAccountId}};
    // A HEAD answer has no body to carry an error code, so the status stands in as the code and
    // its reason phrase as the message.
    EXPECT_EQ(code([&] { s3.call("HeadBucket", owned); }), "404 Not Found");
    s3.call("CreateBucket", j(R"({"Bucket": "kelvo-backup",
        "CreateBucketConfiguration": {"LocationConstraint": "eu-west-1"}})"));
    EXPECT_EQ(s3.call("HeadBucket", owned)["ResponseMetadata"]["HTTPStatusCode"], 200);

    // A bucket whose versioning was never set answers without a Status at all, so callers must
    // test for the key before reading it.
    EXPECT_FALSE(s3.call("GetBucketVersioning", owned).contains("Status"));
    // Searching backwards from position 0 can only match at the start, so the result is 0 exactly
    // when the text begins with the code. The message after it stays open.
    EXPECT_EQ(code([&] {
                  s3.call("GetPublicAccessBlock", owned);
              }).rfind("NoSuchPublicAccessBlockConfiguration", 0),
              0U);

    // A copy, so the shared parameters stay free of the settings added here.
    auto put = owned;
    put["PublicAccessBlockConfiguration"] = j(R"({"BlockPublicAcls": true, "IgnorePublicAcls": true,
        "BlockPublicPolicy": true, "RestrictPublicBuckets": true})");
    s3.call("PutPublicAccessBlock", put);
    // Starting again from the shared parameters drops the public access block, which does not
    // belong in the versioning request.
    put = owned;
    put["VersioningConfiguration"] = j(R"({"MFADelete": "Disabled", "Status": "Enabled"})");
    s3.call("PutBucketVersioning", put);

    // Reading both settings back shows that the nested structures and booleans survive the trip to
    // XML and back.
    EXPECT_EQ(s3.call("GetBucketVersioning", owned)["Status"], "Enabled");
    EXPECT_EQ(s3.call("GetPublicAccessBlock", owned)["PublicAccessBlockConfiguration"],
              j(R"({"BlockPublicAcls": true, "IgnorePublicAcls": true, "BlockPublicPolicy": true,
                   "RestrictPublicBuckets": true})"));
    // us-east-1 takes no location constraint
    Client east("s3", "us-east-1");
    east.call("CreateBucket", {{"Bucket", "kelvo-east"}});
    EXPECT_EQ(east.call("HeadBucket", {{"Bucket", "kelvo-east"}})["ResponseMetadata"]["HTTPStatusCode"], 200);
}

TEST_F(S3OnMoto, FilesUpListedPageByPageDownAndDeleted) {
    testsupport::TempDir dir;
    Client s3 = resources::S3Resource("us-east-1").client();
    s3.call("CreateBucket", {{"Bucket", "kelvo-backup"}});
    // Three keys share the prefix listed below and the fourth must be left out. The key with a
    // space and a plus sign needs correct escaping in the URL, both when it is signed and when it
    // is sent.
    const std::vector<std::string> keys{"kelvo/1/main.tf", "kelvo/1/tmp/discovery.json", "kelvo/1/a b/c+d.tf",
                                        "kelvo/2/main.tf"};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Every file gets its own length and letter, so mixed-up contents would show. The third,
        // at index 2, is 1002 bytes of 'c', which is what the download is compared with.
        writeFilledFile(dir.file("up" + std::to_string(i)), 1000 + i, static_cast<char>('a' + i));
        uploadFile(s3, dir.file("up" + std::to_string(i)), "kelvo-backup", keys[i]);
    }

    std::vector<std::string> listed;
    int pages = 0;
    // Three keys match and a page holds at most two, so the listing needs two pages, of two keys
    // and one.
    s3.paginate("ListObjectsV2", j(R"({"Bucket": "kelvo-backup", "Prefix": "kelvo/1/", "MaxKeys": 2})"),
                [&](const base::Dict& page) {
                    ++pages;
                    // The default is an empty array, so a page without Contents adds nothing
                    // instead of failing.
                    for (const auto& o : base::get(page, "Contents", base::Dict::array()))
                        listed.push_back(o["Key"]);
                    // True lets the paging go on to the next page.
                    return true;
                });
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"kelvo/1/a b/c+d.tf", "kelvo/1/main.tf",
                                                "kelvo/1/tmp/discovery.json"}));
    EXPECT_EQ(pages, 2);

    downloadFile(s3, "kelvo-backup", "kelvo/1/a b/c+d.tf", dir.file("down"));
    EXPECT_EQ(dir.read("down"), std::string(1002, 'c'));

    s3.call("DeleteObject", {{"Bucket", "kelvo-backup"}, {"Key", "kelvo/1/a b/c+d.tf"}});
    // The target already has content, which a failed download must leave untouched; writing
    // straight into the target would destroy it.
    writeFilledFile(dir.file("kept"), 10, 'k');
    EXPECT_EQ(code([&] { downloadFile(s3, "kelvo-backup", "kelvo/1/a b/c+d.tf", dir.file("kept")); }),
              "NoSuchKey The specified key does not exist.");
    EXPECT_EQ(dir.read("kept"), std::string(10, 'k'));
    EXPECT_EQ(code([&] {
                  downloadFile(s3, "kelvo-backup", "kelvo/none", dir.file("absent"));
              }).rfind("NoSuchKey", 0),
              0U);
    // Nor may a failed download leave an empty or partial file where there was none.
    EXPECT_FALSE(fs::exists(dir.file("absent")));
    // A missing local file is reported as ValueError, which keeps it apart from errors that S3
    // answers with.
    EXPECT_THROW(uploadFile(s3, dir.file("no-such-file"), "kelvo-backup", "k"), base::ValueError);
}

TEST_F(S3OnMoto, TwentyMebibytesUpAndDownKeepMemoryFlat) {
    testsupport::TempDir dir;
    Client s3("s3", "us-east-1");
    s3.call("CreateBucket", {{"Bucket", "kelvo-big"}});
    // 20 shifted left by 20 bits is 20,971,520 bytes.
    const std::size_t size = 20U << 20;
    writeFilledFile(dir.file("big"), size, 'z');
    // Created after the file is written, so the growth it reports is that of the two transfers.
    // The value is taken before the checks for the same reason.
    const testsupport::PeakMemory peak;
    uploadFile(s3, dir.file("big"), "kelvo-big", "big");
    downloadFile(s3, "kelvo-big", "big", dir.file("back"));
    const long peakGrowthKb = peak.growthKb();
    EXPECT_EQ(fs::file_size(dir.file("back")), size);
    // The limit is 6144 kB, under a third of the file, so holding the whole body in memory in
    // either direction would exceed it.
    EXPECT_LT(peakGrowthKb, 6 * 1024) << "peak RSS grew by " << peakGrowthKb << " kB";
}

TEST_F(S3OnMoto, AssumedRoleCredentialsSignFurtherCalls) {
    Client sts("sts", "us-east-1");
    auto reply = sts.call("AssumeRole", {{"RoleArn", "arn:aws:iam::123456789012:role/norvalis-role-app"},
                                         {"RoleSessionName", "NorvalisMigration"}});
    // A reference into the reply, which therefore has to stay alive until the resource below has
    // been built.
    const auto& c = reply.at("Credentials");
    for (const char* field : {"AccessKeyId", "SecretAccessKey", "SessionToken"})
        EXPECT_FALSE(c.at(field).get<std::string>().empty()) << field;
    // Temporary credentials need all three parts; the session token has to go along with every
    // request signed by this key.
    resources::S3Resource s3("us-east-1", {c["AccessKeyId"], c["SecretAccessKey"], c["SessionToken"]});
    s3.client().call("CreateBucket", {{"Bucket", "kelvo-role"}});
    EXPECT_EQ(
        s3.client().call("HeadBucket", {{"Bucket", "kelvo-role"}})["ResponseMetadata"]["HTTPStatusCode"],
        200);
}

// A server that holds the bucket in eu-west-1 and redirects requests signed for any other
// region, as S3 does.
TEST(S3Redirect, ABucketInAnotherRegionIsReachedThereAndRemembered) {
    // The first request must start out in the wrong region, which a region remembered from an
    // earlier test would prevent.
    forgetBucketRegions();
    std::mutex mutex;
    std::vector<std::string> scopes;
    testsupport::LoopbackServer server;
    // Runs on the server's threads while the test waits on the main one, so the mutex guards the
    // list of scopes.
    auto handler = [&](const httplib::Request& req, httplib::Response& res) {
        auto auth = req.get_header_value("Authorization");
        std::lock_guard lock(mutex);
        // The Credential part of the Authorization header ends in date, region, service and
        // aws4_request. The region the client signed for can thus be read without checking the
        // signature.
        bool home = auth.find("/eu-west-1/s3/aws4_request") != std::string::npos;
        scopes.push_back(home ? "eu-west-1" : "other");
        // Sent with the 301 as well as the 200: the first tells the client where to go, the second
        // supplies the BucketRegion checked below.
        res.set_header("x-amz-bucket-region", "eu-west-1");
        if (home) {
            res.status = 200;
            // Only GET gets a body. A HEAD answer cannot have one, so there the client has to
            // learn the region from the header alone.
            if (req.method == "GET")
                res.set_content("<ListBucketResult><Name>far</Name><KeyCount>0</KeyCount></ListBucketResult>",
                                "application/xml");
            return;
        }
        res.status = 301;
        if (req.method == "GET")
            res.set_content("<Error><Code>PermanentRedirect</Code><Message>elsewhere</Message></Error>",
                            "application/xml");
    };
    server.server().Get("/far", handler);
    server.server().Options("/far", handler);
    // HEAD is answered here before routing, whatever its path; other methods return Unhandled and
    // go on to the routes.
    server.server().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "HEAD") return httplib::Server::HandlerResponse::Unhandled;
        handler(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    server.start();
    testsupport::ScopedEnv env;
    // Clears the AWS settings of the machine, then supplies an endpoint and keys, so neither
    // credential files nor the metadata service are consulted. This must come before the client is
    // used.
    env.unsetPrefixed("AWS_")
        .set("AWS_ENDPOINT_URL_S3", server.url())
        .set("AWS_ACCESS_KEY_ID", "AKIDTEST")
        .set("AWS_SECRET_ACCESS_KEY", "throwaway")
        .set("AWS_SHARED_CREDENTIALS_FILE", "/dev/null")
        .set("AWS_CONFIG_FILE", "/dev/null")
        .set("AWS_EC2_METADATA_DISABLED", "true");

    Client s3("s3", "us-east-1");
    auto head = s3.call("HeadBucket", {{"Bucket", "far"}});
    EXPECT_EQ(head["BucketRegion"], "eu-west-1");
    // The call took two requests, but following a redirect does not count as a retry.
    EXPECT_EQ(head["ResponseMetadata"]["RetryAttempts"], 0);
    s3.call("ListObjectsV2", {{"Bucket", "far"}});
    // The list is shared with the handler, so it is read under the same lock.
    std::lock_guard lock(mutex);
    // The HEAD signed for us-east-1 is redirected and repeated for eu-west-1. The listing then
    // goes to eu-west-1 at once, because the region was remembered.
    EXPECT_EQ(scopes, (std::vector<std::string>{"other", "eu-west-1", "eu-west-1"}));
}

}  // namespace
}  // namespace cloud::aws::s3
