// Process-wide settings of the NAT-gateway package, set by its callers before each call.
#pragma once

#include <memory>
#include <string>

namespace ferrox::core {

class AwsClientManager;

class Globals {
public:
    Globals() = delete;

    // While set, the package writes no state file and makes no changing cloud call; it
    // still reads and logs what it would do.
    static inline bool dry_run = false;
    // The clients of the VPC in work.
    static inline std::shared_ptr<AwsClientManager> aws_client_manager;
    // The controller session id and address, for the commands that reach the controller.
    static inline std::string CID;
    static inline std::string controller_ip;
    // The largest number of spoke gateways that take over a VPC's NAT gateways unless the
    // configuration asks for one per NAT gateway: a primary and one more.
    static inline int HS_LIMIT = 2;

    // Tests only: back to the state at start-up.
    static void resetForTest();
};

}  // namespace ferrox::core
