// The sizing rule: peak traffic per NAT gateway from CloudWatch, spoke gateways spread over
// the zones, sizes from the planned throughput with headroom.
#include "ferrox/commands/DetermineGwSizeCmd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "support/logcapture.hpp"

namespace ferrox::commands {
namespace {

using base::Dict;

// Bytes per ten-minute period, keyed by period start, for one metric of one NAT gateway.
using Traffic = std::map<std::string, double>;

// Runs the sizing command against scripted EC2 and CloudWatch replies and checks the peaks it
// measures, the NAT gateways it picks and the instance sizes it plans. The fixture's size helper
// turns a short table of NAT gateways into descriptions, subnets and datapoints, executes the
// command and hands back its results. Backend, log capture and clock belong to the fixture. A test
// that calls the helper in a loop puts in a fresh backend each time, so that every run has its own
// script and call record.
struct Natgw {
    std::string id;
    std::string zone;
    Traffic out;  // BytesOutToDestination
    Traffic in;   // BytesInFromDestination
};

class DetermineGwSizeCmdTest : public ::testing::Test {
protected:
    // Sizes these NAT gateways for count spoke gateways over a scripted EC2 and CloudWatch.
    std::vector<lib::NatGwInfo> size(const std::vector<Natgw>& natgws, int count) {
        Dict descriptions = Dict::array(), subnets = Dict::array();
        for (const auto& n : natgws) {
            // The subnet id is built from the NAT gateway id here and again for the
            // DescribeSubnets reply, so the command can match the two by it.
            descriptions.push_back({{"NatGatewayId", n.id},
                                    {"SubnetId", "subnet-" + n.id},
                                    {"NatGatewayAddresses", {{{"PublicIp", "198.51.100.1"}}}}});
            subnets.push_back(
                {{"SubnetId", "subnet-" + n.id}, {"CidrBlock", "10.0.0.0/24"}, {"AvailabilityZone", n.zone}});
        }
        backend->on("DescribeSubnets").reply({{"Subnets", subnets}});
        // The list is captured by value because the reply is stored in the backend, which outlives
        // this call; a captured reference would dangle once the caller's temporary list is gone.
        backend->on("GetMetricStatistics").reply([natgws](const fakes::aws::Call& call) {
            Dict points = Dict::array();
            for (const auto& n : natgws) {
                if (call.params["Dimensions"][0]["Value"] != n.id) continue;
                // Every metric other than the outgoing one is answered with the incoming bytes.
                // StartTime and EndTime are not looked at, so datapoints may carry any timestamp.
                const Traffic& t = call.params["MetricName"] == "BytesOutToDestination" ? n.out : n.in;
                for (const auto& [at, bytes] : t)
                    points.push_back({{"Timestamp", at}, {"Sum", bytes}, {"Unit", "Bytes"}});
            }
            return Dict{{"Label", call.params["MetricName"]}, {"Datapoints", points}};
        });
        // Both clients share one backend, so a test can count the calls to either service in one
        // place.
        cloud::aws::Client ec2("ec2", "us-east-1", {}, backend), cw("cloudwatch", "us-east-1", {}, backend);
        DetermineGwSizeCmd cmd(ec2, cw, count, descriptions);
        cmd.execute();
        return cmd.getNatGwInfo();
    }

    std::shared_ptr<fakes::aws::ScriptedBackend> backend = std::make_shared<fakes::aws::ScriptedBackend>();
    testsupport::LogCapture capture{"ferrox.commands.DetermineGwSizeCmd"};
    // 1'800'000'000 seconds after the epoch is 2027-01-15T08:00:00Z, the end of the window that
    // the query test expects.
    base::clock::FakeClock clock{base::clock::TimePoint{std::chrono::seconds{1'800'000'000}}};
};

// Two period starts 600 seconds apart, so that traffic under different keys falls into different
// periods.
const std::string kT1 = "2027-01-15T08:00:00Z", kT2 = "2027-01-15T08:10:00Z";

TEST_F(DetermineGwSizeCmdTest, PeakIsTheBusiestPeriodOfBothDirectionsTogether) {
    struct Case {
        std::string name;
        Traffic out, in;
        std::int64_t bps;
        std::string size;
    };
    // Bits per second are the bytes of one period times 8 over 600, rounded up. 75 bytes more give
    // 75 * 8 / 600 = 1 bit/s more, and 4.0e12 bytes give 53'333'333'333.3, hence the 334 at the
    // end. In the case with two periods each one totals 4.5e9 bytes, or 60 Mbit/s; adding the
    // separate peaks of 4.5e9 and 3.0e9 would wrongly give 100.
    const std::vector<Case> cases{
        {"no data is no traffic", {}, {}, 0, "t3.small"},
        // 4.8 GB in ten minutes: 64 Mbit/s, twice that is exactly what t3.small is planned for.
        {"at the edge of the smallest size", {{kT1, 2.4e9}}, {{kT1, 2.4e9}}, 64'000'000, "t3.small"},
        {"one byte per period more", {{kT1, 2.4e9}}, {{kT1, 2.4e9 + 75}}, 64'000'001, "t3.medium"},
        {"directions add up per period, not across periods",
         {{kT1, 1.5e9}, {kT2, 4.5e9}},
         {{kT1, 3.0e9}},
         60'000'000,
         "t3.small"},
        {"beyond the largest size", {{kT1, 4.0e12}}, {}, 53'333'333'334, "c5n.9xlarge"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend = std::make_shared<fakes::aws::ScriptedBackend>();
        // Two spoke gateways are asked for but there is one NAT gateway, so one result comes back
        // and carries the whole load. That is why both sizes must agree below.
        const auto sized = size({{"nat-1", "us-east-1a", c.out, c.in}}, 2);
        ASSERT_EQ(sized.size(), 1u);
        EXPECT_EQ(sized[0].bps, c.bps);
        EXPECT_EQ(sized[0].initial_gateway_size, c.size);
        EXPECT_EQ(sized[0].gateway_size, c.size);
        EXPECT_EQ(sized[0].subnet_cidr, "10.0.0.0/24");
        const auto logged = capture.lines();
        // A warning must appear for the load beyond the largest size and for no other case, so the
        // comparison checks both its presence and its absence.
        EXPECT_EQ(std::any_of(logged.begin(), logged.end(),
                              [](const auto& l) { return l.first == base::log::WARNING; }),
                  c.size == "c5n.9xlarge");
        // The capture lives as long as the test, so without this a warning from one case would
        // count in the next.
        capture.clear();
    }
}

TEST_F(DetermineGwSizeCmdTest, AsksForTenMinuteSumsOfTheLastWeek) {
    size({{"nat-1", "us-east-1a", {}, {}}}, 1);
    const auto calls = backend->callsTo("GetMetricStatistics");
    // One call for each direction of the single NAT gateway.
    ASSERT_EQ(calls.size(), 2u);
    // The parameters are compared as a whole, so an extra or missing one fails too. The start lies
    // seven days before the fake clock's time.
    EXPECT_EQ(calls[0].params,
              Dict::parse(R"({"Namespace": "AWS/NATGateway", "MetricName": "BytesOutToDestination",
        "Dimensions": [{"Name": "NatGatewayId", "Value": "nat-1"}], "StartTime": "2027-01-08T08:00:00Z",
        "EndTime": "2027-01-15T08:00:00Z", "Period": 600, "Statistics": ["Sum"]})"));
    EXPECT_EQ(calls[1].params["MetricName"], "BytesInFromDestination");
}

// The inverse of the rate formula: 100 Mbit/s become 100e6 * 600 / 8 = 7.5e9 bytes in a single
// period.
Traffic mbps(double m) { return Traffic{{kT1, m * 1e6 * 600 / 8}}; }

TEST_F(DetermineGwSizeCmdTest, SpokesSpreadOverZonesAndShareTheWholeLoad) {
    // Zones a, a, b, b; 100 Mbit/s each at their peaks, 400 in all.
    const std::vector<Natgw> natgws{{"nat-1", "us-east-1a", mbps(100), {}},
                                    {"nat-2", "us-east-1a", mbps(100), {}},
                                    {"nat-3", "us-east-1b", mbps(100), {}},
                                    {"nat-4", "us-east-1b", mbps(100), {}}};
    struct Case {
        int count;
        std::vector<std::string> chosen;
        std::string size;  // planned for twice the load of one spoke gateway
    };
    // One spoke gateway goes to each zone before a zone gets its second, which is why two of them
    // take nat-1 and nat-3. Nine are cut to the four NAT gateways there are. The load is divided
    // by the number chosen and rounded up, so 400 / 3 becomes 134, and twice that no longer fits
    // t3.medium.
    for (const Case& c : {Case{1, {"nat-1"}, "c5.xlarge"},                                // 400 each
                          Case{2, {"nat-1", "nat-3"}, "c5.large"},                        // 200 each
                          Case{3, {"nat-1", "nat-2", "nat-3"}, "c5.large"},               // 134 each
                          Case{9, {"nat-1", "nat-2", "nat-3", "nat-4"}, "t3.medium"}}) {  // 100 each
        SCOPED_TRACE(c.count);
        backend = std::make_shared<fakes::aws::ScriptedBackend>();
        const auto sized = size(natgws, c.count);
        std::vector<std::string> chosen;
        for (const auto& s : sized) {
            chosen.push_back(s.nat_gw_id);
            EXPECT_EQ(s.gateway_size, c.size);
            // The initial size follows the NAT gateway's own peak of 100 Mbit/s, so it stays the
            // same whatever the count.
            EXPECT_EQ(s.initial_gateway_size, "t3.medium");
        }
        EXPECT_EQ(chosen, c.chosen);
        // Four NAT gateways times two metrics: all of them are measured, even when only one is
        // chosen, since the chosen ones share the whole load.
        EXPECT_EQ(backend->callsTo("GetMetricStatistics").size(), 8u);
    }
}

TEST_F(DetermineGwSizeCmdTest, NoSpokeGatewayIsSizedBelowTheBusiestNatGateway) {
    // Shared out, 105 Mbit/s each would do; one spoke gateway may have to carry the 200 alone.
    const auto sized =
        size({{"nat-1", "us-east-1a", mbps(10), {}}, {"nat-2", "us-east-1b", mbps(200), {}}}, 2);
    ASSERT_EQ(sized.size(), 2u);
    // The first NAT gateway peaks at 10 Mbit/s and alone would need t3.small, yet its spoke
    // gateway is planned for the other's 200, doubled to 400.
    EXPECT_EQ(sized[0].gateway_size, "c5.large");
    EXPECT_EQ(sized[0].initial_gateway_size, "t3.small");
    EXPECT_EQ(sized[1].initial_gateway_size, "c5.large");
}

TEST_F(DetermineGwSizeCmdTest, NothingToSizeAndNoSpokeGateway) {
    cloud::aws::Client ec2("ec2", "us-east-1", {}, backend), cw("cloudwatch", "us-east-1", {}, backend);
    DetermineGwSizeCmd none(ec2, cw, 2, Dict::array());
    none.execute();
    EXPECT_TRUE(none.getNatGwInfo().empty());
    // An empty list must end before the subnet lookup too, not only before the metrics.
    EXPECT_TRUE(backend->calls().empty());

    // With a NAT gateway present but a count of zero there is nothing to spread the load over, so
    // the command throws instead of returning an empty result.
    DetermineGwSizeCmd noSpoke(ec2, cw, 0,
                               Dict::array({{{"NatGatewayId", "nat-1"}, {"SubnetId", "subnet-1"}}}));
    EXPECT_THROW(noSpoke.execute(), base::ValueError);
}

}  // namespace
}  // namespace ferrox::commands
