// The simulated apply on the account folders of a real discovery (the world and migration
// file of the discovery goldens), in both forms of the route-table variables: it creates
// what the VPC modules declare, refuses a folder whose module call fails a precondition
// before any change, and a later discovery passes the applied VPCs over as migrated.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/value.hpp"
#include "fakes/controller/controller_model.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "scenario/discovery_run.hpp"
#include "support/apply.hpp"
#include "support/env.hpp"
#include "support/moto/moto_server.hpp"
#include "support/tempdir.hpp"
#include "support/world/placeholders.hpp"
#include "support/world/world.hpp"

namespace scenario {
namespace {

using base::Dict;
using testsupport::apply::AppliedVpc;

// Both inputs come from here, world.yaml and migration.yaml, so a change to either moves the
// names, address ranges and zones that the cases below spell out.
const fs::path kFixtures = fs::path(KELVO_TEST_FIXTURES) / "discovery";

// Built on first use and shared by the tests of this process; SetUp resets it, so a test must not
// count on anything an earlier one left there.
fakes::FakeController& controller() {
    static fakes::FakeController fake;
    return fake;
}

// What one spoke gateway should look like: its name, and the address range and zone of its subnet.
// The list is compared by position with the gateways of the apply, so its order counts.
struct Gateway {
    std::string name, cidr, zone;
};

struct VpcCase {
    std::string vpc, region;
    std::set<std::string> copies;  // Org_RT marks, ids as placeholders
    std::vector<Gateway> gateways;
    std::string internetGateway;  // the Name of the spoke subnets' internet gateway
};

// One form of the route-table variables: what each VPC of the first account gets.
struct FormCase {
    // Chooses two things at once: the --tfvars_json flag of the discovery and the planned gateways
    // written into the migration file.
    bool json;
    std::vector<VpcCase> vpcs;
    std::size_t endpointTables;  // route tables of the S3 endpoint: the original and its copies
};

class Apply : public testsupport::moto::MotoTest {
protected:
    // The order matters: the placeholders are built from the seeded world, and the shared
    // controller is reset before this test's model is put on it.
    void SetUp() override {
        MotoTest::SetUp();
        world = testsupport::world::seedFile((kFixtures / "world.yaml").string());
        placeholders.emplace(world, std::map<std::string, std::string>{{"out", output()}});
        controller().reset();
        model = std::make_unique<fakes::ControllerModel>(controller());
        env.set("NORVALIS_CA_BUNDLE", controller().caBundle());
    }
    // Drops the model before the base class tears down; left to the destructor, it would outlive
    // that step, since the fixture's members go only after TearDown.
    void TearDown() override {
        model.reset();
        MotoTest::TearDown();
    }

    std::string output() const { return dir.file("out"); }
    void writeMigrationFile(bool plannedGateways) const {
        std::string text = placeholders->fill(readFile(kFixtures / "migration.yaml"));
        // The 8 is the length of "config:" with its line break, so the new key becomes the first
        // one of that section. If the text has no such line, find gives npos and replace throws
        // std::out_of_range, which fails the test.
        if (plannedGateways) text.replace(text.find("config:\n"), 8, "config:\n  configure_spoke_gw_hs: true\n");
        writeFile(dir.file("conf.yaml"), text);
    }
    // Gives one entry per applied VPC. A refused folder comes out as an ApplyError, which callers
    // that expect success leave to fail the test.
    std::vector<AppliedVpc> apply(const std::string& account) const {
        return testsupport::apply::applyAccountFolder(
            output() + "/" + account, {"https://" + controller().address() + "/v1/api", "cid-apply"});
    }
    std::string id(const std::string& account, const std::string& kind, const std::string& name) const {
        return world.id(account, kind, name);
    }
    // One resource by its id.
    Dict describe(const std::string& region, const std::string& operation, const std::string& idsParam,
                  const std::string& listKey, const Dict& id) const {
        // Asks as the main account only; ids of the second account are not looked up through this
        // helper.
        const Dict found = world.client("main", "ec2", region).call(operation, {{idsParam, Dict::array({id})}});
        // Takes the first entry of the list. For DescribeInstances that entry is a reservation, so
        // the caller still has to step into its Instances.
        return base::at(found, listKey).at(0);
    }
    Dict routeTablesWhere(const std::string& region, const std::string& filter, const std::string& value) const {
        return world.client("main", "ec2", region)
            .call("DescribeRouteTables",
                  {{"Filters", Dict::array({{{"Name", filter}, {"Values", Dict::array({value})}}})}})["RouteTables"];
    }
    // A missing tag, or a resource without Tags, gives "(none)" instead of an exception, so a
    // failed comparison shows that the tag is absent.
    static std::string tag(const Dict& resource, const std::string& key) {
        for (const Dict& t : base::get(resource, "Tags", Dict::array()))
            if (t["Key"] == key) return t["Value"].get<std::string>();
        return "(none)";
    }

    // Compares one applied VPC with its case by asking the simulated cloud and the controller
    // model, not by trusting the apply's own account of it. An ASSERT here ends only this helper;
    // the caller goes on with the next VPC.
    void expectCreated(const VpcCase& c, const AppliedVpc& applied) const {
        SCOPED_TRACE(c.vpc);
        const std::string vpcId = applied.vpcId;
        std::set<std::string> marks;
        const Dict tables = routeTablesWhere(c.region, "vpc-id", vpcId);
        for (const Dict& table : tables) {
            // A table without the mark is not a copy, so the VPC's other tables are passed over
            // and not held to the tags below.
            if (tag(table, "Org_RT") == "(none)") continue;
            marks.insert(placeholders->normalized(tag(table, "Org_RT")));
            EXPECT_EQ(tag(table, "Norvalis-Created-Resource"), "true");
            EXPECT_EQ(tag(table, "Norvalis_SwitchedTraffic"), "false");
            EXPECT_TRUE(tag(table, "Name").starts_with("norvalis-" + c.vpc)) << tag(table, "Name");
        }
        // Comparing whole sets makes an unexpected copy fail as well as a missing one.
        EXPECT_EQ(marks, c.copies);

        // The spoke subnets' way out: the VPC's own internet gateway, or the one made for them.
        const Dict spokeTable =
            describe(c.region, "DescribeRouteTables", "RouteTableIds", "RouteTables", applied.spokeRouteTable);
        std::string exit = "(no default route)";
        // A route need not have a DestinationCidrBlock, for example one to a prefix list, so the
        // key is read with an empty default.
        for (const Dict& route : spokeTable["Routes"])
            if (route.value("DestinationCidrBlock", "") == "0.0.0.0/0")
                exit = tag(describe(c.region, "DescribeInternetGateways", "InternetGatewayIds", "InternetGateways",
                                    route["GatewayId"]),
                           "Name");
        EXPECT_EQ(exit, c.internetGateway);

        // Has to be fatal: the loop indexes the applied gateways, subnets and instances with the
        // positions of the expected list.
        ASSERT_EQ(applied.gateways.size(), c.gateways.size());
        const Dict gateways = model->dump()["gateways"];
        for (std::size_t i = 0; i < c.gateways.size(); ++i) {
            const Gateway& g = c.gateways[i];
            SCOPED_TRACE(g.name);
            EXPECT_EQ(applied.gateways[i], g.name);
            const Dict subnet = describe(c.region, "DescribeSubnets", "SubnetIds", "Subnets", applied.spokeSubnets[i]);
            EXPECT_EQ(subnet["CidrBlock"], g.cidr);
            EXPECT_EQ(subnet["AvailabilityZone"], g.zone);
            EXPECT_EQ(tag(subnet, "Name"), g.name + "-subnet");
            const Dict association = routeTablesWhere(c.region, "association.subnet-id", applied.spokeSubnets[i]);
            // This filter matches explicit associations only. A subnet that merely falls back on
            // the VPC's main table gives an empty list, and the next line would have no first
            // entry to read.
            ASSERT_EQ(association.size(), 1u);
            EXPECT_EQ(association[0]["RouteTableId"], applied.spokeRouteTable);
            const Dict instance = describe(c.region, "DescribeInstances", "InstanceIds", "Reservations",
                                           applied.instances[i])["Instances"][0];
            EXPECT_EQ(instance["SubnetId"], applied.spokeSubnets[i]);
            EXPECT_EQ(tag(instance, "Name"), g.name);
            EXPECT_EQ(tag(instance, "Norvalis-Created-Resource"), "true");
            // The entry must exist before the next line reads a member of it.
            ASSERT_TRUE(gateways.contains(g.name));
            EXPECT_EQ(gateways[g.name]["vpc_id"], vpcId);
        }
    }

    // Discovery in that form, then the apply of the first account.
    void expectApplied(const FormCase& c);

    testsupport::TempDir dir;
    testsupport::world::World world;
    // Optional because it can be built only once SetUp has seeded the world.
    std::optional<testsupport::world::Placeholders> placeholders;
    std::unique_ptr<fakes::ControllerModel> model;
    testsupport::ScopedEnv env;
};

void Apply::expectApplied(const FormCase& c) {
    writeMigrationFile(c.json);
    std::vector<std::string> args = {dir.file("conf.yaml")};
    if (c.json) args.push_back("--tfvars_json");
    const DiscoveryOutcome discovery = runDiscovery(args);
    // Without account folders there is nothing to apply. The return leaves only this helper, so
    // the calling test still runs its own later checks.
    ASSERT_EQ(discovery.status, 0) << discovery.err;

    const std::vector<AppliedVpc> applied = apply("123456789012");
    // The loop below looks up expected VPCs only; this count is what catches an additional one.
    ASSERT_EQ(applied.size(), c.vpcs.size());
    for (const VpcCase& vpc : c.vpcs) {
        // Matched by VPC id, so the order in which the folder is applied does not matter.
        const auto found = std::find_if(applied.begin(), applied.end(), [&](const AppliedVpc& a) {
            return a.vpcId == id("main", "vpc", vpc.vpc);
        });
        ASSERT_NE(found, applied.end()) << vpc.vpc;
        expectCreated(vpc, *found);
    }
    // The gateway-endpoint route of a copy is an association of the endpoint.
    const Dict endpoint = describe("us-east-1", "DescribeVpcEndpoints", "VpcEndpointIds", "VpcEndpoints",
                                   id("main", "vpcEndpoint", "shop-s3"));
    // For the HCL form this is 3, the original and the _A and _B copies of shop-private; the JSON
    // form makes one copy of that table, which gives 2.
    EXPECT_EQ(endpoint["RouteTableIds"].size(), c.endpointTables) << endpoint.dump();
}

TEST_F(Apply, CreatesWhatTheModulesDeclareFromHclVariables) {
    // The gateway names carry the /24 with dashes for dots and slash, and the subnets are cut from
    // its start. A /26 has 64 addresses, so the second one begins at .64; a /28 has 16, so it
    // begins at .16. Only data expects an internet gateway named after its spoke; edge and shop
    // use their own.
    expectApplied({false,
                   {{"edge", "eu-west-1", {"org_@routeTable.edge-main@"},
                     {{"spoke-eu-west-1-10-3-200-0-24", "10.3.200.0/26", "eu-west-1a"},
                      {"spoke-eu-west-1-10-3-200-0-24-2", "10.3.200.64/26", "eu-west-1b"}}, "edge-igw"},
                    {"data", "us-east-1", {"org_@routeTable.data-main@", "org_@routeTable.data-private@"},
                     {{"spoke-us-east-1-10-2-200-0-24", "10.2.200.0/28", "us-east-1a"},
                      {"spoke-us-east-1-10-2-200-0-24-2", "10.2.200.16/28", "us-east-1b"}}, "spoke-us-east-1-10-2-200-0-24-igw"},
                    {"shop", "us-east-1",
                     {"org_@routeTable.shop-main@", "org_@routeTable.shop-public@",
                      "org_@routeTable.shop-private@_A", "org_@routeTable.shop-private@_B"},
                     {{"spoke-us-east-1-10-1-200-0-24", "10.1.200.0/26", "us-east-1a"},
                      {"spoke-us-east-1-10-1-200-0-24-2", "10.1.200.64/26", "us-east-1b"}}, "shop-igw"}},
                   3});
    // Only the gateways given an address keep it.
    const Dict gateways = model->dump()["gateways"];
    EXPECT_EQ(gateways["spoke-us-east-1-10-2-200-0-24-2"]["eip"], "198.51.100.11");
    EXPECT_FALSE(gateways["spoke-us-east-1-10-1-200-0-24"].contains("eip"));
    EXPECT_EQ(gateways["spoke-us-east-1-10-1-200-0-24"]["include_cidr_list"], Dict::array({"10.1.0.0/16"}));
}

// Planned gateways: the primary one carries the plain name, the next ones count from 1 (the
// name the NAT-gateway replacement gives the second); the VPC file names the internet
// gateway by its id.
TEST_F(Apply, CreatesWhatTheModulesDeclareFromJsonVariables) {
    // Differs from the HCL case in three ways: the second gateway ends in -1 instead of -2,
    // shop-private has a single copy without _A or _B, and the endpoint therefore has two tables.
    expectApplied({true,
                   {{"edge", "eu-west-1", {"org_@routeTable.edge-main@"},
                     {{"spoke-eu-west-1-10-3-200-0-24", "10.3.200.0/26", "eu-west-1a"},
                      {"spoke-eu-west-1-10-3-200-0-24-1", "10.3.200.64/26", "eu-west-1b"}}, "edge-igw"},
                    {"data", "us-east-1", {"org_@routeTable.data-main@", "org_@routeTable.data-private@"},
                     {{"spoke-us-east-1-10-2-200-0-24", "10.2.200.0/28", "us-east-1a"},
                      {"spoke-us-east-1-10-2-200-0-24-1", "10.2.200.16/28", "us-east-1b"}}, "spoke-us-east-1-10-2-200-0-24-igw"},
                    {"shop", "us-east-1",
                     {"org_@routeTable.shop-main@", "org_@routeTable.shop-public@", "org_@routeTable.shop-private@"},
                     {{"spoke-us-east-1-10-1-200-0-24", "10.1.200.0/26", "us-east-1a"},
                      {"spoke-us-east-1-10-1-200-0-24-1", "10.1.200.64/26", "us-east-1b"}}, "shop-igw"}},
                   2});
}

TEST_F(Apply, AFolderWhoseModuleCallFailsAPreconditionIsRefusedBeforeAnyChange) {
    writeMigrationFile(false);
    ASSERT_EQ(runDiscovery({dir.file("conf.yaml")}).status, 0);
    // Taken after discovery and before the apply, so the comparison at the end covers the apply
    // alone.
    const auto tablesBefore = testsupport::world::dump(world)["second"]["us-east-1"]["RouteTables"];
    // Discovery writes no VPC file without a gateway size: here the size is taken out by hand.
    const std::string vpcFile = output() + "/222222222222/aws-us-east-1-" + id("second", "vpc", "app") + ".tf";
    std::string text = readFile(vpcFile);
    const std::string size = "\"t3.medium\"";
    // Makes sure there is a size to take out; otherwise the folder would be applied unchanged and
    // the refusal below would test nothing.
    ASSERT_NE(text.find(size), std::string::npos) << text;
    // The quotes are part of what is replaced, so the file holds a bare null and not the string
    // "null". The loop ends because the new text never contains the old one.
    for (std::size_t at; (at = text.find(size)) != std::string::npos;) text.replace(at, size.size(), "null");
    writeFile(vpcFile, text);
    try {
        apply("222222222222");
        // Reached only when the apply throws nothing. An exception of another type is not caught
        // here and fails the test by itself.
        FAIL() << "applied";
    } catch (const testsupport::apply::ApplyError& e) {
        EXPECT_NE(std::string(e.what()).find("No size for spoke gateway spoke-us-east-1-10-20-200-0-24: set "
                                             "spoke_gw_size of the account or the VPC in the YAML file."),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(testsupport::world::dump(world)["second"]["us-east-1"]["RouteTables"], tablesBefore);
    // The controller must be untouched too: no gateway may be left from a folder that was refused.
    EXPECT_EQ(model->dump()["gateways"], Dict::object());
}

TEST_F(Apply, ALaterDiscoveryPassesTheAppliedVpcsOverAsMigrated) {
    writeMigrationFile(false);
    ASSERT_EQ(runDiscovery({dir.file("conf.yaml")}).status, 0);
    const std::vector<AppliedVpc> applied = apply("123456789012");
    // Fatal, since with an empty list the loop below would pass without checking a single VPC.
    ASSERT_EQ(applied.size(), 3u);

    const DiscoveryOutcome again = runDiscovery({dir.file("conf.yaml")});
    // The run does not end with 0 here, as it reports the migrated VPCs as errors.
    EXPECT_EQ(again.status, 40);
    for (const AppliedVpc& vpc : applied) {
        // The message names one gateway per VPC, the first in the order of the apply.
        EXPECT_NE(again.err.find(fmt::format("**Error** VPC {} already migrated, found an norvalis gateway {}\n",
                                             vpc.vpcId, vpc.gateways.front())),
                  std::string::npos)
            << vpc.vpcId << "\n"
            << again.err;
    }
    // The VPC of the other account was not applied: discovered as before.
    EXPECT_EQ(again.err.find("VPC " + id("second", "vpc", "app") + " already migrated"), std::string::npos);
}

}  // namespace
}  // namespace scenario
