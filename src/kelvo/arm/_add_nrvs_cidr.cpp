// The VNet-prefix command kelvo.arm.add_nrvs_cidr.
#include "kelvo/arm/_add_nrvs_cidr.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <system_error>
#include <utility>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/ipnet.hpp"
#include "base/log/log.hpp"
#include "base/retry.hpp"
#include "base/statefile.hpp"
#include "base/interrupt.hpp"
#include "base/textfile.hpp"
#include "cloud/azure/errors.hpp"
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

// Where a run keeps the two ends of the peering it takes down, beside its logs: until both
// are back, a later run puts them back before anything else.
constexpr const char* kPendingFile = "add_nrvs_cidr-pending.json";

// One peering end, enough to delete it and to put it back as it was read.
struct PeeringEnd {
    std::string subscription, rgName, vnetName, name;
    Dict record;  // the whole peering as read before the delete

    Dict toDict() const {
        return {{"subscription", subscription}, {"resourceGroup", rgName}, {"vnet", vnetName}, {"name", name},
                {"peering", record}};
    }
    static PeeringEnd fromDict(const Dict& d) {
        const auto text = [&](const char* key) { return base::at(d, key).get<std::string>(); };
        return {text("subscription"), text("resourceGroup"), text("vnet"), text("name"), base::at(d, "peering")};
    }
};

// A put-back meets a delete still under way as a conflict: it is tried again once that is over.
const base::retry::Policy kPutBackRetries{20, base::clock::Seconds(15), "kelvo"};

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
        if (!putBackLeftEnds()) return 1;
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
        const base::interrupt::StopSignals stopSignals;  // from the first delete until both ends are back
        const int status = changeAroundPeering(peerings.front().name().value_or(""));
        stopIfNoted("the peering is back");
        return status;
    }

private:
    // A stop asked for while the peering was down ends the run once it is back.
    static void stopIfNoted(const std::string& state) {
        if (const int sig = base::interrupt::noted()) {
            logger().warning(std::string("**Alert** stop requested (") + base::interrupt::signalName(sig) + "): " + state +
                             ", the run ends here");
        }
        base::interrupt::stopIfNoted();
    }

    NetworkManagementClient clientFor(const std::string& subscription) const {
        return NetworkManagementClient(*cred_, subscription);
    }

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

    // Both ends are on disk before the first delete; then both go, the prefix is changed on
    // the VNet as it then reads, and both are re-created. A failure on the way puts back the
    // ends that may be gone.
    int changeAroundPeering(const std::string& peeringName) {
        const auto local = client_.virtual_network_peerings().get(rgName_, vnetName_, peeringName);
        const std::string remoteVnetId = local.remote_virtual_network_id().value_or("");
        const auto remote = getRemotePeering(cred_, remoteVnetId, local.id().value_or(""));
        if (!remote) {
            logger().error("**Error** the far side of peering " + peeringName + " was not found: nothing changed");
            return 1;
        }
        const std::vector<PeeringEnd> ends = {
            {subscriptionId_, rgName_, vnetName_, peeringName, local.document()},
            {idSegment(remoteVnetId, DiscoveryKit::SUB_I), remote->remoteRgName, remote->remoteVnetName,
             remote->remotePeeringName, remote->remotePeering.document()}};
        savePending(ends);
        try {
            for (const auto& end : ends) {
                print("- delete peering " + end.name);
                clientFor(end.subscription).virtual_network_peerings().begin_delete(end.rgName, end.vnetName, end.name).result();
            }
            changePrefix(client_.virtual_networks().get(rgName_, vnetName_));
            for (const auto& end : ends) recreate(end);
        } catch (const std::exception& e) {
            logger().error(std::string("**Error** ") + e.what());
            if (putBack(ends)) dropPending();
            return 1;
        }
        dropPending();
        return 0;
    }

    void recreate(const PeeringEnd& end) const {
        print("- add peering " + end.name);
        base::retry::run<cloud::azure::ResourceExistsError>(kPutBackRetries, [&] {
            clientFor(end.subscription)
                .virtual_network_peerings()
                .begin_create_or_update(end.rgName, end.vnetName, end.name, VirtualNetworkPeering(end.record))
                .result();
        });
    }

    // An end counts as gone while its delete is still under way.
    bool isGone(const PeeringEnd& end) const {
        try {
            const auto now = clientFor(end.subscription).virtual_network_peerings().get(end.rgName, end.vnetName, end.name);
            return now.get("provisioning_state") == Dict("Deleting");
        } catch (const cloud::azure::ResourceNotFoundError&) {
            return true;
        }
    }

    // Re-creates each end that is gone (or going); false when one could not be told or put back.
    bool putBack(const std::vector<PeeringEnd>& ends) const {
        bool back = true;
        for (const auto& end : ends) {
            try {
                if (isGone(end)) recreate(end);
            } catch (const std::exception& e) {
                logger().error("**Error** peering " + end.name + " could not be put back, it stays in " +
                               std::string(kPendingFile) + " for the next run: " + e.what());
                back = false;
            }
        }
        return back;
    }

    // What a stopped run left in the pending file, put back before anything else.
    bool putBackLeftEnds() const {
        std::error_code ignored;
        if (!std::filesystem::exists(kPendingFile, ignored)) return true;
        const Dict pending = Dict::parse(base::textfile::read(kPendingFile));
        std::vector<PeeringEnd> ends;
        for (const auto& end : base::at(pending, "peeringEnds")) ends.push_back(PeeringEnd::fromDict(end));
        logger().warning(std::string("**Alert** ") + kPendingFile +
                         " holds a peering an earlier run took down: its ends are put back first");
        const base::interrupt::StopSignals stopSignals;
        if (!putBack(ends)) return false;
        dropPending();
        stopIfNoted("the earlier run's peering is back");
        return true;
    }

    static void savePending(const std::vector<PeeringEnd>& ends) {
        Dict list = Dict::array();
        for (const auto& end : ends) list.push_back(end.toDict());
        base::writeJsonFileAtomically(kPendingFile, {{"peeringEnds", list}}, base::FinalNewline::Yes);
    }

    static void dropPending() { std::filesystem::remove(kPendingFile); }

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
