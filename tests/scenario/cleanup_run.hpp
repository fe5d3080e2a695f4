// kelvo.cleanup run in this process: the controller it logs in to, the head of its YAML files,
// the road of a migration up to it (or a world seeded after a switch), and the cloud behind
// it: moto, as AWS would answer.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.hpp"
#include "base/value.hpp"
#include "cloud/http/http.hpp"
#include "fakes/aws/dry_run_gate.hpp"
#include "fakes/controller/controller_model.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "kelvo/_cleanup.hpp"
#include "kelvo/_switch_traffic.hpp"
#include "scenario/command_run.hpp"
#include "scenario/discovery_run.hpp"
#include "scenario/peering_run.hpp"
#include "support/apply.hpp"
#include "support/env.hpp"
#include "support/moto/moto_pass_through.hpp"
#include "support/moto/moto_server.hpp"
#include "support/world/placeholders.hpp"

namespace scenario {

inline CommandOutcome runCleanup(std::vector<std::string> args) {
    args.insert(args.begin(), "kelvo.cleanup");
    return runInProcess(kelvo::_cleanup::main, args, kelvo::_cleanup::resetForTest);
}

inline fakes::FakeController& cleanupController() {
    static fakes::FakeController fake;
    return fake;
}

// A fresh controller that accepts the login the environment's credentials make.
inline void useCleanupController(testsupport::ScopedEnv& env) {
    cleanupController().reset();
    scriptLogin(cleanupController());
    env.set("NORVALIS_CA_BUNDLE", cleanupController().caBundle())
        .set("norvalis_controller_user", "admin")
        .set("norvalis_controller_password", "secret-pw");
}

// A clean-up test on moto, with the controller and the model a test puts on it (gone before
// moto goes).
class CleanupMotoTest : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        MotoTest::SetUp();
        useCleanupController(env);
    }
    void TearDown() override {
        model.reset();
        MotoTest::TearDown();
    }

    testsupport::ScopedEnv env;
    std::unique_ptr<fakes::ControllerModel> model;
};

// The terraform and norvalis sections of a run writing below output.
inline std::string cleanupHead(const std::string& output) {
    return "terraform:\n  terraform_output: " + output +
           "\n  terraform_version: \">= 1.5\"\n  norvalis_provider: 2.22.0\n  aws_provider: \"~> 5.0\"\n"
           "norvalis:\n  controller_ip: \"" +
           cleanupController().address() + "\"\n  controller_account: ops\n";
}

// What a switch leaves of a VPC in its account folder for the clean-up to see: the VPC file,
// flag set. For worlds seeded as after a switch.
inline void markSwitched(const std::string& accountFolder, const std::string& region, const std::string& vpcId) {
    writeFile(accountFolder + "/aws-" + region + "-" + vpcId + ".tf",
              "module \"" + vpcId + "\" {\n  switch_traffic          = true\n}\n");
}

// The operator's road up to the clean-up, on the cloud and controller the YAML names: discovery,
// the simulated apply of each account's folder (its spoke gateways reach the controller) and a
// real switch that backs the account folders up to the bucket. What the apply created.
inline std::vector<testsupport::apply::AppliedVpc> migrateForCleanup(const std::string& yaml,
                                                                     const std::string& output,
                                                                     const std::vector<std::string>& accounts) {
    const DiscoveryOutcome discovery = runDiscovery({yaml});
    EXPECT_EQ(discovery.status, 0) << discovery.err;
    std::vector<testsupport::apply::AppliedVpc> created;
    for (const std::string& account : accounts) {
        const auto applied = testsupport::apply::applyAccountFolder(
            output + "/" + account, {"https://" + cleanupController().address() + "/v1/api", "cid-apply"});
        created.insert(created.end(), applied.begin(), applied.end());
    }
    const CommandOutcome switched = runInProcess(kelvo::_switch_traffic::main,
                                                 {"kelvo.switch_traffic", yaml, "--s3backup"},
                                                 kelvo::_switch_traffic::resetForTest);
    EXPECT_EQ(switched.status, 0) << fmt::format("{}", fmt::join(switched.console, "\n"));
    return created;
}

// Names for the ids the apply handed out, so logs and goldens read the same on every seeding:
// copy-<origin table>, and <gateway>-rtb, -subnet and -instance of the spoke gateways.
inline std::map<std::string, std::string> createdNames(const std::vector<testsupport::apply::AppliedVpc>& created,
                                                       const testsupport::world::Placeholders& world) {
    static const std::regex origin(R"(org_@routeTable\.([^@]+)@(.*))");
    std::map<std::string, std::string> names;
    for (const auto& vpc : created) {
        for (const auto& [mark, table] : vpc.routeTableCopies) {
            std::smatch match;
            const std::string normalized = world.normalized(mark);
            names["copy-" + (std::regex_match(normalized, match, origin) ? match[1].str() + match[2].str() : mark)] =
                table;
        }
        if (!vpc.gateways.empty()) names[vpc.gateways.front() + "-rtb"] = vpc.spokeRouteTable;
        for (std::size_t i = 0; i < vpc.gateways.size(); ++i) {
            names[vpc.gateways[i] + "-subnet"] = vpc.spokeSubnets[i];
            names[vpc.gateways[i] + "-instance"] = vpc.instances[i];
        }
    }
    return names;
}

// After the switch: the VPC's subnets use copies of their origin tables; loose is used by no
// subnet, own and half are unused too and carry both or one of the marks of the platform's tables.
inline const char* const kAfterSwitch = R"(
accounts:
  main:
    regions:
      us-east-1:
        vpcs:
          app:
            cidr: 10.1.0.0/16
            cidrs: [100.64.0.0/24]
            subnets: {app-a: {cidr: 10.1.1.0/24, az: us-east-1a}}
            routeTables:
              app-main: {main: true}
              private: {}
              private-copy: {copyOf: private, subnets: [app-a]}
              loose: {}
              own:
                tags: {Norvalis-Created-Resource: "true", Name: norvalis-own}
              half:
                tags: {Norvalis-Created-Resource: "true", Name: Norvalis-half}
)";

// moto, answering dry-run requests as AWS does, with Direct Connect (which it does not serve)
// from a script, and every changing call kept with whether it was an AWS dry-run request. One
// operation can be made to fail as AWS refuses a call, or to end the run as a kill would, before
// the call goes out.
class CleanupCloud : public fakes::aws::DryRunGate {
public:
    enum class Failure { Refused, Killed };
    // failing fails from its nth call on.
    explicit CleanupCloud(std::string failing = "", int fromCall = 1, Failure failure = Failure::Refused)
        : failing_(std::move(failing)), fromCall_(fromCall), failure_(failure) {}
    base::Dict invoke(const cloud::aws::CallContext& ctx, const base::Dict& params) override {
        if (ctx.operation == failing_ && ++failingCalls_ >= fromCall_) {
            record(ctx.operation);
            if (failure_ == Failure::Killed) throw base::Exit{128 + 9};
            throw cloud::aws::ClientError("AccessDenied", "not allowed", ctx.operation, 403);
        }
        const bool lose = !isRead(ctx.operation) && static_cast<int>(changes().size()) + 1 == loseAt_;
        const base::Dict answer = carriedOut(ctx, params);
        if (!lose) return answer;
        if (lost_ == testsupport::moto::Fault::AnswerDropped)
            throw cloud::http::ConnectionError(ctx.operation + ": the answer was lost (test)",
                                               cloud::http::ConnectionError::Kind::Timeout, true);
        return carriedOut(ctx, params);
    }
    // The nth changing call from now on (1 is the next one) is carried out and its answer lost:
    // dropped, or so late that the client sends the call again.
    void loseAnswer(int nth, testsupport::moto::Fault fault) {
        loseAt_ = static_cast<int>(changes().size()) + nth;
        lost_ = fault;
    }
    std::vector<std::string> changes() const {
        std::lock_guard lock(mutex_);
        return changes_;
    }

private:
    base::Dict carriedOut(const cloud::aws::CallContext& ctx, const base::Dict& params) {
        if (!isRead(ctx.operation)) {
            std::lock_guard lock(mutex_);
            changes_.push_back(ctx.operation +
                               (base::isTrue(base::get(params, "DryRun")) ? " (dry run)" : ""));
        }
        if (ctx.operation == "DeleteSubnet" && !base::isTrue(base::get(params, "DryRun")))
            dropAssociations(ctx, params["SubnetId"]);
        if (ctx.operation == "DescribeTargetGroups" && params.contains("LoadBalancerArn") &&
            !hasListeners(ctx, params["LoadBalancerArn"])) {
            record(ctx.operation);
            return {{"TargetGroups", base::Dict::array()}};
        }
        return DryRunGate::invoke(ctx, params);
    }
    // A target group belongs to a load balancer through the listeners that forward to it, as in
    // AWS: without listeners none is named; moto would still name those it was made with.
    bool hasListeners(cloud::aws::CallContext ctx, const base::Dict& loadBalancerArn) {
        ctx.operation = "DescribeListeners";
        return !base::get(forward(ctx, {{"LoadBalancerArn", loadBalancerArn}}), "Listeners", base::Dict::array())
                    .empty();
    }
    // A deleted subnet leaves its route table, as in AWS; moto would keep the association.
    void dropAssociations(cloud::aws::CallContext ctx, const base::Dict& subnetId) {
        ctx.operation = "DescribeRouteTables";
        const base::Dict tables =
            forward(ctx, {{"Filters", base::Dict::array({{{"Name", "association.subnet-id"},
                                                          {"Values", base::Dict::array({subnetId})}}})}});
        ctx.operation = "DisassociateRouteTable";
        for (const base::Dict& table : tables["RouteTables"])
            for (const base::Dict& association : table["Associations"])
                if (base::get(association, "SubnetId") == subnetId)
                    forward(ctx, {{"AssociationId", association["RouteTableAssociationId"]}});
    }
    static bool isRead(const std::string& operation) {
        for (const char* read : {"Describe", "List", "Get", "Head", "Search", "AssumeRole"})
            if (operation.starts_with(read)) return true;
        return false;
    }
    mutable std::mutex mutex_;
    std::string failing_;
    int fromCall_;
    Failure failure_;
    int failingCalls_ = 0;
    int loseAt_ = 0;
    testsupport::moto::Fault lost_ = testsupport::moto::Fault::AnswerDropped;
    std::vector<std::string> changes_;
};

// The Name tags of what a dumped list holds that is not deleted or on its way, sorted.
inline std::vector<std::string> liveNames(const base::Dict& items) {
    std::vector<std::string> names;
    for (const base::Dict& item : items) {
        const base::Dict state = item.contains("Status") ? base::get(item["Status"], "Code", "")
                                                         : base::get(item, "State", "available");
        if (state == "deleted" || state == "deleting") continue;
        for (const base::Dict& tag : base::get(item, "Tags", base::Dict::array()))
            if (tag["Key"] == "Name") names.push_back(tag["Value"].get<std::string>());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The controller actions of the requests since the last reset, login and token requests aside.
inline std::vector<std::string> controllerActions(const fakes::FakeController& controller) {
    std::vector<std::string> actions;
    for (const auto& request : controller.requests()) {
        const std::string action = request.hasField("action") ? request.field("action") : "";
        if (action != "login" && action != "get_api_token") actions.push_back(action);
    }
    return actions;
}

}  // namespace scenario
