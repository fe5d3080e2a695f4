// The route-table collections of Azure VNets grouped by subscription, and their nested
// dictionary form.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/value.hpp"
#include "kelvo/arm/routingtables.hpp"

namespace kelvo::arm {

class Subscriptions {
public:
    using Entry = std::pair<std::string, std::shared_ptr<const RoutingTables>>;  // VNet name, its tables

    // Appends; an entry of the same VNet name is kept beside the earlier one. The collection is
    // held, not copied, so changes the caller makes later show in the next toDict.
    void add(const std::string& subId, const std::string& vnetName, std::shared_ptr<const RoutingTables> routingTables);
    // Subscription id -> [{VNet name: the collection's toDict()}], in the order added.
    base::Dict toDict() const;

    // Subscription id (case kept) -> its entries, in the order of the first add.
    std::vector<std::pair<std::string, std::vector<Entry>>> subs;
};

}  // namespace kelvo::arm
