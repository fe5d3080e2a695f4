// kelvo.switch_traffic and its revert over one region with 50 VPCs (10 route tables and their
// copies, 20 subnets, an attachment with 20 static routes each) against an in-memory EC2 at the
// client's backend seam and the controller model on a loopback fake: wall time, AWS calls, our
// own CPU time per call (the fake cloud's taken out; the controller's runs in its own threads)
// and peak memory; and the cost of the revert.json rewrites as the record grows.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/error.hpp"
#include "bench_ec2.hpp"
#include "cloud/aws/client.hpp"
#include "fakes/controller/controller_model.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "kelvo/_switch_traffic.hpp"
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

std::string attachmentId(int v) { return hexId("tgw-attach", v); }

Dict tag(const std::string& key, const std::string& value) { return {{"Key", key}, {"Value", value}}; }

// Per VPC the route tables as discovery found them (the first the main one, two subnets on each
// other one, two on the main one implicitly), their copies as the VPC module made them, and the
// attachment the hub's route table routes 20 ranges of the VPC to.
std::map<std::string, Dict> regionItems() {
    std::map<std::string, Dict> items;
    for (const char* list : {"Vpcs", "Subnets", "RouteTables", "InternetGateways", "TransitGatewayVpcAttachments",
                             "TransitGatewayRouteTables", "TransitGatewayRoutes"})
        items[list] = Dict::array();
    items["TransitGateways"] = Dict::array({{{"TransitGatewayId", kTgw}, {"State", "available"}}});
    items["TransitGatewayRouteTables"].push_back(
        {{"TransitGatewayRouteTableId", kTgwRouteTable}, {"TransitGatewayId", kTgw}, {"State", "available"}});
    for (int v = 0; v < kVpcs; ++v) {
        const std::string vpcId = hexId("vpc", v), cidr = fmt::format("10.{}.0.0/16", v);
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
        for (int r = 0; r < kStaticRoutes; ++r) {
            items["TransitGatewayRoutes"].push_back(
                {{"TransitGatewayRouteTableId", kTgwRouteTable},
                 {"DestinationCidrBlock", fmt::format("10.{}.{}.0/24", v, 100 + r)},
                 {"Type", "static"},
                 {"State", "active"},
                 {"TransitGatewayAttachments",
                  {{{"TransitGatewayAttachmentId", attachmentId(v)}, {"ResourceId", vpcId}, {"ResourceType", "vpc"}}}}});
        }
    }
    return items;
}

// The bench EC2 with the changes a switch and its revert make.
class SwitchEc2 : public InMemoryEc2 {
public:
    SwitchEc2() : InMemoryEc2(regionItems()) {}

protected:
    Dict answer(const cloud::aws::CallContext& ctx, const Dict& params) override {
        if (ctx.operation == "ReplaceRouteTableAssociation") return replaceAssociation(params);
        if (ctx.operation == "SearchTransitGatewayRoutes") return searchRoutes(params);
        if (ctx.operation == "DeleteTransitGatewayRoute") return deleteRoute(params);
        if (ctx.operation == "CreateTransitGatewayRoute") return createRoute(params);
        return InMemoryEc2::answer(ctx, params);
    }

private:
    Dict replaceAssociation(const Dict& params) {
        const std::string newId = hexId("rtbassoc", 1000, ++associations_);
        Dict moved;
        for (Dict& table : items_["RouteTables"]) {
            Dict& list = table["Associations"];
            for (auto it = list.begin(); it != list.end(); ++it) {
                if ((*it)["RouteTableAssociationId"] != params["AssociationId"]) continue;
                moved = *it;
                list.erase(it);
                break;
            }
        }
        if (moved.is_null()) throw cloud::aws::ClientError("InvalidAssociationID.NotFound", "no such association",
                                                           "ReplaceRouteTableAssociation", 400);
        moved["RouteTableAssociationId"] = newId;
        moved["RouteTableId"] = params["RouteTableId"];
        for (Dict& table : items_["RouteTables"])
            if (table["RouteTableId"] == params["RouteTableId"]) table["Associations"].push_back(moved);
        return {{"NewAssociationId", newId}, {"AssociationState", {{"State", "associated"}}}};
    }
    Dict searchRoutes(const Dict& params) const {
        Dict routes = Dict::array();
        for (const Dict& route : items_.at("TransitGatewayRoutes"))
            if (route["TransitGatewayRouteTableId"] == params["TransitGatewayRouteTableId"] &&
                selected(route, {{"Filters", params["Filters"]}}))
                routes.push_back(route);
        return {{"Routes", routes}, {"AdditionalRoutesAvailable", false}};
    }
    Dict deleteRoute(const Dict& params) {
        Dict& routes = items_["TransitGatewayRoutes"];
        for (auto it = routes.begin(); it != routes.end(); ++it) {
            if ((*it)["TransitGatewayRouteTableId"] == params["TransitGatewayRouteTableId"] &&
                (*it)["DestinationCidrBlock"] == params["DestinationCidrBlock"]) {
                Dict route = *it;
                routes.erase(it);
                return {{"Route", route}};
            }
        }
        throw cloud::aws::ClientError("InvalidRoute.NotFound", "no such route", "DeleteTransitGatewayRoute", 400);
    }
    Dict createRoute(const Dict& params) {
        const Dict route = {{"TransitGatewayRouteTableId", params["TransitGatewayRouteTableId"]},
                            {"DestinationCidrBlock", params["DestinationCidrBlock"]},
                            {"Type", "static"},
                            {"State", "active"},
                            {"TransitGatewayAttachments",
                             {{{"TransitGatewayAttachmentId", params["TransitGatewayAttachmentId"]}}}}};
        items_["TransitGatewayRoutes"].push_back(route);
        return {{"Route", route}};
    }

    int associations_ = 0;
};

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}


std::string spokeName(int v) { return fmt::format("spoke-{}", v); }

std::string migrationFile(const fs::path& output, const std::string& controller) {
    std::string vpcs;
    for (int v = 0; v < kVpcs; ++v)
        vpcs += fmt::format("          - {{vpc_id: {}, spoke_gw_name: {}, nrvs_cidr: 10.{}.200.0/24, "
                            "transit_gw_name: transit-a}}\n",
                            hexId("vpc", v), spokeName(v), v);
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
void writeAccountFolder(const fs::path& account) {
    Dict names = Dict::object();
    for (int v = 0; v < kVpcs; ++v) {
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
void prepareController(fakes::FakeController& controller, std::unique_ptr<fakes::ControllerModel>& model) {
    model.reset();
    controller.reset();
    model = std::make_unique<fakes::ControllerModel>(controller);
    for (int v = 0; v < kVpcs; ++v)
        model->addSpoke({spokeName(v), hexId("vpc", v), fmt::format("10.{}.200.4", v), "", "", Dict::array()});
    controller.script("v2", "get_api_token", {fakes::ControllerReply{200, Dict{{"return", false}}.dump()}});
    controller.script("v1", "login", {fakes::ControllerReply{200, Dict{{"return", true}, {"CID", "cid-bench"}}.dump()}});
}

// One run of the command; its CPU time (ours) and calls added to the totals.
struct Totals {
    double cpu = 0, cloudCpu = 0;
    long calls = 0;
};

int runCommand(const std::vector<std::string>& argv, SwitchEc2& ec2, Totals& totals) {
    kelvo::_switch_traffic::resetForTest();
    kelvo::Terraform::setDataPath(fs::path(KELVO_DATA_DIR) / "migration" / "kelvo");
    const long callsBefore = ec2.calls;
    const double cloudBefore = ec2.seconds;
    const double before = threadCpuSeconds();
    const int status = base::runCommand([&] { return kelvo::_switch_traffic::main(argv); });
    const double cloud = ec2.seconds - cloudBefore;
    totals.cpu += threadCpuSeconds() - before - cloud;
    totals.cloudCpu += cloud;
    totals.calls += ec2.calls - callsBefore;
    kelvo::_switch_traffic::resetForTest();
    return status;
}

void BM_SwitchAndRevertOfOneRegion(benchmark::State& state) {
    const fs::path folder = fs::temp_directory_path() / fmt::format("kelvo-switch-bench-{}", ::getpid());
    fakes::FakeController controller;
    std::unique_ptr<fakes::ControllerModel> model;
    const std::string yaml = (folder / "bench.yaml").string();
    writeFile(yaml, migrationFile(folder / "out", controller.address()));
    setenv("NORVALIS_CA_BUNDLE", controller.caBundle().c_str(), 1);
    setenv("norvalis_controller_user", "admin", 1);
    setenv("norvalis_controller_password", "bench-password", 1);
    std::optional<QuietStderr> quiet(std::in_place);

    Totals forward, revert;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(folder / "out");
        writeAccountFolder(folder / "out" / kAccount);
        prepareController(controller, model);
        auto ec2 = std::make_shared<SwitchEc2>();
        cloud::aws::setBackendOverride(ec2);
        state.ResumeTiming();
        const int forwardStatus = runCommand({"kelvo.switch_traffic", yaml, "--rm_static_route"}, *ec2, forward);
        const int revertStatus = runCommand({"kelvo.switch_traffic", yaml, "--revert"}, *ec2, revert);
        if (forwardStatus != 0 || revertStatus != 0) {
            state.SkipWithError(fmt::format("the runs ended with {} and {}; alerts:\n{}", forwardStatus, revertStatus,
                                            readFile((folder / "out" / "log" / "kelvo.alert.log").string()))
                                    .c_str());
            break;
        }
    }

    quiet.reset();
    cloud::aws::setBackendOverride(nullptr);
    model.reset();
    fs::remove_all(folder);
    const auto perRun = [&](double value) { return value / static_cast<double>(state.iterations()); };
    const auto perCall = [](double seconds, long calls) { return calls == 0 ? 0 : seconds * 1e6 / static_cast<double>(calls); };
    state.counters["forward_calls"] = perRun(static_cast<double>(forward.calls));
    state.counters["revert_calls"] = perRun(static_cast<double>(revert.calls));
    state.counters["forward_cpu_ms"] = perRun(forward.cpu * 1e3);
    state.counters["revert_cpu_ms"] = perRun(revert.cpu * 1e3);
    state.counters["cpu_us_per_call"] = perCall(forward.cpu + revert.cpu, forward.calls + revert.calls);
    state.counters["fake_cloud_us_per_call"] =
        perCall(forward.cloudCpu + revert.cloudCpu, forward.calls + revert.calls);
    state.counters["cpu_ms_per_vpc"] = perRun((forward.cpu + revert.cpu) * 1e3 / kVpcs);
    state.counters["peak_rss_MiB"] = peakRssMiB();
}
BENCHMARK(BM_SwitchAndRevertOfOneRegion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// revert.json written after each recorded change, as a forward run of the region writes it:
// per VPC its file size, its gateway's advertised ranges, then one write per deleted static
// route. The argument is how many VPCs the record holds already; one iteration is the next VPC.
void BM_RevertRecordRewritesOfOneVpc(benchmark::State& state) {
    const fs::path folder = fs::temp_directory_path() / fmt::format("kelvo-revert-bench-{}", ::getpid());
    const fs::path account = folder / kAccount;
    fs::create_directories(account / "tmp");
    kelvo::_switch_traffic::resetForTest();
    kelvo::res::Globals::setupAccountPath(account.string(), std::nullopt);
    kelvo::Terraform::setupAccountPath();
    Dict record = kelvo::Terraform::readRevertInfo();
    const auto addVpc = [&](int v, bool write) {
        const std::string vpcId = hexId("vpc", v);
        record["file_sizes"][fmt::format("aws-{}-{}.tf", kRegion, vpcId)] = 120;
        if (write) kelvo::Terraform::storeRevertInfo(record);
        record["gw_adv_cidr"][spokeName(v)] = Dict::array({fmt::format("10.{}.0.0/16", v)});
        if (write) kelvo::Terraform::storeRevertInfo(record);
        const std::string key =
            fmt::format("{}-{}-{}-{}-{}", kAccount, kRegion, vpcId, attachmentId(v), kTgwRouteTable);
        for (int r = 0; r < kStaticRoutes; ++r) {
            record["static"][key].push_back(fmt::format("10.{}.{}.0/24", v, 100 + r));
            if (write) kelvo::Terraform::storeRevertInfo(record);
        }
    };
    for (int v = 0; v < state.range(0); ++v) addVpc(v, false);
    const Dict held = record;
    for (auto _ : state) {
        record = held;
        addVpc(static_cast<int>(state.range(0)), true);
    }
    state.counters["record_KiB"] = static_cast<double>(fs::file_size(account / "tmp" / "revert.json")) / 1024.0;
    state.counters["writes"] = 2 + kStaticRoutes;
    kelvo::_switch_traffic::resetForTest();
    fs::remove_all(folder);
}
BENCHMARK(BM_RevertRecordRewritesOfOneVpc)->Arg(0)->Arg(24)->Arg(49)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench

BENCHMARK_MAIN();
