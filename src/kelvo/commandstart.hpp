// The start-up that the YAML-driven changing commands share: the YAML file check, the log set-up
// with the console at INFO, the command line in the log, and the controller login.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ipnet.hpp"
#include "base/value.hpp"

namespace kelvo {

// The controller session of a run: the API base "https://<controller_ip>/v1/" (callers append
// "api") and the login id.
struct ControllerSession {
    std::string controller_ip;
    std::string api_ep_url;
    std::string CID;
};

class CommandStart {
public:
    CommandStart() = delete;

    // The path of the --yaml_file option (null when not given). Ends the command (base::Exit{1})
    // with its message on standard output when it is missing, empty, or names no regular file.
    static std::string requireYamlFile(const base::Dict& yamlFileOption);

    // The YAML of the commands that also take --s3_yaml_download: that option when given (any
    // text, an empty one too; a failed download ends the command, base::Exit{1}, with its line
    // on standard output), else a non-empty --yaml_file. nullopt, after the missing-YAML line
    // on standard output, when neither is there.
    static std::optional<std::string> chooseYamlSource(const base::Dict& s3Option, const base::Dict& yamlFileOption);
    // input_file itself when it names a regular file; else ends the command (base::Exit{1})
    // with missingLine ("YAML File <input_file> does not exist" when not given) and the line of
    // whyNoFile on standard output.
    static std::string requireRegularFile(const std::string& input_file);
    static std::string requireRegularFile(const std::string& input_file, const std::string& missingLine);
    // Why path names no regular file, as the line shown after the missing-file line: it is a
    // directory, there is no file of that name (a relative name with the working folder it was
    // looked for in), it cannot be looked at, or it is some other kind of entry. Empty for an
    // empty path, where the line before has said that no file was given.
    static std::string whyNoFile(const std::string& path);

    // Loads the YAML, runs the command's own check of it (when given; a failure there ends the
    // command as the loader's do, before any log), points the log files at
    // <terraform_output>/log, raises the console to INFO, applies the logging table and logs
    // commandLine between the rulers.
    static base::Dict loadYamlAndSetUpLogs(
        const std::string& input_file, const std::string& commandLine,
        const std::function<void(const base::Dict& accounts_data, const std::string& source)>& check = {});

    // What is wrong when target_location, the folder of an account, is no folder: "account
    // folder <it> not found" (or "is not a folder"), for a relative one with the working folder it
    // was looked for in. nullopt when it is a folder.
    static std::optional<std::string> missingAccountFolder(const std::string& target_location);
    // Ends the command (base::Exit{1}) after an error line ("**Error** " and the text above) when
    // the account folder that the command reads is no folder.
    static void requireAccountFolder(const std::string& target_location);

    // Ends the command (base::Exit{1}) after an error line when account_info of the YAML
    // input_file lists no account: a run over none would end as if it had done its work.
    static void requireAccounts(const base::Dict& accounts_data, const std::string& input_file);

    // The VPC CIDR limits of the option dictionary, expect_vpc_prefixes and allow_vpc_cidrs, as
    // network texts.
    static void readCidrLimits(const base::Dict& accounts_data, base::Dict& YAML);
    // The networks as their texts, in order: how the option dictionaries keep address ranges.
    static base::Dict networkTexts(const std::vector<base::ipnet::Network>& networks);

    // The credentials of an account entry: its assumed role, or with spoke_access_key_and_secret
    // of the global options empty fields, so the clients use the environment's credentials.
    static base::Dict accountCredentials(const base::Dict& YAML, const base::Dict& entry);

    // Controller credentials (args holds ctrl_user) and login; a missing user or a refused
    // login ends the command with status 1.
    static ControllerSession loginToController(const base::Dict& accounts_data, const base::Dict& args);

    // The reason a command's "stopped:" line gives for a failure: a missing key is named as
    // such, with the VPC in work when there is one; any other failure gives its own text, on
    // one line.
    static std::string stopReason(const std::exception& e, const std::string& vpcId = "");
    // Logs a command's stop line, then the notes of the failure that stopped it, each as an
    // error line of its own.
    static void logStop(const std::string& line, const std::exception& e);
};

}  // namespace kelvo
