// The transit gateway of one region of an account, checked against the one the operator gave.
#include "kelvo/res/tgw.hpp"

#include <fmt/format.h>

#include "kelvo/aws.hpp"

namespace kelvo::res {

Tgw::Tgw(cloud::aws::Client& ec2_client, const base::Dict& regionObj)
    : logger(base::log::getLogger("kelvo.res.tgw")) {
    logger.info("- Discover TGW");
    const std::optional<std::string> discovered = Aws::getTgwId(ec2_client);
    if (!discovered) {
        logger.warning(fmt::format("  **Alert** no TGW found for VPCs in {}",
                                   base::textForm(base::at(regionObj, "region"))));
        return;
    }
    const base::Dict& given = base::at(regionObj, "diy_tgw_id");
    if (given.is_null()) {
        logger.info(fmt::format("  no given tgw, discovered {}", *discovered));
    } else if (given.is_string() && given.get_ref<const std::string&>() == *discovered) {
        logger.info(fmt::format("  given tgwId {} matches the one discovered {}", *discovered, *discovered));
    } else {
        logger.warning(fmt::format("  **Alert** given {} does not match the one discovered {}",
                                   base::textForm(given), *discovered));
    }
    tgwId = discovered;
}

const std::optional<std::string>& Tgw::getId() const { return tgwId; }

// Nothing to check yet: the operation is part of the record's interface.
void Tgw::tgwRouteCheck() const {}

}  // namespace kelvo::res
