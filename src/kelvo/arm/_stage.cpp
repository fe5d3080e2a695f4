// The stage command kelvo.stage: logs, options, YAML and controller session, the service
// principal, then the plan's route tables, the spoke subnets and one deployment pass.
#include "kelvo/arm/_stage.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "kelvo/arm/commonkit.hpp"
#include "kelvo/arm/io.hpp"
#include "kelvo/arm/lib/arm_utils.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/arm/res/CaseBlindHelper.hpp"
#include "kelvo/arm/stagekit.hpp"
#include "kelvo/commandstart.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/core/AppExitCode.hpp"
#include "kelvo/core/config_checker.hpp"
#include "kelvo/logsetup.hpp"

namespace kelvo::arm::_stage {
namespace {

using base::Dict;

// Stages one subscription, or with --revert takes its route tables and spoke subnets down again,
// in a single pass through StageRun. The YAML and the controller login come before the service
// principal, so a wrong file or password stops the run before any route table or subnet is
// touched. The route tables follow, then the VNets one by one, and a forward run closes with the
// gateway deployment, which uses the session that the login left in the members. Early stops throw
// base::Exit{1}; an error line that does not stop the run still shows in the exit status.
base::log::Logger& logger() { return base::log::getLogger("kelvo"); }

// Ends the run with status 1 after its error line.
[[noreturn]] void stop(const std::string& line) {
    logger().error(line);
    throw base::Exit{1};
}

// Keeps an unset variable (nullopt) apart from one set to empty text. The test is needed because
// getenv gives a null pointer for an unset name, from which a std::string must not be built.
std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// The service principal of the AZURE_* variables.
struct ServicePrincipal {
    std::string subscription_id;
    // Not null once a ServicePrincipal exists: servicePrincipal() ends the run before it would
    // return one without a credential.
    lib::Credential credential;
};

class StageRun {
public:
    explicit StageRun(Dict args) : args_(std::move(args)) {}

    int run(const std::string& commandLine) {
        // An empty --ctrl_user counts as none given, so ctrl_user_ stays nullopt and a forward run
        // stops below.
        const Dict& user = args_["ctrl_user"];
        if (user.is_string() && !user.get<std::string>().empty()) {
            ctrl_user_ = user.get<std::string>();
            // The password is prompted for and is not an option, so the command line logged next
            // does not contain it.
            password_ = kelvo::Common::askPassword("Norvalis Controller Password:");
        }
        Common::logCommandOptions(commandLine);
        // A forward run ends with the gateway requests: without a controller it would stage
        // half of what it is for.
        if (!revert() && !ctrl_user_) stop("Missing Norvalis controller username: --ctrl_user <user>");
        // Has to precede logIn(), which builds the controller address from the controller_ip of
        // the loaded YAML.
        loadYaml();
        logIn();
        const ServicePrincipal principal = servicePrincipal();
        stageRouteTables(principal);
        stageVnets(principal);
        return core::AppExitCode().getStatus();
    }

private:
    bool revert() const { return base::truthy(args_["revert"]); }

    void loadYaml() {
        const std::string file_path = args_["file_path"].get<std::string>();
        std::error_code error;
        // The overload with an error code does not throw: a path that cannot be examined gives
        // false and takes the same exit as a missing file.
        if (!std::filesystem::is_regular_file(file_path, error)) {
            logger().error("YAML File does not exist");
            if (const std::string why = CommandStart::whyNoFile(file_path); !why.empty()) logger().error(why);
            throw base::Exit{1};
        }
        accounts_data_ = Common::convert_yaml_to_json(file_path);
        // Checked here, ahead of the login and the first Azure request, because the gateways are
        // deployed last and bad settings would otherwise surface only after the subnets exist. A
        // revert deploys none and skips the check.
        if (!revert() && !StageKit::checkGatewaySettings(accounts_data_)) throw base::Exit{1};
    }

    void logIn() {
        // Only a revert gets here without a user, as run() has stopped the forward run; api_url_
        // and CID_ then stay empty and nothing later in a revert reads them.
        if (!ctrl_user_) return;
        // Ends in "/v1/" on purpose: the login appends "api" to it, while the deployment pass is
        // handed the base as it stands.
        api_url_ = "https://" + base::textForm(base::at(accounts_data_, "controller_ip")) + "/v1/";
        try {
            const auto response = Norvalis::login(api_url_ + "api", *ctrl_user_, password_);
            const Dict answer = Dict::parse(response.body);
            // Any answer that is not an object with a CID counts as a refused login, whatever else
            // the controller put into it.
            if (!answer.is_object() || !answer.contains("CID")) stop("Check your password");
            CID_ = base::textForm(answer["CID"]);
        } catch (const std::exception& e) {
            // A failed request or an unreadable answer ends the run like a refused login, with the
            // exception's text as the error line.
            stop(e.what());
        }
    }

    static ServicePrincipal servicePrincipal() {
        std::optional<std::string> values[4];
        // The order matters: values[0] becomes the subscription id, and values[1] to values[3] go
        // to get_ad_sp_credential by position.
        const char* const names[4] = {"AZURE_SUBSCRIPTION_ID", "AZURE_TENANT_ID", "AZURE_CLIENT_ID",
                                      "AZURE_CLIENT_SECRET"};
        // All four variables are looked at before stopping, so one run names every gap: with the
        // tenant and the secret unset, two error lines are written and then the run ends once.
        bool complete = true;
        for (int i = 0; i < 4; ++i) {
            values[i] = environmentValue(names[i]);
            if (!values[i] || values[i]->empty()) {
                logger().error(std::string("**Error** ") + names[i] + " is not set");
                complete = false;
            }
        }
        if (!complete) throw base::Exit{1};
        if (!kelvo::core::rules::isPlainId(*values[0]))  // it goes into every request path
            stop("**Error** AZURE_SUBSCRIPTION_ID must be a subscription id (letters, digits and '-'), not " + *values[0]);
        auto credential = lib::get_ad_sp_credential(values[1], values[2], values[3]);
        if (!credential) throw base::Exit{1};  // its error line is written
        return {*values[0], std::move(credential)};
    }

    void stageRouteTables(const ServicePrincipal& principal) const {
        const Dict plan = ArmIO::readJsonInfo("rt.json");
        // A plan of another shape leaves the run as an exception before any route table is
        // touched.
        if (!plan.is_object()) throw base::TypeError("rt.json must hold a JSON object keyed by subscription id");
        for (const auto& [subscription, tables] : plan.items()) {
            Common::logSubscription(subscription);
            // The credential is used for its own subscription only. The ids are compared without
            // regard to case, so "AB-1" in the plan matches "ab-1" in the environment; any other
            // entry costs an error line and the loop goes on.
            if (res::case_insensitive_not_equal(subscription, principal.subscription_id)) {
                logger().error("**Error** rt.json entry " + subscription + " is not AZURE_SUBSCRIPTION_ID " +
                               principal.subscription_id + " -- skipped");
                continue;
            }
            if (revert()) {
                lib::delete_route_tables(principal.subscription_id, principal.credential, tables);
            } else {
                lib::create_route_tables(principal.subscription_id, principal.credential, tables);
            }
        }
    }

    void stageVnets(const ServicePrincipal& principal) const {
        // The listing is not filtered by rt.json or the YAML: each VNet it returns gets, or on a
        // revert loses, its spoke subnet.
        const auto vnets = lib::get_all_vnets(principal.subscription_id, principal.credential);
        for (const auto& vnet : vnets) {
            if (revert()) {
                lib::delete_spoke_subnet(principal.subscription_id, principal.credential, vnet);
            } else {
                lib::create_spoke_subnet(principal.subscription_id, principal.credential, vnet);
            }
        }
        // One pass once every spoke subnet is there: it walks all VNets itself.
        if (!revert() && !vnets.empty())
            StageKit::deploy_spoke_gw_in_vnet(principal.subscription_id, principal.credential, accounts_data_,
                                              api_url_, CID_);
    }

    Dict args_;
    // nullopt means no controller session, which only a revert may run with.
    std::optional<std::string> ctrl_user_;
    std::string password_;
    Dict accounts_data_;
    std::string api_url_;
    std::string CID_;
};

}  // namespace

// The first argument of each call is the key under which the parsed Dict holds the value; StageRun
// looks up "file_path", "ctrl_user" and "revert" by exactly these names.
base::cmdline::Parser makeParser() {
    base::cmdline::Parser parser("kelvo.stage", "");
    parser.addPositional("file_path", "yaml_file_path");
    parser.addOption("ctrl_user", {"--ctrl_user"}, "Norvalis Controller username");
    parser.addFlag("revert", {"--revert"}, "revert staging");
    parser.addFlag("tfvars_json", {"--tfvars_json"}, "");
    return parser;
}

int main(const std::vector<std::string>& argv) {
    // Before the command line is read: the two log files are in the working folder.
    base::log::applyConfig(logsetup::logging_config());
    // An empty argv gives an empty word list instead of stepping past its end. With argv
    // {"kelvo.stage", "a.yaml", "--revert"} the words are the last two, and the logged line reads
    // "kelvo.stage a.yaml --revert".
    const std::vector<std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    const Dict args = makeParser().parse(words);
    std::string commandLine = "kelvo.stage";
    for (const auto& word : words) commandLine += " " + word;
    return StageRun(args).run(commandLine);
}

}  // namespace kelvo::arm::_stage
