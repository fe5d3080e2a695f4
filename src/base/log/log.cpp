// A small logging facility: a tree of dotted loggers, handlers with levels and formatters,
// configuration applied from one table.
#include "base/log/log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"

namespace base::log {

// ---- levels ----------------------------------------------------------------------------

namespace {

struct Levels {
    std::map<int, std::string> names;
    std::map<std::string, int> numbers;
    std::map<std::string, int> constants;
    std::map<std::string, int> operations;
};

Levels builtinLevels() {
    Levels l;
    for (const auto& [name, number] : std::map<std::string, int>{{"NOTSET", NOTSET},
                                                                 {"DEBUG", DEBUG},
                                                                 {"INFO", INFO},
                                                                 {"WARNING", WARNING},
                                                                 {"ERROR", ERROR},
                                                                 {"CRITICAL", CRITICAL}}) {
        l.names[number] = name;
        l.numbers[name] = number;
        l.constants[name] = number;
    }
    return l;
}

Levels& levels() {
    static Levels l = builtinLevels();
    return l;
}

// What this header offers besides levels: a level added at run time must not shadow it.
const std::set<std::string, std::less<>>& facilityOperations() {
    static const std::set<std::string, std::less<>> names{"levelName",
                                                          "levelNumber",
                                                          "addLevelName",
                                                          "levelConstant",
                                                          "addLevelConstant",
                                                          "addLevelOperation",
                                                          "facilityHas",
                                                          "loggerHas",
                                                          "asctime",
                                                          "Formatter",
                                                          "Handler",
                                                          "StreamHandler",
                                                          "FileHandler",
                                                          "Logger",
                                                          "getLogger",
                                                          "log",
                                                          "debug",
                                                          "info",
                                                          "warning",
                                                          "error",
                                                          "critical",
                                                          "call",
                                                          "HandlerFactory",
                                                          "registerHandlerKind",
                                                          "applyConfig",
                                                          "resetForTest",
                                                          "Record"};
    return names;
}

// The operations of Logger; "detail" is absent on purpose: it works only once added.
const std::set<std::string, std::less<>>& loggerOperations() {
    static const std::set<std::string, std::less<>> names{"name",         "log",        "debug",
                                                          "info",         "warning",    "error",
                                                          "critical",     "call",       "getEffectiveLevel",
                                                          "isEnabledFor", "setLevel",   "level",
                                                          "setPropagate", "propagate",  "setDisabled",
                                                          "disabled",     "addHandler", "clearHandlers",
                                                          "handlers",     "parent"};
    return names;
}

int operationLevel(const std::string& operation) {
    const auto& ops = levels().operations;
    const auto it = ops.find(operation);
    if (it == ops.end()) throw ValueError(fmt::format("no logging operation named '{}'", operation));
    return it->second;
}

}  // namespace

std::string levelName(int level) {
    const auto& names = levels().names;
    const auto it = names.find(level);
    return it == names.end() ? fmt::format("Level {}", level) : it->second;
}

std::optional<int> levelNumber(const std::string& name) {
    const auto& numbers = levels().numbers;
    const auto it = numbers.find(name);
    if (it == numbers.end()) return std::nullopt;
    return it->second;
}

void addLevelName(int level, const std::string& name) {
    levels().names[level] = name;
    levels().numbers[name] = level;
}

std::optional<int> levelConstant(const std::string& name) {
    const auto& constants = levels().constants;
    const auto it = constants.find(name);
    if (it == constants.end()) return std::nullopt;
    return it->second;
}

void addLevelConstant(const std::string& name, int level) { levels().constants[name] = level; }

void addLevelOperation(const std::string& operation, int level) { levels().operations[operation] = level; }

bool facilityHas(const std::string& name) {
    const Levels& l = levels();
    return l.numbers.contains(name) || l.constants.contains(name) || l.operations.contains(name) ||
           facilityOperations().contains(name);
}

bool loggerHas(const std::string& name) {
    return loggerOperations().contains(name) || levels().operations.contains(name);
}

// ---- formatters and handlers -----------------------------------------------------------

std::string asctime(clock::TimePoint t) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    const auto millis = static_cast<int>(ms - static_cast<long long>(seconds) * 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return fmt::format("{},{:03d}", text, millis);
}

Formatter::Formatter(const std::string& format) {
    static const std::map<std::string, Field, std::less<>> fields{{"asctime", Field::AscTime},
                                                                  {"name", Field::Name},
                                                                  {"levelname", Field::LevelName},
                                                                  {"message", Field::Message}};
    std::string text;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            text += format[i];
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            text += '%';
            ++i;
            continue;
        }
        const auto close = format.find(')', i);
        if (i + 1 >= format.size() || format[i + 1] != '(' || close == std::string::npos ||
            close + 1 >= format.size() || format[close + 1] != 's') {
            throw ValueError(
                fmt::format("invalid log format '{}': only %(field)s and %% may follow %", format));
        }
        const std::string key = format.substr(i + 2, close - i - 2);
        const auto field = fields.find(key);
        if (field == fields.end()) {
            throw ValueError(fmt::format("invalid log format '{}': unknown field '{}'", format, key));
        }
        if (!text.empty()) pieces_.push_back({Field::Text, std::move(text)});
        text.clear();
        pieces_.push_back({field->second, {}});
        i = close + 1;
    }
    if (!text.empty()) pieces_.push_back({Field::Text, std::move(text)});
}

std::string Formatter::format(const Record& record) const {
    std::string line;
    for (const Piece& p : pieces_) {
        switch (p.field) {
            case Field::Text: line += p.text; break;
            case Field::AscTime: line += asctime(record.created); break;
            case Field::Name: line += record.name; break;
            case Field::LevelName: line += levelName(record.level); break;
            case Field::Message: line += record.message; break;
        }
    }
    return line;
}

void Handler::handle(const Record& record) {
    if (record.level >= level) emit(record);
}

std::string Handler::format(const Record& record) const {
    return formatter ? formatter->format(record) : record.message;
}

StreamHandler::StreamHandler() : StreamHandler(stderr, "standard error") {}

StreamHandler::StreamHandler(std::FILE* stream, std::string target)
    : stream_(stream), target_(std::move(target)) {}

void StreamHandler::emit(const Record& record) { write(format(record) + "\n"); }

void StreamHandler::write(const std::string& line) {
    const std::lock_guard lock(mutex_);  // whole lines, whichever thread logs
    if (std::fwrite(line.data(), 1, line.size(), stream_) == line.size() && std::fflush(stream_) == 0) return;
    const int err = errno;
    std::clearerr(stream_);
    if (reported_) return;
    reported_ = true;
    std::fprintf(stderr, "Logging error: cannot write to %s: %s\n", target_.c_str(), std::strerror(err));
}

namespace {

std::FILE* openLogFile(const std::string& path, const std::string& mode) {
    if (mode != "a" && mode != "w") {
        throw ValueError(fmt::format("log file mode must be \"a\" or \"w\", not \"{}\"", mode));
    }
    // Close-on-exec: the scripts a command starts must not inherit its log files.
    std::FILE* file = std::fopen(path.c_str(), mode == "a" ? "ae" : "we");
    if (file == nullptr) {
        throw std::filesystem::filesystem_error("cannot open log file", path,
                                                std::error_code(errno, std::generic_category()));
    }
    // Unbuffered: each line goes out in one write, and a failed one leaves nothing behind.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

}  // namespace

FileHandler::FileHandler(const std::string& path, const std::string& mode)
    : FileHandler(openLogFile(path, mode), path) {}

FileHandler::FileHandler(std::FILE* file, const std::string& path)
    : StreamHandler(file, path), file_(file), path_(path) {}

FileHandler::~FileHandler() { std::fclose(file_); }

// ---- loggers ---------------------------------------------------------------------------

class Registry {
public:
    static Registry& get() {
        static Registry registry;
        return registry;
    }

    // Locked: loopback fakes in tests may ask for loggers from their own threads.
    Logger& logger(const std::string& name) {
        if (name.empty()) return root_;
        const std::lock_guard lock(mutex_);
        if (const auto it = loggers_.find(name); it != loggers_.end()) return *it->second;
        std::unique_ptr<Logger> made(new Logger(name));
        made->parent_ = nearestAncestor(name);
        adoptDescendants(*made);
        return *loggers_.emplace(name, std::move(made)).first->second;
    }

    Logger& root() { return root_; }

    std::vector<Logger*> existing() {
        const std::lock_guard lock(mutex_);
        std::vector<Logger*> all;
        for (auto& [name, logger] : loggers_) all.push_back(logger.get());
        return all;
    }

    void reset() {
        resetLogger(root_, WARNING);
        for (auto& [name, logger] : loggers_) resetLogger(*logger, NOTSET);
    }

private:
    Registry() { root_.level_ = WARNING; }

    static void resetLogger(Logger& l, int level) {
        l.level_ = level;
        l.propagate_ = true;
        l.disabled_ = false;
        l.handlers_.clear();
    }

    Logger* nearestAncestor(const std::string& name) {
        for (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0;
             dot = name.rfind('.', dot - 1)) {
            if (const auto it = loggers_.find(name.substr(0, dot)); it != loggers_.end())
                return it->second.get();
        }
        return &root_;
    }

    // Loggers made earlier below the new one hung from an ancestor above it until now.
    void adoptDescendants(Logger& made) {
        const std::string prefix = made.name_ + ".";
        for (auto it = loggers_.lower_bound(prefix); it != loggers_.end() && it->first.starts_with(prefix);
             ++it) {
            Logger* parent = it->second->parent_;
            if (parent == &root_ || parent->name_.size() < made.name_.size()) it->second->parent_ = &made;
        }
    }

    std::mutex mutex_;
    Logger root_{"root"};
    std::map<std::string, std::unique_ptr<Logger>> loggers_;
};

namespace {

// Records that meet no handler at all still show warnings and worse, so nothing serious
// is lost before logging is configured.
Handler& lastResort() {
    static const std::unique_ptr<Handler> handler = [] {
        auto h = std::make_unique<StreamHandler>();
        h->level = WARNING;
        return h;
    }();
    return *handler;
}

}  // namespace

void Logger::log(int level, const std::string& message) {
    if (!isEnabledFor(level)) return;
    callHandlers(Record{name_, level, message, clock::now()});
}

void Logger::call(const std::string& operation, const std::string& message) {
    log(operationLevel(operation), message);
}

int Logger::getEffectiveLevel() const {
    for (const Logger* l = this; l != nullptr; l = l->parent_) {
        if (l->level_ != NOTSET) return l->level_;
    }
    return NOTSET;
}

bool Logger::isEnabledFor(int level) const { return !disabled_ && level >= getEffectiveLevel(); }

void Logger::callHandlers(const Record& record) {
    bool found = false;
    for (Logger* l = this; l != nullptr; l = l->propagate_ ? l->parent_ : nullptr) {
        for (const auto& h : l->handlers_) {
            found = true;
            h->handle(record);
        }
    }
    if (!found) lastResort().handle(record);
}

Logger& getLogger(const std::string& name) { return Registry::get().logger(name); }

void log(int level, const std::string& message) { Registry::get().root().log(level, message); }
void debug(const std::string& message) { log(DEBUG, message); }
void info(const std::string& message) { log(INFO, message); }
void warning(const std::string& message) { log(WARNING, message); }
void error(const std::string& message) { log(ERROR, message); }
void critical(const std::string& message) { log(CRITICAL, message); }
void call(const std::string& operation, const std::string& message) {
    log(operationLevel(operation), message);
}

// ---- configuration ---------------------------------------------------------------------

namespace {

struct HandlerKind {
    std::vector<std::string> keys;
    HandlerFactory make;
};

std::shared_ptr<Handler> makeFileHandler(const Dict& entry) {
    const Dict& filename = at(entry, "filename");
    const Dict mode = get(entry, "mode", "a");
    if (!filename.is_string() || !mode.is_string()) throw ValueError("filename and mode must be texts");
    return std::make_shared<FileHandler>(filename.get<std::string>(), mode.get<std::string>());
}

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
    const HandlerKind* kind;
    std::optional<int> level;
    std::shared_ptr<const Formatter> formatter;
};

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
        if (!entry.is_object()) tableError(where, "must be a table");
        const Dict kindName = get(entry, "kind");
        if (!kindName.is_string()) tableError(where, "needs a kind");
        const auto kind = handlerKinds().find(kindName.get<std::string>());
        if (kind == handlerKinds().end())
            tableError(where, fmt::format("unknown kind '{}'", kindName.get<std::string>()));
        std::vector<std::string> allowed{"kind", "level", "formatter"};
        allowed.insert(allowed.end(), kind->second.keys.begin(), kind->second.keys.end());
        checkKeys(entry, allowed, where);
        HandlerSpec spec{name, &entry, &kind->second, readLevel(entry, where), nullptr};
        if (entry.contains("formatter")) {
            const Dict& f = entry["formatter"];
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
    spec.handlers = readHandlers(table);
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
        } catch (const std::filesystem::filesystem_error& e) {
            tableError("handlers." + spec.name, e.what());
        }
        if (spec.level) h->level = *spec.level;
        h->formatter = spec.formatter;
        built[spec.name] = std::move(h);
    }
    return built;
}

void configureLogger(Logger& logger, const LoggerSpec& spec,
                     const std::map<std::string, std::shared_ptr<Handler>>& handlers) {
    if (spec.level) logger.setLevel(*spec.level);
    logger.clearHandlers();
    for (const auto& name : spec.handlers) logger.addHandler(handlers.at(name));
    if (spec.propagate) logger.setPropagate(*spec.propagate);
    logger.setDisabled(false);
}

bool belowNamed(const std::string& name, const std::vector<LoggerSpec>& named) {
    return std::any_of(named.begin(), named.end(),
                       [&](const LoggerSpec& s) { return name.starts_with(s.name + "."); });
}

bool isNamed(const std::string& name, const std::vector<LoggerSpec>& named) {
    return std::any_of(named.begin(), named.end(), [&](const LoggerSpec& s) { return s.name == name; });
}

}  // namespace

void registerHandlerKind(const std::string& kind, std::vector<std::string> keys, HandlerFactory make) {
    handlerKinds()[kind] = HandlerKind{std::move(keys), std::move(make)};
}

void applyConfig(const Dict& table) {
    const TableSpec spec = readTable(table);
    const auto handlers = buildHandlers(spec.handlers);
    const std::vector<Logger*> existing = Registry::get().existing();
    if (spec.root) configureLogger(Registry::get().root(), *spec.root, handlers);
    for (const LoggerSpec& l : spec.loggers) configureLogger(getLogger(l.name), l, handlers);
    for (Logger* l : existing) {
        if (isNamed(l->name(), spec.loggers)) continue;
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

void resetForTest() {
    Registry::get().reset();
    levels() = builtinLevels();
}

}  // namespace base::log
