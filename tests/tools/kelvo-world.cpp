// kelvo-world <world.yaml> [--ids <file>] [--config <template> <out>] [--set <name>=<value>]...:
// seeds a test world into the cloud the AWS environment points at (moto), and writes the ids it
// got and a migration file filled in from a template with "@<kind>.<name>@" and "@<name>@"
// placeholders (tests/support/world/placeholders.hpp).
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "support/world/placeholders.hpp"
#include "support/world/world.hpp"

namespace {

namespace world = testsupport::world;

// {account: {"account_id": id, kind: {name: id}}}
base::Dict idsOf(const world::World& seeded) {
    base::Dict ids = base::Dict::object();
    for (const auto& account : seeded.accounts()) {
        base::Dict entry = {{"account_id", account.id}};
        entry.update(seeded.ids()[account.name]);
        ids[account.name] = entry;
    }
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

constexpr const char* kUsage =
    "usage: kelvo-world <world.yaml> [--ids <file>] [--config <template> <out>] [--set <name>=<value>]...\n"
    "Seeds the world into the cloud the AWS environment points at (the test cloud), writes the ids\n"
    "it got (--ids) and fills in a migration file from a template with @<kind>.<name>@ and\n"
    "@<name>@ placeholders (--config, values of --set).\n";

struct Options {
    std::string worldFile, idsFile, templateFile, configFile;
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
        const world::World seeded = world::seedFile(options->worldFile);
        if (!options->idsFile.empty()) writeFile(options->idsFile, base::jsonIndented(idsOf(seeded)) + "\n");
        if (!options->configFile.empty())
            writeFile(options->configFile,
                      world::Placeholders(seeded, options->vars).fill(readFile(options->templateFile)));
        for (const auto& account : seeded.accounts())
            std::cout << "kelvo-world: account " << account.name << " (" << account.id << ") seeded\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "kelvo-world: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
