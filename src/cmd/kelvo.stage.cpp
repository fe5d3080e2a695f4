// Runner of the stage command kelvo.stage.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "kelvo/arm/_stage.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return base::runCommand([&] { return kelvo::arm::_stage::main(args); });
}
