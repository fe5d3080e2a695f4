/*
 * Checks the EC2 and S3 resource objects against a scripted backend, so no request leaves the
 * process. Each test first scripts answers by operation name, then uses the resource objects, and
 * finally reads the recorded calls to see which operations ran, in what order and with which
 * parameters. The number of recorded calls matters as much as the returned data, because it shows
 * when an object is described lazily, when it is described again and when a listing has already
 * filled it in.
 */
#include <gtest/gtest.h>

#include "cloud/aws/resources.hpp"
#include "fakes/aws/scripted_backend.hpp"

namespace cloud::aws::resources {
namespace {

base::Dict j(const char* text) { return base::Dict::parse(text); }

// The resource objects are never handed the backend; it reaches them through the scoped member.
// That member must stay declared after the backend, since members are initialised in declaration
// order and this one takes the pointer.
class Resources : public ::testing::Test {
protected:
    std::shared_ptr<fakes::aws::ScriptedBackend> backend = std::make_shared<fakes::aws::ScriptedBackend>();
    fakes::aws::ScopedBackend scoped{backend};
};

// Works on any range whose elements have id(), and keeps the order, so comparisons also check the
// order of a listing.
std::vector<std::string> idsOf(const auto& objects) {
    std::vector<std::string> ids;
    for (const auto& o : objects) ids.push_back(o.id());
    return ids;
}

TEST_F(Resources, VpcsOfARegionPageThroughEveryAnswerAndComeDescribed) {
    // The two answers are bound to call numbers. Only the first holds a NextToken, so the listing
    // must ask exactly twice: vpc-1 comes from call 1, vpc-2 from call 2.
    backend->on("DescribeVpcs")
        .onCall(1)
        .reply(j(R"({"Vpcs": [{"VpcId": "vpc-1", "CidrBlock": "10.0.0.0/16"}],
        "NextToken": "t1"})"));
    backend->on("DescribeVpcs")
        .onCall(2)
        .reply(j(R"({"Vpcs": [{"VpcId": "vpc-2", "CidrBlock": "10.1.0.0/16"}]})"));
    Ec2Resource ec2("eu-west-1", {"AKID", "secret", ""});
    auto vpcs = ec2.vpcs();
    EXPECT_EQ(idsOf(vpcs), (std::vector<std::string>{"vpc-1", "vpc-2"}));
    // The attribute comes from the listing answer itself. A describe for it would appear as a
    // third call below.
    EXPECT_EQ(vpcs[1].attribute("CidrBlock"), "10.1.0.0/16");
    auto calls = backend->calls();
    ASSERT_EQ(calls.size(), 2U);  // no describe per VPC
    // The follow-up request carries the token of the previous answer and nothing else.
    EXPECT_EQ(calls[1].params, j(R"({"NextToken": "t1"})"));
    EXPECT_EQ(calls[0].region, "eu-west-1");
    EXPECT_EQ(calls[0].credentials.accessKeyId, "AKID");
    EXPECT_EQ(ec2.client().service(), "ec2");
}

TEST_F(Resources, VpcByIdIsDescribedOnLoadOrFirstUse) {
    backend->on("DescribeVpcs")
        .reply(j(R"({"Vpcs": [{"VpcId": "vpc-7", "Tags": [{"Key": "Name", "Value": "app"}],
        "CidrBlockAssociationSet": [{"CidrBlock": "10.0.0.0/16", "CidrBlockState": {"State": "associated"}}]}]})"));
    Ec2Resource ec2("us-east-1");
    auto vpc = ec2.vpc("vpc-7");
    EXPECT_EQ(vpc.id(), "vpc-7");
    // Making the object from an id sends nothing; the id is known without asking AWS.
    EXPECT_TRUE(backend->calls().empty());
    // The first attribute read triggers the describe. The second read finds no such key in the
    // loaded data and yields null rather than an error, and without another request.
    EXPECT_EQ(vpc.attribute("Tags")[0]["Value"], "app");
    EXPECT_TRUE(vpc.attribute("Ipv6CidrBlockAssociationSet").is_null());
    // An explicit load describes again even though the data is already there, which makes two
    // calls in total: one for the first attribute, one for this.
    vpc.load();
    auto calls = backend->callsTo("DescribeVpcs");
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0].params, j(R"({"VpcIds": ["vpc-7"]})"));
}

TEST_F(Resources, LoadingAnObjectAwsDoesNotDescribeFails) {
    // The unconditional answer, an empty list, serves vpc-empty; the rule with the matching VpcIds
    // serves vpc-gone. This separates the two ways an object can be absent.
    backend->on("DescribeVpcs").reply(j(R"({"Vpcs": []})"));
    backend->on("DescribeVpcs").where(j(R"({"VpcIds": ["vpc-gone"]})")).fail("InvalidVpcID.NotFound", "gone");
    Ec2Resource ec2("us-east-1");
    // A successful answer without the object becomes ResourceLoadError, while an error answer from
    // AWS comes through as ClientError, here on the lazy path through attribute().
    EXPECT_THROW(ec2.vpc("vpc-empty").load(), ResourceLoadError);
    EXPECT_THROW(ec2.vpc("vpc-gone").attribute("CidrBlock"), ClientError);
}

TEST_F(Resources, CollectionsOfAVpcFilterByItsId) {
    backend->on("DescribeSubnets")
        .reply(j(R"({"Subnets": [{"SubnetId": "subnet-1", "AvailabilityZone": "us-east-1a"}]})"));
    backend->on("DescribeNetworkInterfaces")
        .reply(
            j(R"({"NetworkInterfaces": [{"NetworkInterfaceId": "eni-1", "InterfaceType": "nat_gateway"}]})"));
    backend->on("DescribeRouteTables")
        .reply(j(R"({"RouteTables": [{"RouteTableId": "rtb-1", "Associations": []}]})"));
    backend->on("DescribeVpcPeeringConnections")
        .reply(j(R"({"VpcPeeringConnections": [{"VpcPeeringConnectionId": "pcx-1"}]})"));
    // The Ec2Resource is a temporary that is gone after this statement, so the VPC must keep
    // working without it.
    auto vpc = Ec2Resource("us-east-1").vpc("vpc-7");
    auto subnets = vpc.subnets();
    ASSERT_EQ(idsOf(subnets), std::vector<std::string>{"subnet-1"});
    EXPECT_EQ(subnets[0].attribute("AvailabilityZone"), "us-east-1a");
    // A collection taken from a listed subnet filters by the subnet's own id, not by the VPC it
    // was reached through.
    auto enis = subnets[0].networkInterfaces();
    EXPECT_EQ(enis.at(0).attribute("InterfaceType"), "nat_gateway");
    EXPECT_EQ(idsOf(vpc.routeTables()), std::vector<std::string>{"rtb-1"});
    EXPECT_EQ(idsOf(vpc.acceptedVpcPeeringConnections()), std::vector<std::string>{"pcx-1"});
    // The result is dropped on purpose: only the filter name of the request matters, which is all
    // that tells this call from the accepted one.
    vpc.requestedVpcPeeringConnections();

    // Listed in the order the calls are made above. The size check also proves that the attribute
    // reads on listed objects added no describe of their own.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"DescribeSubnets", R"({"Filters": [{"Name": "vpc-id", "Values": ["vpc-7"]}]})"},
        {"DescribeNetworkInterfaces", R"({"Filters": [{"Name": "subnet-id", "Values": ["subnet-1"]}]})"},
        {"DescribeRouteTables", R"({"Filters": [{"Name": "vpc-id", "Values": ["vpc-7"]}]})"},
        {"DescribeVpcPeeringConnections",
         R"({"Filters": [{"Name": "accepter-vpc-info.vpc-id", "Values": ["vpc-7"]}]})"},
        {"DescribeVpcPeeringConnections",
         R"({"Filters": [{"Name": "requester-vpc-info.vpc-id", "Values": ["vpc-7"]}]})"},
    };
    auto calls = backend->calls();
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].operation, expected[i].first);
        EXPECT_EQ(calls[i].params, j(expected[i].second.c_str()));
    }
}

TEST_F(Resources, S3ResourceCarriesAClientOfItsRegion) {
    // No answer is scripted because nothing is called; the client only reports the settings it was
    // built with.
    S3Resource s3("eu-central-1", {"AKID", "secret", "token"});
    EXPECT_EQ(s3.client().service(), "s3");
    EXPECT_EQ(s3.client().region(), "eu-central-1");
    EXPECT_EQ(s3.client().credentials().sessionToken, "token");
}

}  // namespace
}  // namespace cloud::aws::resources
