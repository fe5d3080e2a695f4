// The Azure traffic-switch library: gateway names, gateway detection through Resource Graph,
// the transit gateway's VNet and the spoke attachment's security domain.
#include <fmt/format.h>

#include <exception>

#include "base/error.hpp"
#include "kelvo/arm/lib/arm_utils.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/arm/res/Globals.hpp"
#include "kelvo/arm/res/VWanManager.hpp"
#include "kelvo/arm/switchkit.hpp"
#include "kelvo/arm/switchkit_detail.hpp"

namespace kelvo::arm {

using base::Dict;
using cloud::azure::VirtualNetwork;
using switchkit_detail::logger;

namespace {

// Keeps empty pieces, so "10.1..4" cut at '.' gives "10", "1", "" and "4". Text without the
// separator, the empty text included, comes back as one piece, which is why a caller can take
// front() without testing the size.
std::vector<std::string> splitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

// Throws base::KeyError with the region id when SwitchTraffic::region has no entry for it, so no
// gateway name is built around a missing code.
std::string regionCode(const std::string& regionId) {
    if (!SwitchTraffic::region.contains(regionId)) throw base::KeyError(regionId);
    return SwitchTraffic::region.at(regionId).get<std::string>();
}

// A decimal field of an address as a hexadecimal piece of at least two digits.
std::string hexPiece(const std::string& field, const std::string& cidr) {
    // std::stoull alone would accept leading blanks, a sign or trailing text such as "12x", so the
    // digits are checked first. The format then pads to two places: "10" becomes "0a" and "0"
    // becomes "00".
    const bool decimal = !field.empty() && field.find_first_not_of("0123456789") == std::string::npos;
    if (!decimal) throw base::ValueError("address field '" + field + "' of " + cidr + " is not a decimal number");
    return fmt::format("{:02x}", std::stoull(field));
}

}  // namespace

// The map is keyed by "<vpcId>-<accountId>", and its value is returned as it stands in preference
// to a derived name. Without an entry, VPC name "web" and account "acc1" give "web-acc1-gw".
Dict SwitchTraffic::deduceGwName(const Dict& vpcAid2GwNameMap, const Dict& vpcId, const Dict& vpcName,
                                 const Dict& accountId) {
    const std::string vpcAid = base::textForm(vpcId) + "-" + base::textForm(accountId);
    if (vpcAid2GwNameMap.contains(vpcAid)) return vpcAid2GwNameMap.at(vpcAid);
    return base::textForm(vpcName) + "-" + base::textForm(accountId) + "-gw";
}

std::string SwitchTraffic::deduceGwNameWithSubnetCidr(const std::string& regionId, const std::string& cidr) {
    const std::vector<std::string> fields = splitAt(splitAt(cidr, '/').front(), '.');
    const std::string code = regionCode(regionId);
    std::string hex;
    for (std::size_t i = 0; i < 4; ++i) {
        // Tested before fields[i] is read, as a short address would run past the end: "10.1/16"
        // gets through 10 and 1 and throws at the third field.
        if (i >= fields.size()) throw base::ValueError("address " + cidr + " has fewer than four fields");
        hex += hexPiece(fields[i], cidr);
    }
    return "azu-" + code + "-" + hex + "-gw";
}

std::string SwitchTraffic::deduceTransitNameWithRegion(const std::string& regionId) {
    return "azu-" + regionCode(regionId) + "-transit-gw";
}

cloud::azure::QueryResponse SwitchTraffic::getResources(const std::string& strQuery, const res::AzureCredential& cred) {
    return res::VWanManager::_getResources(strQuery, cred);
}

// The subnet id is compared with =~, which ignores case, as resource ids may differ in case
// between Azure's answers. The id lands between single quotes, so it goes through
// lib::queryLiteralText first. Projecting properties.gatewayType names the column
// properties_gatewayType, the key isVnetWithVng reads from the rows; the two must change together.
std::string SwitchTraffic::vngQuery(const VirtualNetwork& vnet) {
    return "Resources | where type =~ 'Microsoft.Network/virtualNetworkGateways' | mvexpand "
           "nics=properties.networkProfile | mvexpand ipconfig=properties.ipConfigurations | where "
           "ipconfig.properties.subnet.id =~ '" +
           lib::queryLiteralText(vnet.id().value_or("") + "/subnets/GatewaySubnet") +
           "' | project properties.gatewayType";
}

// Tells three outcomes apart in the log (no gateway, one of the wanted type, one of another type),
// though the first and last both return false.
bool SwitchTraffic::isVnetWithVng(const res::AzureCredential& cred, const VirtualNetwork& vnet,
                                  const std::string& vngType) {
    const auto response = getResources(vngQuery(vnet), cred);
    const std::string name = vnet.name().value_or("");
    if (response.total_records() == 0) {
        logger().info("- vnet " + name + " has no VNG");
        return false;
    }
    for (const auto& row : response.data()) {
        // A GatewaySubnet can hold a VPN and an ExpressRoute gateway side by side, so a row of the
        // other type does not end the walk. The type is compared exactly, case included, and a row
        // without the column is passed over.
        if (row.is_object() && row.contains("properties_gatewayType") && row["properties_gatewayType"] == vngType) {
            logger().info("- vnet " + name + " has VNG - " + vngType);
            return true;
        }
    }
    logger().info("- vnet " + name + " has VNG but NOT type " + vngType);
    return false;
}

namespace {

// Throws on a body that is not JSON. Both callers parse inside their try blocks, so a garbled
// answer ends in their error line.
Dict answerOf(const cloud::http::Response& response) { return Dict::parse(response.body); }

// What the controller tells about the gateway's location: the account leads to the subscription
// through accountSubscription, and the other two fields name the VNet that getTransitVnet fetches.
struct GatewayPlace {
    std::string account, vnetName, resourceGroup;
};

// The first listed gateway of that name; nullopt after its error line.
std::optional<GatewayPlace> transitGatewayPlace(const std::string& api, const std::string& cid,
                                                const std::string& gwName) {
    const std::string notFound = "  **Error** No account info for transit gateway " + gwName + " found in controller";
    // Holds copies of the two fields needed later, since the parsed answer is gone once the try
    // block ends. Still empty after it, the listing was read but had no gateway of that name.
    std::optional<Dict> match;
    try {
        const Dict answer = answerOf(Norvalis::list_gateway_info(api, cid, ""));
        if (base::equalsFalse(base::at(answer, "return"))) {
            logger().error("  **Error** Failed to get gateway info from controller");
            return std::nullopt;
        }
        for (const auto& gateway : base::at(answer, "results")) {
            if (base::at(gateway, "gw_name") != gwName) continue;
            match = Dict{{"account_name", base::at(gateway, "account_name")}, {"vnet_id", base::at(gateway, "vpc_id")}};
            break;
        }
    } catch (const std::exception&) {
        logger().error(notFound);
        return std::nullopt;
    }
    if (!match) {
        logger().error(notFound);
        return std::nullopt;
    }
    const std::string vpcId = base::textForm((*match)["vnet_id"]);
    // The VNet name comes first and the resource group second: "hub:net-rg:x" gives vnetName "hub"
    // and resourceGroup "net-rg", with later pieces ignored. An id without a colon, such as
    // "vpc-1", gives one piece and is refused below.
    const std::vector<std::string> pieces = splitAt(vpcId, ':');
    if (pieces.size() < 2) {
        logger().error("  **Error** Transit gateway " + gwName + " is not in an Azure VNet (vpc_id " + vpcId + ")");
        return std::nullopt;
    }
    return GatewayPlace{base::textForm((*match)["account_name"]), pieces[0], pieces[1]};
}

// The Azure subscription of that controller account; nullopt after its error line.
std::optional<std::string> accountSubscription(const std::string& api, const std::string& cid,
                                               const std::string& account) {
    const std::string notFound = "  **Error** Failed to identify Azure account info for " + account;
    try {
        const Dict answer = answerOf(Norvalis::list_accounts(api, cid, "false"));
        if (base::equalsFalse(base::at(answer, "return"))) {
            logger().error("  **Error** Failed to get account info from controller");
            return std::nullopt;
        }
        for (const auto& record : base::at(base::at(answer, "results"), "account_list")) {
            if (base::at(record, "account_name") != account) continue;
            (void)base::at(record, "arm_ad_client_id");
            (void)base::at(record, "arm_ad_tenant_id");
            // The two reads above discard their values; an exception from either leads to the
            // notFound line, just as one from reading the subscription id does.
            return base::textForm(base::at(record, "arm_subscription_id"));
        }
    } catch (const std::exception&) {
    }
    // Reached after an exception as well as after a list without the account, which is why the
    // catch block above can stay empty.
    logger().error(notFound);
    return std::nullopt;
}

}  // namespace

// Goes from gateway name to controller account, from account to subscription, and from
// subscription to the credential that reads the VNet. A failed controller lookup has logged its
// own line by then and gives an empty TransitVnet, which the caller has to test for.
TransitVnet SwitchTraffic::getTransitVnet(const std::string& api_endpoint_url, const std::string& CID,
                                          const std::string& gw_name) {
    logger().info("- Lookup transit gw account and vnet info");
    const auto place = transitGatewayPlace(api_endpoint_url, CID, gw_name);
    if (!place) return {};
    const auto subscription = accountSubscription(api_endpoint_url, CID, place->account);
    if (!subscription) return {};
    // From here on a failure is an exception that reaches the caller, not an empty result: neither
    // the credential nor the VNet read is caught.
    const res::AzureCredential cred = res::YamlSettings().generateAzureCredential(*subscription);
    const cloud::azure::NetworkManagementClient client(*cred.getCSC(), cred.getSubId());
    VirtualNetwork vnet = client.virtual_networks().get(place->resourceGroup, place->vnetName);
    logger().info("  " + gw_name + " in vnet " + place->vnetName + " resource group " + place->resourceGroup);
    return {cred, std::move(vnet)};
}

// Returns the controller's refusal, or nullopt when there is none to report: the request was
// accepted, the options ask for no domain, it is a dry run, or the spoke to attach is in the
// domain already. Needs Globals::yaml to be set and throws otherwise.
std::optional<std::string> SwitchTraffic::attach_spoke_domain(bool attach) {
    if (res::Globals::yaml == nullptr) throw base::ValueError("attach_spoke_domain: no VNet options in work");
    const Dict& yaml = *res::Globals::yaml;
    if (base::equalsFalse(base::get(yaml, "configure_gw_name"))) return std::nullopt;
    const Dict domain = base::get(yaml, "domain");
    if (domain.is_null()) return std::nullopt;
    const std::string domainName = base::textForm(domain);
    const std::string spoke = base::textForm(base::at(yaml, "spoke_gw_name"));
    const Dict payload = {{"action", attach ? "associate_attachment_to_multi_cloud_security_domain"
                                            : "disassociate_attachment_from_multi_cloud_security_domain"},
                          {"CID", res::Globals::CID},
                          {"domain_name", domainName},
                          {"attachment_name", spoke}};
    logger().info(attach ? "- Attach " + spoke + " to domain " + domainName
                         : "- Detach " + spoke + " from domain " + domainName);
    // Placed after the log line and the payload, so a dry run still shows what would be sent and
    // still fails on options it cannot read.
    if (res::Globals::getDryRun()) return std::nullopt;
    const auto response = Norvalis::norvalis_post(res::Globals::api_ep_url, payload);
    // A spoke left outside its domain is cut off from the traffic it must carry; whether a
    // domain association left behind on detach does harm is the caller's to say.
    const auto reason = Norvalis::refusalOf(response);
    // A detach hands its refusal back without an error line; an attach goes on to find out whether
    // the refusal matters.
    if (!attach || !reason) return reason;
    // A spoke the domain holds already (a revert that left it there, staging's association) is
    // where the association puts it.
    if (Norvalis::refusalSaysUndone(*reason, Norvalis::Undo::JoinDomain, domainName)) return std::nullopt;
    logger().error("  **Error** Failed to attach " + spoke + " to domain " + domainName + " - " + *reason);
    return reason;
}

}  // namespace kelvo::arm
