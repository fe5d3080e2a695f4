// Our SigV4 signer against botocore's for the same requests, credentials and time.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/value.hpp"
#include "cloud/aws/sigv4.hpp"
#include "support/python.hpp"
#include "support/random_text.hpp"
#include "test_paths.hpp"

namespace cloud::aws {
namespace {

namespace fs = std::filesystem;

// Signs a set of requests and compares the resulting headers with those of botocore's signer. For
// each case the first test fills an http::Request for signV4 and an entry with the same fields for
// the script, then runs the script once and matches the answers by position. Credentials are
// random, so no expected signature can be written down here. The second test uses our signer alone
// and checks that signing a request again replaces what the earlier signing added.
struct SignCase {
    const char* name;
    const char* service;
    const char* region;
    const char* method;
    const char* url;
    http::Headers headers;
    std::string body;
    // The body is written to a file and the request carries its path instead of the text.
    bool bodyFromFile = false;
    // Signs with the credentials that have a session token. Cases are initialised by position, so
    // one that sets this has to spell out bodyFromFile before it.
    bool withToken = false;
};

// Some cases work in contrast. For service-quotas the path is normalised and its escapes encoded
// again, so /a%20b//./x/../c/ is signed as /a%2520b/c/, whereas the s3 path keeps its double slash
// and dot. In the query case the keys are sorted, the two values of a are put in order as well,
// and flag is signed as if it had an empty value.
const std::vector<SignCase> kCases{
    {"ec2 form POST",
     "ec2",
     "eu-west-1",
     "POST",
     "https://ec2.eu-west-1.amazonaws.com/",
     {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
     "Action=DescribeVpcs&Version=2016-11-15&Filter.1.Name=vpc-id&Filter.1.Value.1=vpc-0a1b"},
    {"GET with unsorted and repeated query keys",
     "iam",
     "us-east-1",
     "GET",
     "https://iam.amazonaws.com/?Version=2010-05-08&Action=ListRoles&Marker=a%2Fb%20c&b=2&a=1&a=0&flag",
     {},
     ""},
    {"session token",
     "sts",
     "us-east-1",
     "POST",
     "https://sts.us-east-1.amazonaws.com/",
     {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
     "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A111122223333%3Arole%2Fr&"
     "RoleSessionName=s",
     false,
     true},
    {"header values with white space, unsigned user agent",
     "directconnect",
     "us-east-1",
     "POST",
     "https://directconnect.us-east-1.amazonaws.com/",
     {{"Content-Type", "application/x-amz-json-1.1"},
      {"X-Amz-Target", "OvertureService.DescribeConnections"},
      {"X-Custom", "  a   b \t c  "},
      {"User-Agent", "kelvo/1.0"}},
     "{}"},
    {"path normalised and encoded again",
     "service-quotas",
     "eu-west-1",
     "POST",
     "https://servicequotas.eu-west-1.amazonaws.com/a%20b//./x/../c/",
     {},
     ""},
    {"non-default port, upper-case host",
     "ec2",
     "us-east-1",
     "POST",
     "http://LOCALHOST:5000/",
     {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
     "Action=DescribeRegions"},
    {"default port dropped from host",
     "ec2",
     "us-east-1",
     "GET",
     "https://ec2.us-east-1.amazonaws.com:443/?Action=X",
     {},
     ""},
    {"s3 PUT with body, path kept as given",
     "s3",
     "eu-west-1",
     "PUT",
     "https://bucket.s3.eu-west-1.amazonaws.com/kelvo//acct/./to%20key/f%2Bx.txt",
     {{"Content-Type", "text/plain"}, {"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}},
     "hello world\n"},
    {"s3 PUT streamed from a file",
     "s3",
     "us-east-1",
     "PUT",
     "https://s3.amazonaws.com/bucket/big.bin",
     {},
     std::string(300000, 'k'),
     true},
    {"s3 GET with query and token",
     "s3",
     "us-gov-west-1",
     "GET",
     "https://bucket.s3.us-gov-west-1.amazonaws.com/?list-type=2&prefix=kelvo%2Ftmp%2F",
     {},
     "",
     false,
     true},
};

TEST(SigV4OracleTest, AuthorizationEqualsBotocoreSigner) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    const fs::path dir = fs::temp_directory_path() / ("kelvo-sigv4-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Throw-away credentials, new on every run.
    const Credentials plain{"AKIDKELVOTEST", testsupport::randomText(40), ""};
    const Credentials withToken{"ASIAKELVOTEST", testsupport::randomText(40), testsupport::randomText(120)};
    // Has to be the same instant as the time text in the entries below: the date goes into the
    // signing key, and the full time into the signed text.
    const base::clock::TimePoint when{std::chrono::seconds{1704164645}};  // 2024-01-02T03:04:05Z

    base::Dict input = base::Dict::array();
    std::vector<http::Request> ours;
    for (size_t i = 0; i < kCases.size(); ++i) {
        const SignCase& c = kCases[i];
        const Credentials& creds = c.withToken ? withToken : plain;
        http::Request request;
        request.method = c.method;
        request.url = c.url;
        request.headers = c.headers;
        base::Dict entry = {{"service", c.service},
                            {"region", c.region},
                            {"method", c.method},
                            {"url", c.url},
                            {"accessKey", creds.accessKeyId},
                            {"secretKey", creds.secretAccessKey},
                            {"token", creds.sessionToken},
                            {"time", "20240102T030405Z"},
                            {"body", c.bodyFromFile ? "" : c.body}};
        entry["headers"] = base::Dict::array();
        // Taken from the case, not from the request, so the script receives the headers as they
        // were before signing.
        for (const auto& [name, value] : c.headers) entry["headers"].push_back({name, value});
        if (c.bodyFromFile) {
            const std::string path = (dir / ("body" + std::to_string(i))).string();
            // Binary mode keeps the bytes as given, and the temporary stream closes the file at
            // the end of the statement, before anything reads it.
            std::ofstream(path, std::ios::binary) << c.body;
            request.bodyFile = path;
            entry["bodyFile"] = path;
        } else {
            request.body = c.body;
        }
        // Adds its headers to the request in place; the signed copy is kept for the comparison
        // below.
        signV4(request, creds, c.region, c.service, when);
        ours.push_back(request);
        input.push_back(entry);
    }
    const std::string casesFile = (dir / "cases.json").string();
    std::ofstream(casesFile) << input.dump();
    const base::Dict expected = base::Dict::parse(testsupport::pythonOutput(
        std::string(KELVO_TEST_FIXTURES) + "/../oracle/sigv4_oracle.py", {casesFile}));
    // Removed only now, because the script opens the body files by the paths in its entries.
    fs::remove_all(dir);

    // The loop below indexes both lists together, so a different length has to stop the test.
    ASSERT_EQ(expected.size(), kCases.size());
    for (size_t i = 0; i < kCases.size(); ++i) {
        SCOPED_TRACE(kCases[i].name);
        base::Dict signedHeaders = base::Dict::object();
        for (const auto& [name, value] : ours[i].headers) {
            std::string key = name;
            // Header names do not depend on case, so ours are lowered to match the script's keys.
            // The cast to unsigned char is needed because tolower is undefined for negative
            // values.
            for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (key != "host") signedHeaders[key] = value;  // botocore leaves Host to its HTTP stack
        }
        // The full comparison below covers this one too, but checked alone a wrong signature is
        // seen without the other headers around it. The full one also catches a header that is
        // missing or extra.
        EXPECT_EQ(signedHeaders["authorization"], expected[i]["authorization"]);
        EXPECT_EQ(signedHeaders, expected[i]);
    }
}

TEST(SigV4OracleTest, SigningAgainReplacesTheEarlierSignature) {
    http::Request request;
    request.method = "POST";
    request.url = "https://sts.us-east-1.amazonaws.com/";
    request.body = "Action=GetCallerIdentity&Version=2011-06-15";
    const Credentials creds{"ASIAKELVOTEST", testsupport::randomText(40), testsupport::randomText(60)};
    signV4(request, creds, "us-east-1", "sts", base::clock::TimePoint{std::chrono::seconds{1704164645}});
    // Takes the headers by value, so the request keeps its own order. Sorting makes the comparison
    // independent of where a new signature puts its headers.
    auto sorted = [](http::Headers headers) {
        std::sort(headers.begin(), headers.end());
        return headers;
    };
    const http::Headers once = sorted(request.headers);
    // Same time, same credentials, same request: the headers have to come out identical, with none
    // of them doubled.
    signV4(request, creds, "us-east-1", "sts", base::clock::TimePoint{std::chrono::seconds{1704164645}});
    EXPECT_EQ(sorted(request.headers), once);
    // 55 seconds later the time and the signature change, but the number of headers stays the
    // same.
    signV4(request, creds, "us-east-1", "sts", base::clock::TimePoint{std::chrono::seconds{1704164700}});
    EXPECT_EQ(request.headers.size(), once.size());
    EXPECT_NE(sorted(request.headers), once);

    // Moved to another host, the request is signed (and sent) for the new one.
    request.url = "https://sts.eu-west-1.amazonaws.com/";
    signV4(request, creds, "eu-west-1", "sts", base::clock::TimePoint{std::chrono::seconds{1704164700}});
    // An unchanged count shows that the Host of the first address was replaced, not joined by a
    // second one.
    EXPECT_EQ(request.headers.size(), once.size());
    const auto host = std::find_if(request.headers.begin(), request.headers.end(),
                                   [](const auto& h) { return h.first == "Host"; });
    // Guards the dereference below, which is undefined for the end iterator.
    ASSERT_NE(host, request.headers.end());
    EXPECT_EQ(host->second, "sts.eu-west-1.amazonaws.com");
}

}  // namespace
}  // namespace cloud::aws
