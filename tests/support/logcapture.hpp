// Collects the records that reach one logger (its own and its children's), for tests that
// check log lines.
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
