// Our wire layer against botocore's own serializers and parsers for the same models.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/value.hpp"
#include "cloud/aws/model.hpp"
#include "cloud/aws/protocol.hpp"
#include "support/botocore_request.hpp"
#include "support/python.hpp"
#include "test_paths.hpp"

namespace cloud::aws::protocol {
namespace {

namespace fs = std::filesystem;

// Checks that our serialized requests, parsed results and parsed errors match what botocore makes
// of the same inputs. Three tables hold the cases; SetUpTestSuite joins them into one list,
// serialize cases first, then parse cases, then error cases, and hands it to a Python script in a
// single run. The answers come back in that order, so each test finds its own by adding the sizes
// of the tables before it to its index. The order of appending and the offsets in the tests
// therefore have to change together.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs botocore once over all cases and returns its answers in the same order.
base::Dict askBotocore(const base::Dict& cases) {
    // The process ID in the name keeps test processes that run at the same time out of each
    // other's files.
    auto dir = fs::temp_directory_path() / ("kelvo-oracle-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto input = dir / "cases.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(input) << cases.dump();
    auto script = fs::path(KELVO_TEST_FIXTURES) / ".." / "oracle" / "botocore_oracle.py";
    auto out = testsupport::pythonOutput(script.string(), {input.string()});
    // The output is already held in a string by now, so the input file is no longer needed.
    fs::remove_all(dir);
    return base::Dict::parse(out);
}

// params is JSON text. It is parsed once for botocore and once more in the test, so both sides
// start from equal values.
struct SerializeCase {
    const char* service;
    const char* operation;
    const char* params;
};

// Some operations appear twice to set filled lists against empty ones, as DescribeRouteTables and
// AssumeRole do. Times come in several forms: "2024-01-01T02:00:00+02:00" is midnight UTC, and the
// number 1704070800 is 01:00 UTC on the same day. A new entry needs no change elsewhere, because
// the offsets of the later tables are computed from size().
const std::vector<SerializeCase> kSerializeCases{
    {"ec2", "DescribeRouteTables",
     R"({"Filters": [{"Name": "vpc-id", "Values": ["vpc-1", "vpc-2"]}, {"Name": "tag:Name", "Values": ["a b"]}],
         "RouteTableIds": ["rtb-1"], "DryRun": false, "MaxResults": 5})"},
    {"ec2", "DescribeRouteTables", R"({"Filters": [], "RouteTableIds": []})"},
    {"ec2", "CreateTags", R"({"Resources": ["rtb-1", "subnet-2"],
         "Tags": [{"Key": "Name", "Value": "a b&c=d/é+~"}, {"Key": "Org_RT", "Value": ""}]})"},
    {"ec2", "ModifyVpcAttribute", R"({"VpcId": "vpc-1", "EnableDnsHostnames": {"Value": true}})"},
    {"ec2", "AuthorizeSecurityGroupIngress", R"({"GroupId": "sg-1", "IpPermissions": [{"IpProtocol": "tcp",
         "FromPort": 443, "ToPort": 443, "IpRanges": [{"CidrIp": "10.0.0.0/8", "Description": "corp"}],
         "UserIdGroupPairs": [{"GroupId": "sg-2", "UserId": "123456789012"}]}]})"},
    {"ec2", "DescribeSpotPriceHistory", R"({"StartTime": "2024-01-01T02:00:00+02:00",
         "EndTime": "2024-01-02T00:00:00.250Z", "InstanceTypes": ["t3.micro"]})"},
    {"ec2", "DescribeAccountAttributes", R"({"AttributeNames": ["vpc-max-elastic-ips"]})"},
    {"ec2", "CreateRoute", R"({"RouteTableId": "rtb-1", "DestinationCidrBlock": "0.0.0.0/0",
         "TransitGatewayId": "tgw-1"})"},
    {"sts", "AssumeRole", R"({"RoleArn": "arn:aws:iam::123456789012:role/norvalis-role-app",
         "RoleSessionName": "NorvalisMigration", "DurationSeconds": 3600,
         "PolicyArns": [{"arn": "arn:aws:iam::aws:policy/ReadOnlyAccess"}],
         "Tags": [{"Key": "k", "Value": "v"}], "TransitiveTagKeys": ["k"]})"},
    {"sts", "AssumeRole", R"({"RoleArn": "arn:aws:iam::1:role/r", "RoleSessionName": "s1",
         "TransitiveTagKeys": []})"},
    {"sts", "GetCallerIdentity", "{}"},
    {"iam", "CreatePolicyVersion", R"({"PolicyArn": "arn:aws:iam::1:policy/p",
         "PolicyDocument": "{\"Version\": \"2012-10-17\", \"Statement\": [{\"Effect\": \"Allow\"}]}",
         "SetAsDefault": true})"},
    {"elbv2", "CreateListener", R"({"LoadBalancerArn": "arn:lb", "Protocol": "HTTPS", "Port": 443,
         "DefaultActions": [{"Type": "authenticate-oidc", "Order": 1, "AuthenticateOidcConfig": {
           "Issuer": "i", "AuthorizationEndpoint": "a", "TokenEndpoint": "t", "UserInfoEndpoint": "u",
           "ClientId": "c", "AuthenticationRequestExtraParams": {"prompt": "login", "display": "page"}}}]})"},
    {"cloudwatch", "GetMetricStatistics", R"({"Namespace": "AWS/EC2", "MetricName": "CPUUtilization",
         "Dimensions": [{"Name": "InstanceId", "Value": "i-1"}], "StartTime": "2024-01-01T00:00:00.5Z",
         "EndTime": 1704070800, "Period": 300, "Statistics": ["Average", "Maximum"]})"},
    {"cloudwatch", "PutMetricData", R"({"Namespace": "kelvo", "MetricData": [{"MetricName": "m",
         "Value": 1.5, "Timestamp": "2024-01-01", "Unit": "Count", "Dimensions": [{"Name": "a", "Value": "b"}]}],
         "EntityMetricData": [{"Entity": {"KeyAttributes": {"Type": "Service", "Name": "n"}}}]})"},
    {"directconnect", "DescribeVirtualInterfaces", R"({"connectionId": "dxcon-1"})"},
    {"directconnect", "CreatePrivateVirtualInterface", R"({"connectionId": "dxcon-1",
         "newPrivateVirtualInterface": {"virtualInterfaceName": "v", "vlan": 101, "asn": 65000, "mtu": 9001,
           "enableSiteLink": true, "tags": [{"key": "Name", "value": "é"}]}})"},
    {"directconnect", "DescribeConnections", "{}"},
    {"service-quotas", "RequestServiceQuotaIncrease", R"({"ServiceCode": "ec2", "QuotaCode": "L-0263D0A3",
         "DesiredValue": 5.0})"},
    {"service-quotas", "StartAutoManagement", R"({"OptInLevel": "ACCOUNT", "OptInType": "NotifyOnly",
         "ExclusionList": {"ec2": ["L-1", "L-2"], "vpc": []}})"},
};

// fixture is resolved by bodyOf under the aws fixture directory. status goes to botocore and into
// our http::Response alike.
struct ParseCase {
    const char* service;
    const char* operation;
    const char* fixture;
    long status;
};

// DescribeVpcs is listed twice with different fixtures, so the trace in the test prints the
// fixture name rather than the operation.
const std::vector<ParseCase> kParseCases{
    {"ec2", "DescribeRouteTables", "ec2_describe_route_tables.xml", 200},
    {"ec2", "DescribeNatGateways", "ec2_describe_nat_gateways.xml", 200},
    {"ec2", "DescribeVpcs", "ec2_describe_vpcs.xml", 200},
    {"ec2", "DescribeVpcs", "ec2_describe_vpcs_text_forms.xml", 200},
    {"sts", "AssumeRole", "sts_assume_role.xml", 200},
    {"iam", "GetAccountSummary", "iam_get_account_summary.xml", 200},
    {"iam", "ListPolicyVersions", "iam_list_policy_versions.xml", 200},
    {"elbv2", "DescribeLoadBalancers", "elbv2_describe_load_balancers.xml", 200},
    {"cloudwatch", "GetMetricStatistics", "cloudwatch_get_metric_statistics.xml", 200},
    {"directconnect", "DescribeVirtualInterfaces", "directconnect_describe_virtual_interfaces.json", 200},
    {"service-quotas", "GetRequestedServiceQuotaChange", "servicequotas_get_requested_change.json", 200},
    {"service-quotas", "GetServiceQuota", "servicequotas_get_service_quota.json", 200},
};

// Unlike a ParseCase, each entry brings its own headers, so a request ID can be given in a header
// for one case and left out for another.
struct ErrorCase {
    const char* service;
    const char* operation;
    long status;
    const char* body;  // a fixture file name, or the body itself
    http::Headers headers;
};

// The two JSON bodies wrap the error type differently, one with a prefix before "#" and one with a
// suffix after ":", and they spell the message key with different case. The last two entries have
// an empty body and an HTML page, where no error document can be read; what is expected there is
// again whatever botocore answers.
const std::vector<ErrorCase> kErrorCases{
    {"ec2", "DeleteRouteTable", 400, "ec2_error.xml", {}},
    {"sts", "AssumeRole", 403, "query_error.xml", {}},
    {"service-quotas",
     "GetServiceQuota",
     400,
     R"({"__type": "com.amazonaws.servicequotas#NoSuchResourceException", "Message": "no such quota"})",
     {{"x-amzn-RequestId", "sq-err-1"}}},
    {"directconnect",
     "DescribeVirtualInterfaces",
     400,
     R"({"__type": "DirectConnectClientException:http://internal", "message": "bad connection id"})",
     {}},
    {"directconnect", "DescribeConnections", 500, "", {}},
    {"ec2", "DescribeVpcs", 503, "<html><body>Service Unavailable</body></html>", {}},
};

// Text that names an existing file under the aws fixtures yields that file's content; other text
// is itself the body. A mistyped fixture name would therefore be parsed as a body on both sides.
std::string bodyOf(const char* fixtureOrBody) {
    auto path = fs::path(KELVO_TEST_FIXTURES) / "aws" / fixtureOrBody;
    // The empty string is tested first because joining it to the path gives the directory itself,
    // which exists and would then be read as a file.
    return *fixtureOrBody && fs::exists(path) ? readFile(path) : fixtureOrBody;
}

// A list of pairs, unlike an object keyed by name, keeps the order and the repeated names that the
// headers may hold.
base::Dict headerList(const http::Headers& headers) {
    base::Dict out = base::Dict::array();
    for (const auto& [k, v] : headers) out.push_back({k, v});
    return out;
}

// GoogleTest builds a new fixture object for each test, so the answers live in a static member
// that the suite's set-up fills and its tear-down frees.
class ProtocolOracle : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        base::Dict cases = base::Dict::array();
        for (const auto& c : kSerializeCases)
            cases.push_back({{"kind", "serialize"},
                             {"service", c.service},
                             {"operation", c.operation},
                             {"params", base::Dict::parse(c.params)}});
        for (const auto& c : kParseCases)
            cases.push_back({{"kind", "parse"},
                             {"service", c.service},
                             {"operation", c.operation},
                             {"status", c.status},
                             {"headers", headerList(replyHeaders())},
                             {"body", bodyOf(c.fixture)}});
        // Error cases are sent under the same kind as results; their status of 400 or above is
        // what sets them apart for the script.
        for (const auto& c : kErrorCases)
            cases.push_back({{"kind", "parse"},
                             {"service", c.service},
                             {"operation", c.operation},
                             {"status", c.status},
                             {"headers", headerList(c.headers)},
                             {"body", bodyOf(c.body)}});
        answers_ = new base::Dict(askBotocore(cases));
    }
    static void TearDownTestSuite() {
        delete answers_;
        answers_ = nullptr;
    }
    // Used both for the cases sent to botocore and for our own replies, so the two sides parse
    // under the same headers. The JSON fixtures get this XML content type as well.
    static http::Headers replyHeaders() {
        return {{"Content-Type", "text/xml;charset=UTF-8"}, {"x-amzn-RequestId", "hdr-req-1"}};
    }
    // i counts over the joined list of all three tables, not within one of them.
    static const base::Dict& answer(std::size_t i) { return answers_->at(i); }

    static base::Dict* answers_;
};

base::Dict* ProtocolOracle::answers_ = nullptr;

TEST_F(ProtocolOracle, RequestsEqualBotocores) {
    for (std::size_t i = 0; i < kSerializeCases.size(); ++i) {
        const auto& c = kSerializeCases[i];
        // The loop goes on after a failed expectation, so the trace is what tells which case a
        // failure belongs to.
        SCOPED_TRACE(std::string(c.service) + " " + c.operation + " " + c.params);
        const auto& svc = model::service(c.service);
        const auto& op = svc.operation(c.operation);
        auto params = base::Dict::parse(c.params);
        model::validate(svc, op, params);
        auto ours = serialize(svc, op, params);
        // Serialize cases open the joined list, so their index needs no offset.
        const auto& theirs = answer(i);
        testsupport::expectSameRequest(ours, theirs);
    }
}

TEST_F(ProtocolOracle, ResultsEqualBotocores) {
    for (std::size_t i = 0; i < kParseCases.size(); ++i) {
        const auto& c = kParseCases[i];
        SCOPED_TRACE(c.fixture);
        const auto& svc = model::service(c.service);
        http::Response reply{c.status, replyHeaders(), bodyOf(c.fixture)};
        auto ours = parseResult(svc, svc.operation(c.operation), reply);
        // With 20 serialize cases, the parse case at index 3 finds its answer at 23.
        const auto& theirs = answer(kSerializeCases.size() + i);
        // Whole values are compared, so a missing or extra member fails as a wrong one does, and
        // both sides are printed for comparison.
        EXPECT_EQ(ours, theirs) << "ours:   " << ours.dump() << "\ntheirs: " << theirs.dump();
    }
}

TEST_F(ProtocolOracle, ErrorsEqualBotocores) {
    for (std::size_t i = 0; i < kErrorCases.size(); ++i) {
        const auto& c = kErrorCases[i];
        SCOPED_TRACE(std::string(c.service) + " " + std::to_string(c.status) + " " + c.body);
        const auto& svc = model::service(c.service);
        http::Response reply{c.status, c.headers, bodyOf(c.body)};
        // parseError gets the service and the reply but no operation; the operation in the case
        // serves botocore and the joined list.
        auto ours = parseError(svc, reply);
        // With 20 serialize and 12 parse cases before it, the error case at index 2 finds its
        // answer at 34.
        const auto& theirs = answer(kSerializeCases.size() + kParseCases.size() + i);
        EXPECT_EQ(ours.code, theirs.at("code"));
        EXPECT_EQ(ours.message, theirs.at("message"));
        EXPECT_EQ(ours.requestId, theirs.at("requestId"));
    }
}

}  // namespace
}  // namespace cloud::aws::protocol
