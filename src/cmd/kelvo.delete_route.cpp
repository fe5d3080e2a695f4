// Runner of the route-deletion command kelvo.delete_route.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "kelvo/_route_delete.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return base::runCommand([&] { return kelvo::_route_delete::main(args); });
}
