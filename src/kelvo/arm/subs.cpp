// The route-table collections of Azure VNets grouped by subscription.
#include "kelvo/arm/subs.hpp"

#include <algorithm>

namespace kelvo::arm {

// Keeps route-table collections grouped per subscription in a plain vector that is searched
// linearly, so the order of first adds carries over into the nested dictionary. That dictionary is
// built afresh on each call.
void Subscriptions::add(const std::string& subId, const std::string& vnetName,
                        std::shared_ptr<const RoutingTables> routingTables) {
    auto held = std::find_if(subs.begin(), subs.end(), [&](const auto& entry) { return entry.first == subId; });
    // insert may reallocate the vector, so held takes the iterator it returns.
    if (held == subs.end()) held = subs.insert(subs.end(), {subId, {}});
    held->second.emplace_back(vnetName, std::move(routingTables));
}

base::Dict Subscriptions::toDict() const {
    base::Dict result = base::Dict::object();
    for (const auto& [subId, entries] : subs) {
        base::Dict list = base::Dict::array();
        for (const auto& [vnetName, tables] : entries) {
            // A one-key dictionary per entry keeps two entries of one VNet name apart.
            base::Dict entry = base::Dict::object();
            entry[vnetName] = tables->toDict();
            list.push_back(std::move(entry));
        }
        result[subId] = std::move(list);
    }
    return result;
}

}  // namespace kelvo::arm
