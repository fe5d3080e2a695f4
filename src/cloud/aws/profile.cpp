// The shared AWS configuration files (~/.aws/credentials and ~/.aws/config) and the profile
// the environment selects in them.
#include "cloud/aws/profile.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "base/text.hpp"

namespace cloud::aws {
namespace {

using base::text::env;
using base::text::lower;
using base::text::trim;
using Sections = std::map<std::string, ProfileSettings>;

std::string expandHome(const std::string& path) {
    if (path == "~" || path.rfind("~/", 0) == 0) return env("HOME") + path.substr(1);
    return path;
}

// INI as the SDKs read it: [section] headers, "key = value" or "key: value", full-line
// comments with '#' or ';', indented lines continuing the previous value.
Sections parseIni(std::istream& in) {
    Sections sections;
    ProfileSettings* section = nullptr;
    std::string* lastValue = nullptr;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string text = trim(line);
        if (text.empty() || text[0] == '#' || text[0] == ';') continue;
        if (std::isspace(static_cast<unsigned char>(line[0])) && lastValue) {
            *lastValue += "\n" + text;
            continue;
        }
        if (text.front() == '[' && text.back() == ']') {
            section = &sections[text.substr(1, text.size() - 2)];
            lastValue = nullptr;
            continue;
        }
        const auto split = text.find_first_of("=:");
        if (!section || split == std::string::npos) continue;
        lastValue = &((*section)[lower(trim(text.substr(0, split)))] = trim(text.substr(split + 1)));
    }
    return sections;
}

// Parsed once per file and again only when the file changes.
std::shared_ptr<const Sections> loadIni(const std::string& path) {
    static std::mutex mutex;
    static std::map<std::string, std::pair<std::string, std::shared_ptr<const Sections>>> cache;
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::make_shared<const Sections>();
    const std::string stamp = fmt::format("{}:{}:{}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size);
    std::lock_guard lock(mutex);
    auto& entry = cache[path];
    if (entry.first != stamp || !entry.second) {
        std::ifstream in(path);
        entry = {stamp, std::make_shared<const Sections>(parseIni(in))};
    }
    return entry.second;
}

std::string credentialsFilePath() {
    const std::string path = env("AWS_SHARED_CREDENTIALS_FILE");
    return expandHome(path.empty() ? "~/.aws/credentials" : path);
}

std::string configFilePath() {
    const std::string path = env("AWS_CONFIG_FILE");
    return expandHome(path.empty() ? "~/.aws/config" : path);
}

// "profile name" (quotes allowed around the name) names a profile; so does "default".
std::optional<std::string> configSectionProfile(const std::string& section) {
    if (section == "default") return section;
    std::istringstream words(section);
    std::string keyword, name, extra;
    if (!(words >> keyword >> name) || keyword != "profile" || (words >> extra)) return std::nullopt;
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
        name = name.substr(1, name.size() - 2);
    return name;
}

}  // namespace

std::string profileName() {
    for (const char* name : {"AWS_DEFAULT_PROFILE", "AWS_PROFILE"})
        if (const std::string value = env(name); !value.empty()) return value;
    return "default";
}

bool profileNamedByEnvironment() {
    return !env("AWS_DEFAULT_PROFILE").empty() || !env("AWS_PROFILE").empty();
}

std::optional<ProfileSettings> credentialsFileProfile(const std::string& name) {
    const auto sections = loadIni(credentialsFilePath());
    const auto found = sections->find(name);
    if (found == sections->end()) return std::nullopt;
    return found->second;
}

std::optional<ProfileSettings> configFileProfile(const std::string& name) {
    const auto sections = loadIni(configFilePath());
    std::optional<ProfileSettings> result;
    for (const auto& [section, settings] : *sections)
        if (configSectionProfile(section) == name) result = settings;
    return result;
}

std::string configSetting(const std::string& key) {
    const auto settings = configFileProfile(profileName());
    if (!settings) return {};
    const auto found = settings->find(key);
    return found == settings->end() ? std::string() : found->second;
}

}  // namespace cloud::aws
