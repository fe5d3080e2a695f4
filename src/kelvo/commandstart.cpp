// The start-up that the YAML-driven changing commands share.
#include "kelvo/commandstart.hpp"

#include <filesystem>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "base/text.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/aws.hpp"
#include "kelvo/commonkit.hpp"

namespace kelvo {

// Takes a YAML-driven command from its options to the point where it can work on accounts: choose
// and check the input file, load it, set up logging, check the accounts and their folders, then
// obtain credentials and a controller session. Problems with the input file are printed to
// standard output, because logging is configured only from the loaded YAML; the account checks use
// the logger and belong after loadYamlAndSetUpLogs. The require methods explain the problem and
// throw base::Exit{1}, while chooseYamlSource and missingAccountFolder can return their finding
// and leave the decision to the caller.
std::string CommandStart::requireYamlFile(const base::Dict& yamlFileOption) {
    if (!yamlFileOption.is_string() || yamlFileOption.get<std::string>().empty()) {
        std::cout << "Missing input yaml! Please use --yaml_file to specify the local filename" << std::endl;
        throw base::Exit{1};
    }
    return requireRegularFile(yamlFileOption.get<std::string>());
}

std::optional<std::string> CommandStart::chooseYamlSource(const base::Dict& s3Option,
                                                          const base::Dict& yamlFileOption) {
    // Any string in the S3 option decides for S3, even if a local file is named too. A failed
    // download ends the command instead of falling back on that file.
    if (s3Option.is_string()) {
        const auto downloaded = Aws::downloadS3Yaml(s3Option.get<std::string>());
        if (!downloaded) {
            std::cout << "Failed to download YAML File from S3 using the yaml info: " << s3Option.get<std::string>()
                      << std::endl;
            throw base::Exit{1};
        }
        return downloaded;
    }
    if (yamlFileOption.is_string() && !yamlFileOption.get<std::string>().empty())
        return yamlFileOption.get<std::string>();
    std::cout << "Missing input yaml! Please use --s3_yaml_download to download from S3  or --yaml_file to "
                 "specify the local filename"
              << std::endl;
    // Unlike requireYamlFile, having no source at all doesn't throw; the caller must test for the
    // empty result.
    return std::nullopt;
}

std::string CommandStart::requireRegularFile(const std::string& input_file) {
    return requireRegularFile(input_file, "YAML File " + input_file + " does not exist");
}

// The caller words the first line and whyNoFile() adds the cause. On success the path comes back
// unchanged, so the call can stand where the path is needed.
std::string CommandStart::requireRegularFile(const std::string& input_file, const std::string& missingLine) {
    std::error_code error;
    // With an error_code a failed lookup gives false instead of a filesystem exception, so it ends
    // in the printed lines below. Links are followed: a link to a regular file passes.
    if (std::filesystem::is_regular_file(input_file, error)) return input_file;
    std::cout << missingLine << std::endl;
    if (const std::string why = whyNoFile(input_file); !why.empty()) std::cout << why << std::endl;
    throw base::Exit{1};
}

std::string CommandStart::whyNoFile(const std::string& path) {
    namespace fs = std::filesystem;
    if (path.empty()) return "";
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    // Tested before error, because status() can set error for a missing file as well, and that
    // case deserves the plainer message.
    if (status.type() == fs::file_type::not_found) {
        if (fs::path(path).is_absolute()) return "  there is no file " + path;
        // A relative path depends on where the command was started, so the folder is named:
        // "a.yaml" started from /srv/run gives "there is no file a.yaml in the working folder
        // /srv/run".
        return "  there is no file " + path + " in the working folder " + fs::current_path(error).string();
    }
    if (error) return "  " + path + " cannot be looked at: " + error.message();
    if (status.type() == fs::file_type::directory) return "  " + path + " is a directory";
    // What remains exists but is neither a file nor a directory, for example a pipe or a device.
    return "  " + path + " is not a regular file";
}

base::Dict CommandStart::loadYamlAndSetUpLogs(
    const std::string& input_file, const std::string& commandLine,
    const std::function<void(const base::Dict& accounts_data, const std::string& source)>& check) {
    base::Dict accounts_data = Common::convert_yaml_to_json(input_file);
    // Runs on the parsed data before logging is set up, so a check that throws ends the command
    // before the log configuration is applied. An empty function means no check.
    if (check) check(accounts_data, input_file);
    base::Dict& logging_config = Common::initLogLocation(accounts_data);
    // Must precede applyConfig() to take effect; it replaces whatever console level the
    // configuration held.
    logging_config["handlers"]["consoleHandler"]["level"] = base::log::INFO;
    base::log::applyConfig(logging_config);
    // Comes after applyConfig() so that the command line goes to the logs just configured.
    Common::logCommandOptions(commandLine);
    return accounts_data;
}

void CommandStart::requireAccounts(const base::Dict& accounts_data, const std::string& input_file) {
    if (!base::at(accounts_data, "account_info").empty()) return;
    base::log::getLogger("kelvo").error(
        fmt::format("**Error** {} lists no account: account_info is empty", input_file));
    throw base::Exit{1};
}

// Returns the complaint as text, or nothing if the folder is there, so a caller can report it
// without ending the command; requireAccountFolder() is the form that stops.
std::optional<std::string> CommandStart::missingAccountFolder(const std::string& target_location) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (fs::is_directory(target_location, error)) return std::nullopt;
    // Tells a file standing where the folder should be from a path with nothing there.
    const std::string what = fs::exists(target_location, error) ? "is not a folder" : "not found";
    std::string text = fmt::format("account folder {} {}", target_location, what);
    if (fs::path(target_location).is_relative())
        text += fmt::format(" in {}: a relative terraform_output is taken from the working folder",
                            fs::current_path(error).string());
    return text;
}

void CommandStart::requireAccountFolder(const std::string& target_location) {
    const auto missing = missingAccountFolder(target_location);
    if (!missing) return;
    base::log::getLogger("kelvo").error("**Error** " + *missing);
    throw base::Exit{1};
}

// Starts as an array so that an empty list of networks is stored as [] and not as null.
base::Dict CommandStart::networkTexts(const std::vector<base::ipnet::Network>& networks) {
    base::Dict out = base::Dict::array();
    for (const auto& network : networks) out.push_back(network.text());
    return out;
}

// Writes into the caller's YAML, replacing both keys if they are already set. The networks are
// kept as text, since a Dict holds JSON values.
void CommandStart::readCidrLimits(const base::Dict& accounts_data, base::Dict& YAML) {
    YAML["expect_vpc_prefixes"] = networkTexts(Common::getExpectVpcPrefixes(accounts_data));
    YAML["allow_vpc_cidrs"] = networkTexts(Common::getAllowVpcCidr(accounts_data));
}

base::Dict CommandStart::accountCredentials(const base::Dict& YAML, const base::Dict& entry) {
    base::log::Logger& logger = base::log::getLogger("kelvo");
    // The flag comes from YAML, while entry is read only in the other branch, where its role ARN
    // is needed to obtain temporary credentials.
    if (base::truthy(base::at(YAML, "spoke_access_key_and_secret"))) {
        logger.info("- Use AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY for spoke account access");
        // Empty fields: the clients fall back on the default credential chain.
        return {{"AccessKeyId", ""}, {"SecretAccessKey", ""}, {"SessionToken", ""}};
    }
    logger.info("- Use assume role for spoke account access");
    return Common::get_temp_creds_for_account(Common::get_role_arn(entry));
}

ControllerSession CommandStart::loginToController(const base::Dict& accounts_data, const base::Dict& args) {
    const auto [ctrl_user, ctrl_pwd] = Common::getCtrlCredential(args);
    ControllerSession session;
    // textForm() is used because a YAML value need not be a string.
    session.controller_ip = base::textForm(base::at(base::at(accounts_data, "norvalis"), "controller_ip"));
    session.api_ep_url = "https://" + session.controller_ip + "/v1/";
    // The login takes the bare controller_ip, not the URL built above. If it throws, no
    // half-filled session reaches the caller.
    session.CID = arm::Norvalis::getCid(session.controller_ip, ctrl_user, ctrl_pwd);
    return session;
}

void CommandStart::logStop(const std::string& line, const std::exception& e) {
    base::log::Logger& logger = base::log::getLogger("kelvo");
    logger.error(line);
    // The notes attached to the exception follow the caller's line, each as an error line of its
    // own.
    for (const std::string& note : base::notesOf(e)) logger.error(note);
}

std::string CommandStart::stopReason(const std::exception& e, const std::string& vpcId) {
    // The pointer form of dynamic_cast gives null for other exceptions, which keep their own text,
    // reduced to one line and without the VPC. A missing key "cidr" with vpcId "vpc-1" gives:
    // missing key 'cidr' (VPC vpc-1).
    const auto* missing = dynamic_cast<const base::KeyError*>(&e);
    if (missing == nullptr) return base::text::oneLine(e.what());
    const std::string reason = "missing key '" + base::text::oneLine(missing->key()) + "'";
    return vpcId.empty() ? reason : reason + " (VPC " + vpcId + ")";
}

}  // namespace kelvo
