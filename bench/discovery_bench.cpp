// A whole kelvo.discovery run of one region with N VPCs (10 route tables, 20 subnets each; N is
// the benchmark's argument) against an in-memory EC2 at the client's backend seam: wall time,
// our own CPU time per AWS call and per VPC with the fake cloud's own work taken out (the wire
// layer's share is measured by kelvo_bench), and our own memory apart from the fake region's.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/error.hpp"
#include "bench_ec2.hpp"
#include "cloud/aws/client.hpp"
#include "kelvo/_discovery.hpp"
#include "kelvo/terraform.hpp"

namespace bench {
namespace {

using base::Dict;
namespace fs = std::filesystem;


// The region: per VPC an internet gateway, a NAT gateway, one public and nine private route
// tables (the first of them the main one), two subnets per non-main table and two that use
// the main table implicitly.
std::map<std::string, Dict> regionItems(int vpcs) {
    std::map<std::string, Dict> items;
    for (const char* list :
         {"Vpcs", "Subnets", "RouteTables", "InternetGateways", "NatGateways", "Reservations", "VpnGateways",
          "VpnConnections", "VpcEndpoints", "VpcPeeringConnections", "NetworkInterfaces", "Addresses",
          "TransitGatewayVpcAttachments"})
        items[list] = Dict::array();
    items["TransitGateways"] = Dict::array({{{"TransitGatewayId", hexId("tgw", 1)}, {"State", "available"}}});
    items["AvailabilityZones"] = Dict::array();
    for (const char* zone : {"a", "b", "c"}) {
        items["AvailabilityZones"].push_back(
            {{"ZoneName", std::string(kRegion) + zone}, {"State", "available"}, {"RegionName", kRegion}});
    }
    items["AccountAttributes"] = Dict::array(
        {{{"AttributeName", "vpc-max-elastic-ips"}, {"AttributeValues", {{{"AttributeValue", "5000"}}}}}});
    for (int v = 0; v < vpcs; ++v) {
        const std::string vpcId = hexId("vpc", v), cidr = vpcCidr(v);
        items["Vpcs"].push_back(vpcItem(v));
        const std::string igwId = hexId("igw", v);
        items["InternetGateways"].push_back(internetGatewayItem(v));
        for (int s = 0; s < kSubnets; ++s) items["Subnets"].push_back(subnetItem(kRegion, v, s));
        const std::string natId = hexId("nat", v);
        items["NatGateways"].push_back({{"NatGatewayId", natId},
                                        {"VpcId", vpcId},
                                        {"SubnetId", hexId("subnet", v, 0)},
                                        {"State", "available"},
                                        {"ConnectivityType", "public"},
                                        {"NatGatewayAddresses",
                                         {{{"AllocationId", hexId("eipalloc", v)},
                                           {"PublicIp", fmt::format("198.{}.{}.1", 18 + v / 256, v % 256)},
                                           {"PrivateIp", vpcAddress(v, 0, 5)}}}}});
        for (int t = 0; t < kRouteTables; ++t) {
            const std::string rtbId = hexId("rtb", v, t);
            Dict routes = Dict::array({{{"DestinationCidrBlock", cidr},
                                        {"GatewayId", "local"},
                                        {"Origin", "CreateRouteTable"},
                                        {"State", "active"}}});
            if (t == 1) {
                routes.push_back({{"DestinationCidrBlock", "0.0.0.0/0"},
                                  {"GatewayId", igwId},
                                  {"Origin", "CreateRoute"},
                                  {"State", "active"}});
            } else if (t > 1) {
                routes.push_back({{"DestinationCidrBlock", "0.0.0.0/0"},
                                  {"NatGatewayId", natId},
                                  {"Origin", "CreateRoute"},
                                  {"State", "active"}});
                routes.push_back({{"DestinationCidrBlock", "172.16.0.0/12"},
                                  {"TransitGatewayId", hexId("tgw", 1)},
                                  {"Origin", "CreateRoute"},
                                  {"State", "active"}});
            }
            items["RouteTables"].push_back(
                routeTableItem(rtbId, v, routes, routeTableAssociations(v, t), nameTags(fmt::format("rtb-{}", t))));
        }
    }
    return items;
}

std::string migrationFile(const fs::path& output, int vpcCount) {
    std::string vpcs;
    for (int v = 0; v < vpcCount; ++v)
        vpcs += fmt::format("          - {{vpc_id: {}, nrvs_cidr: {}, gw_zones: [a, b]}}\n", hexId("vpc", v),
                            blockCidr(v, 24));
    return terraformSection(output.string()) + fmt::format(
        "norvalis:\n"
        "  controller_ip: 127.0.0.1\n"
        "  controller_account: ops\n"
        "  spoke_access_key_and_secret: true\n"
        "config:\n"
        "  import_resources: true\n"
        "account_info:\n"
        "  - account_id: \"123456789012\"\n"
        "    account_name: bench\n"
        "    spoke_gw_size: t3.small\n"
        "    regions:\n"
        "      - region: {}\n"
        "        vpcs:\n"
        "{}",
        kRegion, vpcs);
}

void resetProcessState() {
    kelvo::_discovery::resetForTest();
    kelvo::Terraform::setDataPath(fs::path(KELVO_DATA_DIR) / "migration" / "kelvo");
}


void BM_DiscoveryOfOneRegion(benchmark::State& state) {
    const fs::path& folder = processFolder("kelvo-discovery-bench");
    const std::string yaml = (folder / "bench.yaml").string();
    const int vpcs = static_cast<int>(state.range(0));
    auto ec2 = std::make_shared<InMemoryEc2>(regionItems(vpcs));
    // The process with the fake region in memory, before any run: what of the peak is not ours.
    const double residentBefore = residentMiB();
    cloud::aws::setBackendOverride(ec2);
    std::optional<QuietStderr> quiet(std::in_place);

    double cpu = 0;       // ours
    double cloudCpu = 0;  // the fake cloud's
    long calls = 0;
    double ownHeap = 0;   // ours: the highest any run held
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path output = nextRoundFolder(folder);
        std::ofstream(yaml) << migrationFile(output, vpcs);
        resetProcessState();
        ec2->calls = 0;
        ec2->seconds = 0;
        state.ResumeTiming();
        const HeapPeak heap;
        const double before = threadCpuSeconds();
        const int status = base::runCommand([&] {
            return kelvo::_discovery::main({"kelvo.discovery", yaml});
        });
        cpu += threadCpuSeconds() - before - ec2->seconds;
        cloudCpu += ec2->seconds;
        calls += ec2->calls;
        ownHeap = std::max(ownHeap, heap.mib());
        if (const std::string fault = runFault("discovery", status, *ec2, output); !fault.empty()) {
            state.SkipWithError(fault.c_str());
            break;
        }
    }

    quiet.reset();
    cloud::aws::setBackendOverride(nullptr);
    resetProcessState();
    state.counters["aws_calls"] = static_cast<double>(calls) / static_cast<double>(state.iterations());
    state.counters["cpu_us_per_call"] = calls == 0 ? 0 : cpu * 1e6 / static_cast<double>(calls);
    state.counters["cpu_us_per_vpc"] = cpu * 1e6 / static_cast<double>(state.iterations()) / vpcs;
    state.counters["fake_cloud_us_per_call"] = calls == 0 ? 0 : cloudCpu * 1e6 / static_cast<double>(calls);
    // The kernel moves the peak on lazily: it may lag behind the resident figure read before.
    state.counters["peak_rss_MiB"] = std::max(peakRssMiB(), residentBefore);
    state.counters["rss_before_run_MiB"] = residentBefore;
    state.counters["own_heap_peak_MiB"] = ownHeap;
}
// Peak memory is the process's: run one VPC count per process to read it for that count.
BENCHMARK(BM_DiscoveryOfOneRegion)
    ->ArgName("vpcs")
    ->Arg(10)
    ->Arg(50)
    ->Arg(200)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace bench
