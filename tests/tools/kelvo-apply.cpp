// kelvo-apply <account-folder>... | --azure <account-folder>... | -h | --help: the simulated
// `terraform apply` of the test cloud (tests/support/apply.hpp): creates in the cloud the AWS
// environment points at what the VPC modules of each account folder declare, and the spoke
// gateways on the controller its terraform.tfvars names (controller_ip), logged in with
// norvalis_controller_user and norvalis_controller_password. With --azure, the route-table
// copies of each Azure account folder (tests/support/azure_apply.hpp) in the subscription its
// terraform.tfvars names, with the ARM_* credentials. A test tool: never for a real account.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cloud/azure/credentials.hpp"
#include "cloud/azure/network.hpp"
#include "support/apply.hpp"
#include "support/azure_apply.hpp"
#include "support/process.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "test_paths.hpp"

namespace {

constexpr const char* kUsage =
    "usage: kelvo-apply <account-folder>...\n"
    "Simulated terraform apply on the test cloud: creates what the VPC modules of each account\n"
    "folder declare (route-table copies, spoke subnets and their route table) and the spoke\n"
    "gateways on the controller of the folder's terraform.tfvars, logged in with\n"
    "norvalis_controller_user and norvalis_controller_password. Nothing is imported or destroyed.\n"
    "       kelvo-apply --azure <account-folder>...\n"
    "The route-table copies of each Azure account folder, in the subscription of its\n"
    "terraform.tfvars, with ARM_TENANT_ID, ARM_CLIENT_ID and ARM_CLIENT_SECRET.\n";

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') throw std::runtime_error(std::string(name) + " is not set");
    return value;
}

// One value of the folder's terraform.tfvars, the file the providers read.
std::string folderVariable(const std::string& folder, const char* name) {
    const testsupport::ProcessResult vars = testsupport::runProcess({KELVO_TFMODULE, "vars", folder + "/terraform.tfvars"});
    if (vars.status != 0) throw testsupport::apply::ApplyError(vars.out + vars.err);
    return base::Dict::parse(vars.out).at(name).get<std::string>();
}

// The controller of the folder.
testsupport::apply::Controller controllerOf(const std::string& folder) {
    const std::string ip = folderVariable(folder, "controller_ip");
    const std::string cid = kelvo::arm::Norvalis::getCid(ip, environmentValue("norvalis_controller_user"),
                                                        environmentValue("norvalis_controller_password"));
    return {"https://" + ip + "/v1/api", cid};
}

int runAzure(const std::vector<std::string>& folders) {
    const cloud::azure::ClientSecretCredential credential(environmentValue("ARM_TENANT_ID"), environmentValue("ARM_CLIENT_ID"),
                                                          environmentValue("ARM_CLIENT_SECRET"));
    for (const std::string& folder : folders) {
        const std::string subscription = folderVariable(folder, "subscription_id");
        const cloud::azure::NetworkManagementClient network(credential, subscription);
        const auto copies = testsupport::azure_apply::applyRouteTableCopies(folder, network);
        std::cout << "kelvo-apply: " << subscription << ": " << copies.size() << " route-table copies";
        for (const std::string& copy : copies) std::cout << " " << copy;
        std::cout << "\n";
    }
    return 0;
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
    if (args.empty() || (args[0].starts_with("-") && args[0] != "--azure")) {
        std::cerr << kUsage;
        return 2;
    }
    try {
        if (args[0] == "--azure") {
            if (args.size() == 1) {
                std::cerr << kUsage;
                return 2;
            }
            return runAzure({args.begin() + 1, args.end()});
        }
        return run(args);
    } catch (const base::Exit& e) {
        std::cerr << "kelvo-apply: the controller refused the login\n";
        return e.status;
    } catch (const std::exception& e) {
        std::cerr << "kelvo-apply: " << e.what() << "\n";
        return 1;
    }
}
