// kelvo-testcloud <env-file> [<azure-world>] | -h | --help: a local cloud for the demo and for reproducing
// bugs by hand. Runs moto, the controller model and the fake Azure on loopback until SIGINT, SIGTERM or
// SIGHUP (or until the process that started it dies), and writes the shell environment that
// points the commands at them.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "base/shell.hpp"
#include "base/text.hpp"
#include "base/yaml.hpp"
#include "fakes/azure/fake_azure.hpp"
#include "fakes/controller/controller_model.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "support/azure_world.hpp"
#include "support/env.hpp"
#include "support/moto/aws_like_proxy.hpp"
#include "support/env_file.hpp"
#include "support/moto/moto_server.hpp"
#include "support/random_text.hpp"

extern char** environ;

namespace {

using fakes::ControllerReply;

constexpr const char* kControllerUser = "kelvo-demo";

std::set<std::string> variablesStartingWith(std::initializer_list<const char*> prefixes) {
    std::set<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        for (const char* prefix : prefixes) {
            if (entry.rfind(prefix, 0) == 0) names.insert(entry.substr(0, entry.find('=')));
        }
    }
    return names;
}

std::set<std::string> awsVariables() { return variablesStartingWith({"AWS_"}); }

// The world seeded when none is given: one tenant, one app, one subscription and group.
constexpr const char* kDefaultAzureWorld = R"(
tenants:
  kelvo-demo:
    apps:
      kelvo-demo: {subscriptions: [kelvo-demo]}
subscriptions:
  kelvo-demo:
    resourceGroups:
      kelvo-demo: {}
)";

// Where the fake Azure is, its CA, the key kelvo-world seeds worlds with and every app's
// credentials; the first app of the world (its first subscription) also as the ARM_* and AZURE_*
// service principal. Every other ARM_ and AZURE_ setting of the caller is unset, so nothing
// reaches a real subscription.
std::string azureScript(const fakes::azure::FakeAzure& azure, const std::vector<fakes::azure::App>& apps,
                        const testsupport::azure_world::AzureWorld& world, const std::string& seedKey) {
    std::vector<std::pair<std::string, std::string>> vars = {
        {"KELVO_ARM_ENDPOINT", azure.url()},
        {"AZURE_AUTHORITY_HOST", azure.url()},
        {"KELVO_AZURE_CA_BUNDLE", azure.caBundle()},
        {"KELVO_AZURE_SEED_KEY", seedKey},
        {"ARM_ENVIRONMENT", "public"},
    };
    if (!apps.empty()) {
        const auto& app = apps.front();
        std::string subscription;
        const base::Dict subscriptions = world.ids().value("subscription", base::Dict::object());
        for (const auto& [name, id] : subscriptions.items()) {
            if (subscription.empty() && app.subscriptions.count(base::text::lower(id.get<std::string>()))) {
                subscription = id.get<std::string>();
            }
        }
        for (const char* prefix : {"ARM_", "AZURE_"}) {
            vars.emplace_back(std::string(prefix) + "TENANT_ID", app.tenant);
            vars.emplace_back(std::string(prefix) + "CLIENT_ID", app.clientId);
            vars.emplace_back(std::string(prefix) + "CLIENT_SECRET", app.secret);
            vars.emplace_back(std::string(prefix) + "SUBSCRIPTION_ID", subscription);
        }
    }
    for (const auto& app : apps) vars.emplace_back(testsupport::azure_world::secretVariable(app.name), app.secret);
    std::string script;
    std::set<std::string> exported;
    for (const auto& [name, value] : vars) exported.insert(name);
    for (const auto& name : variablesStartingWith({"ARM_", "AZURE_"})) {
        if (!exported.count(name)) script += "unset " + name + "\n";
    }
    for (const auto& [name, value] : vars) script += "export " + name + "=" + base::shell::quote(value) + "\n";
    return script;
}

// v1 login only and no onboarded account or VPC; the gateways, attachments and the rest come
// from the controller model behind the scripts, so a simulated apply and a switch run change it.
void scriptController(fakes::FakeController& controller, const std::string& cid) {
    controller.script("v2", "get_api_token",
                      {ControllerReply::json({{"return", false}, {"reason", "v1 only"}})});
    controller.script("login", {ControllerReply::json({{"return", true}, {"CID", cid}})});
    controller.script(
        "list_accounts",
        {ControllerReply::json({{"return", true}, {"results", {{"account_list", base::Dict::array()}}}})});
    controller.script("list_vpcs_summary",
                      {ControllerReply::json({{"return", true}, {"results", base::Dict::array()}})});
}

// The AWS variables moto needs (its endpoint behind the proxy, a secret key of this run), the
// controller's address, CA bundle and credentials; whatever AWS settings the caller had besides
// are unset, so nothing reaches a real account.
std::string environmentScript(const testsupport::moto::MotoServer& moto, const std::string& endpoint,
                              const fakes::FakeController& controller, const std::string& password) {
    const std::set<std::string> before = awsVariables();
    testsupport::ScopedEnv env;
    testsupport::moto::pointAwsAt(moto, env);
    env.set("AWS_ENDPOINT_URL", endpoint).set("AWS_SECRET_ACCESS_KEY", testsupport::randomText(32));
    const std::set<std::string> after = awsVariables();
    std::string script;
    for (const auto& name : before)
        if (!after.count(name)) script += "unset " + name + "\n";
    for (const auto& name : after)
        script += "export " + name + "=" + base::shell::quote(std::getenv(name.c_str())) + "\n";
    const std::vector<std::pair<std::string, std::string>> controllerVars = {
        {"KELVO_CONTROLLER", controller.address()},
        {"NORVALIS_CA_BUNDLE", controller.caBundle()},
        {"norvalis_controller_user", kControllerUser},
        {"norvalis_controller_password", password},
    };
    for (const auto& [name, value] : controllerVars)
        script += "export " + name + "=" + base::shell::quote(value) + "\n";
    return script;
}

constexpr const char* kUsage =
    "usage: kelvo-testcloud <env-file> [<azure-world>]\n"
    "Runs moto, a controller model and the fake Azure on loopback until SIGINT, SIGTERM or SIGHUP,\n"
    "or until the process that started it exits (a script that starts it in the background and\n"
    "ends stops it too: start it from a shell that stays open, or keep the script waiting),\n"
    "and writes <env-file> (mode 0600): the shell variables that point the commands at them, to be\n"
    "read with \"set -a; . <env-file>; set +a\". The file goes when the cloud stops. The fake Azure\n"
    "holds the Azure world file given (tests/support/azure_world.hpp), else one tenant, app and\n"
    "subscription named kelvo-demo; kelvo-world seeds more into it.\n";

int run(int argc, char** argv) {
    const std::string envFile = argc >= 2 ? argv[1] : "";
    const std::string azureWorldFile = argc == 3 ? argv[2] : "";
    if (envFile == "-h" || envFile == "--help") {
        std::cout << kUsage;
        return 0;
    }
    // A file named like an option is almost always a mistyped option: refused, not written.
    const bool optionLike = envFile.starts_with("-") || azureWorldFile.starts_with("-");
    if (argc < 2 || argc > 3 || envFile.empty() || optionLike) {
        const std::string& option = envFile.starts_with("-") ? envFile : azureWorldFile;
        if (optionLike) std::cerr << "kelvo-testcloud: unknown option " << option << " (a file name: ./" << option << ")\n";
        std::cerr << kUsage;
        return 2;
    }
    // Blocked before any thread starts, so only sigwait below sees them and everything started
    // here is stopped on the way out.
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) return 1;
    try {
        testsupport::moto::MotoServer moto;
        const testsupport::moto::AwsLikeProxy aws(moto.endpoint());
        fakes::FakeController controller;
        const fakes::ControllerModel model(controller);
        scriptController(controller, testsupport::randomText(24));
        fakes::azure::FakeAzure azure;
        const auto world = azureWorldFile.empty()
                               ? testsupport::azure_world::seed(azure.world(), base::yaml::loadText(kDefaultAzureWorld))
                               : testsupport::azure_world::seedFile(azure.world(), azureWorldFile);
        // kelvo-world seeds more through the fake's seeding route.
        const std::string seedKey = azure.acceptWorlds([&azure](const base::Dict& spec) {
            return testsupport::azure_world::seed(azure.world(), spec).summary();
        });
        testsupport::writePrivateFile(envFile, environmentScript(moto, aws.url(), controller, testsupport::randomText(20)) +
                                     azureScript(azure, azure.world().apps(), world, seedKey));
        std::cout << "kelvo-testcloud: moto at " << aws.url() << ", controller at https://"
                  << controller.address() << ", Azure at " << azure.url() << "; environment in " << envFile
                  << std::endl;
        int received = 0;
        sigwait(&stops, &received);
        std::filesystem::remove(envFile);
        std::cout << "kelvo-testcloud: stopped by " << strsignal(received) << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "kelvo-testcloud: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
