// A whole kelvo.discovery run of one region with 50 VPCs (10 route tables, 20 subnets each)
// against an in-memory EC2 at the client's backend seam: wall time, peak memory, and our own
// CPU time per AWS call with the fake cloud's own work taken out (the wire layer's share is
// measured by kelvo_bench).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/error.hpp"
#include "cloud/aws/client.hpp"
#include "kelvo/_discovery.hpp"
#include "kelvo/terraform.hpp"

namespace {

using base::Dict;
namespace fs = std::filesystem;

constexpr int kVpcs = 50;
constexpr int kRouteTables = 10;
constexpr int kSubnets = 20;
const char* const kRegion = "us-east-1";

std::string hexId(const char* prefix, int a, int b = 0) {
    return fmt::format("{}-{:08x}{:09x}", prefix, a, b);
}
Dict nameTags(const std::string& name) { return Dict::array({{{"Key", "Name"}, {"Value", name}}}); }

// The region: per VPC an internet gateway, a NAT gateway, one public and nine private route
// tables (the first of them the main one), two subnets per non-main table and two that use
// the main table implicitly.
std::map<std::string, Dict> regionItems() {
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
        {{{"AttributeName", "vpc-max-elastic-ips"}, {"AttributeValues", {{{"AttributeValue", "200"}}}}}});
    for (int v = 0; v < kVpcs; ++v) {
        const std::string vpcId = hexId("vpc", v), cidr = fmt::format("10.{}.0.0/16", v);
        items["Vpcs"].push_back({{"VpcId", vpcId},
                                 {"CidrBlock", cidr},
                                 {"State", "available"},
                                 {"CidrBlockAssociationSet",
                                  {{{"AssociationId", hexId("vpc-cidr-assoc", v)},
                                    {"CidrBlock", cidr},
                                    {"CidrBlockState", {{"State", "associated"}}}}}},
                                 {"Tags", nameTags(fmt::format("vpc-{}", v))}});
        const std::string igwId = hexId("igw", v);
        items["InternetGateways"].push_back({{"InternetGatewayId", igwId},
                                             {"Attachments", {{{"VpcId", vpcId}, {"State", "available"}}}},
                                             {"Tags", nameTags("igw")}});
        std::vector<std::string> subnetIds;
        for (int s = 0; s < kSubnets; ++s) {
            subnetIds.push_back(hexId("subnet", v, s));
            items["Subnets"].push_back({{"SubnetId", subnetIds.back()},
                                        {"VpcId", vpcId},
                                        {"CidrBlock", fmt::format("10.{}.{}.0/24", v, s)},
                                        {"AvailabilityZone", std::string(kRegion) + "abc"[s % 3]},
                                        {"State", "available"},
                                        {"Tags", nameTags(fmt::format("subnet-{}", s))}});
        }
        const std::string natId = hexId("nat", v);
        items["NatGateways"].push_back({{"NatGatewayId", natId},
                                        {"VpcId", vpcId},
                                        {"SubnetId", subnetIds[0]},
                                        {"State", "available"},
                                        {"ConnectivityType", "public"},
                                        {"NatGatewayAddresses",
                                         {{{"AllocationId", hexId("eipalloc", v)},
                                           {"PublicIp", fmt::format("198.51.{}.1", v)},
                                           {"PrivateIp", fmt::format("10.{}.0.5", v)}}}}});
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
            Dict associations = Dict::array();
            if (t == 0) {
                associations.push_back({{"Main", true},
                                        {"RouteTableAssociationId", hexId("rtbassoc", v, t * 100)},
                                        {"RouteTableId", rtbId},
                                        {"AssociationState", {{"State", "associated"}}}});
            } else {
                for (int s : {2 * t, 2 * t + 1}) {
                    associations.push_back({{"Main", false},
                                            {"RouteTableAssociationId", hexId("rtbassoc", v, t * 100 + s)},
                                            {"RouteTableId", rtbId},
                                            {"SubnetId", subnetIds[static_cast<std::size_t>(s)]},
                                            {"AssociationState", {{"State", "associated"}}}});
                }
            }
            items["RouteTables"].push_back({{"RouteTableId", rtbId},
                                            {"VpcId", vpcId},
                                            {"Routes", routes},
                                            {"Associations", associations},
                                            {"PropagatingVgws", Dict::array()},
                                            {"Tags", nameTags(fmt::format("rtb-{}", t))}});
        }
    }
    return items;
}

// The values a filter name selects in an item.
void collect(const Dict& item, const std::string& path, std::vector<std::string>& out) {
    const auto dot = path.find('.');
    const std::string head = path.substr(0, dot);
    if (!item.is_object() || !item.contains(head)) return;
    const Dict& value = item[head];
    if (dot == std::string::npos) {
        if (value.is_array()) {
            for (const auto& v : value) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
        } else {
            out.push_back(value.is_string() ? value.get<std::string>() : value.dump());
        }
        return;
    }
    for (const auto& element : value.is_array() ? value : Dict::array({value}))
        collect(element, path.substr(dot + 1), out);
}

const std::map<std::string, std::string> kFilterPaths = {
    {"vpc-id", "VpcId"},
    {"attachment.vpc-id", "Attachments.VpcId"},
    {"attachment.state", "Attachments.State"},
    {"vpn-gateway-id", "VpnGatewayId"},
    {"subnet-id", "SubnetId"},
    {"state", "State"},
    {"transit-gateway-id", "TransitGatewayId"},
    {"tag-key", "Tags.Key"},
    {"instance-state-name", "State.Name"},
    {"association.subnet-id", "Associations.SubnetId"},
    {"association.main", "Associations.Main"},
    {"route-table-id", "RouteTableId"},
    {"requester-vpc-info.vpc-id", "RequesterVpcInfo.VpcId"},
    {"accepter-vpc-info.vpc-id", "AccepterVpcInfo.VpcId"},
};

bool selected(const Dict& item, const Dict& params) {
    for (const auto& [name, value] : params.items()) {
        if (name == "Filters") {
            for (const auto& filter : value) {
                const auto path = kFilterPaths.find(filter["Name"].get<std::string>());
                if (path == kFilterPaths.end())
                    throw std::logic_error("the bench EC2 knows no filter " + filter["Name"].dump());
                std::vector<std::string> found;
                collect(item, path->second, found);
                bool any = false;
                for (const auto& wanted : filter["Values"])
                    any = any ||
                          std::find(found.begin(), found.end(), wanted.get<std::string>()) != found.end();
                if (!any) return false;
            }
        } else if (name.ends_with("Ids") && value.is_array()) {
            std::vector<std::string> found;
            collect(item, name.substr(0, name.size() - 1), found);
            bool any = false;
            for (const auto& wanted : value)
                any = any || std::find(found.begin(), found.end(), wanted.get<std::string>()) != found.end();
            if (!any) return false;
        }
    }
    return true;
}

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Answers every Describe call from the items above, in one page; counts the calls and the
// CPU time it spends itself, which is the fake cloud's and not ours.
class InMemoryEc2 : public cloud::aws::Backend {
public:
    InMemoryEc2() : items_(regionItems()) {}

    Dict invoke(const cloud::aws::CallContext& ctx, const Dict& params) override {
        ++calls;
        const double start = threadCpuSeconds();
        Dict reply = answer(ctx, params);
        seconds += threadCpuSeconds() - start;
        return reply;
    }

    long calls = 0;
    double seconds = 0;

private:
    Dict answer(const cloud::aws::CallContext& ctx, const Dict& params) const {
        if (ctx.service != "ec2" || !ctx.operation.starts_with("Describe"))
            throw std::logic_error("the bench cloud does not answer " + ctx.service + " " + ctx.operation);
        const std::string list =
            ctx.operation == "DescribeInstances" ? "Reservations" : ctx.operation.substr(8);
        const auto found = items_.find(list);
        if (found == items_.end()) throw std::logic_error("the bench cloud does not answer " + ctx.operation);
        Dict result = Dict::array();
        for (const auto& item : found->second) {
            if (selected(item, params)) result.push_back(item);
        }
        return {{list, result}};
    }

    std::map<std::string, Dict> items_;
};

std::string migrationFile(const fs::path& output) {
    std::string vpcs;
    for (int v = 0; v < kVpcs; ++v)
        vpcs += fmt::format("          - {{vpc_id: {}, nrvs_cidr: 10.{}.200.0/24, gw_zones: [a, b]}}\n",
                            hexId("vpc", v), v);
    return fmt::format(
        "terraform:\n"
        "  terraform_output: {}\n"
        "  terraform_version: \">= 1.5\"\n"
        "  norvalis_provider: 3.1.0\n"
        "  aws_provider: \"~> 5.0\"\n"
        "norvalis:\n"
        "  controller_ip: 127.0.0.1\n"
        "  controller_account: ops\n"
        "  spoke_access_key_and_secret: true\n"
        "config:\n"
        "  import_resources: true\n"
        "account_info:\n"
        "  - account_id: \"123456789012\"\n"
        "    account_name: bench\n"
        "    regions:\n"
        "      - region: {}\n"
        "        vpcs:\n"
        "{}",
        output.string(), kRegion, vpcs);
}

void resetProcessState() {
    kelvo::_discovery::resetForTest();
    kelvo::Terraform::setDataPath(fs::path(KELVO_DATA_DIR) / "migration" / "kelvo");
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void BM_DiscoveryOfOneRegion(benchmark::State& state) {
    const fs::path folder = fs::temp_directory_path() / fmt::format("kelvo-discovery-bench-{}", ::getpid());
    fs::create_directories(folder);
    const std::string yaml = (folder / "bench.yaml").string();
    std::ofstream(yaml) << migrationFile(folder / "out");
    auto ec2 = std::make_shared<InMemoryEc2>();
    cloud::aws::setBackendOverride(ec2);
    // The console lines of the run would drown the report.
    const int savedStderr = dup(STDERR_FILENO);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDERR_FILENO);

    double cpu = 0;       // ours
    double cloudCpu = 0;  // the fake cloud's
    long calls = 0;
    for (auto _ : state) {
        fs::remove_all(folder / "out");
        resetProcessState();
        ec2->calls = 0;
        ec2->seconds = 0;
        const double before = threadCpuSeconds();
        const int status = base::runCommand([&] {
            return kelvo::_discovery::main({"kelvo.discovery", yaml});
        });
        cpu += threadCpuSeconds() - before - ec2->seconds;
        cloudCpu += ec2->seconds;
        calls += ec2->calls;
        if (status != 0) {
            state.SkipWithError(fmt::format("discovery ended with {}; alerts:\n{}", status,
                                            readFile(folder / "out" / "log" / "kelvo.alert.log"))
                                    .c_str());
            break;
        }
    }

    dup2(savedStderr, STDERR_FILENO);
    close(devNull);
    close(savedStderr);
    cloud::aws::setBackendOverride(nullptr);
    resetProcessState();
    fs::remove_all(folder);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["aws_calls"] = static_cast<double>(calls) / static_cast<double>(state.iterations());
    state.counters["cpu_us_per_call"] = calls == 0 ? 0 : cpu * 1e6 / static_cast<double>(calls);
    state.counters["fake_cloud_us_per_call"] = calls == 0 ? 0 : cloudCpu * 1e6 / static_cast<double>(calls);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_DiscoveryOfOneRegion)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
