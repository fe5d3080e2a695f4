// kelvo.discovery with NAT-gateway replacement: one spoke gateway per public NAT gateway, sized
// from its CloudWatch traffic, kept in the discovery record for the replacement command.
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/yaml.hpp"
#include "scenario/discovery_run.hpp"
#include "support/moto/moto_server.hpp"
#include "support/tempdir.hpp"
#include "support/world/placeholders.hpp"
#include "support/world/world.hpp"

namespace scenario {
namespace {

// Each test seeds a mock AWS world from YAML, writes a run file that names the seeded VPCs, runs
// discovery under a fake clock and inspects hs_spoke_gw_infos in the account's discovery.json. Ids
// differ from run to run, so placeholders tie the steps together: fill puts real ids into the run
// file, and normalized turns them back before results are compared. The world must therefore be
// seeded before the placeholders are built, and the clock set before discovery runs. The first
// test checks one VPC's complete entries, the second how gateways are shared out among several
// VPCs.
class DiscoveryNatGw : public testsupport::moto::MotoTest {};

// Only nat-a has a private route table pointing at it, yet nat-b must get a spoke gateway too. The
// rates come from bytes * 8 / 600 seconds: nat-a's two datapoints fall in the same ten minutes and
// add up to 4.5 GB, hence 60 Mbit/s.
TEST_F(DiscoveryNatGw, SpokeGatewaysReplacingNatGatewaysReachTheRecord) {
    // Traffic in the day before the clock below: nat-a 4.5 GB in one ten-minute period (60
    // Mbit/s), nat-b 12 GB (160 Mbit/s); the spoke gateways all take the size the busier
    // one needs.
    const auto world = testsupport::world::seed(base::yaml::loadText(R"(
accounts:
  main:
    regions:
      us-east-1:
        vpcs:
          edge:
            cidr: 10.1.0.0/16
            internetGateway: edge-igw
            subnets:
              pub-a: {cidr: 10.1.1.0/24, az: us-east-1a}
              app-a: {cidr: 10.1.2.0/24, az: us-east-1a}
              pub-b: {cidr: 10.1.3.0/24, az: us-east-1b}
            natGateways:
              nat-a:
                subnet: pub-a
                connectivity: public
                traffic:
                  - {metric: BytesOutToDestination, time: "2027-01-15T07:00:00Z", bytes: 3000000000}
                  - {metric: BytesInFromDestination, time: "2027-01-15T07:05:00Z", bytes: 1500000000}
              nat-b:
                subnet: pub-b
                connectivity: public
                traffic:
                  - {metric: BytesOutToDestination, time: "2027-01-15T06:00:00Z", bytes: 12000000000}
            routeTables:
              edge-public: {subnets: [pub-a, pub-b], routes: [{destination: 0.0.0.0/0, gateway: edge-igw}]}
              edge-private: {subnets: [app-a], routes: [{destination: 0.0.0.0/0, natGateway: nat-a}]}
)"));
    // This is 2027-01-15 08:00:00 UTC, one to two hours after the seeded datapoints. The clock is
    // not passed to anything, so it has to be alive while discovery runs; moving it or the
    // datapoints apart by more than a day would take the traffic out of the window.
    const base::clock::FakeClock clock{base::clock::TimePoint{std::chrono::seconds{1'800'000'000}}};
    testsupport::TempDir dir;
    const std::string output = dir.file("out");
    const testsupport::world::Placeholders placeholders(world, {{"out", output}});
    const std::string yaml = dir.file("conf.yaml");
    // The VPC entry gives neither zones nor a gateway size, so a wrong value in the record points
    // at what discovery derived. The nrvs_cidr lies inside the VPC's /16 but clear of its three
    // subnets.
    writeFile(yaml,
              placeholders.fill(runFileHead("@out@") +
                                "config:\n"
                                "  configure_spoke_gw_hs: true\n"
                                "  natgw_replace_eip: true\n"
                                "account_info:\n"
                                "  - account_id: \"123456789012\"\n"
                                "    account_name: main\n"
                                "    role_name: kelvo-main\n"
                                "    regions:\n"
                                "      - region: us-east-1\n"
                                "        vpcs: [{vpc_id: \"@vpc.edge@\", nrvs_cidr: 10.1.200.0/24}]\n"));

    const DiscoveryOutcome outcome = runDiscovery({yaml});
    EXPECT_EQ(outcome.status, 0) << outcome.err;

    auto ec2 = world.client("main", "ec2", "us-east-1");
    // The address is assigned when the world is seeded, so it is asked from EC2 rather than
    // written into the expectation. The lambda returns by value, so the result outlives the local
    // reply.
    const auto publicIp = [&](const std::string& nat) {
        const base::Dict reply =
            ec2.call("DescribeNatGateways", {{"NatGatewayIds", {world.id("main", "natGateway", nat)}}});
        return reply["NatGateways"][0]["NatGatewayAddresses"][0]["PublicIp"];
    };
    const base::Dict record = base::Dict::parse(readFile(output + "/123456789012/tmp/discovery.json"));
    EXPECT_EQ(placeholders.normalized(record["hs_spoke_gw_infos"].dump()),
              base::Dict({{"@vpc.edge@",
                           {{{"gw_zone", "us-east-1a"},
                             {"nrvs_cidr", "10.1.200.0/26"},
                             {"nrvs_gw_size", "c5.large"},
                             {"eip", publicIp("nat-a")},
                             {"nat_id", "@natGateway.nat-a@"}},
                            {{"gw_zone", "us-east-1b"},
                             {"nrvs_cidr", "10.1.200.64/26"},
                             {"nrvs_gw_size", "c5.large"},
                             {"eip", publicIp("nat-b")},
                             {"nat_id", "@natGateway.nat-b@"}}}}})
                  .dump());
    EXPECT_TRUE(holdsLine(logLines(output + "/log/kelvo.log"), "- Disocver NAT gateways"));
}

// Several VPCs per region, one listed twice: each VPC gets its own NAT gateways, whatever its
// place in the list.
TEST_F(DiscoveryNatGw, EachVpcOfTheRegionGetsItsOwnNatGateways) {
    std::string vpcs;
    for (const char* name : {"a", "b", "c"}) {
        const std::string n = name;
        // Gives 10.10, 10.11 and 10.12 for a, b and c; the nrvs_cidr values in the run file below
        // rely on these prefixes.
        const std::string net = "10." + std::to_string(10 + (name[0] - 'a'));
        // Doubled braces come out as literal YAML braces, while {0} is the VPC name and {1} its
        // network prefix. The ten-space indent has to stay deeper than the "vpcs:" line this text
        // is appended to.
        vpcs += fmt::format(R"(          {0}:
            cidr: {1}.0.0/16
            internetGateway: {0}-igw
            subnets:
              pub-{0}: {{cidr: {1}.1.0/24, az: us-east-1a}}
              pubb-{0}: {{cidr: {1}.3.0/24, az: us-east-1b}}
              app-{0}: {{cidr: {1}.2.0/24, az: us-east-1a}}
            natGateways:
              nat-{0}1: {{subnet: pub-{0}, connectivity: public}}
              nat-{0}2: {{subnet: pubb-{0}, connectivity: public}}
            routeTables:
              {0}-public: {{subnets: [pub-{0}, pubb-{0}], routes: [{{destination: 0.0.0.0/0, gateway: {0}-igw}}]}}
              {0}-private: {{subnets: [app-{0}], routes: [{{destination: 0.0.0.0/0, natGateway: nat-{0}1}}]}}
)",
                            n, net);
    }
    const auto world = testsupport::world::seed(
        base::yaml::loadText("accounts:\n  main:\n    regions:\n      us-east-1:\n        vpcs:\n" + vpcs));
    const base::clock::FakeClock clock{base::clock::TimePoint{std::chrono::seconds{1'800'000'000}}};
    testsupport::TempDir dir;
    const std::string output = dir.file("out");
    const testsupport::world::Placeholders placeholders(world, {{"out", output}});
    const std::string yaml = dir.file("conf.yaml");
    // VPC a is listed first and third with different ranges, and b stands between them, so the
    // repeat is not adjacent and list positions no longer match the distinct VPCs.
    writeFile(yaml, placeholders.fill(runFileHead("@out@") +
                                      "config:\n"
                                      "  configure_spoke_gw_hs: true\n"
                                      "  natgw_replace_eip: true\n"
                                      "account_info:\n"
                                      "  - account_id: \"123456789012\"\n"
                                      "    account_name: main\n"
                                      "    role_name: kelvo-main\n"
                                      "    regions:\n"
                                      "      - region: us-east-1\n"
                                      "        vpcs:\n"
                                      "          - {vpc_id: \"@vpc.a@\", nrvs_cidr: 10.10.200.0/24}\n"
                                      "          - {vpc_id: \"@vpc.b@\", nrvs_cidr: 10.11.200.0/24}\n"
                                      "          - {vpc_id: \"@vpc.a@\", nrvs_cidr: 10.10.100.0/24}\n"
                                      "          - {vpc_id: \"@vpc.c@\", nrvs_cidr: 10.12.200.0/24}\n"));

    const DiscoveryOutcome outcome = runDiscovery({yaml});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // The whole file is normalized before parsing, so the VPC ids used as keys become placeholders
    // too and can be looked up by name below.
    const base::Dict record = base::Dict::parse(
        placeholders.normalized(readFile(output + "/123456789012/tmp/discovery.json")));
    const base::Dict& infos = record["hs_spoke_gw_infos"];
    // Four listings must fold into three entries, one per distinct VPC.
    ASSERT_EQ(infos.size(), 3u) << infos.dump();
    // The last listing of a VPC holds its settings.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"a", "10.10.100.0/26"}, {"b", "10.11.200.0/26"}, {"c", "10.12.200.0/26"}};
    for (const auto& [name, range] : expected) {
        SCOPED_TRACE(name);
        const base::Dict& gws = infos["@vpc." + name + "@"];
        // Stops the test on a wrong count, since the first element is read below.
        ASSERT_EQ(gws.size(), 2u) << gws.dump();
        std::set<std::string> nats;
        for (const auto& gw : gws) nats.insert(gw["nat_id"].get<std::string>());
        // A set ignores order but still catches a repeat: the same NAT gateway recorded twice
        // would leave one element instead of two. The VPC name within each placeholder shows up a
        // gateway taken from a neighbour.
        EXPECT_EQ(nats, std::set<std::string>({"@natGateway.nat-" + name + "1@", "@natGateway.nat-" + name + "2@"}));
        EXPECT_EQ(gws[0]["nrvs_cidr"], range);
    }
}

}  // namespace
}  // namespace scenario
