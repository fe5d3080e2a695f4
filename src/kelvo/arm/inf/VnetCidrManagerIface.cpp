// Where the VNet CIDR command finds its work.
#include "kelvo/arm/inf/VnetCidrManagerIface.hpp"

namespace kelvo::arm::inf {

VnetCidrManagerIface::~VnetCidrManagerIface() = default;

}  // namespace kelvo::arm::inf
