// Runner of the command kelvo.delete_peer_route.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "kelvo/_peer_route_delete.hpp"

// Runs _peer_route_delete::main on a copy of argv within base::runCommand, which determines the
// exit status.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return base::runCommand([&] { return kelvo::_peer_route_delete::main(args); });
}
