// Migration files written for a test world: placeholders name world resources, so one file fits
// every seeding of that world whatever ids the cloud hands out.
#include "support/world/config_template.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/error.hpp"

namespace testsupport::world {
namespace {

// Tries vars first, so an entry there wins over a world resource of the same name. Otherwise
// demo.vpc.transit splits into account demo, kind vpc and resource transit; only the first two
// dots split, so a resource name may contain dots itself.
std::string lookup(const World& world, const std::string& name,
                   const std::map<std::string, std::string>& vars) {
    if (auto var = vars.find(name); var != vars.end()) return var->second;
    const auto firstDot = name.find('.');
    const std::string account = name.substr(0, firstDot);
    const auto& ids = world.ids();
    if (firstDot != std::string::npos && ids.contains(account)) {
        const std::string rest = name.substr(firstDot + 1);
        if (rest == "account_id") return world.account(account).id;
        const auto secondDot = rest.find('.');
        const std::string kind = rest.substr(0, secondDot);
        const std::string resource = secondDot == std::string::npos ? "" : rest.substr(secondDot + 1);
        const auto& kinds = ids[account];
        // Each level is tested before it is indexed, so an unknown kind or resource ends in the
        // error below, which shows the whole placeholder.
        if (kinds.contains(kind) && kinds[kind].contains(resource))
            return kinds[kind][resource].get<std::string>();
    }
    throw base::ValueError(fmt::format("config template: nothing is named by ${{{}}}", name));
}

}  // namespace

// Copies the text between placeholders and puts the looked-up value in place of each. Inserted
// values are not searched again, so a value containing ${ stays as it is.
std::string renderConfig(const World& world, const std::string& text,
                         const std::map<std::string, std::string>& vars) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const auto open = text.find("${", pos);
        if (open == std::string::npos) break;
        const auto close = text.find('}', open);
        if (close == std::string::npos)
            throw base::ValueError(fmt::format("config template: unclosed placeholder at offset {}", open));
        out.append(text, pos, open - pos);
        // For "a: ${x}, b" open is 3 and close is 6, so the name is the one character at 5 and the
        // search goes on at 7.
        out += lookup(world, text.substr(open + 2, close - open - 2), vars);
        pos = close + 1;
    }
    out.append(text, pos);
    return out;
}

std::string renderConfigFile(const World& world, const std::string& path,
                             const std::map<std::string, std::string>& vars) {
    std::ifstream in(path);
    // Keeps an unreadable file from passing as an empty configuration.
    if (!in) throw base::ValueError("config template: cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return renderConfig(world, text.str(), vars);
}

}  // namespace testsupport::world
