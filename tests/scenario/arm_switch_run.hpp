// kelvo.arm.switch_traffic run in this process, and what its scenario tests read back: the
// backup bucket's keys and the controller actions asked for.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "fakes/azure/arm_world.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "kelvo/arm/_cutover_run.hpp"
#include "kelvo/arm/switchkit.hpp"
#include "kelvo/aws.hpp"
#include "kelvo/testreset.hpp"
#include "scenario/command_run.hpp"
#include "support/moto/moto_server.hpp"

namespace scenario {

// The migration file of an Azure switch: the controller, the output folder, the backup bucket
// on moto and the one application (its secret in the variable secretEnv names) for every
// subscription of accounts; a test adds its own switch_traffic and config sections.
inline base::Dict armSwitchFile(const std::string& controller, const std::string& output, const std::string& bucket,
                                const fakes::azure::App& app, const std::string& secretEnv, const base::Dict& accounts) {
    return {{"label", "AZURE"},
            {"norvalis", {{"controller_ip", controller}}},
            {"terraform", {{"terraform_output", output}}},
            {"aws",
             {{"s3",
               {{"name", bucket},
                {"account", testsupport::moto::kDefaultAccountId},
                {"region", "us-east-1"},
                {"role_name", "backup"}}}}},
            {"applications",
             base::Dict::array(
                 {{{"apps", "norvalis"}, {"dir_id", app.tenant}, {"app_id", app.clientId}, {"secret_env", secretEnv}}})},
            {"account_info", accounts}};
}

inline CommandOutcome runArmSwitchTraffic(const std::string& yaml, std::vector<std::string> args) {
    args.insert(args.begin(), {"kelvo.arm.switch_traffic", "--yaml_file", yaml});
    return runInProcess(kelvo::arm::_cutover_run::main, args, [] {
        kelvo::resetAllForTest();
        kelvo::arm::SwitchTraffic::resetForTest();
    });
}

// The keys of the bucket's objects under "kelvo/", in listing order; none without a bucket.
inline std::vector<std::string> backupKeys(const std::string& bucket) {
    std::vector<std::string> keys;
    auto s3 = kelvo::Aws::getS3Client(testsupport::moto::kDefaultAccountId, "backup", "us-east-1");
    try {
        kelvo::Aws::listAllFiles(bucket, "kelvo/", "", &s3, [&](const kelvo::S3Object& o) {
            keys.push_back(o.key);
            return true;
        });
    } catch (const std::exception&) {
        // No bucket yet: nothing in it.
    }
    return keys;
}

inline bool inBackup(const std::string& bucket, const std::string& key) {
    const auto keys = backupKeys(bucket);
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

inline std::size_t actionCount(const fakes::FakeController& controller, const std::string& action) {
    const auto requests = controller.requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const auto& r) {
        return r.hasField("action") && r.field("action") == action;
    }));
}

}  // namespace scenario
