// Helpers shared by the discovery kit's source files; not part of the kit's interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.hpp"
#include "base/value.hpp"

namespace kelvo::discoverykit_detail {

base::log::Logger& logger();

bool holds(const std::vector<std::string>& items, const std::string& item);
// ['a', 'b'], as the kit writes lists into its lines.
std::string listForm(const std::vector<std::string>& items);
// The text under key; KeyError when the entry lacks it.
std::string text(const base::Dict& entry, std::string_view key);
// The pieces between commas, blanks kept.
std::vector<std::string> splitAtCommas(const std::string& text);

}  // namespace kelvo::discoverykit_detail
