// AWS network operations of the migration (transit gateways for now).
#pragma once

#include <optional>
#include <string>

#include "cloud/aws/client.hpp"

namespace kelvo {

class Aws {
public:
    Aws() = delete;

    // The first transit gateway AWS lists for the client's region, whatever its state;
    // nullopt when there is none. AWS errors reach the caller.
    static std::optional<std::string> getTgwId(cloud::aws::Client& ec2_client);
};

}  // namespace kelvo
