// Optional VNet alerts, switched on by the YAML "alert" section: a VNet name longer than a
// limit, and a VNet that has peerings. Each check logs one warning line and refuses nothing.
#pragma once

#include <string>

#include "base/value.hpp"
#include "cloud/azure/models.hpp"

namespace kelvo::arm {

class Alert {
public:
    Alert() = delete;

    static inline const std::string VNET_NAME_LENGTH_ALERT = "vnet_name_length";
    static inline const std::string VNET_PEERING = "vnet_peering";
    static inline const std::string VCPU_LIMIT = "vcpu_limit";

    // Lower-case key -> the value the YAML gave, unchanged; entries are overwritten or added,
    // never removed. Both checks are off at start.
    static base::Dict AlertTable;

    // Merges the top-level "alert" section into AlertTable under lower-cased keys. A document
    // without the key logs a warning; a null section changes nothing; a section that is not
    // a mapping is a base::TypeError.
    static void setupAlerts(const base::Dict& yamlObj);
    // Warns when the name has more characters than vnet_name_length (0 or less: off). A limit
    // that is not a number is a base::TypeError.
    static void alertVnetNameLength(const cloud::azure::VirtualNetwork& vnetObj);
    // Warns once when vnet_peering equals true and the VNet has a peering.
    static void alertVnetPeering(const cloud::azure::VirtualNetwork& vnetObj);

    // Tests only: the table as at start-up.
    static void resetForTest();
};

}  // namespace kelvo::arm
