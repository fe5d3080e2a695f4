// kelvo-world <world.yaml> [--ids <file>] [--config <template> <out>] [--set <name>=<value>]...
// [--azure-env <file>]:
// seeds a test world into the cloud the AWS environment points at (moto) and its Azure sections
// into the test cloud's fake Azure, and writes the ids it got and a migration file filled in
// from a template with "@<kind>.<name>@", "@azure.<kind>.<name>@" and "@<name>@" placeholders
// (tests/support/world/placeholders.hpp). A template that names what neither the world nor a --set
// gives is refused before anything is seeded.
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/shell.hpp"
#include "base/value.hpp"
#include "base/yaml.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "support/azure_world.hpp"
#include "support/world/controller_world.hpp"
#include "support/env_file.hpp"
#include "support/world/placeholders.hpp"
#include "support/world/world.hpp"

namespace {

namespace world = testsupport::world;
namespace azure_world = testsupport::azure_world;

constexpr const char* kAzureSections[] = {"tenants", "subscriptions", "peerings"};

// The Azure sections of a world file; null when it has none.
base::Dict azurePartOf(const base::Dict& spec) {
    base::Dict part = nullptr;
    for (const char* section : kAzureSections)
        if (spec.is_object() && spec.contains(section)) part[section] = spec[section];
    return part;
}

// {account: {"account_id": id, kind: {name: id}}, "azure": {kind: {name: id}}}
base::Dict idsOf(const world::World& seeded, const std::optional<azure_world::AzureWorld>& azure) {
    base::Dict ids = base::Dict::object();
    for (const auto& account : seeded.accounts()) {
        base::Dict entry = {{"account_id", account.id}};
        entry.update(seeded.ids()[account.name]);
        ids[account.name] = entry;
    }
    if (azure) ids["azure"] = azure->ids();
    return ids;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// The controller part of the world, on the test cloud's controller (KELVO_CONTROLLER, with the
// user and password of its environment file); without one it is left out, and said so.
void seedTestCloudController(const world::World& seeded, const base::Dict& spec) {
    const char* controller = std::getenv("KELVO_CONTROLLER");
    const char* user = std::getenv("norvalis_controller_user");
    const char* password = std::getenv("norvalis_controller_password");
    if (!controller) {
        std::cerr << "kelvo-world: no KELVO_CONTROLLER: the controller section is left out\n";
        return;
    }
    if (!user || !password) throw std::runtime_error("no controller user and password: source the test cloud's environment file");
    const std::string cid = kelvo::arm::Norvalis::getCid(controller, user, password);
    world::seedController(seeded, spec, "https://" + std::string(controller) + "/v1/api", cid);
}

constexpr const char* kUsage =
    "usage: kelvo-world <world.yaml> [--ids <file>] [--config <template> <out>] [--set <name>=<value>]...\n"
    "                   [--azure-env <file>]\n"
    "Seeds the world into the cloud the AWS environment points at (the test cloud) and its Azure\n"
    "sections (tenants, subscriptions, peerings) into the test cloud's fake Azure, writes the ids it\n"
    "got (--ids) and fills in a migration file from a template with @<kind>.<name>@,\n"
    "@azure.<kind>.<name>@ and @<name>@ placeholders (--config, values of --set). --azure-env writes\n"
    "the secret of each Azure app it seeded as KELVO_AZURE_SECRET_<APP> to <file> (mode 0600), to be\n"
    "read as the test cloud's environment file is. A controller section goes to the test cloud's\n"
    "controller (KELVO_CONTROLLER; without it, it is left out). A placeholder of the template that\n"
    "neither the world nor a --set gives stops the tool before anything is seeded.\n";

struct Options {
    std::string worldFile, idsFile, templateFile, configFile, azureEnvFile;
    std::map<std::string, std::string> vars;
};

// std::nullopt on a usage error.
std::optional<Options> parse(int argc, char** argv) {
    Options o;
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const std::size_t left = args.size() - i - 1;
        if (a == "--ids" && left >= 1) {
            o.idsFile = args[++i];
        } else if (a == "--azure-env" && left >= 1) {
            o.azureEnvFile = args[++i];
        } else if (a == "--config" && left >= 2) {
            o.templateFile = args[++i];
            o.configFile = args[++i];
        } else if (a == "--set" && left >= 1) {
            const std::string& assignment = args[++i];
            const auto eq = assignment.find('=');
            if (eq == std::string::npos || eq == 0) return std::nullopt;
            o.vars[assignment.substr(0, eq)] = assignment.substr(eq + 1);
        } else if (a.rfind("-", 0) != 0 && o.worldFile.empty()) {
            o.worldFile = a;
        } else {
            return std::nullopt;
        }
    }
    if (o.worldFile.empty()) return std::nullopt;
    return o;
}

int run(int argc, char** argv) {
    if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
        std::cout << kUsage;
        return 0;
    }
    const auto options = parse(argc, argv);
    if (!options) {
        std::cerr << kUsage;
        return 2;
    }
    try {
        const base::Dict spec = base::yaml::loadFile(options->worldFile);
        const base::Dict azurePart = azurePartOf(spec);
        // Read before anything is seeded: a world that cannot reach the fake Azure seeds nothing.
        const auto azure = azurePart.is_null() ? std::nullopt : std::optional(azure_world::RemoteFake::fromEnvironment());
        if (azure && base::get(spec, "accounts", base::Dict::object()).contains("azure"))
            throw std::runtime_error("an AWS account named azure would hide the Azure ids: rename it");
        // Every placeholder of the template is known before anything is seeded: a run refused for a
        // typo leaves no world behind for the next run to seed a second time.
        const std::string templateText = options->configFile.empty() ? "" : readFile(options->templateFile);
        if (!options->configFile.empty()) {
            const base::Dict azureNames = azure ? azure_world::plannedIds(azurePart) : base::Dict::object();
            (void)world::Placeholders(world::plannedIds(spec), azureNames, options->vars).fill(templateText);
        }
        const world::World seeded = world::seed(spec);
        if (spec.contains("controller")) seedTestCloudController(seeded, spec);
        const auto azureSeeded = azure ? std::optional(azure_world::seedRemote(*azure, azurePart)) : std::nullopt;
        if (!options->idsFile.empty())
            writeFile(options->idsFile, base::jsonIndented(idsOf(seeded, azureSeeded)) + "\n");
        if (!options->configFile.empty()) {
            const base::Dict azureIds = azureSeeded ? azureSeeded->ids() : base::Dict::object();
            writeFile(options->configFile, world::Placeholders(seeded, azureIds, options->vars).fill(templateText));
        }
        if (!options->azureEnvFile.empty()) {
            std::string script;
            for (const auto& app : azureSeeded ? azureSeeded->apps() : std::vector<fakes::azure::App>{})
                script += "export " + azure_world::secretVariable(app.name) + "=" + base::shell::quote(app.secret) + "\n";
            testsupport::writePrivateFile(options->azureEnvFile, script);
        }
        for (const auto& account : seeded.accounts())
            std::cout << "kelvo-world: account " << account.name << " (" << account.id << ") seeded\n";
        if (azureSeeded) {
            const base::Dict subscriptions = azureSeeded->ids().value("subscription", base::Dict::object());
            for (const auto& [name, id] : subscriptions.items())
                std::cout << "kelvo-world: subscription " << name << " (" << id.get<std::string>() << ") seeded\n";
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "kelvo-world: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
