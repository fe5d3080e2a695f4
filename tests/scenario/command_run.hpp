// Runs a command body in this process as a fresh process would: the process-wide state reset
// before and after, standard output and the console (standard error) captured.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace scenario {

struct CommandOutcome {
    int status = -1;
    std::string out;
    std::vector<std::string> console;  // the lines on standard error
};

inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// main with argv (the program name first) through the runners' own error handling; reset puts
// the process-wide state back to start-up (it also closes the log files afterwards).
inline CommandOutcome runInProcess(const std::function<int(const std::vector<std::string>&)>& main,
                                   const std::vector<std::string>& argv, const std::function<void()>& reset) {
    reset();
    CommandOutcome outcome;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    outcome.status = base::runCommand([&] { return main(argv); });
    outcome.out = testing::internal::GetCapturedStdout();
    outcome.console = splitLines(testing::internal::GetCapturedStderr());
    reset();
    return outcome;
}

}  // namespace scenario
