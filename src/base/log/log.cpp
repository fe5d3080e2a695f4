// A small logging facility: levels, formatters and handlers, the tree of dotted loggers. The
// configuration table is read in config.cpp.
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
#include "base/log/internal.hpp"

namespace base::log {

// ---- levels ----------------------------------------------------------------------------

namespace {

// Carries a log message from a logger to its outputs and keeps the two shared states this needs:
// the level tables and the registry of loggers. A logger first compares the level with its
// effective level, found by walking up its parents, then offers one record to its own handlers and
// to those of its ancestors. Each handler applies its own level, turns the record into a line
// through its formatter and writes it. Loggers are created on first request, linked into a tree by
// their dotted names and kept from then on, so references to them stay usable.
struct Levels {
    // One name per number, the last one added winning; this is what gets printed.
    std::map<int, std::string> names;
    // Several names may share a number: after addLevelName(20, "NOTE"), level 20 prints as NOTE,
    // but INFO still reads as 20.
    std::map<std::string, int> numbers;
    // Kept apart from the names: addLevelName does not add a constant, nor addLevelConstant a
    // name.
    std::map<std::string, int> constants;
    // Starts empty and is filled by addLevelOperation alone; call() finds its level here.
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

// Hands out the one mutable set of tables, which the add functions change and resetForTest
// overwrites as a whole.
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

// Looks only at added operations. The fixed ones such as info are functions of their own and have
// no entry here.
int operationLevel(const std::string& operation) {
    const auto& ops = levels().operations;
    const auto it = ops.find(operation);
    if (it == ops.end()) throw ValueError(fmt::format("no logging operation named '{}'", operation));
    return it->second;
}

}  // namespace

// An unnamed number still gives a text, for example "Level 15", so formatting a record does not
// fail on it.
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

// True if the name is taken in any sense: as a level name, a constant, an added operation or a
// fixed part of the interface.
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
    // Integer division rounds toward zero, so times before 1970 need the shift to round down. For
    // ms = -1 this gives (-1 - 999) / 1000 = -1 second, and the milliseconds become -1 + 1000 =
    // 999 instead of a negative number.
    const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    const auto millis = static_cast<int>(ms - static_cast<long long>(seconds) * 1000);
    std::tm local{};
    // The reentrant form fills our own struct; std::localtime would share one buffer between
    // threads.
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return fmt::format("{},{:03d}", text, millis);
}

// Parses the format once into pieces, so that format() only has to join them. "%(name)s:
// %(message)s" becomes the field Name, the text ": " and the field Message. Anything else after a
// percent sign, or an unknown field, throws ValueError here and not at the first record.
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
        // Must come before the field test, which would reject the second percent sign.
        if (i + 1 < format.size() && format[i + 1] == '%') {
            text += '%';
            ++i;
            continue;
        }
        const auto close = format.find(')', i);
        // The bounds are tested before each character is read, so a format that ends in "%" or
        // "%(name)" is reported and not read past its end.
        if (i + 1 >= format.size() || format[i + 1] != '(' || close == std::string::npos ||
            close + 1 >= format.size() || format[close + 1] != 's') {
            throw ValueError(
                fmt::format("invalid log format '{}': only %(field)s and %% may follow %", format));
        }
        // In "%(name)s" at i = 0, close is 6, so the key is the 4 characters from index 2.
        const std::string key = format.substr(i + 2, close - i - 2);
        const auto field = fields.find(key);
        if (field == fields.end()) {
            throw ValueError(fmt::format("invalid log format '{}': unknown field '{}'", format, key));
        }
        if (!text.empty()) pieces_.push_back({Field::Text, std::move(text)});
        // A moved-from string has no specified content, so it is emptied before collecting the
        // next text.
        text.clear();
        pieces_.push_back({field->second, {}});
        // Now at the "s"; the loop's own increment steps past it.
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
            // The name is looked up while formatting, so a level renamed later prints under its
            // new name from then on.
            case Field::LevelName: line += levelName(record.level); break;
            case Field::Message: line += record.message; break;
        }
    }
    return line;
}

void Handler::handle(const Record& record) {
    // A handler's level is a second threshold, independent of the logger's; a record exactly at
    // the level passes.
    if (record.level >= level) emit(record);
}

std::string Handler::format(const Record& record) const {
    // Without a formatter the line is the bare message.
    return formatter ? formatter->format(record) : record.message;
}

StreamHandler::StreamHandler() : StreamHandler(stderr, "standard error") {}

// The stream is borrowed: this class writes to it but does not close it. The target only names it
// in the error message.
StreamHandler::StreamHandler(std::FILE* stream, std::string target)
    : stream_(stream), target_(std::move(target)) {}

// The line break is joined on beforehand, so that the whole line goes through one locked write.
void StreamHandler::emit(const Record& record) { write(format(record) + "\n"); }

void StreamHandler::write(const std::string& line) {
    const std::lock_guard lock(mutex_);  // whole lines, whichever thread logs
    // A short write skips the flush, so errno still belongs to the first failure.
    if (std::fwrite(line.data(), 1, line.size(), stream_) == line.size() && std::fflush(stream_) == 0) return;
    // Saved at once, because the calls below may change errno.
    const int err = errno;
    std::clearerr(stream_);
    // Reported once per handler, so a full disk does not produce a message for every record. Later
    // lines are still tried.
    if (reported_) return;
    reported_ = true;
    std::fprintf(stderr, "Logging error: cannot write to %s: %s\n", target_.c_str(), std::strerror(err));
}

std::string LogFileError::absoluteForm(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    // If the path cannot be made absolute, the given form is used, so that the real cause still
    // gets reported.
    return error ? path : absolute.string();
}

LogFileError::LogFileError(const std::string& path, const std::string& cause)
    : std::runtime_error(fmt::format("Cannot open the log file {}: {}", absoluteForm(path), cause)) {}

namespace {

// The caller owns the returned file and must close it. A wrong mode is a ValueError, a failed open
// a LogFileError; buildHandlers relies on the difference.
std::FILE* openLogFile(const std::string& path, const std::string& mode) {
    if (mode != "a" && mode != "w") {
        throw ValueError(fmt::format("log file mode must be \"a\" or \"w\", not \"{}\"", mode));
    }
    // Close-on-exec: the scripts a command starts must not inherit its log files.
    std::FILE* file = std::fopen(path.c_str(), mode == "a" ? "ae" : "we");
    if (file == nullptr) throw LogFileError(path, std::strerror(errno));
    // Unbuffered: each line goes out in one write, and a failed one leaves nothing behind.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

}  // namespace

// The file is opened before any part of the object exists, so when opening throws there is nothing
// to close.
FileHandler::FileHandler(const std::string& path, const std::string& mode)
    : FileHandler(openLogFile(path, mode), path) {}

FileHandler::FileHandler(std::FILE* file, const std::string& path)
    : StreamHandler(file, path), file_(file), path_(path) {}

// Loggers share their handlers, so this runs when the last one holding this handler lets go of it.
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
        // Only the empty name means the root. The root prints as "root", but asking for "root"
        // gives an ordinary logger below it.
        if (name.empty()) return root_;
        const std::lock_guard lock(mutex_);
        if (const auto it = loggers_.find(name); it != loggers_.end()) return *it->second;
        std::unique_ptr<Logger> made(new Logger(name));
        // Links the new logger in both directions before it is published: up to its closest
        // existing ancestor, then down to the loggers that now belong under it. Both helpers read
        // loggers_ and count on the lock taken above.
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

    // Resets the loggers in place and does not erase them, because callers keep references and
    // children keep parent pointers. Each but the root goes back to NOTSET and so inherits again.
    void reset() {
        resetLogger(root_, WARNING);
        for (auto& [name, logger] : loggers_) resetLogger(*logger, NOTSET);
    }

private:
    // The root starts with a real level, so new loggers, which inherit, let WARNING and above
    // through until something is configured.
    Registry() { root_.level_ = WARNING; }

    static void resetLogger(Logger& l, int level) {
        l.level_ = level;
        l.propagate_ = true;
        l.disabled_ = false;
        l.handlers_.clear();
    }

    // Cuts the name at its dots from the right: for "a.b.c" it tries "a.b", then "a", then settles
    // for the root. Ancestors that were never requested are skipped, not created. The test dot > 0
    // also keeps dot - 1 from wrapping around.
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
        // The map is sorted, so all names starting with the prefix lie side by side from
        // lower_bound on.
        for (auto it = loggers_.lower_bound(prefix); it != loggers_.end() && it->first.starts_with(prefix);
             ++it) {
            Logger* parent = it->second->parent_;
            // The parent of such a logger is the root or lies on the same dotted path, so a
            // shorter name means higher up. Making "a.b" moves "a.b.c" from "a" to "a.b", but
            // making "a" leaves it under an existing "a.b". The root needs its own test, as its
            // name "root" may be longer than the new one.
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
    // The one place where logger levels count: once past it, the record reaches the ancestors'
    // handlers whatever levels those ancestors have.
    if (!isEnabledFor(level)) return;
    callHandlers(Record{name_, level, message, clock::now()});
}

void Logger::call(const std::string& operation, const std::string& message) {
    log(operationLevel(operation), message);
}

// The nearest level that is not NOTSET wins. Propagation plays no part, so a logger that does not
// propagate still inherits its level.
int Logger::getEffectiveLevel() const {
    for (const Logger* l = this; l != nullptr; l = l->parent_) {
        if (l->level_ != NOTSET) return l->level_;
    }
    return NOTSET;
}

// Disabling holds for this logger alone: records from its children still reach its handlers.
bool Logger::isEnabledFor(int level) const { return !disabled_ && level >= getEffectiveLevel(); }

void Logger::callHandlers(const Record& record) {
    bool found = false;
    // A logger that does not propagate still serves its own handlers; the walk ends after it.
    for (Logger* l = this; l != nullptr; l = l->propagate_ ? l->parent_ : nullptr) {
        for (const auto& h : l->handlers_) {
            // Set for a handler met, even if its level turns the record down, so a deliberately
            // quiet handler does not wake the last resort.
            found = true;
            h->handle(record);
        }
    }
    if (!found) lastResort().handle(record);
}

Logger& getLogger(const std::string& name) { return Registry::get().logger(name); }

std::vector<Logger*> detail::existingLoggers() { return Registry::get().existing(); }

// The free functions all end at the root logger, so only the root's level and handlers apply to
// them.
void log(int level, const std::string& message) { Registry::get().root().log(level, message); }
void debug(const std::string& message) { log(DEBUG, message); }
void info(const std::string& message) { log(INFO, message); }
void warning(const std::string& message) { log(WARNING, message); }
void error(const std::string& message) { log(ERROR, message); }
void critical(const std::string& message) { log(CRITICAL, message); }
void call(const std::string& operation, const std::string& message) {
    log(operationLevel(operation), message);
}

// Restores levels and loggers only; handler kinds added with registerHandlerKind stay registered.
void resetForTest() {
    Registry::get().reset();
    levels() = builtinLevels();
}

}  // namespace base::log
