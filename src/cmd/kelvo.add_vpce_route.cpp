// Runner of the endpoint-route command kelvo.add_vpce_route.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "kelvo/_vpce_route_add.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return base::runCommand([&] { return kelvo::_vpce_route_add::main(args); });
}
