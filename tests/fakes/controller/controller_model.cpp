// A stateful controller behind the scripted fake: spoke gateways, their advertised CIDRs and
// SNAT, their transit attachments with inspection, their subnet groups, network domains, and
// VPCs attached to the transit gateways it manages.
#include "fakes/controller/controller_model.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace fakes {
namespace {

using base::Dict;

// Gives a spoke, a transit and an HA gateway the same record shape. A null primary marks a gateway
// that stands on its own; an HA gateway carries its primary's name there. SNAT starts off and the
// CIDR list empty, so callers set just what differs.
Dict newGateway(const std::string& name, const std::string& vpcId, const Dict& primary,
                const std::string& privateIp, const std::string& transit) {
    return {{"name", name},
            {"vpc_id", vpcId},
            {"primary", primary},
            {"private_ip", privateIp},
            {"transit", transit},
            {"include_cidr_list", Dict::array()},
            {"snat", {{"mode", "off"}}}};
}

// For fields a request may leave out. Handlers call request.field directly for the ones they need,
// and answer turns the exception of a missing one into a 400 refusal.
std::string fieldOr(const ControllerRequest& request, const std::string& name,
                    const std::string& fallback = "") {
    return request.hasField(name) ? request.field(name) : fallback;
}

// The address the controller gives a gateway in its subnet: the first one AWS leaves free.
// "<cidr>~~<zone>" (the form that names a zone) counts by its CIDR.
std::string gatewayAddressIn(const std::string& subnet) {
    const std::string cidr = subnet.substr(0, subnet.find("~~"));
    const std::string address = cidr.substr(0, cidr.find('/'));
    const auto lastDot = address.rfind('.');
    // An empty subnet ends here: a request that names none gives the gateway an empty private_ip
    // instead of an error.
    if (lastDot == std::string::npos) return address;
    return address.substr(0, lastDot + 1) + std::to_string(std::stoi(address.substr(lastDot + 1)) + 4);
}

// The one place the HA name is formed. Creating HA, seeding a spoke and copying SNAT all find the
// second gateway through it, so they have to agree on the suffix.
std::string haName(const std::string& gwName) { return gwName + "-hagw"; }

Dict splitCidrs(const std::string& text) {
    Dict out = Dict::array();
    std::size_t start = 0;
    while (start < text.size()) {
        const auto comma = text.find(',', start);
        // The last item has no comma behind it, so it runs to the end of the text; start then
        // becomes size + 1 and the loop ends.
        const auto end = comma == std::string::npos ? text.size() : comma;
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// With exceptions turned off, parse marks bad JSON as discarded instead of throwing. Such text is
// kept as a plain string, so a dump still shows what the client sent.
Dict decodedOrText(const std::string& text) {
    Dict decoded = Dict::parse(text, nullptr, false);
    return decoded.is_discarded() ? Dict(text) : decoded;
}

Dict createSpoke(Dict& state, const ControllerRequest& r) {
    const std::string name = r.field("gw_name");
    if (ControllerModel::gateway(state, name))
        return ControllerModel::refused(fmt::format("Gateway {} already exists", name));
    // The transit member stays empty even after a later attach: attachSpoke records the link under
    // "attachments" and leaves the gateway's own record alone.
    state["gateways"][name] =
        newGateway(name, fieldOr(r, "vpc_id"), nullptr, gatewayAddressIn(fieldOr(r, "public_subnet")), "");
    // A gateway that keeps an Elastic IP it was given.
    if (r.hasField("eip")) state["gateways"][name]["eip"] = r.field("eip");
    // An absent field splits into an empty array, the same value a new gateway starts with.
    state["gateways"][name]["include_cidr_list"] = splitCidrs(fieldOr(r, "included_advertised_spoke_routes"));
    return ControllerModel::accepted("created");
}

// A transit gateway of the controller: found by name like any gateway, listed with no spoke.
Dict createTransit(Dict& state, const ControllerRequest& r) {
    // Spokes, transits and HA gateways share one table, so a name taken by one kind is refused for
    // the others too.
    const std::string name = r.field("gw_name");
    if (ControllerModel::gateway(state, name))
        return ControllerModel::refused(fmt::format("Gateway {} already exists", name));
    state["gateways"][name] =
        newGateway(name, fieldOr(r, "vpc_id"), nullptr, gatewayAddressIn(fieldOr(r, "public_subnet")), "");
    // listSpokes filters on this flag, and spokes do not carry it. Without it the transit gateway
    // would turn up among the spokes.
    state["gateways"][name]["transit_gateway"] = true;
    return ControllerModel::accepted("created");
}

// The custom routes of a spoke gateway, as the text the client sent.
Dict editCustomRoutes(Dict& state, const ControllerRequest& r) {
    const std::string name = r.field("gateway_name");
    Dict* gw = ControllerModel::gateway(state, name);
    if (!gw) return ControllerModel::refused(fmt::format("Gateway {} does not exist", name));
    (*gw)["custom_routes"] = r.field("cidr");
    return ControllerModel::accepted();
}

// Removes just the record of that name. An HA gateway has a record of its own and takes a second
// call with its "-hagw" name; attachments and subnet groups are not touched.
Dict deleteSpoke(Dict& state, const ControllerRequest& r) {
    const std::string name = r.field("gw_name");
    if (!ControllerModel::gateway(state, name))
        return ControllerModel::refused(fmt::format("Gateway {} does not exist", name));
    state["gateways"].erase(name);
    return ControllerModel::accepted();
}

Dict enableSpokeHa(Dict& state, const ControllerRequest& r) {
    const std::string name = r.field("gw_name");
    const Dict* primary = ControllerModel::gateway(state, name);
    if (!primary) return ControllerModel::refused(fmt::format("Gateway {} does not exist", name));
    // The right side of an assignment is evaluated first, so primary is read before the new key
    // goes into the table it points into. The HA gateway starts with a fresh record: the primary's
    // CIDRs and SNAT are not copied, and enabling HA again replaces the record.
    state["gateways"][haName(name)] = newGateway(haName(name), (*primary)["vpc_id"], name,
                                                 gatewayAddressIn(fieldOr(r, "public_subnet")), "");
    return ControllerModel::accepted();
}

// HA gateways come as entries of their own beside their primaries, told apart by the "primary"
// member.
Dict listSpokes(Dict& state, const ControllerRequest&) {
    Dict results = Dict::array();
    for (const auto& [name, gw] : state["gateways"].items())
        if (!base::get(gw, "transit_gateway", false).get<bool>()) results.push_back(gw);
    return ControllerModel::accepted(results);
}

Dict enableSnat(Dict& state, const ControllerRequest& r) {
    const std::string name = r.field("gateway_name");
    Dict* gw = ControllerModel::gateway(state, name);
    if (!gw) return ControllerModel::refused(fmt::format("Gateway {} does not exist", name));
    // Without a mode field the gateway gets plain single_ip SNAT. With one, policy_list becomes a
    // needed field. Either way the earlier setting is replaced as a whole, not merged.
    Dict snat = {{"mode", "single_ip"}};
    if (r.hasField("mode"))
        snat = {{"mode", r.field("mode")}, {"policy_list", decodedOrText(r.field("policy_list"))}};
    (*gw)["snat"] = snat;
    // Only the exact text "True" copies the setting to the HA gateway. A gateway without HA is no
    // error: the copy is skipped and the request still accepted.
    if (fieldOr(r, "sync_snat_to_ha") == "True") {
        if (Dict* ha = ControllerModel::gateway(state, haName(name))) (*ha)["snat"] = snat;
    }
    return ControllerModel::accepted();
}

// Turns SNAT off on the named gateway alone. A setting that was synced to the HA gateway stays
// there until a request names that gateway.
Dict disableSnat(Dict& state, const ControllerRequest& r) {
    const std::string name = r.field("gateway_name");
    Dict* gw = ControllerModel::gateway(state, name);
    if (!gw) return ControllerModel::refused(fmt::format("Gateway {} does not exist", name));
    // A second disable is refused, so a client that repeats the step has to cope with this answer.
    if ((*gw)["snat"]["mode"] == "off") return ControllerModel::refused(fmt::format("SNAT is not enabled on {}", name));
    (*gw)["snat"] = {{"mode", "off"}};
    return ControllerModel::accepted();
}

// No cidr field, or an empty one: the gateway advertises the VPC's own CIDRs again.
Dict editAdvertisedCidrs(Dict& state, const ControllerRequest& r) {
    const std::string name = r.field("gateway_name");
    Dict* gw = ControllerModel::gateway(state, name);
    if (!gw) return ControllerModel::refused(fmt::format("Gateway {} does not exist", name));
    (*gw)["include_cidr_list"] = splitCidrs(fieldOr(r, "cidr"));
    return ControllerModel::accepted();
}

// The transit is part of the key, so one spoke can be attached to several transits, each link with
// its own inspection flag.
std::string attachmentKey(const std::string& spoke, const std::string& transit) { return spoke + "/" + transit; }

// A spoke is attached to a transit gateway once; the controller refuses a second attach.
Dict attachSpoke(Dict& state, const ControllerRequest& r) {
    const std::string spoke = r.field("spoke_gw"), transit = r.field("transit_gw");
    // Just the spoke has to exist here. The transit name is taken as sent, so a test need not
    // create a transit gateway first.
    if (!ControllerModel::gateway(state, spoke))
        return ControllerModel::refused(fmt::format("Gateway {} does not exist", spoke));
    const std::string key = attachmentKey(spoke, transit);
    if (state["attachments"].contains(key))
        return ControllerModel::refused(fmt::format("{} is already attached to {}", spoke, transit));
    // The field reads on the right run before the key is inserted, so a request without
    // route_table_list is refused and leaves no half-made attachment.
    state["attachments"][key] = {{"spoke", spoke},
                                 {"transit", transit},
                                 {"route_table_list", r.field("route_table_list")},
                                 {"no_max_performance", fieldOr(r, "no_max_performance")},
                                 {"inspected", false}};
    return ControllerModel::accepted();
}

// Detaching also ends the attachment's inspection, which is held with it; a network-domain
// membership stays until it is removed.
Dict detachSpoke(Dict& state, const ControllerRequest& r) {
    const std::string spoke = r.field("spoke_gw"), transit = r.field("transit_gw");
    const std::string key = attachmentKey(spoke, transit);
    if (!state["attachments"].contains(key))
        return ControllerModel::refused(fmt::format("{} is not attached to {}", spoke, transit));
    // A subnet group's inspected_by is kept in the group's own record and is not changed by this.
    state["attachments"].erase(key);
    return ControllerModel::accepted();
}

const std::string kGroupPrefix = "SPOKE_SUBNET_GROUP:";

// A subnet group of a gateway is keyed "<gateway>~~<group>", as the inspection names it.
std::string groupKey(const std::string& gateway, const std::string& group) { return gateway + "~~" + group; }

// "SPOKE:<gw>" or "<gw>" inspects the attachment, "SPOKE_SUBNET_GROUP:<gw>~~<group>" one group
// of an attached gateway.
Dict setInspection(Dict& state, const ControllerRequest& r, bool inspected) {
    const std::string spoke = r.field("spoke_gateway_name"), transit = r.field("scrutix_gateway_name");
    if (spoke.starts_with(kGroupPrefix)) {
        // "SPOKE_SUBNET_GROUP:gw1~~web" gives the key "gw1~~web", as groupKey builds it, and the
        // gateway "gw1".
        const std::string key = spoke.substr(kGroupPrefix.size());
        Dict& groups = state["subnet_groups"];
        const std::string gateway = key.substr(0, key.find("~~"));
        // Two things have to hold: the group exists, and its gateway is attached to this very
        // transit. The attachment itself need not be inspected.
        if (!groups.contains(key) || !state["attachments"].contains(attachmentKey(gateway, transit)))
            return ControllerModel::refused(fmt::format("{} cannot be inspected on {}", spoke, transit));
        // A group holds the name of one transit at most, the empty string standing for none. The
        // attachment's own inspected flag does not change.
        groups[key]["inspected_by"] = inspected ? transit : "";
        return ControllerModel::accepted();
    }
    // 6 is the length of "SPOKE:". The group prefix cannot be mistaken for it, having an
    // underscore where this one has its colon.
    const std::string name = spoke.starts_with("SPOKE:") ? spoke.substr(6) : spoke;
    const std::string key = attachmentKey(name, transit);
    if (!state["attachments"].contains(key))
        return ControllerModel::refused(fmt::format("{} is not attached to {}", spoke, transit));
    // Setting the flag to the value it already has is accepted, unlike a second attach.
    state["attachments"][key]["inspected"] = inspected;
    return ControllerModel::accepted();
}

Dict inspectSpoke(Dict& state, const ControllerRequest& r) { return setInspection(state, r, true); }
Dict endInspection(Dict& state, const ControllerRequest& r) { return setInspection(state, r, false); }

// The spokes attached to one transit gateway, in the answer's "value".
Dict listAttachedSpokes(Dict& state, const ControllerRequest& r) {
    const std::string transit = r.field("transit_gateway_name");
    Dict names = Dict::array();
    // Compares the transit stored in the entry, so the key is never taken apart. A transit nobody
    // is attached to gives an empty list, not a refusal.
    for (const auto& [key, attachment] : state["attachments"].items())
        if (attachment["transit"] == transit) names.push_back(attachment["spoke"]);
    return ControllerModel::accepted({{"value", names}});
}

Dict addSubnetGroup(Dict& state, const ControllerRequest& r) {
    const std::string gateway = r.field("gateway_name"), group = r.field("subnet_group_name");
    if (!ControllerModel::gateway(state, gateway))
        return ControllerModel::refused(fmt::format("Gateway {} does not exist", gateway));
    // The gateway is part of the key, so two gateways may each have a group of the same name.
    const std::string key = groupKey(gateway, group);
    if (state["subnet_groups"].contains(key))
        return ControllerModel::refused(fmt::format("Subnet group {} already exists on {}", group, gateway));
    state["subnet_groups"][key] = {
        {"gateway", gateway}, {"group", group}, {"subnet_list", fieldOr(r, "subnet_list")}, {"inspected_by", ""}};
    return ControllerModel::accepted();
}

Dict deleteSubnetGroup(Dict& state, const ControllerRequest& r) {
    const std::string gateway = r.field("gateway_name"), group = r.field("subnet_group_name");
    const std::string key = groupKey(gateway, group);
    if (!state["subnet_groups"].contains(key))
        return ControllerModel::refused(fmt::format("Subnet group {} does not exist on {}", group, gateway));
    state["subnet_groups"].erase(key);
    return ControllerModel::accepted();
}

// Null for an unknown domain. The contains test comes first because operator[] would create the
// missing one. The pointer leads into state, so changes through it are kept.
Dict* domainOf(Dict& state, const ControllerRequest& r) {
    Dict& domains = state["domains"];
    const std::string name = r.field("domain_name");
    return domains.contains(name) ? &domains[name] : nullptr;
}

Dict associateDomain(Dict& state, const ControllerRequest& r) {
    Dict* members = domainOf(state, r);
    if (!members) return ControllerModel::refused(fmt::format("Domain {} does not exist", r.field("domain_name")));
    const std::string attachment = r.field("attachment_name");
    // Members are JSON strings, hence the wrapped name in the comparison. The name is not checked
    // against the attachments held in state.
    if (std::find(members->begin(), members->end(), Dict(attachment)) != members->end())
        return ControllerModel::refused(fmt::format("{} is already in {}", attachment, r.field("domain_name")));
    members->push_back(attachment);
    return ControllerModel::accepted();
}

Dict disassociateDomain(Dict& state, const ControllerRequest& r) {
    Dict* members = domainOf(state, r);
    const std::string attachment = r.field("attachment_name");
    // The default iterator just gives both branches one type. The next test looks at members
    // first, so it is never compared. An unknown domain and a missing member get the same refusal.
    const auto found = members ? std::find(members->begin(), members->end(), Dict(attachment)) : Dict::iterator();
    if (!members || found == members->end())
        return ControllerModel::refused(fmt::format("{} is not in {}", attachment, r.field("domain_name")));
    members->erase(found);
    return ControllerModel::accepted();
}

// The controller reads the VPC's CIDRs again; the model counts how often it was asked to.
Dict refreshSpokeCidrs(Dict& state, const ControllerRequest& r) {
    const std::string name = r.field("gateway_name");
    Dict* gw = ControllerModel::gateway(state, name);
    if (!gw) return ControllerModel::refused(fmt::format("Gateway {} does not exist", name));
    (*gw)["cidr_refreshes"] = base::get(*gw, "cidr_refreshes", 0).get<int>() + 1;
    return ControllerModel::accepted();
}

// The gateway's record, in the members the migration reads of it.
Dict gatewayInfo(Dict& state, const fakes::ControllerRequest& r) {
    const std::string name = r.field("gateway_name");
    Dict* gw = ControllerModel::gateway(state, name);
    if (!gw) return ControllerModel::refused(fmt::format("Gateway {} does not exist", name));
    return ControllerModel::accepted({{"gw_name", name}, {"vpc_id", (*gw)["vpc_id"]}});
}

Dict listTgwAttachments(Dict& state, const ControllerRequest&) {
    Dict results = Dict::array();
    for (const auto& [vpc, tgw] : state["tgw_attachments"].items()) results.push_back({{"name", vpc}, {"tgw_name", tgw}});
    return ControllerModel::accepted(results);
}

Dict detachVpcFromTgw(Dict& state, const ControllerRequest& r) {
    const std::string vpc = r.field("vpc_name"), tgw = r.field("tgw_name");
    Dict& attachments = state["tgw_attachments"];
    // The contains test also keeps operator[] from adding a null entry for an unknown VPC. A VPC
    // attached to another transit gateway is refused as well.
    if (!attachments.contains(vpc) || attachments[vpc] != tgw)
        return ControllerModel::refused(fmt::format("{} is not attached to {}", vpc, tgw));
    attachments.erase(vpc);
    return ControllerModel::accepted();
}

}  // namespace

// The handlers are in place before the fallback is set, so the first request routed here finds
// them.
ControllerModel::ControllerModel(FakeController& controller) : controller_(controller) {
    addStandardActions();
    controller_.setFallback([this](const ControllerRequest& request) { return answer(request); });
}

// The fallback captures this, so it has to go before the model does. The controller is held by
// reference and must outlive the model.
ControllerModel::~ControllerModel() { controller_.setFallback({}); }

void ControllerModel::addStandardActions() {
    handlers_["create_spoke_gw"] = createSpoke;
    handlers_["create_transit_gw"] = createTransit;
    handlers_["enable_spoke_ha"] = enableSpokeHa;
    handlers_["edit_gateway_custom_routes"] = editCustomRoutes;
    handlers_["delete_spoke_gw"] = deleteSpoke;
    handlers_["list_primary_and_ha_spoke_gateways"] = listSpokes;
    handlers_["enable_snat"] = enableSnat;
    handlers_["disable_snat"] = disableSnat;
    handlers_["edit_gateway_advertised_cidr"] = editAdvertisedCidrs;
    handlers_["attach_spoke_to_transit_gw"] = attachSpoke;
    handlers_["detach_spoke_from_transit_gw"] = detachSpoke;
    handlers_["add_spoke_to_transit_scrutix_inspection"] = inspectSpoke;
    handlers_["delete_spoke_from_transit_scrutix_inspection"] = endInspection;
    handlers_["list_attached_spoke_gateways"] = listAttachedSpokes;
    handlers_["add_spoke_gateway_subnet_group"] = addSubnetGroup;
    handlers_["delete_spoke_gateway_subnet_group"] = deleteSubnetGroup;
    handlers_["associate_attachment_to_multi_cloud_security_domain"] = associateDomain;
    handlers_["disassociate_attachment_from_multi_cloud_security_domain"] = disassociateDomain;
    handlers_["update_encrypted_spoke_vpc_cidrs"] = refreshSpokeCidrs;
    handlers_["get_gateway_info"] = gatewayInfo;
    handlers_["list_all_tgw_attachments"] = listTgwAttachments;
    handlers_["detach_vpc_from_tgw"] = detachVpcFromTgw;
}

// Adds an action or replaces a standard one. Handlers run while answer holds mutex_, so they work
// on the state they are passed. A name starting with "list" or "get" will not count as a change.
void ControllerModel::on(const std::string& action, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[action] = std::move(handler);
}

// Seeds state directly, so it neither counts as a change nor meets an outage. The seed's transit
// lands in the gateway record only; no attachment entry is made.
void ControllerModel::addSpoke(const SpokeSeed& seed) {
    std::lock_guard lock(mutex_);
    Dict primary = newGateway(seed.name, seed.vpc_id, nullptr, seed.private_ip, seed.transit);
    primary["include_cidr_list"] = seed.include_cidr_list;
    state_["gateways"][seed.name] = primary;
    if (seed.ha_private_ip.empty()) return;
    Dict ha = newGateway(haName(seed.name), seed.vpc_id, seed.name, seed.ha_private_ip, seed.transit);
    ha["include_cidr_list"] = seed.include_cidr_list;
    state_["gateways"][haName(seed.name)] = ha;
}

void ControllerModel::addDomain(const std::string& name) {
    std::lock_guard lock(mutex_);
    state_["domains"][name] = Dict::array();
}

void ControllerModel::addTgwAttachment(const std::string& vpc_id, const std::string& tgw_name) {
    std::lock_guard lock(mutex_);
    state_["tgw_attachments"][vpc_id] = tgw_name;
}

// Counting starts anew here: with nth 3, two more changes go through and the third is hit. An nth
// of 0 turns the outage off.
void ControllerModel::failChangingActionsFrom(int nth, Outage outage) {
    std::lock_guard lock(mutex_);
    failFrom_ = nth;
    outage_ = outage;
    changes_ = 0;
}

// Arms one hold, which the next answered request for that action uses up. holding_ is cleared so
// that holdsAnswer speaks of this hold, not an earlier one.
void ControllerModel::holdAnswerOf(const std::string& action) {
    std::lock_guard lock(mutex_);
    heldAction_ = action;
    holding_ = false;
}

bool ControllerModel::holdsAnswer() const {
    std::lock_guard lock(mutex_);
    return holding_;
}

// Counts since the last failChangingActionsFrom, refused and failed requests included; actions
// without a handler are left out.
int ControllerModel::changingActions() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

Dict ControllerModel::dump() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Null results leave the key out altogether, while an empty array is kept, so an empty listing
// still carries "results".
Dict ControllerModel::accepted(Dict results) {
    Dict answer = {{"return", true}};
    if (!results.is_null()) answer["results"] = std::move(results);
    return answer;
}

Dict ControllerModel::refused(const std::string& reason) { return {{"return", false}, {"reason", reason}}; }

Dict* ControllerModel::gateway(Dict& state, const std::string& name) {
    Dict& gateways = state["gateways"];
    return gateways.contains(name) ? &gateways[name] : nullptr;
}

// The lock is held from lookup to reply, so requests go through one at a time and the change count
// always fits the state. The order matters: count, outages that prevent the change, the handler,
// then outages that only lose the answer.
std::optional<ControllerReply> ControllerModel::answer(const ControllerRequest& request) {
    std::lock_guard lock(mutex_);
    const auto handler = handlers_.find(request.hasField("action") ? request.field("action") : "");
    if (handler == handlers_.end()) return std::nullopt;
    const std::string& action = handler->first;
    // The name alone decides: whatever does not start with "list" or "get" counts as a change,
    // handlers added by a test included.
    const bool changing = !action.starts_with("list") && !action.starts_with("get");
    if (changing) ++changes_;
    const bool down = outage_ == Outage::Down && changes_ >= failFrom_;
    // With failFrom_ 3, Down hits the third change and those after it, the other outages the third
    // alone. Reads are answered even while Down, because changing has to hold.
    const bool chosen = changing && failFrom_ > 0 && (down || changes_ == failFrom_);
    // Down and Refused return before the handler runs: the request was counted, but state is as it
    // was.
    if (chosen && outage_ == Outage::Down) return ControllerReply::json(refused("the controller is down"), 500);
    if (chosen && outage_ == Outage::Refused) return ControllerReply::json(refused("refused by the test"));
    ControllerReply reply;
    try {
        reply = ControllerReply::json(handler->second(state_, request));
    } catch (const std::exception& e) {
        // A request without a field its action needs: the controller's own refusal.
        reply = ControllerReply::json(refused(e.what()), 400);
    }
    // The handler has run by now, so the change is made and just its answer is lost. The client
    // cannot tell from this whether its request took effect.
    if (chosen) return outage_ == Outage::AnswerCut ? ControllerReply::cutOff() : ControllerReply::dropped();
    if (action != heldAction_) return reply;
    // Cleared so that a repeat of the same action, such as a client's retry, gets its normal
    // answer. As with a cut answer, the change is already in state.
    heldAction_.clear();
    holding_ = true;
    return ControllerReply::hung(600);
}

}  // namespace fakes
