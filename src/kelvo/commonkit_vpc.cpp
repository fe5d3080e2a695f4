// The AWS common library: account and VPC options, per-VPC gateway settings, gateway names
// and the gateway address plan.
#include "kelvo/commonkit.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "base/text.hpp"
#include "kelvo/commonkit_detail.hpp"
#include "kelvo/res/Globals.hpp"

namespace kelvo {
namespace {

using base::Dict;
using base::ipnet::Network;
using commonkit_detail::absorbAnyFailure;
using commonkit_detail::absorbMissingKey;
using commonkit_detail::contains;
using commonkit_detail::elementAt;
using commonkit_detail::isSet;
using commonkit_detail::item;
using commonkit_detail::length;
using commonkit_detail::listValue;
using commonkit_detail::logger;
using commonkit_detail::toNetworks;

// The texts of a list joined with ","; null when the value is no list of texts.
Dict joinedTexts(const Dict& list) {
    // Null and empty differ: a value that is no list gives null, an empty list gives an empty
    // text.
    if (!list.is_array()) return nullptr;
    std::string out;
    // A flag rather than a test for empty output, so a leading empty text keeps its comma: "" and
    // "a" give ",a".
    bool first = true;
    for (const auto& element : list) {
        if (!element.is_string()) return nullptr;
        if (!first) out += ",";
        first = false;
        out += element.get_ref<const std::string&>();
    }
    return out;
}

// True for an empty list as well, which getSpokeAdvertisement then joins to an empty text.
bool allTexts(const Dict& list) {
    return std::all_of(list.begin(), list.end(), [](const Dict& e) { return e.is_string(); });
}

// A JSON member name for a tag key, as a JSON writer turns scalar keys into names.
std::optional<std::string> tagKeyName(const Dict& key) {
    if (key.is_string()) return key.get<std::string>();
    if (key.is_array() || key.is_object()) return std::nullopt;
    // Numbers, booleans and null take their JSON spelling: 5 becomes "5", true becomes "true".
    // Lists and mappings have no such form and were refused above.
    return key.dump();
}

Network parseNetwork(const Dict& v) {
    if (!v.is_string()) {
        throw base::ValueError(
            fmt::format("{} does not appear to be an IPv4 or IPv6 network", base::textForm(v)));
    }
    return Network::parse(v.get_ref<const std::string&>(), true);
}

std::vector<Network> piecesOf(const Network& range, int extraBits) {
    // A single address (/32 in IPv4, /128 in IPv6) cannot be split and comes back whole. Otherwise
    // extraBits doubles the count each time: a /24 with 1 gives two /25, with 3 eight /27.
    if (range.prefixLength() == range.maxPrefixLength()) return {range};
    return range.subnets(range.prefixLength() + extraBits);
}

}  // namespace

// ---- Account and VPC options ----

void Common::readAccountOption(const Dict& account, Dict& YAML) {
    // Fills YAML with the account-wide settings that readVpcOption later overrides for each VPC.
    // The default is written first so that onboard_account is there even when the account does not
    // name it.
    YAML["onboard_account"] = false;
    if (contains(account, "onboard_account")) YAML["onboard_account"] = item(account, "onboard_account");

    if (contains(account, "account_name")) {
        const Dict& name = item(account, "account_name");
        // Stored as it is before the check, so a name that is no text is reported but still
        // reaches YAML.
        YAML["account_name"] = name;
        if (!name.is_string()) {
            logger().error("**Error** account_name must be a string");
        } else {
            const std::string trimmedName = base::text::trim(name.get<std::string>());
            // A name of blanks only is replaced by one made from the id: account 123 gets
            // "aws-123".
            YAML["account_name"] =
                trimmedName.empty() ? "aws-" + base::textForm(item(account, "account_id")) : trimmedName;
        }
    } else {
        // Logged without a throw, so the remaining options are still read and YAML gets no
        // account_name here.
        logger().error("**Error** missing account_name attribute");
    }

    if (contains(account, "enable_spoke_egress")) {
        // Checked before it is copied; the key is optional, unlike those below, whose absence
        // throws a KeyError.
        validateBoolean("account", "enable_spoke_egress", item(account, "enable_spoke_egress"));
        YAML["enable_spoke_egress"] = item(account, "enable_spoke_egress");
    }
    YAML["fzm"] = base::lowerText(item(account, "fzm"));
    // Null stands for "not set", and the key has to exist because readVpcOption looks it up in
    // YAML without a test.
    YAML["max_fzm_performance"] = nullptr;
    const Dict& maxPerformance = item(account, "max_fzm_performance");
    if (!maxPerformance.is_null()) YAML["max_fzm_performance"] = base::lowerText(maxPerformance);
    YAML["spoke_ha"] = base::lowerText(item(account, "spoke_ha"));
    YAML["spoke_gw_size"] = item(account, "spoke_gw_size");
}

void Common::readVpcOption(Dict& vpcsInRegionObj, const std::string& vpcId, Dict& YAML) {
    // Found once: the region's VPCs are an ordered map, searched from the start.
    const Dict& vpc = item(vpcsInRegionObj, vpcId);
    // A missing key throws, so each VPC must carry every option read through this, with null for
    // those it leaves open.
    const auto entry = [&vpc](std::string_view key) -> const Dict& { return item(vpc, key); };
    // A null leaves YAML untouched, so the account's value stays in force. This is why
    // readAccountOption has to fill the same YAML first.
    const auto lowerUnlessNull = [&](const char* key) {
        if (!entry(key).is_null()) YAML[key] = base::lowerText(entry(key));
    };

    YAML["spoke_gw_name"] = getSpokeGatewayName(vpcsInRegionObj, vpcId, VPC_NAME_MAX_LENGTH);
    YAML["transit_gw_name"] = getTransitGatewayName(vpcsInRegionObj, vpcId);
    YAML["transit_gw_egress_name"] = entry("transit_gw_egress_name");
    // The one reader here that changes the entry, by sorting its list; it is the reason
    // vpcsInRegionObj is not const.
    YAML["spoke_advertisement"] = getSpokeAdvertisement(vpcsInRegionObj, vpcId);
    YAML["spoke_routes"] = getSpokeRoutes(vpcsInRegionObj, vpcId);
    YAML["domain"] = getSecurityDomain(vpcsInRegionObj, vpcId);
    YAML["inspection"] = getInspection(vpcsInRegionObj, vpcId);
    YAML["spoke_gw_tags"] = getSpokeGatewayTags(vpcsInRegionObj, vpcId);
    YAML["encrypt"] = get_encrypt(vpcsInRegionObj, vpcId);
    YAML["encrypt_key"] = entry("encrypt_key");
    // Tested for null, not for truth, so a VPC's false can override an account's true.
    if (!entry("enable_spoke_egress").is_null()) YAML["enable_spoke_egress"] = entry("enable_spoke_egress");
    // Tested for truth, so an empty size as well as a null one keeps the account's size.
    if (base::truthy(entry("spoke_gw_size"))) YAML["spoke_gw_size"] = entry("spoke_gw_size");
    lowerUnlessNull("fzm");
    YAML["nrvs_cidr"] = entry("nrvs_cidr");
    YAML["nrvs_subnets"] = entry("nrvs_subnets");
    YAML["eips"] = entry("eips");
    lowerUnlessNull("max_fzm_performance");
    // Judges the merged values, once both levels are in. An account with fzm "true" and a
    // performance set, whose VPC sets fzm to false, is reported because the account's performance
    // is still in YAML. The text comparison works since fzm was lowered at both levels.
    const Dict& fzm = item(YAML, "fzm");
    if (fzm.is_string() && fzm.get_ref<const std::string&>() == "false" &&
        !item(YAML, "max_fzm_performance").is_null()) {
        logger().error("  **Error** max_fzm_performance can only be set when fzm is set to True");
    }
    lowerUnlessNull("spoke_ha");
    for (const char* key : {"retain_peerings", "retain_peering_cidrs", "customized_single_ip_snat",
                            "az_affinity", "enable_jumbo_frame", "skip_rts"}) {
        // Copied even when null, with no account-wide value to fall back on in readAccountOption.
        YAML[key] = entry(key);
    }
}

// Cuts config down, in place, to the VPCs named. A name is a VPC id or "account:vpc", which tells
// apart equal ids in different accounts.
void Common::filterVpcInConfig(Dict& config, const std::vector<std::string>& vpcs) {
    std::vector<std::string> wanted;
    for (const auto& names : vpcs) {
        std::size_t start = 0;
        // Each argument may hold several names. For "vpc-1,vpc-2" the loop takes "vpc-1", moves
        // start to 6 and finds no further comma; the last name is added after the loop. Blanks are
        // not trimmed.
        for (std::size_t comma; (comma = names.find(',', start)) != std::string::npos; start = comma + 1) {
            wanted.push_back(names.substr(start, comma - start));
        }
        wanted.push_back(names.substr(start));
    }
    // A separate copy, because matching must keep using the full list: an id that occurs in two
    // accounts is selected in both, though its name is struck off at the first.
    std::vector<std::string> unmatched = wanted;
    const auto isWanted = [&](const std::string& name) {
        return std::find(wanted.begin(), wanted.end(), name) != wanted.end();
    };

    for (Dict& account : item(config, "account_info")) {
        for (Dict& region : item(account, "regions")) {
            Dict selected = Dict::array();
            for (const Dict& vpc : listValue(item(region, "vpcs"))) {
                const Dict& vpcId = item(vpc, "vpc_id");
                const std::string qualified =
                    base::textForm(item(account, "account_id")) + ":" + base::textForm(vpcId);
                const std::string id = vpcId.is_string() ? vpcId.get<std::string>() : std::string();
                // An id that is no text can be matched only in its qualified form.
                if (!(vpcId.is_string() && isWanted(id)) && !isWanted(qualified)) continue;
                selected.push_back(vpc);
                // Removes every copy, so a name given twice is not reported as missing.
                std::erase_if(unmatched, [&](const std::string& n) {
                    return n == qualified || (vpcId.is_string() && n == id);
                });
            }
            // Replaced after the inner loop, which still walks the old list. A region without a
            // match stays, with an empty list.
            region["vpcs"] = std::move(selected);
        }
    }
    // Checked after all accounts are searched, so the message names every missing VPC at once. By
    // then config has already been cut down.
    if (!unmatched.empty()) {
        logger().error("**Error** Cannot find the following VPC(s) in YAML: " +
                       base::textForm(Dict(unmatched)));
        throw base::Exit{1};
    }
}

Dict Common::getVpcsInRegion(const Dict& regionObj) {
    Dict out = Dict::object();
    // When an id occurs twice the later VPC replaces the earlier. The values are copies, so the
    // sort in getSpokeAdvertisement does not reach regionObj.
    for (const Dict& vpc : listValue(item(regionObj, "vpcs"))) out[base::textForm(item(vpc, "vpc_id"))] = vpc;
    return out;
}

Dict Common::getFilterCidrs(const Dict& yamlAccountObj) {
    // Any ordinary error counts as "no filter", be it a missing key or an account that is no
    // mapping.
    return absorbAnyFailure([&] { return Dict(item(yamlAccountObj, "filter_cidrs")); },
                            [] { return Dict::array(); });
}

Dict Common::getAccountName(const Dict& vpcsInRegionObj, const std::string& vpcId) {
    const Dict& entry = item(vpcsInRegionObj, vpcId);
    // A missing or null name gives an empty text, but an unknown VPC id has already thrown.
    if (!contains(entry, "account_name")) return "";
    const Dict& name = item(entry, "account_name");
    return name.is_null() ? Dict("") : name;
}

Dict Common::getManagedTgwFlag(const Dict& yamlObj) {
    // Narrower than getFilterCidrs: only a missing key means false, while a yamlObj that is no
    // mapping still throws a TypeError.
    return absorbMissingKey([&] { return Dict(item(yamlObj, "managed_tgw")); }, [] { return Dict(false); });
}

// ---- Per-VPC gateway settings ----

Dict Common::getNrvsCidr(const Dict& vpcsInRegionObj, const std::string& vpcId) {
    // A region without VPCs gives an empty text here; the lookup below would throw a KeyError.
    if (length(vpcsInRegionObj) == 0) return "";
    const Dict& entry = item(vpcsInRegionObj, vpcId);
    return isSet(entry, "nrvs_cidr") ? item(entry, "nrvs_cidr") : Dict("");
}

Dict Common::getFrenzoAz(const Dict& vpcsInRegionObj, const std::string& vpcId) {
    Dict zones = Dict::array();
    if (length(vpcsInRegionObj) == 0) return zones;
    const Dict& entry = item(vpcsInRegionObj, vpcId);
    if (!isSet(entry, "spoke_gw_az1") || !isSet(entry, "spoke_gw_az2")) return zones;
    const Dict& az1 = item(entry, "spoke_gw_az1");
    const Dict& az2 = item(entry, "spoke_gw_az2");
    // Both zones must have exactly two parts, of which the second is used; if either does not fit,
    // neither is returned. Since length and elementAt also take texts, "1a" yields "a".
    if (length(az1) != 2 || length(az2) != 2) return zones;
    zones.push_back(elementAt(az1, 1));
    zones.push_back(elementAt(az2, 1));
    return zones;
}

Dict Common::getSpokeAdvertisement(Dict& vpcsInRegionObj, const std::string& vpcId) {
    Dict& entry = item(vpcsInRegionObj, vpcId);
    if (!isSet(entry, "spoke_advertisement")) return nullptr;
    Dict& list = item(entry, "spoke_advertisement");
    // Tested before the sort, whose comparison can only read texts.
    if (!list.is_array() || !allTexts(list)) return nullptr;
    // Sorted in the entry itself: later readers of the entry see this order.
    std::sort(list.begin(), list.end(), [](const Dict& a, const Dict& b) {
        return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
    });
    return joinedTexts(list);
}

Dict Common::getSpokeRoutes(const Dict& vpcsInRegionObj, const std::string& vpcId) {
    const Dict& entry = item(vpcsInRegionObj, vpcId);
    // Joined in the order given, unlike the advertisement list.
    return isSet(entry, "spoke_routes") ? joinedTexts(item(entry, "spoke_routes")) : Dict();
}

Dict Common::getSecurityDomain(const Dict& vpcsInRegionObj, const std::string& vpcId) {
    const Dict& entry = item(vpcsInRegionObj, vpcId);
    return isSet(entry, "domain") ? item(entry, "domain") : Dict();
}

Dict Common::getInspection(const Dict& vpcsInRegionObj, const std::string& vpcId) {
    const Dict& entry = item(vpcsInRegionObj, vpcId);
    return isSet(entry, "inspection") ? Dict(base::lowerText(item(entry, "inspection"))) : Dict();
}

Dict Common::get_encrypt(const Dict& vpcs_in_region, const std::string& vpc_id) {
    const Dict& entry = item(vpcs_in_region, vpc_id);
    const Dict encrypt = contains(entry, "encrypt") ? item(entry, "encrypt") : Dict();
    return encrypt.is_null() ? Dict() : Dict(base::lowerText(encrypt));
}

// The result has two forms: an empty mapping when tags are absent or unusable, otherwise a JSON
// text. Key "env" with value "dev" gives {"env":"dev"}.
Dict Common::getSpokeGatewayTags(const Dict& vpcsInRegionObj, const std::string& vpcId) {
    const Dict& entry = item(vpcsInRegionObj, vpcId);
    if (!isSet(entry, "spoke_gw_tags")) return Dict::object();
    const Dict& list = item(entry, "spoke_gw_tags");
    if (!list.is_array()) return Dict::object();
    Dict tags = Dict::object();
    for (const Dict& tag : list) {
        // One tag without a key or value discards the whole set, not just itself.
        if (!base::has(tag, "key") || !base::has(tag, "value")) return Dict::object();
        const auto name = tagKeyName(tag["key"]);
        if (!name) return Dict::object();
        // A repeated name keeps the last value, and the number 1 and the text "1" count as the
        // same name.
        tags[*name] = tag["value"];
    }
    return base::jsonCompact(tags);
}

// ---- Gateway names and address plan ----

Dict Common::getSpokeGatewayName(const Dict& vpcsInRegionObj, const std::string& vpcId, int maxLength) {
    return commonkit_detail::getSpokeGatewayName(logger(), vpcsInRegionObj, vpcId, maxLength);
}

Dict commonkit_detail::getSpokeGatewayName(base::log::Logger& log, const Dict& vpcsInRegionObj,
                                           const std::string& vpcId, int maxLength) {
    const Dict& entry = item(vpcsInRegionObj, vpcId);
    if (!isSet(entry, "spoke_gw_name")) return nullptr;
    const Dict& name = item(entry, "spoke_gw_name");
    // The limit itself is allowed: with maxLength 50 a name of 50 characters passes and 51 gives
    // the alert, hence the "+ 1" in the message. The caller gets null, the same as for a name not
    // set.
    if (length(name) > static_cast<std::size_t>(maxLength)) {
        log.warning(
            fmt::format("  **Alert** Please modify the provided spoke gateway name in discovery.yaml. Spoke "
                        "gateway name has to "
                        "be shorter than {} characters.",
                        maxLength + 1));
        return nullptr;
    }
    return name;
}

Dict Common::getTransitGatewayName(const Dict& vpcsInRegionObj, const std::string& vpcId) {
    const Dict& entry = item(vpcsInRegionObj, vpcId);
    return isSet(entry, "transit_gw_name") ? item(entry, "transit_gw_name") : Dict();
}

std::vector<std::string> Common::getCidrSplitLst(const Dict& vpcCidr) {
    return absorbAnyFailure(
        [&] {
            std::vector<Network> pieces;
            for (const Network& cidr : toNetworks(vpcCidr)) {
                for (const Network& half : piecesOf(cidr, 1)) pieces.push_back(half);
            }
            std::vector<std::string> texts;
            for (const Network& piece : pieces) texts.push_back(piece.text());
            return texts;
        },
        [] { return std::vector<std::string>{}; });
}

void Common::deduceNrvsSubnetCidrs(const Dict& yaml, Dict& spoke_gw_infos) {
    const std::size_t n = length(spoke_gw_infos);
    // Returns before yaml is read; with at least one gateway all five keys below must be present,
    // though most may be null.
    if (n == 0) return;
    const Dict& nrvsCidr = item(yaml, "nrvs_cidr");
    const Dict& nrvsSubnets = item(yaml, "nrvs_subnets");
    const Dict& gwZones = item(yaml, "gw_zones");
    const Dict& spokeGwSize = item(yaml, "spoke_gw_size");
    const Dict& eips = item(yaml, "eips");

    Dict subnets = Dict::array();
    // Null and an empty list both mean that the subnets are to be cut from nrvs_cidr, which then
    // has to be a valid network.
    if (nrvsSubnets.is_null() || (nrvsSubnets.is_array() && nrvsSubnets.empty())) {
        // More pieces than gateways, always: n = 4 gives 8 pieces.
        const int bits = static_cast<int>(std::bit_width(n));
        for (const Network& piece : piecesOf(parseNetwork(nrvsCidr), bits)) subnets.push_back(piece.text());
    } else {
        // Subnets given by the user are taken in their order, without a check that they lie in
        // nrvs_cidr.
        for (const Dict& subnet : listValue(nrvsSubnets)) subnets.push_back(base::textForm(subnet));
    }

    // Gateway and list entries are paired by position. A list that is too short leaves the later
    // records without that field: with three gateways and two eips the third gets no "eip".
    for (std::size_t i = 0; i < n; ++i) {
        Dict& record = spoke_gw_infos[i];
        if (!record.is_object()) throw base::TypeError("a spoke gateway record must be a mapping");
        if (subnets.size() > i) record["nrvs_cidr"] = subnets[i];
        if (!eips.is_null() && length(eips) > i) record["eip"] = base::textForm(elementAt(eips, i));
        if (!gwZones.is_null() && length(gwZones) > i) record["gw_zone"] = elementAt(gwZones, i);
        // One size serves all gateways; an empty one is left out, like a null.
        if (!spokeGwSize.is_null() && length(spokeGwSize) > 0) record["nrvs_gw_size"] = spokeGwSize;
    }
}

}  // namespace kelvo
