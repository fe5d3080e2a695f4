// A whole kelvo.arm.switch_traffic forward run over one subscription with N VNets of 8 subnets
// each (N is the benchmark's argument) on the fake Azure and the controller model, both in this
// process on loopback HTTPS: wall time, peak memory, the ARM calls per run and per VNet (the
// route-table listing's pages apart), the writes of revert.json per VNet (renames onto it, the
// last step of each atomic write), the bytes written to the association import scripts per VNet
// (the account folder's, its copy in tmp and the undo script) and our own CPU time per ARM call
// and per VNet (the fakes
// serve on their own threads, so the command's thread is ours alone: option handling, the
// requests with their TLS and JSON, log lines, Terraform files).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "base/textfile.hpp"
#include "base/value.hpp"
#include "cloud/azure/credentials.hpp"
#include "fakes/azure/fake_azure.hpp"
#include "fakes/controller/controller_model.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "kelvo/arm/_cutover_run.hpp"
#include "kelvo/arm/switchkit.hpp"
#include "kelvo/arm/terraform.hpp"
#include "kelvo/testreset.hpp"
#include "support/azure_account.hpp"
#include "support/azure_world.hpp"
#include "support/env.hpp"
#include "support/renames.hpp"

namespace {

using base::Dict;
namespace fs = std::filesystem;

constexpr int kSubnets = 8;

std::string vnetName(int v) { return fmt::format("vnet-{:02}", v); }

// Each VNet with its route table, the copy Terraform made of it, and the pre-stage default.
Dict world(int vnets) {
    Dict tables = Dict::object(), networks = Dict::object();
    for (int v = 0; v < vnets; ++v) {
        const std::string name = vnetName(v), table = "rt-" + name;
        tables[table] = Dict::object();
        tables["norvalis-" + table] = {{"tags", {{"vnet", name}, {"Org_RT", "org_" + table}}}};
        tables[name + "-default"] = Dict::object();
        Dict subnets = Dict::object();
        for (int s = 0; s < kSubnets; ++s)
            subnets[fmt::format("s{}", s)] = {{"prefix", fmt::format("10.{}.{}.0/24", v, s)}, {"routeTable", table}};
        networks[name] = {{"addressSpace", Dict::array({fmt::format("10.{}.0.0/16", v)})}, {"subnets", subnets}};
    }
    return {{"tenants", {{"bench", {{"apps", {{"migrator", {{"subscriptions", Dict::array({"bench"})}}}}}}}}},
            {"subscriptions",
             {{"bench", {{"resourceGroups", {{"rg-bench", {{"routeTables", tables}, {"vnets", networks}}}}}}}}}};
}

std::string migrationFile(const fs::path& output, const std::string& controller, const fakes::azure::App& app,
                          const std::string& subscription, int vnets) {
    Dict entries = Dict::array();
    for (int v = 0; v < vnets; ++v)
        entries.push_back({{"vnet_name", vnetName(v)},
                           {"resource_group", "rg-bench"},
                           {"nrvs_cidr", fmt::format("10.{}.250.0/24", v)},
                           {"configure_gw_name", true},
                           {"spoke_gw_name", "spoke-" + vnetName(v)},
                           {"transit_gw_name", "transit-1"}});
    const Dict doc = {
        {"label", "AZURE"},
        {"norvalis", {{"controller_ip", controller}}},
        {"terraform", {{"terraform_output", output.string()}}},
        {"config", {{"allow_vnet_cidrs", Dict::array({"10.0.0.0/8"})}}},
        {"applications",
         Dict::array({{{"apps", "norvalis"},
                       {"dir_id", app.tenant},
                       {"app_id", app.clientId},
                       {"secret_env", "KELVO_BENCH_ARM_SECRET"}}})},
        {"account_info", Dict::array({{{"subscription_id", subscription}, {"alias", "bench"}, {"vnets", entries}}})}};
    return doc.dump();  // JSON is YAML
}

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

// The calls the command made of Resource Manager (token requests left out), and of them the
// pages of the subscription's route-table listing.
struct ArmCalls {
    long all = 0, routeTablePages = 0;
};
ArmCalls armCalls(const fakes::azure::FakeAzure& azure) {
    ArmCalls calls;
    for (const auto& r : azure.requests()) {
        if (r.path.find("/oauth2/") != std::string::npos || r.path.find("/.well-known/") != std::string::npos) continue;
        ++calls.all;
        if (r.method == "GET" && r.path.ends_with("/providers/Microsoft.Network/routeTables")) ++calls.routeTablePages;
    }
    return calls;
}

void resetProcessState() {
    kelvo::resetAllForTest();
    kelvo::arm::SwitchTraffic::resetForTest();
}

void BM_ArmSwitchTrafficForward(benchmark::State& state) {
    const int vnets = static_cast<int>(state.range(0));
    const fs::path folder = fs::temp_directory_path() / fmt::format("kelvo-arm-switch-bench-{}", ::getpid());
    fs::create_directories(folder);
    const std::string yaml = (folder / "bench.yaml").string();
    fakes::azure::FakeAzure azure;
    fakes::FakeController controller;
    testsupport::ScopedEnv env;
    env.set("AZURE_AUTHORITY_HOST", azure.url()).set("KELVO_ARM_ENDPOINT", azure.url());
    env.set("KELVO_AZURE_CA_BUNDLE", azure.caBundle()).unset("ARM_ENVIRONMENT");
    env.set("NORVALIS_CA_BUNDLE", controller.caBundle())
        .set("norvalis_controller_user", "bench")
        .set("norvalis_controller_password", "bench-pw");
    const double residentBefore = processStatusMiB("VmRSS");
    // The console lines of the run would drown the report.
    const int savedStderr = dup(STDERR_FILENO);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDERR_FILENO);

    double cpu = 0;
    ArmCalls calls;
    long recordWrites = 0;  // of revert.json
    double scriptBytes = 0;  // written to the association scripts
    // A write counts once, when its text is in place.
    const auto countScriptBytes = [&](base::textfile::WriteStep step, const fs::path& path, std::size_t bytes) {
        if (step != base::textfile::WriteStep::Renamed && step != base::textfile::WriteStep::Appended) return;
        const std::string name = path.filename().string();
        if (name == "terraform-import-associations.sh" || name == "terraform-undo-import-associations.sh")
            scriptBytes += static_cast<double>(bytes);
    };
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh world, account folder and controller for each run: a run changes them all.
        fs::remove_all(folder / "out");
        azure.reset();
        cloud::azure::resetTokenCacheForTest();
        const auto seeded = testsupport::azure_world::seed(azure.world(), world(vnets));
        const auto app = seeded.app("migrator");
        const std::string subscription = seeded.id("subscription", "bench");
        env.set("KELVO_BENCH_ARM_SECRET", app.secret);
        std::ofstream(yaml) << migrationFile(folder / "out", controller.address(), app, subscription, vnets);
        resetProcessState();
        kelvo::arm::Terraform::resetForTest(std::vector<fs::path>{KELVO_DATA_DIR});
        base::log::addLevelOperation("detail", 15);
        testsupport::azure_account::writeAccountFolder(azure.world(), subscription,
                                                       {{"terraform_output", (folder / "out").string()},
                                                        {"module_name", "module_arm_brownfield_spoke_vnet"},
                                                        {"isMainTfRequired", true},
                                                        {"tf_cloud", nullptr},
                                                        {"alias", "bench"},
                                                        {"controller_ip", controller.address()},
                                                        {"account_name", "bench-azure"},
                                                        {"subscription_id", subscription},
                                                        {"azurerm_provider", "~> 3.90"}});
        resetProcessState();
        controller.reset();
        fakes::ControllerModel model(controller);
        for (int v = 0; v < vnets; ++v) model.addSpoke({"spoke-" + vnetName(v), vnetName(v) + ":rg-bench", "", "", ""});
        controller.script("v2", "get_api_token", {fakes::ControllerReply::json({{"return", false}})});
        controller.script("v1", "login", {fakes::ControllerReply::json({{"return", true}, {"CID", "bench-cid"}})});
        azure.clearRequests();
        const fs::path tmp = folder / "out" / subscription / "tmp";
        fs::create_directories(tmp);
        std::optional<testsupport::RenamesInto> renames(std::in_place, tmp);
        base::textfile::watchWritesForTest(countScriptBytes);
        state.ResumeTiming();

        const double before = threadCpuSeconds();
        const int status = base::runCommand([&] {
            return kelvo::arm::_cutover_run::main({"kelvo.arm.switch_traffic", "--yaml_file", yaml});
        });
        cpu += threadCpuSeconds() - before;

        state.PauseTiming();
        base::textfile::watchWritesForTest({});
        const ArmCalls run = armCalls(azure);
        calls.all += run.all;
        calls.routeTablePages += run.routeTablePages;
        recordWrites += renames->count("revert.json");
        renames.reset();
        resetProcessState();
        state.ResumeTiming();
        if (status != 0) {
            state.SkipWithError(fmt::format("switch traffic ended with {}", status).c_str());
            break;
        }
    }

    dup2(savedStderr, STDERR_FILENO);
    close(devNull);
    close(savedStderr);
    fs::remove_all(folder);
    const auto perRun = [&](double value) { return value / static_cast<double>(state.iterations()); };
    state.counters["arm_calls"] = perRun(static_cast<double>(calls.all));
    state.counters["arm_calls_per_vnet"] = perRun(static_cast<double>(calls.all)) / vnets;
    state.counters["route_table_pages"] = perRun(static_cast<double>(calls.routeTablePages));
    state.counters["record_writes_per_vnet"] = perRun(static_cast<double>(recordWrites)) / vnets;
    state.counters["import_script_bytes_per_vnet"] = perRun(scriptBytes) / vnets;
    state.counters["cpu_us_per_arm_call"] = calls.all == 0 ? 0 : cpu * 1e6 / static_cast<double>(calls.all);
    state.counters["cpu_ms_per_vnet"] = perRun(cpu * 1e3) / vnets;
    state.counters["peak_rss_MiB"] = std::max(processStatusMiB("VmHWM"), residentBefore);
    state.counters["rss_before_run_MiB"] = residentBefore;
}
BENCHMARK(BM_ArmSwitchTrafficForward)->ArgName("vnets")->Arg(10)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
