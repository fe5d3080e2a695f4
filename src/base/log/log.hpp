// A small logging facility: a tree of dotted loggers, handlers with levels and formatters,
// configuration applied from one table.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/value.hpp"

namespace base::log {

inline constexpr int NOTSET = 0;
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;

struct Record {
    std::string name;  // the logger that made it
    int level = NOTSET;
    std::string message;  // already formatted by the caller; never re-expanded
    clock::TimePoint created;
};

// ---- levels ----------------------------------------------------------------------------

// The name a record at that level shows ("Level 12" for a level nobody named).
std::string levelName(int level);
// The level of that name, where one was given or added.
std::optional<int> levelNumber(const std::string& name);
// Names a level: records at it show the name, and the name is accepted as a level.
void addLevelName(int level, const std::string& name);

// Level constants by name: the built-in ones beside those added at run time.
std::optional<int> levelConstant(const std::string& name);
void addLevelConstant(const std::string& name, int level);

// A named operation logging at one level, added at run time: every logger answers to it
// through Logger::call, and the facility through call() (through the root logger).
void addLevelOperation(const std::string& operation, int level);

// True when the facility has a level name, level constant or operation of that name.
bool facilityHas(const std::string& name);
// True when loggers have an operation of that name (built in or added).
bool loggerHas(const std::string& name);

// ---- formatters and handlers -----------------------------------------------------------

// "YYYY-MM-DD hh:mm:ss,mmm" in local time.
std::string asctime(clock::TimePoint t);

// Turns a record into its line. Knows %(asctime)s, %(name)s, %(levelname)s, %(message)s
// and %%; any other use of % is refused when the formatter is made.
class Formatter {
public:
    explicit Formatter(const std::string& format = "%(message)s");
    std::string format(const Record& record) const;

private:
    enum class Field { Text, AscTime, Name, LevelName, Message };
    struct Piece {
        Field field;
        std::string text;
    };
    std::vector<Piece> pieces_;
};

class Handler {
public:
    Handler() = default;
    explicit Handler(int lvl) : level(lvl) {}
    virtual ~Handler() = default;

    // Passes the record to emit unless its level is below this handler's.
    void handle(const Record& record);
    virtual void emit(const Record& record) = 0;
    // The record's line through the formatter, or the message alone without one.
    std::string format(const Record& record) const;

    int level = NOTSET;
    std::shared_ptr<const Formatter> formatter;
};

// Writes each line to an open stream and flushes it at once. A failed write is reported on
// stderr the first time only and never stops the caller.
class StreamHandler : public Handler {
public:
    StreamHandler();  // standard error
    void emit(const Record& record) override;

protected:
    StreamHandler(std::FILE* stream, std::string target);

private:
    void write(const std::string& line);

    std::mutex mutex_;
    std::FILE* stream_;
    std::string target_;
    bool reported_ = false;
};

// A log file that cannot be opened: what() is the one line a command shows for it, "Cannot open
// the log file <path>: <cause>", the path made absolute so that no working folder is guessed.
class LogFileError : public std::runtime_error {
public:
    LogFileError(const std::string& path, const std::string& cause);
    // path made absolute, as given where that fails: how the line names a path.
    static std::string absoluteForm(const std::string& path);
};

// A log file opened at construction: mode "a" appends (creating the file), "w" empties it.
// An unusable mode is a ValueError; a file that cannot be opened a LogFileError.
class FileHandler : public StreamHandler {
public:
    explicit FileHandler(const std::string& path, const std::string& mode = "a");
    ~FileHandler() override;
    FileHandler(const FileHandler&) = delete;
    FileHandler& operator=(const FileHandler&) = delete;

    const std::string& path() const { return path_; }

private:
    FileHandler(std::FILE* file, const std::string& path);

    std::FILE* file_;
    std::string path_;
};

// ---- loggers ---------------------------------------------------------------------------

class Logger {
public:
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // "root" for the root logger.
    const std::string& name() const { return name_; }

    void log(int level, const std::string& message);
    void debug(const std::string& m) { log(DEBUG, m); }
    // Formats only when DEBUG is on, so a debug line costs a normal run nothing.
    template <class... A>
    void debug(fmt::format_string<A...> format, A&&... args) {
        if (isEnabledFor(DEBUG)) log(DEBUG, fmt::format(format, std::forward<A>(args)...));
    }
    void info(const std::string& m) { log(INFO, m); }
    void warning(const std::string& m) { log(WARNING, m); }
    void error(const std::string& m) { log(ERROR, m); }
    void critical(const std::string& m) { log(CRITICAL, m); }
    // Logs at the level of an operation added with addLevelOperation; a name never added
    // is a ValueError.
    void call(const std::string& operation, const std::string& message);
    // The DETAIL lines: call("detail", m), so only once that operation was added.
    void detail(const std::string& m) { call("detail", m); }

    // Own level or, without one, the nearest ancestor's; decides which records are made.
    int getEffectiveLevel() const;
    bool isEnabledFor(int level) const;

    void setLevel(int level) { level_ = level; }
    int level() const { return level_; }
    void setPropagate(bool p) { propagate_ = p; }
    bool propagate() const { return propagate_; }
    // A disabled logger drops every record (applyConfig switches off foreign loggers).
    void setDisabled(bool d) { disabled_ = d; }
    bool disabled() const { return disabled_; }
    void addHandler(std::shared_ptr<Handler> h) { handlers_.push_back(std::move(h)); }
    // Takes that handler off; the others stay, in their order.
    void removeHandler(const std::shared_ptr<Handler>& h) { std::erase(handlers_, h); }
    void clearHandlers() { handlers_.clear(); }
    const std::vector<std::shared_ptr<Handler>>& handlers() const { return handlers_; }
    // The nearest existing ancestor; none for the root.
    Logger* parent() const { return parent_; }

private:
    friend class Registry;
    explicit Logger(std::string name) : name_(std::move(name)) {}
    void callHandlers(const Record& record);

    std::string name_;
    int level_ = NOTSET;
    bool propagate_ = true;
    bool disabled_ = false;
    Logger* parent_ = nullptr;
    std::vector<std::shared_ptr<Handler>> handlers_;
};

// The logger of that dotted name ("" is the root); the same object on every call.
Logger& getLogger(const std::string& name);

// Logging through the root logger.
void log(int level, const std::string& message);
void debug(const std::string& message);
void info(const std::string& message);
void warning(const std::string& message);
void error(const std::string& message);
void critical(const std::string& message);
void call(const std::string& operation, const std::string& message);

// ---- configuration ---------------------------------------------------------------------

// Makes a handler of a custom kind from its table entry; level and formatter are set after.
using HandlerFactory = std::function<std::shared_ptr<Handler>(const Dict& entry)>;

// Lets a table name a handler kind of its own; `keys` are the entry keys the kind takes
// besides kind, level and formatter. Built-in kinds: "stream" (standard error) and "file"
// (filename, mode "a" or "w").
void registerHandlerKind(const std::string& kind, std::vector<std::string> keys, HandlerFactory make);

// Applies a table with the keys version (1), formatters, handlers, root and loggers:
// builds every formatter and handler (opening the files), sets the root logger and the named
// loggers, resets existing loggers below a named one so they pass records on, and switches
// off every other existing logger. A bad table is a ValueError and leaves every logger as it was.
void applyConfig(const Dict& table);

// Tests only: every logger back to its state at start-up and added levels and operations
// gone. Loggers stay the same objects, so references held by modules remain valid.
void resetForTest();

}  // namespace base::log
