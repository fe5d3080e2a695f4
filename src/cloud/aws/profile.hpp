// The shared AWS configuration files (~/.aws/credentials and ~/.aws/config) and the profile
// the environment selects in them. Each file is read once per process, the first time its
// path (AWS_SHARED_CREDENTIALS_FILE, AWS_CONFIG_FILE or the default) is asked for; the
// profile is selected afresh on every ask.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace cloud::aws {

// Keys of one profile section, lower-cased, values trimmed.
using ProfileSettings = std::map<std::string, std::string>;

// AWS_DEFAULT_PROFILE, else AWS_PROFILE, else "default".
std::string profileName();
// True when the environment names a profile (a missing one is then an error).
bool profileNamedByEnvironment();

// The profile's section of the shared credentials file ([name]) or of the config file
// ([profile name], or [default]); nullopt when the file or the section is not there.
std::optional<ProfileSettings> credentialsFileProfile(const std::string& name);
std::optional<ProfileSettings> configFileProfile(const std::string& name);

// One setting of the selected profile from the config file; empty when not set.
std::string configSetting(const std::string& key);

// Tests only: forget the files read, so the next ask reads them as a new process would.
void forgetProfileFilesForTest();

}  // namespace cloud::aws
