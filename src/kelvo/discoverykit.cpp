// The AWS discovery kit: read-only probes of one region or one VPC that log their findings.
#include "kelvo/discoverykit.hpp"

#include <algorithm>
#include <charconv>
#include <regex>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "kelvo/commonkit.hpp"

namespace kelvo {

// ---- zones, CIDRs, EIP quota and VPC names -----------------------------------------------

namespace {

using base::Dict;
using base::ipnet::Network;

base::log::Logger& kitLog() { return base::log::getLogger("kelvo.discoverykit"); }

std::string listForm(const std::vector<std::string>& items) { return base::textForm(Dict(items)); }

bool holds(const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

std::vector<std::string> regionZoneNames(cloud::aws::Client& ec2_client) {
    const Dict reply = ec2_client.call("DescribeAvailabilityZones");
    std::vector<std::string> names;
    for (const auto& zone : base::at(reply, "AvailabilityZones")) {
        names.push_back(base::at(zone, "ZoneName").get<std::string>());
    }
    return names;
}

// ---- zone suggestion

// The table a subnet routes through: explicit, else the main one; nullptr when not held.
std::shared_ptr<RoutingTable> subnetTable(const RoutingTables& routingTables, const std::string& subnetId) {
    auto rtbId = routingTables.getRtbIdFromAssociation(subnetId);
    if (!rtbId) rtbId = routingTables.getMainRoutingTable();
    return routingTables.get(rtbId);
}

// Zone -> private subnets counted there, in the order the zones were first met.
std::vector<std::pair<std::string, int>> privateSubnetCounts(
    const Dict& subnets, const RoutingTables& routingTables, const std::vector<std::string>& gw_zones,
    const std::vector<std::string>& attachmentSubnet) {
    std::vector<std::pair<std::string, int>> counts;
    for (const auto& subnet : subnets) {
        const auto& subnetId = base::at(subnet, "SubnetId").get_ref<const std::string&>();
        const auto& zone = base::at(subnet, "AvailabilityZone").get_ref<const std::string&>();
        if (holds(attachmentSubnet, subnetId) || holds(gw_zones, zone)) continue;
        const auto table = subnetTable(routingTables, subnetId);
        if (!table || table->isPublic()) continue;
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == zone; });
        if (it == counts.end()) {
            counts.emplace_back(zone, 1);
        } else {
            ++it->second;
        }
    }
    return counts;
}

void logZoneCounts(const std::vector<std::pair<std::string, int>>& counts) {
    if (counts.empty()) {
        kitLog().info("  no AZ has private subnet");
        return;
    }
    kitLog().info("  Available zones with private subnet count:");
    for (const auto& [zone, count] : counts) kitLog().info(fmt::format("    {}: {}", zone, count));
}

// ---- CIDR checks

// A prefix list of an option dictionary: network texts, or null for none.
DiscoveryKit::PrefixList prefixOption(const Dict& yaml, const std::string& key) {
    const Dict& value = base::at(yaml, key);
    if (value.is_null()) return std::nullopt;
    std::vector<Network> networks;
    for (const auto& entry : value) {
        if (!entry.is_string()) {
            throw base::TypeError(fmt::format("{} holds {}, not an IP network", key, base::textForm(entry)));
        }
        networks.push_back(Network::parse(entry.get<std::string>()));
    }
    return networks;
}

// Every entry of a CIDR text list parsed strictly; none for null.
DiscoveryKit::PrefixList cidrListOption(const Dict& value) {
    if (value.is_null()) return std::nullopt;
    std::vector<Network> networks;
    for (const auto& entry : value) networks.push_back(Network::parse(entry.get<std::string>()));
    return networks;
}

// nrvs_cidr as a placement check needs it: an IPv4 network, as every VPC CIDR read here
// is. Anything else gets an error line naming the VPC and the value, and none.
std::optional<Network> gatewayRange(const std::string& vpcId, const Dict& nrvsCidr) {
    try {
        if (nrvsCidr.is_string()) {
            auto network = Network::parse(nrvsCidr.get<std::string>());
            if (network.version() == 4) return network;
        }
    } catch (const base::ValueError&) {
    }
    kitLog().error(
        fmt::format("  **Error** {} nrvs_cidr {} is not a valid IPv4 CIDR", vpcId, base::textForm(nrvsCidr)));
    return std::nullopt;
}

// The nrvs_cidr check: inside a VPC CIDR, or clear of all of them when the VPC gets a new one.
void checkGatewayRange(const Network& nrvsCidr, const Dict& addVpcCidr,
                       const std::vector<Network>& vpcCidrs) {
    if (base::equalsFalse(addVpcCidr)) {
        const bool within = std::any_of(vpcCidrs.begin(), vpcCidrs.end(), [&](const Network& c) {
            return DiscoveryKit::_is_subnet_of(nrvsCidr, c);
        });
        if (!within) {
            kitLog().error(fmt::format(
                "  **Error** add_vpc_cidr is False and nrvs_cidr {} is not within given VPC cidr range(s)",
                nrvsCidr.text()));
        }
        return;
    }
    const bool overlaps =
        std::any_of(vpcCidrs.begin(), vpcCidrs.end(), [&](const Network& c) { return c.overlaps(nrvsCidr); });
    if (overlaps) {
        kitLog().error(
            fmt::format("  **Error** add_vpc_cidr is True and nrvs_cidr {} overlaps given VPC cidr range",
                        nrvsCidr.text()));
    }
}

// The nrvs_subnets check: each gateway subnet inside the allowed ranges and inside a VPC
// CIDR or the gateway range (the latter counts only when the VPC has a CIDR at all).
void checkGatewaySubnets(const Dict& nrvsSubnets, const std::optional<Network>& nrvsCidr,
                         const DiscoveryKit::PrefixList& allowVpcCidrs,
                         const std::vector<Network>& vpcCidrs) {
    if (nrvsSubnets.is_null()) return;
    for (const auto& entry : nrvsSubnets) {
        const auto& subnet = entry.get_ref<const std::string&>();
        const auto network = Network::parse(subnet);
        if (!DiscoveryKit::isCidrInPrefixList(subnet, allowVpcCidrs)) {
            kitLog().error(
                fmt::format("  **Error** nrvs_subnets {} is not within allow_vpc_cidrs range(s)", subnet));
        }
        const bool placed = std::any_of(vpcCidrs.begin(), vpcCidrs.end(), [&](const Network& c) {
            return DiscoveryKit::_is_subnet_of(network, c) ||
                   (nrvsCidr && DiscoveryKit::_is_subnet_of(network, *nrvsCidr));
        });
        if (!placed)
            kitLog().error(
                fmt::format("  **Error** nrvs_subnets {} is not within VPC cidr range(s)", subnet));
    }
}

std::vector<std::string> splitAtCommas(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
        pieces.push_back(text.substr(start, comma - start));
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// ---- EIP quota

// The limit as AWS writes it (a whole number, blanks and a sign allowed); 0 when unreadable.
long long eipLimitOf(const Dict& reply) {
    try {
        std::string text = base::at(base::at(reply, "AccountAttributes").at(0), "AttributeValues")
                               .at(0)
                               .at("AttributeValue")
                               .get<std::string>();
        const auto first = text.find_first_not_of(" \t\n\r\f\v");
        const auto last = text.find_last_not_of(" \t\n\r\f\v");
        if (first == std::string::npos) return 0;
        text = text.substr(first, last - first + 1);
        if (text.front() == '+') text.erase(0, 1);
        long long value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size()) return 0;
        return value;
    } catch (const std::exception&) {
        return 0;
    }
}

// ---- VPC names

// Characters, not UTF-8 bytes: continuation bytes are not counted.
std::size_t characterCount(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

std::vector<std::string> nameTagValues(cloud::aws::resources::Vpc& vpc) {
    std::vector<std::string> names;
    for (const auto& tag : vpc.attribute("Tags")) {
        if (base::get(tag, "Key") == "Name") names.push_back(base::at(tag, "Value").get<std::string>());
    }
    return names;
}

void checkVpcName(const std::string& region, const std::string& vpcId, const std::string& vpcName) {
    static const std::regex pattern("^[a-zA-Z][0-9a-zA-Z\\-]*$");
    if (!vpcName.empty() && !std::regex_match(vpcName, pattern)) {
        kitLog().warning(
            fmt::format("  **Alert** VPC name {} must start with a letter and can only contain "
                        "alphamumeric characters and hypen (-).",
                        vpcName));
    }
    if (characterCount(vpcName) > static_cast<std::size_t>(DiscoveryKit::VPC_NAME_MAX_LENGTH)) {
        kitLog().warning(fmt::format("  **Alert** VPC name {} > {} chars, in {}/{}", vpcName,
                                     DiscoveryKit::VPC_NAME_MAX_LENGTH, region, vpcId));
    }
}

}  // namespace

std::vector<std::string> DiscoveryKit::checkAz(cloud::aws::Client& ec2_client, const std::string& region,
                                               const std::vector<std::string>& zones) {
    kitLog().info(fmt::format("- Check if az {} exists in {}", listForm(zones), region));
    if (zones.empty()) {
        kitLog().info("  input gw_zones empty!");
        return {};
    }
    const auto offered = regionZoneNames(ec2_client);
    std::vector<std::string> found;
    for (const auto& suffix : zones) {
        const std::string zone = region + suffix;
        if (holds(offered, zone)) {
            found.push_back(zone);
            kitLog().info(fmt::format("  found {}", zone));
        } else {
            kitLog().error(fmt::format("  **Alert** {} is not available in {}", zone, region));
        }
    }
    return found;
}

std::vector<std::string> DiscoveryKit::getAnyAzList(cloud::aws::Client& ec2_client,
                                                    std::optional<std::size_t> number,
                                                    const std::vector<std::string>& exclude) {
    kitLog().debug("- Get Availability Zones:");
    auto names = regionZoneNames(ec2_client);
    kitLog().debug(fmt::format("  exclude - {}", listForm(exclude)));
    std::erase_if(names, [&](const std::string& name) { return holds(exclude, name); });
    std::sort(names.begin(), names.end());
    if (number && *number < names.size()) names.resize(*number);
    return names;
}

std::vector<std::string> DiscoveryKit::discoverAz(cloud::aws::Client& ec2_client,
                                                  const RoutingTables& routingTables,
                                                  const std::string& vpcId,
                                                  const std::vector<std::string>& gw_zones,
                                                  const std::vector<std::string>& attachmentSubnet,
                                                  int az_needed) {
    kitLog().info("- Suggest AZ with largest number of private subnets");
    const Dict filters = Dict::array({{{"Name", "vpc-id"}, {"Values", Dict::array({vpcId})}}});
    const Dict reply = ec2_client.call("DescribeSubnets", {{"Filters", filters}});
    auto counts = privateSubnetCounts(base::at(reply, "Subnets"), routingTables, gw_zones, attachmentSubnet);
    logZoneCounts(counts);

    const auto configured = static_cast<long long>(gw_zones.size());
    const auto counted = static_cast<long long>(counts.size());
    if (az_needed > configured + counted) {
        kitLog().error(
            fmt::format("  **Error** number of AZs needed {} > SUM(suggested AZs in gw_zones {}, "
                        "other AZs found with private subnet {})",
                        az_needed, configured, counted));
        throw base::Exit{1};
    }

    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
        return std::make_pair(-a.second, a.first) < std::make_pair(-b.second, b.first);
    });
    std::vector<std::string> suggestion;
    for (long long k = az_needed - configured, i = 0; i < k; ++i) {
        suggestion.push_back(counts[static_cast<std::size_t>(i)].first);
    }
    kitLog().info(fmt::format("  Suggested AZ: {}", listForm(suggestion)));
    return suggestion;
}

bool DiscoveryKit::_is_subnet_of(const Network& a, const Network& b) { return a.subnetOf(b); }

bool DiscoveryKit::isCidrInPrefixList(const std::string& ip, const PrefixList& prefixes) {
    if (!prefixes) return false;
    const auto ipn = Network::parse(ip);
    for (const auto& n : *prefixes) {
        if (_is_subnet_of(ipn, n)) return true;
    }
    return false;
}

std::optional<res::VpcCidrRecord> DiscoveryKit::discoverVpcCidr(cloud::aws::Client& ec2_client,
                                                                const std::string& vpcId, const Dict& yaml,
                                                                const Dict& args) {
    kitLog().info(fmt::format("- Check {} for cidr limit", vpcId));
    const auto expectVpcPrefixes = prefixOption(yaml, "expect_vpc_prefixes");
    const auto allowVpcCidrs = prefixOption(yaml, "allow_vpc_cidrs");

    const Dict reply = ec2_client.call("DescribeVpcs", {{"VpcIds", Dict::array({vpcId})}});
    std::vector<std::string> associatedCidrList;
    for (const auto& association : base::at(base::at(reply, "Vpcs").at(0), "CidrBlockAssociationSet")) {
        if (base::at(base::at(association, "CidrBlockState"), "State") == "associated") {
            associatedCidrList.push_back(base::at(association, "CidrBlock").get<std::string>());
        }
    }
    if (associatedCidrList.size() > 4) {
        kitLog().warning(
            fmt::format("  **Alert** {} has {} (>= 5) cidr(s)", vpcId, associatedCidrList.size()));
    }

    const bool discoveryOnly = base::truthy(base::get(args, "discovery_only", false));
    if (!discoveryOnly) {
        std::vector<Network> vpcNetworks;
        for (const auto& cidr : associatedCidrList) vpcNetworks.push_back(Network::parse(cidr));
        if (!base::truthy(base::at(yaml, "configure_spoke_gw_hs"))) {
            const Dict& addVpcCidr = base::at(yaml, "add_vpc_cidr");
            const auto nrvsCidr = gatewayRange(vpcId, base::get(yaml, "nrvs_cidr"));
            if (!nrvsCidr) return std::nullopt;
            checkGatewayRange(*nrvsCidr, addVpcCidr, vpcNetworks);
        } else {
            std::optional<Network> nrvsCidr;
            if (!base::get(yaml, "nrvs_cidr").is_null()) {
                nrvsCidr = gatewayRange(vpcId, base::at(yaml, "nrvs_cidr"));
                if (!nrvsCidr) return std::nullopt;
            }
            checkGatewaySubnets(base::at(yaml, "nrvs_subnets"), nrvsCidr, allowVpcCidrs, vpcNetworks);
        }
    }

    std::vector<std::string> vpcCidrs;
    std::vector<std::string> vpcCidrsForSnat;
    const auto cleanupVpcCidrs = cidrListOption(base::at(yaml, "cleanup_vpc_cidrs"));
    bool anyVpcCidrRejected = false;
    for (const auto& cidr : associatedCidrList) {
        if (!isCidrInPrefixList(cidr, expectVpcPrefixes)) {
            kitLog().warning(
                fmt::format("  **Alert** {} with cidr {} not matching expected VPC prefix", vpcId, cidr));
        }
        if (!isCidrInPrefixList(cidr, cleanupVpcCidrs)) vpcCidrsForSnat.push_back(cidr);
        if (isCidrInPrefixList(cidr, allowVpcCidrs)) {
            vpcCidrs.push_back(cidr);
        } else {
            kitLog().info(
                fmt::format("  {} with cidr {} not matching accepted VPC cidr (filtered)", vpcId, cidr));
            anyVpcCidrRejected = true;
        }
    }
    if (vpcCidrs.empty()) {
        kitLog().warning(fmt::format(
            "  **Alert** {} with EMPTY cidr list - does not have any accepted VPC cidr(s)", vpcId));
    }

    res::VpcCidrRecord record;
    if (base::isTrue(base::at(yaml, "configure_spoke_gw_hs"))) {
        const Dict advertisement = base::get(yaml, "spoke_advertisement");
        if (base::truthy(advertisement)) {
            vpcCidrs = splitAtCommas(advertisement.get<std::string>());
        } else {
            const Dict nrvsCidr = base::get(yaml, "nrvs_cidr");
            if (!nrvsCidr.is_null()) {
                vpcCidrs.push_back(nrvsCidr.get<std::string>());
                std::sort(vpcCidrs.begin(), vpcCidrs.end());
            }
            if (!anyVpcCidrRejected) record.setAllVpcCidrs(true);
        }
    }
    record.setVpcCidrs(std::move(vpcCidrs));
    record.setVpcCidrsForSnat(std::move(vpcCidrsForSnat));
    return record;
}

void DiscoveryKit::checkEipUsage(cloud::aws::Client& ec2_client, const Dict& vpcsInRegionObj,
                                 cloud::aws::resources::Ec2Resource& ec2_resource) {
    kitLog().info("- Check EIP usage");
    const long long eipLimit = eipLimitOf(ec2_client.call(
        "DescribeAccountAttributes", {{"AttributeNames", Dict::array({"vpc-max-elastic-ips"})}}));
    const auto eipInUse =
        static_cast<long long>(base::at(ec2_client.call("DescribeAddresses"), "Addresses").size());

    long long vpcCnt = 0;
    for (const auto& [vpcId, entry] : vpcsInRegionObj.items()) {
        try {
            ec2_resource.vpc(vpcId).load();
            ++vpcCnt;
        } catch (const cloud::aws::ClientError& e) {
            kitLog().error(fmt::format("**Error** {} - {}", vpcId, e.code()));
        }
    }
    const long long eipLeft = eipLimit - eipInUse;
    const long long eipRequire = 2 * vpcCnt;
    kitLog().info(fmt::format("  EIP limit:    {}", eipLimit));
    kitLog().info(fmt::format("  EIP in use:   {}", eipInUse));
    kitLog().info(fmt::format("  EIP required: {}", eipRequire));
    if (eipLeft < eipRequire) {
        kitLog().warning(fmt::format("  **Alert** only {} left, require {} EIP(s) for {} VPC(s)", eipLeft,
                                     eipRequire, vpcCnt));
    }
}

Dict DiscoveryKit::checkVpcsDuplicateName(const Dict& account, const Dict& creds) {
    kitLog().info("- Check VPC for duplicate name");
    Dict vpcDupNameCount = Dict::object();
    for (const auto& regionEntry : base::at(account, "regions")) {
        const auto region = base::at(regionEntry, "region").get<std::string>();
        auto vpcs = Common::get_ec2_resource_handler(region, creds).vpcs();
        std::vector<std::string> vpcsInRegionObj;
        for (const auto& vpcEntry : base::at(regionEntry, "vpcs")) {
            vpcsInRegionObj.push_back(base::at(vpcEntry, "vpc_id").get<std::string>());
        }
        for (auto& vpc : vpcs) {
            const std::string& vpcId = vpc.id();
            if (!vpcsInRegionObj.empty() && !holds(vpcsInRegionObj, vpcId)) continue;
            const auto ntag = nameTagValues(vpc);
            std::string vpcName;
            if (ntag.empty()) {
                kitLog().warning(fmt::format("  **Alert** Missing VPC name in {}/{}", region, vpcId));
            } else {
                vpcName = ntag.front();
            }
            checkVpcName(region, vpcId, vpcName);
            vpcDupNameCount[vpcName].push_back({{"vpc_id", vpcId}, {"region", region}});
        }
    }

    Dict duplicated = Dict::object();
    for (const auto& [name, found] : vpcDupNameCount.items()) {
        if (found.size() <= 1) continue;
        kitLog().warning(fmt::format("  **Alert** duplicate VPC name {} {} times:", name, found.size()));
        for (const auto& record : found) {
            kitLog().warning(fmt::format("            {}/{}", base::at(record, "region").get<std::string>(),
                                         base::at(record, "vpc_id").get<std::string>()));
        }
        duplicated[name] = 0;
    }
    return duplicated;
}

std::string DiscoveryKit::deduceSuffix(Dict& vpcDupNameMap, const std::string& vpcName,
                                       const Dict& accountId) {
    const std::string vpcNameAid = vpcName + "-" + base::textForm(accountId);
    if (!base::has(vpcDupNameMap, vpcNameAid)) return "";
    Dict& counter = vpcDupNameMap[vpcNameAid];
    counter = counter.get<long long>() + 1;
    return base::textForm(counter);
}

// ---- end of zones, CIDRs, EIP quota and VPC names ----------------------------------------

}  // namespace kelvo
