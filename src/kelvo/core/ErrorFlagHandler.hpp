// The log handler that turns every error line into a failing exit status.
#pragma once

#include <cstddef>
#include <memory>

#include "base/log/log.hpp"

namespace kelvo::core {

// Writes nothing: each record it is offered sets AppExitCode to 40 (a CRITICAL one too).
class ErrorFlagHandler : public base::log::Handler {
public:
    explicit ErrorFlagHandler(int lvl = base::log::NOTSET) : Handler(lvl) {}
    void emit(const base::log::Record& record) override;

    // The handler kind under which a logging table names it.
    static constexpr const char* kind = "kelvo.core.ErrorFlagHandler";
    // Makes the kind known to the logging facility (idempotent).
    static void registerKind();
};

// Counts the error lines that reach the logger "kelvo" while it lives, whatever the logging
// table holds: how a step learns that a call it made reported a refusal as a line only.
class ErrorLines {
public:
    ErrorLines();
    ~ErrorLines();
    ErrorLines(const ErrorLines&) = delete;
    ErrorLines& operator=(const ErrorLines&) = delete;

    std::size_t count() const;

private:
    class Counter;
    std::shared_ptr<Counter> counter_;
};

}  // namespace kelvo::core
