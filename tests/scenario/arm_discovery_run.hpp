// kelvo.arm.discovery run in this process on the world of tests/fixtures/arm_discovery, with the
// migration file beside it filled in for this run.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fakes/azure/arm_world.hpp"
#include "kelvo/arm/_discovery.hpp"
#include "kelvo/testreset.hpp"
#include "scenario/command_run.hpp"
#include "scenario/discovery_run.hpp"
#include "test_paths.hpp"

namespace scenario {

inline const std::filesystem::path kArmDiscoveryFixtures = std::filesystem::path(KELVO_TEST_FIXTURES) / "arm_discovery";
// The variable that the migration file's subscription map names for the secret.
inline const char* const kArmDiscoverySecretEnv = "KELVO_TEST_ARM_DISCOVERY_SECRET";

// Each mark of the text replaced by its value.
inline std::string fillMarks(std::string text, const std::vector<std::pair<std::string, std::string>>& marks) {
    for (const auto& [mark, value] : marks) {
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
            text.replace(at, mark.size(), value);
    }
    return text;
}

// The migration file with its account folders below out and the app's tenant and client id.
inline std::string armDiscoveryMigration(const std::string& out, const fakes::azure::App& app) {
    return fillMarks(readFile(kArmDiscoveryFixtures / "migration.yaml"),
                     {{"@out@", out}, {"@tenant@", app.tenant}, {"@client@", app.clientId}});
}

// args: the words after the command name.
inline CommandOutcome runArmDiscovery(std::vector<std::string> args) {
    args.insert(args.begin(), "kelvo.arm.discovery");
    return runInProcess(kelvo::arm::_discovery::main, args, [] { kelvo::resetAllForTest(); });
}

}  // namespace scenario
