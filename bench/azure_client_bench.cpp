// The Azure client's own cost per call and at start-up.
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cloud/azure/network.hpp"
#include "support/loopback_server.hpp"

// POSIX leaves this declaration to the program; passing environ to posix_spawn gives the child
// this process's environment.
extern char** environ;

namespace {

// A listing page of 200 subnets, each with a route table, a security group, two service
// endpoints and a delegation: about the size Azure gives for a large VNet.
std::string subnetsPage() {
    std::string items;
    for (int i = 0; i < 200; ++i) {
        const auto id = fmt::format(
            "/subscriptions/sub-1/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/v/subnets/s{}", i);
        items += fmt::format(
            R"({}{{"name": "s{}", "id": "{}", "etag": "W/\"{}\"", "type": "Microsoft.Network/virtualNetworks/subnets",
               "properties": {{"provisioningState": "Succeeded", "addressPrefix": "10.{}.{}.0/24",
               "routeTable": {{"id": "/subscriptions/sub-1/resourceGroups/rg/providers/Microsoft.Network/routeTables/rt{}"}},
               "networkSecurityGroup": {{"id": "/subscriptions/sub-1/resourceGroups/rg/providers/Microsoft.Network/networkSecurityGroups/nsg"}},
               "serviceEndpoints": [{{"service": "Microsoft.Storage", "locations": ["westeurope", "northeurope"]}},
                                    {{"service": "Microsoft.KeyVault", "locations": ["*"]}}],
               "delegations": [{{"name": "d", "properties": {{"serviceName": "Microsoft.Web/serverFarms"}}}}],
               "privateEndpointNetworkPolicies": "Enabled", "privateLinkServiceNetworkPolicies": "Enabled"}}}})",
            i ? ", " : "", i, id, i, i / 256, i % 256, i % 10);
    }
    // No nextLink is given, so the listing ends after this one page.
    return R"({"value": [)" + items + "]}";
}

// Build the request, send it to a loopback fake over HTTP, parse the 200 subnets into views.
void BM_SubnetsListing(benchmark::State& state) {
    testsupport::LoopbackServer server;
    const std::string page = subnetsPage();
    server.server().Post("/tenant-1/oauth2/v2.0/token", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"token_type": "Bearer", "expires_in": 3599, "access_token": "bench-token"})",
                        "application/json");
    });
    // The page is built once and captured by reference, so it must stay in place while requests
    // are served.
    server.server().Get(R"(/subscriptions/sub-1/.*/subnets)", [&page](const httplib::Request&, httplib::Response& res) {
        res.set_content(page, "application/json");
    });
    server.start();
    // Both endpoints are the loopback server, so the token request and the listing stay on this
    // machine; the scope is only text sent along.
    const cloud::azure::Cloud cloud{"public", server.url(), server.url(), "https://management.azure.com/.default", ""};
    const cloud::azure::ClientSecretCredential credential("tenant-1", "app-1", "bench-secret", cloud,
                                                          cloud::azure::realTransport());
    std::size_t subnets = 0;
    for (auto _ : state) {
        // The client is made anew in each timed round, while the credential above is shared by all
        // of them.
        const cloud::azure::NetworkManagementClient network(credential, "sub-1");
        const auto all = network.subnets().list("rg", "v").all();
        subnets = all.size();
        benchmark::DoNotOptimize(all.data());
    }
    // Checked after the loop, on the last round's count, so that a short or empty listing is not
    // reported as a fast one.
    if (subnets != 200) state.SkipWithError("the listing did not give 200 subnets");
    state.counters["page_bytes"] = static_cast<double>(page.size());
}
BENCHMARK(BM_SubnetsListing)->Unit(benchmark::kMillisecond);

// A whole process, start to its first ARM request handed to the transport.
void BM_ProcessStartToFirstArmRequest(benchmark::State& state) {
    // posix_spawn takes pointers to mutable characters, hence a local array rather than the
    // literal; the argument list must end in a null pointer.
    char program[] = KELVO_AZURE_FIRST_REQUEST_PROGRAM;
    char* const argv[] = {program, nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        // The error number is the return value, and the path is used as it stands, with no search
        // of PATH.
        if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("the first-request program does not start");
            break;
        }
        int status = 0;
        // Waiting inside the timing makes a round last until the child has exited, and it reaps
        // the child.
        waitpid(pid, &status, 0);
        // An exit status has meaning only after a normal exit, so WIFEXITED comes first; death by
        // a signal counts as a failure too.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the first-request program failed");
    }
}
// The child's work does not show in this process's CPU time, so rounds are judged by wall time.
BENCHMARK(BM_ProcessStartToFirstArmRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
