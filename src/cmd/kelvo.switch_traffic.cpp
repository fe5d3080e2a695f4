// Runner of the command kelvo.switch_traffic.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "kelvo/_switch_traffic.hpp"

// Calls the _switch_traffic::main outside the arm namespace through base::runCommand and exits
// with the result.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return base::runCommand([&] { return kelvo::_switch_traffic::main(args); });
}
