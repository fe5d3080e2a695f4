// kelvo.delete_route on moto: which routes the CIDR pieces select, pieces refused, dry run, a refused deletion,
// and the log files opened before the command line is read.
#include <set>

#include <gtest/gtest.h>

#include "cloud/aws/client.hpp"
#include "kelvo/_route_delete.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "scenario/tool_run.hpp"
#include "support/world/world.hpp"
#include "test_paths.hpp"

namespace scenario {
namespace {

using base::Dict;
using Routes = std::set<std::pair<std::string, std::string>>;  // (route table, destination)

const std::string kWorld = std::string(KELVO_TEST_FIXTURES) + "/route_tools/world.yaml";

// Runs the tool against a seeded VPC and reads the route tables back through a separate EC2
// client, so what the tool logs and what the cloud really holds are checked independently.
class DeleteRoute : public ToolOnMoto {
protected:
    void SetUp() override {
        ToolOnMoto::SetUp();
        world_ = testsupport::world::seedFile(kWorld);
        // The seed must come first, because table() looks the id up in world_. This IPv6 default
        // route gives the tests a real route that the tool has to leave alone, and makes "::/0" a
        // refused piece that does exist in the VPC.
        ec2().call("CreateRoute", {{"RouteTableId", table("rt2")},
                                   {"DestinationIpv6CidrBlock", "::/0"},
                                   {"GatewayId", world_.id("main", "internetGateway", "igw1")}});
        // Held as a member because run() passes it on the command line; a test can overwrite it to
        // aim the tool at another VPC.
        vpc_ = world_.id("main", "vpc", "v1");
    }

    cloud::aws::Client ec2() const { return cloud::aws::Client("ec2", "us-east-1"); }
    std::string table(const std::string& name) const { return world_.id("main", "routeTable", name); }

    // Every route of the VPC, by its IPv4, IPv6 or prefix-list destination.
    Routes routes() const {
        // The table id is part of the key, so the same destination in two tables counts as two
        // routes. Targets are not kept, so two snapshots compare equal even if a route was
        // recreated with another gateway.
        Routes all;
        const auto reply =
            ec2().call("DescribeRouteTables", {{"Filters", {{{"Name", "vpc-id"}, {"Values", {vpc_}}}}}});
        for (const auto& rt : reply["RouteTables"]) {
            for (const auto& route : rt["Routes"]) {
                // The destination sits under a different key for each kind of route, so each key
                // is tested before it is read.
                for (const char* member : {"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId"})
                    if (route.contains(member)) all.emplace(rt["RouteTableId"], route[member]);
            }
        }
        return all;
    }

    CommandOutcome run(const std::vector<std::string>& options, const std::string& cidrs) const {
        std::vector<std::string> args = options;
        // The positional arguments follow the options in the order the tool's usage line gives.
        // The CIDR list stays one argument even when it is empty, which is how the empty list
        // reaches the tool.
        for (const std::string& arg : {std::string(testsupport::moto::kDefaultAccountId), std::string("kelvo-tools"),
                                       std::string("us-east-1"), vpc_, cidrs})
            args.push_back(arg);
        return runTool(kelvo::_route_delete::main, "kelvo.delete_route", args);
    }

    testsupport::world::World world_;
    std::string vpc_;
};

TEST_F(DeleteRoute, OnlyExactIpv4DestinationsOfEveryTableAreDeleted) {
    const Routes before = routes();
    // The text given on the command line, and the (table, destination) pairs it must select.
    struct Case {
        std::string cidrs;
        Routes deleted;
    };
    const std::vector<Case> cases = {
        {"10.9.0.0/16", {{table("rt1"), "10.9.0.0/16"}, {table("rt2"), "10.9.0.0/16"}}},
        {"10.8.0.0/24,10.9.0.0/16,10.8.0.0/24",
         {{table("rt1"), "10.8.0.0/24"}, {table("rt1"), "10.9.0.0/16"}, {table("rt2"), "10.9.0.0/16"}}},
        {"0.0.0.0/0", {{table("rt2"), "0.0.0.0/0"}}},
        {"10.7.0.0/16", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cidrs);
        // The dry run goes first, while the routes still exist: it must log the same deletions as
        // the real run but leave the tables as they were.
        for (const bool dry : {true, false}) {
            // Without this, lines of the previous run could be read as this run's header and
            // deletions.
            fs::remove(dir_.file("kelvo.log"));
            const CommandOutcome outcome = run(dry ? std::vector<std::string>{"--dry_run"} : std::vector<std::string>{}, c.cidrs);
            EXPECT_EQ(outcome.status, 0);
            EXPECT_EQ(outcome.out, "Done\n");
            EXPECT_EQ(outcome.console, std::vector<std::string>{});
            const auto lines = logged("kelvo.log");
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.front(), "Remove " + c.cidrs + " from all route tables in " + vpc_ + ":");
            Routes logged;
            for (std::size_t i = 1; i < lines.size(); ++i) {
                const auto in = lines[i].find(" in ");
                ASSERT_TRUE(lines[i].starts_with("  delete ") && in != std::string::npos) << lines[i];
                logged.emplace(lines[i].substr(in + 4), lines[i].substr(9, in - 9));
            }
            EXPECT_EQ(logged, c.deleted);
            // The set above would hide a route logged twice; the line count, one header plus one
            // line per route, does not.
            EXPECT_EQ(lines.size(), c.deleted.size() + 1);
            Routes expected = before;
            if (!dry)
                for (const auto& route : c.deleted) expected.erase(route);
            EXPECT_EQ(routes(), expected);
        }
        // Puts the deleted routes back so that the snapshot taken at the start also holds for the
        // next case.
        for (const auto& [rt, destination] : c.deleted)
            ec2().call("CreateRoute", {{"RouteTableId", rt},
                                       {"DestinationCidrBlock", destination},
                                       {"GatewayId", world_.id("main", "internetGateway", "igw1")}});
    }
}

// A piece that no route table can hold as a destination would match nothing and end in "Done":
// the run is refused before the role is assumed, and nothing is deleted.
TEST_F(DeleteRoute, PiecesThatNoRouteCanHaveAreRefusedBeforeAnyCall) {
    const Routes before = routes();
    // The prefix list's id is looked up in the seeded routes instead of being written out here.
    const std::string prefixList = [&] {
        for (const auto& [rt, destination] : before)
            if (destination.starts_with("pl-")) return destination;
        return std::string();
    }();
    // With an empty id the last case would test an empty piece, not a prefix list.
    ASSERT_FALSE(prefixList.empty());
    struct Case {
        std::string cidrs;
        std::vector<std::string> refused;
    };
    const std::vector<Case> cases = {
        {"banana", {"banana"}},
        {"10.8.0.0/24, 10.9.0.0/16", {" 10.9.0.0/16"}},  // a blank after the comma
        {"10.8.0.0/24,", {""}},
        {"", {""}},
        {"10.08.0.0/24", {"10.08.0.0/24"}},
        {"10.8.0.1/24", {"10.8.0.1/24"}},  // host bits: AWS writes the network address
        {"10.8.0.0", {"10.8.0.0"}},
        {"10.8.0.0/33,10.9.0.0/16,256.0.0.0/8", {"10.8.0.0/33", "256.0.0.0/8"}},
        {"::/0," + prefixList, {"::/0", prefixList}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cidrs);
        for (const bool dry : {true, false}) {
            const CommandOutcome outcome = run(dry ? std::vector<std::string>{"--dry_run"} : std::vector<std::string>{}, c.cidrs);
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(outcome.out, "");
            std::vector<std::string> lines;
            // Refused pieces are reported one line each, in the order they were given; valid
            // pieces beside them are not mentioned.
            for (const auto& piece : c.refused)
                lines.push_back("**Error** '" + piece + "' is not an IPv4 CIDR block as route tables write it "
                                "(e.g. 10.1.0.0/16): nothing deleted");
            EXPECT_EQ(outcome.console, lines);
            EXPECT_EQ(routes(), before);
        }
    }
}

TEST_F(DeleteRoute, RefusedDeletionEndsTheRunWithoutDone) {
    auto backend = std::make_shared<fakes::aws::ScriptedBackend>();
    fakes::aws::ScopedBackend scoped{backend};
    // The tool assumes its role before it reads any route table, so the script has to answer that
    // call too.
    backend->on("AssumeRole").reply(Dict{{"Credentials", kToolKeys}});
    const auto route = [](const char* cidr) { return Dict{{"DestinationCidrBlock", cidr}, {"GatewayId", "igw-1"}}; };
    backend->on("DescribeRouteTables")
        .reply(Dict{{"RouteTables",
                     {{{"RouteTableId", "rtb-1"}, {"Routes", {route("10.9.0.0/16"), route("10.8.0.0/24")}}},
                      {{"RouteTableId", "rtb-2"}, {"Routes", {route("10.9.0.0/16")}}}}}});
    backend->on("DeleteRoute").reply(Dict::object());
    backend->on("DeleteRoute").where({{"DestinationCidrBlock", "10.8.0.0/24"}}).fail("InvalidRoute.NotFound", "gone");

    const CommandOutcome outcome = run({}, "10.9.0.0/16,10.8.0.0/24");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.console, (std::vector<std::string>{"An error occurred (InvalidRoute.NotFound) when calling the "
                                                         "DeleteRoute operation: gone"}));
    // The route before stays deleted, the table after is not visited.
    std::vector<Dict> deleted;
    for (const auto& call : backend->callsTo("DeleteRoute")) deleted.push_back(call.params);
    EXPECT_EQ(deleted, (std::vector<Dict>{{{"RouteTableId", "rtb-1"}, {"DestinationCidrBlock", "10.9.0.0/16"}},
                                          {{"RouteTableId", "rtb-1"}, {"DestinationCidrBlock", "10.8.0.0/24"}}}));
    // The line is logged before its call is made, so the last line names the route whose deletion
    // was refused.
    EXPECT_EQ(logged("kelvo.log").back(), "  delete 10.8.0.0/24 in rtb-1");
}

TEST_F(DeleteRoute, UnknownVpcAndUsageErrors) {
    // A VPC id that the seeded world does not hold; run() picks it up from the member.
    vpc_ = "vpc-0000000000000dead";
    const std::string unknown = "**Error** no route table in " + vpc_ + ": the VPC does not exist in account " +
                                testsupport::moto::kDefaultAccountId + ", region us-east-1";
    const CommandOutcome none = run({}, "10.9.0.0/16");
    // Unlike a refused deletion, this run reaches "Done", and the logged error turns its status
    // into 40.
    EXPECT_EQ(none.status, 40);
    EXPECT_EQ(none.out, "Done\n");
    EXPECT_EQ(none.console, std::vector<std::string>{unknown});
    EXPECT_EQ(logged("kelvo.log"),
              (std::vector<std::string>{"Remove 10.9.0.0/16 from all route tables in " + vpc_ + ":", unknown}));

    // Both logs of the run above must go, or their existence below would prove nothing about the
    // run that fails on its arguments.
    fs::remove(dir_.file("kelvo.log"));
    fs::remove(dir_.file("kelvo.alert.log"));
    // Two of the five positional arguments are given, so the error names the other three.
    const CommandOutcome usage = runTool(kelvo::_route_delete::main, "kelvo.delete_route", {"123", "role"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.console,
              (std::vector<std::string>{"usage: kelvo.delete_route [-h] [--dry_run] accountId role region vpc_id cidrs",
                                        "kelvo.delete_route: error: the following arguments are required: region, "
                                        "vpc_id, cidrs"}));
    EXPECT_TRUE(fs::exists(dir_.file("kelvo.log")));
    EXPECT_TRUE(fs::exists(dir_.file("kelvo.alert.log")));

    // Asking for help succeeds and prints to standard output, whereas the usage error above goes
    // to the console with status 2.
    const CommandOutcome help = runTool(kelvo::_route_delete::main, "kelvo.delete_route", {"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out,
              "usage: kelvo.delete_route [-h] [--dry_run] accountId role region vpc_id cidrs\n"
              "\n"
              "Delete route in VPC route table(s)\n"
              "\n"
              "positional arguments:\n"
              "  accountId\n"
              "  role\n"
              "  region\n"
              "  vpc_id\n"
              "  cidrs       list of comma separated cidr, e.g., 1.1.1.0/24,1.1.1.2.0/24\n"
              "\n"
              "options:\n"
              "  -h, --help  show this help message and exit\n"
              "  --dry_run   Dry run delete_route logic and show what will be done\n");
}

}  // namespace
}  // namespace scenario
