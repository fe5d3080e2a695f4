// The process-wide logging table: where each log line of a command goes.
#include "kelvo/logsetup.hpp"

#include "base/log/log.hpp"
#include "kelvo/core/ErrorFlagHandler.hpp"

namespace kelvo::logsetup {
namespace {

// Builds the table of formatters, handlers and loggers and hands it out as one shared, mutable
// object. Each call of defaults() makes a fresh table; logging_config() keeps the first one in a
// function-local static and returns a reference to it, so edits by one caller are seen by the
// next. resetForTest() overwrites that same object.
base::Dict defaults() {
    using base::Dict;
    namespace log = base::log;
    // By the levels set here, an INFO line of "kelvo" or "ferrox" goes to kelvo.log, a WARNING
    // also to the console and kelvo.alert.log, and an ERROR to the error-flag handler as well.
    // Propagation is off for both, so the root's consoleHandler does not print a line twice.
    return Dict{{"version", 1},
                {"formatters",
                 {{"extend", {{"format", "%(asctime)s - %(name)s - %(levelname)s - %(message)s"}}},
                  {"simpleTime", {{"format", "%(asctime)s %(message)s"}}},
                  {"simple", {{"format", "%(message)s"}}}}},
                {"handlers",
                 {{"consoleHandler", {{"kind", "stream"}, {"formatter", "simple"}, {"level", log::WARNING}}},
                  {"logConsoleHandler",
                   {{"kind", "file"},
                    {"formatter", "simpleTime"},
                    {"level", log::INFO},
                    {"filename", "kelvo.log"},
                    {"mode", "a"}}},
                  {"alertHandler",
                   {{"kind", "file"},
                    {"formatter", "simpleTime"},
                    {"level", log::WARNING},
                    {"filename", "kelvo.alert.log"},
                    {"mode", "a"}}},
                  {"errorFlagHandler", {{"kind", core::ErrorFlagHandler::kind}, {"level", log::ERROR}}}}},
                {"root", {{"handlers", Dict::array({"consoleHandler"})}, {"level", log::CRITICAL}}},
                {"loggers",
                 {{"kelvo",
                   {{"handlers", Dict::array({"consoleHandler", "logConsoleHandler", "alertHandler",
                                              "errorFlagHandler"})},
                    {"level", log::DEBUG},
                    {"propagate", 0}}},
                  {"ferrox",
                   {{"handlers", Dict::array({"consoleHandler", "logConsoleHandler", "alertHandler",
                                              "errorFlagHandler"})},
                    {"level", log::DEBUG},
                    {"propagate", 0}}}}}};
}

}  // namespace

base::Dict& logging_config() {
    // The initializer runs once, on the first call, so a later call cannot overwrite what callers
    // have changed.
    static base::Dict table = [] {
        // The table names the error-flag handler, so its kind must be known before it is applied.
        core::ErrorFlagHandler::registerKind();
        return defaults();
    }();
    return table;
}

// Assigns into the existing object, so references taken earlier stay valid and show the defaults
// again.
void resetForTest() { logging_config() = defaults(); }

}  // namespace kelvo::logsetup
