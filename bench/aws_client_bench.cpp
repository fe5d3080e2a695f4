// Per-call overhead of the AWS client (validate, serialize, sign, parse, the shared files' settings)
// and the cost of its model at start-up. bench/README.md tells how the aims are measured.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "cloud/aws/credentials.hpp"
#include "cloud/aws/endpoints.hpp"
#include "cloud/aws/model.hpp"
#include "cloud/aws/protocol.hpp"
#include "cloud/aws/region.hpp"
#include "cloud/aws/retry.hpp"
#include "cloud/aws/sigv4.hpp"

namespace {

// 200 route tables, each with 10 routes, one subnet association and one tag.
std::string routeTablesReply() {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DescribeRouteTablesResponse "
        "xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>req-1</requestId><routeTableSet>";
    for (int t = 0; t < 200; ++t) {
        xml += fmt::format(
            "<item><routeTableId>rtb-{0:017x}</routeTableId><vpcId>vpc-0123456789abcdef0</vpcId>"
            "<ownerId>123456789012</ownerId><routeSet>",
            t);
        for (int r = 0; r < 10; ++r)
            xml += fmt::format(
                "<item><destinationCidrBlock>10.{}.{}.0/24</destinationCidrBlock>"
                "<transitGatewayId>tgw-0aa0bb0cc0dd0ee0f</transitGatewayId><state>active</state>"
                "<origin>CreateRoute</origin></item>",
                t, r);
        xml += fmt::format(
            "</routeSet><associationSet><item><routeTableAssociationId>rtbassoc-{0:017x}"
            "</routeTableAssociationId><routeTableId>rtb-{0:017x}</routeTableId><subnetId>subnet-{0:017x}"
            "</subnetId><main>false</main><associationState><state>associated</state>"
            "</associationState></item></associationSet><propagatingVgwSet/><tagSet><item>"
            "<key>Name</key><value>route-table-{0}</value></item></tagSet></item>",
            t);
    }
    return xml + "</routeTableSet></DescribeRouteTablesResponse>";
}

struct RouteTablesCall {
    const cloud::aws::model::ServiceModel& ec2 = cloud::aws::model::service("ec2");
    const cloud::aws::model::Operation& op = ec2.operation("DescribeRouteTables");
    const base::Dict params{{"Filters", {{{"Name", "vpc-id"}, {"Values", {"vpc-0123456789abcdef0"}}}}}};
    const cloud::aws::Credentials credentials{"AKIDEXAMPLE", "bench-secret", "bench-token"};
    const cloud::http::Response reply{200, {{"Content-Type", "text/xml;charset=UTF-8"}}, routeTablesReply()};
};

base::Dict describeRouteTables(const RouteTablesCall& call) {
    cloud::aws::model::validate(call.ec2, call.op, call.params);
    auto wire = cloud::aws::protocol::serialize(call.ec2, call.op, call.params);
    cloud::http::Request request{
        wire.method, "https://ec2.eu-west-1.amazonaws.com" + wire.path, wire.headers, wire.body, {}, {}};
    cloud::aws::signV4(request, call.credentials, "eu-west-1", "ec2", base::clock::now());
    benchmark::DoNotOptimize(request);
    return cloud::aws::protocol::parseResult(call.ec2, call.op, call.reply);
}

// The timed calls, out of line so that callgrind can count their instructions alone
// (--toggle-collect='*measured*'); the first call, which decodes the shapes it meets and
// sets up the crypto library, is made before.
[[gnu::noinline]] base::Dict measuredCall(const RouteTablesCall& call) { return describeRouteTables(call); }
[[gnu::noinline]] void measuredCallAndFree(const RouteTablesCall& call) {
    benchmark::DoNotOptimize(describeRouteTables(call));
}

// The client's overhead: validate, serialize, sign and parse. The result is the caller's
// to keep; it is freed outside the timing.
void BM_DescribeRouteTablesCall(benchmark::State& state) {
    const RouteTablesCall call;
    benchmark::DoNotOptimize(describeRouteTables(call));
    for (auto _ : state) {
        auto result = measuredCall(call);
        state.PauseTiming();
        result = nullptr;
        state.ResumeTiming();
    }
    state.counters["reply_KiB"] = static_cast<double>(call.reply.body.size()) / 1024.0;
}
BENCHMARK(BM_DescribeRouteTablesCall)->Unit(benchmark::kMillisecond);

// The same, with the result freed as well: what a caller pays all told.
void BM_DescribeRouteTablesCallAndFree(benchmark::State& state) {
    const RouteTablesCall call;
    benchmark::DoNotOptimize(describeRouteTables(call));
    for (auto _ : state) measuredCallAndFree(call);
}
BENCHMARK(BM_DescribeRouteTablesCallAndFree)->Unit(benchmark::kMillisecond);

// The floor under any parse into a result dictionary: copying the finished result and
// freeing the copy (about 14,000 values, 24,000 allocations).
void BM_RouteTablesResultCopyAndFree(benchmark::State& state) {
    const auto result = describeRouteTables(RouteTablesCall{});
    for (auto _ : state) {
        base::Dict copy = result;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_RouteTablesResultCopyAndFree)->Unit(benchmark::kMillisecond);

void BM_ModelLoad(benchmark::State& state) {
    for (auto _ : state) {
        auto ec2 = cloud::aws::model::loadService("ec2");
        benchmark::DoNotOptimize(ec2->shape(*ec2->operation("DescribeRouteTables").input));
    }
}
BENCHMARK(BM_ModelLoad)->Unit(benchmark::kMillisecond);

// What a call reads of the shared AWS files before it is sent (credentials, region, CA bundle,
// attempts), with 200 profiles in each file and the credentials coming from the last one.
void BM_SharedFileSettingsOfACall(benchmark::State& state) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / fmt::format("kelvo-profile-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    std::string config, credentials;
    for (int p = 0; p < 200; ++p) {
        config += fmt::format("[profile team-{}]\nregion = eu-west-1\noutput = json\n", p);
        credentials +=
            fmt::format("[team-{}]\naws_access_key_id = AKIDTEAM{}\naws_secret_access_key = s{}\n", p, p, p);
    }
    std::ofstream(dir / "config") << config;
    std::ofstream(dir / "credentials") << credentials;
    for (const char* name :
         {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_DEFAULT_PROFILE",
          "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_CA_BUNDLE", "AWS_MAX_ATTEMPTS"})
        ::unsetenv(name);
    ::setenv("AWS_CONFIG_FILE", (dir / "config").c_str(), 1);
    ::setenv("AWS_SHARED_CREDENTIALS_FILE", (dir / "credentials").c_str(), 1);
    ::setenv("AWS_PROFILE", "team-199", 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(cloud::aws::resolveCredentials({}));
        benchmark::DoNotOptimize(cloud::aws::defaultRegion());
        benchmark::DoNotOptimize(cloud::aws::caBundle());
        benchmark::DoNotOptimize(cloud::aws::RetryPolicy().maxAttempts());
    }
    for (const char* name : {"AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_PROFILE"})
        ::unsetenv(name);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SharedFileSettingsOfACall)->Unit(benchmark::kMicrosecond);

// A whole process: start, load the EC2 model, build and sign the first request, exit. Spawned
// rather than forked, so that copying this large process is not counted.
void BM_ProcessStartToFirstRequest(benchmark::State& state) {
    char program[] = KELVO_FIRST_REQUEST_PROGRAM;
    char* const argv[] = {program, nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("the first-request program does not start");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("the first-request program failed");
    }
}
BENCHMARK(BM_ProcessStartToFirstRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
