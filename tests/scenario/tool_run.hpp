// The stand-alone AWS tools (route deletion, endpoint route, EIP quota) run in this process in
// a throw-away working folder, where they open their two log files.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/value.hpp"
#include "kelvo/testreset.hpp"
#include "scenario/command_run.hpp"
#include "scenario/discovery_run.hpp"
#include "support/cwd.hpp"
#include "support/moto/moto_server.hpp"
#include "support/tempdir.hpp"

namespace scenario {

// The credentials a scripted AssumeRole hands out.
inline const base::Dict kToolKeys = {{"AccessKeyId", "ASIATOOLS0000001"},
                                     {"SecretAccessKey", "tools-secret"},
                                     {"SessionToken", "tools-token"},
                                     {"Expiration", "2030-01-01T00:00:00Z"}};

inline void resetToolState() { kelvo::resetAllForTest(); }

// name and args as typed: the program name first, then the arguments.
inline CommandOutcome runTool(const std::function<int(const std::vector<std::string>&)>& main,
                              const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {name};
    argv.insert(argv.end(), args.begin(), args.end());
    return runInProcess(main, argv, resetToolState);
}

// A test with the working folder in a temporary folder, against moto.
class ToolOnMoto : public testsupport::moto::MotoTest {
protected:
    // The lines of a log file of the working folder, time stamps dropped.
    std::vector<std::string> logged(const std::string& name) const { return logLines(dir_.file(name)); }

    testsupport::TempDir dir_;
    testsupport::ScopedCwd cwd_{dir_.path()};
};

}  // namespace scenario
