// Files written for a test world: "@<kind>.<name>@" stands for the id the cloud gave that
// resource and "@<var>@" for a value of the test's, so one migration file or golden copy fits
// every seeding of the world whatever ids the cloud hands out.
#include "support/world/placeholders.hpp"

#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include "base/error.hpp"

namespace testsupport::world {
namespace {

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

}  // namespace

Placeholders::Placeholders(const World& world, const std::map<std::string, std::string>& vars)
    : Placeholders(world, base::Dict::object(), vars) {}

Placeholders::Placeholders(const World& world, const base::Dict& azureIds,
                           const std::map<std::string, std::string>& vars)
    : Placeholders(world.ids(), azureIds, vars) {}

Placeholders::Placeholders(const base::Dict& ids, const base::Dict& azureIds,
                           const std::map<std::string, std::string>& vars) {
    for (const auto& [account, kinds] : ids.items())
        for (const auto& [kind, names] : kinds.items())
            for (const auto& [name, id] : names.items()) add(kind, name, id.get<std::string>());
    for (const auto& [kind, names] : azureIds.items())
        for (const auto& [name, id] : names.items()) add("azure", kind + "." + name, id.get<std::string>());
    for (const auto& [name, value] : vars) pairs_.emplace_back(value, "@" + name + "@");
    std::stable_sort(pairs_.begin(), pairs_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

void Placeholders::add(const std::string& kind, const std::string& name, const std::string& value) {
    pairs_.emplace_back(value, "@" + kind + "." + name + "@");
}

std::string Placeholders::fill(std::string text) const {
    for (const auto& [value, placeholder] : pairs_) text = replaced(text, placeholder, value);
    // Whatever is left in placeholder form would reach the migration file as it stands.
    static const std::regex left(R"(@([A-Za-z][A-Za-z0-9_-]*)(\.[^@\s]+)?@)");
    std::smatch found;
    if (!std::regex_search(text, found, left)) return text;
    if (found[2].matched) throw base::ValueError(fmt::format("the world has no {}", found.str()));
    throw base::ValueError(fmt::format("no value for {} (--set {}=<value>)", found.str(), found[1].str()));
}

std::string Placeholders::normalized(std::string text) const {
    for (const auto& [value, placeholder] : pairs_)
        if (!value.empty()) text = replaced(text, value, placeholder);
    return text;
}

}  // namespace testsupport::world
