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

// Profile name to settings: the credentials file names them "[name]", the config file
// "[profile name]" (or "[default]"), where a later section naming the same profile wins.
using Profiles = std::map<std::string, ProfileSettings>;
enum class FileKind { credentials, config };

Profiles profilesOf(Sections sections, FileKind kind) {
    if (kind == FileKind::credentials) return sections;
    Profiles profiles;
    for (auto& [section, settings] : sections)
        if (const auto name = configSectionProfile(section)) profiles[*name] = std::move(settings);
    return profiles;
}

Profiles readProfiles(const std::string& path, FileKind kind) {
    struct stat st {};
    // Not a regular file (missing, /dev/null, a FIFO that would block): no profiles.
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    std::ifstream in(path);
    return profilesOf(parseIni(in), kind);
}

// Each path is read the first time it is asked for and kept for the process, as the SDKs
// read these files once per session: later clients, calls and role assumptions read no file
// and scan no section, while a path changed in the environment is a new file.
struct ProfileStore {
    std::mutex mutex;
    std::map<std::pair<FileKind, std::string>, std::shared_ptr<const Profiles>> files;
};

ProfileStore& store() {
    static ProfileStore s;
    return s;
}

std::shared_ptr<const Profiles> profilesIn(const std::string& path, FileKind kind) {
    std::lock_guard lock(store().mutex);
    auto& file = store().files[{kind, path}];
    if (!file) file = std::make_shared<const Profiles>(readProfiles(path, kind));
    return file;
}

const ProfileSettings* findProfile(const Profiles& profiles, const std::string& name) {
    const auto found = profiles.find(name);
    return found == profiles.end() ? nullptr : &found->second;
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
    const auto profiles = profilesIn(credentialsFilePath(), FileKind::credentials);
    if (const auto* settings = findProfile(*profiles, name)) return *settings;
    return std::nullopt;
}

std::optional<ProfileSettings> configFileProfile(const std::string& name) {
    const auto profiles = profilesIn(configFilePath(), FileKind::config);
    if (const auto* settings = findProfile(*profiles, name)) return *settings;
    return std::nullopt;
}

std::string configSetting(const std::string& key) {
    const auto profiles = profilesIn(configFilePath(), FileKind::config);
    const auto* settings = findProfile(*profiles, profileName());
    if (!settings) return {};
    const auto found = settings->find(key);
    return found == settings->end() ? std::string() : found->second;
}

void forgetProfileFilesForTest() {
    std::lock_guard lock(store().mutex);
    store().files.clear();
}

}  // namespace cloud::aws
