// Runner of the VNet-prefix command kelvo.arm.add_nrvs_cidr.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "kelvo/arm/_add_nrvs_cidr.hpp"

// Copies argv, program name included, and returns what base::runCommand makes of
// _add_nrvs_cidr::main as the exit status.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return base::runCommand([&] { return kelvo::arm::_add_nrvs_cidr::main(args); });
}
