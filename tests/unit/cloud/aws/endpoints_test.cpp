// Endpoint table per partition, the global IAM endpoint and the override variables.
#include "cloud/aws/endpoints.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "support/env.hpp"

namespace cloud::aws {
namespace {

// Clears the AWS_ variables before a test and points both config files at /dev/null, so that
// settings of the machine the tests run on can't change the expected URLs.
class EndpointsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The unset has to come first: the two names set after it also start with AWS_ and would
        // be removed again.
        env_.unsetPrefixed("AWS_")
            .set("AWS_CONFIG_FILE", "/dev/null")
            .set("AWS_SHARED_CREDENTIALS_FILE", "/dev/null");
    }
    testsupport::ScopedEnv env_;
};

TEST_F(EndpointsTest, StandardEndpointsPerPartition) {
    struct Case {
        // The signing fields stand apart from service and region because they can differ: elbv2
        // signs as elasticloadbalancing, and iam in eu-west-1 signs for us-east-1.
        const char *service, *region, *url, *signingRegion, *signingName;
    };
    // Irregular rows matter most here. Hosts in cn-north-1 end in amazonaws.com.cn, s3 in
    // us-east-1 has no region in its host, and iam for us-gov-west-1 uses the host part us-gov but
    // signs with the full region.
    for (const Case& c : std::vector<Case>{
             {"ec2", "us-east-1", "https://ec2.us-east-1.amazonaws.com", "us-east-1", "ec2"},
             {"ec2", "eu-west-1", "https://ec2.eu-west-1.amazonaws.com", "eu-west-1", "ec2"},
             {"ec2", "cn-north-1", "https://ec2.cn-north-1.amazonaws.com.cn", "cn-north-1", "ec2"},
             {"ec2", "us-gov-west-1", "https://ec2.us-gov-west-1.amazonaws.com", "us-gov-west-1", "ec2"},
             {"sts", "us-east-1", "https://sts.us-east-1.amazonaws.com", "us-east-1", "sts"},
             {"sts", "cn-north-1", "https://sts.cn-north-1.amazonaws.com.cn", "cn-north-1", "sts"},
             {"s3", "us-east-1", "https://s3.amazonaws.com", "us-east-1", "s3"},
             {"s3", "eu-west-1", "https://s3.eu-west-1.amazonaws.com", "eu-west-1", "s3"},
             {"s3", "cn-north-1", "https://s3.cn-north-1.amazonaws.com.cn", "cn-north-1", "s3"},
             {"elbv2", "eu-west-1", "https://elasticloadbalancing.eu-west-1.amazonaws.com", "eu-west-1",
              "elasticloadbalancing"},
             {"directconnect", "us-gov-west-1", "https://directconnect.us-gov-west-1.amazonaws.com",
              "us-gov-west-1", "directconnect"},
             {"service-quotas", "eu-west-1", "https://servicequotas.eu-west-1.amazonaws.com", "eu-west-1",
              "servicequotas"},
             {"cloudwatch", "cn-north-1", "https://monitoring.cn-north-1.amazonaws.com.cn", "cn-north-1",
              "monitoring"},
             // IAM is one endpoint per partition, whatever region the client names.
             {"iam", "", "https://iam.amazonaws.com", "us-east-1", "iam"},
             {"iam", "eu-west-1", "https://iam.amazonaws.com", "us-east-1", "iam"},
             {"iam", "cn-north-1", "https://iam.cn-north-1.amazonaws.com.cn", "cn-north-1", "iam"},
             {"iam", "us-gov-west-1", "https://iam.us-gov.amazonaws.com", "us-gov-west-1", "iam"},
         }) {
        SCOPED_TRACE(std::string(c.service) + " " + c.region);
        const Endpoint e = resolveEndpoint(c.service, c.region);
        EXPECT_EQ(e.url, c.url);
        EXPECT_EQ(e.signingRegion, c.signingRegion);
        EXPECT_EQ(e.signingName, c.signingName);
    }
}

TEST_F(EndpointsTest, OverrideVariables) {
    // The general URL ends in a slash on purpose: the ec2 check below expects it without one, so
    // that a request path can be appended cleanly.
    env_.set("AWS_ENDPOINT_URL", "http://127.0.0.1:5000/")
        .set("AWS_ENDPOINT_URL_SERVICE_QUOTAS", "http://127.0.0.1:6000");
    // The suffix is not derived from the name callers use: elbv2 is looked up as
    // ELASTIC_LOAD_BALANCING_V2.
    env_.set("AWS_ENDPOINT_URL_ELASTIC_LOAD_BALANCING_V2", "http://127.0.0.1:7000");
    EXPECT_EQ(resolveEndpoint("service-quotas", "eu-west-1").url, "http://127.0.0.1:6000");
    EXPECT_EQ(resolveEndpoint("elbv2", "eu-west-1").url, "http://127.0.0.1:7000");
    // With no variable of its own, ec2 falls back to the general URL. An override moves the
    // address but leaves the signing region as it was.
    const Endpoint ec2 = resolveEndpoint("ec2", "eu-west-1");
    EXPECT_EQ(ec2.url, "http://127.0.0.1:5000");
    EXPECT_EQ(ec2.signingRegion, "eu-west-1");
    EXPECT_EQ(resolveEndpoint("iam", "").signingRegion, "us-east-1");

    // The URL variables are still set at this point, so the standard hosts coming back show that
    // the switch beats both the general and the per-service form, and that a capitalised "True"
    // counts as on.
    env_.set("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "True");
    EXPECT_EQ(resolveEndpoint("ec2", "eu-west-1").url, "https://ec2.eu-west-1.amazonaws.com");
    EXPECT_EQ(resolveEndpoint("service-quotas", "eu-west-1").url,
              "https://servicequotas.eu-west-1.amazonaws.com");
}

TEST_F(EndpointsTest, RejectsUnknownServiceAndBadRegions) {
    EXPECT_THROW(resolveEndpoint("lambda", "us-east-1"), base::ValueError);
    // An empty region is an error for ec2, while iam accepts it because its endpoint doesn't
    // depend on one.
    EXPECT_THROW(resolveEndpoint("ec2", ""), base::ValueError);
    // The region becomes part of the host name, so a slash or # in it would end the host early and
    // send the request somewhere else.
    for (const char* region : {"evil.example.com/#", "us-east-1.attacker", "-x", "a b"})
        EXPECT_THROW(resolveEndpoint("ec2", region), base::ValueError) << region;
}

TEST_F(EndpointsTest, CaBundleFromEnvironment) {
    EXPECT_EQ(caBundle(), "");
    env_.set("AWS_CA_BUNDLE", "/etc/kelvo/ca.pem");
    EXPECT_EQ(caBundle(), "/etc/kelvo/ca.pem");
}

}  // namespace
}  // namespace cloud::aws
