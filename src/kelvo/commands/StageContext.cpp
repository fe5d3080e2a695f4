// What the stages of a staged command and their mementos see of the director that runs them.
#include "kelvo/commands/StageContext.hpp"

#include <fmt/format.h>

namespace kelvo::commands {

const std::any& ExtState::entry(const std::string& key) const {
    const auto found = entries_.find(key);
    if (found == entries_.end()) throw base::KeyError(key);
    return found->second;
}

std::string ExtState::wrongTypeMessage(const std::string& key) {
    return fmt::format("EXT_STATE holds {} as another kind of value than its reader takes", key);
}

}  // namespace kelvo::commands
