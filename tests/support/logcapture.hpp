// Collects the records that reach one logger and its children, for tests of log lines.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/log/log.hpp"

namespace testsupport {

class LogCapture {
public:
    // Lowers the logger to DEBUG while the capture lives, so every record reaches it.
    explicit LogCapture(const std::string& loggerName);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // (level, message) of each record so far, in order.
    std::vector<std::pair<int, std::string>> lines() const;
    void clear();

private:
    class Sink;
    base::log::Logger& logger_;
    int savedLevel_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace testsupport
