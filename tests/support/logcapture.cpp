// Collects the records that reach one logger and its children, for tests of log lines.
#include "support/logcapture.hpp"

namespace testsupport {

class LogCapture::Sink : public base::log::Handler {
public:
    void emit(const base::log::Record& record) override { lines.emplace_back(record.level, record.message); }
    std::vector<std::pair<int, std::string>> lines;
};

LogCapture::LogCapture(const std::string& loggerName)
    : logger_(base::log::getLogger(loggerName)),
      savedLevel_(logger_.level()),
      sink_(std::make_shared<Sink>()) {
    logger_.setLevel(base::log::DEBUG);
    logger_.addHandler(sink_);
}

LogCapture::~LogCapture() {
    logger_.removeHandler(sink_);
    logger_.setLevel(savedLevel_);
}

std::vector<std::pair<int, std::string>> LogCapture::lines() const { return sink_->lines; }

void LogCapture::clear() { sink_->lines.clear(); }

}  // namespace testsupport
