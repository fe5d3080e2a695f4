// Files written for a test world: "@<kind>.<name>@" stands for the id the cloud gave that
// resource, "@azure.<kind>.<name>@" for the id of an Azure world's resource (kinds as in
// azure_world.hpp; the prefix keeps Azure's subnet, routeTable and peering apart from AWS's) and
// "@<var>@" for a value of the test's, so one migration file or golden copy fits every seeding of
// the world whatever ids the cloud hands out.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/world/world.hpp"

namespace testsupport::world {

class Placeholders {
public:
    // The ids of every account's resources (kinds as in World::id) and the given variables.
    Placeholders(const World& world, const std::map<std::string, std::string>& vars);
    // Also the Azure world's ids ({kind: {name: id}}, as AzureWorld::ids gives them).
    Placeholders(const World& world, const base::Dict& azureIds, const std::map<std::string, std::string>& vars);
    // From ids shaped as World::ids() gives them ({account: {kind: {name: id}}}), plannedIds
    // included.
    Placeholders(const base::Dict& ids, const base::Dict& azureIds, const std::map<std::string, std::string>& vars);

    // Every placeholder replaced by its value. ValueError naming the first one left unfilled (a
    // kind or name the world lacks, a variable not given): it would otherwise pass unnoticed.
    std::string fill(std::string text) const;
    // The way back: every id and variable value replaced by its placeholder.
    std::string normalized(std::string text) const;

private:
    void add(const std::string& kind, const std::string& name, const std::string& value);

    // (value, placeholder), longer values first, so no id is replaced inside a longer one.
    std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace testsupport::world
