// kelvo.cleanup run in this process: the controller it logs in to, the head of its YAML files,
// and a backend that fails one AWS operation over moto.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/value.hpp"
#include "fakes/aws/pass_through.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "kelvo/_cleanup.hpp"
#include "scenario/command_run.hpp"
#include "scenario/peering_run.hpp"
#include "support/env.hpp"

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

// The terraform and norvalis sections of a run writing below output.
inline std::string cleanupHead(const std::string& output) {
    return "terraform:\n  terraform_output: " + output +
           "\n  terraform_version: \">= 1.5\"\n  norvalis_provider: 2.22.0\n  aws_provider: \"~> 5.0\"\n"
           "norvalis:\n  controller_ip: \"" +
           cleanupController().address() + "\"\n  controller_account: ops\n";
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

// moto for every call but the one the fault takes.
class FaultOverMoto : public fakes::aws::PassThrough {
public:
    explicit FaultOverMoto(std::string operation, std::string code = "AccessDenied")
        : operation_(std::move(operation)), code_(std::move(code)) {}
    base::Dict invoke(const cloud::aws::CallContext& ctx, const base::Dict& params) override {
        record(ctx.operation);
        if (ctx.operation == operation_)
            throw cloud::aws::ClientError(code_, "not allowed", ctx.operation, 403);
        return forward(ctx, params);
    }

private:
    std::string operation_;
    std::string code_;
};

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
