// A stateful controller behind the scripted fake: it answers the actions it knows from a state
// it keeps, so a test can run a whole switch and check what the controller holds afterwards.
//
// Scripts win: an action scripted on the fake answers from its script (faults, refusals), and
// an action neither scripted nor known to the model gets the fake's status 501. Every request
// stays in the fake's request record either way.
//
// The state is one dictionary, dumpable for round-trip assertions (dump() before and after):
//
//   {"gateways": {
//      "<name>": {"name", "vpc_id", "primary" (the primary's name for an HA peer, else null),
//                 "private_ip", "transit" (attached transit gateway, "" when none),
//                 "include_cidr_list" (advertised CIDRs, [] for the VPC's own),
//                 "snat": {"mode": "off"} | {"mode": "single_ip"} |
//                         {"mode": <mode>, "policy_list": <decoded list>},
//                 "cidr_refreshes" (times "update_encrypted_spoke_vpc_cidrs" was accepted;
//                                   absent until the first),
//                 "custom_routes" (the "cidr" text of "edit_gateway_custom_routes"; absent
//                                  until then)}},
//    "attachments": {"<spoke>/<transit>": {"spoke", "transit", "route_table_list",
//                    "no_max_performance" ("" when not sent), "inspected" (bool)}},
//    "subnet_groups": {"<gateway>~~<group>": {"gateway", "group", "subnet_list" (as sent),
//                      "inspected_by" (the inspecting transit gateway, "" when none)}},
//    "domains": {"<domain>": [attachment names]},
//    "tgw_attachments": {"<vpc_id>": "<transit-gateway name>"}}
//
// SNAT off on a gateway whose SNAT is off is refused ("SNAT is not enabled on <gw>").
// A spoke attaches to a transit once (a second attach is refused); detaching ends its
// inspection there. "list_attached_spoke_gateways" lists the spokes of one transit. A subnet
// group is inspected only on a transit its gateway is attached to. Domains come from addDomain; associating with another is refused.
//
// A VPC attached to a transit gateway the controller manages comes from addTgwAttachment and
// goes with "detach_vpc_from_tgw" naming that gateway; "list_all_tgw_attachments" lists them.
//
// Gateways come from "create_spoke_gw" (+ "enable_spoke_ha") or from addSpoke (a transit
// gateway too: "get_gateway_info" answers any gateway's name and vpc_id), and go with
// "delete_spoke_gw"; a gateway created with an "eip" field keeps it under "eip", and its
// "included_advertised_spoke_routes" (comma-separated) as include_cidr_list. The HA peer of
// "<gw>" is "<gw>-hagw", as the controller names it. A transit gateway of "create_transit_gw"
// carries "transit_gateway": true and is not among the spokes that
// "list_primary_and_ha_spoke_gateways" lists.
//
// Adding an action: give its part of the state a key of its own and register a handler; the
// handler edits the state and returns the answer body:
//
//   model.on("update_spoke_gw", [](base::Dict& state, const fakes::ControllerRequest& r) {
//       base::Dict* gw = fakes::ControllerModel::gateway(state, r.field("gw_name"));
//       if (!gw) return fakes::ControllerModel::refused("no such gateway");
//       (*gw)["size"] = r.field("gw_size");
//       return fakes::ControllerModel::accepted();
//   });
//
// Handlers run one at a time under the model's lock, on the server's thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/value.hpp"
#include "fakes/controller/fake_controller.hpp"

namespace fakes {

struct SpokeSeed {
    std::string name;
    std::string vpc_id;
    std::string private_ip;
    std::string ha_private_ip;  // empty: no HA peer
    std::string transit;
    base::Dict include_cidr_list = base::Dict::array();
};

// How the chosen changing action fails.
enum class Outage {
    Down,        // from it on, status 500 and nothing changed
    AnswerLost,  // it alone is carried out, and the connection closes after its status line
    AnswerCut,   // it alone is carried out, and the connection closes before any byte of its answer
    Refused,     // it alone is refused ("return": false), and nothing changed
};

class ControllerModel {
public:
    using Handler = std::function<base::Dict(base::Dict& state, const ControllerRequest& request)>;

    // Answers the controller's unscripted requests until destroyed.
    explicit ControllerModel(FakeController& controller);
    ~ControllerModel();
    ControllerModel(const ControllerModel&) = delete;
    ControllerModel& operator=(const ControllerModel&) = delete;

    // Replaces the handler of that action.
    void on(const std::string& action, Handler handler);

    // A primary spoke gateway, and its HA peer when the seed has an HA private IP.
    void addSpoke(const SpokeSeed& seed);
    // A network domain without members.
    void addDomain(const std::string& name);
    // The VPC attached to that controller-managed transit gateway.
    void addTgwAttachment(const std::string& vpc_id, const std::string& tgw_name);

    base::Dict dump() const;

    // The nth changing action (1 is the next; list and get actions do not count) fails as
    // outage says; 0 ends it.
    void failChangingActionsFrom(int nth, Outage outage = Outage::Down);
    // The next request of that action is carried out and its answer held back until the fake
    // stops: a controller that changed something and went silent, for a kill meanwhile.
    void holdAnswerOf(const std::string& action);
    // Whether that request came and was carried out.
    bool holdsAnswer() const;
    // Changing actions answered since the last failChangingActionsFrom (or the start).
    int changingActions() const;

    // Helpers for handlers.
    static base::Dict accepted(base::Dict results = nullptr);
    static base::Dict refused(const std::string& reason);
    // The gateway of that name in state; nullptr when there is none.
    static base::Dict* gateway(base::Dict& state, const std::string& name);

private:
    std::optional<ControllerReply> answer(const ControllerRequest& request);
    void addStandardActions();

    FakeController& controller_;
    mutable std::mutex mutex_;
    base::Dict state_ = {{"gateways", base::Dict::object()},
                         {"attachments", base::Dict::object()},
                         {"subnet_groups", base::Dict::object()},
                         {"domains", base::Dict::object()},
                         {"tgw_attachments", base::Dict::object()}};
    std::map<std::string, Handler> handlers_;
    int failFrom_ = 0;
    Outage outage_ = Outage::Down;
    std::string heldAction_;
    bool holding_ = false;
    int changes_ = 0;
};

}  // namespace fakes
