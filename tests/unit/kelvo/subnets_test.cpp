/*
 * Checks that the subnets of a VPC get resource names numbered by kind, public or private, and
 * that these names reach the import commands and their undo. The kind comes from the route table
 * that the VPC's collection finds for a subnet, so the naming test fills in tables, main table and
 * associations before it adds subnets. The other tests cover an empty collection and the quoting
 * of AWS texts in HCL and in shell commands.
 */
#include "kelvo/subnets.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "support/logcapture.hpp"

namespace kelvo {
namespace {

using Lines = std::vector<std::pair<int, std::string>>;

Subnet subnet(const std::string& id, base::Dict tags = base::Dict::array()) {
    return Subnet({{"SubnetId", id},
                   {"VpcId", "vpc-1"},
                   {"CidrBlock", "10.0.1.0/24"},
                   {"AvailabilityZone", "us-east-1a"},
                   {"MapPublicIpOnLaunch", true},
                   {"Tags", std::move(tags)}},
                  {{"region", "us-east-1"}});
}

std::shared_ptr<RoutingTable> table(const std::string& id, bool isPublic) {
    auto t = std::make_shared<RoutingTable>(id, base::Dict::array());
    // The default route to an internet gateway is what makes a table public here. Without it the
    // subnets of the table count as private.
    if (isPublic) t->add(Route({{"DestinationCidrBlock", "0.0.0.0/0"}, {"State", "active"}}, "igw-1"));
    return t;
}

TEST(Subnets, NamesSubnetsAfterTheKindOfTheirRouteTable) {
    RoutingTables rts("vpc-1");
    rts.add(table("rtb-pub", true));
    rts.add(table("rtb-main", false));
    rts.setMainRoutingTable("rtb-main");
    rts.addSubnetRtbAssociation("subnet-a", "rtb-pub");
    rts.addSubnetRtbAssociation("subnet-c", "rtb-pub");
    rts.addSubnetRtbAssociation("subnet-d", "rtb-gone");

    // The capture has to exist before the subnets are added, or an alert logged on the way would
    // be lost.
    testsupport::LogCapture log("kelvo.subnets");
    Subnets subnets("vpc-1", rts);
    // Numbers follow the order of adding, not the ids: subnet-c comes first and gets public-1,
    // subnet-a gets public-2. subnet-b has no association and falls back to rtb-main, which has no
    // internet route, so it becomes private-1.
    for (const auto* id : {"subnet-c", "subnet-b", "subnet-a", "subnet-d"}) subnets.add(subnet(id));

    EXPECT_EQ(
        base::jsonCompact(subnets.getResourceNames()),
        R"({"subnet-c": "vpc-1-public-1", "subnet-b": "vpc-1-private-1", "subnet-a": "vpc-1-public-2", )"
        R"("subnet-d": "vpc-1-private-2"})");
    EXPECT_TRUE(subnets.subnets[0].isPublic());
    EXPECT_FALSE(subnets.subnets[1].isPublic());
    EXPECT_EQ(subnets.publicCount, 2);
    EXPECT_EQ(subnets.privateCount, 2);
    // A subnet whose route table is not held is taken as private, and said so.
    EXPECT_EQ(log.lines(),
              (Lines{{base::log::WARNING,
                      "  **Alert** no route table rtb-gone known for subnet-d, taken as private"}}));

    std::ostringstream script;
    subnets.toTfImport(script);
    subnets.toUndoTfImport(script);
    EXPECT_EQ(script.str(),
              "terraform import 'aws_subnet.vpc-1-public-1' 'subnet-c'\n"
              "terraform import 'aws_subnet.vpc-1-private-1' 'subnet-b'\n"
              "terraform import 'aws_subnet.vpc-1-public-2' 'subnet-a'\n"
              "terraform import 'aws_subnet.vpc-1-private-2' 'subnet-d'\n"
              "terraform state rm 'aws_subnet.vpc-1-public-1'\n"
              "terraform state rm 'aws_subnet.vpc-1-private-1'\n"
              "terraform state rm 'aws_subnet.vpc-1-public-2'\n"
              "terraform state rm 'aws_subnet.vpc-1-private-2'\n");
}

TEST(Subnets, EmptyCollectionWritesNothing) {
    const RoutingTables rts("vpc-1");
    const Subnets subnets("vpc-1", rts);
    std::ostringstream out;
    subnets.toHcl(out);
    subnets.toTfImport(out);
    subnets.toUndoTfImport(out);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(subnets.getResourceNames(), base::Dict::object());
}

TEST(Subnet, ResourceHclEscapesAwsTextsAndKeepsConfiguredTagsOut) {
    Subnet s =
        subnet("subnet-1", base::Dict::array({{{"Key", "Name"}, {"Value", "web \"${x}\""}},
                                              {{"Key", "aws:cloudformation:stack-name"}, {"Value", "net"}}}));
    // Name is already on the subnet, so its AWS value stays and the configured one is dropped,
    // while team is new and is written. The tag that starts with aws: is left out; AWS reserves
    // that prefix.
    s.addAdditonalTags(
        base::Dict::parse(R"([{"Key": "Name", "Value": "other"}, {"Key": "team", "Value": "net"}])"));
    s.setResourceName("vpc-1-public-1");
    std::ostringstream out;
    // The region us-east-1 becomes the provider alias spoke_us_east_1. In the Name value both
    // quotes get a backslash and the dollar sign is doubled, so that HCL does not read ${x} as a
    // template.
    s.toHcl(out, 2);
    EXPECT_EQ(out.str(),
              "  resource \"aws_subnet\" \"vpc-1-public-1\" {\n"
              "    provider                = aws.spoke_us_east_1\n"
              "    vpc_id                  = \"vpc-1\"\n"
              "    cidr_block              = \"10.0.1.0/24\"\n"
              "    availability_zone       = \"us-east-1a\"\n"
              "    map_public_ip_on_launch = true\n"
              "    tags = {\n"
              "      \"Name\" = \"web \\\"$${x}\\\"\"\n"
              "      \"team\" = \"net\"\n"
              "    }\n"
              "  }\n");

    s.setResourceName("vpc 1; x");
    std::ostringstream bad;
    EXPECT_THROW(s.toHcl(bad), base::ValueError);
    // Import lines are shell commands, and a single quote cannot be escaped inside single quotes.
    // So the quoted text is closed, an escaped quote is put in and the quoting opens again.
    s.setResourceName("vpc-1-it's");
    std::ostringstream script;
    s.toTfImport(script);
    EXPECT_EQ(script.str(), "terraform import 'aws_subnet.vpc-1-it'\\''s' 'subnet-1'\n");
}

}  // namespace
}  // namespace kelvo
