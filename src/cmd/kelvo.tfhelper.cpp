// Runner of the account-folder command kelvo.tfhelper.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "kelvo/_tfassist.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return base::runCommand([&] { return kelvo::_tfassist::main(args); });
}
