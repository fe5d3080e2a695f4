// Migration files written for a test world: placeholders name world resources, so one file fits
// every seeding of that world whatever ids the cloud hands out.
#pragma once

#include <map>
#include <string>

#include "support/world/world.hpp"

namespace testsupport::world {

// Replaces every "${...}" in text:
//   ${<account>.account_id}        the account's id
//   ${<account>.<kind>.<name>}     the id of the named resource (the kinds of World::id)
//   ${<name>}                      vars[name]
// ValueError naming the placeholder when it matches nothing or is not closed.
std::string renderConfig(const World& world, const std::string& text,
                         const std::map<std::string, std::string>& vars = {});
std::string renderConfigFile(const World& world, const std::string& path,
                             const std::map<std::string, std::string>& vars = {});

}  // namespace testsupport::world
