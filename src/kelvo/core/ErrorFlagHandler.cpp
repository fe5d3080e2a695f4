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

}  // namespace kelvo::core
