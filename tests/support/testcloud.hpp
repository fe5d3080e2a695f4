// The local test cloud (kelvo-testcloud: moto, the controller model and fake Azure) as a
// process, for tests that run the installed commands against it as an operator would.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "test_paths.hpp"

namespace testsupport {

inline const std::string kTestCloud = std::string(KELVO_TEST_TOOLS_DIR) + "/kelvo-testcloud";
inline const std::string kWorldTool = std::string(KELVO_TEST_TOOLS_DIR) + "/kelvo-world";
inline const std::string kApplyTool = std::string(KELVO_TEST_TOOLS_DIR) + "/kelvo-apply";
// The demo network and its migration file.
inline const std::string kDemoWorld = std::string(KELVO_EXAMPLES_DIR) + "/demo/world.yaml";
inline const std::string kDemoConfig = std::string(KELVO_EXAMPLES_DIR) + "/demo/kelvo.yaml";

// Polls condition every 20 ms; false when limit passed first.
bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit);

// The environment a shell has after sourcing the file, as the demo does.
std::map<std::string, std::string> sourcedEnvironment(const std::string& envFile);

// Starts the test cloud (directly, or below a shell that can be killed) and waits for its
// environment file; std::runtime_error when it does not come up.
struct StartedCloud {
    explicit StartedCloud(bool belowShell, const std::string& azureWorld = "");
    // Stopped as the demo stops it, so it removes its files (a kill would leave its keys behind).
    ~StartedCloud();
    std::string envFile() const { return dir.file("cloud.env"); }

    TempDir dir;
    Process process;
    std::map<std::string, std::string> vars;
};

}  // namespace testsupport
