// kelvo-apply <account-folder>... | -h | --help: the simulated `terraform apply` of the test
// cloud (tests/support/apply.hpp): creates in the cloud the AWS environment points at what the
// VPC modules of each account folder declare, and the spoke gateways on the controller its
// terraform.tfvars names (controller_ip), logged in with norvalis_controller_user and
// norvalis_controller_password. A test tool: never for a real account.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "support/apply.hpp"
#include "support/process.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "test_paths.hpp"

namespace {

constexpr const char* kUsage =
    "usage: kelvo-apply <account-folder>...\n"
    "Simulated terraform apply on the test cloud: creates what the VPC modules of each account\n"
    "folder declare (route-table copies, spoke subnets and their route table) and the spoke\n"
    "gateways on the controller of the folder's terraform.tfvars, logged in with\n"
    "norvalis_controller_user and norvalis_controller_password. Nothing is imported or destroyed.\n";

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') throw std::runtime_error(std::string(name) + " is not set");
    return value;
}

// The controller of the folder, from the same terraform.tfvars the providers read.
testsupport::apply::Controller controllerOf(const std::string& folder) {
    const testsupport::ProcessResult vars = testsupport::runProcess({KELVO_TFMODULE, "vars", folder + "/terraform.tfvars"});
    if (vars.status != 0) throw testsupport::apply::ApplyError(vars.out + vars.err);
    const std::string ip = base::Dict::parse(vars.out).at("controller_ip").get<std::string>();
    const std::string cid = kelvo::arm::Norvalis::getCid(ip, environmentValue("norvalis_controller_user"),
                                                        environmentValue("norvalis_controller_password"));
    return {"https://" + ip + "/v1/api", cid};
}

int run(const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
        for (const auto& vpc : testsupport::apply::applyAccountFolder(folder, controllerOf(folder))) {
            std::cout << "kelvo-apply: " << vpc.vpcId << " (" << vpc.region << "): " << vpc.routeTableCopies.size()
                      << " route-table copies, " << vpc.spokeSubnets.size() << " spoke subnets, gateways";
            for (const std::string& gateway : vpc.gateways) std::cout << " " << gateway;
            std::cout << "\n";
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
        std::cout << kUsage;
        return 0;
    }
    if (args.empty() || args[0].starts_with("-")) {
        std::cerr << kUsage;
        return 2;
    }
    try {
        return run(args);
    } catch (const base::Exit& e) {
        std::cerr << "kelvo-apply: the controller refused the login\n";
        return e.status;
    } catch (const std::exception& e) {
        std::cerr << "kelvo-apply: " << e.what() << "\n";
        return 1;
    }
}
