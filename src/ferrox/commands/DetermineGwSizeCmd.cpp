// Sizes the spoke gateways that take over a VPC's NAT gateways, from the traffic CloudWatch
// recorded for those NAT gateways.
#include "ferrox/commands/DetermineGwSizeCmd.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log/log.hpp"

namespace ferrox::commands {
namespace {

using base::Dict;

// Turns NAT-gateway descriptions into a sized subset in one pass of execute(). Subnets are read
// with a single call, peakBps() measures the traffic of each gateway, spreadOverZones() picks the
// gateways to go on with, and sizeFor() maps loads to size names. The zones list runs parallel to
// the gateway list, so the positions picked from one index the other. Results reach infos_ after
// the last AWS call, so a failed call leaves it empty rather than half filled.
base::log::Logger& logger() { return base::log::getLogger("ferrox.commands.DetermineGwSizeCmd"); }

// Both directions are added together before the peak is taken: 3 GB out and 1 GB in during the
// same period count as 4 GB.
const char* const kMetrics[] = {"BytesOutToDestination", "BytesInFromDestination"};

std::string isoTime(base::clock::TimePoint t) {
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(t)));
}

// Seconds since the epoch of an ISO-8601 UTC time ("2027-01-15T08:00:00Z", fractions ignored).
std::int64_t epochSeconds(const std::string& text) {
    std::tm tm{};
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
        throw base::ValueError("not a time: " + text);
    // std::tm counts years from 1900 and months from 0, so 2027-01 becomes 127 and 0.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
    return ::timegm(&tm);
}

struct Subnet {
    Dict cidr;
    std::string zone;
};

// Keyed by subnet id. A subnet missing from the reply has no entry, so callers must look ids up
// with find().
std::map<std::string, Subnet> describeSubnets(cloud::aws::Client& ec2,
                                              const std::vector<lib::NatGwInfo>& infos) {
    // Several NAT gateways can share a subnet, so an id is added once.
    Dict ids = Dict::array();
    for (const auto& info : infos)
        if (std::find(ids.begin(), ids.end(), info.subnet_id) == ids.end()) ids.push_back(info.subnet_id);
    std::map<std::string, Subnet> subnets;
    for (const Dict& s :
         base::get(ec2.call("DescribeSubnets", {{"SubnetIds", ids}}), "Subnets", Dict::array()))
        subnets[base::at(s, "SubnetId").get<std::string>()] = {
            base::get(s, "CidrBlock"), base::get(s, "AvailabilityZone", "").get<std::string>()};
    return subnets;
}

// Positions of the chosen NAT gateways, ascending: round-robin over the zones in the order
// in which they first appear.
std::vector<std::size_t> spreadOverZones(const std::vector<std::string>& zones, std::size_t count) {
    // The map sorts zones by name, so this list keeps the order of first appearance.
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::size_t>> byZone;
    for (std::size_t i = 0; i < zones.size(); ++i) {
        if (!byZone.contains(zones[i])) order.push_back(zones[i]);
        byZone[zones[i]].push_back(i);
    }
    std::vector<std::size_t> chosen;
    // The loop ends only once count positions are chosen, so count must not exceed zones.size().
    // With zones a, a, b, c and count 3, round 0 takes positions 0, 2 and 3; with count 4, round 1
    // adds position 1.
    for (std::size_t round = 0; chosen.size() < count; ++round)
        for (const auto& zone : order)
            if (round < byZone[zone].size() && chosen.size() < count) chosen.push_back(byZone[zone][round]);
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

}  // namespace

// Must stay in ascending order of bps: sizeFor() returns the first entry that fits and treats the
// last as the largest.
const std::vector<GatewaySize> DetermineGwSizeCmd::SIZES = {
    {"t3.small", 128'000'000},       {"t3.medium", 256'000'000},      {"c5.large", 750'000'000},
    {"c5.xlarge", 1'250'000'000},    {"c5.2xlarge", 2'500'000'000},   {"c5.4xlarge", 5'000'000'000},
    {"c5n.4xlarge", 15'000'000'000}, {"c5n.9xlarge", 50'000'000'000},
};

DetermineGwSizeCmd::DetermineGwSizeCmd(cloud::aws::Client ec2_client, cloud::aws::Client cw_client,
                                       int spoke_gw_count, Dict natgws)
    : ec2_(std::move(ec2_client)),
      cw_(std::move(cw_client)),
      count_(spoke_gw_count),
      natgws_(std::move(natgws)) {}

// A load of 100'000'000 needs 200'000'000 with headroom, which skips t3.small and gives t3.medium.
// An exact fit counts: 375'000'000 gives c5.large.
std::string DetermineGwSizeCmd::sizeFor(std::int64_t bps) {
    for (const auto& size : SIZES)
        if (size.bps >= bps * HEADROOM) return size.name;
    return SIZES.back().name;
}

std::int64_t DetermineGwSizeCmd::peakBps(const std::string& natGwId) {
    const auto end = base::clock::now();
    const auto start = end - std::chrono::hours(24 * WINDOW_DAYS);
    // Periods are counted from the start of the window: not every service stamps a
    // datapoint with the start of its period.
    std::map<std::int64_t, double> bytesPerPeriod;
    for (const char* metric : kMetrics) {
        // Seven days of 600-second periods make at most about 1008 datapoints, under the 1440 that
        // GetMetricStatistics returns per call. Check that limit before lengthening the window or
        // shortening the period.
        const Dict reply =
            cw_.call("GetMetricStatistics",
                     {{"Namespace", "AWS/NATGateway"},
                      {"MetricName", metric},
                      {"Dimensions", Dict::array({{{"Name", "NatGatewayId"}, {"Value", natGwId}}})},
                      {"StartTime", isoTime(start)},
                      {"EndTime", isoTime(end)},
                      {"Period", PERIOD_SECONDS},
                      {"Statistics", Dict::array({"Sum"})}});
        for (const Dict& point : base::get(reply, "Datapoints", Dict::array())) {
            const auto at = epochSeconds(base::at(point, "Timestamp").get<std::string>());
            // Integer division gives the period number: a datapoint 1250 seconds after the start
            // falls in period 2. Both metrics use the same start, so their sums meet under the
            // same key.
            const auto period = (at - std::chrono::system_clock::to_time_t(start)) / PERIOD_SECONDS;
            bytesPerPeriod[period] += base::get(point, "Sum", 0.0).get<double>();
        }
    }
    double peak = 0;
    for (const auto& [_, bytes] : bytesPerPeriod) peak = std::max(peak, bytes);
    // Converts bytes per period to an average rate: 7'500'000'000 bytes in 600 seconds are
    // 100'000'000 bps. Rounding up keeps the slightest traffic above zero.
    return static_cast<std::int64_t>(std::ceil(peak * 8 / PERIOD_SECONDS));
}

void DetermineGwSizeCmd::execute() {
    infos_.clear();
    if (natgws_.empty()) return;
    // Also protects the code below, where count_ becomes unsigned and the number of chosen
    // gateways is a divisor.
    if (count_ < 1)
        throw base::ValueError(fmt::format("cannot share NAT gateways out over {} spoke gateways", count_));

    std::vector<lib::NatGwInfo> all;
    for (const Dict& natgw : natgws_) all.emplace_back(natgw);
    const auto subnets = describeSubnets(ec2_, all);
    std::vector<std::string> zones;
    std::int64_t total = 0, largest = 0;
    for (auto& info : all) {
        const auto subnet = subnets.find(info.subnet_id);
        // A subnet EC2 did not return gives a null range and an empty zone; gateways like that are
        // spread as if they shared one zone.
        info.subnet_cidr = subnet == subnets.end() ? Dict() : subnet->second.cidr;
        zones.push_back(subnet == subnets.end() ? std::string() : subnet->second.zone);
        const std::int64_t peak = peakBps(info.nat_gw_id);
        info.bps = peak;
        info.initial_gateway_size = sizeFor(peak);
        total += peak;
        largest = std::max(largest, peak);
        logger().info(fmt::format("  {} peak {} bps in the last {} days", info.nat_gw_id, peak, WINDOW_DAYS));
    }

    const auto chosen = spreadOverZones(zones, std::min<std::size_t>(count_, all.size()));
    // Division rounded up, so the shares cover the total: 100 over 3 gives 34.
    const std::int64_t shared =
        (total + static_cast<std::int64_t>(chosen.size()) - 1) / static_cast<std::int64_t>(chosen.size());
    // One NAT gateway's traffic may land on one spoke gateway undivided. Peaks of 300, 60 and 60
    // Mbps over three gateways share out to 140, but the load is 300 and the size c5.large.
    const std::int64_t load = std::max(shared, largest);
    const std::string size = sizeFor(load);
    // sizeFor() falls back to the largest size without a sign, so the shortfall is reported here
    // and the run goes on. With the present table this starts above 25'000'000'000 bps.
    if (load * HEADROOM > SIZES.back().bps)
        logger().warning(
            fmt::format("  **Alert** a spoke gateway load of {} bps exceeds what {} is planned for", load,
                        SIZES.back().name));
    logger().info(
        fmt::format("  {} spoke gateway(s) of size {} for a load of {} bps each", chosen.size(), size, load));
    // Gateways not chosen have already counted towards the load, though they are left out of the
    // result.
    for (const std::size_t i : chosen) {
        all[i].gateway_size = size;
        infos_.push_back(all[i]);
    }
}

}  // namespace ferrox::commands
