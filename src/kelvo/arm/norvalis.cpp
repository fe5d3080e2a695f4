// Client of the controller's HTTPS form API: login and one class-level operation per controller
// action the migration needs. The request routine is in norvalis_request.cpp.
#include "kelvo/arm/norvalis.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <iostream>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log/log.hpp"
#include "base/retry.hpp"
#include "base/text.hpp"
#include "kelvo/arm/norvalis_detail.hpp"

namespace kelvo::arm {
namespace {

using cloud::http::Response;
using norvalis_detail::kLoggerName;
using norvalis_detail::kMask;
using norvalis_detail::logger;

// The copy of a payload written before a request; the session id never shows in it.
std::string payloadLine(const std::string& prefix, const std::string& marker, base::Dict payload) {
    // payload is a by-value copy, so masking it leaves the caller's payload, which is the one
    // sent, with the real session id.
    if (base::has(payload, "CID")) payload["CID"] = kMask;
    // Four spaces per level, with non-ASCII characters written as escapes, so the line is plain
    // ASCII apart from what prefix and marker bring.
    return prefix + marker + "Request payload     : \n" + payload.dump(4, ' ', true);
}

// The payload is pretty-printed only when the line is written.
void debugPayload(const std::string& prefix, const std::string& marker, const base::Dict& payload) {
    // The level is tested first so that copying and formatting the payload costs nothing when
    // debug lines are off.
    if (logger().isEnabledFor(base::log::DEBUG)) logger().debug(payloadLine(prefix, marker, payload));
}

// Parsing runs with exceptions off and yields a discarded value on bad input, which becomes an
// error naming the HTTP status. The status itself is not judged: a JSON body sent with an error
// status is returned like any other.
base::Dict answerOf(const Response& response) {
    base::Dict answer = base::Dict::parse(response.body, nullptr, false);
    if (answer.is_discarded()) {
        throw base::ValueError(
            fmt::format("The controller's answer (status {}) is not JSON", response.status));
    }
    return answer;
}

// Not the opposite of hasReturnEqualToTrue: an answer without "return" is neither. Operations that
// test for false let such an answer pass as accepted, while those that test for true treat it as a
// refusal.
bool hasReturnEqualToFalse(const base::Dict& answer) {
    return base::has(answer, "return") && base::equalsFalse(answer["return"]);
}

// A spoke's attachment goes by the spoke's name in a network domain.
base::Dict domainPayload(const std::string& action, const std::string& cid, const std::string& domain,
                         const std::string& spoke) {
    return {{"action", action}, {"CID", cid}, {"domain_name", domain}, {"attachment_name", spoke}};
}

bool hasReturnEqualToTrue(const base::Dict& answer) {
    return base::has(answer, "return") && base::equalsTrue(answer["return"]);
}

// The alert-or-done judgement of the actions whose refusal is only reported.
void reportAlertOrDone(const base::Dict& answer) {
    // Anything other than false counts as done. The refusal shows only in the log, so the
    // operations also return their response, which a caller can judge with refusalOf.
    if (base::equalsFalse(base::at(answer, "return"))) {
        logger().warning("  **Alert** " + base::textForm(base::at(answer, "reason")));
    } else {
        logger().info("  Done");
    }
}

// Reruns a whole operation while it raises, `delay` seconds apart; the last failure propagates.
template <class Fn>
auto withRetries(int tries, double delay, bool warn, Fn fn) -> decltype(fn()) {
    // Only exceptions derived from std::exception lead to another try. Each try of an operation
    // that calls send has the request routine's own five attempts inside it, so the two limits
    // multiply.
    const base::retry::Policy policy{tries, base::clock::Seconds(delay), warn ? kLoggerName : ""};
    return base::retry::run<std::exception>(policy, fn);
}

// updateSpoke, enable_snat and disable_snat: a refusal is an error line, never an exception.
void reportFailureUnlessTrue(const base::Dict& answer, const std::string& what, const std::string& gwName) {
    // Only an explicit true is success; an answer with no "return" is reported as an error too.
    if (hasReturnEqualToTrue(answer)) return;
    logger().error(
        fmt::format("**Error** {} on {}. {}", what, gwName, base::textForm(base::get(answer, "reason"))));
}

// The request routine as the operations use it: five attempts, a response or an exception.
Response send(const std::string& url, const std::string& method, const base::Dict& payload,
              const std::string& marker, const std::string& indent, const base::Dict& headers = nullptr) {
    // SendResult is a variant, and std::get throws if it holds anything but a Response, so the
    // operations need no check of their own.
    SendResult result = Norvalis::_send_norvalis_api(url, method, payload, headers, 5, marker, indent);
    return std::get<Response>(std::move(result));
}

// The decoded answer of the controller's listing of its spoke gateways, whatever it says.
base::Dict spokeListingAnswer(const std::string& api_endpoint_url, const std::string& CID,
                              const std::string& keyword_for_log) {
    // Shared by two callers that judge the answer differently: list_spoke_gateways turns a refusal
    // into null, listSpokeGateways into an exception.
    const base::Dict payload = {{"action", "list_primary_and_ha_spoke_gateways"}, {"CID", CID}};
    debugPayload("", keyword_for_log, payload);
    return answerOf(send(api_endpoint_url, "GET", payload, keyword_for_log, Norvalis::kIndent));
}

// The operations that print instead of logging write their lines to standard output.
void print(const std::string& text) { std::cout << text << std::endl; }

// Payload line on standard output, the request, the answer line; gives the response and answer.
std::pair<Response, base::Dict> sendPrinted(const std::string& url, const std::string& method,
                                            const base::Dict& payload, const std::string& marker,
                                            const std::string& prefix, const std::string& indent) {
    // Printed before the request, so the payload is on standard output even when the send or the
    // decoding throws.
    print(payloadLine(prefix, marker, payload));
    Response response = send(url, method, payload, marker, indent);
    base::Dict answer = answerOf(response);
    print(base::textForm(answer));
    // The answer was decoded from the response's body, so the response may be moved only now.
    return {std::move(response), std::move(answer)};
}

// Runs a login and reads the session id from its answer; any failure ends the command.
std::string sessionIdOf(const std::function<Response()>& doLogin) {
    // The login comes in as a function so that it runs inside this try: a failed request, a body
    // that is not JSON and an answer that is no object all end in one error line and exit code 1.
    try {
        const base::Dict answer = answerOf(doLogin());
        if (!answer.is_object()) throw base::TypeError("The controller's login answer is not a JSON object");
        // An answer without a session id is taken as refused credentials, whatever reason the
        // controller gives.
        if (!base::has(answer, "CID")) {
            logger().error("Check your Controller password");
            throw base::Exit{1};
        }
        return base::textForm(answer["CID"]);
    } catch (const std::exception& e) {
        logger().error(e.what());
        throw base::Exit{1};
    }
}

// One try of edit_gw_adv_cidr. A refusal is thrown rather than logged because the exception is
// what makes withRetries run it again.
void editAdvertisedCidrOnce(const std::string& url, const std::string& cid, const std::string& gwName,
                            const std::optional<std::string>& cidrs, const std::string& marker) {
    const base::Dict payload = {{"action", "edit_gateway_advertised_cidr"},
                                {"CID", cid},
                                {"gateway_name", gwName},
                                {"cidr", cidrs ? base::Dict(*cidrs) : base::Dict()}};
    debugPayload("", marker, payload);
    const base::Dict answer = answerOf(send(url, "POST", payload, marker, Norvalis::kIndent));
    // Only an explicit false is a refusal; an answer without "return" goes on to the done line.
    if (hasReturnEqualToFalse(answer))
        throw std::runtime_error("  " + gwName + " connection to transit is not ready");
    logger().info("  Done");
}

// One try of check_transit_received_cidr. The CIDR is sent as a filter on the gateway's routes, so
// any route left in the answer is taken as proof that it has arrived.
void checkReceivedCidrOnce(const std::string& url, const std::string& cid, const std::string& gatewayName,
                           const std::string& aCidr, const std::string& marker) {
    const base::Dict payload = {{"action", "get_transit_or_spoke_gateway_details"},
                                {"CID", cid},
                                {"option", "gw_route"},
                                {"gateway_name", gatewayName},
                                {"cidr_filter", aCidr}};
    debugPayload("", marker, payload);
    const base::Dict answer = answerOf(send(url, "GET", payload, marker, Norvalis::kIndent));
    if (hasReturnEqualToFalse(answer)) throw std::runtime_error("  failed to connect to " + gatewayName);
    const base::Dict results = base::get(answer, "results");
    // Without the table there is nothing to judge, so the check ends quietly, with neither an
    // error nor the done line.
    if (!base::has(results, "gateway_route_table")) return;
    const base::Dict& tables = results["gateway_route_table"];
    // Guards the access to the first table below, which would be undefined on an empty list.
    if (!tables.is_array() || tables.empty()) {
        throw base::ValueError("gateway_route_table of " + gatewayName + " holds no route table");
    }
    // Only the first table is looked at. An empty one means the CIDR has not arrived yet, and the
    // throw asks for another try.
    if (base::at(tables[0], "route_table").empty()) {
        throw std::runtime_error("  s2c " + gatewayName + " did not receive " + aCidr + " yet");
    }
    logger().info("  Done");
}

// A list the options must hold; a missing key or a null is the caller's mistake.
const base::Dict& listOption(const base::Dict& yaml, const char* key) {
    const base::Dict& list = base::at(yaml, key);
    if (!list.is_array()) throw base::TypeError(fmt::format("{} of the VNet options is not a list", key));
    return list;
}

// What tells creating groups from deleting them: the heading logged once, the controller action,
// the verb for the error line, and whether each group's subnet goes along.
struct SubnetGroupAction {
    const char* step;
    const char* action;
    const char* failure;  // "create" or "delete"
    bool withSubnets;
};

using RemovalLog = Norvalis::RemovalLog;

// How the removal log names a group and a group's inspection.
std::string groupRemoval(const std::string& gwName, const std::string& group) {
    // The text is the key under which the removal log finds a state, so a change to its form would
    // hide removals recorded before. Group "web" on gateway "gw1" gives "subnet group gw1~~web".
    return "subnet group " + gwName + "~~" + group;
}
// spoke is the full name built in sendInspections, so transit "t1" gives "inspection
// t1~SPOKE_SUBNET_GROUP:gw1~~web".
std::string inspectionRemoval(const std::string& transitName, const std::string& spoke) {
    return "inspection " + transitName + "~" + spoke;
}

// Whether the log holds the removal as done (a line says so); without a log nothing is.
bool removedBefore(const RemovalLog* removals, const std::string& removal, const std::string& item) {
    // Only Done skips the request. A removal in state Sent may or may not have gone through, so it
    // is asked again.
    if (!removals || removals->state(removal) != RemovalLog::State::Done) return false;
    logger().info("  " + item + " already removed -- skipped");
    return true;
}

// A missing reason, or one that is not text, counts as not gone, so the refusal stays an error.
bool saysItIsGone(const base::Dict& answer) {
    const base::Dict reason = base::get(answer, "reason", "");
    return reason.is_string() && Norvalis::refusalSaysUndone(reason.get<std::string>(), Norvalis::Undo::Remove);
}

// Posts one request; with a removal log it is marked sent before and done once accepted or
// once the controller answers that the thing does not exist. Any other refusal leaves it to be
// asked again: unsent, or still sent when a run before sent it and never heard back (that one
// may have gone through). The answer of a refusal that counts, else none.
std::optional<base::Dict> post(const std::string& url, const base::Dict& payload, const std::string& marker,
                               RemovalLog* removals, const std::string& removal, const std::string& item) {
    // Has to be read before the next line overwrites the state, or each refusal would look as if
    // an earlier run had sent the request.
    const bool sentBefore = removals && removals->state(removal) == RemovalLog::State::Sent;
    // Marked before sending: if the send or the decoding throws, the entry stays Sent and records
    // that the outcome is unknown.
    if (removals) removals->set(removal, RemovalLog::State::Sent);
    base::Dict answer = answerOf(send(url, "POST", payload, marker, Norvalis::kIndent));
    const bool accepted = hasReturnEqualToTrue(answer);
    // "Does not exist" counts as success only with a removal log. Creations pass none, so for them
    // the same words remain a refusal.
    const bool gone = !accepted && removals && saysItIsGone(answer);
    if (accepted || gone) {
        if (gone) logger().info("  " + item + " already removed -- skipped");
        if (removals) removals->set(removal, RemovalLog::State::Done);
        return std::nullopt;
    }
    // A refusal of a first request proves that nothing was removed, so the entry goes back to
    // Unsent. One that was already Sent stays so, because the earlier request is still unresolved.
    if (removals && !sentBefore) removals->set(removal, RemovalLog::State::Unsent);
    return answer;
}

// Handles the groups one by one in the order of the options; a refused group is logged and the
// loop goes on. Creations pass no removal log, so for them the skip check has no effect.
void sendSubnetGroups(const SubnetGroupAction& what, const base::Dict& yaml, const std::string& gwName,
                      const std::string& url, const std::string& cid, const std::string& marker,
                      RemovalLog* removals = nullptr) {
    logger().info(what.step);
    for (const auto& entry : listOption(yaml, "subnet_grouping")) {
        const std::string group = base::textForm(base::at(entry, "group_name"));
        base::Dict payload = {
            {"action", what.action}, {"CID", cid}, {"gateway_name", gwName}, {"subnet_group_name", group}};
        if (what.withSubnets) {
            // The list travels as text in list form, not as a JSON array, and holds one subnet:
            // CIDR C with subnet name "web-a" gives [ "C~~web-a" ].
            payload["subnet_list"] = "[ \"" + base::textForm(base::at(entry, "cidr")) + "~~" +
                                     base::textForm(base::at(entry, "subnet_name")) + "\" ]";
        }
        logger().info("  " + group);
        const std::string removal = groupRemoval(gwName, group);
        if (removedBefore(removals, removal, group)) continue;
        debugPayload("", marker, payload);
        // Placed after the payload line and before post: a dry run shows what would be sent, sends
        // nothing and leaves the removal log unchanged.
        if (Norvalis::DryRun()) continue;
        const auto refusal = post(url, payload, marker, removals, removal, group);
        // No value means accepted or already gone, and post has then updated the log.
        if (!refusal) continue;
        logger().error(fmt::format("**Error** Failed to {} subnet group {} on {}. {}", what.failure, group,
                                   gwName, base::textForm(base::at(*refusal, "reason"))));
    }
}

// Works like sendSubnetGroups, but on the groups listed for inspection. The controller addresses a
// group as a spoke with a compound name, and a refusal is logged with the fixed failure text,
// without the controller's reason.
void sendInspections(const std::string& step, const std::string& action, const std::string& failure,
                     const base::Dict& yaml, const std::string& gwName, const std::string& transitName,
                     const std::string& url, const std::string& cid, const std::string& marker,
                     RemovalLog* removals = nullptr) {
    logger().info(step);
    // A null here is a valid setting that means no inspection, so it is handled before listOption,
    // which would refuse it.
    if (base::at(yaml, "subnet_grouping_inspected").is_null()) {
        logger().info("- No subnet groups inspection policy");
        return;
    }
    for (const auto& group : listOption(yaml, "subnet_grouping_inspected")) {
        // Group "web" on gateway "gw1" becomes SPOKE_SUBNET_GROUP:gw1~~web.
        const std::string spoke = "SPOKE_SUBNET_GROUP:" + gwName + "~~" + base::textForm(group);
        const base::Dict payload = {{"action", action},
                                    {"CID", cid},
                                    {"scrutix_gateway_name", transitName},
                                    {"spoke_gateway_name", spoke}};
        logger().info("  " + spoke);
        // Two entries can prove the inspection gone: its own and that of the whole group. The
        // group's key has to be built by groupRemoval, as in sendSubnetGroups, for the first check
        // to find it.
        const std::string removal = inspectionRemoval(transitName, spoke);
        // A group's inspection goes with the group.
        if (removedBefore(removals, groupRemoval(gwName, base::textForm(group)), spoke) ||
            removedBefore(removals, removal, spoke))
            continue;
        debugPayload("", marker, payload);
        if (Norvalis::DryRun()) continue;
        if (post(url, payload, marker, removals, removal, spoke)) logger().error(failure);
    }
}

// "<cidr>~~<region><zone letter>" from a (CIDR, zone letter) pair.
std::string frenzoSubnet(const base::Dict& pair, const std::string& region, const char* name) {
    // CIDR C with zone letter "a" in region us-east-1 gives "C~~us-east-1a". name serves only the
    // error, to tell which of the two pairs is malformed.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        throw base::ValueError(fmt::format("{} must be a pair of a subnet CIDR and a zone letter", name));
    }
    return pair[0].get<std::string>() + "~~" + region + pair[1].get<std::string>();
}

// Creating and deleting work on one fixed domain name, so a delete removes what a create added.
Response postTempRouteDomain(const char* action, const std::string& url, const std::string& cid,
                             const std::string& tgwName, const std::string& marker) {
    const base::Dict payload = {
        {"action", action}, {"CID", cid}, {"tgw_name", tgwName}, {"route_domain_name", "temp123"}};
    return sendPrinted(url, "POST", payload, marker, "", Norvalis::kIndent).first;
}

}  // namespace

// --- spoke-to-transit attachments ---

Response Norvalis::detach_spoke_from_transit_gw(const std::string& api_endpoint_url, const std::string& CID,
                                                const std::string& spoke_gw, const std::string& transit_gw,
                                                const std::string& keyword_for_log,
                                                const std::string& indent) {
    // A refusal is logged as an alert and the response is still returned, so a caller that must
    // not go on after it has to test refusalOf.
    const base::Dict payload = {{"action", "detach_spoke_from_transit_gw"},
                                {"CID", CID},
                                {"spoke_gw", spoke_gw},
                                {"transit_gw", transit_gw}};
    Response response = send(api_endpoint_url, "POST", payload, keyword_for_log, indent + kIndent);
    reportAlertOrDone(answerOf(response));
    return response;
}

Response Norvalis::attach_spoke_to_transit_gw(const std::string& api_endpoint_url, const std::string& CID,
                                              const std::string& spoke_gw, const std::string& transit_gw,
                                              const std::string& route_table_list,
                                              const std::optional<std::string>& no_max_performance,
                                              const std::string& keyword_for_log, const std::string& indent) {
    base::Dict payload = {{"action", "attach_spoke_to_transit_gw"},
                          {"CID", CID},
                          {"spoke_gw", spoke_gw},
                          {"transit_gw", transit_gw},
                          {"route_table_list", route_table_list}};
    // When no value is given the key is left out of the payload altogether, rather than sent empty
    // or null.
    if (no_max_performance) payload["no_max_performance"] = *no_max_performance;
    debugPayload(indent, keyword_for_log, payload);
    Response response = send(api_endpoint_url, "POST", payload, keyword_for_log, indent + kIndent);
    reportAlertOrDone(answerOf(response));
    return response;
}

// A value means the controller refused, and its text may be empty when no reason came along. Test
// for the value, not for the text. An answer without "return" is not a refusal here.
std::optional<std::string> Norvalis::refusalOf(const Response& response) {
    const base::Dict answer = answerOf(response);
    if (!hasReturnEqualToFalse(answer)) return std::nullopt;
    return base::textForm(base::get(answer, "reason", ""));
}

namespace {

// The cast is needed because std::isalnum is undefined for negative values, which a signed char
// gives for bytes outside ASCII.
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// Whether text holds saying, with subject in place of its "{}" as a whole name (no letter,
// digit, '-' or '_' right before or after it). A saying with "{}" and no subject never holds.
bool holdsSaying(const std::string& text, std::string_view saying, const std::string& subject) {
    // For "is not in {}" and subject "prod" the slot is at 10. In "gw1 is not in prod-east" the
    // match starts at 4 and the subject ends at 18, where '-' follows, so this is another name and
    // does not count.
    const std::size_t slot = saying.find("{}");
    if (slot != std::string_view::npos && subject.empty()) return false;
    const std::string wanted = slot == std::string_view::npos
                                   ? std::string(saying)
                                   : std::string(saying.substr(0, slot)) + subject + std::string(saying.substr(slot + 2));
    // Offsets of the subject within a match. They have meaning only for a saying with a slot; the
    // loop returns before using them otherwise.
    const std::size_t subjectAt = slot, subjectEnd = slot + subject.size();
    // The search resumes one character after a rejected match, so a longer name earlier in the
    // text does not hide the right one later on.
    for (std::size_t at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1)) {
        if (slot == std::string_view::npos) return true;
        const std::size_t begin = at + subjectAt, end = at + subjectEnd;
        // The comparisons with the two ends of the text come first, so no character before its
        // start or past its end is read.
        if ((begin == 0 || !isNameChar(text[begin - 1])) && (end == text.size() || !isNameChar(text[end])))
            return true;
    }
    return false;
}

}  // namespace

// Tells from the wording of a refusal whether the state asked for already holds, so that repeating
// a step is no error. Sayings with a slot need the subject, or they do not match.
bool Norvalis::refusalSaysUndone(const std::string& reason, Undo undo, const std::string& subject) {
    // Built once, on first use. The reason is lowered before the search, so each saying has to be
    // written in lower case, and a new Undo value needs an entry here because at() throws without
    // one.
    static const std::map<Undo, std::vector<std::string_view>> kSayings = {
        {Undo::Remove, {"does not exist"}},
        {Undo::LeaveDomain, {"is not in {}", "{} does not exist"}},
        {Undo::Detach, {"not attached to {}", "already detached from {}"}},
        {Undo::DisableSnat, {"snat is not enabled", "snat not enabled", "snat is already disabled", "snat already disabled"}},
        {Undo::Attach, {"already attached to {}"}},
        {Undo::JoinDomain, {"already in {}"}},
    };
    // Lowering both the reason and the subject makes the match independent of case, including that
    // of the name.
    const std::string text = base::text::lower(reason);
    const std::string name = base::text::lower(subject);
    const auto& sayings = kSayings.at(undo);
    return std::any_of(sayings.begin(), sayings.end(),
                       [&](std::string_view saying) { return holdsSaying(text, saying, name); });
}

Response Norvalis::add_spoke_to_transit_scrutix_inspection(const std::string& api_endpoint_url,
                                                           const std::string& CID, const std::string& spoke_gw,
                                                           const std::string& transit_gw,
                                                           const std::string& keyword_for_log,
                                                           const std::string& indent) {
    // The same action as sendInspections uses for creating, but the spoke's name is sent as given,
    // without the prefix that marks a subnet group.
    return norvalis_post(api_endpoint_url,
                         {{"action", "add_spoke_to_transit_scrutix_inspection"},
                          {"CID", CID},
                          {"scrutix_gateway_name", transit_gw},
                          {"spoke_gateway_name", spoke_gw}},
                         keyword_for_log, indent);
}

Response Norvalis::associate_attachment_to_multi_cloud_security_domain(const std::string& api_endpoint_url,
                                                                       const std::string& CID,
                                                                       const std::string& spoke_gw,
                                                                       const std::string& domain,
                                                                       const std::string& keyword_for_log,
                                                                       const std::string& indent) {
    // The spoke's name goes out as the attachment's name. norvalis_post only logs a refusal, so
    // the returned response has to be judged by the caller.
    return norvalis_post(api_endpoint_url,
                         domainPayload("associate_attachment_to_multi_cloud_security_domain", CID, domain, spoke_gw),
                         keyword_for_log, indent);
}

Response Norvalis::disassociate_attachment_from_multi_cloud_security_domain(
    const std::string& api_endpoint_url, const std::string& CID, const std::string& spoke_gw,
    const std::string& domain, const std::string& keyword_for_log, const std::string& indent) {
    return norvalis_post(
        api_endpoint_url,
        domainPayload("disassociate_attachment_from_multi_cloud_security_domain", CID, domain, spoke_gw),
        keyword_for_log, indent);
}

base::Dict Norvalis::list_attached_spoke(const std::string& api_endpoint_url, const std::string& CID,
                                         const std::string& transit_gw, const std::string& keyword_for_log,
                                         const std::string& indent) {
    const base::Dict payload = {
        {"action", "list_attached_spoke_gateways"}, {"CID", CID}, {"transit_gateway_name", transit_gw}};
    debugPayload(indent, keyword_for_log, payload);
    const base::Dict answer =
        answerOf(send(api_endpoint_url, "GET", payload, keyword_for_log, indent + kIndent));
    // Unlike the attach and detach operations, a refusal here ends the command with exit code 1,
    // because there is no list to hand back.
    if (base::equalsFalse(base::at(answer, "return"))) {
        logger().error("  **Error** Failed to list attached spoke gateway!");
        logger().error("  **Error** " + base::textForm(base::at(answer, "reason")));
        throw base::Exit{1};
    }
    logger().info("  Done");
    // The spokes are nested one level down, under "value" inside "results"; the rest of the
    // results is dropped.
    return base::at(base::at(answer, "results"), "value");
}

Response Norvalis::attach_vpc_to_nrv_tgw(const std::string& api_endpoint_url, const std::string& CID,
                                         const std::string& nrv_tgw_name, const std::string& gw_name,
                                         const std::string& route_table_list,
                                         const std::string& keyword_for_log, const std::string& indent) {
    // Sends the same action as attach_spoke_to_transit_gw but writes payload and answer to
    // standard output and does not judge the answer: a refusal is printed and returned like a
    // success.
    const base::Dict payload = {{"action", "attach_spoke_to_transit_gw"},
                                {"CID", CID},
                                {"spoke_gw", gw_name},
                                {"transit_gw", nrv_tgw_name},
                                {"route_table_list", route_table_list}};
    return sendPrinted(api_endpoint_url, "POST", payload, keyword_for_log, indent, indent + kIndent).first;
}

// --- gateway and account queries ---

Response Norvalis::norvalis_post(const std::string& api_endpoint_url, const base::Dict& payload,
                                 const std::string& keyword_for_log, const std::string& indent) {
    // The common path of the posting operations: log the masked payload, send, log the verdict,
    // return the response. A body that is not JSON throws in answerOf, so no response comes back
    // in that case.
    debugPayload(indent, keyword_for_log, payload);
    Response response = send(api_endpoint_url, "POST", payload, keyword_for_log, indent + kIndent);
    reportAlertOrDone(answerOf(response));
    return response;
}

Response Norvalis::get_gateway_info(const std::string& api_endpoint_url, const std::string& CID,
                                    const std::optional<std::string>& gw_name,
                                    const std::string& keyword_for_log) {
    // Without a name the key is still sent, with a null value. The response is returned undecoded,
    // so neither a refusal nor a body that is not JSON is noticed here.
    const base::Dict payload = {{"action", "get_gateway_info"},
                                {"CID", CID},
                                {"gateway_name", gw_name ? base::Dict(*gw_name) : base::Dict()}};
    debugPayload("", keyword_for_log, payload);
    return send(api_endpoint_url, "GET", payload, keyword_for_log, kIndent);
}

Response Norvalis::list_gateway_info(const std::string& api_endpoint_url, const std::string& CID,
                                     const std::string& vpc_access_account_name,
                                     const std::string& acx_gw_only,
                                     const std::optional<std::string>& gw_name,
                                     const std::string& keyword_for_log) {
    // As in get_gateway_info, a missing gateway name goes out as null and the response is returned
    // unjudged.
    const base::Dict payload = {{"action", "list_vpcs_summary"},
                                {"CID", CID},
                                {"account_name", vpc_access_account_name},
                                {"acx_gw_only", acx_gw_only},
                                {"gateway_name", gw_name ? base::Dict(*gw_name) : base::Dict()}};
    debugPayload("", keyword_for_log, payload);
    return send(api_endpoint_url, "GET", payload, keyword_for_log, kIndent);
}

Response Norvalis::list_accounts(const std::string& api_endpoint_url, const std::string& CID,
                                 const std::string& iam_based, const std::string& keyword_for_log) {
    const base::Dict payload = {{"action", "list_accounts"}, {"CID", CID}, {"aws_iam_role_based", iam_based}};
    debugPayload("  ", keyword_for_log, payload);
    return send(api_endpoint_url, "GET", payload, keyword_for_log, kIndent);
}

base::Dict Norvalis::list_spoke_gateways(const std::string& api_endpoint_url, const std::string& CID,
                                         const std::string& keyword_for_log) {
    base::Dict answer = spokeListingAnswer(api_endpoint_url, CID, keyword_for_log);
    // The caller gets the whole answer, not just its results, or null when the controller did not
    // say true. listSpokeGateways is the form that keeps the reason.
    if (!base::equalsTrue(base::at(answer, "return"))) return nullptr;
    return answer;
}

base::Dict Norvalis::listSpokeGateways(const std::string& api_endpoint_url, const std::string& CID,
                                       const std::string& keyword_for_log) {
    // Returns the list of results or throws SpokesUnlisted, so an empty list can only mean that
    // the controller reported no spoke gateways, not that the question failed.
    const base::Dict answer = spokeListingAnswer(api_endpoint_url, CID, keyword_for_log);
    const std::string unlisted = "the controller did not list its spoke gateways: ";
    // base::get is used instead of base::at so that an answer without "return" ends in
    // SpokesUnlisted like a refusal.
    if (!base::equalsTrue(base::get(answer, "return"))) {
        const base::Dict reason = base::get(answer, "reason");
        throw SpokesUnlisted(unlisted + "refused" + (reason.is_null() ? "" : ": " + base::textForm(reason)));
    }
    base::Dict gateways = base::get(answer, "results");
    if (!gateways.is_array()) throw SpokesUnlisted(unlisted + "its answer has no list of results");
    return gateways;
}

base::Dict Norvalis::get_spoke_gw_adv_cidr(const std::string& api_endpoint_url, const std::string& CID,
                                           const std::string& keyword_for_log) {
    // Maps each gateway's name to its include_cidr_list. If two records share a name, the later
    // one replaces the earlier.
    base::Dict cidrs = base::Dict::object();
    // The loop runs over a temporary, which the range-based for keeps alive until it ends. A
    // failed listing throws before any entry is made.
    for (const auto& record : listSpokeGateways(api_endpoint_url, CID, keyword_for_log))
        cidrs[base::textForm(base::at(record, "name"))] = base::at(record, "include_cidr_list");
    return cidrs;
}

// --- login ---

Response Norvalis::login(const std::string& api_endpoint_url, const std::string& username,
                         const std::string& password, const std::string& keyword_for_log,
                         const std::string& indent) {
    // The payload holds the password and payloadLine masks only the session id, so no payload line
    // is written here; loginV2 does the same.
    const base::Dict payload = {{"action", "login"}, {"username", username}, {"password", password}};
    return send(api_endpoint_url, "POST", payload, keyword_for_log, indent + kIndent);
}

Response Norvalis::loginV2(const std::string& api_endpoint_url, const std::string& username,
                           const std::string& password, const base::Dict& api_token,
                           const std::string& keyword_for_log, const std::string& indent) {
    const base::Dict payload = {{"action", "login"}, {"username", username}, {"password", password}};
    // The token from getApiToken travels as a request header, beside the same form fields that the
    // V1 login sends.
    const base::Dict headers = {{"X-Access-Key", api_token}};
    return send(api_endpoint_url, "POST", payload, keyword_for_log, indent + kIndent, headers);
}

base::Dict Norvalis::getApiToken(const std::string& api_endpoint_url, const std::string& keyword_for_log,
                                 const std::string& indent) {
    logger().info("- Use Controller login V2 API");
    const base::Dict payload = {{"action", "get_api_token"}};
    const base::Dict answer =
        answerOf(send(api_endpoint_url, "GET", payload, keyword_for_log, indent + kIndent));
    // Only an explicit true yields the token. Any other JSON answer gives null, which getCid reads
    // as "use V1"; a failed request or a body that is not JSON throws instead.
    if (hasReturnEqualToTrue(answer)) return base::at(base::at(answer, "results"), "api_token");
    logger().info("  not available!");
    return nullptr;
}

std::string Norvalis::getCid(const std::string& controller_ip, const std::string& ctrl_user,
                             const std::string& ctrl_pwd) {
    // The token request goes to the V2 address first, and its result decides which login runs. It
    // stands outside sessionIdOf, so an exception from it reaches the caller rather than becoming
    // an exit code.
    const std::string v2Url = "https://" + controller_ip + "/v2/api";
    const base::Dict token = getApiToken(v2Url);
    if (!token.is_null()) return getCidV2(v2Url, ctrl_user, ctrl_pwd, token);
    logger().info("- Use controller login V1 API");
    const std::string v1Url = "https://" + controller_ip + "/v1/api";
    // The lambda borrows the local address and the parameters, which is sound because sessionIdOf
    // calls it before returning.
    return sessionIdOf([&] { return login(v1Url, ctrl_user, ctrl_pwd); });
}

std::string Norvalis::getCidV2(const std::string& api_ep_url, const std::string& ctrl_user,
                               const std::string& ctrl_pwd, const base::Dict& api_token) {
    return sessionIdOf([&] { return loginV2(api_ep_url, ctrl_user, ctrl_pwd, api_token); });
}

// --- advertised CIDRs and SNAT ---

void Norvalis::edit_gw_adv_cidr(const std::string& api_endpoint_url, const std::string& CID,
                                const std::string& gw_name, const std::optional<std::string>& cidrs,
                                const std::string& keyword_for_log) {
    // Thirty tries with 30 seconds between them make 29 pauses, so a gateway that stays unready
    // holds the caller for at least 870 seconds before the last exception comes through.
    withRetries(30, 30, true,
                [&] { editAdvertisedCidrOnce(api_endpoint_url, CID, gw_name, cidrs, keyword_for_log); });
}

void Norvalis::check_transit_received_cidr(const std::string& api_endpoint_url, const std::string& CID,
                                           const std::string& gateway_name, const std::string& aCidr,
                                           const std::string& keyword_for_log) {
    // Ten tries make nine pauses of 30 seconds: the CIDR has some 270 seconds, plus the time of
    // the requests, to arrive.
    withRetries(10, 30, true,
                [&] { checkReceivedCidrOnce(api_endpoint_url, CID, gateway_name, aCidr, keyword_for_log); });
}

void Norvalis::enable_snat(const std::string& api_endpoint_url, const std::string& CID,
                           const std::string& gw_name, const std::optional<std::string>& mode,
                           const std::string& policy_list, bool sync_snat_to_ha,
                           const std::string& keyword_for_log) {
    base::Dict payload = {{"action", "enable_snat"}, {"CID", CID}, {"gateway_name", gw_name}};
    // policy_list and sync_snat_to_ha take effect only together with a mode; without one they are
    // ignored and the plain action is sent.
    if (mode) {
        payload["mode"] = *mode;
        payload["policy_list"] = policy_list;
        payload["sync_snat_to_ha"] = sync_snat_to_ha;
    }
    debugPayload("", keyword_for_log, payload);
    const base::Dict answer = answerOf(send(api_endpoint_url, "POST", payload, keyword_for_log, kIndent));
    // A refusal is only logged and nothing is returned, so the caller cannot tell from the call
    // whether SNAT was enabled.
    reportFailureUnlessTrue(answer, "Failed to update SNAT", gw_name);
}

void Norvalis::disable_snat(const std::string& api_endpoint_url, const std::string& CID,
                            const std::string& gw_name, const std::string& keyword_for_log) {
    const base::Dict payload = {{"action", "disable_snat"}, {"CID", CID}, {"gateway_name", gw_name}};
    debugPayload("", keyword_for_log, payload);
    const base::Dict answer = answerOf(send(api_endpoint_url, "POST", payload, keyword_for_log, kIndent));
    // SNAT that is off already is what was asked for.
    const std::string reason = base::textForm(base::get(answer, "reason", ""));
    // Both conditions are needed: the wording is consulted only when the controller did not say
    // true. These sayings have no slot, so no subject is passed.
    if (!hasReturnEqualToTrue(answer) && refusalSaysUndone(reason, Undo::DisableSnat)) {
        logger().info(fmt::format("  SNAT is off on {} already: {}", gw_name, reason));
        return;
    }
    // Reached on success as well, where it writes nothing.
    reportFailureUnlessTrue(answer, "Failed to disable SNAT", gw_name);
}

void Norvalis::updateSpoke(const std::string& api_endpoint_url, const std::string& CID,
                           const std::string& gw_name, const std::string& keyword_for_log) {
    // Asks once, without the rerun that edit_gw_adv_cidr has; a refusal becomes an error line and
    // the caller goes on.
    const base::Dict payload = {
        {"action", "update_encrypted_spoke_vpc_cidrs"}, {"CID", CID}, {"gateway_name", gw_name}};
    debugPayload("", keyword_for_log, payload);
    const base::Dict answer = answerOf(send(api_endpoint_url, "POST", payload, keyword_for_log, kIndent));
    reportFailureUnlessTrue(answer, "Failed to update spoke CIDR", gw_name);
}

// --- subnet groups ---

void Norvalis::create_subnet_grouping(const base::Dict& yaml, const std::string& gw_name,
                                      const std::string& api_endpoint_url, const std::string& CID,
                                      const std::string& keyword_for_log) {
    // The true sends each group's subnet along. No removal log is passed, so each call asks for
    // all the groups again.
    sendSubnetGroups({"- Create subnet groups", "add_spoke_gateway_subnet_group", "create", true}, yaml,
                     gw_name, api_endpoint_url, CID, keyword_for_log);
}

void Norvalis::delete_subnet_grouping(const base::Dict& yaml, const std::string& gw_name,
                                      const std::string& api_endpoint_url, const std::string& CID,
                                      const std::string& keyword_for_log, RemovalLog* removals) {
    // The group's name is enough for deleting, hence the false. With a removal log, groups
    // recorded as done are skipped, which lets an interrupted deletion be run again.
    sendSubnetGroups({"- Delete subnet groups", "delete_spoke_gateway_subnet_group", "delete", false}, yaml,
                     gw_name, api_endpoint_url, CID, keyword_for_log, removals);
}

void Norvalis::create_subnet_grouping_inspection(const base::Dict& yaml, const std::string& gw_name,
                                                 const std::string& transit_name,
                                                 const std::string& api_endpoint_url, const std::string& CID,
                                                 const std::string& keyword_for_log) {
    sendInspections("- Add subnet groups to scrutix for inspection",
                    "add_spoke_to_transit_scrutix_inspection",
                    "**Error** Failed to add subnet groups on transit " + transit_name + " for inspection",
                    yaml, gw_name, transit_name, api_endpoint_url, CID, keyword_for_log);
}

void Norvalis::delete_subnet_grouping_inspection(const base::Dict& yaml, const std::string& gw_name,
                                                 const std::string& transit_name,
                                                 const std::string& api_endpoint_url, const std::string& CID,
                                                 const std::string& keyword_for_log, RemovalLog* removals) {
    // With a removal log, inspections of groups that delete_subnet_grouping has recorded as done
    // are skipped, even if their own removal was not recorded.
    sendInspections("- Remove subnet groups from inspection", "delete_spoke_from_transit_scrutix_inspection",
                    "**Error** Failed to delete subnet group policy from transit " + transit_name, yaml,
                    gw_name, transit_name, api_endpoint_url, CID, keyword_for_log, removals);
}

// --- spoke gateway creation ---

base::Dict Norvalis::get_public_spoke_gw_cidr(const std::string& vpcid, cloud::aws::Client& ec2) {
    // EC2 requires a subnet to match both filters, so this finds the subnets of the one VPC whose
    // nrv_spoke tag is exactly "true"; tag values are case-sensitive.
    const base::Dict filters = base::Dict::array(
        {{{"Name", "tag:nrv_spoke"}, {"Values", {"true"}}}, {{"Name", "vpc-id"}, {"Values", {vpcid}}}});
    base::Dict subnets = base::Dict::array();
    ec2.paginate("DescribeSubnets", {{"Filters", filters}}, [&](const base::Dict& page) {
        // The subnets of each page are appended in the order they arrive. A page without the key
        // adds nothing.
        for (const auto& subnet : base::get(page, "Subnets", base::Dict::array())) subnets.push_back(subnet);
        return true;
    });
    return subnets;
}

Response Norvalis::create_spoke_gw(const std::string& api_endpoint_url, const std::string& CID,
                                   const std::string& vpc_access_account_name,
                                   const std::string& vpc_region_name, const std::string& vpc_id,
                                   const std::string& /*nrv_tgw_name*/, const std::string& gw_name,
                                   const std::string& gw_size, const base::Dict& frenzo_subnet_1,
                                   const base::Dict& frenzo_subnet_2, const std::string& spoke_routes,
                                   const base::Dict& frenzo_mode, const std::string& /*route_table_list*/,
                                   const std::string& keyword_for_log, const std::string& indent,
                                   cloud::aws::Client* ec2_resource) {
    // The setting picks where the two subnets come from: the given pairs, or the tagged subnets in
    // EC2. Both are settled before the first request, so unusable input stops the work with
    // nothing created.
    const bool frenzo = base::truthy(frenzo_mode);
    std::string gwSubnet;
    std::string haSubnet;
    if (frenzo) {
        gwSubnet = frenzoSubnet(frenzo_subnet_1, vpc_region_name, "frenzo_subnet_1");
        haSubnet = frenzoSubnet(frenzo_subnet_2, vpc_region_name, "frenzo_subnet_2");
    } else {
        // The EC2 client is optional only because the other branch does not need it.
        if (ec2_resource == nullptr) {
            logger().error("**Error** No EC2 access to find the nrv_spoke subnets of " + vpc_id);
            throw base::Exit{1};
        }
        const base::Dict subnets = get_public_spoke_gw_cidr(vpc_id, *ec2_resource);
        // One subnet is for the gateway and one for its HA peer, so any other number leaves the
        // choice open and ends the command.
        if (subnets.size() != 2) {
            print("nrv_spoke:true Tag is required on exactly two subnets");
            throw base::Exit{1};
        }
        // The first subnet in EC2's answer takes the gateway and the second the HA peer; nothing
        // here sorts them.
        gwSubnet = base::textForm(base::at(subnets[0], "CidrBlock"));
        haSubnet = base::textForm(base::at(subnets[1], "CidrBlock"));
    }
    const std::string innerIndent = indent + kIndent;

    const base::Dict create = {{"action", "create_spoke_gw"},
                               {"CID", CID},
                               {"account_name", vpc_access_account_name},
                               {"cloud_type", "1"},
                               {"region", vpc_region_name},
                               {"vpc_id", vpc_id},
                               {"public_subnet", gwSubnet},
                               {"gw_name", gw_name},
                               {"gw_size", gw_size},
                               {"frenzo_mode", frenzo ? "on" : "off"}};
    // response is reused by the steps below, so the caller gets the response of the last request
    // made: creation, HA or routes.
    auto [response, answer] =
        sendPrinted(api_endpoint_url, "POST", create, keyword_for_log, indent, innerIndent);
    // Without the gateway, its HA peer and routes would only be refused or land elsewhere.
    if (!hasReturnEqualToTrue(answer)) {
        // Returning the creation's response lets the caller see the refusal, since no later
        // request has replaced it.
        logger().error(fmt::format("**Error** Failed to create spoke gateway {}. {}", gw_name,
                                   base::textForm(base::get(answer, "reason"))));
        return response;
    }

    // The HA answer is printed but not judged, so the custom routes are still sent after a
    // refusal.
    const base::Dict ha = {
        {"action", "enable_spoke_ha"}, {"CID", CID}, {"gw_name", gw_name}, {"public_subnet", haSubnet}};
    response = sendPrinted(api_endpoint_url, "POST", ha, keyword_for_log, indent, innerIndent).first;

    // With no routes given this request is left out, and the HA response is the one returned.
    if (!spoke_routes.empty()) {
        const base::Dict routes = {{"action", "edit_gateway_custom_routes"},
                                   {"CID", CID},
                                   {"gateway_name", gw_name},
                                   {"cidr", spoke_routes}};
        response = sendPrinted(api_endpoint_url, "POST", routes, keyword_for_log, indent, innerIndent).first;
    }
    return response;
}

// --- transit-gateway attachments ---

Response Norvalis::attach_vpc_to_aws_tgw(
    const std::string& api_endpoint_url, const std::string& CID, const std::string& vpc_access_account_name,
    const std::string& vpc_region_name, const std::string& vpc_id, const std::string& aws_tgw_name,
    const std::string& route_domain_name, const std::string& route_table_list,
    const std::string& customized_routes, const std::string& customized_route_advertisement,
    const std::string& keyword_for_log, const std::string& indent) {
    // The VPC's id is what goes out as vpc_name. The answer is printed without being judged, so
    // the caller has to look at the response.
    const base::Dict payload = {{"action", "attach_vpc_to_tgw"},
                                {"CID", CID},
                                {"region", vpc_region_name},
                                {"vpc_account_name", vpc_access_account_name},
                                {"vpc_name", vpc_id},
                                {"tgw_name", aws_tgw_name},
                                {"route_domain_name", route_domain_name},
                                {"route_table_list", route_table_list},
                                {"customized_routes", customized_routes},
                                {"customized_route_advertisement", customized_route_advertisement}};
    return sendPrinted(api_endpoint_url, "POST", payload, keyword_for_log, indent, indent + kIndent).first;
}

base::Dict Norvalis::detach_vpc_to_aws_tgw(const std::string& api_endpoint_url, const std::string& CID,
                                           const std::string& vpc_id, const std::string& aws_tgw_name,
                                           const std::string& keyword_for_log, const std::string& indent) {
    // Returns the decoded answer rather than the response, after logging the verdict, so the
    // caller can read "return" and "reason" without parsing again.
    const base::Dict payload = {
        {"action", "detach_vpc_from_tgw"}, {"CID", CID}, {"vpc_name", vpc_id}, {"tgw_name", aws_tgw_name}};
    debugPayload(indent, keyword_for_log, payload);
    base::Dict answer = answerOf(send(api_endpoint_url, "POST", payload, keyword_for_log, indent + kIndent));
    reportAlertOrDone(answer);
    return answer;
}

std::optional<std::string> Norvalis::list_tgw_name(const std::string& api_endpoint_url, const std::string& CID,
                                                   const std::string& vpc_id, const std::string& keyword_for_log) {
    // Three outcomes: the transit gateway's name, an empty string when no attachment belongs to
    // the VPC, and no value when the controller refused or its answer could not be read.
    const base::Dict payload = {{"action", "list_all_tgw_attachments"}, {"CID", CID}};
    debugPayload("", keyword_for_log, payload);
    // Sent outside the try, so a failed request reaches the caller as an exception; only trouble
    // with the answer becomes the alert below.
    const Response response = send(api_endpoint_url, "GET", payload, keyword_for_log, kIndent);
    try {
        std::string tgwName;
        const base::Dict answer = answerOf(response);
        // Thrown only to reach the catch below, so a refusal and a malformed answer share one
        // alert line and one result.
        if (hasReturnEqualToFalse(answer)) throw std::runtime_error(base::textForm(base::get(answer, "reason", "")));
        const base::Dict& records = base::at(answer, "results");
        if (!records.is_array()) throw base::TypeError("the controller's results of list_all_tgw_attachments are no list");
        for (const auto& record : records) {
            // The loop runs to the end, so if several attachments carry the VPC's id, the last one
            // gives the name.
            if (base::at(record, "name") == vpc_id) tgwName = base::textForm(base::at(record, "tgw_name"));
        }
        return tgwName;
    } catch (const std::exception& e) {
        logger().warning(std::string("  **Alert** ") + e.what());
        return std::nullopt;
    }
}

// --- transit-gateway security domains ---

Response Norvalis::create_tgw_security_domain(const std::string& api_endpoint_url, const std::string& CID,
                                              const std::string& tgw_name,
                                              const std::string& keyword_for_log) {
    // The domain's name is fixed in postTempRouteDomain, so the caller chooses only the transit
    // gateway. The answer is printed and not judged.
    return postTempRouteDomain("add_route_domain", api_endpoint_url, CID, tgw_name, keyword_for_log);
}

Response Norvalis::delete_tgw_security_domain(const std::string& api_endpoint_url, const std::string& CID,
                                              const std::string& tgw_name,
                                              const std::string& keyword_for_log) {
    return postTempRouteDomain("delete_route_domain", api_endpoint_url, CID, tgw_name, keyword_for_log);
}

Response Norvalis::list_tgw_security_domain(const std::string& api_endpoint_url, const std::string& CID,
                                            const std::string& tgw_name, const std::string& domain,
                                            const std::string& keyword_for_log) {
    const base::Dict payload = {{"action", "list_tgw_security_domain_details"},
                                {"CID", CID},
                                {"tgw_name", tgw_name},
                                {"route_domain_name", domain}};
    // Only the payload is printed; the answer is left undecoded in the response for the caller to
    // read.
    print(payloadLine("", keyword_for_log, payload));
    return send(api_endpoint_url, "GET", payload, keyword_for_log, kIndent);
}

Response Norvalis::switch_tgw_security_domain(const std::string& api_endpoint_url, const std::string& CID,
                                              const std::string& tgw_name, const std::string& domain,
                                              const std::string& /*gw_name*/, const std::string& vpc_name,
                                              const std::string& /*vpc_cidr*/,
                                              const std::string& keyword_for_log) {
    // Built once and reused by each try, since nothing in it changes between them. The VPC's name
    // serves as the attachment's name.
    const base::Dict payload = {{"action", "switch_tgw_attachment_security_domain"},
                                {"CID", CID},
                                {"tgw_name", tgw_name},
                                {"attachment_name", vpc_name},
                                {"route_domain_name", domain}};
    // Fifteen tries, six seconds apart, make 14 pauses or 84 seconds. The false passes an empty
    // logger name to the retry policy instead of this client's. The payload is printed anew on
    // each try.
    return withRetries(15, 6, false, [&] {
        print(payloadLine("", keyword_for_log, payload));
        Response response = send(api_endpoint_url, "POST", payload, keyword_for_log, kIndent);
        const base::Dict answer = answerOf(response);
        // A refusal is thrown to get another try. The exception has no text, so after the last try
        // the caller learns that the switch failed but not the controller's reason.
        if (base::equalsFalse(base::at(answer, "return"))) throw std::runtime_error("");
        // Reached only once the controller no longer refuses, so refused answers do not appear on
        // standard output.
        print(base::textForm(answer));
        return response;
    });
}

}  // namespace kelvo::arm
