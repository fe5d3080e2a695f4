// The log handler that turns every error line into a failing exit status.
#pragma once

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

}  // namespace kelvo::core
