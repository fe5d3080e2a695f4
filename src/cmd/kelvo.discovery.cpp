// Runner of the discovery command kelvo.discovery.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "kelvo/_discovery.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return base::runCommand([&] { return kelvo::_discovery::main(args); });
}
