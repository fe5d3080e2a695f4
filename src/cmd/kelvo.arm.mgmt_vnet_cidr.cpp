// Runner of the VNet CIDR command kelvo.arm.mgmt_vnet_cidr.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "kelvo/arm/_vnet_cidr_mgmt.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return base::runCommand([&] { return kelvo::arm::_vnet_cidr_mgmt::main(args); });
}
