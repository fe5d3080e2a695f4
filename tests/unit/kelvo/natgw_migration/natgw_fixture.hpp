// Shared by the NAT-gateway survey tests: a scripted cloud of one VPC with its NAT gateways,
// subnets and traffic, the migration configuration of that VPC, and the lines logged.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "cloud/aws/client.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "ferrox/core/CommandHistory.hpp"
#include "ferrox/core/ConfigAdaptorVpcMigration.hpp"
#include "ferrox/core/Globals.hpp"
#include "kelvo/res/Globals.hpp"
#include "support/logcapture.hpp"
#include "support/tempdir.hpp"

namespace kelvo::natgw_migration::testing {

using Lines = std::vector<std::pair<int, std::string>>;

// natDescription, config and backupFolder all use this id, so the scripted gateways belong to the
// configured VPC.
inline const std::string kVpc = "vpc-0a1b2c3d4e5f60718";

// One NAT gateway of the scripted VPC.
struct Nat {
    std::string id;
    std::string subnet;
    std::string zone;  // empty: EC2 describes no such subnet
    // Any value other than "public" is still reported as the ConnectivityType, but the gateway
    // then gets no public address.
    std::string type = "public";
    double bytes = 0;  // its busiest ten minutes, both directions together
};

inline base::Dict natDescription(const Nat& n, int position) {
    base::Dict address = {{"PrivateIp", "10.1." + std::to_string(position) + ".5"}};
    // For a gateway that isn't public the PublicIp key is missing altogether, not empty.
    if (n.type == "public") address["PublicIp"] = "198.51.100." + std::to_string(position);
    return {{"NatGatewayId", n.id},
            {"SubnetId", n.subnet},
            {"VpcId", kVpc},
            {"State", "available"},
            {"ConnectivityType", n.type},
            {"CreateTime", "2026-01-01T00:00:0" + std::to_string(position) + "Z"},
            {"NatGatewayAddresses", base::Dict::array({address})}};
}

// Calls that end the process give their status; -1 when the call returned.
inline int exitStatusOf(const std::function<void()>& call) {
    // Only base::Exit is turned into a status; any other exception passes through to the test.
    try {
        call();
    } catch (const base::Exit& e) {
        return e.status;
    }
    return -1;
}

// SetUp may run again within one test, once for each case of a table. It puts a new backend in
// place, so script() has to be called again after it.
class NatGwTest : public ::testing::Test {
protected:
    void SetUp() override {
        ferrox::core::Globals::resetForTest();
        ferrox::core::CommandHistory::resetForTest();
        kelvo::res::Globals::resetForTest();
        backend = std::make_shared<fakes::aws::ScriptedBackend>();
        scope_.reset();  // a case of a table starts over: the old override goes first
        // Without the reset above, make_unique would build the new override before the assignment
        // destroyed the old one, whose destructor would then run last.
        scope_ = std::make_unique<fakes::aws::ScopedBackend>(backend);
        ec2 = std::make_unique<cloud::aws::Client>("ec2", "us-east-1");
        dir_ = std::make_unique<testsupport::TempDir>();
        // Released first for the same reason: the old capture must end before the new one begins.
        capture_.reset();
        capture_ = std::make_unique<testsupport::LogCapture>("kelvo.natgw_migration.natgw_survey");
    }
    void TearDown() override {
        ferrox::core::Globals::resetForTest();
        ferrox::core::CommandHistory::resetForTest();
        kelvo::res::Globals::resetForTest();
    }

    Lines lines() const { return capture_->lines(); }
    void clearLines() { capture_->clear(); }

    // The VPC holds these NAT gateways; their subnets carry the given zones.
    void script(const std::vector<Nat>& nats) {
        base::Dict descriptions = base::Dict::array();
        for (std::size_t i = 0; i < nats.size(); ++i)
            descriptions.push_back(natDescription(nats[i], int(i) + 1));
        backend->on("DescribeNatGateways").reply({{"NatGateways", descriptions}});
        // The gateways are captured by value because this handler runs after script() has
        // returned, when the caller's list may be gone.
        backend->on("DescribeSubnets").reply([nats](const fakes::aws::Call& call) {
            base::Dict subnets = base::Dict::array();
            for (const auto& id : call.params["SubnetIds"])
                for (const auto& n : nats)
                    if (n.subnet == id && !n.zone.empty()) {
                        subnets.push_back({{"SubnetId", n.subnet},
                                           {"CidrBlock", "10.1.9.0/24"},
                                           {"AvailabilityZone", n.zone}});
                        // Two gateways may share a subnet; stopping at the first match describes
                        // it once for each requested id.
                        break;
                    }
            return base::Dict{{"Subnets", subnets}};
        });
        backend->on("DescribeRouteTables").reply({{"RouteTables", base::Dict::array()}});
        // Whichever metric is asked for, the answer is half of bytes, so adding one metric per
        // direction gives the full figure: 3000 is reported as 1500 and 1500. A gateway with zero
        // bytes gets an empty Datapoints list.
        backend->on("GetMetricStatistics").reply([nats](const fakes::aws::Call& call) {
            base::Dict points = base::Dict::array();
            for (const auto& n : nats)
                if (call.params["Dimensions"][0]["Value"] == n.id && n.bytes > 0)
                    points.push_back(
                        {{"Timestamp", "2026-01-01T00:00:00Z"}, {"Sum", n.bytes / 2}, {"Unit", "Bytes"}});
            return base::Dict{{"Datapoints", points}, {"Label", call.params["MetricName"]}};
        });
    }

    // The migration configuration of the one VPC, with its backups under the temp folder.
    base::Dict config(bool withBucket = false) const {
        base::Dict yaml = {
            {"terraform", {{"terraform_output", root()}}},
            {"norvalis", {{"controller_ip", "10.0.0.1"}, {"spoke_access_key_and_secret", true}}},
            {"config", {{"natgw_backup_dir", root() + "/natgw"}}},
            {"account_info",
             {{{"account_id", "123456789012"},
               {"role_name", "norvalis-role-app"},
               {"regions", {{{"region", "us-east-1"}, {"vpcs", {{{"vpc_id", kVpc}}}}}}}}}}};
        // Without a bucket the aws key is absent, not present and empty.
        if (withBucket) yaml["aws"] = {{"s3", {{"name", "backups"}, {"region", "us-east-1"}}}};
        // The account, region and VPC lists above hold one entry each, so index 0 is the only one
        // at each level.
        return ferrox::core::ConfigAdaptorMultipleVpcMigration(yaml, 0, 0, 0).getConfig();
    }
    // Repeats the backup directory, account id and region written in config(); change them
    // together.
    std::string backupFolder() const { return root() + "/natgw/123456789012/us-east-1/" + kVpc; }

    // Needs SetUp to have run, since dir_ is null before it. Don't keep the reference across
    // another SetUp, which replaces the folder object.
    const std::string& root() const { return dir_->path(); }

    std::shared_ptr<fakes::aws::ScriptedBackend> backend;
    std::unique_ptr<cloud::aws::Client> ec2;

private:
    std::unique_ptr<testsupport::TempDir> dir_;
    // Declared after backend and ec2, so it is destroyed before them.
    std::unique_ptr<fakes::aws::ScopedBackend> scope_;
    std::unique_ptr<testsupport::LogCapture> capture_;
};

}  // namespace kelvo::natgw_migration::testing
