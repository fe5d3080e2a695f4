// kelvo.switch_traffic and its revert over one region with N VPCs (10 route tables and their
// copies, 20 subnets, an attachment with 20 static routes each; N is the benchmark's argument)
// against an in-memory EC2 at the client's backend seam and the controller model on a loopback
// fake: wall time, AWS calls, controller requests and connections, our own CPU time per call and
// per VPC (the fake cloud's taken out; the controller's runs in its own threads), its share of the
// wall time a real run would take and the connections' share of it, and our own memory; what a
// connection to the controller costs the client; and the cost of the revert.json writes of one
// VPC as the record grows.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/error.hpp"
#include "bench_ec2.hpp"
#include "cloud/aws/client.hpp"
#include "cloud/http/http.hpp"
#include "fakes/controller/controller_model.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "kelvo/_switch_traffic.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/res/Globals.hpp"
#include "kelvo/terraform.hpp"

namespace bench {
namespace {

using base::Dict;
namespace fs = std::filesystem;

constexpr int kStaticRoutes = 20;
const char* const kAccount = "123456789012";
const std::string kTgw = hexId("tgw", 1);
const std::string kTgwRouteTable = hexId("tgw-rtb", 1);

// What a round trip to AWS or the controller takes in a real run: the yardstick of our own CPU.
constexpr double kRoundTripSeconds = 0.020;
// The pairs of controller requests that measure a connection's cost beside the runs.
constexpr int kConnectionPairs = 50;

std::string attachmentId(int v) { return hexId("tgw-attach", v); }
// The ranges the hub's route table sends to VPC v: /29s of its block 26.
std::string staticRouteCidr(int v, int r) { return fmt::format("{}/29", vpcAddress(v, 26, r * 8)); }
std::string nrvsCidr(int v) { return blockCidr(v, 24); }

Dict tag(const std::string& key, const std::string& value) { return {{"Key", key}, {"Value", value}}; }

// Per VPC the route tables as discovery found them (the first the main one, two subnets on each
// other one, two on the main one implicitly), their copies as the VPC module made them, and the
// attachment the hub's route table routes 20 ranges of the VPC to.
std::map<std::string, Dict> regionItems(int vpcs) {
    std::map<std::string, Dict> items;
    for (const char* list : {"Vpcs", "Subnets", "RouteTables", "InternetGateways", "TransitGatewayVpcAttachments",
                             "TransitGatewayRouteTables"})
        items[list] = Dict::array();
    items["TransitGateways"] = Dict::array({{{"TransitGatewayId", kTgw}, {"State", "available"}}});
    items["TransitGatewayRouteTables"].push_back(
        {{"TransitGatewayRouteTableId", kTgwRouteTable}, {"TransitGatewayId", kTgw}, {"State", "available"}});
    for (int v = 0; v < vpcs; ++v) {
        const std::string vpcId = hexId("vpc", v), cidr = vpcCidr(v);
        items["Vpcs"].push_back(vpcItem(v));
        items["InternetGateways"].push_back(internetGatewayItem(v));
        for (int s = 0; s < kSubnets; ++s) items["Subnets"].push_back(subnetItem(kRegion, v, s));
        for (int t = 0; t < kRouteTables; ++t) {
            const std::string rtbId = hexId("rtb", v, t);
            const Dict routes = Dict::array({{{"DestinationCidrBlock", cidr},
                                              {"GatewayId", "local"},
                                              {"Origin", "CreateRouteTable"},
                                              {"State", "active"}},
                                             {{"DestinationCidrBlock", "0.0.0.0/0"},
                                              {"TransitGatewayId", kTgw},
                                              {"Origin", "CreateRoute"},
                                              {"State", "active"}}});
            items["RouteTables"].push_back(
                routeTableItem(rtbId, v, routes, routeTableAssociations(v, t), nameTags(fmt::format("rtb-{}", t))));
            items["RouteTables"].push_back(routeTableItem(
                hexId("rtb", v, 100 + t), v, routes, Dict::array(),
                Dict::array({tag("Name", fmt::format("norvalis-rtb-{}", t)), tag("Org_RT", "org_" + rtbId),
                             tag("Norvalis-Created-Resource", "true"), tag("Norvalis_SwitchedTraffic", "false")})));
        }
        items["TransitGatewayVpcAttachments"].push_back({{"TransitGatewayAttachmentId", attachmentId(v)},
                                                         {"TransitGatewayId", kTgw},
                                                         {"VpcId", vpcId},
                                                         {"VpcOwnerId", kAccount},
                                                         {"State", "available"},
                                                         {"SubnetIds", Dict::array({hexId("subnet", v, 0)})}});
    }
    return items;
}

// The bench EC2 with the changes a switch and its revert make. The hub's static routes are kept
// here by route table and destination and found by their attachment, the associations by id:
// no call scans the region.
class SwitchEc2 : public InMemoryEc2 {
public:
    explicit SwitchEc2(int vpcs) : InMemoryEc2(regionItems(vpcs)) {
        for (const Dict& table : items("RouteTables"))
            for (const Dict& association : table["Associations"])
                associationTables_[association["RouteTableAssociationId"]] = table["RouteTableId"];
        for (int v = 0; v < vpcs; ++v)
            for (int r = 0; r < kStaticRoutes; ++r) addRoute(kTgwRouteTable, staticRouteCidr(v, r), attachmentId(v));
    }

protected:
    Dict answer(const cloud::aws::CallContext& ctx, const Dict& params) override {
        if (ctx.operation == "ReplaceRouteTableAssociation") return replaceAssociation(params);
        if (ctx.operation == "SearchTransitGatewayRoutes") return searchRoutes(params);
        if (ctx.operation == "DeleteTransitGatewayRoute") return deleteRoute(params);
        if (ctx.operation == "CreateTransitGatewayRoute")
            return {{"Route", addRoute(params["TransitGatewayRouteTableId"], params["DestinationCidrBlock"],
                                       params["TransitGatewayAttachmentId"])}};
        return InMemoryEc2::answer(ctx, params);
    }

private:
    using RouteKey = std::pair<std::string, std::string>;  // route table, destination

    Dict& routeTable(const std::string& id) {
        for (Dict* table : carrying("RouteTables", id))
            if ((*table)["RouteTableId"] == id) return *table;
        throw cloud::aws::ClientError("InvalidRouteTableID.NotFound", "no such route table",
                                      "ReplaceRouteTableAssociation", 400);
    }

    Dict replaceAssociation(const Dict& params) {
        const std::string oldId = params["AssociationId"], newId = hexId("rtbassoc", 1000, ++associations_);
        const auto owner = associationTables_.find(oldId);
        if (owner == associationTables_.end())
            throw cloud::aws::ClientError("InvalidAssociationID.NotFound", "no such association",
                                          "ReplaceRouteTableAssociation", 400);
        Dict& target = routeTable(params["RouteTableId"]);
        Dict& list = routeTable(owner->second)["Associations"];
        Dict moved;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if ((*it)["RouteTableAssociationId"] != oldId) continue;
            moved = *it;
            list.erase(it);
            break;
        }
        moved["RouteTableAssociationId"] = newId;
        moved["RouteTableId"] = params["RouteTableId"];
        target["Associations"].push_back(moved);
        associationTables_.erase(owner);
        associationTables_[newId] = params["RouteTableId"];
        return {{"NewAssociationId", newId}, {"AssociationState", {{"State", "associated"}}}};
    }

    Dict searchRoutes(const Dict& params) const {
        std::string attachment;
        for (const Dict& filter : params["Filters"])
            if (filter["Name"] == "attachment.transit-gateway-attachment-id") attachment = filter["Values"][0];
        if (attachment.empty()) throw std::logic_error("the bench EC2 searches routes by attachment only");
        Dict routes = Dict::array();
        const auto keys = byAttachment_.find(attachment);
        if (keys != byAttachment_.end()) {
            for (const RouteKey& key : keys->second) {
                const Dict& route = routes_.at(key);
                if (key.first == params["TransitGatewayRouteTableId"] && selected(route, {{"Filters", params["Filters"]}}))
                    routes.push_back(route);
            }
        }
        return {{"Routes", routes}, {"AdditionalRoutesAvailable", false}};
    }

    Dict deleteRoute(const Dict& params) {
        const auto found = routes_.find({params["TransitGatewayRouteTableId"], params["DestinationCidrBlock"]});
        if (found == routes_.end())
            throw cloud::aws::ClientError("InvalidRoute.NotFound", "no such route", "DeleteTransitGatewayRoute", 400);
        Dict route = found->second;
        byAttachment_[route["TransitGatewayAttachments"][0]["TransitGatewayAttachmentId"]].erase(found->first);
        routes_.erase(found);
        return {{"Route", route}};
    }

    const Dict& addRoute(const std::string& routeTable, const std::string& cidr, const std::string& attachment) {
        const RouteKey key{routeTable, cidr};
        byAttachment_[attachment].insert(key);
        return routes_[key] = {{"TransitGatewayRouteTableId", routeTable},
                               {"DestinationCidrBlock", cidr},
                               {"Type", "static"},
                               {"State", "active"},
                               {"TransitGatewayAttachments", {{{"TransitGatewayAttachmentId", attachment}}}}};
    }

    std::map<std::string, std::string> associationTables_;
    std::map<RouteKey, Dict> routes_;
    std::map<std::string, std::set<RouteKey>> byAttachment_;
    int associations_ = 0;
};

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string spokeName(int v) { return fmt::format("spoke-{}", v); }

std::string migrationFile(const fs::path& output, const std::string& controller, int vpcCount) {
    std::string vpcs;
    for (int v = 0; v < vpcCount; ++v)
        vpcs += fmt::format("          - {{vpc_id: {}, spoke_gw_name: {}, nrvs_cidr: {}, transit_gw_name: transit-a}}\n",
                            hexId("vpc", v), spokeName(v), nrvsCidr(v));
    return terraformSection(output.string()) + fmt::format(
        "norvalis:\n"
        "  controller_ip: \"{}\"\n"
        "  controller_account: ops\n"
        "  spoke_access_key_and_secret: true\n"
        "config:\n"
        "  configure_gw_name: true\n"
        "  import_resources: false\n"
        "switch_traffic:\n"
        "  delete_tgw_route_delay: 0\n"
        "account_info:\n"
        "  - account_id: \"{}\"\n"
        "    account_name: bench\n"
        "    regions:\n"
        "      - region: {}\n"
        "        diy_tgw_id: {}\n"
        "        vpcs:\n"
        "{}",
        controller, kAccount, kRegion, kTgw, vpcs);
}

// The account folder as discovery leaves it: the VPC files before the switch and the record.
void writeAccountFolder(const fs::path& account, int vpcs) {
    Dict names = Dict::object();
    for (int v = 0; v < vpcs; ++v) {
        const std::string vpcId = hexId("vpc", v);
        writeFile(account / fmt::format("aws-{}-{}.tf", kRegion, vpcId),
                  "module \"" + vpcId +
                      "\" {\n  source = \"../module_aws_brownfield_spoke_vpc\"\n  switch_traffic = false\n}\n");
        names[vpcId] = Dict::object();
    }
    writeFile(account / "tmp" / "discovery.json",
              Dict{{"subnetResourceNames", names},
                   {"mainRtbSubnetAzRecords", Dict::object()},
                   {"hs_spoke_gw_infos", Dict::object()}}
                  .dump(2));
}

// The controller with one spoke gateway per VPC and a login that takes any password.
void prepareController(fakes::FakeController& controller, std::unique_ptr<fakes::ControllerModel>& model,
                       int vpcs) {
    model.reset();
    controller.reset();
    model = std::make_unique<fakes::ControllerModel>(controller);
    for (int v = 0; v < vpcs; ++v)
        model->addSpoke({spokeName(v), hexId("vpc", v), vpcAddress(v, 24, 4), "", "", Dict::array()});
    controller.script("v2", "get_api_token", {fakes::ControllerReply{200, Dict{{"return", false}}.dump()}});
    controller.script("v1", "login", {fakes::ControllerReply{200, Dict{{"return", true}, {"CID", "cid-bench"}}.dump()}});
}

// One run of the command; its CPU time (ours), its calls, its connections to the controller and
// its memory added to the totals.
struct Totals {
    double cpu = 0, cloudCpu = 0, heap = 0;
    long calls = 0, controllerRequests = 0;
    fakes::FakeController::Handshakes connections;
};

int runCommand(const std::vector<std::string>& argv, SwitchEc2& ec2, const fakes::FakeController& controller,
               Totals& totals) {
    kelvo::_switch_traffic::resetForTest();
    kelvo::Terraform::setDataPath(fs::path(KELVO_DATA_DIR) / "migration" / "kelvo");
    const long callsBefore = ec2.calls;
    const auto requestsBefore = static_cast<long>(controller.requests().size());
    const auto connectionsBefore = controller.handshakes();
    const double cloudBefore = ec2.seconds;
    const HeapPeak heap;
    const double before = threadCpuSeconds();
    const int status = base::runCommand([&] { return kelvo::_switch_traffic::main(argv); });
    const double cloud = ec2.seconds - cloudBefore;
    totals.cpu += threadCpuSeconds() - before - cloud;
    totals.heap = std::max(totals.heap, heap.mib());
    totals.cloudCpu += cloud;
    totals.calls += ec2.calls - callsBefore;
    totals.controllerRequests += static_cast<long>(controller.requests().size()) - requestsBefore;
    totals.connections += controller.handshakes().since(connectionsBefore);
    kelvo::_switch_traffic::resetForTest();
    return status;
}

// The probes of the connection cost: a query goes over the connection the client keeps, any other
// action (one that changes something) over a new one of its own.
const char* const kProbeQuery = "list_bench_probe";
const char* const kProbeChange = "bench_probe";

void scriptProbes(fakes::FakeController& controller) {
    for (const char* action : {kProbeQuery, kProbeChange})
        controller.script(action, {fakes::ControllerReply::json({{"return", true}})});
}

// The CPU time this thread spends in one probe, in ms; the controller answers on its own threads.
double probeCpuMs(const fakes::FakeController& controller, const char* action) {
    const double before = threadCpuSeconds();
    const kelvo::arm::SendResult result = kelvo::arm::Norvalis::_send_norvalis_api(
        controller.url(), "POST", {{"action", action}, {"CID", "cid-bench"}}, nullptr, 1);
    const double ms = (threadCpuSeconds() - before) * 1e3;
    const auto* response = std::get_if<cloud::http::Response>(&result);
    if (!response || response->status != 200) throw std::runtime_error(fmt::format("the probe {} failed", action));
    return ms;
}

// A changing probe and a query in turn, as often as added: the difference of their CPU times is
// what a connection of its own costs the client, its TLS handshake above all.
struct ConnectionCost {
    double changeMs = 0, queryMs = 0;
    long pairs = 0;
    fakes::FakeController::Handshakes connections;

    void addPair(const fakes::FakeController& controller) {
        const auto before = controller.handshakes();
        changeMs += probeCpuMs(controller, kProbeChange);
        queryMs += probeCpuMs(controller, kProbeQuery);
        ++pairs;
        connections += controller.handshakes().since(before);
    }
    double perConnectionMs() const { return pairs == 0 ? 0 : (changeMs - queryMs) / static_cast<double>(pairs); }
};

double percent(long part, long whole) { return whole == 0 ? 0 : static_cast<double>(part) * 100 / static_cast<double>(whole); }

void BM_SwitchAndRevertOfOneRegion(benchmark::State& state) {
    const fs::path& folder = processFolder("kelvo-switch-bench");
    fakes::FakeController controller;
    std::unique_ptr<fakes::ControllerModel> model;
    const std::string yaml = (folder / "bench.yaml").string();
    const int vpcs = static_cast<int>(state.range(0));
    setenv("NORVALIS_CA_BUNDLE", controller.caBundle().c_str(), 1);
    setenv("norvalis_controller_user", "admin", 1);
    setenv("norvalis_controller_password", "bench-password", 1);
    std::optional<QuietStderr> quiet(std::in_place);

    Totals forward, revert;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path output = nextRoundFolder(folder);
        writeFile(yaml, migrationFile(output, controller.address(), vpcs));
        writeAccountFolder(output / kAccount, vpcs);
        prepareController(controller, model, vpcs);
        auto ec2 = std::make_shared<SwitchEc2>(vpcs);
        cloud::aws::setBackendOverride(ec2);
        state.ResumeTiming();
        std::string fault = runFault(
            "the switch", runCommand({"kelvo.switch_traffic", yaml, "--rm_static_route"}, *ec2, controller, forward),
            *ec2, output);
        if (fault.empty())
            fault = runFault("the revert",
                             runCommand({"kelvo.switch_traffic", yaml, "--revert"}, *ec2, controller, revert), *ec2,
                             output);
        if (!fault.empty()) {
            state.SkipWithError(fault.c_str());
            break;
        }
    }

    quiet.reset();
    // What a connection costs the client, measured beside the runs on the same controller.
    ConnectionCost connection;
    scriptProbes(controller);
    if (!state.error_occurred()) {
        try {
            for (int pair = 0; pair < kConnectionPairs; ++pair) connection.addPair(controller);
        } catch (const std::runtime_error& e) {
            state.SkipWithError(e.what());
        }
    }
    cloud::aws::setBackendOverride(nullptr);
    model.reset();
    const auto perRun = [&](double value) { return value / static_cast<double>(state.iterations()); };
    const auto perCall = [](double seconds, long calls) { return calls == 0 ? 0 : seconds * 1e6 / static_cast<double>(calls); };
    // CPU time against the round trips of a real run, in per cent.
    const auto shareOfRealRun = [](double cpuSeconds, const Totals& t) {
        const auto trips = static_cast<double>(t.calls + t.controllerRequests);
        return trips == 0 ? 0 : cpuSeconds * 100 / (trips * kRoundTripSeconds);
    };
    const auto connectionsCpu = [&](const Totals& t) {
        return static_cast<double>(t.connections.all) * connection.perConnectionMs() / 1e3;
    };
    state.counters["forward_calls"] = perRun(static_cast<double>(forward.calls));
    state.counters["revert_calls"] = perRun(static_cast<double>(revert.calls));
    state.counters["forward_controller_requests"] = perRun(static_cast<double>(forward.controllerRequests));
    state.counters["revert_controller_requests"] = perRun(static_cast<double>(revert.controllerRequests));
    state.counters["forward_cpu_ms"] = perRun(forward.cpu * 1e3);
    state.counters["revert_cpu_ms"] = perRun(revert.cpu * 1e3);
    state.counters["forward_cpu_pct_of_real_run"] = shareOfRealRun(forward.cpu, forward);
    state.counters["revert_cpu_pct_of_real_run"] = shareOfRealRun(revert.cpu, revert);
    state.counters["forward_controller_connections"] = perRun(static_cast<double>(forward.connections.all));
    state.counters["revert_controller_connections"] = perRun(static_cast<double>(revert.connections.all));
    state.counters["controller_connections_resumed_pct"] =
        percent(forward.connections.resumed + revert.connections.resumed,
                forward.connections.all + revert.connections.all);
    state.counters["cpu_ms_per_controller_connection"] = connection.perConnectionMs();
    state.counters["forward_connections_cpu_pct_of_real_run"] = shareOfRealRun(connectionsCpu(forward), forward);
    state.counters["revert_connections_cpu_pct_of_real_run"] = shareOfRealRun(connectionsCpu(revert), revert);
    state.counters["cpu_us_per_call"] = perCall(forward.cpu + revert.cpu, forward.calls + revert.calls);
    state.counters["fake_cloud_us_per_call"] =
        perCall(forward.cloudCpu + revert.cloudCpu, forward.calls + revert.calls);
    state.counters["forward_cpu_ms_per_vpc"] = perRun(forward.cpu * 1e3 / vpcs);
    state.counters["cpu_ms_per_vpc"] = perRun((forward.cpu + revert.cpu) * 1e3 / vpcs);
    state.counters["own_heap_peak_MiB"] = std::max(forward.heap, revert.heap);
    state.counters["peak_rss_MiB"] = peakRssMiB();
}
// Peak memory is the process's: run one VPC count per process to read it for that count.
BENCHMARK(BM_SwitchAndRevertOfOneRegion)
    ->ArgName("vpcs")
    ->Arg(10)
    ->Arg(50)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The controller's CA after the system's certificates: the bundle of an operator who added it to a
// copy of the system's, and as many certificates as a controller with a public certificate is
// verified with. A file of its own for each controller: the client takes a bundle rewritten in the
// same clock tick with the same size for the one it read.
std::string systemAndControllerBundle(const fakes::FakeController& controller) {
    static int controllers = 0;
    const std::string system = cloud::http::systemCaFile();
    const fs::path bundle =
        processFolder("kelvo-switch-bench") / fmt::format("system-and-controller-{}.pem", controllers++);
    writeFile(bundle, readFile(system) + readFile(controller.caBundle()));
    return bundle.string();
}

// One controller request over a new connection and one over the kept connection, in turn: the
// client's CPU time for each, their difference (what a connection costs the client) and how the
// new connections' handshakes went. The time per iteration is the client's CPU for the pair. The
// argument is the CA bundle: 0 the controller's CA alone, 1 the system's certificates with it.
void BM_ControllerConnection(benchmark::State& state) {
    fakes::FakeController controller;
    const std::string bundle = state.range(0) == 0 ? controller.caBundle() : systemAndControllerBundle(controller);
    setenv("NORVALIS_CA_BUNDLE", bundle.c_str(), 1);
    kelvo::arm::Norvalis::resetForTest();
    scriptProbes(controller);
    ConnectionCost cost;
    try {
        probeCpuMs(controller, kProbeQuery);  // the kept connection and its session
        for (auto _ : state) cost.addPair(controller);
    } catch (const std::runtime_error& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["change_request_cpu_ms"] = cost.changeMs / static_cast<double>(cost.pairs);
    state.counters["query_request_cpu_ms"] = cost.queryMs / static_cast<double>(cost.pairs);
    state.counters["cpu_ms_per_connection"] = cost.perConnectionMs();
    state.counters["connections_per_pair"] = static_cast<double>(cost.connections.all) / static_cast<double>(cost.pairs);
    state.counters["resumed_pct"] = percent(cost.connections.resumed, cost.connections.all);
}
BENCHMARK(BM_ControllerConnection)->ArgName("system_cas")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// revert.json as a forward run of the region writes it: per VPC once with its file size, once
// with its gateway's advertised ranges, once with the static routes of the hub's route table.
// The argument is how many VPCs the record holds already; one iteration is the next VPC.
void BM_RevertRecordWritesOfOneVpc(benchmark::State& state) {
    const fs::path folder = fs::temp_directory_path() / fmt::format("kelvo-revert-bench-{}", ::getpid());
    const fs::path account = folder / kAccount;
    fs::create_directories(account / "tmp");
    kelvo::_switch_traffic::resetForTest();
    kelvo::res::Globals::setupAccountPath(account.string(), std::nullopt);
    kelvo::Terraform::setupAccountPath();
    Dict record = kelvo::Terraform::readRevertInfo();
    int writes = 0;
    const auto store = [&](bool write) {
        if (!write) return;
        kelvo::Terraform::storeRevertInfo(record);
        ++writes;
    };
    const auto addVpc = [&](int v, bool write) {
        const std::string vpcId = hexId("vpc", v);
        record["file_sizes"][fmt::format("aws-{}-{}.tf", kRegion, vpcId)] = 120;
        store(write);
        record["gw_adv_cidr"][spokeName(v)] = Dict::array({vpcCidr(v)});
        store(write);
        const std::string key =
            fmt::format("{}-{}-{}-{}-{}", kAccount, kRegion, vpcId, attachmentId(v), kTgwRouteTable);
        for (int r = 0; r < kStaticRoutes; ++r) record["static"][key].push_back(staticRouteCidr(v, r));
        store(write);
    };
    for (int v = 0; v < state.range(0); ++v) addVpc(v, false);
    const Dict held = record;
    for (auto _ : state) {
        record = held;
        addVpc(static_cast<int>(state.range(0)), true);
    }
    state.counters["record_KiB"] = static_cast<double>(fs::file_size(account / "tmp" / "revert.json")) / 1024.0;
    state.counters["writes"] = static_cast<double>(writes) / static_cast<double>(state.iterations());
    kelvo::_switch_traffic::resetForTest();
    fs::remove_all(folder);
}
BENCHMARK(BM_RevertRecordWritesOfOneVpc)->Arg(0)->Arg(49)->Arg(99)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
