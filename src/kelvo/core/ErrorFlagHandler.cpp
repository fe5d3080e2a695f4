// The log handler that turns every error line into a failing exit status.
#include "kelvo/core/ErrorFlagHandler.hpp"

#include <memory>

#include "kelvo/core/AppExitCode.hpp"

namespace kelvo::core {

void ErrorFlagHandler::emit(const base::log::Record& /*record*/) {
    // The constant ERROR, not the record's level: two errors or a CRITICAL still give 40.
    AppExitCode().setStatus(base::log::ERROR);
}

void ErrorFlagHandler::registerKind() {
    base::log::registerHandlerKind(kind, {},
                                   [](const base::Dict&) { return std::make_shared<ErrorFlagHandler>(); });
}

class ErrorLines::Counter : public base::log::Handler {
public:
    Counter() : Handler(base::log::ERROR) {}
    void emit(const base::log::Record&) override { ++count; }
    std::size_t count = 0;
};

ErrorLines::ErrorLines() : counter_(std::make_shared<Counter>()) { base::log::getLogger("kelvo").addHandler(counter_); }

ErrorLines::~ErrorLines() { base::log::getLogger("kelvo").removeHandler(counter_); }

std::size_t ErrorLines::count() const { return counter_->count; }

}  // namespace kelvo::core
