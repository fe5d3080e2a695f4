// The migration file of kelvo.arm.prestage for one app and the VNets of one subscription.
#pragma once

#include <fstream>
#include <string>

#include "base/value.hpp"
#include "fakes/azure/arm_world.hpp"

namespace scenario {

// The variable that the file names for the app's secret.
inline const char* const kPrestageSecretEnv = "KELVO_TEST_PRESTAGE_SECRET";

// Writes the file at path: the app's VNets of the subscription, its account folder below out.
inline void prestageFile(const std::string& path, const std::string& out, const fakes::azure::App& app,
                         const std::string& subscription, const base::Dict& vnets, const base::Dict& alert) {
    const base::Dict application = {
        {"apps", "norvalis"}, {"dir_id", app.tenant}, {"app_id", app.clientId}, {"secret_env", kPrestageSecretEnv}};
    const base::Dict doc = {
        {"label", "AZURE"},
        {"norvalis", {{"controller_ip", "203.0.113.10"}}},
        {"terraform", {{"terraform_output", out}}},
        {"config", {{"default_route_table", "default-rt"}}},
        {"alert", alert},
        {"applications", base::Dict::array({application})},
        {"account_info", base::Dict::array({{{"subscription_id", subscription}, {"vnets", vnets}}})}};
    std::ofstream(path) << doc.dump();  // JSON is YAML
}

}  // namespace scenario
