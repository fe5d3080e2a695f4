// The transit gateway of one region of an account, checked against the one the operator gave.
#pragma once

#include <optional>
#include <string>

#include "base/log/log.hpp"
#include "base/value.hpp"
#include "cloud/aws/client.hpp"

namespace kelvo::res {

class Tgw {
public:
    // regionObj: the YAML region entry; "region" is read when the region has no transit
    // gateway, "diy_tgw_id" (null: none given) when it has one. The discovered id wins over
    // the given one, which is only reported.
    Tgw(cloud::aws::Client& ec2_client, const base::Dict& regionObj);

    const std::optional<std::string>& getId() const;
    void tgwRouteCheck() const;

    base::log::Logger& logger;
    std::optional<std::string> tgwId;
};

}  // namespace kelvo::res
