// A whole kelvo.discovery run of one region with N VPCs (10 route tables, 20 subnets each; N is
// the benchmark's argument) against an in-memory EC2 at the client's backend seam: wall time,
// peak memory, and our own CPU time per AWS call and per VPC with the fake cloud's own work
// taken out (the wire layer's share is measured by kelvo_bench).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/error.hpp"
#include "cloud/aws/client.hpp"
#include "kelvo/_discovery.hpp"
#include "kelvo/terraform.hpp"

namespace {

using base::Dict;
namespace fs = std::filesystem;

constexpr int kRouteTables = 10;
constexpr int kSubnets = 20;
const char* const kRegion = "us-east-1";

std::string hexId(const char* prefix, int a, int b = 0) {
    return fmt::format("{}-{:08x}{:09x}", prefix, a, b);
}
Dict nameTags(const std::string& name) { return Dict::array({{{"Key", "Name"}, {"Value", name}}}); }

// Addresses for up to 2,048 VPCs: a /19 each in 10.0.0.0/8, its 25th /24 for the spoke, public
// addresses counted on from 198.18.0.0.
std::string vpcCidr(int v) { return fmt::format("10.{}.{}.0/19", v / 8, v % 8 * 32); }
std::string subnetCidr(int v, int s) { return fmt::format("10.{}.{}.0/24", v / 8, v % 8 * 32 + s); }
std::string natPrivateIp(int v) { return fmt::format("10.{}.{}.5", v / 8, v % 8 * 32); }
std::string natPublicIp(int v) { return fmt::format("198.{}.{}.1", 18 + v / 256, v % 256); }
std::string spokeCidr(int v) { return subnetCidr(v, 24); }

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
                                        {"CidrBlock", subnetCidr(v, s)},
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
                                           {"PublicIp", natPublicIp(v)},
                                           {"PrivateIp", natPrivateIp(v)}}}}});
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
        // The client hands a singular Filter member (DescribeNatGateways) over by that name.
        if (name == "Filters" || name == "Filter") {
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

// A figure of /proc/self/status in MiB: "VmRSS" now, "VmHWM" its peak so far.
double processStatusMiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string name;
    double kib = 0;
    while (status >> name) {
        if (name == field + ":" && status >> kib) return kib / 1024.0;
    }
    return 0;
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
    explicit InMemoryEc2(int vpcs) {
        for (auto& [name, items] : regionItems(vpcs)) lists_[name] = indexed(std::move(items));
    }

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
    // The items of one list and the positions of each id they carry (their own, their VPC's,
    // an attachment's VPC), so a call that names ids is answered without scanning the region:
    // at 1,000 VPCs a scan of every call would be most of the run.
    struct ItemList {
        Dict items;
        std::map<std::string, std::vector<std::size_t>> byId;
    };

    static bool indexedPath(const std::string& path) {
        return path == "Attachments.VpcId" || (path.ends_with("Id") && path.find('.') == std::string::npos);
    }

    static ItemList indexed(Dict items) {
        ItemList list{std::move(items), {}};
        for (std::size_t i = 0; i < list.items.size(); ++i) {
            const Dict& item = list.items[i];
            std::vector<std::string> ids;
            for (const auto& [key, value] : item.items())
                if (indexedPath(key) && value.is_string()) ids.push_back(value.get<std::string>());
            collect(item, "Attachments.VpcId", ids);
            for (const auto& id : ids) list.byId[id].push_back(i);
        }
        return list;
    }

    // The ids the call narrows the list to, when it names some that the index holds.
    static std::optional<Dict> namedIds(const Dict& params) {
        for (const auto& [name, value] : params.items()) {
            if (name == "Filters" || name == "Filter") {
                for (const auto& filter : value) {
                    const auto path = kFilterPaths.find(filter["Name"].get<std::string>());
                    if (path != kFilterPaths.end() && indexedPath(path->second)) return filter["Values"];
                }
            } else if (name.ends_with("Ids") && value.is_array()) {
                return value;
            }
        }
        return std::nullopt;
    }

    static std::vector<std::size_t> candidates(const ItemList& list, const Dict& params) {
        std::vector<std::size_t> positions;
        if (const auto ids = namedIds(params)) {
            for (const auto& id : *ids) {
                const auto found = list.byId.find(id.get<std::string>());
                if (found != list.byId.end())
                    positions.insert(positions.end(), found->second.begin(), found->second.end());
            }
            std::sort(positions.begin(), positions.end());
            positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
        } else {
            for (std::size_t i = 0; i < list.items.size(); ++i) positions.push_back(i);
        }
        return positions;
    }

    Dict answer(const cloud::aws::CallContext& ctx, const Dict& params) const {
        if (ctx.service != "ec2" || !ctx.operation.starts_with("Describe"))
            throw std::logic_error("the bench cloud does not answer " + ctx.service + " " + ctx.operation);
        const std::string name =
            ctx.operation == "DescribeInstances" ? "Reservations" : ctx.operation.substr(8);
        const auto found = lists_.find(name);
        if (found == lists_.end()) throw std::logic_error("the bench cloud does not answer " + ctx.operation);
        Dict result = Dict::array();
        for (const std::size_t i : candidates(found->second, params)) {
            if (selected(found->second.items[i], params)) result.push_back(found->second.items[i]);
        }
        return {{name, result}};
    }

    std::map<std::string, ItemList> lists_;
};

std::string migrationFile(const fs::path& output, int vpcCount) {
    std::string vpcs;
    for (int v = 0; v < vpcCount; ++v)
        vpcs += fmt::format("          - {{vpc_id: {}, nrvs_cidr: {}, gw_zones: [a, b]}}\n", hexId("vpc", v),
                            spokeCidr(v));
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
    const int vpcs = static_cast<int>(state.range(0));
    std::ofstream(yaml) << migrationFile(folder / "out", vpcs);
    auto ec2 = std::make_shared<InMemoryEc2>(vpcs);
    // The process with the fake cloud's items in memory, before any run: what of the peak is not ours.
    const double residentBefore = processStatusMiB("VmRSS");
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
    state.counters["aws_calls"] = static_cast<double>(calls) / static_cast<double>(state.iterations());
    state.counters["cpu_us_per_call"] = calls == 0 ? 0 : cpu * 1e6 / static_cast<double>(calls);
    state.counters["cpu_us_per_vpc"] = cpu * 1e6 / static_cast<double>(state.iterations()) / vpcs;
    state.counters["fake_cloud_us_per_call"] = calls == 0 ? 0 : cloudCpu * 1e6 / static_cast<double>(calls);
    // The kernel moves the peak on lazily: it may lag behind the resident figure read before.
    state.counters["peak_rss_MiB"] = std::max(processStatusMiB("VmHWM"), residentBefore);
    state.counters["rss_before_run_MiB"] = residentBefore;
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

BENCHMARK_MAIN();
