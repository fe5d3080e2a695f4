// The VNet-prefix command kelvo.arm.add_nrvs_cidr.
#include "kelvo/arm/_add_nrvs_cidr.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <utility>

#include "base/error.hpp"
#include "base/ipnet.hpp"
#include "base/log/log.hpp"
#include "cloud/azure/network.hpp"
#include "kelvo/arm/discoverykit.hpp"
#include "kelvo/core/config_checker.hpp"
#include "kelvo/logsetup.hpp"

namespace kelvo::arm::_add_nrvs_cidr {
namespace {

using base::Dict;
using cloud::azure::NetworkManagementClient;
using cloud::azure::VirtualNetwork;
using cloud::azure::VirtualNetworkPeering;

base::log::Logger& logger() { return base::log::getLogger("kelvo"); }

void print(const std::string& line) { std::cout << line << std::endl; }

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

Dict prefixesOf(const VirtualNetwork& vnet) {
    const auto space = vnet.get("address_space");
    return space ? base::get(*space, "addressPrefixes", Dict::array()) : Dict::array();
}

// One peering end, enough to delete it and to put it back as it was read.
struct PeeringEnd {
    const NetworkManagementClient* client;
    std::string rgName, vnetName, name;
    VirtualNetworkPeering record;
};

class VnetPrefixChange {
public:
    VnetPrefixChange(lib::Credential cred, const Dict& args)
        : cred_(std::move(cred)),
          subscriptionId_(args["subscriptionId"].get<std::string>()),
          vnetName_(args["vnetName"].get<std::string>()),
          cidr_(args["cidr"].get<std::string>()),
          deleteMode_(args["delete"].get<bool>()),
          client_(*cred_, subscriptionId_) {}

    int run() {
        auto vnet = findVnet();
        if (!vnet) {
            logger().error("**Error** vnet " + vnetName_ + " not found in subscription " + subscriptionId_);
            return 1;
        }
        print("- found " + vnetName_);
        if (const auto line = unchangedLine(*vnet)) {
            print(*line);
            return 0;
        }
        rgName_ = idSegment(vnet->id().value_or(""), DiscoveryKit::RG_I);
        const auto peerings = vnet->virtual_network_peerings();
        if (peerings.empty()) {
            changePrefix(*vnet);
            return 0;
        }
        return changeAroundPeering(peerings.front().name().value_or(""));
    }

private:
    std::optional<VirtualNetwork> findVnet() const {
        for (const auto& vnet : client_.virtual_networks().list_all().all())
            if (vnet.name() == vnetName_) return vnet;
        return std::nullopt;
    }

    // The prefix is compared as the text it is written in.
    std::optional<std::string> unchangedLine(const VirtualNetwork& vnet) const {
        const Dict prefixes = prefixesOf(vnet);
        const bool present = std::find(prefixes.begin(), prefixes.end(), Dict(cidr_)) != prefixes.end();
        if (!deleteMode_ && present) return "  " + cidr_ + " already existed in " + vnetName_;
        if (deleteMode_ && !present) return "  " + cidr_ + " not found in " + vnetName_;
        return std::nullopt;
    }

    void changePrefix(VirtualNetwork vnet) const {
        Dict space = vnet.get("address_space").value_or(Dict::object());
        Dict& prefixes = space["addressPrefixes"];
        if (!prefixes.is_array()) prefixes = Dict::array();
        if (deleteMode_) {
            print("- remove cidr " + cidr_);
            const auto entry = std::find(prefixes.begin(), prefixes.end(), Dict(cidr_));
            if (entry != prefixes.end()) prefixes.erase(entry);
        } else {
            print("- add cidr " + cidr_);
            prefixes.push_back(cidr_);
        }
        vnet.set("address_space", space);
        client_.virtual_networks().begin_create_or_update(rgName_, vnetName_, vnet).result();
    }

    // Deletes both ends of the peering, changes the prefix on the VNet as it then reads, and
    // re-creates both ends. A failure on the way puts back the ends still deleted.
    int changeAroundPeering(const std::string& peeringName) {
        const auto local = client_.virtual_network_peerings().get(rgName_, vnetName_, peeringName);
        const std::string remoteVnetId = local.remote_virtual_network_id().value_or("");
        const NetworkManagementClient remoteClient(*cred_, idSegment(remoteVnetId, DiscoveryKit::SUB_I));
        const auto remote = getRemotePeering(cred_, remoteVnetId, local.id().value_or(""));
        if (!remote) {
            logger().error("**Error** the far side of peering " + peeringName + " was not found: nothing changed");
            return 1;
        }
        std::vector<PeeringEnd> ends = {
            {&client_, rgName_, vnetName_, peeringName, local},
            {&remoteClient, remote->remoteRgName, remote->remoteVnetName, remote->remotePeeringName,
             remote->remotePeering}};
        std::vector<const PeeringEnd*> deleted;
        try {
            for (const auto& end : ends) {
                print("- delete peering " + end.name);
                end.client->virtual_network_peerings().begin_delete(end.rgName, end.vnetName, end.name).result();
                deleted.push_back(&end);
            }
            changePrefix(client_.virtual_networks().get(rgName_, vnetName_));
            while (!deleted.empty()) {
                recreate(*deleted.front());
                deleted.erase(deleted.begin());
            }
        } catch (const std::exception& e) {
            logger().error(std::string("**Error** ") + e.what());
            putBack(deleted);
            return 1;
        }
        return 0;
    }

    static void recreate(const PeeringEnd& end) {
        print("- add peering " + end.name);
        end.client->virtual_network_peerings()
            .begin_create_or_update(end.rgName, end.vnetName, end.name, end.record)
            .result();
    }

    static void putBack(const std::vector<const PeeringEnd*>& deleted) {
        for (const auto* end : deleted) {
            try {
                recreate(*end);
            } catch (const std::exception& e) {
                logger().error("**Error** peering " + end->name + " could not be put back: " + e.what());
            }
        }
    }

    lib::Credential cred_;
    std::string subscriptionId_, vnetName_, cidr_;
    bool deleteMode_;
    NetworkManagementClient client_;
    std::string rgName_;
};

// The subscription goes into request paths and the prefix into the VNet: both are checked
// before the first request.
void refuseBadValues(const base::cmdline::Parser& parser, const Dict& args) {
    const std::string subscriptionId = args["subscriptionId"].get<std::string>();
    if (!kelvo::core::rules::isPlainId(subscriptionId))
        parser.fail("argument subscriptionId: " + subscriptionId + " is not a subscription id (letters, digits and '-')");
    const std::string cidr = args["cidr"].get<std::string>();
    std::optional<base::ipnet::Network> network;
    try {
        if (cidr.find('/') != std::string::npos) network = base::ipnet::Network::parse(cidr, false);
    } catch (const base::ValueError&) {
    }
    if (!network) parser.fail("argument cidr: " + cidr + " is not a CIDR (<address>/<prefix length>)");
    try {
        base::ipnet::Network::parse(cidr);
    } catch (const base::ValueError&) {
        parser.fail("argument cidr: " + cidr + " has host bits set: the network is " + network->text());
    }
}

}  // namespace

base::cmdline::Parser makeParser() {
    base::cmdline::Parser parser("kelvo.arm.add_nrvs_cidr", "add nrvs_cidr to vnet");
    parser.addPositional("subscriptionId", "subscriptionId");
    parser.addPositional("vnetName", "vnetName");
    parser.addPositional("cidr", "cidr");
    parser.addFlag("delete", {"--delete"}, "remote given cidr");
    return parser;
}

std::optional<PeeringFarEnd> getRemotePeering(const lib::Credential& cred, const std::string& remotePeeringVnetId,
                                              const std::string& localPeerId) {
    const PeeringLookupReport report{[](int, const std::string& line) { print(line); }, "- getRemotePeering:",
                                     "  found remote peering name: "};
    return lookupRemotePeering(
        remotePeeringVnetId, localPeerId,
        [&](const std::string& subscription) { return NetworkManagementClient(*cred, subscription); }, report);
}

int main(const std::vector<std::string>& argv) {
    base::log::applyConfig(logsetup::logging_config());
    const auto parser = makeParser();
    const Dict args = parser.parse({argv.begin() + (argv.empty() ? 0 : 1), argv.end()});
    refuseBadValues(parser, args);
    auto cred = lib::get_ad_cs_credential(environmentValue("ARM_TENANT_ID"), environmentValue("ARM_CLIENT_ID"),
                                          environmentValue("ARM_CLIENT_SECRET"));
    if (!cred) {
        logger().error("Failed to get Azure account credential from environment variables");
        return 1;
    }
    return VnetPrefixChange(std::move(cred), args).run();
}

}  // namespace kelvo::arm::_add_nrvs_cidr
