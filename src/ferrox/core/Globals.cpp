// Process-wide settings of the NAT-gateway package, set by its callers before each call.
#include "ferrox/core/Globals.hpp"

#include "ferrox/core/AwsClientManager.hpp"

namespace ferrox::core {

void Globals::resetForTest() {
    dry_run = false;
    aws_client_manager.reset();
    CID.clear();
    controller_ip.clear();
    HS_LIMIT = 2;
}

}  // namespace ferrox::core
