// Shared by the discovery kit tests: a scripted EC2 backend, a client on it, and the lines the
// kit logs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/aws/client.hpp"
#include "cloud/aws/resources.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "kelvo/discoverykit.hpp"
#include "support/logcapture.hpp"

namespace kelvo::testing {

using Lines = std::vector<std::pair<int, std::string>>;

class DiscoveryKitTest : public ::testing::Test {
protected:
    void SetUp() override { startOver(); }
    void TearDown() override { DiscoveryKit::resetForTest(); }

    // A fresh script, client and capture (one case of a table).
    void startOver() {
        DiscoveryKit::resetForTest();
        capture_.reset();
        backend = std::make_shared<fakes::aws::ScriptedBackend>();
        ec2 = std::make_unique<cloud::aws::Client>("ec2", "us-east-1", cloud::aws::Credentials{}, backend);
        capture_ = std::make_unique<testsupport::LogCapture>("kelvo.discoverykit");
    }

    Lines lines() const { return capture_->lines(); }
    void clearLines() { capture_->clear(); }
    // The VPC of that id over the scripted client.
    cloud::aws::resources::Vpc vpc(const std::string& id) const {
        return cloud::aws::resources::Ec2Resource(*ec2).vpc(id);
    }

    // DescribeSubnets answers from these subnets; asked by ids, with just those.
    void scriptSubnets(base::Dict subnets) {
        backend->on("DescribeSubnets").reply([subnets](const fakes::aws::Call& call) {
            if (!base::has(call.params, "SubnetIds")) return base::Dict{{"Subnets", subnets}};
            base::Dict found = base::Dict::array();
            for (const auto& s : subnets)
                for (const auto& id : call.params["SubnetIds"])
                    if (s["SubnetId"] == id) found.push_back(s);
            return base::Dict{{"Subnets", found}};
        });
    }

    std::shared_ptr<fakes::aws::ScriptedBackend> backend;
    std::unique_ptr<cloud::aws::Client> ec2;

private:
    std::unique_ptr<testsupport::LogCapture> capture_;
};

// A subnet of vpc-1 as DescribeSubnets lists it.
inline base::Dict subnetEntry(const std::string& id, const std::string& az,
                              const std::string& cidr = "10.1.1.0/24") {
    return {{"SubnetId", id}, {"VpcId", "vpc-1"}, {"AvailabilityZone", az}, {"CidrBlock", cidr}};
}

// Filters: [{Name, Values: [value]}, ...] in the order given.
inline base::Dict filters(const std::vector<std::pair<std::string, std::string>>& pairs) {
    base::Dict out = base::Dict::array();
    for (const auto& [name, value] : pairs) out.push_back({{"Name", name}, {"Values", {value}}});
    return out;
}

}  // namespace kelvo::testing
