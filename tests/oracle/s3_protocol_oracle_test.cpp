// The rest-xml wire layer (S3) against botocore's serializer and parser for the same model.
#include <gtest/gtest.h>

#include <fstream>

#include "base/value.hpp"
#include "cloud/aws/model.hpp"
#include "cloud/aws/protocol.hpp"
#include "support/botocore_request.hpp"
#include "support/python.hpp"
#include "support/tempdir.hpp"
#include "test_paths.hpp"

namespace cloud::aws::protocol {
namespace {

// Compares our S3 serializer and parsers with botocore on the same cases. The suite set-up writes
// the serialize, result and error cases, in that order, to one file, runs the script once and
// keeps its list of answers. The tests find their answers by position, so the order in the set-up
// and the offsets in the tests have to change together. The last test needs no answer from the
// script: it feeds a parsed page into the next request.
struct SerializeCase {
    const char* operation;
    // The operation's input as JSON text, parsed once for the script's case and again for our
    // serializer.
    const char* params;
};

// The inputs differ in what has to be escaped or converted: a prefix with a space and an
// ampersand, a token with slash, plus and equals signs, a key with a non-ASCII letter and a
// percent sign, a time with half a second. Entries may be added freely, since the later offsets
// are taken from size().
const std::vector<SerializeCase> kSerializeCases{
    {"HeadBucket", R"({"Bucket": "kelvo-backup", "ExpectedBucketOwner": "123456789012"})"},
    {"CreateBucket", R"({"Bucket": "kelvo-backup"})"},
    {"CreateBucket", R"({"Bucket": "kelvo-backup",
         "CreateBucketConfiguration": {"LocationConstraint": "eu-west-1"}})"},
    {"GetBucketVersioning", R"({"Bucket": "kelvo-backup", "ExpectedBucketOwner": "123456789012"})"},
    {"PutBucketVersioning", R"({"Bucket": "kelvo-backup", "ExpectedBucketOwner": "123456789012",
         "VersioningConfiguration": {"MFADelete": "Disabled", "Status": "Enabled"}})"},
    {"GetPublicAccessBlock", R"({"Bucket": "kelvo-backup", "ExpectedBucketOwner": "123456789012"})"},
    {"PutPublicAccessBlock", R"({"Bucket": "kelvo-backup", "ExpectedBucketOwner": "123456789012",
         "PublicAccessBlockConfiguration": {"BlockPublicAcls": true, "IgnorePublicAcls": true,
           "BlockPublicPolicy": true, "RestrictPublicBuckets": false}})"},
    {"ListObjectsV2", R"({"Bucket": "kelvo-backup", "Prefix": "kelvo/123456789012/"})"},
    {"ListObjectsV2", R"({"Bucket": "kelvo-backup", "Prefix": "kelvo/1 2&3/",
         "ContinuationToken": "1/ab+c=="})"},
    {"PutObject", R"({"Bucket": "kelvo-backup", "Key": "kelvo/1/tmp/a b+é~%.json", "Body": "{}"})"},
    {"GetObject", R"({"Bucket": "kelvo-backup", "Key": "kelvo/1/tmp/discovery.yaml",
         "IfModifiedSince": "2024-01-02T03:04:05.5Z"})"},
    {"DeleteObject", R"({"Bucket": "kelvo-backup", "Key": "kelvo/1/tmp/revert.json"})"},
    {"DeleteObject", R"({"Bucket": "kelvo-backup", "Key": "kelvo/1/x", "VersionId": "v 1"})"},
    {"PutObject", R"({"Bucket": "b", "Key": "k", "Body": "x", "Metadata": {"owner": "ops"},
         "ChecksumAlgorithm": "CRC32", "ContentLength": 1, "BucketKeyEnabled": true})"},
};

// A recorded reply: a result when the status is below 300, an error otherwise.
struct ReplyCase {
    const char* operation;
    long status;
    http::Headers headers;
    const char* body;
};

// Used twice: as a result case, and as the page whose token the paginator test carries on. That
// test expects 1/token== in escaped form, so the two change together. The ETag quotes are written
// as entities, which the parser has to decode to agree with botocore.
const char* kListPage = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>kelvo-backup</Name>
<Prefix>kelvo/1/</Prefix><NextContinuationToken>1/token==</NextContinuationToken><KeyCount>2</KeyCount>
<MaxKeys>1000</MaxKeys><IsTruncated>true</IsTruncated>
<Contents><Key>kelvo/1/main.tf</Key><LastModified>2024-05-01T10:11:12.000Z</LastModified>
<ETag>&quot;abc&quot;</ETag><Size>120</Size><StorageClass>STANDARD</StorageClass></Contents>
<Contents><Key>kelvo/1/tmp/discovery.json</Key><LastModified>2024-05-01T10:11:13.000Z</LastModified>
<ETag>&quot;def&quot;</ETag><Size>4096</Size><StorageClass>STANDARD</StorageClass></Contents>
</ListBucketResult>)";

// Defined above the lists that copy it, because globals of one source file are initialised in the
// order of their definitions.
const http::Headers kS3Ids{{"x-amz-request-id", "REQ1"}, {"x-amz-id-2", "HOST1"}};

// Several results come from the headers alone, with an empty body. The XML bodies include a root
// element without children, a list without any Contents, and a root without a namespace.
const std::vector<ReplyCase> kParseCases{
    {"HeadBucket", 200, {{"x-amz-bucket-region", "eu-west-1"}, {"x-amz-access-point-alias", "false"}}, ""},
    {"CreateBucket", 200, {{"Location", "/kelvo-backup"}, {"x-amz-request-id", "REQ2"}}, ""},
    {"GetBucketVersioning", 200, kS3Ids,
     R"(<VersioningConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Status>Enabled</Status><MfaDelete>Disabled</MfaDelete></VersioningConfiguration>)"},
    {"GetBucketVersioning",
     200,
     {},
     R"(<VersioningConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/"/>)"},
    {"GetPublicAccessBlock", 200, kS3Ids,
     R"(<PublicAccessBlockConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><BlockPublicAcls>true</BlockPublicAcls><IgnorePublicAcls>true</IgnorePublicAcls><BlockPublicPolicy>false</BlockPublicPolicy><RestrictPublicBuckets>true</RestrictPublicBuckets></PublicAccessBlockConfiguration>)"},
    {"ListObjectsV2", 200, kS3Ids, kListPage},
    {"ListObjectsV2",
     200,
     {},
     R"(<ListBucketResult><Name>b</Name><Prefix>kelvo/none/</Prefix><KeyCount>0</KeyCount><MaxKeys>1000</MaxKeys><IsTruncated>false</IsTruncated></ListBucketResult>)"},
    {"PutObject",
     200,
     {{"ETag", "\"e1\""}, {"x-amz-version-id", "v1"}, {"x-amz-server-side-encryption", "AES256"}},
     ""},
    {"GetObject",
     200,
     {{"Content-Length", "5"},
      {"Last-Modified", "Wed, 01 May 2024 10:11:12 GMT"},
      {"ETag", "\"e1\""},
      {"x-amz-meta-owner", "ops"},
      {"Content-Type", "text/yaml"}},
     "a: 1\n"},
    {"DeleteObject", 204, {{"x-amz-delete-marker", "true"}, {"x-amz-version-id", "v2"}}, ""},
};

// The cases cover replies with no body, with an XML error, and with text that is no S3 error at
// all. The CreateBucket reply names one request id in its header, REQ1, and another in its body,
// BODY1, so the comparison also settles which of them is reported.
const std::vector<ReplyCase> kErrorCases{
    {"HeadBucket", 404, kS3Ids, ""},
    {"HeadBucket", 403, {}, ""},
    {"HeadBucket", 301, {{"x-amz-bucket-region", "eu-west-1"}}, ""},
    {"CreateBucket", 409, kS3Ids,
     R"(<?xml version="1.0" encoding="UTF-8"?>
<Error><Code>BucketAlreadyExists</Code><Message>The requested bucket name is not available.</Message><BucketName>kelvo-backup</BucketName><RequestId>BODY1</RequestId><HostId>BODYHOST</HostId></Error>)"},
    {"GetPublicAccessBlock",
     404,
     {},
     R"(<Error><Code>NoSuchPublicAccessBlockConfiguration</Code><Message>The public access block configuration was not found</Message></Error>)"},
    {"GetObject",
     404,
     {{"x-amz-request-id", "REQ9"}},
     R"(<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message><Key>kelvo/1/tmp/discovery.yaml</Key></Error>)"},
    {"ListObjectsV2", 503, {}, "<html><body>Slow</body></html>"},
    {"ListObjectsV2", 400, {}, "not xml at all"},
};

// Starting from an array makes each two-element brace a [name, value] pair instead of an object
// member. Order and repeated names survive, and no headers at all gives an empty list rather than
// null.
base::Dict headerList(const http::Headers& headers) {
    base::Dict out = base::Dict::array();
    for (const auto& [k, v] : headers) out.push_back({k, v});
    return out;
}

// Result members come in model order here and after the headers in botocore: compared as
// sets of members.
nlohmann::json unordered(const base::Dict& v) { return nlohmann::json::parse(v.dump()); }

class S3ProtocolOracle : public ::testing::Test {
protected:
    // One script run answers everything. The place in this list is the link between a case and its
    // answer: 14 serialize cases take positions 0 to 13, 10 result cases 14 to 23, and the error
    // cases start at 24.
    static void SetUpTestSuite() {
        base::Dict cases = base::Dict::array();
        for (const auto& c : kSerializeCases)
            cases.push_back({{"kind", "serialize"},
                             {"service", "s3"},
                             {"operation", c.operation},
                             {"params", base::Dict::parse(c.params)}});
        // Result and error replies are sent alike as "parse"; the status tells them apart. The
        // loop goes over pointers, since a braced list of the vectors themselves would copy them.
        for (const auto* replies : {&kParseCases, &kErrorCases})
            for (const auto& c : *replies)
                cases.push_back({{"kind", "parse"},
                                 {"service", "s3"},
                                 {"operation", c.operation},
                                 {"status", c.status},
                                 {"headers", headerList(c.headers)},
                                 {"body", c.body}});
        // The directory has to outlive the script run below, which reads the file in it.
        testsupport::TempDir dir;
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before Python opens it.
        std::ofstream(dir.file("cases.json")) << cases.dump();
        answers_ = new base::Dict(base::Dict::parse(testsupport::pythonOutput(
            std::string(KELVO_TEST_FIXTURES) + "/../oracle/botocore_oracle.py", {dir.file("cases.json")})));
    }
    static void TearDownTestSuite() {
        delete answers_;
        answers_ = nullptr;
    }
    // at() checks the range: if the script printed fewer answers than there are cases, the test
    // fails with an exception.
    static const base::Dict& answer(std::size_t i) { return answers_->at(i); }
    static const model::ServiceModel& s3() { return model::service("s3"); }

    static base::Dict* answers_;
};

base::Dict* S3ProtocolOracle::answers_ = nullptr;

TEST_F(S3ProtocolOracle, RequestsEqualBotocores) {
    for (std::size_t i = 0; i < kSerializeCases.size(); ++i) {
        const auto& c = kSerializeCases[i];
        SCOPED_TRACE(std::string(c.operation) + " " + c.params);
        const auto& op = s3().operation(c.operation);
        auto params = base::Dict::parse(c.params);
        model::validate(s3(), op, params);
        auto ours = serialize(s3(), op, params);
        const auto& theirs = answer(i);
        testsupport::expectSameRequest(ours, theirs);
    }
}

TEST_F(S3ProtocolOracle, ResultsEqualBotocores) {
    for (std::size_t i = 0; i < kParseCases.size(); ++i) {
        const auto& c = kParseCases[i];
        SCOPED_TRACE(std::string(c.operation) + " " + c.body);
        http::Response reply{c.status, c.headers, c.body};
        auto ours = parseResult(s3(), s3().operation(c.operation), reply);
        // Result answers follow the serialize answers, so with 14 of those, result case 0 is at
        // position 14.
        const auto& theirs = answer(kSerializeCases.size() + i);
        // Member order is left out of the comparison, but the failure text prints both sides in
        // their own order.
        EXPECT_EQ(unordered(ours), unordered(theirs))
            << "ours:   " << ours.dump() << "\ntheirs: " << theirs.dump();
    }
}

TEST_F(S3ProtocolOracle, ErrorsEqualBotocores) {
    for (std::size_t i = 0; i < kErrorCases.size(); ++i) {
        const auto& c = kErrorCases[i];
        SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(c.status) + " " + c.body);
        http::Response reply{c.status, c.headers, c.body};
        auto ours = parseError(s3(), reply);
        // Skips both earlier lists: with 14 serialize and 10 result cases, error case 2, the 301
        // reply, has its answer at 14 + 10 + 2 = 26.
        const auto& theirs = answer(kSerializeCases.size() + kParseCases.size() + i);
        // Three fields are compared; other parts of an error reply, such as the host id or the
        // bucket name, are not checked here.
        EXPECT_EQ(ours.code, theirs.at("code"));
        EXPECT_EQ(ours.message, theirs.at("message"));
        EXPECT_EQ(ours.requestId, theirs.at("requestId"));
    }
}

// The ListObjectsV2 paginator carries the continuation token into the next request.
TEST_F(S3ProtocolOracle, ContinuationTokenOfAPageReachesTheNextRequest) {
    const auto& op = s3().operation("ListObjectsV2");
    auto page = parseResult(s3(), op, http::Response{200, {}, kListPage});
    const auto& paging = s3().paginators()["ListObjectsV2"];
    // The page is read below under the literal name NextContinuationToken, so the test stops here
    // if the paginator names another member.
    ASSERT_EQ(paging.at("output_token"), "NextContinuationToken");
    // The name of the token parameter comes from the paginator, which ties the output of one page
    // to the input of the next as a paging loop would.
    base::Dict next{{"Bucket", "kelvo-backup"},
                    {"Prefix", "kelvo/1/"},
                    {paging.at("input_token").get<std::string>(), page.at("NextContinuationToken")}};
    // The expected path shows both sources of the query: list-type=2 is not among the parameters
    // above and comes with the operation, while the prefix and the token are ours, with slash as
    // %2F and equals sign as %3D.
    EXPECT_EQ(serialize(s3(), op, next).path,
              "/kelvo-backup?list-type=2&prefix=kelvo%2F1%2F&continuation-token=1%2Ftoken%3D%3D");
}

}  // namespace
}  // namespace cloud::aws::protocol
