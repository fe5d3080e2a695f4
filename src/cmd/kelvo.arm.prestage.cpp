// Runner of the pre-stage command kelvo.arm.prestage.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "kelvo/arm/_stage_prep.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return base::runCommand([&] { return kelvo::arm::_stage_prep::main(args); });
}
