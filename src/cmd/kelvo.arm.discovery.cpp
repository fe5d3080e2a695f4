// Runner of the command kelvo.arm.discovery.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "kelvo/arm/_discovery.hpp"

// Hands the complete argument list to the arm variant of _discovery::main, with base::runCommand
// supplying the exit status.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return base::runCommand([&] { return kelvo::arm::_discovery::main(args); });
}
