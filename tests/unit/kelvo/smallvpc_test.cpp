// The Terraform text of a small VPC against reviewed copies (plain, JSON, split by zone), and
// checked by an HCL2 parser.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kelvo/res/RoutingTableAzGroup.hpp"
#include "kelvo/routingtables.hpp"
#include "kelvo/subnet.hpp"
#include "support/hcl.hpp"
#include "test_paths.hpp"

namespace kelvo {
namespace {

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(KELVO_TEST_FIXTURES) + "/routingtables/" + name);
    // A missing file is recorded with its name and the function then returns empty text.
    // ASSERT_TRUE cannot be used here, because it returns without a value.
    EXPECT_TRUE(in) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

base::Dict tag(const std::string& key, const std::string& value) { return {{"Key", key}, {"Value", value}}; }

void addRoute(RoutingTable& t, const std::string& dest, const std::string& target,
              const std::string& origin = "CreateRoute") {
    t.add(Route({{"DestinationCidrBlock", dest}, {"Origin", origin}, {"State", "active"}}, target));
}

// Main table (public), a private table behind a NAT gateway, and the spoke table.
RoutingTables smallVpc() {
    RoutingTables rts("vpc-0a1");
    auto main = std::make_shared<RoutingTable>("rtb-0m", base::Dict::array());
    main->setSubnetAzRecords({{"subnet-1", "us-east-1a", false}, {"subnet-2", "us-east-1b", false}});
    main->setMain(true);
    addRoute(*main, "10.0.0.0/16", "local", "CreateRouteTable");
    addRoute(*main, "0.0.0.0/0", "igw-0i");
    // The quote marks in the owner tag bring string escaping into the comparison as well.
    auto app = std::make_shared<RoutingTable>(
        "rtb-0p", base::Dict::array({tag("Name", "app"), tag("aws:cloudformation:stack-name", "net"),
                                     tag("owner", "o'brien \"ops\"")}));
    app->setSubnetAzRecords(
        {{"subnet-3", "us-east-1a"}, {"subnet-4", "us-east-1b"}, {"subnet-5", "us-east-1a"}});
    addRoute(*app, "0.0.0.0/0", "nat-0n");
    addRoute(*app, "10.9.0.0/16", "pcx-0x");
    addRoute(*app, "pl-63a5400a", "vpce-0e");
    auto spoke = std::make_shared<RoutingTable>("rtb-0s", base::Dict::array({tag("Name", "spoke")}));
    spoke->setSpokeRtb();
    // The spoke table is added like the others, so that the writers have a table to leave out.
    for (const auto& t : {main, app, spoke}) rts.add(t);
    rts.setMainRoutingTable("rtb-0m");
    return rts;
}

TEST(SmallVpc, RouteTablesVariable) {
    const RoutingTables rts = smallVpc();
    std::ostringstream hcl;
    rts.toHcl(hcl);
    EXPECT_EQ(hcl.str(), fixture("small_vpc.tfvars"));
    EXPECT_TRUE(testsupport::isValidHcl2(hcl.str()));
    // jsonIndented ends without a line end, while the fixture file has one.
    EXPECT_EQ(base::jsonIndented(rts.toDict()) + "\n", fixture("small_vpc.json"));
}

TEST(SmallVpc, RouteTablesVariableSplitByZone) {
    // The manager keeps its groups in static state. Clearing it first keeps out the groups of
    // earlier tests, and clearing it again after writing keeps those of vpc-0a1 from reaching
    // later ones.
    res::RoutingTableAzManager::resetForTest();
    res::RoutingTableAzManager::createRtbAzGroup(smallVpc());
    std::ostringstream hcl;
    res::RoutingTableAzManager::toHcl("vpc-0a1", hcl);
    res::RoutingTableAzManager::resetForTest();
    EXPECT_EQ(hcl.str(), fixture("small_vpc_az.tfvars"));
    EXPECT_TRUE(testsupport::isValidHcl2(hcl.str()));
}

// Texts from AWS and the YAML that would end a string, open a template or break a line.
TEST(SmallVpc, HostileTextsStayInsideTheirStrings) {
    // The blank after \x01 is needed: a hex escape takes in all hex digits that follow it, so
    // without the blank c, a and f would belong to the escape. The two bytes after caf are one
    // letter in UTF-8.
    const std::string hostile = "a\"b\\c\n\r\t${x} %{y} $${z} \x01 caf\xc3\xa9 }{ = # // /* ";
    RoutingTables rts("vpc-0a1");
    // The table id would end its string too. The VPC id stays plain because it becomes the
    // variable name, and a name that does not fit is refused, not escaped.
    auto rtb = std::make_shared<RoutingTable>("rtb-0a\" = {", base::Dict::array({tag(hostile, hostile)}));
    rtb->add(Route({{"DestinationCidrBlock", hostile}, {"State", "active"}}, hostile));
    rts.add(rtb);
    std::ostringstream hcl;
    rts.toHcl(hcl);
    EXPECT_TRUE(testsupport::isValidHcl2(hcl.str())) << hcl.str();

    Subnet subnet({{"SubnetId", hostile},
                   {"VpcId", hostile},
                   {"CidrBlock", hostile},
                   {"AvailabilityZone", hostile},
                   {"Tags", base::Dict::array({tag(hostile, hostile)})}},
                  {{"region", "us-east-1"}});
    // toHcl throws on a resource name with blanks, so a plain one is set to let the test reach the
    // escaping of the other fields.
    subnet.setResourceName("vpc-0a1-private-1");
    std::ostringstream subnetHcl;
    subnet.toHcl(subnetHcl, 2);
    EXPECT_TRUE(testsupport::isValidHcl2(subnetHcl.str())) << subnetHcl.str();
}

}  // namespace
}  // namespace kelvo
