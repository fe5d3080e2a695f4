// A small logging facility: a tree of dotted loggers, handlers with levels and formatters,
// configuration applied from one table.
#pragma once

#include <memory>
#include <string>
#include <vector>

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
    std::string name;       // the logger that made it
    int level = NOTSET;
    std::string message;    // already formatted by the caller; never re-expanded
    clock::TimePoint created;
};

class Handler {
public:
    virtual ~Handler() = default;
    virtual void emit(const Record& record) = 0;
    int level = NOTSET;
};

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    void log(int level, const std::string& message);
    void debug(const std::string& m) { log(DEBUG, m); }
    void info(const std::string& m) { log(INFO, m); }
    void warning(const std::string& m) { log(WARNING, m); }
    void error(const std::string& m) { log(ERROR, m); }
    void critical(const std::string& m) { log(CRITICAL, m); }

    void setLevel(int level) { level_ = level; }
    int level() const { return level_; }
    void setPropagate(bool p) { propagate_ = p; }
    bool propagate() const { return propagate_; }
    void addHandler(std::shared_ptr<Handler> h) { handlers_.push_back(std::move(h)); }
    void clearHandlers() { handlers_.clear(); }
    const std::vector<std::shared_ptr<Handler>>& handlers() const { return handlers_; }

private:
    std::string name_;
    int level_ = NOTSET;
    bool propagate_ = true;
    std::vector<std::shared_ptr<Handler>> handlers_;
};

// The logger of that dotted name ("" is the root); the same object on every call.
Logger& getLogger(const std::string& name);

}  // namespace base::log
