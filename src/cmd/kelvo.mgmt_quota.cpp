// Runner of the EIP quota command kelvo.mgmt_quota.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "kelvo/_quota_mgmt.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return base::runCommand([&] { return kelvo::_quota_mgmt::main(args); });
}
