// Developer front end to the Azure client: kelvo-arm <group> <operation> ['<json args>'], the
// arguments named as the SDK names them. Credentials from AZURE_TENANT_ID, AZURE_CLIENT_ID,
// AZURE_CLIENT_SECRET and AZURE_SUBSCRIPTION_ID (else the ARM_* names), the cloud as every
// kelvo command chooses it. Prints the result as indented JSON, or the error text on stderr
// (exit 254 for an Azure error, 255 for anything else).
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "base/value.hpp"
#include "cloud/azure/credentials.hpp"
#include "cloud/azure/errors.hpp"
#include "support/azure_operations.hpp"

namespace {

constexpr int kAzureErrorStatus = 254;
constexpr int kOtherErrorStatus = 255;

std::string setting(const char* azureName, const char* armName) {
    for (const char* name : {azureName, armName})
        if (const char* value = std::getenv(name); value && *value) return value;
    return {};
}

int run(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::cerr << "usage: kelvo-arm <group> <operation> ['<json args>']\n";
        return 2;
    }
    try {
        const base::Dict args = argc == 4 ? base::Dict::parse(argv[3]) : base::Dict::object();
        const cloud::azure::ClientSecretCredential credential(setting("AZURE_TENANT_ID", "ARM_TENANT_ID"),
                                                              setting("AZURE_CLIENT_ID", "ARM_CLIENT_ID"),
                                                              setting("AZURE_CLIENT_SECRET", "ARM_CLIENT_SECRET"));
        const auto result = testsupport::runAzureOperation(
            credential, setting("AZURE_SUBSCRIPTION_ID", "ARM_SUBSCRIPTION_ID"), argv[1], argv[2], args);
        std::cout << base::jsonIndented(result) << "\n";
        return 0;
    } catch (const cloud::azure::HttpResponseError& e) {
        std::cerr << e.what() << "\n";
        return kAzureErrorStatus;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return kOtherErrorStatus;
    }
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
