/*
 * Checks how an S3 request is addressed, using plain values and no network. One part turns an
 * endpoint, a bucket and a path that starts with the bucket into the final URL, moving the bucket
 * into the host name where that is possible. The other part reads the right region out of an error
 * answer and remembers it per bucket. That memory is shared state outside any object, so the test
 * that uses it clears it at the start and at the end.
 */
#include <gtest/gtest.h>

#include "cloud/aws/s3addressing.hpp"

namespace cloud::aws::s3 {
namespace {

TEST(S3Addressing, BucketMovesIntoTheHostUnlessItsNameOrTheEndpointForbidsIt) {
    const Endpoint regional{"https://s3.eu-west-1.amazonaws.com", "eu-west-1", "s3"};
    const Endpoint configured{"http://127.0.0.1:5000", "eu-west-1", "s3", true};
    struct Case {
        const Endpoint& endpoint;
        const char* bucket;
        const char* wirePath;
        const char* url;
    };
    // When the bucket moves into the host, it is cut from the path and a slash remains:
    // "/kelvo-backup?versioning" becomes "/?versioning". Names with dots, capitals or underscores
    // stay in the path.
    const std::vector<Case> cases{
        {regional, "kelvo-backup", "/kelvo-backup", "https://kelvo-backup.s3.eu-west-1.amazonaws.com/"},
        {regional, "kelvo-backup", "/kelvo-backup?versioning",
         "https://kelvo-backup.s3.eu-west-1.amazonaws.com/?versioning"},
        {regional, "kelvo-backup", "/kelvo-backup/kelvo/1/main.tf",
         "https://kelvo-backup.s3.eu-west-1.amazonaws.com/kelvo/1/main.tf"},
        // a bucket named like the start of another is not stripped from it
        {regional, "kelvo", "/kelvo-backup/x", "https://s3.eu-west-1.amazonaws.com/kelvo-backup/x"},
        {regional, "kelvo.backup", "/kelvo.backup/k", "https://s3.eu-west-1.amazonaws.com/kelvo.backup/k"},
        {regional, "Kelvo_Backup", "/Kelvo_Backup", "https://s3.eu-west-1.amazonaws.com/Kelvo_Backup"},
        {configured, "kelvo-backup", "/kelvo-backup?list-type=2",
         "http://127.0.0.1:5000/kelvo-backup?list-type=2"},
    };
    for (const auto& c : cases) EXPECT_EQ(requestUrl(c.endpoint, c.bucket, c.wirePath), c.url) << c.wirePath;
}

TEST(S3Addressing, HostLabelRules) {
    for (const char* good : {"abc", "kelvo-backup-123456789012", "0ab"})
        EXPECT_TRUE(isVirtualHostable(good)) << good;
    // One name per broken rule: too short, a hyphen at either end, a dot, capitals, an underscore,
    // and 64 characters where a DNS label allows 63.
    const std::vector<std::string> bad{"ab", "-abc", "abc-", "a.bc", "ABC", "a_bc", std::string(64, 'a')};
    for (const auto& name : bad) EXPECT_FALSE(isVirtualHostable(name)) << name;
}

TEST(S3Addressing, RegionRedirectsAreRecognisedAndRemembered) {
    forgetBucketRegions();
    struct Case {
        const char* operation;
        http::Response response;
        protocol::WireError error;
        const char* region;
    };
    // The region comes from the header or from the Region element of the body. An unspecific 400
    // counts for HeadBucket, which has no body to name the cause, but not for ListObjectsV2 with
    // InvalidArgument. The last row names the region already in use, so there is nowhere to
    // redirect to.
    const std::vector<Case> cases{
        {"HeadBucket",
         {301, {{"x-amz-bucket-region", "eu-west-1"}}, ""},
         {"301", "Moved Permanently", ""},
         "eu-west-1"},
        {"HeadBucket",
         {400, {{"x-amz-bucket-region", "eu-west-2"}}, ""},
         {"400", "Bad Request", ""},
         "eu-west-2"},
        {"ListObjectsV2",
         {301, {}, "<Error><Code>PermanentRedirect</Code><Region>ap-south-1</Region></Error>"},
         {"PermanentRedirect", "", ""},
         "ap-south-1"},
        {"GetObject",
         {400, {}, "<Error><Code>AuthorizationHeaderMalformed</Code><Region>us-west-2</Region></Error>"},
         {"AuthorizationHeaderMalformed", "", ""},
         "us-west-2"},
        {"GetObject",
         {307, {{"x-amz-bucket-region", "sa-east-1"}}, ""},
         {"TemporaryRedirect", "", ""},
         "sa-east-1"},
        // not redirects, or nothing to go by
        {"ListObjectsV2", {400, {{"x-amz-bucket-region", "eu-west-1"}}, ""}, {"InvalidArgument", "", ""}, ""},
        {"HeadBucket", {301, {}, ""}, {"301", "", ""}, ""},
        {"HeadBucket", {403, {{"x-amz-bucket-region", "eu-west-1"}}, ""}, {"403", "Forbidden", ""}, ""},
        {"HeadBucket", {301, {{"x-amz-bucket-region", "us-east-1"}}, ""}, {"301", "", ""}, ""},
    };
    for (const auto& c : cases) {
        // An empty result means no redirect. All rows use the same bucket and start from
        // us-east-1, so each recognised region replaces the one remembered before.
        EXPECT_EQ(redirectRegion(c.operation, "b", "us-east-1", c.response, c.error), c.region)
            << c.operation << " " << c.response.status;
    }
    // The TemporaryRedirect row was the last one recognised; the four rows after it left the
    // remembered region alone.
    EXPECT_EQ(bucketRegion("b", "us-east-1"), "sa-east-1");
    // A bucket nothing is known about gets the region passed in, and after clearing so does "b".
    EXPECT_EQ(bucketRegion("other", "us-east-1"), "us-east-1");
    forgetBucketRegions();
    EXPECT_EQ(bucketRegion("b", "us-east-1"), "us-east-1");
}

}  // namespace
}  // namespace cloud::aws::s3
