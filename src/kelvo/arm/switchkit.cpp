// The Azure traffic-switch library: its frame, the VNet's prefixes and subnets, and SNAT.
#include "kelvo/arm/switchkit.hpp"

#include <fmt/format.h>

#include <exception>

#include "kelvo/arm/commonkit.hpp"
#include "kelvo/arm/discoverykit.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/arm/switchkit_detail.hpp"

namespace kelvo::arm {

using base::Dict;
using cloud::azure::ResourceId;

namespace switchkit_detail {

// Reads a VNet's prefixes and subnet associations from Azure models, and switches SNAT on a
// gateway through the controller. Errors part ways here: those of the reading methods reach the
// caller, while a controller failure ends as an error line. DryRun and the association writer are
// static, so a value set once holds for every later call in the process.
base::log::Logger& logger() { return base::log::getLogger("kelvo.arm.switchkit"); }

std::string resourceGroupOf(const std::string& id) { return ResourceId(id).at(DiscoveryKit::RG_I); }

std::string mainTablePrefix(const std::string& vnetName) {
    return Common::getMainTablePrefix(vnetName).value_or(vnetName);
}

// An id ending in "/routeTables/rt-a" gives "rt-a"; a text without a slash comes back whole, and
// one ending in a slash gives an empty text.
std::string lastSegment(const std::string& id) {
    const auto slash = id.rfind('/');
    return slash == std::string::npos ? id : id.substr(slash + 1);
}

}  // namespace switchkit_detail

using namespace switchkit_detail;

void SwitchTraffic::setDryRun() { DryRun = true; }

void SwitchTraffic::resetForTest() {
    DryRun = false;
    associationWriter_ = nullptr;
}

void SwitchTraffic::setAssociationWriterForTest(std::function<void(const Dict&)> writer) {
    associationWriter_ = std::move(writer);
}

bool SwitchTraffic::isExpectedVpcPrefix(const std::string& ip, const std::vector<base::ipnet::Network>& prefixes) {
    const auto network = base::ipnet::Network::parse(ip, true);
    for (const auto& allowed : prefixes) {
        // A dual-stack VNet's IPv6 prefix is simply outside IPv4 allowed networks.
        if (allowed.version() == network.version() && network.subnetOf(allowed)) return true;
    }
    return false;
}

std::vector<std::string> SwitchTraffic::discoverVpcCidr(const cloud::azure::VirtualNetwork& vnet,
                                                        const std::vector<base::ipnet::Network>& allowVnetCidrs) {
    std::vector<std::string> out;
    const auto space = vnet.get("address_space");
    // A VNet without an address space object yields an empty list, not an error.
    if (!space || !space->is_object()) return out;
    for (const auto& prefix : base::get(*space, "addressPrefixes", Dict::array())) {
        const auto text = prefix.get<std::string>();
        // A prefix that does not parse throws out of the loop, so the whole discovery fails
        // instead of skipping that one.
        if (isExpectedVpcPrefix(text, allowVnetCidrs)) out.push_back(text);
    }
    return out;
}

void SwitchTraffic::discoverSubnets(const cloud::azure::NetworkManagementClient& network_client,
                                    const cloud::azure::VirtualNetwork& vnet) {
    auto& log = logger();
    log.info("- Discover subnet to route-table association");
    const auto subnets =
        network_client.subnets().list(resourceGroupOf(vnet.id().value_or("")), vnet.name().value_or("")).all();
    for (const auto& subnet : subnets) {
        const std::string name = subnet.name().value_or("");
        // The name is tested before the table, so a subnet listed in AZURE_SUBNET is reported as
        // skipped even when it has a route table.
        if (Common::AZURE_SUBNET.contains(name)) {
            log.info(fmt::format("  found Azure {} -- skipped ", name));
        } else if (const auto table = subnet.route_table_id()) {
            log.info(fmt::format("  subnet {} is associated to {}", name, lastSegment(*table)));
        } else {
            log.info(fmt::format("  subnet {} has no route table", name));
        }
    }
}

// Earlier contents of assocs stay, so one vector can gather the subnets of several tables; a table
// without a subnet array adds nothing.
void SwitchTraffic::discoverSubnetAssociation(const cloud::azure::RouteTable& rtb, std::vector<Dict>& assocs) {
    const auto subnets = rtb.get("subnets");
    if (!subnets || !subnets->is_array()) return;
    for (const auto& subnet : *subnets) assocs.push_back(subnet);
}

void SwitchTraffic::enableSingleIPSnat(const std::string& api_endpoint_url, const std::string& CID,
                                       const std::string& gw_name) {
    auto& log = logger();
    log.info("- Enable Single IP SNAT on " + gw_name);
    // Returning after the first line leaves the step visible in a dry run's log, without a "Done"
    // line for a call that was not made.
    if (DryRun) return;
    try {
        // No mode: the controller applies single-IP SNAT.
        Norvalis::enable_snat(api_endpoint_url, CID, gw_name);
    } catch (const std::exception& e) {
        log.error(fmt::format("  **Error** Failed to enable Single IP SNAT on gateway {}. {}", gw_name, e.what()));
        // Without this return the "Done" line would follow the error line.
        return;
    }
    log.info("  Done Single IP SNAT on " + gw_name);
}

// Returns nothing and swallows standard exceptions, as enableSingleIPSnat does, so a caller cannot
// tell failure from success except by the log.
void SwitchTraffic::disableSnat(const std::string& api_endpoint_url, const std::string& CID,
                                const std::string& gw_name) {
    auto& log = logger();
    log.info(fmt::format("- Disable gw {} SNAT", gw_name));
    if (DryRun) return;
    try {
        Norvalis::disable_snat(api_endpoint_url, CID, gw_name);
    } catch (const std::exception& e) {
        log.error(fmt::format("  **Error** Failed to disable SNAT on gateway {}. {}", gw_name, e.what()));
        return;
    }
    log.info("  Done");
}

}  // namespace kelvo::arm
