// Optional VNet alerts.
#include "kelvo/arm/alert.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "base/text.hpp"

namespace kelvo::arm {
namespace {

// Keeps one process-wide table of alert settings, which setupAlerts fills from the YAML and the
// two checks read for each VNet passed to them. Until setupAlerts has run, the starting values
// keep both checks silent.
base::log::Logger& logger() { return base::log::getLogger("kelvo.arm.alert"); }

base::Dict initialTable() {
    return {{Alert::VNET_NAME_LENGTH_ALERT, 0}, {Alert::VNET_PEERING, false}, {Alert::VCPU_LIMIT, false}};
}

}  // namespace

// The key constants are inline statics defined in the header, ahead of this line, so they are
// initialised before the table is built from them.
base::Dict Alert::AlertTable = initialTable();

void Alert::setupAlerts(const base::Dict& yamlObj) {
    if (!base::has(yamlObj, "alert")) {
        logger().warning("  **Alert** 'alert'");
        return;
    }
    const base::Dict& section = yamlObj["alert"];
    if (section.is_null()) return;
    if (!section.is_object()) throw base::TypeError("alert: expected a mapping, got " + base::textForm(section));
    // Lower-casing lets "VNet_Peering" in the file replace the starting entry rather than add a
    // second one.
    for (const auto& [key, value] : section.items()) AlertTable[base::text::lower(key)] = value;
}

void Alert::alertVnetNameLength(const cloud::azure::VirtualNetwork& vnetObj) {
    const base::Dict& limit = AlertTable[VNET_NAME_LENGTH_ALERT];
    if (!limit.is_number()) {
        throw base::TypeError("alert " + VNET_NAME_LENGTH_ALERT + ": expected a number, got " + base::textForm(limit));
    }
    if (limit.get<double>() <= 0) return;
    const std::string name = vnetObj.name().value_or("");
    // Counts characters, not bytes, and the limit itself is allowed: with 20, a name of 20 passes
    // and one of 21 warns.
    if (static_cast<double>(base::characterCount(name)) > limit.get<double>()) {
        logger().warning(fmt::format("  **Alert** vnet name {} has more than {} chars", name, base::textForm(limit)));
    }
}

void Alert::alertVnetPeering(const cloud::azure::VirtualNetwork& vnetObj) {
    if (!base::equalsTrue(AlertTable[VNET_PEERING])) return;
    if (!vnetObj.virtual_network_peerings().empty()) {
        logger().warning("  **Alert** vnet peering found in " + vnetObj.name().value_or(""));
    }
}

void Alert::resetForTest() { AlertTable = initialTable(); }

}  // namespace kelvo::arm
