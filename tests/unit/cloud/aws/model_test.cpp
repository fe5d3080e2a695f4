/*
 * Checks the service models and the parameter validation built on them. A test gets a model with
 * service(), picks an operation from it and either follows its shapes or hands model, operation
 * and parsed params to validate(). Bad names and bad params both surface as base::ValueError, and
 * validation gathers its findings into one text that starts with a fixed heading.
 */
#include "cloud/aws/model.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace cloud::aws::model {
namespace {

TEST(ServiceModel, EveryServiceLoadsWithItsProtocolAndNames) {
    struct Case {
        const char* service;
        const char* protocol;
        const char* signingName;
        const char* targetPrefix;
    };
    // Protocol and target prefix are independent: cloudwatch speaks query and still has a prefix,
    // while the other query services have an empty one.
    for (const auto& c :
         std::vector<Case>{{"ec2", "ec2", "ec2", ""},
                           {"s3", "rest-xml", "s3", ""},
                           {"sts", "query", "sts", ""},
                           {"iam", "query", "iam", ""},
                           {"elbv2", "query", "elasticloadbalancing", ""},
                           {"cloudwatch", "query", "monitoring", "GraniteServiceVersion20100801"},
                           {"directconnect", "json", "directconnect", "OvertureService"},
                           {"service-quotas", "json", "servicequotas", "ServiceQuotasV20190624"}}) {
        SCOPED_TRACE(c.service);
        const auto& svc = service(c.service);
        EXPECT_EQ(svc.protocol, c.protocol);
        EXPECT_EQ(svc.signingName, c.signingName);
        EXPECT_EQ(svc.targetPrefix, c.targetPrefix);
        // No exact version or operation count is pinned, so refreshed model data passes as long as
        // both are present.
        EXPECT_FALSE(svc.apiVersion.empty());
        EXPECT_GT(svc.operationCount(), 0U);
    }
    // Equals the number of rows above, so a service added without its own row fails here.
    EXPECT_EQ(serviceNames().size(), 8U);
}

TEST(ServiceModel, OperationsCarryTheirShapesTraitsAndPaginators) {
    const auto& ec2 = service("ec2");
    const auto& op = ec2.operation("DescribeRouteTables");
    // Stops the test at once when a shape is absent, because the next line dereferences the
    // output.
    ASSERT_TRUE(op.input && op.output);
    const auto& out = ec2.shape(*op.output);
    ASSERT_EQ(out.type, Type::Structure);
    const auto* tables = out.findMember("RouteTables");
    ASSERT_NE(tables, nullptr);
    // The name on the wire differs from the member name callers see: RouteTables travels as
    // routeTableSet.
    EXPECT_EQ(tables->ref.locationName, "routeTableSet");
    // Takes two lookups: the member refers to a list shape, and that list's member refers to the
    // RouteTable structure.
    EXPECT_EQ(ec2.shape(ec2.shape(tables->ref).member).name, "RouteTable");
    EXPECT_EQ(ec2.paginators().at("DescribeRouteTables").at("output_token"), "NextToken");
    EXPECT_TRUE(ec2.waiters().contains("VpcAvailable"));

    const auto& sts = service("sts");
    // The query protocol wraps the result in an extra element, and the output reference carries
    // that element's name.
    EXPECT_EQ(sts.operation("AssumeRole").output->resultWrapper, "AssumeRoleResult");
    EXPECT_EQ(sts.globalEndpoint, "sts.amazonaws.com");
}

TEST(ServiceModel, UnknownNamesAreValueErrors) {
    EXPECT_THROW(service("ec3"), base::ValueError);
    // The service exists but the operation is misspelt, so this error comes from the operation
    // lookup and not from service().
    EXPECT_THROW(service("ec2").operation("DescribeRoutingTables"), base::ValueError);
}

// One validate() call. The names and the JSON are resolved inside the loop, so a row is plain
// text.
struct ValidationCase {
    const char* what;
    const char* service;
    const char* operation;
    const char* params;
    const char* problem;  // a fragment of the error text; empty: the params are valid
};

TEST(Validate, ChecksMembersTypesRequiredAndMinimaButNotEnums) {
    // Problems are located by a path from the top of the params: in {"Filters": [{"Name": "a",
    // "Values": ["b", 5]}]} the 5 is Filters[0].Values[1], and a map entry is named by its key, as
    // in ExclusionList.ec2. The top level itself is called input. In the timestamp row, 1704070800
    // is 2024-01-01T01:00:00Z, one hour after the start time given as text. A length error reports
    // the length and not the text, so "x" shows as value: 1.
    const std::vector<ValidationCase> cases{
        {"nested lists of structures", "ec2", "DescribeRouteTables",
         R"({"RouteTableIds": ["rtb-1"], "Filters": [{"Name": "vpc-id", "Values": ["vpc-1", "vpc-2"]}]})",
         ""},
        {"enum values are not enforced", "ec2", "DescribeAccountAttributes",
         R"({"AttributeNames": ["vpc-max-elastic-ips"]})", ""},
        {"timestamps as ISO-8601 text or epoch seconds", "cloudwatch", "GetMetricStatistics",
         R"({"Namespace": "n", "MetricName": "m", "StartTime": "2024-01-01T00:00:00Z", "EndTime": 1704070800,
             "Period": 60})",
         ""},
        {"maps", "service-quotas", "StartAutoManagement",
         R"({"OptInLevel": "ACCOUNT", "OptInType": "NotifyOnly", "ExclusionList": {"ec2": ["L-1"]}})", ""},
        {"unknown top-level member", "ec2", "DescribeRouteTables", R"({"RoutingTableIds": ["rtb-1"]})",
         "Unknown parameter in input: \"RoutingTableIds\", must be one of: "},
        {"unknown nested member", "ec2", "DescribeRouteTables", R"({"Filters": [{"Nme": "vpc-id"}]})",
         "Unknown parameter in Filters[0]: \"Nme\", must be one of: Name, Values"},
        {"wrong scalar type", "ec2", "DescribeRouteTables", R"({"DryRun": "yes"})",
         "Invalid type for parameter DryRun, value: yes, type: string, valid types: boolean"},
        {"wrong list item type", "ec2", "DescribeRouteTables",
         R"({"Filters": [{"Name": "a", "Values": ["b", 5]}]})",
         "Invalid type for parameter Filters[0].Values[1], value: 5"},
        {"a list where a structure belongs", "ec2", "DescribeRouteTables", R"({"Filters": {"Name": "a"}})",
         "Invalid type for parameter Filters,"},
        {"fractions are no integer", "ec2", "DescribeRouteTables", R"({"MaxResults": 5.5})",
         "Invalid type for parameter MaxResults"},
        {"booleans are no integer", "ec2", "DescribeRouteTables", R"({"MaxResults": true})",
         "Invalid type for parameter MaxResults"},
        {"null is no value", "ec2", "DescribeRouteTables", R"({"NextToken": null})",
         "Invalid type for parameter NextToken"},
        {"text that is no time", "cloudwatch", "GetMetricStatistics",
         R"({"Namespace": "n", "MetricName": "m", "StartTime": "yesterday", "EndTime": 0, "Period": 60})",
         "Invalid type for parameter StartTime"},
        {"map value", "service-quotas", "StartAutoManagement",
         R"({"OptInLevel": "ACCOUNT", "OptInType": "NotifyOnly", "ExclusionList": {"ec2": "L-1"}})",
         "Invalid type for parameter ExclusionList.ec2"},
        {"missing required member", "ec2", "CreateRoute", R"({"DestinationCidrBlock": "0.0.0.0/0"})",
         "Missing required parameter in input: \"RouteTableId\""},
        {"text below its minimum length", "sts", "AssumeRole",
         R"({"RoleArn": "arn:aws:iam::123456789012:role/r", "RoleSessionName": "x"})",
         "Invalid length for parameter RoleSessionName, value: 1, valid min length: 2"},
        {"params that are no map", "ec2", "DescribeRouteTables", R"(["rtb-1"])",
         "Invalid type for parameter input"},
        {"members for an operation without input", "sts", "GetCallerIdentity", R"({"Account": "1"})",
         "Unknown parameter in input: \"Account\""},
    };
    // A failing row does not end the loop, and the trace tells which one it was.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto& svc = service(c.service);
        const auto& op = svc.operation(c.operation);
        auto params = base::Dict::parse(c.params);
        // An empty fragment can't go through the search below, since an empty string is found in
        // any text. Valid params are therefore checked separately, by the absence of an exception.
        if (std::string(c.problem).empty()) {
            EXPECT_NO_THROW(validate(svc, op, params));
            continue;
        }
        try {
            validate(svc, op, params);
            // Reached when validate() returns although the row expects a problem.
            ADD_FAILURE() << "no validation error";
        } catch (const base::ValueError& e) {
            // Looks for a fragment because the full text may go on, for example with the list of
            // allowed member names.
            EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
            // Searching backwards from position 0 can match at the very start and nowhere else, so
            // this tests for a prefix.
            EXPECT_EQ(std::string(e.what()).rfind("Parameter validation failed:\n", 0), 0U) << e.what();
        }
    }
}

TEST(Validate, ReportsEveryProblemAndHidesSensitiveValues) {
    const auto& iam = service("iam");
    try {
        // Two faults in one call: a number where Password takes text, and a member that doesn't
        // exist. Both must be in the same exception, so validation can't stop at the first.
        validate(iam, iam.operation("CreateLoginProfile"),
                 base::Dict::parse(R"({"Password": 123456, "Bogus": 1})"));
        FAIL() << "no validation error";
    } catch (const base::ValueError& e) {
        std::string text = e.what();
        EXPECT_NE(text.find("Unknown parameter in input: \"Bogus\""), std::string::npos) << text;
        EXPECT_NE(text.find("Invalid type for parameter Password, value: ***,"), std::string::npos) << text;
        // A type error normally quotes the value, as DryRun does with "yes" in the cases above.
        // For a sensitive member that would put the password into logs, so *** takes its place.
        EXPECT_EQ(text.find("123456"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace cloud::aws::model
