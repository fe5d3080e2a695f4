// A small logging facility: a tree of dotted loggers, handlers with levels and formatters,
// configuration applied from one table.
#include "base/log/log.hpp"

#include <map>

namespace base::log {
namespace {

std::map<std::string, std::unique_ptr<Logger>>& registry() {
    static std::map<std::string, std::unique_ptr<Logger>> loggers;
    return loggers;
}

std::string parentName(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(0, dot);
}

int effectiveLevel(const std::string& name) {
    for (std::string n = name;; n = parentName(n)) {
        const int l = getLogger(n).level();
        if (l != NOTSET || n.empty()) return l == NOTSET ? WARNING : l;
    }
}

}  // namespace

void Logger::log(int level, const std::string& message) {
    if (level < effectiveLevel(name_)) return;
    const Record record{name_, level, message, clock::now()};
    for (Logger* l = this;;) {
        for (const auto& h : l->handlers()) {
            if (level >= h->level) h->emit(record);
        }
        if (!l->propagate() || l->name().empty()) break;
        l = &getLogger(parentName(l->name()));
    }
}

Logger& getLogger(const std::string& name) {
    auto& slot = registry()[name];
    if (!slot) slot = std::make_unique<Logger>(name);
    return *slot;
}

}  // namespace base::log
