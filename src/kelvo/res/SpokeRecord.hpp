// What is known about one spoke gateway: its name, its transit gateway and its private IP.
#pragma once

#include <optional>
#include <string>

#include "base/log/log.hpp"
#include "base/value.hpp"

namespace kelvo::res {

class Spoke {
public:
    Spoke();

    // True once a private IP or a transit is known; gw_name plays no part.
    bool isDefined() const;
    // Logs one line: an error when the private IP or the transit is missing, else the transit.
    void checkStatus() const;
    // The value of the field of that name, for "$name" references of SNAT policies (an absent
    // transit_name is null); nullopt when the spoke has no such field.
    std::optional<base::Dict> field(const std::string& name) const;

    std::optional<std::string> transit_name;  // absent or empty: not attached
    std::string private_ip;
    std::string gw_name;
    base::log::Logger& logger;
};

}  // namespace kelvo::res
