// The logging configuration: handler kinds and the table applyConfig reads.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/internal.hpp"
#include "base/log/log.hpp"

namespace base::log {

namespace {

// Turns a logging table into configured loggers in stages, so that a faulty table leaves the
// loggers as they were. The whole table is first checked and reduced to specs, then the handlers
// are built from their specs, and only after that is the logger tree touched. The handler specs
// point into the caller's table and into the shared map of kinds instead of copying from them.
// That map is process-wide and can be extended, but a kind must be registered before a table that
// names it is applied. Faults in the table surface as ValueError with the place in front.
struct HandlerKind {
    std::vector<std::string> keys;
    HandlerFactory make;
};

// A ValueError or KeyError raised here, or by FileHandler for a mode other than "a" or "w", is
// caught in buildHandlers, which adds the handler's name.
std::shared_ptr<Handler> makeFileHandler(const Dict& entry) {
    const Dict& filename = at(entry, "filename");
    const Dict mode = get(entry, "mode", "a");
    if (!filename.is_string() || !mode.is_string()) throw ValueError("filename and mode must be texts");
    return std::make_shared<FileHandler>(filename.get<std::string>(), mode.get<std::string>());
}

// The map is a local static, so it is ready at first use, even if a kind is registered while other
// static objects are still being set up.
std::map<std::string, HandlerKind>& handlerKinds() {
    static std::map<std::string, HandlerKind> kinds{
        {"stream", {{}, [](const Dict&) { return std::make_shared<StreamHandler>(); }}},
        {"file", {{"filename", "mode"}, makeFileHandler}},
    };
    return kinds;
}

[[noreturn]] void tableError(const std::string& where, const std::string& problem) {
    throw ValueError(fmt::format("logging table: {}: {}", where, problem));
}

// The result is a reference, hence the static empty table for an absent key: a temporary would be
// gone before the caller loops over it. An absent section reads like an empty one; a present one
// of another type is an error.
const Dict& section(const Dict& table, const char* key) {
    static const Dict empty = Dict::object();
    if (!table.contains(key)) return empty;
    const Dict& s = table[key];
    if (!s.is_object()) tableError(key, "must be a table");
    return s;
}

void checkKeys(const Dict& entry, const std::vector<std::string>& allowed, const std::string& where) {
    if (!entry.is_object()) tableError(where, "must be a table");
    for (const auto& [key, value] : entry.items()) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            tableError(where, fmt::format("unknown key '{}'", key));
        }
    }
}

// Without a level key the result is nullopt, which later leaves the level alone. An integer is
// taken as it is, named or not, while 20.0 is refused. A text goes through levelNumber, so names
// added with addLevelName count too, but the text "20" fails unless it was added as a name.
std::optional<int> readLevel(const Dict& entry, const std::string& where) {
    if (!entry.contains("level")) return std::nullopt;
    const Dict& v = entry["level"];
    if (v.is_number_integer()) return v.get<int>();
    if (v.is_string()) {
        if (const auto n = levelNumber(v.get<std::string>())) return n;
        tableError(where, fmt::format("unknown level '{}'", v.get<std::string>()));
    }
    tableError(where, "level must be a level number or name");
}

struct HandlerSpec {
    std::string name;
    const Dict* entry;
    // Stays valid when further kinds are registered, since std::map does not move its elements.
    const HandlerKind* kind;
    std::optional<int> level;
    std::shared_ptr<const Formatter> formatter;
};

// An empty optional means the table says nothing on that point, and configureLogger then keeps the
// logger's present setting.
struct LoggerSpec {
    std::string name;
    std::optional<int> level;
    std::vector<std::string> handlers;
    std::optional<bool> propagate;
};

struct TableSpec {
    std::vector<HandlerSpec> handlers;
    std::optional<LoggerSpec> root;
    std::vector<LoggerSpec> loggers;
};

std::map<std::string, std::shared_ptr<const Formatter>> readFormatters(const Dict& table) {
    std::map<std::string, std::shared_ptr<const Formatter>> formatters;
    for (const auto& [name, entry] : section(table, "formatters").items()) {
        const std::string where = "formatters." + name;
        checkKeys(entry, {"format"}, where);
        const Dict format = get(entry, "format", "%(message)s");
        if (!format.is_string()) tableError(where, "format must be a text");
        // The Formatter constructor parses the format and throws on a bad one; catching it here
        // lets the message say which formatter is meant.
        try {
            formatters[name] = std::make_shared<const Formatter>(format.get<std::string>());
        } catch (const ValueError& e) {
            tableError(where, e.what());
        }
    }
    return formatters;
}

std::vector<HandlerSpec> readHandlers(const Dict& table) {
    const auto formatters = readFormatters(table);
    std::vector<HandlerSpec> specs;
    for (const auto& [name, entry] : section(table, "handlers").items()) {
        const std::string where = "handlers." + name;
        // Tested ahead of checkKeys because the kind has to be read first: it decides which keys
        // are allowed.
        if (!entry.is_object()) tableError(where, "must be a table");
        const Dict kindName = get(entry, "kind");
        if (!kindName.is_string()) tableError(where, "needs a kind");
        const auto kind = handlerKinds().find(kindName.get<std::string>());
        if (kind == handlerKinds().end())
            tableError(where, fmt::format("unknown kind '{}'", kindName.get<std::string>()));
        std::vector<std::string> allowed{"kind", "level", "formatter"};
        // For the kind "file" the list becomes kind, level, formatter, filename, mode.
        allowed.insert(allowed.end(), kind->second.keys.begin(), kind->second.keys.end());
        checkKeys(entry, allowed, where);
        HandlerSpec spec{name, &entry, &kind->second, readLevel(entry, where), nullptr};
        if (entry.contains("formatter")) {
            const Dict& f = entry["formatter"];
            // A value that is not a text is treated like an unknown name; dump() can print both in
            // the message.
            const auto found = f.is_string() ? formatters.find(f.get<std::string>()) : formatters.end();
            if (found == formatters.end()) tableError(where, fmt::format("unknown formatter {}", f.dump()));
            spec.formatter = found->second;
        }
        specs.push_back(std::move(spec));
    }
    return specs;
}

LoggerSpec readLogger(const std::string& name, const Dict& entry, const std::string& where,
                      const std::vector<HandlerSpec>& handlers) {
    checkKeys(entry, {"level", "handlers", "propagate"}, where);
    LoggerSpec spec{name, readLevel(entry, where), {}, std::nullopt};
    const Dict list = get(entry, "handlers", Dict::array());
    if (!list.is_array()) tableError(where, "handlers must be a list");
    for (const Dict& h : list) {
        // Only handlers of this same table count, which is why configureLogger can look them up
        // with at() and not miss.
        const bool known = h.is_string() &&
                           std::any_of(handlers.begin(), handlers.end(),
                                       [&](const HandlerSpec& s) { return s.name == h.get<std::string>(); });
        if (!known) tableError(where, fmt::format("unknown handler {}", h.dump()));
        spec.handlers.push_back(h.get<std::string>());
    }
    if (entry.contains("propagate")) {
        const Dict& p = entry["propagate"];
        if (!p.is_boolean() && !p.is_number()) tableError(where, "propagate must be a boolean or a number");
        spec.propagate = truthy(p);
    }
    return spec;
}

TableSpec readTable(const Dict& table) {
    if (!table.is_object()) tableError("top", "must be a table");
    checkKeys(table, {"version", "formatters", "handlers", "root", "loggers"}, "top");
    if (get(table, "version") != 1) tableError("version", "must be 1");
    TableSpec spec;
    // Read before the loggers, whose handler lists are checked against these specs.
    spec.handlers = readHandlers(table);
    // The empty name is the one getLogger answers with the root logger.
    if (table.contains("root")) spec.root = readLogger("", table["root"], "root", spec.handlers);
    for (const auto& [name, entry] : section(table, "loggers").items()) {
        spec.loggers.push_back(readLogger(name, entry, "loggers." + name, spec.handlers));
    }
    return spec;
}

std::map<std::string, std::shared_ptr<Handler>> buildHandlers(const std::vector<HandlerSpec>& specs) {
    std::map<std::string, std::shared_ptr<Handler>> built;
    for (const HandlerSpec& spec : specs) {
        std::shared_ptr<Handler> h;
        try {
            h = spec.kind->make(*spec.entry);
        } catch (const ValueError& e) {
            tableError("handlers." + spec.name, e.what());
        } catch (const KeyError& e) {
            tableError("handlers." + spec.name, fmt::format("needs {}", e.what()));
        }  // a LogFileError passes as it is: the table is right, the file system is not
        // Without a level in the table the handler keeps the one it was constructed with.
        if (spec.level) h->level = *spec.level;
        h->formatter = spec.formatter;
        built[spec.name] = std::move(h);
    }
    return built;
}

void configureLogger(Logger& logger, const LoggerSpec& spec,
                     const std::map<std::string, std::shared_ptr<Handler>>& handlers) {
    if (spec.level) logger.setLevel(*spec.level);
    // Done even when the table lists no handlers for this logger: the list is replaced, never
    // extended.
    logger.clearHandlers();
    for (const auto& name : spec.handlers) logger.addHandler(handlers.at(name));
    if (spec.propagate) logger.setPropagate(*spec.propagate);
    // An earlier applyConfig may have disabled this logger because its table did not name it.
    logger.setDisabled(false);
}

// The added dot keeps the match to whole name parts: with "app" named, "app.db" is below it and
// "apple" is not.
bool belowNamed(const std::string& name, const std::vector<LoggerSpec>& named) {
    return std::any_of(named.begin(), named.end(),
                       [&](const LoggerSpec& s) { return name.starts_with(s.name + "."); });
}

bool isNamed(const std::string& name, const std::vector<LoggerSpec>& named) {
    return std::any_of(named.begin(), named.end(), [&](const LoggerSpec& s) { return s.name == name; });
}

}  // namespace

// Registering a kind again replaces it, the built-in "stream" and "file" included. The keys are
// those allowed besides kind, level and formatter.
void registerHandlerKind(const std::string& kind, std::vector<std::string> keys, HandlerFactory make) {
    handlerKinds()[kind] = HandlerKind{std::move(keys), std::move(make)};
}

void applyConfig(const Dict& table) {
    const TableSpec spec = readTable(table);
    const auto handlers = buildHandlers(spec.handlers);
    // The root is not in this list, so a table without a root entry leaves the root logger
    // unchanged.
    const std::vector<Logger*> existing = detail::existingLoggers();
    if (spec.root) configureLogger(getLogger(""), *spec.root, handlers);
    for (const LoggerSpec& l : spec.loggers) configureLogger(getLogger(l.name), l, handlers);
    for (Logger* l : existing) {
        // Tested first, since a named logger can also lie below another named one and would lose
        // the settings it has just been given.
        if (isNamed(l->name(), spec.loggers)) continue;
        // With only "app" named, an existing "app.db" goes back to inheriting everything from its
        // ancestors, while an existing "net" is disabled.
        if (belowNamed(l->name(), spec.loggers)) {
            l->setLevel(NOTSET);
            l->clearHandlers();
            l->setPropagate(true);
            l->setDisabled(false);
        } else {
            l->setDisabled(true);
        }
    }
}

}  // namespace base::log
