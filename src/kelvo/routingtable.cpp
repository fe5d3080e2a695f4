// One AWS route table as the migration copies it: kept routes, findings, Terraform forms.
#include "kelvo/routingtable.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/hcl.hpp"
#include "base/text.hpp"

namespace kelvo {
namespace {

using base::ipnet::Network;

// Decides which routes of a table are copied and writes the kept ones with the table's tags. The
// CIDR filters, the egress switch and the VGW and TGW options are consulted while add runs, so
// they must be set before the first route goes in; stored routes are not tested again. Along the
// way add and isFilterRoute set flags about what the table reaches, and these also cover active
// routes that are dropped.
constexpr const char* kNamePrefix = "norvalis-";
constexpr const char* kPropagated = "EnableVgwRoutePropagation";

std::string tagKey(const base::Dict& tag) { return base::textForm(base::at(tag, "Key")); }

bool isNameTag(const base::Dict& tag) { return tagKey(tag) == "Name"; }

base::Dict tagMap(const std::string& key, const std::string& value) {
    return {{"Key", key}, {"Value", value}};
}

// Entries parsed before a bad one stay in the list.
void parseAll(const std::vector<std::string>& cidrs, std::vector<Network>& into) {
    for (const auto& cidr : cidrs) into.push_back(Network::parse(cidr, true));
}

// Containment where a network of the other IP version simply does not contain.
bool anyContains(const std::vector<Network>& networks, const Network& ipn) {
    return std::any_of(networks.begin(), networks.end(), [&](const Network& n) {
        // The version test must come first, because _is_subnet_of throws for mixed versions.
        return n.version() == ipn.version() && RoutingTable::_is_subnet_of(ipn, n);
    });
}

}  // namespace

RoutingTable::RoutingTable(std::string id_, const base::Dict& tags_, bool isFilter_)
    : id(std::move(id_)), tags(base::Dict::array()), isFilter(isFilter_) {
    if (!tags_.is_array()) throw base::TypeError("route-table tags must be a list of tag maps");
    bool sawName = false;
    for (const auto& tag : tags_) {
        if (isNameTag(tag)) {
            // A Name of "web" becomes "norvalis-web".
            tags.push_back(tagMap("Name", kNamePrefix + base::textForm(base::at(tag, "Value"))));
            sawName = true;
        } else {
            tags.push_back(tag);
        }
        tagKeyList.push_back(tagKey(tag));
    }
    if (!sawName) {
        // The bare prefix marks the table as unnamed; setMain looks for exactly this value.
        tags.push_back(tagMap("Name", kNamePrefix));
        tagKeyList.emplace_back("Name");
    }
    rfcCidrs = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};
    for (const auto& cidr : rfcCidrs) rfcCidrNetworks.push_back(Network::parse(cidr, true));
}

const std::string& RoutingTable::getId() const { return id; }

std::optional<std::string> RoutingTable::getName() const {
    for (const auto& tag : tags) {
        if (isNameTag(tag)) return base::textForm(base::at(tag, "Value"));
    }
    return std::nullopt;
}

void RoutingTable::setName(const std::string& name) {
    for (auto& tag : tags) {
        if (isNameTag(tag)) tag["Value"] = name;
    }
}

void RoutingTable::setAz(const std::string& az_) { az = az_; }

void RoutingTable::setMain(bool isMain_) {
    main = isMain_ ? "True" : "False";
    if (!isMain_) return;
    for (auto& tag : tags) {
        // An equal value means that no name, or an empty one, was given. "norvalis-web" does not
        // match and stays.
        if (isNameTag(tag) && base::at(tag, "Value") == kNamePrefix)
            tag["Value"] = std::string(kNamePrefix) + "main";
    }
}

bool RoutingTable::isMain() const { return main == "True"; }

bool RoutingTable::isCtrlManaged() const { return ctrl_managed; }

void RoutingTable::setSubnetAzRecords(std::vector<res::SubnetAzRecord> records) {
    subnetAzRecords = std::move(records);
}

const std::vector<res::SubnetAzRecord>& RoutingTable::getSubnetAzRecords() const { return subnetAzRecords; }

void RoutingTable::setFilterVgwRoutes(const base::Dict& vpcYaml) {
    // Without the option the current setting stays, which is initially true: VGW routes are
    // dropped.
    if (base::has(vpcYaml, "filter_vgw_routes"))
        isFilterVgwRoutes = base::truthy(vpcYaml.at("filter_vgw_routes"));
}

void RoutingTable::setFilterTgwRoutes(const base::Dict& vpcYaml) {
    if (base::has(vpcYaml, "filter_tgw_routes"))
        isFilterTgwRoutes = base::truthy(vpcYaml.at("filter_tgw_routes"));
}

void RoutingTable::addFilters(const std::vector<std::string>& cidrs) { parseAll(cidrs, ipv4Cidrs); }

void RoutingTable::addExpectedCidrs(const std::vector<std::string>& cidrs) {
    parseAll(cidrs, expectedIpv4Cidrs);
}

void RoutingTable::addKnownTgwId(const std::string& tgwId) { knownTgwId = tgwId; }

void RoutingTable::addAdditonalTags(const base::Dict& tagList) {
    for (const auto& tag : tagList) {
        if (std::find(tagKeyList.begin(), tagKeyList.end(), tagKey(tag)) == tagKeyList.end())
            tags.push_back(tag);
    }
}

void RoutingTable::setEnableEgress() { enableEgress = true; }

void RoutingTable::setSpokeRtb() { spokeRtb = true; }

bool RoutingTable::isSpokeRtb() const { return spokeRtb; }

bool RoutingTable::isPublic() const { return publicTable; }

bool RoutingTable::isAccessInternalNetwork() const { return accessInternalNetwork; }

bool RoutingTable::isAccessNatGw() const { return accessNatGw; }

bool RoutingTable::hasQuadZeroNonIgw() const { return quadZeroNonIgw; }

bool RoutingTable::hasRfc1918Route() const { return hasRfc1918; }

bool RoutingTable::add(Route route) {
    // Counted before the state test, so inactive routes are included; only propagated ones are
    // left out.
    if (route.origin != kPropagated) ++staticRouteCount;
    if (route.getState() != "active") return false;
    // These flags are set before any filtering, so a table whose igw- route is dropped below still
    // counts as public.
    if (route.target.starts_with("igw-")) {
        publicTable = true;
    } else if (route.target.starts_with("vgw-") || route.target.starts_with("tgw-")) {
        accessInternalNetwork = true;
    } else if (route.target.starts_with("nat-")) {
        accessNatGw = true;
    }
    if (isFilter && isFilterRoute(route.dest, route.target)) return false;
    // Only kept routes advance the counter, so the ids run route_1, route_2 without gaps.
    ++count;
    route.id = fmt::format("route_{}", count);
    // The pair builds its first member before its second, so the id is copied before the route is
    // moved from.
    routes.emplace_back(route.id, std::move(route));
    return true;
}

bool RoutingTable::isFilterRoute(const std::string& dest, const std::string& target) {
    // A whole private block is dropped whatever its target is, even "local", and it sets the flag
    // in that case too.
    if (isRfc1918ExactMatch(dest)) {
        hasRfc1918 = true;
        return true;
    }
    std::optional<Network> network;
    try {
        network = Network::parse(dest, true);
    } catch (const base::ValueError&) {
        // A prefix-list id or a malformed text: only the target rules decide.
    }
    if (network) {
        // IPv6 routes leave here, before isRfc1918 compares the network with IPv4 blocks, which
        // would throw.
        if (network->version() == 6) return true;
        if (target != "local" && isRfc1918(*network)) hasRfc1918 = true;
        if (isInFilterCidrRange(*network)) return true;
    }
    if (target == "local") return true;
    if (isFilterTgwRoutes && target.starts_with("tgw-")) return true;
    if (isFilterVgwRoutes && target.starts_with("vgw-")) return true;
    if (!enableEgress) return false;
    if (isQuadZeroNonIgw(dest, target)) {
        quadZeroNonIgw = true;
        return true;
    }
    return target.starts_with("nat-");
}

bool RoutingTable::_is_subnet_of(const Network& a, const Network& b) {
    if (a.version() != b.version()) {
        throw base::TypeError(fmt::format("{} and {} are not of the same version", a.text(), b.text()));
    }
    return a.subnetOf(b);
}

bool RoutingTable::isRfc1918(const Network& ipn) const {
    return std::any_of(rfcCidrNetworks.begin(), rfcCidrNetworks.end(),
                       [&](const Network& block) { return _is_subnet_of(ipn, block); });
}

bool RoutingTable::isRfc1918SubetMatch(const std::string& ip) const {
    const Network network = Network::parse(ip, true);
    // Testing the version first gives false for IPv6 instead of the TypeError of _is_subnet_of.
    return network.version() == 4 && isRfc1918(network);
}

bool RoutingTable::isRfc1918ExactMatch(const std::string& ip) const {
    const std::string t = base::text::trim(ip);
    return std::find(rfcCidrs.begin(), rfcCidrs.end(), t) != rfcCidrs.end();
}

bool RoutingTable::isQuadZeroExactMatch(const std::string& ip) const {
    return base::text::trim(ip) == "0.0.0.0/0";
}

bool RoutingTable::isQuadZeroNonIgw(const std::string& dest, const std::string& target) const {
    return isQuadZeroExactMatch(dest) && !target.starts_with("igw-");
}

bool RoutingTable::isInFilterCidrRange(const Network& ipn) const { return anyContains(ipv4Cidrs, ipn); }

bool RoutingTable::isInExpectedCidrRange(const std::string& ip) const {
    // A text that is no network, such as a prefix-list id, raises ValueError here, whereas
    // isFilterRoute catches it.
    return anyContains(expectedIpv4Cidrs, Network::parse(ip, true));
}

std::string zoneLetter(const std::string& az) {
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    return az.empty()
               ? ""
               : std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(az.back()))));
}

std::string RoutingTable::entryKey() const {
    // Table rtb-1 in us-east-1b gives "org_rtb-1_B"; with no zone, or an empty one, it gives
    // "org_rtb-1".
    return az && !az->empty() ? "org_" + id + "_" + zoneLetter(*az) : "org_" + id;
}

void RoutingTable::toHcl(std::ostream& outfile, int ident) const {
    // ident must not be negative: the cast would turn it into a huge length.
    const std::string space(static_cast<std::size_t>(ident), ' ');
    std::string text = fmt::format("{}{} = {{\n", space, base::hcl::objectKey(entryKey()));
    text += fmt::format("{}  Main = \"{}\"\n", space, main);
    // A boolean, as in the JSON form: the module takes it as one.
    text += fmt::format("{}  ctrl_managed = {}\n", space, ctrl_managed ? "true" : "false");
    text += fmt::format("{}  routes = {{\n", space);
    // The opening part has to be written now, since each route writes straight to the stream; text
    // is then reused for the rest.
    outfile << text;
    for (const auto& [key, route] : routes) route.toHcl(outfile, ident + 4);
    text = fmt::format("{}  }}\n{}  tags = {{\n", space, space);
    for (const auto& tag : tags) {
        const std::string key = tagKey(tag);
        // AWS reserves the "aws:" prefix and rejects such tags from users, so they stay out of the
        // Terraform form; toDict keeps them.
        if (key.starts_with("aws:")) continue;
        text += fmt::format("{}    {} = {}\n", space, base::hcl::quote(key),
                            base::hcl::quote(base::textForm(base::at(tag, "Value"))));
    }
    text += fmt::format("{}  }}\n{}}}\n", space, space);
    outfile << text;
}

base::Dict RoutingTable::routesDict() const {
    base::Dict d = base::Dict::object();
    for (const auto& [key, route] : routes) d[key] = route.toDict();
    return d;
}

base::Dict RoutingTable::toDict() const {
    base::Dict d = base::Dict::object();
    d["Main"] = main;
    d["ctrl_managed"] = ctrl_managed;
    d["routes"] = routesDict();
    d["tags"] = base::Dict::object();
    // Tags become a map here, so of two tags with the same key the later value wins.
    for (const auto& tag : tags) d["tags"][tagKey(tag)] = base::at(tag, "Value");
    return d;
}

base::Dict RoutingTable::routeDict() const { return {{"routes", routesDict()}}; }

}  // namespace kelvo
