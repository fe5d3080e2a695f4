// What is known about one spoke gateway: its name, its transit gateway and its private IP.
#include "kelvo/res/SpokeRecord.hpp"

#include <fmt/format.h>

namespace kelvo::res {
namespace {

// Reports how complete a spoke's data is and hands out single fields by name; an absent and an
// empty transit name both count as not attached.
bool isEmpty(const std::optional<std::string>& text) { return !text || text->empty(); }

}  // namespace

Spoke::Spoke() : transit_name(""), logger(base::log::getLogger("kelvo.res.SpokeRecord")) {}

bool Spoke::isDefined() const { return !private_ip.empty() || !isEmpty(transit_name); }

void Spoke::checkStatus() const {
    // The private IP is tested first, so a spoke lacking both values logs only this error.
    if (private_ip.empty()) {
        logger.error(fmt::format("  **Error** spoke {} private_ip not found", gw_name));
    } else if (isEmpty(transit_name)) {
        logger.error(fmt::format("  **Error** spoke {} is not attached to a transit", gw_name));
    } else {
        logger.info(fmt::format("  found {}", *transit_name));
    }
}

std::optional<base::Dict> Spoke::field(const std::string& name) const {
    if (name == "gw_name") return base::Dict(gw_name);
    if (name == "private_ip") return base::Dict(private_ip);
    // Only an absent name becomes null; the empty name of a new Spoke comes back as empty text.
    if (name == "transit_name") return transit_name ? base::Dict(*transit_name) : base::Dict(nullptr);
    return std::nullopt;
}

}  // namespace kelvo::res
