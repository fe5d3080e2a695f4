// Shared by the NAT-gateway replacement tests on moto: a VPC with two public NAT gateways in
// two zones, discovered and sized as discovery leaves it, the controller model with the VPC's
// primary spoke gateway, the account folder, and a backend that passes every call to moto
// but can refuse or hold back the NAT-gateway deletion.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/log/log.hpp"
#include "base/textfile.hpp"
#include "base/yaml.hpp"
#include "fakes/aws/pass_through.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "fakes/controller/controller_model.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "ferrox/core/CommandHistory.hpp"
#include "ferrox/core/ConfigAdaptorVpcMigration.hpp"
#include "ferrox/core/Globals.hpp"
#include "ferrox/core/MementoHistory.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/commands/CommandDirector.hpp"
#include "kelvo/commands/NatGwMigrateCmd.hpp"
#include "kelvo/natgw_migration/natgw_survey.hpp"
#include "kelvo/res/Globals.hpp"
#include "kelvo/terraform.hpp"
#include "support/filetree.hpp"
#include "support/logcapture.hpp"
#include "support/moto/moto_pass_through.hpp"
#include "support/moto/moto_server.hpp"
#include "support/tempdir.hpp"
#include "support/world/world.hpp"

namespace kelvo::natgw_migration::testing {

using base::Dict;
constexpr int DETAIL = 15;

inline const char* kReplaceWorld = R"(
accounts:
  main:
    regions:
      us-east-1:
        vpcs:
          spoke:
            cidr: 10.1.0.0/16
            internetGateway: igw1
            subnets:
              pub-a: {cidr: 10.1.1.0/24, az: us-east-1a}
              pub-b: {cidr: 10.1.2.0/24, az: us-east-1b}
              app-a: {cidr: 10.1.3.0/24, az: us-east-1a}
              app-b: {cidr: 10.1.4.0/24, az: us-east-1b}
            natGateways:
              nat-a:
                subnet: pub-a
                connectivity: public
                traffic: [{metric: BytesOutToDestination, time: "2027-01-15T07:00:00Z", bytes: 3000000000}]
              nat-b:
                subnet: pub-b
                connectivity: public
                traffic: [{metric: BytesOutToDestination, time: "2027-01-14T07:00:00Z", bytes: 1000000000}]
            routeTables:
              to-a: {subnets: [app-a], routes: [{destination: 0.0.0.0/0, natGateway: nat-a}]}
              to-b:
                subnets: [app-b]
                routes: [{destination: 0.0.0.0/0, natGateway: nat-b}, {destination: 192.0.2.0/24, natGateway: nat-b}]
        buckets: {natgw-backups: {}}
)";

// Passes every call on to moto and records it; DeleteNatGateway can be refused, or accepted
// and never carried out (the NAT gateway then reads "deleting" for ever); the next call of one
// operation can be carried out with its answer lost; whenSent sees each call as it arrives,
// whenAnswered each answer.
class NatGwBackend : public fakes::aws::PassThrough {
public:
    enum class Delete { Normal, Refused, Stuck };

    Dict invoke(const cloud::aws::CallContext& ctx, const Dict& params) override {
        record(ctx.operation);
        if (whenSent) whenSent(ctx.operation);
        if (ctx.operation == "DeleteNatGateway" && mode_ == Delete::Refused)
            throw cloud::aws::ClientError("DependencyViolation", "scripted refusal", "DeleteNatGateway", 400);
        if (ctx.operation == "DeleteNatGateway" && mode_ == Delete::Stuck) {
            stuck_.insert(params["NatGatewayId"].get<std::string>());
            return {{"NatGatewayId", params["NatGatewayId"]}};
        }
        Dict reply = forward(ctx, params);
        // AWS frees a deleted NAT gateway's Elastic IP; moto keeps it associated.
        if (ctx.operation == "DeleteNatGateway") releaseAddressOf(ctx, params["NatGatewayId"]);
        if (ctx.operation == "DescribeNatGateways" && reply.contains("NatGateways"))
            for (Dict& natgw : reply["NatGateways"])
                if (stuck_.count(natgw["NatGatewayId"].get<std::string>())) natgw["State"] = "deleting";
        if (whenAnswered) whenAnswered(ctx.operation, reply);
        if (ctx.operation == loseAnswer_) {
            loseAnswer_.clear();
            testsupport::moto::throwLostAnswer(ctx.operation);
        }
        return reply;
    }
    void setDelete(Delete mode) { mode_ = mode; }
    void loseAnswerOf(std::string operation) { loseAnswer_ = std::move(operation); }
    std::function<void(const std::string&)> whenSent;
    // Sees each answer moto gave before the caller does, and may change it.
    std::function<void(const std::string& operation, Dict& reply)> whenAnswered;

private:
    void releaseAddressOf(const cloud::aws::CallContext& ctx, const Dict& natgwId) {
        cloud::aws::CallContext describe = ctx;
        describe.operation = "DescribeNatGateways";
        const Dict natgws = forward(describe, {{"NatGatewayIds", Dict::array({natgwId})}})["NatGateways"];
        cloud::aws::CallContext disassociate = ctx;
        disassociate.operation = "DisassociateAddress";
        for (const Dict& address : natgws[0]["NatGatewayAddresses"])
            if (address.contains("AssociationId")) forward(disassociate, {{"AssociationId", address["AssociationId"]}});
    }

    Delete mode_ = Delete::Normal;
    std::set<std::string> stuck_;
    std::string loseAnswer_;
};

// Read calls: every other operation changes the cloud.
inline bool isReadCall(const std::string& operation) {
    for (const char* prefix : {"Describe", "List", "Get", "Head"})
        if (operation.starts_with(prefix)) return true;
    return false;
}

class NatGwReplaceMoto : public testsupport::moto::MotoTest {
protected:
    static fakes::FakeController& controller() {
        static fakes::FakeController fake;
        return fake;
    }

    void SetUp() override {
        MotoTest::SetUp();
        resetAll();
        base::log::addLevelName(DETAIL, "DETAIL");
        base::log::addLevelOperation("detail", DETAIL);
        controller().reset();
        arm::Norvalis::setCaBundle(controller().caBundle());
        model = std::make_unique<fakes::ControllerModel>(controller());
        backend = std::make_shared<NatGwBackend>();
        scope_ = std::make_unique<fakes::aws::ScopedBackend>(backend);
        world = testsupport::world::seed(base::yaml::loadText(kReplaceWorld));
        ec2 = std::make_unique<cloud::aws::Client>(world.client("main", "ec2", "us-east-1"));
        model->addSpoke({"spoke-main", vpcId(), "10.1.100.4", "", ""});
        accountFolder();
        discover();
        backend->clear();
        capture = std::make_unique<testsupport::LogCapture>("kelvo");
    }
    void TearDown() override {
        capture.reset();
        scope_.reset();
        model.reset();
        resetAll();
        MotoTest::TearDown();
    }

public:  // for the steps of the case tables
    static void resetAll() {
        ferrox::core::Globals::resetForTest();
        ferrox::core::CommandHistory::resetForTest();
        ferrox::core::MementoHistory::resetForTest();
        res::Globals::resetForTest();
        Terraform::resetForTest();
        arm::Norvalis::resetForTest();
        commands::CommandDirector::resetForTest();
        commands::MementoHistory::resetForTest();
        commands::natGwStageCalls() = commands::NatGwStageCalls::real();
    }

    std::string id(const std::string& kind, const std::string& name) const { return world.id("main", kind, name); }
    std::string vpcId() const { return id("vpc", "spoke"); }

    Dict yaml() const {
        return {{"terraform", {{"terraform_output", dir.path()}}},
                {"norvalis", {{"controller_ip", controller().address()}, {"spoke_access_key_and_secret", true}}},
                {"aws", {{"s3", {{"name", "natgw-backups"}, {"region", "us-east-1"}}}}},
                {"account_info",
                 {{{"account_id", testsupport::moto::kDefaultAccountId},
                   {"role_name", "unused"},
                   {"regions",
                    {{{"region", "us-east-1"}, {"vpcs", {{{"vpc_id", vpcId()}, {"spoke_gw_name", "spoke-main"}}}}}}}}}}};
    }
    Dict config() const { return ferrox::core::ConfigAdaptorMultipleVpcMigration(yaml(), 0, 0, 0).getConfig(); }
    std::string folder() const {
        return dir.path() + "/natgw_backups/" + testsupport::moto::kDefaultAccountId + "/us-east-1/" + vpcId();
    }
    std::string stackFile() const { return folder() + "/switch_traffic/memento.json"; }
    std::string accountPath() const { return dir.path() + "/" + testsupport::moto::kDefaultAccountId; }

    // The account folder with the VPC's Terraform file, as discovery left it.
    void accountFolder() {
        res::Globals::setupAccountPath(accountPath(), std::nullopt);
        Terraform::setupAccountPath();
        base::textfile::replace(accountPath() + "/aws-us-east-1-" + vpcId() + ".tf", "# the VPC\n");
    }

    // Command 0 of history.json and the two spoke gateway infos of the discovery record.
    void discover() {
        spokes = NatGwSurvey::populateGwSize(config(), {{"natgw_replace_one_spoke_per_az", true}});
        spokes[0]["nrvs_cidr"] = "10.1.100.0/26";
        spokes[1]["nrvs_cidr"] = "10.1.100.64/26";
        Terraform::storeDiscoveryInfo({{"subnetResourceNames", Dict::object()},
                                       {"mainRtbSubnetAzRecords", Dict::object()},
                                       {"hs_spoke_gw_infos", {{vpcId(), spokes}}}});
        ferrox::core::CommandHistory::resetForTest();
    }

    // The NAT gateways that stand now (pending or available).
    Dict standingNatgws() {
        Dict out = Dict::array();
        const Dict reply = ec2->call("DescribeNatGateways");
        for (const Dict& natgw : reply["NatGateways"])
            if (natgw["VpcId"] == vpcId() && (natgw["State"] == "available" || natgw["State"] == "pending"))
                out.push_back(natgw);
        return out;
    }
    std::optional<std::string> natgwIn(const std::string& subnet) {
        for (const Dict& natgw : standingNatgws())
            if (natgw["SubnetId"] == id("subnet", subnet)) return natgw["NatGatewayId"].get<std::string>();
        return std::nullopt;
    }

    // The cloud with each NAT-gateway id replaced by "<subnet>/<public IP>" of its gateway and
    // the NAT gateways that are gone left out, so a re-created gateway compares equal; the
    // Elastic IPs without the network interface a NAT gateway gives them, and the subnets
    // without their free address count, which moto does not give back on deletion.
    Dict normalisedWorld() {
        Dict world_ = testsupport::world::dump(world);
        Dict& region = world_["main"]["us-east-1"];
        std::map<std::string, std::string> names;
        Dict kept = Dict::array();
        for (Dict natgw : region["NatGateways"]) {
            if (natgw["State"] != "available") continue;
            names[natgw["NatGatewayId"]] =
                natgw["SubnetId"].get<std::string>() + "/" + natgw["NatGatewayAddresses"][0]["PublicIp"].get<std::string>();
            for (const char* key : {"CreateTime", "NatGatewayAddresses"}) natgw.erase(key);
            kept.push_back(natgw);
        }
        region["NatGateways"] = kept;
        for (Dict& address : region["Addresses"])
            for (const char* key : {"AssociationId", "NetworkInterfaceId", "PrivateIpAddress"}) address.erase(key);
        for (Dict& subnet : region["Subnets"]) subnet.erase("AvailableIpAddressCount");
        std::string text = world_.dump();
        for (const auto& [from, to] : names)
            for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
                text.replace(at, from.size(), to);
        return Dict::parse(text);
    }

    std::vector<std::string> detailLines() const {
        std::vector<std::string> out;
        for (const auto& [level, text] : capture->lines())
            if (level == DETAIL) out.push_back(text);
        return out;
    }
    std::vector<std::string> errorLines() const {
        std::vector<std::string> out;
        for (const auto& [level, text] : capture->lines())
            if (level >= base::log::ERROR) out.push_back(text);
        return out;
    }
    std::vector<std::string> stackClasses() const {
        std::vector<std::string> out;
        for (const Dict& entry : ferrox::core::MementoHistory::history())
            out.push_back(entry["classname"].get<std::string>() + (entry["begin"].get<bool>() ? "*" : ""));
        return out;
    }
    bool controllerHas(const std::string& gw) const { return model->dump()["gateways"].contains(gw); }

    testsupport::TempDir dir;
    base::clock::FakeClock clock{base::clock::TimePoint{std::chrono::seconds{1'800'000'000}}};  // 2027-01-15T08:00Z
    std::unique_ptr<fakes::ControllerModel> model;
    std::shared_ptr<NatGwBackend> backend;
    testsupport::world::World world;
    std::unique_ptr<cloud::aws::Client> ec2;
    Dict spokes;
    std::unique_ptr<testsupport::LogCapture> capture;

private:
    std::unique_ptr<fakes::aws::ScopedBackend> scope_;
};

}  // namespace kelvo::natgw_migration::testing
