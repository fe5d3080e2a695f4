// Runner of the command kelvo.arm.switch_traffic.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "kelvo/arm/_cutover_run.hpp"

// Passes the copied arguments to _cutover_run::main through base::runCommand, whose return value
// ends the process.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return base::runCommand([&] { return kelvo::arm::_cutover_run::main(args); });
}
