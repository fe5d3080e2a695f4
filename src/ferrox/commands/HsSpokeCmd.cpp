// Deploying a non-primary spoke gateway with a kept Elastic IP, and removing it on undo.
#include "ferrox/commands/HsSpokeCmd.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "ferrox/core/Globals.hpp"
#include "ferrox/core/NorvalisRollbackException.hpp"
#include "kelvo/arm/norvalis.hpp"

namespace ferrox::commands {
namespace {

using base::Dict;

// Deploys a spoke gateway through the controller and takes it away again. create() builds the
// memento, hands it to record and only then posts the request; restore() consults the controller's
// listing first and posts a removal just for a gateway found there. Both send through post(),
// where a refusal comes back as an Answer for the caller to judge, while a reply that is not a
// JSON object throws. Controller address, CID and the dry-run switch are shared through
// core::Globals and must be set beforehand.
base::log::Logger& logger() { return base::log::getLogger("ferrox.commands.HsSpokeCmd"); }

// Built anew for each request, so it follows the current controller_ip.
std::string controllerUrl() { return "https://" + core::Globals::controller_ip + "/v1/api"; }

// The decoded answer, or the reason of a refusal.
struct Answer {
    Dict body;
    bool refused() const { return base::equalsFalse(base::get(body, "return")); }
    std::string reason() const { return base::textForm(base::get(body, "reason", "")); }
};

// The payload must hold a string "action", which the error text names.
Answer post(const Dict& payload) {
    const auto response = kelvo::arm::Norvalis::norvalis_post(controllerUrl(), payload);
    // Parsing with exceptions off yields a discarded value for malformed text, so an HTML error
    // page and a JSON array end in the same ValueError.
    Dict body = Dict::parse(response.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        throw base::ValueError(fmt::format("the controller's answer to {} is not a JSON object",
                                           payload["action"].get<std::string>()));
    return {std::move(body)};
}

// A listing the controller does not give tells nothing of the gateway: the undo cannot know
// whether there is one to remove, so it stops here and stays owed.
bool controllerLists(const std::string& gwName) {
    Dict gateways;
    try {
        gateways = kelvo::arm::Norvalis::listSpokeGateways(controllerUrl(), core::Globals::CID);
    } catch (const kelvo::arm::SpokesUnlisted& e) {
        throw std::runtime_error(fmt::format("{}; {} may still be deployed", e.what(), gwName));
    }
    for (const Dict& gw : gateways)
        if (base::get(gw, "name") == gwName) return true;
    return false;
}

}  // namespace

// The lookup is made for its check alone: a record without gw_name fails here, when the memento is
// built, and not halfway through an undo. The other keys are not checked, as restore() does not
// read them.
HsSpokeMemento::HsSpokeMemento(Dict record) : record_(std::move(record)) { base::at(record_, "gw_name"); }

void HsSpokeMemento::restore() {
    const std::string name = record_["gw_name"].get<std::string>();
    // An undo can be owed for a gateway that was never made, since create() records it before
    // sending. Finding nothing listed therefore ends the undo as done, which also lets restore()
    // be repeated.
    if (!controllerLists(name)) {
        logger().info(fmt::format("  Spoke gateway {} is not deployed", name));
        return;
    }
    logger().info("- Remove spoke gateway " + name);
    if (core::Globals::dry_run) return;
    const Answer removed = post({{"action", "delete_spoke_gw"}, {"CID", core::Globals::CID}, {"gw_name", name}});
    if (!removed.refused()) return;
    // Gone since the listing (a removal sent before whose answer was lost): nothing to remove.
    if (kelvo::arm::Norvalis::refusalSaysUndone(removed.reason(), kelvo::arm::Norvalis::Undo::Remove)) {
        logger().info(fmt::format("  Spoke gateway {} is gone already: {}", name, removed.reason()));
        return;
    }
    // Any other refusal means the gateway may still stand, so the undo must not pass for done.
    throw std::runtime_error(fmt::format("the controller kept {}: {}", name, removed.reason()));
}

HsSpokeCmd::HsSpokeCmd(std::string aws_account_name, Dict spoke_gw_name, Dict gw_size, std::string vpc_id,
                       std::string region, bool primary)
    : account_(std::move(aws_account_name)),
      spoke_gw_name_(std::move(spoke_gw_name)),
      gw_size_(std::move(gw_size)),
      vpc_id_(std::move(vpc_id)),
      region_(std::move(region)),
      primary_(primary) {}

std::unique_ptr<HsSpokeMemento> HsSpokeCmd::create(const Dict& nrvs_cidr, const Dict& eip, const Dict& gw_size,
                                                   const std::string& gw_name, const Record& record) {
    // Resolved before the memento is built, so the record, the log line and the request carry the
    // same size.
    const Dict size = gw_size.is_null() ? gw_size_ : gw_size;
    auto memento = std::make_unique<HsSpokeMemento>(Dict{{"gw_name", gw_name},
                                                         {"vpc_id", vpc_id_},
                                                         {"region", region_},
                                                         {"nrvs_cidr", nrvs_cidr},
                                                         {"eip", eip},
                                                         {"gw_size", size}});
    logger().info(fmt::format("- Deploy spoke gateway {} in {} ({}) with {}", gw_name, base::textForm(nrvs_cidr),
                              base::textForm(size), base::textForm(eip)));
    // If record throws, nothing has been sent yet. It runs in a dry run too, so the caller sees
    // the same sequence of undo steps.
    if (record) record(*memento);
    if (core::Globals::dry_run) return memento;
    Dict payload = {{"action", "create_spoke_gw"},
                    {"CID", core::Globals::CID},
                    {"account_name", account_},
                    {"cloud_type", "1"},
                    {"region", region_},
                    {"vpc_id", vpc_id_},
                    {"public_subnet", nrvs_cidr},
                    {"gw_name", gw_name},
                    {"gw_size", size},
                    {"allocate_new_eip", "off"},
                    {"eip", eip},
                    {"primary", primary_ ? "true" : "false"}};
    // A gateway beside the primary one is tied to it.
    if (!primary_) payload["primary_gw_name"] = spoke_gw_name_;
    // Exceptions from post() are left alone: with no readable answer, the gateway may or may not
    // exist, and only the recorded undo can settle that by listing.
    const Answer created = post(payload);
    // A refusal has its own exception type, so callers can tell it from an unclear outcome. The
    // undo is on record by now, and its restore() normally finds no such gateway and stops there.
    if (created.refused())
        throw core::NorvalisRollbackException(
            fmt::format("the controller refused spoke gateway {}: {}", gw_name, created.reason()));
    return memento;
}

}  // namespace ferrox::commands
