// kelvo-aws as a process: the result as JSON on stdout, AWS errors on stderr with exit 254.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/value.hpp"
#include "support/env.hpp"
#include "support/loopback_server.hpp"
#include "support/process.hpp"
#include "test_paths.hpp"

namespace {

// Runs kelvo-aws as a child process against one plain loopback server that stands in for both STS
// and EC2. The fixture starts the server once and points the child at it through the environment
// before each test. The tests tell failures apart by status: 254 for an error the service
// answered, 255 for parameters refused beforehand, 2 for an incomplete command line.
testsupport::ProcessResult kelvoAws(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(KELVO_TEST_TOOLS_DIR) + "/kelvo-aws"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runProcess(argv);
}

class KelvoAws : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new testsupport::LoopbackServer();
        server_->server().Post("/", [](const httplib::Request& req, httplib::Response& res) {
            // Both services post to the same path and name the operation in the form body, so the
            // body decides: GetCallerIdentity succeeds and anything else gets the VPC error.
            if (req.body.find("Action=GetCallerIdentity") != std::string::npos) {
                res.set_content(
                    "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>123456789012</Account>"
                    "</GetCallerIdentityResult><ResponseMetadata><RequestId>r1</RequestId></ResponseMetadata>"
                    "</GetCallerIdentityResponse>",
                    "text/xml");
            } else {
                res.status = 400;
                res.set_content(
                    "<Response><Errors><Error><Code>InvalidVpcID.NotFound</Code><Message>The vpc ID "
                    "'vpc-1' does not exist</Message></Error></Errors><RequestID>r2</RequestID></Response>",
                    "text/xml");
            }
        });
        server_->start();
    }
    static void TearDownTestSuite() { delete server_; }
    void SetUp() override {
        // The unset must precede the sets, which share its prefix. A single attempt keeps a failed
        // call from being repeated.
        env_.unsetPrefixed("AWS_")
            .set("AWS_ENDPOINT_URL", server_->url())
            .set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE")
            .set("AWS_SECRET_ACCESS_KEY", "throwaway")
            .set("AWS_REGION", "eu-west-1")
            .set("AWS_MAX_ATTEMPTS", "1");
    }

    testsupport::ScopedEnv env_;
    static inline testsupport::LoopbackServer* server_ = nullptr;
};

TEST_F(KelvoAws, PrintsTheResultAsIndentedJson) {
    auto run = kelvoAws({"sts", "GetCallerIdentity"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto result = base::Dict::parse(run.out);
    EXPECT_EQ(result["Account"], "123456789012");
    // Parsing accepts any layout, so the raw text is searched as well to pin the line break and
    // the two-space indent.
    EXPECT_NE(run.out.find("\n  \"Account\": \"123456789012\""), std::string::npos) << run.out;
}

TEST_F(KelvoAws, PrintsAwsErrorsOnStderrWithStatus254) {
    // VpcIds is a valid parameter, so the call goes out and the server's 400 comes back as the
    // error text below.
    auto run = kelvoAws({"ec2", "DescribeVpcs", R"({"VpcIds": ["vpc-1"]})"});
    EXPECT_EQ(run.status, 254);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "An error occurred (InvalidVpcID.NotFound) when calling the DescribeVpcs operation: The vpc ID "
              "'vpc-1' "
              "does not exist\n");
}

TEST_F(KelvoAws, RejectsBadParamsBeforeCalling) {
    // VpcId lacks the final s. Had the call been sent, the server would have answered with its VPC
    // error and the status would be 254, so 255 shows that it was stopped earlier.
    auto run = kelvoAws({"ec2", "DescribeVpcs", R"({"VpcId": "vpc-1"})"});
    EXPECT_EQ(run.status, 255);
    EXPECT_NE(run.err.find("Unknown parameter in input: \"VpcId\""), std::string::npos) << run.err;
    EXPECT_EQ(kelvoAws({"ec2"}).status, 2);
}

}  // namespace
