// The AWS side of switching a VPC's traffic: gateway names, route-table copies, CIDRs, SNAT.
#include "kelvo/switchkit.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/ipnet.hpp"
#include "base/log/log.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/discoverykit.hpp"
#include "kelvo/res/Globals.hpp"
#include "kelvo/res/NatRule.hpp"
#include "kelvo/res/YamlNatRule.hpp"

namespace kelvo {

using base::Dict;
using cloud::aws::resources::Ec2Object;

namespace {

// Works out what a traffic switch needs to know from AWS and the controller, and changes SNAT on
// spoke gateways. Route-table discovery reads the tables of the VPC, recognises copies by their
// Org_RT tag and fills the maps for a switch or its revert. The custom SNAT operations share one
// path: list the gateway and its HA peer, build the rules of each from the policies, then send
// them. Calls that change something log first and stop there under the global dry-run flag, while
// reads go on.
base::log::Logger& logger() { return base::log::getLogger("kelvo.switchkit"); }

// --- route tables ---

constexpr std::string_view kCopyPrefix = "org_";

// The value of that tag; nullopt when the table has no such tag.
std::optional<std::string> tagValue(const Dict& tags, const std::string& key) {
    for (const Dict& tag : tags)
        if (base::get(tag, "Key") == key) return base::textForm(base::get(tag, "Value"));
    return std::nullopt;
}

// One route-table copy as read from its tag. Table rtb-9 with the mark org_rtb-1_A gives id rtb-9,
// key rtb-1_A, origin rtb-1 and perZone true; the mark org_rtb-1 gives rtb-1 as both key and
// origin, and perZone false.
struct Copy {
    std::string id;
    std::string key;     // "<origin id>" or "<origin id>_<zone letter>"
    std::string origin;  // the origin id
    bool perZone;
};

// The copy a table stands for by its Org_RT mark; nullopt for a table without one, and for
// one whose mark is no copy key (after an alert line).
std::optional<Copy> copyOf(const std::string& id, const Dict& tags) {
    const auto found = tagValue(tags, "Org_RT");
    if (!found) return std::nullopt;
    const std::string& mark = *found;
    // A mark without the prefix gives an empty key, which then fails the rtb- test below and is
    // reported like the other unusable marks.
    const std::string key = mark.starts_with(kCopyPrefix) ? mark.substr(kCopyPrefix.size()) : "";
    const auto underscore = key.find('_');
    // Without an underscore, find gives npos and substr takes the whole key, so origin equals key.
    const std::string origin = key.substr(0, underscore);
    // A zone part is exactly one upper-case letter: rtb-1_A passes, rtb-1_AB and rtb-1_a do not.
    // The cast is needed because isupper is undefined for negative char values.
    const bool zoneOk =
        underscore == std::string::npos ||
        (key.size() == underscore + 2 && std::isupper(static_cast<unsigned char>(key.back())));
    if (!origin.starts_with("rtb-") || !zoneOk) {
        logger().warning(
            fmt::format("  **Alert** {} carries Org_RT {}, which names no route table (skipped)", id, mark));
        return std::nullopt;
    }
    return Copy{id, key, origin, underscore != std::string::npos};
}

// One association with Main set is enough; a table without associations is not the main one.
bool isMainTable(const Dict& table) {
    const Dict associations = base::get(table, "Associations", Dict::array());
    return std::any_of(associations.begin(), associations.end(),
                       [](const Dict& a) { return base::isTrue(base::get(a, "Main")); });
}

Dict associationsOf(const Dict& table) { return base::get(table, "Associations", Dict::array()); }

// Keeps the order of first sight. Zone copies share one origin, so on revert that origin would
// otherwise be listed once per copy.
void appendOnce(std::vector<std::string>& list, const std::string& id) {
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

// --- SNAT ---

std::string wholeUrl(const std::string& api_ep_url) { return api_ep_url + "api"; }

std::vector<std::string> snatCidrs(const Dict& vpcYaml) {
    std::vector<std::string> cidrs;
    for (const Dict& cidr : base::at(vpcYaml, "vpc_cidr_for_snat")) cidrs.push_back(base::textForm(cidr));
    return cidrs;
}

// The rules of one gateway: each policy resolved against it, a policy without src_ip once
// for every CIDR of the VPC.
Dict rulesFor(const Dict& policies, const std::vector<std::string>& cidrs, const res::Spoke& spoke) {
    Dict rules = Dict::array();
    for (const Dict& policy : policies) {
        // A policy with its own source gives one rule however many CIDRs there are. One policy
        // with src_ip and one without, over three CIDRs, give 1 + 3 = 4 rules.
        if (base::truthy(base::get(policy, "src_ip"))) {
            rules.push_back(res::YamlNatRule(policy).returnNatRule(spoke).getPolicyInDict());
            continue;
        }
        for (const auto& cidr : cidrs) {
            // The policy is copied because the same list serves the next CIDR and the next
            // gateway, and has to reach them without a source.
            Dict withSource = policy;
            withSource["src_ip"] = cidr;
            rules.push_back(res::YamlNatRule(withSource).returnNatRule(spoke).getPolicyInDict());
        }
    }
    return rules;
}

// Anything but a list, such as null for a key left blank in the YAML, counts as no policies. The
// gateways are then still sent a rule list, an empty one.
Dict yamlPolicies(const Dict& vpcYaml) {
    const Dict policies = base::at(vpcYaml, "snat_policies");
    return policies.is_array() ? policies : Dict::array();
}

void setCustomSnat(const std::string& url, const std::string& CID, const res::Spoke& spoke,
                   const Dict& rules) {
    // The rules travel as compact JSON text. The text is logged before the dry-run check, so a dry
    // run shows what would have been sent.
    const std::string policyList = base::jsonCompact(rules);
    logger().info(fmt::format("  {} ({}): {}", spoke.gw_name, spoke.private_ip, policyList));
    if (res::Globals::getDryRun()) return;
    arm::Norvalis::enable_snat(url, CID, spoke.gw_name, std::string("customized_snat"), policyList, false);
}

// Custom SNAT of the policies on gw_name, and with withHaPeer on its HA peer too.
void configureCustom(const std::string& heading, cloud::aws::resources::Vpc& vpc, const Dict& vpcYaml,
                     const Dict& policies, const std::string& api_ep_url, const std::string& CID,
                     const std::string& gw_name, bool withHaPeer) {
    logger().info(fmt::format("- {} for {} on {}", heading, vpc.id(), gw_name));
    const std::string url = wholeUrl(api_ep_url);
    const auto cidrs = snatCidrs(vpcYaml);
    // Two kinds of failure come back: nullopt when the controller gave no list, which ends the
    // call here, and an empty vector when it lists neither gateway, which runs through the loop to
    // the not-found line at the end.
    const auto spokes = SwitchTraffic::getSpokeRecord(url, CID, gw_name);
    if (!spokes) {
        logger().error(fmt::format("  **Error** no SNAT set on {}: the controller did not list its spoke gateways",
                                   gw_name));
        return;
    }
    bool any = false;
    for (const auto& spoke : *spokes) {
        // The record can hold the HA peer as well; without withHaPeer only the gateway of exactly
        // this name is set. If just the peer is listed, nothing matches and the error below is
        // logged.
        if (!withHaPeer && spoke.gw_name != gw_name) continue;
        // The rules are built anew for each gateway, since they are resolved against its own spoke
        // record; those of the primary would not fit the peer.
        setCustomSnat(url, CID, spoke, rulesFor(policies, cidrs, spoke));
        any = true;
    }
    if (!any) logger().error(fmt::format("  **Error** {} not found in controller: no SNAT set", gw_name));
}

// The controller call comes in as a closure, so that the line is logged in both cases and the call
// is made only outside a dry run. It runs before this function returns, which lets callers capture
// their arguments by reference.
void sendUnlessDryRun(const std::string& line, const std::function<void()>& send) {
    logger().info(line);
    if (!res::Globals::getDryRun()) send();
}

}  // namespace

// --- names ---

std::string SwitchTraffic::deduceGwNameWithSubnetCidr(const std::string& region, const Dict& nrvs_cidr) {
    if (nrvs_cidr.is_null())
        throw base::ValueError("nrvs_cidr of the VPC options is missing: no spoke gateway name");
    // The text form is taken before the type is known to be right, because the error below quotes
    // the value even when it is no string.
    std::string range = base::textForm(nrvs_cidr);
    bool ipv4 = false;
    // parse throws for a text that is no network. The exception is swallowed here so that a
    // non-string, a malformed text and an IPv6 network all end in the one error that names the
    // option.
    try {
        ipv4 = nrvs_cidr.is_string() && base::ipnet::Network::parse(range).version() == 4;
    } catch (const base::ValueError&) {
    }
    if (!ipv4)
        throw base::ValueError(fmt::format("nrvs_cidr of the VPC options ({}) is no IPv4 CIDR", range));
    std::replace(range.begin(), range.end(), '.', '-');
    std::replace(range.begin(), range.end(), '/', '-');
    return "spoke-" + region + "-" + range;
}

std::string SwitchTraffic::deduceTransitNameWithRegion(const std::string& region) {
    return "transit-" + region;
}

// --- route tables ---

std::pair<Dict, std::vector<std::string>> SwitchTraffic::discoverRoutingTable(
    bool revert, cloud::aws::resources::Vpc& vpc, std::vector<Ec2Object>& routeTables,
    Dict& rtb_target_rtb_map, Dict& rtb_assocs_map, const Dict& regionObj) {
    const std::string vpcId = vpc.id();
    logger().info(fmt::format("- Discover route tables of {} in {}", vpcId,
                              base::textForm(base::get(regionObj, "region"))));
    routeTables = vpc.routeTables();
    // Keeping the descriptions by id lets the later loop look up a copy or its origin wherever
    // either stands in the list.
    std::map<std::string, Dict> tables;  // id -> description
    std::vector<Copy> copies;
    std::string mainId;
    for (Ec2Object& table : routeTables) {
        const Dict& data = table.data();
        tables[table.id()] = data;
        if (isMainTable(data)) mainId = table.id();
        if (auto copy = copyOf(table.id(), base::get(data, "Tags", Dict::array()))) copies.push_back(*copy);
    }
    // After a switch the main association sits on a copy: the main table is still its origin.
    std::string mainOrigin = mainId;
    bool mainHasZoneCopies = false;
    // If the main association sits on rtb-9 and its mark is org_rtb-1_A, mainOrigin becomes rtb-1.
    // If the main table is no copy, nothing matches and it stands for itself.
    for (const Copy& copy : copies) {
        if (copy.id == mainId) mainOrigin = copy.origin;
    }
    // This needs the final mainOrigin and so cannot be folded into the loop above: the copy
    // holding the main association may come after the zone copies that have to be compared with
    // it.
    for (const Copy& copy : copies) {
        if (copy.origin == mainOrigin && copy.perZone) mainHasZoneCopies = true;
    }
    // managed is a text, not a boolean. A VPC in which no table has a main association gives an
    // empty id.
    const Dict mainRtb = {{"id", mainOrigin}, {"managed", mainHasZoneCopies ? "True" : "False"}};

    std::vector<std::string> stagedRtLst;
    if (copies.empty()) {
        logger().warning(fmt::format("  **Alert** no route table copies (Org_RT) in {}", vpcId));
        return {mainRtb, stagedRtLst};
    }
    for (const Copy& copy : copies) {
        if (revert) {
            logger().info(fmt::format("  {} back to {}", copy.id, copy.origin));
            // On revert both maps are keyed by the copy: for rtb-9 made from rtb-1, the target is
            // rtb-1 and the associations are those now on rtb-9, which are the ones to be moved
            // back.
            rtb_target_rtb_map[copy.id] = copy.origin;
            rtb_assocs_map[copy.id] = associationsOf(tables[copy.id]);
            appendOnce(stagedRtLst, copy.origin);
            continue;
        }
        logger().info(fmt::format("  {} to {}", copy.key, copy.id));
        // Going forward, the target map is keyed by the mark, which keeps zone copies apart:
        // rtb-1_A may lead to rtb-8 and rtb-1_B to rtb-9, while their associations are held once,
        // under rtb-1.
        rtb_target_rtb_map[copy.key] = copy.id;
        // An origin gone from the VPC stays out: the switch reports its key as not found.
        if (tables.contains(copy.origin)) rtb_assocs_map[copy.origin] = associationsOf(tables[copy.origin]);
        appendOnce(stagedRtLst, copy.id);
    }
    return {mainRtb, stagedRtLst};
}

// --- CIDRs ---

res::VpcCidrRecord SwitchTraffic::discoverVpcCidr(cloud::aws::Client& ec2_client,
                                                  cloud::aws::resources::Vpc& vpc, const Dict& vpcYaml) {
    // The result is optional. Turning nullopt into an exception here means that callers get a
    // record or no return at all.
    auto record = DiscoveryKit::discoverVpcCidr(ec2_client, vpc.id(), vpcYaml, Dict::object());
    if (!record)
        throw base::ValueError(
            fmt::format("no CIDRs known for {}: its SNAT and advertised CIDRs cannot be set", vpc.id()));
    return *record;
}

// --- SNAT ---

void SwitchTraffic::configureCustomSingleIpSnat(cloud::aws::resources::Vpc& vpc, const Dict& vpcYaml,
                                                const std::string& api_ep_url, const std::string& CID,
                                                const std::string& gw_name) {
    // The fixed policy is wrapped in a list of one so that it takes the same path as policies from
    // the YAML; snat_policies of vpcYaml is not read, only its CIDRs. The false leaves the HA peer
    // as it is.
    configureCustom("Configure custom single IP SNAT", vpc, vpcYaml,
                    Dict::array({res::YamlNatRule::DEFAULT_SINGLE_IP_SNAT_POLICY}), api_ep_url, CID, gw_name,
                    false);
}

void SwitchTraffic::configureCustomSnat(cloud::aws::resources::Vpc& vpc, const Dict& vpcYaml,
                                        const std::string& api_ep_url, const std::string& CID,
                                        const std::string& gw_name) {
    // The true brings in the HA peer, so up to one controller call is made for each gateway in the
    // spoke record.
    configureCustom("Configure custom SNAT", vpc, vpcYaml, yamlPolicies(vpcYaml), api_ep_url, CID, gw_name,
                    true);
}

void SwitchTraffic::configureCustomSnatOnAGateway(cloud::aws::resources::Vpc& vpc, const Dict& vpcYaml,
                                                  const std::string& api_ep_url, const std::string& CID,
                                                  const std::string& gw_name) {
    // Uses the same policies as configureCustomSnat, but a peer found in the spoke record is
    // passed over.
    configureCustom("Configure custom SNAT", vpc, vpcYaml, yamlPolicies(vpcYaml), api_ep_url, CID, gw_name,
                    false);
}

void SwitchTraffic::enableSingleIPSnat(const std::string& api_endpoint_url, const std::string& CID,
                                       const std::string& gw_name) {
    // The endpoint goes to the controller call unchanged, unlike in the custom operations, which
    // append to theirs. The gateways are not listed first, so gw_name is not looked up here.
    sendUnlessDryRun("- Enable Single IP SNAT on " + gw_name,
                     [&] { arm::Norvalis::enable_snat(api_endpoint_url, CID, gw_name); });
}

std::optional<std::vector<res::Spoke>> SwitchTraffic::getSpokeRecord(const std::string& api_endpoint_url,
                                                                     const std::string& CID,
                                                                     const std::string& spoke_gw_name) {
    Dict gateways;
    // Only SpokesUnlisted becomes nullopt; any other exception from the listing goes on to the
    // caller.
    try {
        gateways = arm::Norvalis::listSpokeGateways(api_endpoint_url, CID);
    } catch (const arm::SpokesUnlisted& e) {
        logger().warning(fmt::format("  **Alert** {}", e.what()));
        return std::nullopt;
    }
    std::vector<res::Spoke> spokes;
    for (const Dict& gw : gateways) {
        const std::string name = base::textForm(base::at(gw, "name"));
        // A peer is found through its primary field and not by its name: asking for spoke-a gives
        // spoke-a and the gateways whose primary is spoke-a. Asking by the name of a peer gives
        // that peer without its primary.
        if (name != spoke_gw_name && base::get(gw, "primary") != spoke_gw_name) continue;
        res::Spoke spoke;
        spoke.gw_name = name;
        spoke.private_ip = base::textForm(base::get(gw, "private_ip", ""));
        spoke.transit_name = base::textForm(base::get(gw, "transit", ""));
        spokes.push_back(spoke);
    }
    if (spokes.empty())
        logger().warning(fmt::format("  **Alert** {} not found in controller", spoke_gw_name));
    return spokes;
}

void SwitchTraffic::disableCustomSnat(const std::string& api_endpoint_url, const std::string& CID,
                                      const std::string& gw_name) {
    // This makes the same controller call as disableSnat; the two differ in the line they log.
    sendUnlessDryRun("- Disable custom SNAT on " + gw_name,
                     [&] { arm::Norvalis::disable_snat(api_endpoint_url, CID, gw_name); });
}

void SwitchTraffic::disableSnat(const std::string& api_endpoint_url, const std::string& CID,
                                const std::string& gw_name) {
    sendUnlessDryRun("- Disable SNAT on " + gw_name,
                     [&] { arm::Norvalis::disable_snat(api_endpoint_url, CID, gw_name); });
}

void SwitchTraffic::resetForTest() {}

}  // namespace kelvo
