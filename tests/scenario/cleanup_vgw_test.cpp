// kelvo.cleanup's VPN-gateway phase after the VPCs of a region: a gateway that keeps detaching
// and one that AWS keeps refusing to delete each get their rerun line, and the next VPC is
// cleaned as usual; no wait is real. The region's vpcs list is empty: only migrated VPCs count.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/value.hpp"
#include "base/yaml.hpp"
#include "fakes/aws/pass_through.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "scenario/cleanup_run.hpp"
#include "scenario/discovery_run.hpp"
#include "support/env.hpp"
#include "support/moto/moto_server.hpp"
#include "support/tempdir.hpp"
#include "support/world/world.hpp"

namespace scenario {
namespace {

using base::Dict;
using Lines = std::vector<std::string>;

// fine is listed first, so its lines would land in another VPC's resource log if the phase
// did not point the log at each VPC. plain was never migrated.
const char* const kVgwWorld = R"(
accounts:
  main:
    regions:
      us-east-1:
        vpcs:
          fine:
            cidr: 10.4.0.0/16
            routeTables: {fine-main: {main: true}, fine-rt: {}, fine-copy: {copyOf: fine-rt}}
          slow:
            cidr: 10.5.0.0/16
            routeTables: {slow-main: {main: true}, slow-rt: {}, slow-copy: {copyOf: slow-rt}}
          stuck:
            cidr: 10.6.0.0/16
            routeTables: {stuck-main: {main: true}, stuck-rt: {}, stuck-copy: {copyOf: stuck-rt}}
          plain:
            cidr: 10.7.0.0/16
        vpnGateways:
          fine-vgw: {vpc: fine}
          slow-vgw: {vpc: slow}
          stuck-vgw: {vpc: stuck}
          plain-vgw: {vpc: plain}
        customerGateways:
          office: {ip: 198.51.100.7}
        vpnConnections:
          fine-vpn: {customerGateway: office, vpnGateway: fine-vgw, staticRoutesOnly: true}
          slow-vpn: {customerGateway: office, vpnGateway: slow-vgw, staticRoutesOnly: true}
          stuck-vpn: {customerGateway: office, vpnGateway: stuck-vgw, staticRoutesOnly: true}
          plain-vpn: {customerGateway: office, vpnGateway: plain-vgw, staticRoutesOnly: true}
)";

// moto, but slow's gateway stays detaching once detached and stuck's cannot be deleted.
class StubbornGateways : public fakes::aws::PassThrough {
public:
    StubbornGateways(std::string slow, std::string stuck)
        : slow_(std::move(slow)), stuck_(std::move(stuck)) {}
    Dict invoke(const cloud::aws::CallContext& ctx, const Dict& params) override {
        record(ctx.operation);
        if (ctx.operation == "DeleteVpnGateway" && params["VpnGatewayId"] == stuck_)
            throw cloud::aws::ClientError("IncorrectState", "The VPN gateway is in use", ctx.operation, 400);
        Dict reply = forward(ctx, params);
        if (ctx.operation == "DescribeVpnGateways")
            for (Dict& gateway : reply["VpnGateways"])
                if (gateway["VpnGatewayId"] == slow_)
                    for (Dict& attachment : gateway["VpcAttachments"])
                        if (attachment["State"] == "detached") attachment["State"] = "detaching";
        return reply;
    }

private:
    std::string slow_, stuck_;
};

class CleanupVgwPhase : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        MotoTest::SetUp();
        world = testsupport::world::seed(base::yaml::loadText(kVgwWorld));
        useCleanupController(env);
        writeFile(dir.file("cleanup.yaml"),
                  cleanupHead(output()) + "cleanup:\n  resources: [VGW]\naccount_info:\n  - account_id: \"" +
                      world.account("main").id +
                      "\"\n    role_name: kelvo-role\n    account_name: ops-main\n    regions:\n"
                      "      - region: us-east-1\n        vpcs: []\n");
        for (const char* vpc : {"fine", "slow", "stuck"})
            markSwitched(output() + "/" + world.account("main").id, "us-east-1", id("vpc", vpc));
    }
    std::string output() const { return dir.file("out"); }
    std::string id(const std::string& kind, const std::string& name) const {
        return world.id("main", kind, name);
    }
    std::string res(const std::string& vpc) const {
        return readFile(output() + "/" + world.account("main").id + "/tmp/" + id("vpc", vpc) + ".res");
    }
    // State of each named gateway or connection: "available", "deleted", ...
    Lines states(const char* operation, const char* list, const char* idKey, const Lines& names,
                 const char* kind) const {
        const Dict reply = world.client("main", "ec2", "us-east-1").call(operation);
        Lines out;
        for (const std::string& name : names)
            for (const Dict& item : reply[list])
                if (item[idKey] == id(kind, name))
                    out.push_back(name + " " + item["State"].get<std::string>());
        return out;
    }

    base::clock::FakeClock clock;
    testsupport::TempDir dir;
    testsupport::world::World world;
    testsupport::ScopedEnv env;
};

TEST_F(CleanupVgwPhase, AGatewayStillDetachingOrRefusedWaitsForARerunAndTheNextVpcIsCleaned) {
    auto cloud =
        std::make_shared<StubbornGateways>(id("vpnGateway", "slow-vgw"), id("vpnGateway", "stuck-vgw"));
    auto directConnect = std::make_shared<fakes::aws::ScriptedBackend>();
    directConnect->on("DescribeVirtualInterfaces").reply(Dict{{"virtualInterfaces", Dict::array()}});
    cloud->answerFrom("directconnect", directConnect);
    CommandOutcome outcome;
    {
        fakes::aws::ScopedBackend scoped(cloud);
        outcome = runCleanup({"--yaml_file", dir.file("cleanup.yaml")});
    }
    EXPECT_EQ(outcome.status, 0) << fmt::format("{}", fmt::join(outcome.console, "\n"));

    const Lines log = logLines(output() + "/log/kelvo.log");
    const std::string rerun =
        " takes 10-15 minutes. Please try to rerun kelvo.cleanup after 30 min to make sure "
        "VGW is deleted.";
    EXPECT_EQ(std::count(log.begin(), log.end(), "  Detaching VGW" + rerun), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "  Deleting VGW" + rerun), 1);
    // The three migrated VPCs, not plain.
    Lines processed;
    for (const std::string& line : log)
        if (line.starts_with("- Process ")) processed.push_back(line);
    EXPECT_EQ(processed.size(), 3u) << fmt::format("{}", fmt::join(processed, "\n"));
    EXPECT_EQ(std::count(log.begin(), log.end(), "- Process us-east-1/" + id("vpc", "plain")), 0);

    EXPECT_EQ(states("DescribeVpnConnections", "VpnConnections", "VpnConnectionId",
                     {"fine-vpn", "slow-vpn", "stuck-vpn", "plain-vpn"}, "vpnConnection"),
              (Lines{"fine-vpn deleted", "slow-vpn available", "stuck-vpn deleted", "plain-vpn available"}));
    EXPECT_EQ(
        states("DescribeVpnGateways", "VpnGateways", "VpnGatewayId",
               {"fine-vgw", "slow-vgw", "stuck-vgw", "plain-vgw"}, "vpnGateway"),
        (Lines{"fine-vgw deleted", "slow-vgw available", "stuck-vgw available", "plain-vgw available"}));

    // The wait and the deletion each gave up after 15 tries, 60 s apart, on the fake clock.
    EXPECT_EQ(std::count(clock.sleeps().begin(), clock.sleeps().end(), 60.0), 28);
    // Each VPC's lines are in its own resource log.
    EXPECT_NE(res("fine").find("deleted VGW: " + id("vpnGateway", "fine-vgw")), std::string::npos)
        << res("fine");
    for (const char* other : {"slow", "stuck"})
        EXPECT_EQ(res(other).find("deleted VGW"), std::string::npos) << other << ": " << res(other);
}

}  // namespace
}  // namespace scenario
