// Runner of the command kelvo.cleanup.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "kelvo/_cleanup.hpp"

// Wraps _cleanup::main in base::runCommand and exits with its result; args[0] is the program name.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return base::runCommand([&] { return kelvo::_cleanup::main(args); });
}
